// Fake collaborators of live recording: audio sources, an engine and a
// pipeline over the real mixer.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "server/server.h"
#include "stt/stt.h"

namespace parlox::testing {

class FakeSource : public capture::Source {
 public:
  explicit FakeSource(std::string name) : name_(std::move(name)) {}
  // Each call returns the same shared queue, so the mixer reads exactly what Feed puts in.
  capture::ChunkQueue Chunks() override { return q_; }
  // Close counts its calls and closes the queue; tests check the count to prove a source opened
  // for a failed start or a switch was closed again.
  base::Status Close() override {
    ++closes_;
    q_->Close();
    return base::Ok();
  }
  // Sends `n` 20 ms chunks of a constant level.
  void Feed(int n, int16_t level = 8000) {
    // 640 bytes hold 320 little-endian 16-bit samples, which is 20 ms at the 32000 bytes per
    // second the recording checks assume.
    stt::PCM chunk(640);
    for (size_t i = 0; i < 320; ++i) {
      // The low byte goes first, then the high one: 8000 is 0x1F40, so each sample is written as
      // 0x40 and then 0x1F.
      chunk[2 * i] = static_cast<uint8_t>(level & 0xff);
      chunk[2 * i + 1] = static_cast<uint8_t>((level >> 8) & 0xff);
    }
    // Each of the n sends offers the same filled chunk to the shared queue; TrySend's result is
    // not looked at.
    for (int i = 0; i < n; ++i) q_->TrySend(chunk);
  }
  int Closes() const { return closes_.load(); }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  // The channel is made with a capacity argument of 8 chunks.
  capture::ChunkQueue q_ = std::make_shared<base::Channel<stt::PCM>>(8);
  std::atomic<int> closes_{0};
};

// Stream hands out new channels that nothing on the engine side reads or writes, so no transcript
// ever comes from this engine.
class FakeEngine : public stt::StreamEngine {
 public:
  base::Result<stt::StreamQueues> Stream(const base::Ctx&, const stt::Options&) override {
    return stt::StreamQueues{std::make_shared<base::Channel<stt::PCM>>(),
                             std::make_shared<base::Channel<stt::Result>>()};
  }
  bool SupportsDiarization() const override { return false; }
  bool SupportsTranslation() const override { return false; }
};

// Stands in for a started live pipeline over the real mixer from its args; setters and getters
// share mu, so test threads and server threads polling levels see whole values.
class FakePipeline : public pipeline::LivePipeline {
 public:
  explicit FakePipeline(pipeline::PipelineArgs a) : args(std::move(a)) {}
  std::shared_ptr<capture::Mixer> Mixer() const override { return args.mixer; }
  EngineState Engine() const override {
    std::lock_guard l(mu);
    return state;
  }
  // EndComing and EndNotRecorded cancel out, so ends_coming is back at 0 after an end that could
  // not be saved.
  void EndComing() override { ++ends_coming; }
  void EndNotRecorded() override { --ends_coming; }
  base::Status Stop() override {
    ++stops;
    // Closing the real mixer means it refuses new inputs afterwards, as the source switch test
    // relies on.
    if (args.mixer) (void)args.mixer->Close();
    return base::Ok();
  }
  void SetState(EngineState s) {
    std::lock_guard l(mu);
    state = std::move(s);
  }
  std::optional<pipeline::MeetingError> CurrentError() const override {
    std::lock_guard l(mu);
    return error;
  }
  std::optional<std::string> TranslatorError() const override {
    std::lock_guard l(mu);
    return translator_error;
  }
  void SetTranslatorError(std::optional<std::string> e) {
    std::lock_guard l(mu);
    translator_error = std::move(e);
  }
  pipeline::TranslationLag TranslationBehind() const override {
    std::lock_guard l(mu);
    return translation_lag;
  }
  void SetTranslationLag(pipeline::TranslationLag lag) {
    std::lock_guard l(mu);
    translation_lag = lag;
  }
  void SetError(std::optional<pipeline::MeetingError> e) {
    std::lock_guard l(mu);
    error = std::move(e);
  }

  pipeline::PipelineArgs args;
  // Tests expect exactly one stop after an end or a shutdown.
  std::atomic<int> stops{0};
  std::atomic<int> ends_coming{0};  // ends announced and not taken back
  mutable std::mutex mu;
  EngineState state;
  std::optional<pipeline::MeetingError> error;
  std::optional<std::string> translator_error;
  pipeline::TranslationLag translation_lag;
};

// Records what the service asked of its factories and decides their outcome.
struct FakeWorld {
  std::mutex mu;
  std::vector<std::shared_ptr<FakeSource>> mics, systems;
  std::vector<std::shared_ptr<FakePipeline>> pipelines;
  std::vector<std::string> devices_asked;
  std::string mic_error;  // non-empty: opening a microphone fails
  // Set: opening a microphone waits, as on a sound server that does not
  // answer, until its context ends (a failure after 30 s), counting the waits.
  bool mic_hangs = false;
  std::atomic<int> mic_waits{0}, mic_waits_ended{0};
  std::string system_error;  // non-empty: opening system audio fails
  bool system_supported = true;
  std::string pipeline_error;
  std::atomic<int> translators{0};
  // When set, start_pipeline waits for it (to hold a start half-way).
  std::shared_future<void> hold_start;
  // start_reached can be set only once, so signal_start is cleared when it fires; a second
  // set_value on the same promise would throw.
  std::promise<void> start_reached;
  bool signal_start = false;

  // Every lambda except new_engine, devices and soniox_cleanup captures this, so the returned
  // Factories must not outlive the FakeWorld.
  server::Factories Factories() {
    server::Factories f;
    f.new_engine = [](std::string_view name,
                      const config::Config& cfg) -> base::Result<std::shared_ptr<stt::StreamEngine>> {
      if (name == "fake") return std::make_shared<FakeEngine>();
      // Only "fake" is faked; any other name goes to the default factory, so a cloud engine
      // without a key still fails as missing_api_key.
      return server::DefaultFactories(cfg).new_engine(name, cfg);
    };
    f.new_source = [this](const base::Ctx& ctx,
                          const std::string& device) -> base::Result<std::shared_ptr<capture::Source>> {
      std::unique_lock l(mu);
      devices_asked.push_back(device);
      if (mic_hangs) {
        // The lock is dropped before the 30 s sleep so other factories and the test can take mu
        // while the microphone hangs.
        l.unlock();
        ++mic_waits;
        // Sleep returning false means the context ended first; its error is then returned instead
        // of the sound server message.
        const bool cut = !ctx->Sleep(std::chrono::seconds(30));
        ++mic_waits_ended;
        if (cut) return base::Fail(*ctx->Err());
        return base::Fail(base::Error::New("the sound server did not answer"));
      }
      if (!mic_error.empty()) return base::Fail(base::Error::New(mic_error));
      // Names count up from mic0; each source is kept so a test can Feed it and check its closes.
      auto s = std::make_shared<FakeSource>("mic" + std::to_string(mics.size()));
      mics.push_back(s);
      return s;
    };
    f.system_supported = [this](const base::Ctx&) -> std::pair<bool, std::string> {
      std::lock_guard l(mu);
      return {system_supported, system_supported ? "" : "no loopback here"};
    };
    f.new_system_source = [this](const base::Ctx&) -> base::Result<std::shared_ptr<capture::Source>> {
      std::lock_guard l(mu);
      if (!system_error.empty()) return base::Fail(base::Error::New(system_error));
      auto s = std::make_shared<FakeSource>("sys" + std::to_string(systems.size()));
      systems.push_back(s);
      return s;
    };
    f.new_translator = [this](const config::Config&,
                              std::string_view) -> base::Result<std::shared_ptr<translate::Translator>> {
      ++translators;
      // Always fails, counting each call, so tests can see when a translator was asked for without
      // one ever being used.
      return base::Fail(base::Error::New("no translator in tests"));
    };
    f.start_pipeline = [this](pipeline::PipelineArgs a) -> base::Result<std::shared_ptr<pipeline::LivePipeline>> {
      std::shared_future<void> hold;
      {
        std::lock_guard l(mu);
        // A pipeline error fails the start before start_reached is signalled or any hold is waited
        // on.
        if (!pipeline_error.empty()) return base::Fail(base::Error::New(pipeline_error));
        hold = hold_start;
        if (signal_start) {
          signal_start = false;
          start_reached.set_value();
        }
      }
      // The hold is copied under mu and waited on without it, so a held start blocks no other
      // factory; the pipeline joins pipelines only after the release.
      if (hold.valid()) hold.wait();
      auto p = std::make_shared<FakePipeline>(std::move(a));
      std::lock_guard l(mu);
      pipelines.push_back(p);
      return p;
    };
    f.devices = [](const base::Ctx&) -> base::Result<base::JSON> {
      return base::JSON::array({base::JSON{{"ID", "6d6963"}, {"Name", "mic"}, {"IsDefault", true}}});
    };
    f.soniox_cleanup = [](const base::Ctx&) {};
    return f;
  }
};

}  // namespace parlox::testing

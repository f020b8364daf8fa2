// A scripted live engine and translator for pipeline tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "stt/stt.h"
#include "translate/translate.h"

namespace parlox::pipeline::testing {

using namespace std::chrono_literals;

class FakeEngine final : public stt::StreamEngine {
 public:
  struct Script {
    bool fail_start = false;
    std::chrono::milliseconds connect_delay{0};
    int stall_after = -1;                       // stop taking audio after this many chunks
    std::chrono::microseconds per_chunk{0};     // a slow engine
    std::chrono::milliseconds drain_delay{0};   // time to finish after the audio ends
    bool never_finishes = false;                // ignores the end of audio until cancelled
    std::chrono::milliseconds cancel_delay{0};  // time to end after a cancellation
    std::vector<stt::Result> on_drain;          // results delivered after the audio ends
    bool translates = false;
    std::function<void()> on_connect;    // runs inside Stream, before it answers
    std::function<void()> before_audio;  // runs in the engine's task before it takes its first chunk
  };
  explicit FakeEngine(Script s) : s_(std::move(s)) {}
  // Ends the engine's task (its pauses end early) and joins it.
  ~FakeEngine() override {
    t_.request_stop();
    pause_cv_.notify_all();
    if (t_.joinable()) t_.join();
  }

  base::Result<stt::StreamQueues> Stream(const base::Ctx& ctx, const stt::Options& opts) override {
    streams_.fetch_add(1);
    if (s_.connect_delay.count()) std::this_thread::sleep_for(s_.connect_delay);
    if (s_.on_connect) s_.on_connect();
    if (s_.fail_start) return base::Fail(base::Errorf("fake: connect: refused"));
    opts_ = opts;
    ctx_ = ctx;
    q_.audio = std::make_shared<base::Channel<stt::PCM>>(0);
    q_.results = std::make_shared<base::Channel<stt::Result>>(0);
    {
      std::lock_guard l(mu_);
      state_.state = stt::kStateStreaming;
      state_.err = "";
    }
    t_ = std::jthread([this, ctx, q = q_](std::stop_token stop) { Run(stop, ctx, q); });
    return q_;
  }
  bool SupportsDiarization() const override { return false; }
  bool SupportsTranslation() const override { return s_.translates; }
  bool ReportsStatus() const override { return true; }
  stt::EngineStatusInfo EngineStatus() const override {
    std::lock_guard l(mu_);
    return state_;
  }
  // What the engine says it is behind.
  void SetBehind(stt::Duration behind) {
    std::lock_guard l(mu_);
    state_.behind = behind;
  }

  // Delivers a result while streaming; false when the pipeline did not take it.
  bool Emit(stt::Result r) { return q_.results->Send(ctx_, std::move(r)); }

  uint64_t Chunks() const { return chunks_.load(); }
  uint64_t Bytes() const { return bytes_.load(); }
  bool SawCancel() const { return saw_cancel_.load(); }
  bool Ended() const { return ended_.load(); }
  int Streams() const { return streams_.load(); }

  void Join() {
    if (t_.joinable()) t_.join();
  }

 private:
  // Sleeps for d, or less when the engine goes.
  void Pause(const std::stop_token& stop, std::chrono::nanoseconds d) {
    std::unique_lock l(pause_mu_);
    pause_cv_.wait_for(l, stop, d, [] { return false; });
  }

  void Run(const std::stop_token& stop, base::Ctx ctx, stt::StreamQueues q) {
    if (s_.before_audio) s_.before_audio();
    while (true) {
      if (s_.stall_after >= 0 && chunks_.load() >= uint64_t(s_.stall_after)) {
        {
          std::lock_guard l(mu_);
          state_.state = stt::kStateError;
          state_.err = "fake: send audio: broken pipe";
        }
        ctx->Wait();
        break;
      }
      auto c = q.audio->Recv(ctx);
      if (!c) break;
      chunks_.fetch_add(1);
      bytes_.fetch_add(c->size());
      if (s_.per_chunk.count()) Pause(stop, s_.per_chunk);
    }
    if (!ctx->Done()) {
      if (s_.never_finishes)
        ctx->Wait();
      else
        ctx->WaitFor(s_.drain_delay);
    }
    if (ctx->Done()) {
      saw_cancel_ = true;
      if (s_.cancel_delay.count()) Pause(stop, s_.cancel_delay);
    } else {
      for (auto& r : s_.on_drain)
        if (!q.results->Send(ctx, r)) break;
    }
    q.results->Close();
    ended_ = true;
  }

  Script s_;
  stt::Options opts_;
  base::Ctx ctx_;
  stt::StreamQueues q_;
  std::mutex pause_mu_;
  std::condition_variable_any pause_cv_;
  std::jthread t_;
  mutable std::mutex mu_;
  stt::EngineStatusInfo state_;
  std::atomic<uint64_t> chunks_{0}, bytes_{0};
  std::atomic<bool> saw_cancel_{false}, ended_{false};
  std::atomic<int> streams_{0};
};

// An engine without a status record.
class SilentEngine final : public stt::StreamEngine {
 public:
  base::Result<stt::StreamQueues> Stream(const base::Ctx& ctx, const stt::Options&) override {
    stt::StreamQueues q{std::make_shared<base::Channel<stt::PCM>>(0), std::make_shared<base::Channel<stt::Result>>(0)};
    t_ = std::thread([ctx, q] {
      while (q.audio->Recv(ctx)) {
      }
      q.results->Close();
    });
    return q;
  }
  bool SupportsDiarization() const override { return false; }
  bool SupportsTranslation() const override { return false; }
  ~SilentEngine() override {
    if (t_.joinable()) t_.join();
  }

 private:
  std::thread t_;
};

class FakeTranslator final : public translate::Translator {
 public:
  struct Call {
    std::string text, target;
    std::optional<base::Clock::time_point> deadline;
  };
  base::Result<std::string> Translate(const base::Ctx& ctx, std::string_view text, std::string_view target) override {
    {
      std::lock_guard l(mu_);
      calls_.push_back({std::string(text), std::string(target), ctx->Deadline()});
      if (fail) return base::Fail(base::Errorf("translator down"));
    }
    if (silent.load()) {
      // A translator on a host that has dropped off: no answer until the caller gives up.
      in_flight_.fetch_add(1);
      ctx->Wait();
      in_flight_.fetch_sub(1);
      return base::Fail(*ctx->Err());
    }
    return "[" + std::string(target) + "] " + std::string(text);
  }
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Calls that wait for their caller to give up now.
  int InFlight() const { return in_flight_.load(); }
  bool fail = false;
  // Answers nothing (the test may switch it while lines are translated).
  std::atomic<bool> silent{false};

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::atomic<int> in_flight_{0};
};

inline stt::Result Final(std::string text, std::chrono::nanoseconds start = {}, std::chrono::nanoseconds end = {},
                         std::string translated = "") {
  stt::Result r;
  r.text = std::move(text);
  r.final = true;
  r.start = start;
  r.end = end;
  r.translated = std::move(translated);
  return r;
}

}  // namespace parlox::pipeline::testing

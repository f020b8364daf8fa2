// Mixer work per 20 ms tick, a ten-minute recording fed to a deliberately
// slow engine (the recording must miss no window), and the end of a meeting
// whose microphone is being opened on a sound server that does not answer.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "audio/wav.h"
#include "capture/capture.h"
#include "capture/fakes.h"
#include "capture/pulse_daemon.h"
#include "meeting/store.h"
#include "pipeline/fake_engine.h"
#include "pipeline/live.h"
#include "pipeline/pipeline.h"
#include "support/temp_dir.h"

namespace parlox {
namespace {

audio::PCM SineChunk(double freq, size_t samples, double phase0) {
  audio::PCM out(samples * 2);
  for (size_t i = 0; i < samples; ++i) {
    auto v = int16_t(12000 * std::sin(phase0 + 2 * M_PI * freq * double(i) / 16000));
    out[2 * i] = uint8_t(uint16_t(v) & 0xFF);
    out[2 * i + 1] = uint8_t(uint16_t(v) >> 8);
  }
  return out;
}

// One tick of a two-input meeting: each source delivers 20 ms, the mixer takes
// a window from each input, adds them with saturation and encodes the result.
void BM_MixerTickTwoInputs(benchmark::State& state) {
  capture::detail::MixerInput mic(std::make_shared<capture::testing::FakeSource>());
  capture::detail::MixerInput sys(std::make_shared<capture::testing::FakeSource>());
  const audio::PCM a = SineChunk(440, 320, 0), b = SineChunk(880, 320, 1);
  std::vector<int16_t> mix(capture::kWindowSamples);
  int16_t win[capture::kWindowSamples];
  for (auto _ : state) {
    mic.Feed(a);
    sys.Feed(b);
    std::fill(mix.begin(), mix.end(), 0);
    double lm = mic.TakeWindow(win, capture::kWindowSamples);
    for (size_t j = 0; j < capture::kWindowSamples; ++j) mix[j] = capture::SaturateAdd(mix[j], win[j]);
    double ls = sys.TakeWindow(win, capture::kWindowSamples);
    for (size_t j = 0; j < capture::kWindowSamples; ++j) mix[j] = capture::SaturateAdd(mix[j], win[j]);
    audio::PCM chunk(capture::kWindowBytes);
    for (size_t i = 0; i < capture::kWindowSamples; ++i) {
      chunk[2 * i] = uint8_t(uint16_t(mix[i]) & 0xFF);
      chunk[2 * i + 1] = uint8_t(uint16_t(mix[i]) >> 8);
    }
    benchmark::DoNotOptimize(chunk.data());
    benchmark::DoNotOptimize(lm + ls);
  }
}
BENCHMARK(BM_MixerTickTwoInputs);

// The mixer's own tick (locks, both inputs, levels) on a running mixer whose
// clock never advances, so its task stays asleep.
void BM_MixerMixTick(benchmark::State& state) {
  auto clock = std::make_shared<capture::testing::FakeClock>();
  auto m = capture::NewMixer(clock, std::make_shared<capture::testing::FakeSource>(),
                             std::make_shared<capture::testing::FakeSource>());
  std::vector<int16_t> out(capture::kWindowSamples);
  for (auto _ : state) {
    auto lv = (*m)->MixTick(out.data());
    benchmark::DoNotOptimize(lv);
  }
  (void)(*m)->Close();
}
BENCHMARK(BM_MixerMixTick);

// Ten minutes of meeting (30,000 windows) produced as fast as the recording
// takes them, with an engine that needs 1 ms per window (20 times slower than
// the mixer's pace of recording here). Counters: windows missing from
// audio.wav (must be 0), windows the engine's backlog dropped, mixer drops.
void BM_TenMinuteRecordingSlowEngine(benchmark::State& state) {
  test::TempDir root("bench");
  auto store = *meeting::NewStore((root / "meetings").string());
  constexpr uint64_t kWindows = 30000;
  double missing = 0, engine_dropped = 0, mixer_dropped = 0;
  for (auto _ : state) {
    auto m = store->Start("bench", base::Time::NowUTC(), {});
    const std::string wav = store->Dir(m->id) + "/audio.wav";
    auto clock = std::make_shared<capture::testing::FakeClock>();
    auto mixer = *capture::NewMixer(clock, std::make_shared<capture::testing::FakeSource>(), nullptr);
    clock->WaitSleeping();
    pipeline::testing::FakeEngine::Script script;
    script.per_chunk = std::chrono::milliseconds(1);
    auto engine = std::make_shared<pipeline::testing::FakeEngine>(script);
    auto p = *pipeline::Start(store, m->id, mixer, engine, wav, {}, nullptr);
    for (uint64_t done = 0; done < kWindows; done += 10) {
      clock->Advance(10 * capture::kTick);
      while (p->RecordedWindows() < done + 10) std::this_thread::yield();
    }
    engine_dropped = double(p->EngineDroppedWindows());
    mixer_dropped = double(mixer->Stats().dropped_ticks);
    (void)p->StopWithin(std::chrono::milliseconds(0));
    auto info = audio::ReadInfo(wav);
    missing = double(kWindows) - double(info->data_size) / 640.0;
    engine->Join();
  }
  state.counters["missing_windows"] = missing;
  state.counters["engine_backlog_dropped"] = engine_dropped;
  state.counters["mixer_dropped_ticks"] = mixer_dropped;
}
BENCHMARK(BM_TenMinuteRecordingSlowEngine)->Iterations(1)->Unit(benchmark::kMillisecond);

// The end of a meeting of both (its pipeline's stop) while its microphone,
// missing at the start, is being opened again on a sound server that does not
// answer (a PulseAudio daemon of its own, stopped with SIGSTOP): the time the
// stop takes, which cuts that open short. Each run starts a meeting, freezes
// the daemon and waits for the next open to wait on it (the microphone is
// tried every 1.5 s), so a run takes about that long; only the stop is timed.
void BM_EndWhileTheMicrophoneOpensOnAFrozenServer(benchmark::State& state) {
  capture::testing::PulseDaemon daemon(false);
  if (!daemon.Ready()) {
    state.SkipWithError("no PulseAudio daemon");
    return;
  }
  test::TempDir root("bench");
  auto store = *meeting::NewStore((root / "meetings").string());
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, waiting = false;
  capture::SetAnswerWaitHook([&] {
    std::lock_guard l(mu);
    if (!armed) return;
    waiting = true;
    cv.notify_all();
  });
  for (auto _ : state) {
    auto m = store->Start("bench", base::Time::NowUTC(), {});
    pipeline::LiveArgs args;
    args.store = store;
    args.meeting_id = m->id;
    args.wav_path = store->Dir(m->id) + "/audio.wav";
    args.engine = std::make_shared<pipeline::testing::FakeEngine>(pipeline::testing::FakeEngine::Script{});
    args.source = std::string(pipeline::kSourceBoth);
    args.device = capture::FormatDeviceID("testmic");
    args.inputs = {[](const base::Ctx& stop, const std::string& device) { return capture::NewMicSource(stop, device); },
                   [](const base::Ctx& stop) { return capture::SystemAudioSupported(stop); },
                   [](const base::Ctx& stop) { return capture::NewSystemSource(stop); }};
    args.start = pipeline::StartPipeline;
    auto live = pipeline::StartLive(std::move(args));
    if (!live) {
      state.SkipWithError(live.error().Message().c_str());
      break;
    }
    daemon.Freeze();
    bool opening = false;
    {
      std::unique_lock l(mu);
      armed = true;
      waiting = false;
      opening = cv.wait_for(l, std::chrono::seconds(30), [&] { return waiting; });
      armed = false;
    }
    if (!opening) {
      daemon.Thaw();
      state.SkipWithError("the microphone was not opened again");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    (void)live->pipeline->Stop();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    daemon.Thaw();
  }
  capture::SetAnswerWaitHook({});
}
BENCHMARK(BM_EndWhileTheMicrophoneOpensOnAFrozenServer)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlox

BENCHMARK_MAIN();

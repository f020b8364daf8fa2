// A Whisper server slower than speech through a whole meeting: a server that
// takes the same time to answer any request (as a server on a laptop's
// processor does, whatever the request's length, since it works through
// passes of 30 s), and speech-like audio captured at speech's pace into the
// live pipeline as a meeting's microphone would be. Time runs `scale` times
// faster than the clock for the audio, the server's delay and the engine's
// limits alike.
//
// Cases (arguments: scale, the server's seconds a request from and to, each
// request taking a time between them, and the meeting's seconds):
// - 8 s a request through three minutes, in 18 s and in 45 s;
// - 12 to 14 s a request (slower than the engine's request limit of 10 s)
//   through two minutes, in 12 s.
//
// Counters: the share of the meeting that had live lines when the audio
// ended and once the meeting had stopped, and how far the lines were behind
// the audio when it ended (seconds of meeting time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "fakes/fake_server.h"
#include "meeting/store.h"
#include "pipeline/pipeline.h"
#include "stt/whisper.h"
#include "support/temp_dir.h"

namespace parlox::stt {
namespace {

using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;

// Speech-like audio: bursts of a voiced sound whose loudness rises and falls
// four times a second, 1.2 to 3 s long, between pauses of faint noise of 150
// to 600 ms.
PCM Speech(std::chrono::seconds length) {
  PCM out;
  const size_t total = size_t(length.count()) * 16000;
  uint32_t state = 99;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  while (out.size() / 2 < total) {
    const size_t burst = (1200 + next() % 1800) * 16, pause = (150 + next() % 450) * 16;
    for (size_t i = 0; i < burst + pause && out.size() / 2 < total; ++i) {
      double x;
      if (i < burst) {
        const double t = double(i) / 16000.0;
        x = 0.3 * (0.65 + 0.35 * std::sin(2 * M_PI * 4 * t)) *
            (std::sin(2 * M_PI * 150 * t) + 0.5 * std::sin(2 * M_PI * 300 * t));
      } else {
        x = 0.003 * (double(next() % 65536) / 32768.0 - 1.0);
      }
      const auto v = int16_t(std::lround(x * 32767));
      out.push_back(uint8_t(uint16_t(v) & 0xff));
      out.push_back(uint8_t(uint16_t(v) >> 8));
    }
  }
  return out;
}

// A capture source whose windows the benchmark hands over as they are "captured".
class Capture final : public capture::Source {
 public:
  capture::ChunkQueue Chunks() override { return q_; }
  base::Status Close() override {
    q_->Close();
    return {};
  }
  void Push(PCM window) { q_->Send(nullptr, std::move(window)); }

 private:
  capture::ChunkQueue q_ = std::make_shared<base::Channel<PCM>>(1 << 16);
};

// The seconds of the meeting the lines cover, and the end of the last one,
// from `zero` on.
std::pair<double, double> Heard(meeting::Store& store, const std::string& id, const base::Time& zero) {
  double covered = 0, heard_to = 0;
  if (auto page = store.ReadSince(id, 0)) {
    for (const auto& u : page->lines) {
      if (!u.end) continue;
      covered += std::chrono::duration<double>(u.end->Sub(u.at)).count();
      heard_to = std::max(heard_to, std::chrono::duration<double>(u.end->Sub(zero)).count());
    }
  }
  return {covered, heard_to};
}

void BM_SlowWhisperMeeting(benchmark::State& state) {
  const int64_t scale = state.range(0);
  const auto server_from = std::chrono::seconds(state.range(1)), server_to = std::chrono::seconds(state.range(2));
  const auto meeting = std::chrono::seconds(state.range(3));
  const PCM audio = Speech(meeting);
  const double meeting_s = std::chrono::duration<double>(meeting).count();
  FakeServer server;
  auto served = std::make_shared<std::atomic<int64_t>>(0);
  server.Route("POST", "/inference", [scale, server_from, server_to, served](const RecordedRequest&) {
    Reply r = Reply::JSON(R"({"text":"words"})");
    // From `server_from` to `server_to`, in steps of a quarter of a second, request by request.
    const int64_t steps = (server_to - server_from) / 250ms + 1;
    const auto took = server_from + 250ms * (served->fetch_add(1) * 7 % steps);
    r.delay = std::chrono::duration_cast<std::chrono::milliseconds>(took) / scale;
    return r;
  });
  test::TempDir dir("whisper-bench");
  auto store = meeting::NewStore((dir / "meetings").string()).value();
  double live_share = 0, stopped_share = 0, lag = 0;
  for (auto _ : state) {
    auto engine = std::make_shared<WhisperEngine>(server.BaseURL());
    engine->SetRequestLimit(WhisperEngine::kRequestLimit / scale);
    engine->SetTimeScale(scale);
    const auto m = store->Start("Slow server", base::Time::NowUTC(), {}).value();
    auto source = std::make_shared<Capture>();
    const base::Time zero = base::Time::NowUTC();
    auto p = pipeline::Start(store, m.id, source, engine, store->Dir(m.id) + "/audio.wav", {}, nullptr);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    const auto step = 20ms / scale;
    const auto start = std::chrono::steady_clock::now();
    size_t i = 0;
    for (size_t at = 0; at < audio.size(); at += 640, ++i) {
      std::this_thread::sleep_until(start + step * int64_t(i));
      source->Push(PCM(audio.begin() + std::ptrdiff_t(at), audio.begin() + std::ptrdiff_t(at + 640)));
    }
    // Lines are stored a moment after the engine hands them over.
    std::this_thread::sleep_for(step * 10);
    auto [covered, heard_to] = Heard(*store, m.id, zero);
    live_share = covered / meeting_s;
    lag = meeting_s - heard_to;
    (void)(*p)->Stop();
    stopped_share = Heard(*store, m.id, zero).first / meeting_s;
  }
  state.counters["live_share"] = live_share;
  state.counters["stopped_share"] = stopped_share;
  state.counters["lag_at_end_s"] = lag;
  state.counters["requests"] = double(server.Count("POST", "/inference")) / double(state.iterations());
}
BENCHMARK(BM_SlowWhisperMeeting)
    ->Args({10, 8, 8, 180})
    ->Args({4, 8, 8, 180})
    ->Args({10, 12, 14, 120})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace parlox::stt

BENCHMARK_MAIN();

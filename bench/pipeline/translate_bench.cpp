// A translator slower than speech through a minute of a meeting: the engine
// hands over 19 lines, one every 3.2 s as they are said, and an
// OpenAI-compatible translation server on loopback answers each request in
// 5 to 9 s, inside its limit of 10 s. Time runs `scale` times faster than
// the clock for the speech, the server's delay and the pipeline's limits
// alike, so the run takes 60 s / scale.
//
// Counters, in seconds of meeting time where they are times: the lines the
// live view shows (stored, or handed over and waiting) when the minute ends;
// the longest any line took from its hand-over to the live view and to the
// store; and the share of the lines stored with a translation once the
// meeting stopped.
#include <benchmark/benchmark.h>

#include <map>
#include <thread>

#include "base/json.h"
#include "fakes/fake_server.h"
#include "meeting/store.h"
#include "pipeline/fake_engine.h"
#include "pipeline/pipeline.h"
#include "support/temp_dir.h"
#include "translate/translate.h"

namespace parlox::pipeline {
namespace {

using fakes::FakeServer;
using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 19;
constexpr auto kLineEvery = 3200ms;
// The server's answer times, in turn.
constexpr int kAnswerSeconds[] = {5, 7, 9, 6, 8};

// A capture source that captures nothing: the engine's lines are scripted.
class NoAudio final : public capture::Source {
 public:
  capture::ChunkQueue Chunks() override { return q_; }
  base::Status Close() override {
    q_->Close();
    return {};
  }

 private:
  capture::ChunkQueue q_ = std::make_shared<base::Channel<audio::PCM>>(1);
};

void BM_SlowTranslatorMeeting(benchmark::State& state) {
  const int64_t scale = state.range(0);
  const double to_meeting_s = double(scale);
  FakeServer server;
  std::atomic<int> asked{0};
  server.Route("POST", "/v1/chat/completions", [&](const RecordedRequest& r) {
    std::string text;
    if (auto body = base::ParseJSON(r.body); body && body->is_object())
      text = base::JSONString((*body)["messages"][1], "content");
    const int n = asked.fetch_add(1);
    const base::JSON message = {{"role", "assistant"}, {"content", "[de] " + text}};
    Reply reply = Reply::JSON(base::DumpJSON(base::JSON{{"choices", base::JSON::array({{{"message", message}}})}}));
    reply.delay = std::chrono::milliseconds(kAnswerSeconds[n % std::size(kAnswerSeconds)] * 1000 / scale);
    return reply;
  });
  test::TempDir dir("translate-bench");
  auto store = meeting::NewStore((dir / "meetings").string()).value();
  double shown_at_end = 0, view_lag = 0, store_lag = 0, translated = 0;
  for (auto _ : state) {
    auto engine = std::make_shared<testing::FakeEngine>(testing::FakeEngine::Script{});
    const auto m = store->Start("Slow translator", base::Time::NowUTC(), {}).value();
    auto translator = std::make_shared<translate::LLMTranslator>(server.BaseURL() + "/v1", "key", "model");
    Limits limits;
    limits.translate = kTranslateLimit / scale;
    limits.keep_up = kTranslateKeepUp / scale;
    auto p = Start(store, m.id, std::make_shared<NoAudio>(), engine, store->Dir(m.id) + "/audio.wav",
                   {.translate_to = "de"}, translator, limits);
    if (!p) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    // When each line was handed over, first shown and stored.
    std::map<std::string, Clock::time_point> handed, shown, stored;
    std::mutex mu;
    std::atomic<bool> watching{true};
    std::jthread watcher([&] {
      while (watching) {
        size_t n_stored = 0;
        std::vector<std::string> texts;
        auto waiting = (*p)->WaitingLines([&] {
          if (auto page = store->ReadSince(m.id, 0)) {
            n_stored = page->lines.size();
            for (const auto& u : page->lines) texts.push_back(u.text);
          }
        });
        for (const auto& u : waiting) texts.push_back(u.text);
        const auto now = Clock::now();
        {
          std::lock_guard l(mu);
          for (size_t i = 0; i < texts.size(); ++i) {
            shown.emplace(texts[i], now);
            if (i < n_stored) stored.emplace(texts[i], now);
          }
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    const auto start = Clock::now();
    for (int i = 0; i < kLines; ++i) {
      std::this_thread::sleep_until(start + kLineEvery * i / scale);
      const std::string text = "Line " + std::to_string(i + 1) + ".";
      {
        std::lock_guard l(mu);
        handed.emplace(text, Clock::now());
      }
      (void)engine->Emit(testing::Final(text));
    }
    // The minute ends.
    std::this_thread::sleep_until(start + 60s / scale);
    {
      std::lock_guard l(mu);
      shown_at_end = double(shown.size());
    }
    (void)(*p)->StopWithin(kDrainLimit / scale);
    watching = false;
    watcher.join();
    auto page = store->ReadSince(m.id, 0).value();
    size_t with = 0;
    for (const auto& u : page.lines) with += u.translated.empty() ? 0 : 1;
    translated = double(with) / double(kLines);
    auto longest = [&](const std::map<std::string, Clock::time_point>& at) {
      double worst = 0;
      for (const auto& [text, t] : handed) {
        auto it = at.find(text);
        const auto until = it == at.end() ? Clock::now() : it->second;
        worst = std::max(worst, std::chrono::duration<double>(until - t).count() * to_meeting_s);
      }
      return worst;
    };
    view_lag = longest(shown);
    store_lag = longest(stored);
  }
  state.counters["shown_at_60s"] = shown_at_end;
  state.counters["view_lag_max_s"] = view_lag;
  state.counters["store_lag_max_s"] = store_lag;
  state.counters["translated_share"] = translated;
}
// A minute of meeting in 6 s.
BENCHMARK(BM_SlowTranslatorMeeting)->Arg(10)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace parlox::pipeline

BENCHMARK_MAIN();

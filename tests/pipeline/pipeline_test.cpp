#include "pipeline/pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "audio/wav.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "capture/fakes.h"
#include "fakes/fake_server.h"
#include "levels/levels.h"
#include "meeting/store.h"
#include "pipeline/fake_engine.h"
#include "pipeline/held_translator.h"
#include "stt/deepgram.h"
#include "stt/elevenlabs.h"
#include "stt/gladia.h"
#include "stt/soniox.h"
#include "stt/speechmatics.h"
#include "stt/whisper.h"
#include "stt/ws_services.h"
#include "support/confined.h"
#include "support/side_by_side.h"
#include "support/strict.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "translate/translate.h"

namespace parlox::pipeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using capture::testing::FakeClock;
using capture::testing::FakeSource;
using test::WaitUntil;
using testing::FakeEngine;
using testing::FakeTranslator;
using testing::Final;
using testing::HeldChatServer;

// A plain source (not a mixer) whose windows the test queues.
class PushSource final : public capture::Source {
 public:
  capture::ChunkQueue Chunks() override { return q_; }
  base::Status Close() override {
    q_->Close();
    return close_err ? base::Status(base::Fail(*close_err)) : base::Status();
  }
  void Push(int n, uint8_t fill = 1) {
    for (int i = 0; i < n; ++i) q_->Send(nullptr, audio::PCM(640, fill));
  }
  std::optional<base::Error> close_err;

 private:
  capture::ChunkQueue q_ = std::make_shared<base::Channel<audio::PCM>>(4096);
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = meeting::NewStore((root_ / "meetings").string());
    ASSERT_TRUE(st.has_value());
    store_ = *st;
    auto m = store_->Start("Weekly", base::Time::NowUTC(), {});
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    id_ = m->id;
    wav_ = store_->Dir(id_) + "/audio.wav";
  }
  void TearDown() override {
    if (pipe_) (void)pipe_->StopWithin(100ms);
    if (mixer_) (void)mixer_->Close();
  }
  // A mixer on a fake clock over a fake microphone and system source.
  void MakeMixer() {
    mic_ = std::make_shared<FakeSource>();
    sys_ = std::make_shared<FakeSource>();
    auto m = capture::NewMixer(clock_, mic_, sys_);
    ASSERT_TRUE(m.has_value());
    mixer_ = *m;
    ASSERT_TRUE(clock_->WaitSleeping());
  }
  void StartPipeline(std::shared_ptr<capture::Source> src, FakeEngine::Script script, stt::Options opts = {},
                     std::shared_ptr<translate::Translator> tr = nullptr, Limits limits = {}) {
    engine_ = std::make_shared<FakeEngine>(std::move(script));
    auto p = Start(store_, id_, std::move(src), engine_, wav_, std::move(opts), std::move(tr), limits);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    pipe_ = *p;
  }
  // A meeting of its own for one case of a table: id_ and wav_ become its.
  void UseNewMeeting(const std::string& title) {
    auto m = store_->Start(title, base::Time::NowUTC(), {});
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    id_ = m->id;
    wav_ = store_->Dir(id_) + "/audio.wav";
  }
  std::vector<meeting::Utterance> Lines() {
    auto page = store_->ReadSince(id_, 0);
    return page ? page->lines : std::vector<meeting::Utterance>{};
  }
  // Advances the fake clock tick by tick until the pipeline recorded `n` windows in all. Each
  // tick waits for the mixer to sleep: a tick that lands between its reading of the time and its
  // sleep would be slept through.
  void Ticks(uint64_t n) {
    const uint64_t want = pipe_->RecordedWindows() + n;
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_TRUE(clock_->WaitSleeping());
      clock_->Advance(capture::kTick);
    }
    ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() >= want; }));
  }

  test::TempDir root_{"pipeline"};
  std::string id_, wav_;
  std::shared_ptr<meeting::Store> store_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSource> mic_, sys_;
  std::shared_ptr<capture::Mixer> mixer_;
  std::shared_ptr<FakeEngine> engine_;
  std::shared_ptr<Pipeline> pipe_;
};

TEST_F(PipelineTest, DrainsWithinTheLimitAndCompletesBothFiles) {
  MakeMixer();
  FakeEngine::Script s;
  s.drain_delay = 300ms;
  s.on_drain = {Final("last words", 100ms, 500ms)};
  StartPipeline(mixer_, s);
  Ticks(23);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pipe_->Stop().has_value());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(engine_->SawCancel());
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].text, "last words");

  auto info = audio::ReadInfo(wav_);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->data_size, 23u * 640);
  EXPECT_EQ(info->file_size, 44u + 23 * 640);
  EXPECT_EQ(engine_->Bytes(), 23u * 640) << "the engine got every window too";
  auto rows = levels::Read(store_->Dir(id_) + "/levels.jsonl");
  ASSERT_EQ(rows.rows.size(), 5u);
  EXPECT_EQ(rows.rows.back().t, 400);  // the row of the last observed tick (22)
  EXPECT_TRUE(rows.rows.back().mic.has_value());
  EXPECT_TRUE(pipe_->Stop().has_value()) << "a second stop does nothing";
}

TEST_F(PipelineTest, EngineThatNeverFinishesIsCancelledAfterTheLimit) {
  auto src = std::make_shared<PushSource>();
  src->close_err = base::Errorf("close failed");
  FakeEngine::Script s;
  s.never_finishes = true;
  s.cancel_delay = 200ms;
  StartPipeline(src, s);
  src->Push(10);
  ASSERT_TRUE(WaitUntil([&] { return engine_->Chunks() == 10; }));
  const auto t0 = std::chrono::steady_clock::now();
  auto st = pipe_->StopWithin(300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "close failed") << "the source's close error is given";
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(WaitUntil([&] { return engine_->SawCancel(); }));
  EXPECT_EQ(audio::ReadInfo(wav_)->data_size, 6400u);
}

TEST_F(PipelineTest, StopIsBoundedEvenWhenTheEngineIgnoresTheCancellation) {
  auto src = std::make_shared<PushSource>();
  FakeEngine::Script s;
  s.never_finishes = true;
  s.cancel_delay = 60s;  // a broken engine: keeps its results open long after the cancel
  StartPipeline(src, s);
  src->Push(5);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pipe_->StopWithin(100ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "the result task ends on the cancellation";
  EXPECT_EQ(audio::ReadInfo(wav_)->data_size, 3200u);
  // The engine's task is still sleeping: the engine ends it when the fixture lets it go.
}

TEST_F(PipelineTest, StalledEngineLosesNoRecordedAudioAndTheBacklogCountsDrops) {
  auto src = std::make_shared<PushSource>();
  FakeEngine::Script s;
  s.stall_after = 10;
  StartPipeline(src, s);
  src->Push(20);
  ASSERT_TRUE(WaitUntil([&] { return engine_->Chunks() == 10 && pipe_->EngineState().state == "error"; }));
  src->Push(1680);
  ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == 1700; }));
  // The header already follows the data while recording.
  auto info = audio::ReadInfo(wav_);
  EXPECT_EQ(info->file_size, 44u + 1700 * 640);
  EXPECT_GE(info->data_size, 1700u * 640 - 32000);
  EXPECT_EQ(engine_->Chunks(), 10u);
  const uint64_t dropped = pipe_->EngineDroppedWindows();
  // 10 taken, one held in the hand-off, a full backlog: the rest is dropped.
  EXPECT_GE(dropped, 1700u - 10 - 1 - kEngineBacklog);
  EXPECT_LE(dropped, 1700u - 10 - kEngineBacklog);
  EXPECT_EQ(pipe_->EngineState().state, "error");
  ASSERT_TRUE(pipe_->StopWithin(200ms).has_value());
  EXPECT_EQ(audio::ReadInfo(wav_)->data_size, 1700u * 640);
}

// Windows the full backlog drops are in the recording but not in the
// engine's stream. A line the engine gives after them is timed where its
// audio lies in the recording, and one that ends where they were left out
// ends before them. The dropped stretch is recorded in the meeting as one
// without live lines because transcription was behind. Meanwhile the
// pipeline says how far transcription is behind: the backlog, the window
// waiting in the hand-off and what the engine holds.
TEST_F(PipelineTest, DroppedWindowsAreAStretchWithoutLinesAndLinesAfterThemKeepTheirPlace) {
  auto src = std::make_shared<PushSource>();
  auto engine_waits = std::make_shared<test::Notification>();
  auto go = std::make_shared<test::Notification>();
  const base::ScopeGuard released([&] { go->Notify(); });
  FakeEngine::Script s;
  s.before_audio = [engine_waits, go] {
    engine_waits->Notify();
    go->WaitFor();
  };
  const base::Time before = base::Time::NowUTC();
  StartPipeline(src, s);
  const base::Time after = base::Time::NowUTC();
  src->Push(1);
  ASSERT_TRUE(engine_waits->WaitFor());
  src->Push(kEngineBacklog + 50);
  ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == kEngineBacklog + 51; }));
  // The backlog holds 1500 windows; the first window is either in the hand-off or still among them.
  const uint64_t dropped = pipe_->EngineDroppedWindows();
  ASSERT_TRUE(dropped == 50 || dropped == 51) << dropped;
  const uint64_t queued = kEngineBacklog + 51 - dropped;
  engine_->SetBehind(2s);
  EXPECT_EQ(pipe_->EngineState().behind, 2s + int64_t(queued) * 20ms);
  go->Notify();
  ASSERT_TRUE(WaitUntil([&] { return engine_->Chunks() == queued; }));
  src->Push(25);
  ASSERT_TRUE(WaitUntil([&] { return engine_->Chunks() == queued + 25; }));
  // The last window counts as in the hand-off until the feeder is back from
  // handing it over, which may be just after the engine has it.
  EXPECT_TRUE(WaitUntil([&] { return pipe_->EngineState().behind == 2s; }))
      << pipe_->EngineState().behind.count() << " ns behind";
  // On the engine's stream the windows after the drops follow at once.
  const auto place = int64_t(queued) * 20ms;
  ASSERT_TRUE(engine_->Emit(Final("just before", place - 1s, place)));
  ASSERT_TRUE(engine_->Emit(Final("right after", place, place + 480ms)));
  ASSERT_TRUE(pipe_->StopWithin(2s).has_value());
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto shift = int64_t(dropped) * 20ms;
  for (const auto& [line, at, end] :
       {std::tuple{lines[0], place - 1s, place}, std::tuple{lines[1], place + shift, place + shift + 480ms}}) {
    SCOPED_TRACE(line.text);
    EXPECT_FALSE(line.at.Before(before.Add(at))) << line.at.FormatRFC3339Nano();
    EXPECT_FALSE(line.at.After(after.Add(at))) << line.at.FormatRFC3339Nano();
    ASSERT_TRUE(line.end.has_value());
    EXPECT_EQ(line.end->Sub(line.at), end - at);
  }
  const auto gaps = store_->Get(id_).value().live_gaps;
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].cause, "behind");
  EXPECT_EQ(gaps[0].error, "");
  EXPECT_EQ(gaps[0].from, lines[0].end);
  EXPECT_EQ(gaps[0].to, lines[1].at);
}

// A stretch the engine says got no live transcription is recorded in the
// meeting's document on the meeting's clock, as its lines are: neighbours of
// one cause as one, with the service's reason; also while the engine drains
// after the meeting's end is on record. A stop that has to cut the engine
// short records what the engine still held and the windows it never took as
// ended before they were transcribed.
TEST_F(PipelineTest, StretchesWithoutLiveLinesAreRecordedInTheMeeting) {
  using stt::GapCause;
  using stt::GapResult;
  struct Want {
    std::chrono::milliseconds from, to;  // after the start of the audio
    std::string cause, error;
    bool operator==(const Want&) const = default;
  };
  struct Case {
    std::string name;
    FakeEngine::Script script;
    std::function<void(Pipeline&, FakeEngine&, PushSource&, const std::string& id)> run;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"the service failed on two neighbouring requests and one later",
       {},
       [](Pipeline& p, FakeEngine& e, PushSource&, const std::string&) {
         ASSERT_TRUE(e.Emit(GapResult(4s, 8s, GapCause::kFailed, "whisper server: status 500")));
         ASSERT_TRUE(e.Emit(GapResult(8s, 11s, GapCause::kFailed, "whisper server: no answer within 10 s")));
         ASSERT_TRUE(e.Emit(GapResult(30s, 33s, GapCause::kFailed, "whisper server: status 503")));
         ASSERT_TRUE(p.StopWithin(2s).has_value());
       },
       {{4s, 11s, "failed", "whisper server: status 500"}, {30s, 33s, "failed", "whisper server: status 503"}}},
      {"the engine's last stretch, given while it drains after the end is recorded",
       {.on_drain = {GapResult(2s, 6s, GapCause::kEnded)}},
       [this](Pipeline& p, FakeEngine&, PushSource&, const std::string& id) {
         p.EndComing();
         ASSERT_TRUE(store_->End(id, base::Time::NowUTC()).has_value());
         ASSERT_TRUE(p.StopWithin(2s).has_value());
       },
       {{2s, 6s, "ended", ""}}},
      {"a stop that cuts the engine short: what it held and what it never took",
       {.stall_after = 50},
       [](Pipeline& p, FakeEngine& e, PushSource& src, const std::string&) {
         src.Push(60);
         ASSERT_TRUE(WaitUntil([&] { return e.Chunks() == 50; }));
         e.SetBehind(400ms);
         ASSERT_TRUE(p.StopWithin(300ms).has_value());
       },
       {{600ms, 1200ms, "ended", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(UseNewMeeting(c.name));
    auto src = std::make_shared<PushSource>();
    StartPipeline(src, c.script);
    // A line at the start of the audio shows where the meeting's clock puts it.
    ASSERT_TRUE(engine_->Emit(Final("first", 0ms, 20ms)));
    c.run(*pipe_, *engine_, *src, id_);
    const auto lines = Lines();
    ASSERT_FALSE(lines.empty());
    const base::Time zero = lines[0].at;
    std::vector<Want> got;
    const auto recorded = store_->Get(id_).value().live_gaps;
    for (const auto& g : recorded) {
      got.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(g.from.Sub(zero)),
                     std::chrono::duration_cast<std::chrono::milliseconds>(g.to.Sub(zero)), g.cause, g.error});
    }
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].from, c.want[i].from) << i;
      EXPECT_EQ(got[i].to, c.want[i].to) << i;
      EXPECT_EQ(got[i].cause, c.want[i].cause) << i;
      EXPECT_EQ(got[i].error, c.want[i].error) << i;
    }
  }
}

// A Whisper server that never answers: each request's audio goes out once
// more, then gives up at its limit, and the meeting records its stretch as
// failed, with the reason; so do the last requests made at the end, each at
// its own limit. The meeting's end is on record first, as the service records
// it, so these are written during the drain. (Time runs 100 times faster for
// the limits drawn from the audio's length.)
TEST_F(PipelineTest, AWhisperServerThatNeverAnswersLeavesItsStretchesInTheMeeting) {
  fakes::FakeServer service;
  service.Route("POST", "/inference", fakes::Reply::Stall());
  auto engine = std::make_shared<stt::WhisperEngine>(service.BaseURL());
  engine->SetRequestLimit(300ms);
  engine->SetTimeScale(100);
  auto src = std::make_shared<PushSource>();
  auto p = Start(store_, id_, src, engine, wav_, {}, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  src->Push(200, 0x20);  // 4 s of sound: the first request, sent twice
  ASSERT_TRUE(WaitUntil([&] { return (*p)->EngineState().state == "error"; }));
  EXPECT_EQ((*p)->EngineState().err, "whisper server: no answer within 300 ms");
  ASSERT_TRUE(WaitUntil([&] { return service.Count("POST", "/inference") >= 2; }));
  src->Push(250, 0x20);  // 5 s more
  (*p)->EndComing();
  ASSERT_TRUE(store_->End(id_, base::Time::NowUTC()).has_value());
  ASSERT_TRUE((*p)->Stop().has_value());
  const auto m = store_->Get(id_).value();
  ASSERT_EQ(m.live_gaps.size(), 1u);
  EXPECT_EQ(m.live_gaps[0].cause, "failed");
  EXPECT_EQ(m.live_gaps[0].error, "whisper server: no answer within 300 ms");
  EXPECT_EQ(m.live_gaps[0].to.Sub(m.live_gaps[0].from), 9s);
}

// At End, what was said before it is transcribed when the server answers
// within its limit, however much longer than a few seconds that is: the stop
// waits for the request in flight and for the last one (each answered after
// 4.5 s here), and both lines are stored.
TEST_F(PipelineTest, EndWaitsForTheLastWordsOfASlowWhisperServer) {
  fakes::FakeServer service;
  auto n = std::make_shared<std::atomic<int>>(0);
  service.Route("POST", "/inference", [n](const fakes::RecordedRequest&) {
    fakes::Reply r = fakes::Reply::JSON(R"({"text":"line )" + std::to_string(++*n) + R"("})");
    r.delay = 4500ms;
    return r;
  });
  auto engine = std::make_shared<stt::WhisperEngine>(service.BaseURL());
  engine->SetMaxRequestBytes(25 * 640);  // half a second a request
  auto src = std::make_shared<PushSource>();
  auto p = Start(store_, id_, src, engine, wav_, {}, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  src->Push(25, 0x20);
  ASSERT_TRUE(WaitUntil([&] { return service.Count("POST", "/inference") == 1; }));
  src->Push(25, 0x20);
  (*p)->EndComing();
  ASSERT_TRUE(store_->End(id_, base::Time::NowUTC()).has_value());
  ASSERT_TRUE((*p)->Stop().has_value());
  std::vector<std::string> got;
  for (const auto& u : Lines()) got.push_back(u.text);
  EXPECT_EQ(got, (std::vector<std::string>{"line 1", "line 2"}));
  EXPECT_TRUE(store_->Get(id_).value().live_gaps.empty());
}

// The system's clocks as the test sets them: time that passes moves all
// three; a sleep moves the wall clock and the time since boot, not the
// monotonic clock; a step moves the wall clock alone.
class SetClocks final : public Clocks {
 public:
  ClockReading Read() const override {
    std::lock_guard l(mu_);
    return r_;
  }
  void Sleep(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    r_.wall += d.count();
    r_.boot += d.count();
  }
  void Step(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    r_.wall += d.count();
  }

 private:
  mutable std::mutex mu_;
  ClockReading r_{base::Time::NowUTC().UnixNano(), 1'000'000'000'000, 900'000'000'000};
};

// The wall clock set back 10 minutes, then the computer asleep for a minute,
// during a meeting of 6 s of recording ended on the stepped clock: both are
// named where they happened in the recording, the meeting ends where its
// recording does (never before it started: its span is what it recorded),
// and no line is stamped after its end.
TEST_F(PipelineTest, ASleepOrAClockStepIsNamedAndTheMeetingLastsWhatItRecorded) {
  auto clocks = std::make_shared<SetClocks>();
  engine_ = std::make_shared<FakeEngine>(FakeEngine::Script{});
  auto src = std::make_shared<PushSource>();
  auto p = Start(store_, id_, src, engine_, wav_, {}, nullptr, {}, clocks);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  pipe_ = *p;
  src->Push(100);
  ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == 100; }));
  clocks->Step(-10min);
  src->Push(100);
  ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == 200; }));
  clocks->Sleep(1min);
  src->Push(100);
  ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == 300; }));
  ASSERT_TRUE(engine_->Emit(Final("last words", 5s, 6s)));
  pipe_->EndComing();
  ASSERT_TRUE(store_->End(id_, base::Time::FromUnixNano(clocks->Read().wall)).has_value());
  ASSERT_TRUE(pipe_->Stop().has_value());
  const auto m = store_->Get(id_).value();
  ASSERT_TRUE(m.ended_at.has_value());
  const auto span = m.ended_at->Sub(m.started_at);
  EXPECT_GE(span, 6s) << "the meeting lasts what it recorded";
  EXPECT_LT(span, 7s) << "the meeting lasts what it recorded";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_TRUE(lines[0].end.has_value());
  EXPECT_FALSE(lines[0].end->After(*m.ended_at)) << "a line stamped after the meeting's end";
  ASSERT_EQ(m.live_gaps.size(), 2u);
  const base::Time recording_start = m.ended_at->Add(-6s);
  EXPECT_EQ(m.live_gaps[0].cause, "clock_moved");
  EXPECT_EQ(m.live_gaps[0].error, "-600s");
  EXPECT_EQ(m.live_gaps[0].from.Sub(recording_start), 2s);
  EXPECT_EQ(m.live_gaps[0].to, m.live_gaps[0].from);
  EXPECT_EQ(m.live_gaps[1].cause, "asleep");
  EXPECT_EQ(m.live_gaps[1].error, "60s");
  EXPECT_EQ(m.live_gaps[1].from.Sub(recording_start), 4s);
  EXPECT_EQ(m.live_gaps[1].to, m.live_gaps[1].from);
}

// A sleep or a step of the clock is stored as the seconds it lasted, rounded
// to the nearest one: the clocks are read a moment apart, so a minute's
// sleep measures a hair short of a minute, and an hour's step a hair short
// of an hour.
TEST_F(PipelineTest, ASleepOrAClockStepIsStoredInWholeSecondsRounded) {
  struct Case {
    std::string name;
    std::function<void(SetClocks&)> jump;
    std::string cause, text;
  } cases[] = {
      {"a minute's sleep measured a hair short", [](SetClocks& c) { c.Sleep(60s - 15ms); }, "asleep", "60s"},
      {"an hour forward measured a hair short", [](SetClocks& c) { c.Step(1h - 2ms); }, "clock_moved", "3600s"},
      {"ten minutes back measured a hair long", [](SetClocks& c) { c.Step(-10min - 20ms); }, "clock_moved", "-600s"},
      {"a sleep of two and a half seconds and more", [](SetClocks& c) { c.Sleep(2600ms); }, "asleep", "3s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseNewMeeting(c.name);
    auto clocks = std::make_shared<SetClocks>();
    engine_ = std::make_shared<FakeEngine>(FakeEngine::Script{});
    auto src = std::make_shared<PushSource>();
    auto p = Start(store_, id_, src, engine_, wav_, {}, nullptr, {}, clocks);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    src->Push(10);
    ASSERT_TRUE(WaitUntil([&] { return (*p)->RecordedWindows() == 10; }));
    c.jump(*clocks);
    src->Push(10);
    ASSERT_TRUE(WaitUntil([&] { return (*p)->RecordedWindows() == 20; }));
    ASSERT_TRUE((*p)->StopWithin(1s).has_value());
    const auto m = store_->Get(id_).value();
    ASSERT_EQ(m.live_gaps.size(), 1u);
    EXPECT_EQ(m.live_gaps[0].cause, c.cause);
    EXPECT_EQ(m.live_gaps[0].error, c.text);
  }
}

// A Soniox service 4 s behind the audio (its finals come 4 s after their
// audio, also after the end of the audio): the stop waits for it, so each of
// the 20 seconds has its line and the meeting names no stretch.
TEST_F(PipelineTest, AServiceBehindTheAudioHasEveryLineStoredAtTheStop) {
  const auto& soniox = stt::testing::Engines().front();
  ASSERT_EQ(soniox.name, "soniox");
  fakes::FakeServer service;
  service.WebSocket(soniox.path, [&soniox](fakes::WsSession& ws) { stt::testing::ServeBehind(ws, soniox, 4000ms); });
  auto engine = std::make_shared<stt::SonioxEngine>("sk", service.WsBaseURL() + soniox.path);
  auto src = std::make_shared<PushSource>();
  auto p = Start(store_, id_, src, engine, wav_, {}, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  pipe_ = *p;
  src->Push(1000);
  ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == 1000; }));
  ASSERT_TRUE(pipe_->Stop().has_value());
  std::vector<std::string> got;
  for (const auto& u : Lines()) got.push_back(u.text);
  std::vector<std::string> want;
  for (int k = 0; k < 20; ++k) want.push_back("w" + std::to_string(k));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(store_->Get(id_).value().live_gaps.empty());
}

// A service that stops reading the socket: once the engine's writes wait,
// the pipeline says that audio is not reaching the service and by how much
// (what the engine holds, and the backlog behind it), the windows the full
// backlog then drops are a stretch not sent to the service, and so is what
// a stop has to cut the engine short on: one stretch to the recording's end,
// which says why.
TEST_F(PipelineTest, AServiceThatStopsReadingIsAStretchNotSentToIt) {
  fakes::FakeServer service({.socket_buffer = 4096});
  auto finished = std::make_shared<test::Notification>();
  const base::ScopeGuard release([&] { finished->Notify(); });
  service.WebSocket("/transcribe-websocket", [finished](fakes::WsSession& ws) {
    ws.Read();  // the configuration
    ws.Read();  // the first audio
    ws.StopReading();
    finished->WaitFor(120000ms);
  });
  auto engine = std::make_shared<stt::SonioxEngine>("sk", service.WsBaseURL() + "/transcribe-websocket");
  auto src = std::make_shared<PushSource>();
  auto p = Start(store_, id_, src, engine, wav_, {}, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  pipe_ = *p;
  // Windows, a backlog of at most 10 s at a time, until the engine says that
  // its writes wait: the service takes no more.
  uint64_t pushed = 0;
  while (pipe_->EngineState().unsent == 0s) {
    ASSERT_LT(pushed, 100000u) << "the writes never waited";
    src->Push(10);
    pushed += 10;
    ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == pushed; }));
    ASSERT_TRUE(WaitUntil([&] { return pipe_->EngineState().behind < 10s || pipe_->EngineState().unsent > 0s; }));
  }
  EXPECT_EQ(pipe_->EngineDroppedWindows(), 0u);
  EXPECT_EQ(pipe_->EngineState().state, "streaming");
  src->Push(kEngineBacklog);
  pushed += kEngineBacklog;
  ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == pushed; }));
  ASSERT_GT(pipe_->EngineDroppedWindows(), 0u);
  // The full backlog waits for the service too.
  EXPECT_GE(pipe_->EngineState().unsent, int64_t(kEngineBacklog) * 20ms);
  ASSERT_TRUE(pipe_->StopWithin(200ms).has_value());
  const auto m = store_->Get(id_).value();
  ASSERT_EQ(m.live_gaps.size(), 1u);
  EXPECT_EQ(m.live_gaps[0].cause, "not_sent");
  EXPECT_EQ(m.live_gaps[0].error, "the service stopped taking the audio");
  // It holds at least what was dropped and the backlog, and never more than was recorded.
  EXPECT_GE(m.live_gaps[0].to.Sub(m.live_gaps[0].from), int64_t(kEngineBacklog) * 20ms);
  EXPECT_LT(m.live_gaps[0].to.Sub(m.live_gaps[0].from), int64_t(pushed) * 20ms);
}

// A service that closes the stream with a code and a reason: the status and
// the meeting give that reason, and the audio recorded after what reached the
// service is a stretch not sent to it, to the recording's end.
TEST_F(PipelineTest, AServiceThatClosesTheStreamLeavesItsReasonInTheMeeting) {
  fakes::FakeServer service;
  service.WebSocket("/v1/listen", [](fakes::WsSession& ws) {
    ws.Read();  // the first audio
    ws.Close(1011, "out of credit");
    ws.WaitEnd();
  });
  auto engine = std::make_shared<stt::DeepgramEngine>(
      stt::DeepgramSettings{.api_key = "dg", .stream_url = service.WsBaseURL() + "/v1/listen"});
  auto src = std::make_shared<PushSource>();
  auto p = Start(store_, id_, src, engine, wav_, {}, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  pipe_ = *p;
  src->Push(1);
  const std::string want = "deepgram: the service closed the stream: 1011 out of credit";
  ASSERT_TRUE(WaitUntil([&] { return pipe_->EngineState().state == "error"; }));
  EXPECT_EQ(pipe_->EngineState().err, want);
  src->Push(100);
  ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == 101; }));
  ASSERT_TRUE(pipe_->StopWithin(2s).has_value());
  EXPECT_EQ(pipe_->EngineState().err, want);
  const auto m = store_->Get(id_).value();
  ASSERT_EQ(m.live_gaps.size(), 1u);
  EXPECT_EQ(m.live_gaps[0].cause, "not_sent");
  EXPECT_EQ(m.live_gaps[0].error, want);
  // The 100 windows after the close, and the first one as well when the close
  // is read before the sender has counted that window's write: the stretch
  // may say too much was not sent, never too little.
  EXPECT_GE(m.live_gaps[0].to.Sub(m.live_gaps[0].from), 100 * 20ms);
  EXPECT_LE(m.live_gaps[0].to.Sub(m.live_gaps[0].from), 101 * 20ms);
}

TEST_F(PipelineTest, SlowConnectLosesNoWindows) {
  MakeMixer();
  FakeEngine::Script s;
  bool recorded_meanwhile = true;
  s.on_connect = [&] {
    // 40 windows (more than the mixer's 25-window queue) while the engine
    // connects: each is taken off the mixer's queue at once. Each tick waits for the mixer to
    // sleep again, so that it does not sleep through the tick.
    for (uint64_t i = 1; i <= 40; ++i) {
      recorded_meanwhile = recorded_meanwhile && clock_->WaitSleeping();
      clock_->Advance(capture::kTick);
      recorded_meanwhile =
          recorded_meanwhile && WaitUntil([&] { return mixer_->SentTicks() == i && mixer_->Chunks()->Size() == 0; });
    }
  };
  engine_ = std::make_shared<FakeEngine>(s);
  auto p = Start(store_, id_, mixer_, engine_, wav_, {}, nullptr);
  ASSERT_TRUE(p.has_value());
  pipe_ = *p;
  EXPECT_TRUE(recorded_meanwhile);
  ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == 40; }));
  EXPECT_EQ(mixer_->Stats().dropped_ticks, 0u);
  ASSERT_TRUE(WaitUntil([&] { return engine_->Chunks() == 40; })) << "the backlog reaches the engine";
  ASSERT_TRUE(pipe_->StopWithin(1s).has_value());
  EXPECT_EQ(audio::ReadInfo(wav_)->data_size, 40u * 640);
}

TEST_F(PipelineTest, FailedEngineStartLeavesNothingBehind) {
  MakeMixer();
  engine_ = std::make_shared<FakeEngine>(FakeEngine::Script{.fail_start = true});
  auto p = Start(store_, id_, mixer_, engine_, wav_, {}, nullptr);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Message(), "fake: connect: refused");
  EXPECT_FALSE(fs::exists(wav_)) << "no bare header that would count as a recording";
  EXPECT_FALSE(fs::exists(store_->Dir(id_) + "/levels.jsonl"));
  auto audio_path = store_->AudioPath(id_);
  EXPECT_FALSE(audio_path.has_value());
  // Nothing reads the mixer any more: its queue fills and it drops ticks.
  clock_->Advance(30 * capture::kTick);
  ASSERT_TRUE(WaitUntil([&] { return mixer_->Stats().dropped_ticks == 5; }));
}

TEST_F(PipelineTest, UncreatableRecordingFailsBeforeTheEngine) {
  auto src = std::make_shared<PushSource>();
  engine_ = std::make_shared<FakeEngine>(FakeEngine::Script{});
  auto p = Start(store_, id_, src, engine_, (root_ / "missing/dir/audio.wav").string(), {}, nullptr);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(engine_->Streams(), 0);
}

// What a stored line says about its translation.
struct TranslatedLine {
  std::string text, lang, translated;
  bool operator==(const TranslatedLine&) const = default;
  friend void PrintTo(const TranslatedLine& l, std::ostream* os) {
    *os << "{text \"" << l.text << "\", lang \"" << l.lang << "\", translated \"" << l.translated << "\"}";
  }
};

// Each final line is stored with its translation: the engine's own when it
// gives one, else the translator's, into the other language of a two-way
// meeting or the one-way target. Partial, empty and blank results store
// nothing; texts are stored trimmed, whatever the engine (a streaming
// service's pieces start with a blank).
TEST_F(PipelineTest, FinalLinesAreStoredWithTheirTranslation) {
  struct Case {
    std::string name;
    stt::Options options;
    bool engine_translates = false;
    bool translator_fails = false;
    std::vector<stt::Result> results;  // what the engine gives, in order
    std::vector<TranslatedLine> want;  // the stored lines
    std::vector<std::string> targets;  // the languages the translator was asked for
  };
  const Case cases[] = {
      {.name = "two-way meeting: into the other language, codes as the user typed them",
       .options = {.lang = "EN", .translate_to = "vi", .language_b = "vi", .two_way = true},
       .results = {Final("Hello there, how are you"), Final(" Xin chào, bạn khỏe không \n"),
                   stt::Result{.text = "partial", .final = false}, Final(""), Final("   ")},
       .want = {{"Hello there, how are you", "vi", "[vi] Hello there, how are you"},
                {"Xin chào, bạn khỏe không", "EN", "[EN] Xin chào, bạn khỏe không"}},
       .targets = {"vi", "EN"}},
      {.name = "two-way meeting with an engine that translates: its translation is kept",
       .options = {.lang = "en", .translate_to = "vi", .language_b = "vi", .two_way = true},
       .engine_translates = true,
       .results = {Final(" Good morning", {}, {}, " Chào buổi sáng"), Final("Next item")},
       .want = {{"Good morning", "", "Chào buổi sáng"}, {"Next item", "", "[vi] Next item"}},
       .targets = {"vi"}},
      {.name = "one-way meeting: the target is kept when the translator fails",
       .options = {.translate_to = "vi"},
       .translator_fails = true,
       .results = {Final("Budget review")},
       .want = {{"Budget review", "vi", ""}},
       .targets = {"vi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(UseNewMeeting(c.name));
    auto tr = std::make_shared<FakeTranslator>();
    tr->fail = c.translator_fails;
    FakeEngine::Script script;
    script.translates = c.engine_translates;
    StartPipeline(std::make_shared<PushSource>(), script, c.options, tr);
    for (const auto& r : c.results) ASSERT_TRUE(engine_->Emit(r));
    ASSERT_TRUE(pipe_->StopWithin(2s).has_value());

    std::vector<TranslatedLine> got;
    for (const auto& u : Lines()) got.push_back({u.text, u.lang, u.translated});
    EXPECT_EQ(got, c.want);
    std::vector<std::string> targets;
    for (const auto& call : tr->Calls()) {
      targets.push_back(call.target);
      ASSERT_TRUE(call.deadline.has_value()) << "each translation is bounded";
      EXPECT_LE(*call.deadline - base::Clock::now(), kTranslateLimit);
    }
    EXPECT_EQ(targets, c.targets);
  }
}

// The engine hands `n` lines over ("Line 1." ...) from a thread of its own,
// counting those the pipeline took.
struct HandOver {
  HandOver(FakeEngine& engine, int n)
      : thread([&engine, n, this] {
          for (int i = 1; i <= n; ++i) {
            if (!engine.Emit(Final("Line " + std::to_string(i) + "."))) return;
            ++handed;
          }
        }) {}
  std::atomic<int> handed{0};
  std::jthread thread;
};

// A translator that stops answering keeps no line waiting longer than one
// translation's limit and loses none: the engine hands its lines over while
// the translator keeps the first one waiting, that one is stored untranslated
// at the limit, and the lines after it at once, untranslated, while the
// pipeline says why. Once the translator answers again, lines are
// translated again.
TEST_F(PipelineTest, ATranslatorThatDoesNotAnswerNeitherHoldsLinesNorCostsAny) {
  auto tr = std::make_shared<FakeTranslator>();
  tr->silent = true;
  StartPipeline(std::make_shared<PushSource>(), {}, {.translate_to = "de"}, tr, Limits{.translate = 300ms});
  HandOver engine_side(*engine_, 5);
  EXPECT_TRUE(WaitUntil([&] { return engine_side.handed == 5; }))
      << "the engine waited for the translator: " << engine_side.handed << " of 5 lines handed over";
  EXPECT_TRUE(WaitUntil([&] { return Lines().size() == 5; })) << Lines().size() << " of 5 lines stored";
  EXPECT_EQ(pipe_->TranslatorError(), "no answer within 300 ms");
  std::vector<TranslatedLine> got;
  for (const auto& u : Lines()) got.push_back({u.text, u.lang, u.translated});
  EXPECT_EQ(got, (std::vector<TranslatedLine>{{"Line 1.", "de", ""},
                                              {"Line 2.", "de", ""},
                                              {"Line 3.", "de", ""},
                                              {"Line 4.", "de", ""},
                                              {"Line 5.", "de", ""}}));

  // The translator answers again: the next line's probe finds it, and the
  // line after that is translated. The probe Line 2 started has asked and
  // given up first (the first line's call and that probe's).
  ASSERT_TRUE(WaitUntil([&] { return tr->Calls().size() == 2 && tr->InFlight() == 0; }))
      << tr->Calls().size() << " calls, " << tr->InFlight() << " waiting";
  tr->silent = false;
  ASSERT_TRUE(engine_->Emit(Final("Line 6.")));
  EXPECT_TRUE(WaitUntil([&] { return !pipe_->TranslatorError(); }));
  ASSERT_TRUE(engine_->Emit(Final("Line 7.")));
  ASSERT_TRUE(pipe_->StopWithin(2s).has_value());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5].translated, "") << "stored at once while the translator was taken as failing";
  EXPECT_EQ(lines[6].translated, "[de] Line 7.");
}

// A translator slower than speech never holds lines back: while it
// translates a line, that line and the ones the engine hands over after it
// are shown though not stored; once it answers, the lines that waited
// behind it longer than keep_up are stored at once without a translation
// (the translator is not asked for them) and the status says translation is
// behind. A line that comes while the translator is free is translated, and
// the status no longer says so.
TEST_F(PipelineTest, ATranslatorSlowerThanSpeechNeverHoldsLinesBack) {
  HeldChatServer chat;
  StartPipeline(std::make_shared<PushSource>(), {}, {.translate_to = "de"}, chat.Translator(),
                Limits{.translate = 60s, .keep_up = 0s});
  ASSERT_TRUE(engine_->Emit(Final("Line 1.")));
  ASSERT_TRUE(chat.WaitForRequests(1));
  ASSERT_TRUE(engine_->Emit(Final("Line 2.")));
  ASSERT_TRUE(engine_->Emit(Final("Line 3.")));
  size_t stored = 0;
  std::vector<std::string> waiting;
  EXPECT_TRUE(WaitUntil([&] {
    waiting.clear();
    for (const auto& u : pipe_->WaitingLines([&] { stored = Lines().size(); })) waiting.push_back(u.text);
    return waiting.size() == 3;
  })) << waiting.size()
      << " lines shown while the translator works on the first";
  EXPECT_EQ(stored, 0u);
  EXPECT_EQ(waiting, (std::vector<std::string>{"Line 1.", "Line 2.", "Line 3."}));

  chat.Release();
  EXPECT_TRUE(WaitUntil([&] { return Lines().size() == 3; }))
      << Lines().size() << " of 3 lines stored once the first translation came, " << chat.Requests()
      << " translations asked";
  std::vector<TranslatedLine> got;
  for (const auto& u : Lines()) got.push_back({u.text, u.lang, u.translated});
  EXPECT_EQ(got, (std::vector<TranslatedLine>{
                     {"Line 1.", "de", "[de] Line 1."}, {"Line 2.", "de", ""}, {"Line 3.", "de", ""}}));
  EXPECT_EQ(chat.Requests(), 1u);
  EXPECT_EQ(pipe_->TranslationBehind(), (TranslationLag{.behind = true, .untranslated = 2}));
  EXPECT_EQ(pipe_->TranslatorError(), std::nullopt);
  EXPECT_TRUE(pipe_->WaitingLines([] {}).empty());

  ASSERT_TRUE(engine_->Emit(Final("Line 4.")));
  ASSERT_TRUE(chat.WaitForRequests(2));
  chat.Release();
  EXPECT_TRUE(WaitUntil([&] { return Lines().size() == 4; }));
  ASSERT_TRUE(pipe_->StopWithin(2s).has_value());
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].translated, "[de] Line 4.");
  // Translated in time again: translation no longer says it is behind.
  EXPECT_EQ(pipe_->TranslationBehind(), (TranslationLag{.behind = false, .untranslated = 2}));
}

// End stores every line the engine handed over, though the translator never
// answers: the stop waits its drain limit, then stores what is left
// untranslated.
TEST_F(PipelineTest, EndStoresEveryLineHandedOverWhileTheTranslatorDoesNotAnswer) {
  auto tr = std::make_shared<FakeTranslator>();
  tr->silent = true;
  StartPipeline(std::make_shared<PushSource>(), {}, {.translate_to = "de"}, tr);
  HandOver engine_side(*engine_, 4);
  EXPECT_TRUE(WaitUntil([&] { return engine_side.handed == 4; }))
      << "the engine waited for the translator: " << engine_side.handed << " of 4 lines handed over";
  ASSERT_TRUE(WaitUntil([&] { return tr->InFlight() == 1; }));
  const int handed = engine_side.handed;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(pipe_->StopWithin(300ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kTranslateLimit) << "the stop waited for the translator";
  engine_side.thread.join();
  const auto lines = Lines();
  EXPECT_EQ(lines.size(), size_t(handed));
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].text, "Line " + std::to_string(i + 1) + ".");
    EXPECT_EQ(lines[i].translated, "");
    EXPECT_EQ(lines[i].lang, "de");
  }
}

// Words an engine still holds when the audio ends (Deepgram's final words
// before their end of speech, a Soniox line waiting for its translation, an
// ElevenLabs commit waiting for its speakers, a Speechmatics line without its
// sentence end, Whisper's last short request behind one the server never
// answers) are stored at End also when the service never answers the end of
// the stream: each engine hands them over within the stop's drain limit.
// Gladia holds nothing: each final transcript is handed on as it comes.
TEST_F(PipelineTest, EndStoresTheWordsAnEngineHoldsWhenTheServiceDoesNotAnswerTheEnd) {
  auto dg_words = [](std::vector<std::tuple<std::string, double, int>> words) {
    base::JSON ws = base::JSON::array();
    std::string transcript;
    for (const auto& [w, start, speaker] : words) {
      ws.push_back({{"word", w}, {"start", start}, {"end", start + 0.4}, {"speaker", speaker}});
      transcript += (transcript.empty() ? "" : " ") + w;
    }
    return base::DumpJSON({{"type", "Results"},
                           {"is_final", true},
                           {"speech_final", false},
                           {"channel", {{"alternatives", {{{"transcript", transcript}, {"words", ws}}}}}}});
  };
  using Serve = std::function<void(fakes::FakeServer&, const std::shared_ptr<test::Notification>& sent)>;
  // A WebSocket service that plays `steps` (kRead takes one frame from the
  // client, any other step is sent), says so, then takes the end of the
  // stream and answers nothing until the client goes.
  const std::string kRead = "<read>";
  auto ws_service = [&kRead](std::string path, std::vector<std::string> steps) -> Serve {
    return [&kRead, path, steps](fakes::FakeServer& server, const std::shared_ptr<test::Notification>& sent) {
      server.WebSocket(path, [&kRead, steps, sent](fakes::WsSession& ws) {
        for (const auto& step : steps) {
          if (step != kRead) {
            ws.SendText(step);
          } else if (!ws.Read()) {
            return;
          }
        }
        sent->Notify();
        ws.WaitEnd(60000ms);
      });
    };
  };
  struct Case {
    std::string name;
    Serve serve;
    std::function<std::shared_ptr<stt::StreamEngine>(fakes::FakeServer&)> engine;
    stt::Options options;
    int windows = 1;  // of audio, pushed at once
    std::vector<std::string> want;
    uint8_t fill = 1;  // each byte of the audio: 0x20 is loud enough to be sound for Whisper
  };
  const Case cases[] = {
      {"deepgram: final words of three speaker runs, no end of speech",
       ws_service("/v1/listen", {kRead, dg_words({{"Hello", 0.0, 0}, {"there.", 0.5, 0}}), dg_words({{"Hi!", 1.0, 1}}),
                                 dg_words({{"Agenda", 1.5, 0}, {"first.", 2.0, 0}})}),
       [](fakes::FakeServer& s) {
         return std::make_shared<stt::DeepgramEngine>(
             stt::DeepgramSettings{.api_key = "dg", .stream_url = s.WsBaseURL() + "/v1/listen", .end_wait = 2s});
       },
       {},
       1,
       {"Hello there.", "Hi!", "Agenda first."}},
      {"soniox: a line waiting for its translation",
       ws_service("/transcribe-websocket",
                  {kRead, kRead,
                   R"({"tokens":[{"text":"Last words.","is_final":true,"speaker":"1","translation_status":"original",)"
                   R"("start_ms":0,"end_ms":900}]})"}),
       [](fakes::FakeServer& s) {
         return std::make_shared<stt::SonioxEngine>("sk", s.WsBaseURL() + "/transcribe-websocket",
                                                    stt::SonioxTimings{.end_wait = 2s});
       },
       {.translate_to = "de"},
       1,
       {"Last words."}},
      {"elevenlabs: a commit waiting for its speakers",
       ws_service("/v1/speech-to-text/realtime",
                  {R"({"message_type":"session_started","session_id":"s1"})",
                   R"({"message_type":"committed_transcript","text":"Held words.","segment_index":0})"}),
       [](fakes::FakeServer& s) {
         return std::make_shared<stt::ElevenLabsEngine>(stt::ElevenLabsSettings{
             .api_key = "xi", .stream_url = s.WsBaseURL() + "/v1/speech-to-text/realtime", .final_wait = 2s});
       },
       {},
       1,
       {"Held words."}},
      {"speechmatics: a line without its sentence end",
       ws_service("/v2", {kRead, R"({"message":"RecognitionStarted","id":"r1"})", kRead,
                          R"({"message":"AddTranscript","results":[{"type":"word","start_time":0.1,"end_time":0.5,)"
                          R"("alternatives":[{"content":"Unfinished","speaker":"S1"}]},{"type":"word",)"
                          R"("start_time":0.6,"end_time":0.9,"alternatives":[{"content":"line","speaker":"S1"}]}]})"}),
       [](fakes::FakeServer& s) {
         return std::make_shared<stt::SpeechmaticsEngine>(
             stt::SpeechmaticsSettings{.api_key = "sm", .stream_url = s.WsBaseURL() + "/v2", .end_wait = 2s});
       },
       {},
       1,
       {"Unfinished line"}},
      {"gladia: a final transcript",
       [ws_service, &kRead](fakes::FakeServer& s, const std::shared_ptr<test::Notification>& sent) {
         s.Route("POST", "/v2/live",
                 fakes::Reply::JSON(base::DumpJSON({{"id", "s1"}, {"url", s.WsBaseURL() + "/v2/live/s1"}}), 201));
         ws_service("/v2/live/s1", {kRead, R"({"type":"transcript","data":{"is_final":true,)"
                                           R"("utterance":{"text":"Final words.","start":0,"end":0.9}}})"})(s, sent);
       },
       [](fakes::FakeServer& s) {
         return std::make_shared<stt::GladiaEngine>(
             stt::GladiaSettings{.api_key = "gl", .api_url = s.BaseURL() + "/v2", .end_wait = 2s});
       },
       {},
       1,
       {"Final words."}},
      {"whisper: the last short request, behind one the server never answers",
       [](fakes::FakeServer& s, const std::shared_ptr<test::Notification>& sent) {
         auto n = std::make_shared<std::atomic<int>>(0);
         s.Route("POST", "/inference", [n, sent](const fakes::RecordedRequest&) {
           if (++*n > 1) return fakes::Reply::JSON(R"({"text":"Last words."})");
           sent->Notify();
           return fakes::Reply::Stall();
         });
       },
       [](fakes::FakeServer& s) {
         auto engine = std::make_shared<stt::WhisperEngine>(s.BaseURL());
         engine->SetMaxRequestBytes(2 * 640);  // two windows a request
         engine->SetRequestLimit(1s);
         return engine;
       },
       {},
       3,
       {"Last words."},
       0x20},
  };
  // Each engine's own wait for the end of a stream is within what a stop gives it.
  EXPECT_LT(stt::DeepgramSettings{}.end_wait, stt::DeepgramEngine(stt::DeepgramSettings{}).FinishLimit());
  EXPECT_LT(stt::SonioxTimings{}.end_wait, stt::SonioxEngine("sk", "").FinishLimit());
  // Each case waits out its engine's end: the cases, each with a meeting and
  // a service of its own, run side by side.
  test::SideBySide(cases, [&](const Case& c) {
    SCOPED_TRACE(c.name);
    auto m = store_->Start(c.name, base::Time::NowUTC(), {});
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    fakes::FakeServer service;
    auto sent = std::make_shared<test::Notification>();
    c.serve(service, sent);
    auto engine = c.engine(service);
    auto src = std::make_shared<PushSource>();
    auto p = Start(store_, m->id, src, engine, store_->Dir(m->id) + "/audio.wav", c.options, nullptr);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    src->Push(c.windows, c.fill);
    ASSERT_TRUE(sent->WaitFor());
    ASSERT_TRUE((*p)->Stop().has_value());
    std::vector<std::string> got;
    if (auto page = store_->ReadSince(m->id, 0)) {
      for (const auto& u : page->lines) got.push_back(u.text);
    }
    EXPECT_EQ(got, c.want);
  });
}

TEST_F(PipelineTest, LinesAreTimedOnTheAudioClockAndAttributed) {
  MakeMixer();
  // Five windows go out before the pipeline starts (the engine connects meanwhile).
  clock_->Advance(5 * capture::kTick);
  ASSERT_TRUE(WaitUntil([&] { return mixer_->SentTicks() == 5; }));
  StartPipeline(mixer_, {});
  ASSERT_TRUE(WaitUntil([&] { return pipe_->RecordedWindows() == 5; }));
  // One second of loud microphone, then one of loud system audio.
  const auto before = base::Time::NowUTC();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(mic_->Push(std::vector<int16_t>(320, 8000)));
    ASSERT_TRUE(sys_->Push(std::vector<int16_t>(320, 100)));
    Ticks(1);
  }
  const auto after_first = base::Time::NowUTC();
  for (int i = 0; i < 55; ++i) {
    ASSERT_TRUE(mic_->Push(std::vector<int16_t>(320, 100)));
    ASSERT_TRUE(sys_->Push(std::vector<int16_t>(320, 8000)));
    Ticks(1);
  }
  // Offsets count from the first window the engine got, which is tick 0.
  ASSERT_TRUE(engine_->Emit(Final("from the mic", 100ms, 1100ms)));
  ASSERT_TRUE(engine_->Emit(Final("from the speakers", 1100ms, 2100ms)));
  ASSERT_TRUE(engine_->Emit(Final("untimed")));
  ASSERT_TRUE(pipe_->StopWithin(2s).has_value());
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].source, "mic");
  EXPECT_EQ(lines[1].source, "system");
  EXPECT_EQ(lines[2].source, "");
  EXPECT_FALSE(lines[2].end.has_value());
  EXPECT_FALSE(lines[2].at.IsZero());
  // The first observed tick had index 5: the clock starts 6 ticks before it was seen.
  const auto at = lines[1].at;
  ASSERT_TRUE(lines[1].end.has_value());
  EXPECT_EQ(lines[1].end->Sub(at), 1000ms);
  EXPECT_EQ(at.Offset(), 0);
  const auto lo = before.Add(-6 * capture::kTick + 1100ms), hi = after_first.Add(1100ms);
  EXPECT_FALSE(at.Before(lo.Add(-50ms))) << at.FormatRFC3339Nano() << " vs " << lo.FormatRFC3339Nano();
  EXPECT_FALSE(at.After(hi)) << at.FormatRFC3339Nano() << " vs " << hi.FormatRFC3339Nano();
}

// Lines that an engine gives without times, said while the transcript cannot
// be written (as the ordinary user the service runs as), are kept and saved in
// order once it can be written again, each with the time it came at.
TEST_F(PipelineTest, UntimedLinesKeptThroughAWriteFailureKeepTheTimeTheyCame) {
  const fs::path moved = root_.Path() / "moved-away";
  struct Case {
    std::string name;
    std::function<void(const fs::path&folder)> fail, heal;
  };
  const Case cases[] = {
      {"read-only transcript",
       [](const fs::path& folder) { fs::permissions(folder / "utterances.jsonl", fs::perms::owner_read); },
       [](const fs::path& folder) {
         fs::permissions(folder / "utterances.jsonl", fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"folder moved away", [&](const fs::path& folder) { fs::rename(folder, moved); },
       [&](const fs::path& folder) { fs::rename(moved, folder); }},
  };
  const auto user = test::OrdinaryUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = store_->Start("Outage", base::Time::NowUTC(), {});
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    const fs::path folder = store_->Dir(m->id);
    test::GiveTo(root_.Path(), user);
    struct Said {
      std::string text;
      base::Time before, after;
    };
    std::vector<Said> said;
    std::vector<meeting::Utterance> lines;
    const auto why = test::RunAs(user, [&] {
      auto engine = std::make_shared<FakeEngine>(FakeEngine::Script{});
      auto p =
          Start(store_, m->id, std::make_shared<PushSource>(), engine, (folder / "audio.wav").string(), {}, nullptr);
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      auto saved = [&] {
        auto page = store_->ReadSince(m->id, 0);
        return page ? page->lines : std::vector<meeting::Utterance>{};
      };
      ASSERT_TRUE(engine->Emit(Final("before")));
      ASSERT_TRUE(WaitUntil([&] { return saved().size() == 1; }));
      c.fail(folder);
      for (const char* text : {"during one", "during two"}) {
        Said s{text, base::Time::NowUTC(), {}};
        ASSERT_TRUE(engine->Emit(Final(text)));
        s.after = base::Time::NowUTC();
        said.push_back(s);
        ASSERT_TRUE(WaitUntil([&] {
          auto err = (*p)->CurrentError();
          return err && err->kind == CaptureErrorKind::kWriteFailed;
        }));
        // Lines come a while apart.
        std::this_thread::sleep_for(300ms);
      }
      // The outage lasts a while longer.
      std::this_thread::sleep_for(500ms);
      c.heal(folder);
      EXPECT_TRUE(WaitUntil([&] { return saved().size() == 3; }));
      // The error goes once the writes after the outage have succeeded (the
      // line task's, and the levels' next write).
      EXPECT_TRUE(WaitUntil([&] { return !(*p)->CurrentError().has_value(); }));
      ASSERT_TRUE((*p)->Stop().has_value());
      lines = saved();
    });
    if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "before");
    for (size_t i = 0; i < said.size(); ++i) {
      const meeting::Utterance& u = lines[i + 1];
      EXPECT_EQ(u.text, said[i].text);
      // The line is timed when the pipeline takes it, just after the engine let go of it.
      EXPECT_FALSE(u.at.Before(said[i].before))
          << u.at.FormatRFC3339Nano() << " vs " << said[i].before.FormatRFC3339Nano();
      EXPECT_FALSE(u.at.After(said[i].after.Add(100ms)))
          << u.text << " saved at " << u.at.FormatRFC3339Nano() << ", said by " << said[i].after.FormatRFC3339Nano();
      EXPECT_EQ(u.at.Offset(), 0);
    }
  }
}

// Ending a meeting records its end time first and then stops the pipeline:
// the engine answers the last audio only while it drains, after the end. Those
// lines are stored and the end time stays; a line that arrives after the end
// while the pipeline still runs is refused, and the recording goes on until
// the stop.
TEST_F(PipelineTest, AfterTheEndOnlyTheDrainsLinesAreStored) {
  auto src = std::make_shared<PushSource>();
  FakeEngine::Script s;
  s.drain_delay = 200ms;
  s.on_drain = {Final("the last words"), Final("and a goodbye")};
  StartPipeline(src, s);
  ASSERT_TRUE(engine_->Emit(Final("in time")));
  ASSERT_TRUE(WaitUntil([&] { return Lines().size() == 1; }));
  const base::Time ended = base::Time::NowUTC();
  ASSERT_TRUE(store_->End(id_, ended).has_value());
  ASSERT_TRUE(engine_->Emit(Final("not ending")));
  ASSERT_TRUE(WaitUntil([&] { return pipe_->HandledLines() == 2; }));
  src->Push(3);
  ASSERT_TRUE(pipe_->Stop().has_value());
  std::vector<std::string> texts;
  for (const auto& u : Lines()) texts.push_back(u.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"in time", "the last words", "and a goodbye"}));
  auto m = store_->Get(id_);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->ended_at.has_value());
  EXPECT_EQ(m->ended_at->FormatRFC3339(), ended.FormatRFC3339()) << "the end time is the moment the end was asked";
  EXPECT_EQ(audio::ReadInfo(wav_)->data_size, 3u * 640);
}

// A line the engine finishes after the meeting's end is on record, before
// the stop, is stored while an end of the pipeline's own owner is coming
// (EndComing): its record may land first. An end taken back (EndNotRecorded:
// it could not be recorded) leaves the pipeline refusing such lines again.
TEST_F(PipelineTest, LinesFinishedWhileAnEndIsComingAreStored) {
  struct Case {
    std::string name;
    int coming, taken_back;
    bool stored;
  } cases[] = {
      {"no end coming", 0, 0, false},
      {"an end coming", 1, 0, true},
      {"an end taken back", 1, 1, false},
      {"two ends coming, one taken back", 2, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      auto m = store_->Start("Weekly", base::Time::NowUTC(), {});
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      id_ = m->id;
      wav_ = store_->Dir(id_) + "/audio.wav";
      auto src = std::make_shared<PushSource>();
      StartPipeline(src, {});
      for (int i = 0; i < c.coming; ++i) pipe_->EndComing();
      for (int i = 0; i < c.taken_back; ++i) pipe_->EndNotRecorded();
      ASSERT_TRUE(store_->End(id_, base::Time::NowUTC()).has_value());
      ASSERT_TRUE(engine_->Emit(Final("while it ends")));
      ASSERT_TRUE(WaitUntil([&] { return pipe_->HandledLines() == 1; }));
      EXPECT_EQ(Lines().size(), c.stored ? 1u : 0u);
      ASSERT_TRUE(pipe_->Stop().has_value());
    }();
  }
}

// A line saved just as its meeting's end is recorded: the end lands after
// the pipeline asked the store to save the line and before the store took the
// meeting's lock. Whether a line may follow the end is asked under that lock,
// of the end as it stands there, so the line is kept.
TEST_F(PipelineTest, ALineSavedAsTheEndIsRecordedIsStored) {
  auto src = std::make_shared<PushSource>();
  StartPipeline(src, {});
  std::atomic<bool> ended{false};
  store_->OnAppend([&](std::string_view id) {
    if (ended.exchange(true)) return;
    pipe_->EndComing();
    EXPECT_TRUE(store_->End(id, base::Time::NowUTC()).has_value());
  });
  const base::ScopeGuard unhook([&] { store_->OnAppend(nullptr); });
  ASSERT_TRUE(engine_->Emit(Final("as it ends")));
  ASSERT_TRUE(WaitUntil([&] { return pipe_->HandledLines() == 1; }));
  EXPECT_TRUE(ended);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u) << "the line was dropped as coming after the end";
  EXPECT_EQ(lines[0].text, "as it ends");
  ASSERT_TRUE(pipe_->Stop().has_value());
}

TEST_F(PipelineTest, EngineStateAndMixer) {
  auto src = std::make_shared<PushSource>();
  StartPipeline(src, {});
  auto st = pipe_->EngineState();
  EXPECT_EQ(st.state, "streaming");
  EXPECT_EQ(st.err, "");
  EXPECT_TRUE(st.reported);
  EXPECT_EQ(pipe_->Mixer(), nullptr);
  EXPECT_FALSE(fs::exists(store_->Dir(id_) + "/levels.jsonl")) << "levels only for a mixer";
  ASSERT_TRUE(pipe_->Stop().has_value());

  auto p =
      Start(store_, id_, std::make_shared<PushSource>(), std::make_shared<testing::SilentEngine>(), wav_, {}, nullptr);
  ASSERT_TRUE(p.has_value());
  auto none = (*p)->EngineState();
  EXPECT_FALSE(none.reported);
  EXPECT_EQ(none.state, "");
  ASSERT_TRUE((*p)->Stop().has_value());
}

// A meeting of both inputs that loses one of them to its device still records
// the other, and says which; losing both (the error names each), the sound
// server, or the only input leaves nothing recording.
TEST_F(PipelineTest, AnInputLostNamesWhatStillRecords) {
  using Cause = capture::SourceFault::Cause;
  const capture::SourceFault mic_gone{Cause::kDeviceLost, "the microphone was disconnected"};
  const capture::SourceFault output_gone{Cause::kDeviceLost, "the output was disconnected"};
  const capture::SourceFault server_gone{Cause::kSoundServer, "the sound server stopped"};
  struct Case {
    const char* name;
    bool with_system;
    std::optional<capture::SourceFault> mic, system;
    std::optional<MeetingError> want;
  } cases[] = {
      {"both record", true, std::nullopt, std::nullopt, std::nullopt},
      {"microphone lost", true, mic_gone, std::nullopt,
       MeetingError{"the microphone was disconnected", CaptureErrorKind::kMicLost, Input::kSystem}},
      {"output lost", true, std::nullopt, output_gone,
       MeetingError{"the output was disconnected", CaptureErrorKind::kSystemLost, Input::kMic}},
      {"both lost", true, mic_gone, output_gone,
       MeetingError{"the microphone was disconnected; the output was disconnected", CaptureErrorKind::kInputsLost,
                    std::nullopt}},
      {"the microphone lost, then the sound server as the output sees it", true, mic_gone, server_gone,
       MeetingError{"the sound server stopped", CaptureErrorKind::kSoundServerLost, std::nullopt}},
      {"sound server lost, seen by one input first", true, server_gone, std::nullopt,
       MeetingError{"the sound server stopped", CaptureErrorKind::kSoundServerLost, std::nullopt}},
      {"the only input lost", false, mic_gone, std::nullopt,
       MeetingError{"the microphone was disconnected", CaptureErrorKind::kMicLost, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mic_ = std::make_shared<FakeSource>();
    sys_ = c.with_system ? std::make_shared<FakeSource>() : nullptr;
    auto m = capture::NewMixer(clock_, mic_, sys_);
    ASSERT_TRUE(m.has_value());
    mixer_ = *m;
    StartPipeline(mixer_, {});
    mic_->SetFault(c.mic);
    if (sys_) sys_->SetFault(c.system);
    EXPECT_EQ(pipe_->CurrentError(), c.want);
    ASSERT_TRUE(pipe_->StopWithin(100ms).has_value());
    pipe_.reset();
    mixer_.reset();
  }
}

}  // namespace
}  // namespace parlox::pipeline

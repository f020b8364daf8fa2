// A live meeting end to end on a real sound server: microphone and system
// audio through the mixer into the pipeline, the WAV file and the level file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>

#include "audio/wav.h"
#include "base/scope_guard.h"
#include "capture/answer_waits.h"
#include "capture/capture.h"
#include "capture/pulse_daemon.h"
#include "levels/levels.h"
#include "meeting/store.h"
#include "pipeline/fake_engine.h"
#include "pipeline/live.h"
#include "pipeline/pipeline.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::pipeline {
namespace {

using namespace std::chrono_literals;

TEST(LivePipeline, RecordsBothInputsFromTheSoundServer) {
  capture::testing::PulseDaemon daemon;
  ASSERT_TRUE(daemon.Ready()) << daemon.Log();
  test::TempDir root("live");
  auto store = *meeting::NewStore((root / "meetings").string());
  auto m = store->Start("Live", base::Time::NowUTC(), {});
  ASSERT_TRUE(m.has_value());
  const std::string wav = store->Dir(m->id) + "/audio.wav";

  auto mic = capture::NewMicSource("");
  ASSERT_TRUE(mic.has_value()) << mic.error().Message();
  auto sys = capture::NewSystemSource();
  ASSERT_TRUE(sys.has_value()) << sys.error().Message();
  daemon.FeedMic(capture::testing::Tone(880, 0.3, 1));
  daemon.Play(capture::testing::Tone(440, 0.3, 3));
  auto mixer = capture::NewMixer(std::make_shared<capture::RealClock>(), *mic, *sys);
  ASSERT_TRUE(mixer.has_value());
  auto engine = std::make_shared<testing::FakeEngine>(testing::FakeEngine::Script{});
  auto p = Start(store, m->id, *mixer, engine, wav, {}, nullptr);
  ASSERT_TRUE(p.has_value()) << p.error().Message();

  // Run until the level file has seen both inputs loud for a while (150 windows: 3 s of sound).
  EXPECT_TRUE(test::WaitUntil([&] { return (*p)->RecordedWindows() >= 150; }, 30s))
      << (*p)->RecordedWindows() << " windows recorded";
  ASSERT_TRUE((*p)->Stop().has_value());

  const uint64_t windows = (*p)->RecordedWindows();
  auto info = audio::ReadInfo(wav);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->data_size, windows * 640);
  EXPECT_EQ(info->file_size, 44 + windows * 640);
  EXPECT_EQ(engine->Bytes(), windows * 640) << "the engine heard what was recorded";
  EXPECT_EQ((*p)->EngineDroppedWindows(), 0u);

  auto rows = levels::Read(store->Dir(m->id) + "/levels.jsonl");
  ASSERT_FALSE(rows.err.has_value());
  ASSERT_GE(rows.rows.size(), windows / 5 - 1);
  int loud_mic = 0, loud_sys = 0;
  for (const auto& r : rows.rows) {
    ASSERT_TRUE(r.mic.has_value());
    ASSERT_TRUE(r.system.has_value());
    loud_mic += *r.mic > 0.1;
    loud_sys += *r.system > 0.1;
  }
  EXPECT_GT(loud_mic, 5);
  EXPECT_GT(loud_sys, 5);

  // The recording carries sound, not silence.
  std::ifstream in(wav, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  int peak = 0;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2)
    peak = std::max(peak, std::abs(int(int16_t(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1])) << 8))));
  EXPECT_GT(peak, 8000);
  EXPECT_TRUE((*mic)->Chunks()->Closed()) << "the mixer closed the sources it held";
}

// The amplitude (0..1) of the frequency `f` in each 100 ms block of a
// recording's samples (Goertzel; the test's tones make whole periods in a block).
std::vector<double> ToneInBlocks(const std::string& bytes, double f) {
  std::vector<double> out;
  constexpr size_t kBlock = 1600;
  for (size_t off = 44; off + 2 * kBlock <= bytes.size(); off += 2 * kBlock) {
    std::complex<double> acc = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      const size_t at = off + 2 * i;
      acc += double(int16_t(uint16_t(uint8_t(bytes[at])) | uint16_t(uint8_t(bytes[at + 1])) << 8)) *
             std::polar(1.0, -2 * M_PI * f * double(i) / 16000);
    }
    out.push_back(2 * std::abs(acc) / double(kBlock) / 32768);
  }
  return out;
}

// A meeting of both on the sound server's devices, with an engine that hears nothing.
LiveArgs BothOnTheSoundServer(const std::shared_ptr<meeting::Store>& store, const std::string& id) {
  LiveArgs args;
  args.store = store;
  args.meeting_id = id;
  args.wav_path = store->Dir(id) + "/audio.wav";
  args.engine = std::make_shared<testing::FakeEngine>(testing::FakeEngine::Script{});
  args.source = std::string(kSourceBoth);
  args.inputs = {[](const base::Ctx& stop, const std::string& device) { return capture::NewMicSource(stop, device); },
                 [](const base::Ctx& stop) { return capture::SystemAudioSupported(stop); },
                 [](const base::Ctx& stop) { return capture::NewSystemSource(stop); }};
  args.start = StartPipeline;
  return args;
}

// A sound server without a microphone, and a meeting started in a store of its own.
struct WithoutAMicrophone {
  capture::testing::PulseDaemon daemon{false};
  test::TempDir root{"live"};
  std::shared_ptr<meeting::Store> store = *meeting::NewStore((root / "meetings").string());
  base::Result<meeting::Meeting> m = store->Start("Both", base::Time::NowUTC(), {});
};

// A meeting of both started while the computer has no microphone: the start
// says why the microphone could not be opened, the meeting records the
// computer's audio and says its microphone is missing, and a microphone
// plugged in later is recorded into the same recording, after the computer's
// audio began. The output plays 500 Hz, the microphone 400 Hz.
TEST(LivePipeline, AMeetingOfBothStartedWithoutAMicrophoneRecordsOnePluggedInLater) {
  WithoutAMicrophone w;
  ASSERT_TRUE(w.daemon.Ready()) << w.daemon.Log();
  ASSERT_TRUE(w.m.has_value());
  w.daemon.Play(capture::testing::Tone(500, 0.3, 30));

  auto live = StartLive(BothOnTheSoundServer(w.store, w.m->id));
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  EXPECT_EQ(live->mic_error,
            "Couldn't open microphone: no microphone found on this computer — waiting for one to be connected…");
  const auto& p = live->pipeline;
  EXPECT_EQ(p->CurrentError(), (MeetingError{"no microphone found on this computer — waiting for one to be connected…",
                                             CaptureErrorKind::kMicLost, Input::kSystem}));
  ASSERT_TRUE(p->Mixer()->HasInput(false));
  ASSERT_TRUE(test::WaitUntil([&] { return p->Mixer()->Stats().system.peak > 0.2; }))
      << "the computer's audio is not heard";

  ASSERT_TRUE(w.daemon.AddMic());
  w.daemon.FeedMic(capture::testing::Tone(400, 0.3, 1));
  EXPECT_TRUE(test::WaitUntil([&] { return p->CurrentError() == std::nullopt; }))
      << p->CurrentError().value_or(MeetingError{}).message;
  EXPECT_TRUE(test::WaitUntil([&] { return p->Mixer()->Stats().mic.peak > 0.2; })) << "the microphone is not heard";
  // Another half second of both.
  const auto wav_path = w.store->Dir(w.m->id) + "/audio.wav";
  const auto heard_at = std::filesystem::file_size(wav_path);
  EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::file_size(wav_path) >= heard_at + 16000; }));
  ASSERT_TRUE(p->Stop().has_value());

  std::ifstream in(wav_path, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  const std::vector<double> system = ToneInBlocks(bytes, 500), mic = ToneInBlocks(bytes, 400);
  const auto first_system = std::ranges::find_if(system, [](double a) { return a > 0.2; }) - system.begin();
  const auto first_mic = std::ranges::find_if(mic, [](double a) { return a > 0.2; }) - mic.begin();
  ASSERT_LT(first_system, std::ssize(system)) << "the computer's audio is not in the recording";
  ASSERT_LT(first_mic, std::ssize(mic)) << "the microphone is not in the recording";
  EXPECT_LT(first_system, first_mic) << "the recording did not begin before the microphone came";
  EXPECT_GT(std::ranges::max(std::span(mic).last(5)), 0.2) << "the microphone is not heard to the end";
  EXPECT_GT(std::ranges::max(std::span(system).last(5)), 0.2) << "the computer's audio is not heard to the end";
}

// A meeting of both started while the computer has no microphone, which
// then loses what it records: when the sound server stops, nothing captures
// and the meeting says it is the sound server, as any meeting does then, not
// the microphone it waits for; when the output is taken away, nothing
// captures either and the meeting names both losses. Once what was lost is
// back, it records the computer's audio and waits for the microphone again.
TEST(LivePipeline, AMeetingWaitingForItsMicrophoneSaysWhatElseItLoses) {
  struct Case {
    const char* name;
    bool chosen;
    const char* mic_error;
    MeetingError waiting, lost;
    std::function<bool(capture::testing::PulseDaemon&)> lose, restore;
  } cases[] = {
      {"the sound server stops", false,
       "Couldn't open microphone: no microphone found on this computer — waiting for one to be connected…",
       MeetingError{"no microphone found on this computer — waiting for one to be connected…",
                    CaptureErrorKind::kMicLost, Input::kSystem},
       MeetingError{"the sound server stopped — reconnecting…", CaptureErrorKind::kSoundServerLost},
       [](capture::testing::PulseDaemon& d) {
         d.Kill();
         return true;
       },
       [](capture::testing::PulseDaemon& d) { return d.Restart(); }},
      {"the output is taken away", true,
       "Couldn't open microphone: the chosen microphone isn't connected — waiting for it…",
       MeetingError{"the chosen microphone isn't connected — waiting for it…", CaptureErrorKind::kMicLost,
                    Input::kSystem},
       MeetingError{"the chosen microphone isn't connected — waiting for it…; "
                    "the computer's audio output was disconnected — waiting for it to come back…",
                    CaptureErrorKind::kInputsLost},
       [](capture::testing::PulseDaemon& d) { return d.RemoveSink("testsink"); },
       [](capture::testing::PulseDaemon& d) { return d.AddSink("testsink") && d.SetDefaultSink("testsink"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithoutAMicrophone w;
    ASSERT_TRUE(w.daemon.Ready()) << w.daemon.Log();
    ASSERT_TRUE(w.m.has_value());

    auto args = BothOnTheSoundServer(w.store, w.m->id);
    if (c.chosen) args.device = capture::FormatDeviceID("testmic");
    auto live = StartLive(std::move(args));
    ASSERT_TRUE(live.has_value()) << live.error().Message();
    EXPECT_EQ(live->mic_error, c.mic_error);
    const auto& p = live->pipeline;
    EXPECT_EQ(p->CurrentError(), c.waiting);

    ASSERT_TRUE(c.lose(w.daemon)) << w.daemon.Log();
    EXPECT_TRUE(test::WaitUntil([&] { return p->CurrentError() == c.lost; }))
        << p->CurrentError().value_or(MeetingError{}).message;
    ASSERT_TRUE(c.restore(w.daemon)) << w.daemon.Log();
    EXPECT_TRUE(test::WaitUntil([&] { return p->CurrentError() == c.waiting; }))
        << p->CurrentError().value_or(MeetingError{}).message;
    ASSERT_TRUE(p->Stop().has_value());
  }
}

// A meeting of both ends while its microphone, missing at the start, is
// being opened on a sound server that does not answer (frozen): the end
// cuts the open short and returns once the pipeline has drained; no open
// runs on after it, nothing stays on the server once it answers again, no
// thread in the program.
TEST(LivePipeline, AnEndWhileTheMicrophoneIsBeingOpenedCutsTheOpenShort) {
  WithoutAMicrophone w;
  ASSERT_TRUE(w.daemon.Ready()) << w.daemon.Log();
  ASSERT_TRUE(w.m.has_value());
  const size_t threads_before = test::ThreadCount();

  test::Gate opening;
  capture::testing::AnswerWaits waits;
  std::atomic<int> opens{0}, returned{0};
  auto args = BothOnTheSoundServer(w.store, w.m->id);
  args.inputs.new_mic = [&](const base::Ctx& stop, const std::string& device) {
    opening.Pass();
    ++opens;
    auto mic = capture::NewMicSource(stop, device);
    ++returned;
    return mic;
  };
  auto live = StartLive(std::move(args));
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  opening.Arm();
  ASSERT_TRUE(opening.WaitHeld()) << "the microphone was not tried again";
  ASSERT_TRUE(w.daemon.AddMic());
  ASSERT_TRUE(w.daemon.Freeze());
  base::ScopeGuard thaw([&] { w.daemon.Thaw(); });
  waits.Arm();
  opening.Release();
  ASSERT_TRUE(waits.Waiting()) << "the open did not wait for the sound server";

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(live->pipeline->Stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, capture::testing::kPromptly);
  EXPECT_EQ(returned.load(), opens.load()) << "the microphone's open goes on after the end";

  ASSERT_TRUE(w.daemon.Thaw());
  EXPECT_EQ(w.daemon.RecordingStreams(), 0);
  live->pipeline.reset();
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads_before; }))
      << "threads left: " << test::ThreadCount() << ", before: " << threads_before;
  EXPECT_EQ(returned.load(), opens.load());
}

// A meeting of both ends while its microphone, lost, is being opened again
// on a sound server that does not answer (frozen): the end cuts the open
// short and returns once the pipeline has drained; no open runs on after
// it, nothing stays on the server once it answers again, no thread in the
// program.
TEST(LivePipeline, AnEndWhileTheMicrophoneIsBeingReconnectedCutsTheOpenShort) {
  capture::testing::PulseDaemon daemon;
  ASSERT_TRUE(daemon.Ready()) << daemon.Log();
  test::TempDir root("live");
  auto store = *meeting::NewStore((root / "meetings").string());
  auto m = store->Start("Both", base::Time::NowUTC(), {});
  ASSERT_TRUE(m.has_value());
  const size_t threads_before = test::ThreadCount();

  test::Gate opening;
  capture::testing::AnswerWaits waits;
  std::atomic<int> opens{0}, returned{0};
  std::atomic<bool> opened{false};
  capture::SetReopenHooks({[&] {
                             opening.Pass();
                             ++opens;
                           },
                           [&](bool ok) {
                             opened = ok;
                             ++returned;
                           }});
  base::ScopeGuard unhook([] { capture::SetReopenHooks({}); });
  auto live = StartLive(BothOnTheSoundServer(store, m->id));
  ASSERT_TRUE(live.has_value()) << live.error().Message();
  EXPECT_EQ(live->mic_error, "");
  opening.Arm();
  ASSERT_TRUE(daemon.RemoveMic()) << daemon.Log();
  ASSERT_TRUE(opening.WaitHeld()) << "the microphone was not opened again";
  ASSERT_TRUE(daemon.AddMic()) << daemon.Log();
  ASSERT_TRUE(daemon.Freeze());
  base::ScopeGuard thaw([&] { daemon.Thaw(); });
  waits.Arm();
  opening.Release();
  ASSERT_TRUE(waits.Waiting()) << "the open did not wait for the sound server";

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(live->pipeline->Stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, capture::testing::kPromptly);
  EXPECT_EQ(returned.load(), opens.load()) << "the microphone's open goes on after the end";
  EXPECT_FALSE(opened) << "a stream opened on a server that does not answer";

  ASSERT_TRUE(daemon.Thaw());
  EXPECT_EQ(daemon.RecordingStreams(), 0);
  live->pipeline.reset();
  EXPECT_TRUE(test::WaitUntil([&] { return test::ThreadCount() == threads_before; }))
      << "threads left: " << test::ThreadCount() << ", before: " << threads_before;
  EXPECT_EQ(returned.load(), opens.load());
}

}  // namespace
}  // namespace parlox::pipeline

extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n"
         "mutex:libpulsecommon-16.1.so\n";
}

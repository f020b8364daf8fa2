// A live meeting end to end through the service on a real PulseAudio daemon
// (microphone fed through a pipe source, system audio played into a null
// sink) with a scripted streaming engine: start with both inputs, levels of
// both, transcript lines by cursor, a source switch, the end within the drain
// limit, and a recording and level file as long as the meeting.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <span>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/number.h"
#include "base/scope_guard.h"
#include "capture/answer_waits.h"
#include "capture/capture.h"
#include "capture/pulse_daemon.h"
#include "meeting/store.h"
#include "pipeline/fake_engine.h"
#include "server_fixture.h"
#include "shell/tray.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/wait.h"

namespace parlox::server {
namespace {

using namespace std::chrono_literals;
using pipeline::testing::FakeEngine;
using pipeline::testing::Final;
using testing::ServerFixture;

// The answer to the end of a meeting, and the ticks its mixer had dropped
// (its output queue full) when the end was asked for.
struct Ended {
  int status = 0;
  uint64_t dropped_ticks = 0;
};

class PulseLive : public ServerFixture {
 protected:
  std::unique_ptr<capture::testing::PulseDaemon> pulse_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>(FakeEngine::Script{});
  // Every opening of a microphone passes here (a test holds one), and counts
  // as it begins, as it returns and when it opened one.
  test::Gate mic_open_;
  std::atomic<int> mic_opens_{0}, mic_opens_returned_{0}, mics_opened_{0};

  void SetUp() override {
    pulse_ = std::make_unique<capture::testing::PulseDaemon>(WithMic());
    if (!pulse_->Ready()) PARLOX_SKIP_OR_FAIL("no PulseAudio daemon: " << pulse_->Log());
    BuildService();
  }
  // Builds the service (again, for a test that shut the last one down) over
  // the daemon, with a new engine.
  void BuildService() {
    engine_ = std::make_shared<FakeEngine>(FakeEngine::Script{});
    Server::Options opts;
    opts.factories.new_source = [this](const base::Ctx& stop, const std::string& device) {
      mic_open_.Pass();
      ++mic_opens_;
      auto mic = capture::NewMicSource(stop, device);
      if (mic) ++mics_opened_;
      ++mic_opens_returned_;
      return mic;
    };
    opts.factories.new_engine = [this](std::string_view name,
                                       const config::Config&) -> base::Result<std::shared_ptr<stt::StreamEngine>> {
      if (name != "fake") return base::Fail(base::Error::New("unexpected engine"));
      return engine_;
    };
    Build(std::move(opts));
  }
  void TearDown() override {
    ServerFixture::TearDown();
    pulse_.reset();
  }
  // Whether the daemon starts with its microphone.
  virtual bool WithMic() const { return true; }

  // Asks for the levels until pred holds for the answer; false when it never did.
  bool WaitLevels(const std::string& id, const std::function<bool(const base::JSON&)>& pred) {
    return test::WaitUntil([&] {
      auto a = Do("GET", "/api/meetings/" + id + "/levels");
      return a.status == 200 && pred(a.json);
    });
  }
  // Ends the meeting through the service, for EndAndReadRecording.
  std::function<Ended()> End(const std::string& id) {
    return [this, id] {
      const uint64_t dropped = Do("GET", "/api/meetings/" + id + "/levels").json.value("dropped_ticks", uint64_t(0));
      return Ended{Do("POST", "/api/meetings/" + id + "/end").status, dropped};
    };
  }
  // Lets the meeting record another second, then ends it: its recording, as
  // EndAndReadRecording gives it.
  std::string RecordASecondMoreThenEnd(const std::string& id, std::chrono::steady_clock::time_point asked,
                                       std::chrono::steady_clock::time_point started);
  // Asks for the transcript page until pred holds for it; gives the last page asked for.
  base::JSON WaitTranscript(const std::string& query, const std::function<bool(const base::JSON&)>& pred) {
    base::JSON page;
    (void)test::WaitUntil([&] {
      page = Do("GET", "/api/meetings/" + query).json;
      return pred(page);
    });
    return page;
  }
};

TEST_F(PulseLive, MeetingWithBothInputs) {
  pulse_->FeedMic(capture::testing::Tone(440, 0.5, 1.0));
  pulse_->Play(capture::testing::Tone(660, 0.5, 20.0));

  auto t0 = std::chrono::steady_clock::now();
  auto start = Do("POST", "/api/meetings", R"({"title":"Live","engine":"fake","source":"both"})");
  ASSERT_EQ(start.status, 200) << start.body;
  auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(start.json.contains("capture_error")) << start.body;
  ASSERT_FALSE(start.json.contains("mic_error")) << start.body;
  EXPECT_EQ(start.json["audio_source"], "both");
  const std::string id = start.json["id"];

  EXPECT_TRUE(WaitLevels(id, [](const base::JSON& j) {
    return j.contains("mic") && j.contains("system") && j["mic"]["rms"].get<double>() > 0.01 &&
           j["system"]["rms"].get<double>() > 0.01;
  })) << "both inputs never showed a level";
  auto lv = Do("GET", "/api/meetings/" + id + "/levels");
  EXPECT_EQ(lv.json["engine"]["state"], "streaming");

  ASSERT_TRUE(engine_->Emit(Final("first line", 100ms, 900ms)));
  base::JSON page = WaitTranscript(id + "/transcript?cursor=-1", [](const base::JSON& p) {
    return p["utterances"].is_array() && p["utterances"].size() == 1;
  });
  ASSERT_EQ(page["utterances"].size(), 1u) << page.dump();
  EXPECT_EQ(page["utterances"][0]["text"], "first line");
  const int64_t cursor = page["cursor"];
  ASSERT_TRUE(engine_->Emit(Final("second line", 1s, 1500ms)));
  page = WaitTranscript(id + "/transcript?cursor=" + std::to_string(cursor),
                        [](const base::JSON& p) { return p["utterances"].is_array(); });
  ASSERT_TRUE(page["utterances"].is_array()) << page.dump();
  ASSERT_EQ(page["utterances"].size(), 1u);
  EXPECT_EQ(page["utterances"][0]["text"], "second line");

  auto sw = Do("POST", "/api/meetings/" + id + "/source", R"({"source":"mic"})");
  ASSERT_EQ(sw.status, 200) << sw.body;
  EXPECT_TRUE(WaitLevels(id, [](const base::JSON& j) { return j.contains("mic") && !j.contains("system"); }));

  std::this_thread::sleep_for(500ms);  // the meeting goes on a while after the switch
  const uint64_t dropped_ticks = Do("GET", "/api/meetings/" + id + "/levels").json.value("dropped_ticks", uint64_t(0));
  auto end_started = std::chrono::steady_clock::now();
  auto end = Do("POST", "/api/meetings/" + id + "/end");
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(end.status, 200) << end.body;
  EXPECT_LT(t1 - end_started, 6s);
  EXPECT_EQ(srv_->LivePipelineCount(), 0u);

  // The recording covers at least the time between the start's answer and the
  // end request (less a few windows, and less the windows the mixer dropped and
  // counted while the pipeline was held up), and never more than the whole exchange.
  const double at_least = std::chrono::duration<double>(end_started - started).count() - 0.3 -
                          std::chrono::duration<double>(capture::kTick).count() * double(dropped_ticks);
  const double at_most = std::chrono::duration<double>(t1 - t0).count() + 0.2;
  const auto dir_path = dir_.Path() / "meetings" / id;
  const auto wav_size = std::filesystem::file_size(dir_path / "audio.wav");
  ASSERT_GT(wav_size, 44u);
  const double wav_seconds = double(wav_size - 44) / 32000.0;
  EXPECT_GE(wav_seconds, at_least) << "recording lost audio of the meeting (" << dropped_ticks
                                   << " ticks dropped and counted)";
  EXPECT_LE(wav_seconds, at_most) << "recording longer than the meeting";
  std::ifstream in(dir_path / "levels.jsonl");
  size_t rows = 0;
  for (std::string line; std::getline(in, line);) ++rows;
  EXPECT_NEAR(double(rows), wav_seconds * 10, 3.0) << "one level row per 100 ms of recording";

  auto m = Do("GET", "/api/meetings/" + id);
  EXPECT_TRUE(m.json.contains("ended_at"));
  EXPECT_EQ(m.json["audio_source"], "mic");
}

uint32_t LE32(const std::string& b, size_t off);

using Clock = std::chrono::steady_clock;

// Ends a meeting through `end` (which gives the answer's status and the ticks
// the mixer had dropped when the end was asked for) and gives its recording,
// once checked to be as long as the meeting: at least from the start's answer
// to the end's request (less a few windows, and less the windows the mixer
// dropped and counted while the pipeline was held up, as on a busy machine),
// at most from the start's request to the end's answer (capture runs while
// the start is answered), with a header that counts what the file holds.
// Gives "" when the end or the recording failed.
std::string EndAndReadRecording(const std::function<Ended()>& end, const std::filesystem::path& wav_path,
                                Clock::time_point asked, Clock::time_point answered) {
  const auto end_asked = Clock::now();
  const Ended answer = end();
  const auto ended = Clock::now();
  EXPECT_EQ(answer.status, 200) << "the end failed";
  std::string wav = test::ReadFile(wav_path);
  EXPECT_GT(wav.size(), 44u) << "no recording";
  if (answer.status != 200 || wav.size() <= 44) return "";
  const double seconds = double(wav.size() - 44) / 32000.0;
  const double dropped = std::chrono::duration<double>(capture::kTick).count() * double(answer.dropped_ticks);
  EXPECT_GE(seconds, std::chrono::duration<double>(end_asked - answered).count() - 0.3 - dropped)
      << "the recording lost audio of the meeting (" << answer.dropped_ticks << " ticks dropped and counted)";
  EXPECT_LE(seconds, std::chrono::duration<double>(ended - asked).count() + 0.2)
      << "the recording is longer than the meeting";
  EXPECT_EQ(LE32(wav, 40), wav.size() - 44);
  return wav;
}

std::string PulseLive::RecordASecondMoreThenEnd(const std::string& id, Clock::time_point asked,
                                                Clock::time_point started) {
  const auto wav_path = dir_.Path() / "meetings" / id / "audio.wav";
  const auto recorded = std::filesystem::file_size(wav_path);
  EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::file_size(wav_path) >= recorded + 32000; }));
  return EndAndReadRecording(End(id), wav_path, asked, started);
}

// The samples of a recording in blocks of 100 ms: whether each carries sound.
std::vector<bool> LoudBlocks(const std::string& wav) {
  std::vector<bool> loud;
  constexpr size_t kBlock = 3200;  // bytes of 100 ms
  for (size_t off = 44; off + kBlock <= wav.size(); off += kBlock) {
    double sum = 0;
    for (size_t i = off; i < off + kBlock; i += 2) {
      const double v = double(int16_t(uint16_t(uint8_t(wav[i])) | uint16_t(uint8_t(wav[i + 1])) << 8)) / 32768;
      sum += v * v;
    }
    loud.push_back(std::sqrt(sum / (kBlock / 2)) > 0.05);
  }
  return loud;
}

// The sound server dies mid-meeting and comes back (a crash, or a restart
// after a device change), or the microphone goes away and comes back: the
// meeting's error shows at once in the levels answer, the meeting's answer
// and the tray, the meeting keeps its pipeline and picks its inputs up again
// on its own, and the recording runs on the meeting's clock throughout, with
// the outage as silence and sound again after it.
TEST_F(PulseLive, LostSoundIsReportedAndCaptureResumesOnItsOwn) {
  enum class Loss { kServerRestart, kMicRemoved };
  struct Case {
    const char* name;
    const char* source;
    Loss loss;
    const char* kind;
    const char* message;
  } cases[] = {
      {"mic, server restarted", "mic", Loss::kServerRestart, "sound_server_lost",
       "the sound server stopped — reconnecting…"},
      {"system, server restarted", "system", Loss::kServerRestart, "sound_server_lost",
       "the sound server stopped — reconnecting…"},
      {"both, server restarted", "both", Loss::kServerRestart, "sound_server_lost",
       "the sound server stopped — reconnecting…"},
      {"mic, microphone pulled out", "mic", Loss::kMicRemoved, "mic_lost",
       "the microphone was disconnected — waiting for it to come back…"},
  };
  const auto tray = srv_->AsHandler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool mic = std::string_view(c.source) != "system", sys = std::string_view(c.source) != "mic";
    auto sound = [&] {
      if (mic) pulse_->FeedMic(capture::testing::Tone(440, 0.5, 1.0));
      if (sys) pulse_->Play(capture::testing::Tone(660, 0.5, 30.0));
    };
    // Every input the meeting records shows a level.
    auto heard = [&](const base::JSON& j) {
      auto loud = [&](const char* in) { return j.contains(in) && j[in]["peak"].get<double>() > 0.1; };
      return !j.contains("capture_error") && (!mic || loud("mic")) && (!sys || loud("system"));
    };
    sound();
    const auto asked = std::chrono::steady_clock::now();
    auto start = Do("POST", "/api/meetings",
                    base::DumpJSON(base::JSON{{"title", c.name}, {"engine", "fake"}, {"source", c.source}}));
    ASSERT_EQ(start.status, 200) << start.body;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_FALSE(start.json.contains("capture_error")) << start.body;
    const std::string id = start.json["id"];
    ASSERT_TRUE(WaitLevels(id, heard)) << "no sound before the loss";
    EXPECT_EQ(shell::CurrentTrayState(tray), (shell::TrayState{shell::TrayKind::kRecording, id, ""}));

    if (c.loss == Loss::kServerRestart) {
      pulse_->Kill();
    } else {
      ASSERT_TRUE(pulse_->RemoveMic());
    }
    ASSERT_TRUE(WaitLevels(id, [&](const base::JSON& j) { return j.value("capture_error_kind", "") == c.kind; }))
        << Do("GET", "/api/meetings/" + id + "/levels").body;
    auto lv = Do("GET", "/api/meetings/" + id + "/levels");
    EXPECT_EQ(lv.json["capture_error"], c.message);
    auto doc = Do("GET", "/api/meetings/" + id);
    EXPECT_EQ(doc.json["capture_error"], c.message);
    EXPECT_EQ(doc.json["capture_error_kind"], c.kind);
    EXPECT_EQ(shell::CurrentTrayState(tray), (shell::TrayState{shell::TrayKind::kError, id, c.message}));
    EXPECT_EQ(srv_->LivePipelineCount(), 1u);

    if (c.loss == Loss::kServerRestart) {
      ASSERT_TRUE(pulse_->Restart()) << pulse_->Log();
    } else {
      ASSERT_TRUE(pulse_->AddMic());
    }
    sound();
    EXPECT_TRUE(WaitLevels(id, heard)) << "no sound after the loss: "
                                       << Do("GET", "/api/meetings/" + id + "/levels").body;
    EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("capture_error"));
    EXPECT_EQ(shell::CurrentTrayState(tray), (shell::TrayState{shell::TrayKind::kRecording, id, ""}));
    // The meeting goes on for another second of recording. The recording is
    // as long as the meeting, the outage included.
    const std::string wav = RecordASecondMoreThenEnd(id, asked, started);
    ASSERT_FALSE(wav.empty());
    // Sound, then the silence of the outage, then sound again.
    const std::vector<bool> loud = LoudBlocks(wav);
    const auto first_loud = std::find(loud.begin(), loud.end(), true);
    const auto quiet = std::find(first_loud, loud.end(), false);
    EXPECT_NE(std::find(quiet, loud.end(), true), loud.end())
        << "no sound recorded after the outage: " << ::testing::PrintToString(loud);
    pulse_->StopFeeding();
    pulse_->StopPlaying();
  }
}

// The amplitude (0..1) of the frequency `f` in each 100 ms block of a
// recording (Goertzel; the test's tones make whole periods in a block).
std::vector<double> ToneInBlocks(const std::string& wav, double f) {
  std::vector<double> out;
  constexpr size_t kBlock = 1600;  // samples of 100 ms
  for (size_t off = 44; off + 2 * kBlock <= wav.size(); off += 2 * kBlock) {
    std::complex<double> acc = 0;
    for (size_t i = 0; i < kBlock; ++i) {
      const size_t at = off + 2 * i;
      const double v = double(int16_t(uint16_t(uint8_t(wav[at])) | uint16_t(uint8_t(wav[at + 1])) << 8));
      acc += v * std::polar(1.0, -2 * M_PI * f * double(i) / 16000);
    }
    out.push_back(2 * std::abs(acc) / double(kBlock) / 32768);
  }
  return out;
}

// A meeting that records the computer's audio or the default microphone
// moves with the default output or input that the user (or the system, on a
// device plugged in) picks mid-meeting: the new device is heard in the same
// recording, which stays as long as the meeting, and nothing is reported
// lost. A microphone the user chose stays the meeting's. The first output
// plays 500 Hz, the second 800 Hz louder; the first microphone hears 400 Hz
// loud, the second 700 Hz softly (so the levels tell the devices apart, and a
// level read before the move has shown in them is not taken for it).
TEST_F(PulseLive, CaptureFollowsTheDefaultDevicesButKeepsAChosenMicrophone) {
  constexpr double kOutOld = 500, kOutNew = 800, kMicOld = 400, kMicNew = 700;
  struct Case {
    const char* name;
    const char* source;
    bool chosen_mic;     // the meeting names the first microphone, else it records the default
    bool output_change;  // the default output changes, else the default input
    bool follows;
  } cases[] = {
      {"system, another output", "system", false, true, true},
      {"both, another output", "both", false, true, true},
      {"mic, another input", "mic", false, false, true},
      {"chosen mic, another input", "mic", true, false, false},
  };
  ASSERT_TRUE(pulse_->AddSink("othersink"));
  ASSERT_TRUE(pulse_->AddPipeSource("othermic"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool mic = std::string_view(c.source) != "system", sys = std::string_view(c.source) != "mic";
    ASSERT_TRUE(pulse_->SetDefaultSink("testsink"));
    ASSERT_TRUE(pulse_->SetDefaultSource("testmic"));
    pulse_->FeedMic(capture::testing::Tone(kMicOld, 0.5, 1.0));
    pulse_->FeedSource("othermic", capture::testing::Tone(kMicNew, 0.2, 1.0));
    if (sys) pulse_->Play(capture::testing::Tone(kOutOld, 0.3, 30.0), "testsink");
    auto peak = [](const base::JSON& j, const char* in) { return j.contains(in) ? j[in]["peak"].get<double>() : 0.0; };

    base::JSON body{{"title", c.name}, {"engine", "fake"}, {"source", c.source}};
    if (c.chosen_mic) body["device"] = capture::FormatDeviceID("testmic");
    const auto asked = std::chrono::steady_clock::now();
    auto start = Do("POST", "/api/meetings", base::DumpJSON(body));
    ASSERT_EQ(start.status, 200) << start.body;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_FALSE(start.json.contains("capture_error")) << start.body;
    const std::string id = start.json["id"];
    ASSERT_TRUE(WaitLevels(id, [&](const base::JSON& j) {
      return (!mic || peak(j, "mic") > 0.4) && (!sys || peak(j, "system") > 0.1);
    })) << "the first devices were not heard";
    // Half a second of them goes into the recording.
    const auto wav_path = dir_.Path() / "meetings" / id / "audio.wav";
    const auto heard_at = std::filesystem::file_size(wav_path);
    EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::file_size(wav_path) >= heard_at + 16000; }));

    if (c.output_change) {
      pulse_->StopPlaying();  // what plays now goes to the new output
      pulse_->Play(capture::testing::Tone(kOutNew, 0.45, 30.0), "othersink");
      ASSERT_TRUE(pulse_->SetDefaultSink("othersink"));
    } else {
      ASSERT_TRUE(pulse_->SetDefaultSource("othermic"));
    }
    if (c.follows) {
      EXPECT_TRUE(WaitLevels(id,
                             [&](const base::JSON& j) {
                               const bool mic_moved = c.output_change ? peak(j, "mic") > 0.4
                                                                      : peak(j, "mic") > 0.1 && peak(j, "mic") < 0.3;
                               return !j.contains("capture_error") && (!mic || mic_moved) &&
                                      (!sys || peak(j, "system") > 0.4);
                             }))
          << "the meeting did not move to the new default: " << Do("GET", "/api/meetings/" + id + "/levels").body;
    } else {
      std::this_thread::sleep_for(3s);  // the time a move would take passes
      auto lv = Do("GET", "/api/meetings/" + id + "/levels");
      EXPECT_GT(peak(lv.json, "mic"), 0.4) << "the chosen microphone was left: " << lv.body;
    }
    EXPECT_EQ(shell::CurrentTrayState(srv_->AsHandler()), (shell::TrayState{shell::TrayKind::kRecording, id, ""}));
    // The meeting goes on for another second of recording.
    const std::string wav = RecordASecondMoreThenEnd(id, asked, started);
    ASSERT_FALSE(wav.empty());
    // The new device is in the recording after the old one, or never.
    const double new_f = c.output_change ? kOutNew : kMicNew, old_f = c.output_change ? kOutOld : kMicOld;
    const std::vector<double> olds = ToneInBlocks(wav, old_f), news = ToneInBlocks(wav, new_f);
    const auto first_old = std::ranges::find_if(olds, [](double a) { return a > 0.15; }) - olds.begin();
    const auto first_new = std::ranges::find_if(news, [](double a) { return a > 0.15; }) - news.begin();
    ASSERT_LT(first_old, std::ssize(olds)) << "the first device is not in the recording";
    if (c.follows) {
      EXPECT_LT(first_new, std::ssize(news)) << "the new default is not in the recording";
      EXPECT_GT(first_new, first_old);
    } else {
      EXPECT_EQ(first_new, std::ssize(news)) << "another microphone is in the recording";
      EXPECT_GT(std::ranges::max(std::span(olds).last(5)), 0.3) << "the chosen microphone is not heard to the end";
    }
    if (c.output_change && mic) {
      const std::vector<double> mic_tone = ToneInBlocks(wav, kMicOld);
      EXPECT_GT(std::ranges::max(std::span(mic_tone).last(5)), 0.3) << "the microphone is not heard to the end";
    }
    pulse_->StopFeeding();
    pulse_->StopPlaying();
  }
}

// The microphone of a meeting that records both goes away mid-meeting (a USB
// microphone pulled out): the meeting says exactly that, and that it still
// records the computer's audio, in the levels answer, the meeting's answer and
// the tray; the computer's audio keeps its signal and its lines keep coming,
// the recording has no gap; the microphone picked up again, both record.
TEST_F(PulseLive, AMeetingOfBothThatLosesItsMicrophoneStillRecordsTheComputersAudio) {
  const std::string lost = "the microphone was disconnected — waiting for it to come back…";
  const auto tray = srv_->AsHandler();
  pulse_->FeedMic(capture::testing::Tone(440, 0.5, 1.0));
  pulse_->Play(capture::testing::Tone(660, 0.5, 30.0));
  const auto asked = std::chrono::steady_clock::now();
  auto start = Do("POST", "/api/meetings", R"({"title":"Both","engine":"fake","source":"both"})");
  ASSERT_EQ(start.status, 200) << start.body;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(start.json.contains("capture_error")) << start.body;
  const std::string id = start.json["id"];
  auto loud = [](const base::JSON& j, const char* in) { return j.contains(in) && j[in]["peak"].get<double>() > 0.1; };
  ASSERT_TRUE(WaitLevels(id, [&](const base::JSON& j) { return loud(j, "mic") && loud(j, "system"); }));

  ASSERT_TRUE(pulse_->RemoveMic());
  ASSERT_TRUE(WaitLevels(id, [](const base::JSON& j) { return j.value("capture_error_kind", "") == "mic_lost"; }))
      << Do("GET", "/api/meetings/" + id + "/levels").body;
  auto lv = Do("GET", "/api/meetings/" + id + "/levels");
  EXPECT_EQ(lv.json.value("capture_error", ""), lost);
  EXPECT_EQ(lv.json.value("still_recording", ""), "system");
  auto doc = Do("GET", "/api/meetings/" + id);
  EXPECT_EQ(doc.json.value("capture_error_kind", ""), "mic_lost");
  EXPECT_EQ(doc.json.value("still_recording", ""), "system");
  EXPECT_EQ(shell::CurrentTrayState(tray), (shell::TrayState{shell::TrayKind::kPartial, id, lost, "system"}));
  // The computer's audio keeps its signal, and its lines keep coming.
  EXPECT_TRUE(WaitLevels(id, [&](const base::JSON& j) {
    return j.value("still_recording", "") == "system" && loud(j, "system") && !loud(j, "mic");
  })) << Do("GET", "/api/meetings/" + id + "/levels").body;
  ASSERT_TRUE(engine_->Emit(Final("heard from the computer", 100ms, 900ms)));
  base::JSON page = WaitTranscript(id + "/transcript?cursor=-1", [](const base::JSON& p) {
    return p["utterances"].is_array() && p["utterances"].size() == 1;
  });
  ASSERT_EQ(page["utterances"].size(), 1u) << page.dump();
  EXPECT_EQ(page["utterances"][0]["text"], "heard from the computer");
  std::this_thread::sleep_for(1s);  // the loss lasts a while

  ASSERT_TRUE(pulse_->AddMic());
  EXPECT_TRUE(WaitLevels(id, [&](const base::JSON& j) {
    return !j.contains("capture_error") && loud(j, "mic") && loud(j, "system");
  })) << Do("GET", "/api/meetings/" + id + "/levels").body;
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("still_recording"));
  EXPECT_EQ(shell::CurrentTrayState(tray), (shell::TrayState{shell::TrayKind::kRecording, id, ""}));

  const std::string wav = EndAndReadRecording(End(id), dir_.Path() / "meetings" / id / "audio.wav", asked, started);
  ASSERT_FALSE(wav.empty());
  // The computer's audio sounds all along: between the first and the last
  // sound no quiet stretch as long as the loss (a second), nor half as long.
  const std::vector<bool> blocks = LoudBlocks(wav);
  const auto first = std::find(blocks.begin(), blocks.end(), true);
  const auto last = std::find(blocks.rbegin(), blocks.rend(), true).base();
  ASSERT_LT(first, last);
  size_t quiet = 0, longest_quiet = 0;
  for (auto it = first; it != last; ++it) longest_quiet = std::max(longest_quiet, quiet = *it ? 0 : quiet + 1);
  EXPECT_LT(longest_quiet, 5u) << ::testing::PrintToString(blocks);
}

// A meeting of both whose chosen device can never be a microphone (an id
// that does not decode, an output's monitor): the start says why, and the
// meeting keeps saying so while it records the computer's audio, in the
// levels answer, the meeting's answer and the tray, rather than waiting for
// the device to be connected; the device is not tried again, and the
// recording holds the computer's audio to the end. The output plays 500 Hz.
TEST_F(PulseLive, AChosenDeviceThatCanNeverBeAMicrophoneIsNotWaitedFor) {
  struct Case {
    const char* name;
    std::string device;
    const char* reason;
  } cases[] = {
      {"an id that does not decode", "zz",
       "Couldn't open microphone: invalid device id: invalid hexadecimal character 'z'"},
      {"an output's monitor", capture::FormatDeviceID("testsink.monitor"),
       "Couldn't open microphone: sound server: testsink.monitor is not a microphone"},
  };
  const auto tray = srv_->AsHandler();
  auto loud = [](const base::JSON& j, const char* in) { return j.contains(in) && j[in]["peak"].get<double>() > 0.1; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pulse_->Play(capture::testing::Tone(500, 0.3, 30.0));
    const int opens = mic_opens_.load();
    const auto asked = std::chrono::steady_clock::now();
    auto start =
        Do("POST", "/api/meetings",
           base::DumpJSON(base::JSON{{"title", c.name}, {"engine", "fake"}, {"source", "both"}, {"device", c.device}}));
    ASSERT_EQ(start.status, 200) << start.body;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(start.json.value("mic_error", ""), c.reason) << start.body;
    EXPECT_FALSE(start.json.contains("capture_error")) << start.body;
    const std::string id = start.json["id"];

    ASSERT_TRUE(WaitLevels(id, [&](const base::JSON& j) { return loud(j, "system"); }))
        << Do("GET", "/api/meetings/" + id + "/levels").body;
    auto says_why = [&](const base::JSON& j) {
      EXPECT_EQ(j.value("capture_error", ""), c.reason) << j.dump();
      EXPECT_EQ(j.value("capture_error_kind", ""), "device_unavailable") << j.dump();
      EXPECT_EQ(j.value("still_recording", ""), "system") << j.dump();
    };
    says_why(Do("GET", "/api/meetings/" + id + "/levels").json);
    says_why(Do("GET", "/api/meetings/" + id).json);
    EXPECT_EQ(shell::CurrentTrayState(tray), (shell::TrayState{shell::TrayKind::kPartial, id, c.reason, "system"}));
    // Twice the time between tries of a device waited for passes, in recording.
    const auto wav_path = dir_.Path() / "meetings" / id / "audio.wav";
    const auto recorded = std::filesystem::file_size(wav_path);
    const auto retries = std::chrono::duration_cast<std::chrono::milliseconds>(2 * capture::kReconnectEvery);
    EXPECT_TRUE(test::WaitUntil(
        [&] { return std::filesystem::file_size(wav_path) >= recorded + uintmax_t(retries.count()) * 32; }));
    EXPECT_EQ(mic_opens_.load(), opens + 1) << "the device was tried again";
    says_why(Do("GET", "/api/meetings/" + id + "/levels").json);

    const std::string wav = EndAndReadRecording(End(id), wav_path, asked, started);
    ASSERT_FALSE(wav.empty());
    const std::vector<double> system = ToneInBlocks(wav, 500);
    EXPECT_GT(std::ranges::max(std::span(system).last(5)), 0.2) << "the computer's audio is not heard to the end";
    pulse_->StopPlaying();
  }
}

// A chosen device that is found only later never to be a microphone: its
// name comes as an output's monitor (an output plugged in), whether it was
// missing at the start or a microphone of that name went away mid-meeting.
// Until then the meeting waits for it as for any device that is missing;
// from then on it says why, as a start that found it so does, in the levels
// answer, the meeting's answer and the tray, and the device is tried no
// more, while the computer's audio records to the end. The output plays
// 500 Hz, the microphone 400 Hz.
TEST_F(PulseLive, AChosenDeviceFoundToBeNoMicrophoneIsWaitedForNoMore) {
  struct Case {
    const char* name;
    bool there;           // a microphone of the chosen name records at the start
    const char* waiting;  // what the meeting says while it waits for the device
  } cases[] = {
      {"missing at the start", false, "the chosen microphone isn't connected — waiting for it…"},
      {"a microphone that went away", true, "the microphone was disconnected — waiting for it to come back…"},
  };
  const std::string kName = "box.monitor";
  const std::string reason = "Couldn't open microphone: sound server: " + kName + " is not a microphone";
  const auto tray = srv_->AsHandler();
  // Every open of the device: by the meeting's start and its waiting, and
  // again by a microphone source whose stream failed.
  std::atomic<int> reopens{0};
  capture::SetReopenHooks({[&] { ++reopens; }, nullptr});
  base::ScopeGuard unhook([] { capture::SetReopenHooks({}); });
  auto opens = [&] { return mic_opens_.load() + reopens.load(); };
  auto loud = [](const base::JSON& j, const char* in) { return j.contains(in) && j[in]["peak"].get<double>() > 0.1; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pulse_->Play(capture::testing::Tone(500, 0.3, 30.0));
    if (c.there) {
      ASSERT_TRUE(pulse_->AddPipeSource(kName));
      pulse_->FeedSource(kName, capture::testing::Tone(400, 0.3, 1.0));
    }
    const auto asked = std::chrono::steady_clock::now();
    auto start =
        Do("POST", "/api/meetings",
           base::DumpJSON(base::JSON{
               {"title", c.name}, {"engine", "fake"}, {"source", "both"}, {"device", capture::FormatDeviceID(kName)}}));
    ASSERT_EQ(start.status, 200) << start.body;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(start.json.value("mic_error", ""), c.there ? "" : std::string("Couldn't open microphone: ") + c.waiting)
        << start.body;
    const std::string id = start.json["id"];
    ASSERT_TRUE(WaitLevels(id, [&](const base::JSON& j) { return loud(j, "system") && (!c.there || loud(j, "mic")); }))
        << Do("GET", "/api/meetings/" + id + "/levels").body;
    if (c.there) {
      ASSERT_TRUE(pulse_->RemovePipeSource(kName));
    }
    ASSERT_TRUE(WaitLevels(id, [&](const base::JSON& j) { return j.value("capture_error", "") == c.waiting; }))
        << Do("GET", "/api/meetings/" + id + "/levels").body;

    // An output whose monitor has the chosen name is plugged in.
    ASSERT_TRUE(pulse_->AddSink("box"));
    ASSERT_TRUE(WaitLevels(id, [&](const base::JSON& j) { return j.value("capture_error", "") == reason; }))
        << "still waiting for the device: " << Do("GET", "/api/meetings/" + id + "/levels").body;
    auto says_why = [&](const base::JSON& j) {
      EXPECT_EQ(j.value("capture_error", ""), reason) << j.dump();
      EXPECT_EQ(j.value("capture_error_kind", ""), "device_unavailable") << j.dump();
      EXPECT_EQ(j.value("still_recording", ""), "system") << j.dump();
    };
    says_why(Do("GET", "/api/meetings/" + id + "/levels").json);
    says_why(Do("GET", "/api/meetings/" + id).json);
    EXPECT_EQ(shell::CurrentTrayState(tray), (shell::TrayState{shell::TrayKind::kPartial, id, reason, "system"}));
    // Twice the time between tries of a device waited for passes, in recording.
    const int tried = opens();
    const auto wav_path = dir_.Path() / "meetings" / id / "audio.wav";
    const auto recorded = std::filesystem::file_size(wav_path);
    const auto retries = std::chrono::duration_cast<std::chrono::milliseconds>(2 * capture::kReconnectEvery);
    EXPECT_TRUE(test::WaitUntil(
        [&] { return std::filesystem::file_size(wav_path) >= recorded + uintmax_t(retries.count()) * 32; }));
    EXPECT_EQ(opens(), tried) << "the device was tried again";
    says_why(Do("GET", "/api/meetings/" + id + "/levels").json);

    const std::string wav = EndAndReadRecording(End(id), wav_path, asked, started);
    ASSERT_FALSE(wav.empty());
    const std::vector<double> system = ToneInBlocks(wav, 500);
    EXPECT_GT(std::ranges::max(std::span(system).last(5)), 0.2) << "the computer's audio is not heard to the end";
    pulse_->StopPlaying();
    ASSERT_TRUE(pulse_->RemoveSink("box"));
  }
}

// The computer has no microphone when the meeting starts.
class PulseLiveNoMic : public PulseLive {
 protected:
  bool WithMic() const override { return false; }
};

// A meeting of both started while the computer has no microphone: the start
// says why the microphone could not be opened (mic_error), and from then on
// the meeting says its microphone is missing while it records the computer's
// audio, in the levels answer, the meeting's answer and the tray, as for a
// microphone lost mid-meeting. A microphone plugged in later is recorded into
// the same recording: the default one when none was chosen, else the chosen
// one even while another is the default. The output plays 500 Hz, the
// awaited microphone 400 Hz, another one 700 Hz.
TEST_F(PulseLiveNoMic, AMeetingOfBothStartedWithoutAMicrophoneRecordsOnePluggedInLater) {
  constexpr double kSystem = 500, kMic = 400, kOther = 700;
  struct Case {
    const char* name;
    bool chosen;
    const char* mic_error;
    const char* missing;
  } cases[] = {
      {"default microphone", false,
       "Couldn't open microphone: no microphone found on this computer — waiting for one to be connected…",
       "no microphone found on this computer — waiting for one to be connected…"},
      {"chosen microphone", true, "Couldn't open microphone: the chosen microphone isn't connected — waiting for it…",
       "the chosen microphone isn't connected — waiting for it…"},
  };
  const auto tray = srv_->AsHandler();
  auto loud = [](const base::JSON& j, const char* in) { return j.contains(in) && j[in]["peak"].get<double>() > 0.1; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pulse_->Play(capture::testing::Tone(kSystem, 0.3, 30.0));
    base::JSON body{{"title", c.name}, {"engine", "fake"}, {"source", "both"}};
    if (c.chosen) body["device"] = capture::FormatDeviceID("testmic");
    const auto asked = std::chrono::steady_clock::now();
    auto start = Do("POST", "/api/meetings", base::DumpJSON(body));
    ASSERT_EQ(start.status, 200) << start.body;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(start.json.value("mic_error", ""), c.mic_error) << start.body;
    EXPECT_FALSE(start.json.contains("capture_error")) << start.body;
    EXPECT_EQ(start.json["audio_source"], "both");
    const std::string id = start.json["id"];
    EXPECT_EQ(srv_->LivePipelineCount(), 1u);

    // The computer's audio records; the microphone is reported missing.
    ASSERT_TRUE(WaitLevels(id, [&](const base::JSON& j) { return loud(j, "system"); }))
        << Do("GET", "/api/meetings/" + id + "/levels").body;
    auto lv = Do("GET", "/api/meetings/" + id + "/levels");
    EXPECT_EQ(lv.json.value("capture_error", ""), c.missing) << lv.body;
    EXPECT_EQ(lv.json.value("capture_error_kind", ""), "mic_lost");
    EXPECT_EQ(lv.json.value("still_recording", ""), "system");
    EXPECT_TRUE(lv.json.contains("mic")) << "the microphone's input is not there to wait for it";
    auto doc = Do("GET", "/api/meetings/" + id);
    EXPECT_EQ(doc.json.value("capture_error", ""), c.missing) << doc.body;
    EXPECT_EQ(doc.json.value("capture_error_kind", ""), "mic_lost");
    EXPECT_EQ(doc.json.value("still_recording", ""), "system");
    EXPECT_EQ(shell::CurrentTrayState(tray), (shell::TrayState{shell::TrayKind::kPartial, id, c.missing, "system"}));

    // The recording holds the computer's audio, and a block after it, before
    // a microphone comes: whatever the microphone gives lands after it. (The
    // levels show the audio as it is mixed; on a loaded machine the microphone
    // could otherwise be opened within the same block.)
    const auto wav_path = dir_.Path() / "meetings" / id / "audio.wav";
    EXPECT_TRUE(test::WaitUntil([&] {
      const std::vector<double> system = ToneInBlocks(test::ReadFile(wav_path), kSystem);
      return std::ssize(system) - (std::ranges::find_if(system, [](double a) { return a > 0.2; }) - system.begin()) >=
             2;
    })) << "the computer's audio does not reach the recording";

    // A microphone is plugged in (for a chosen one, after another that is the default).
    if (c.chosen) {
      ASSERT_TRUE(pulse_->AddPipeSource("othermic"));
      ASSERT_TRUE(pulse_->SetDefaultSource("othermic"));
      pulse_->FeedSource("othermic", capture::testing::Tone(kOther, 0.3, 1.0));
    }
    ASSERT_TRUE(c.chosen ? pulse_->AddPipeSource("testmic") : pulse_->AddMic());
    pulse_->FeedMic(capture::testing::Tone(kMic, 0.3, 1.0));
    EXPECT_TRUE(WaitLevels(
        id, [&](const base::JSON& j) { return !j.contains("capture_error") && loud(j, "mic") && loud(j, "system"); }))
        << "the microphone plugged in is not recorded: " << Do("GET", "/api/meetings/" + id + "/levels").body;
    doc = Do("GET", "/api/meetings/" + id);
    EXPECT_FALSE(doc.json.contains("capture_error")) << doc.body;
    EXPECT_FALSE(doc.json.contains("still_recording")) << doc.body;
    EXPECT_EQ(shell::CurrentTrayState(tray), (shell::TrayState{shell::TrayKind::kRecording, id, ""}));
    // The meeting goes on for another second of recording: one recording as
    // long as the meeting, the computer's audio, then the microphone beside it
    // to the end, and never the other microphone.
    const std::string wav = RecordASecondMoreThenEnd(id, asked, started);
    ASSERT_FALSE(wav.empty());
    const std::vector<double> system = ToneInBlocks(wav, kSystem), mic = ToneInBlocks(wav, kMic),
                              other = ToneInBlocks(wav, kOther);
    const auto first_system = std::ranges::find_if(system, [](double a) { return a > 0.2; }) - system.begin();
    const auto first_mic = std::ranges::find_if(mic, [](double a) { return a > 0.2; }) - mic.begin();
    ASSERT_LT(first_system, std::ssize(system)) << "the computer's audio is not in the recording";
    ASSERT_LT(first_mic, std::ssize(mic)) << "the microphone is not in the recording";
    EXPECT_LT(first_system, first_mic);
    EXPECT_GT(std::ranges::max(std::span(mic).last(5)), 0.2) << "the microphone is not heard to the end";
    EXPECT_LT(std::ranges::max(other), 0.1) << "another microphone than the chosen one is in the recording";
    pulse_->StopFeeding();
    pulse_->StopPlaying();
    ASSERT_TRUE(pulse_->Restart()) << pulse_->Log();  // no microphone again
  }
}

// A meeting of both ends while its chosen microphone, missing at the start,
// is being opened on a sound server that does not answer (frozen): the end
// answers at once, having cut the open short, so that no open runs on after
// the answer; nothing stays on the server once it answers again.
TEST_F(PulseLiveNoMic, AnEndWhileTheMicrophoneIsBeingOpenedAnswersAtOnce) {
  base::JSON body{{"title", "Ended while the microphone opens"},
                  {"engine", "fake"},
                  {"source", "both"},
                  {"device", capture::FormatDeviceID("testmic")}};
  auto start = Do("POST", "/api/meetings", base::DumpJSON(body));
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string id = start.json["id"];
  capture::testing::AnswerWaits waits;
  mic_open_.Arm();
  ASSERT_TRUE(mic_open_.WaitHeld()) << "the microphone was not tried again";
  ASSERT_TRUE(pulse_->AddPipeSource("testmic"));
  ASSERT_TRUE(pulse_->Freeze());
  base::ScopeGuard thaw([&] { pulse_->Thaw(); });
  waits.Arm();
  mic_open_.Release();
  ASSERT_TRUE(waits.Waiting()) << "the microphone's open did not wait for the sound server";

  const auto t0 = std::chrono::steady_clock::now();
  auto end = Do("POST", "/api/meetings/" + id + "/end");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(end.status, 200) << end.body;
  EXPECT_LT(took, capture::testing::kPromptly);
  EXPECT_EQ(mic_opens_returned_.load(), mic_opens_.load()) << "the microphone's open goes on after the end";
  EXPECT_EQ(srv_->LivePipelineCount(), 0u);
  EXPECT_TRUE(Do("GET", "/api/meetings/" + id).json.contains("ended_at"));

  ASSERT_TRUE(pulse_->Thaw());
  EXPECT_TRUE(test::WaitUntil([&] { return pulse_->RecordingStreams() == 0; })) << "a stream stays on the server";
  EXPECT_EQ(mics_opened_.load(), 0) << "a microphone opened on a server that does not answer";
}

// The markers the service's child and this test pass each other: a file
// whose name says the step, put in place whole.
void Mark(const std::filesystem::path& dir, const std::string& step, const std::string& text = "") {
  test::WriteFile(dir / (step + ".part"), text);
  std::filesystem::rename(dir / (step + ".part"), dir / step);
}
bool WaitMark(const std::filesystem::path& dir, const std::string& step) {
  return test::WaitUntil([&] { return std::filesystem::exists(dir / step); });
}

// The program quits (SIGTERM) while a meeting of both waits for its chosen
// microphone and the open in progress waits on a sound server that does not
// answer (frozen): the service shuts down at once, no open runs on after the
// shutdown, and the process exits cleanly once the server answers again,
// nothing of capture reaching what the exit has freed (which the sanitizer
// builds would report). The service runs in a child, this program started
// again, with the daemon that this test freezes and thaws.
TEST(PulseLiveExit, QuittingWhileTheMicrophoneIsBeingOpenedEndsCleanly) {
  capture::testing::PulseDaemon pulse(false);
  if (!pulse.Ready()) PARLOX_SKIP_OR_FAIL("no PulseAudio daemon: " << pulse.Log());
  test::TempDir dir("live-exit");
  const std::string log = (dir / "child.log").string();
  ::setenv("PARLOX_LIVE_EXIT_DIR", dir.Path().c_str(), 1);
  pid_t pid = capture::testing::Spawn(
      {base::fs::RunningProgramPath().value(), "--gtest_filter=PulseLiveExitChild.QuitsOnSIGTERM"}, "", log);
  ::unsetenv("PARLOX_LIVE_EXIT_DIR");
  ASSERT_GT(pid, 0);
  base::ScopeGuard reap([&] { capture::testing::Reap(pid); });
  base::ScopeGuard thaw([&] { pulse.Thaw(); });

  ASSERT_TRUE(WaitMark(dir.Path(), "held")) << "the child's microphone was not tried again: " << test::ReadFile(log);
  ASSERT_TRUE(pulse.Freeze());
  Mark(dir.Path(), "frozen");
  ASSERT_TRUE(WaitMark(dir.Path(), "waiting")) << "the child's open did not wait: " << test::ReadFile(log);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_TRUE(WaitMark(dir.Path(), "closed")) << "the child did not shut down: " << test::ReadFile(log);
  // The server answers again while the child exits.
  ASSERT_TRUE(pulse.Thaw());
  Mark(dir.Path(), "thawed");
  int status = 0;
  ASSERT_TRUE(test::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) << test::ReadFile(log);
  pid = -1;
  const std::string out = test::ReadFile(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  const auto shutdown_ms = base::ParseInt64(test::ReadFile(dir / "closed"));
  ASSERT_TRUE(shutdown_ms.has_value());
  EXPECT_LT(std::chrono::milliseconds(*shutdown_ms), capture::testing::kPromptly) << "the shutdown waited for the open";
}

// The service of PulseLiveExit, in the child (skipped when run on its own).
TEST(PulseLiveExitChild, QuitsOnSIGTERM) {
  const char* root = std::getenv("PARLOX_LIVE_EXIT_DIR");
  if (root == nullptr) GTEST_SKIP() << "run by PulseLiveExit";
  const std::filesystem::path dir = root;
  // SIGTERM is taken by sigwait below, never by a thread of the service.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, nullptr), 0);

  auto store = meeting::NewStore((dir / "meetings").string());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  auto engine = std::make_shared<FakeEngine>(FakeEngine::Script{});
  test::Gate mic_open;
  std::atomic<int> opens{0}, returned{0};
  Server::Options opts;
  opts.apply_mcp = false;
  opts.factories.new_engine = [&](std::string_view,
                                  const config::Config&) -> base::Result<std::shared_ptr<stt::StreamEngine>> {
    return engine;
  };
  opts.factories.new_source = [&](const base::Ctx& stop, const std::string& device) {
    mic_open.Pass();
    ++opens;
    auto mic = capture::NewMicSource(stop, device);
    ++returned;
    return mic;
  };
  auto srv = Server::New(tools::New(*store), config::Defaults(), "test", std::move(opts));
  capture::testing::AnswerWaits waits;
  base::JSON body{{"title", "Quit while the microphone opens"},
                  {"engine", "fake"},
                  {"source", "both"},
                  {"device", capture::FormatDeviceID("testmic")}};
  httpd::Response start = httpd::Call(srv->AsHandler(), "POST", "/api/meetings", base::DumpJSON(body));
  ASSERT_EQ(start.status, 200) << start.body;
  ASSERT_NE(start.body.find("mic_error"), std::string::npos) << start.body;
  mic_open.Arm();
  ASSERT_TRUE(mic_open.WaitHeld()) << "the microphone was not tried again";
  Mark(dir, "held");
  ASSERT_TRUE(WaitMark(dir, "frozen"));
  waits.Arm();
  mic_open.Release();
  ASSERT_TRUE(waits.Waiting()) << "the open did not wait for the sound server";
  Mark(dir, "waiting");

  int sig = 0;
  ASSERT_EQ(::sigwait(&term, &sig), 0);
  const auto t0 = std::chrono::steady_clock::now();
  srv->Shutdown();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(returned.load(), opens.load()) << "the microphone's open goes on after the shutdown";
  Mark(dir, "closed", std::to_string(took.count()));
  // The process exits once the server answers again.
  ASSERT_TRUE(WaitMark(dir, "thawed"));
}

// A meeting started while the sound server is down: its capture never
// starts, and the service keeps why with the meeting until it ends, for every
// page that opens it later. Nothing records it: the live state does not name
// it, and the tray, which shows what records, shows none.
TEST_F(PulseLive, ACaptureThatNeverStartedStaysTheMeetingsError) {
  pulse_->Kill();
  auto start = Do("POST", "/api/meetings", R"({"title":"No sound server","engine":"fake","source":"mic"})");
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string id = start.json["id"];
  const std::string error = start.json.value("capture_error", "");
  EXPECT_EQ(error.rfind("Couldn't open microphone: sound server: ", 0), 0u) << start.body;
  EXPECT_EQ(start.json["capture_error_kind"], "device_unavailable");
  EXPECT_EQ(srv_->LivePipelineCount(), 0u);

  auto doc = Do("GET", "/api/meetings/" + id);
  EXPECT_EQ(doc.json.value("capture_error", ""), error);
  EXPECT_EQ(doc.json.value("capture_error_kind", ""), "device_unavailable");
  auto lv = Do("GET", "/api/meetings/" + id + "/levels");
  EXPECT_EQ(lv.status, 404);
  EXPECT_EQ(lv.json["code"], "no_live_pipeline");
  EXPECT_EQ(lv.json.value("capture_error", ""), error);
  EXPECT_EQ(Do("GET", "/api/live").body, "{\"recording\":[]}\n");
  EXPECT_EQ(shell::CurrentTrayState(srv_->AsHandler()), shell::TrayState{});

  ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("capture_error"));
  EXPECT_EQ(shell::CurrentTrayState(srv_->AsHandler()), shell::TrayState{});
}

// How a live meeting's files stop taking writes, and what the meeting then
// reports (the recording's fault before the transcript's).
struct WriteFault {
  const char* name;
  const char* reported;
};
constexpr WriteFault kWriteFaults[] = {
    {"full disk", "can't save the recording: No space left on device"},
    {"read-only transcript", "can't save the transcript: Permission denied"},
    {"folder moved away", "can't save the recording: the meeting's folder was moved or deleted"},
};

// A live meeting whose files stop taking writes for a while, run by the test
// program started again as an ordinary user (root ignores file modes) in a
// mount namespace of its own, with the meetings on a small tmpfs: the
// meeting says why at once (levels, meeting answer, tray), and once writing
// works again the error goes, the recording's gap is silence on the
// meeting's clock, the lines said meanwhile are saved in order and the level
// file holds whole lines only.
TEST(LiveWrites, FailingWritesAreReportedAndMadeGoodOnceWritingWorks) {
  if (::geteuid() != 0) PARLOX_SKIP_OR_FAIL("a tmpfs of its own and an ordinary user need root");
  const std::string self = base::fs::RunningProgramPath().value();
  for (const WriteFault& f : kWriteFaults) {
    SCOPED_TRACE(f.name);
    test::TempDir dir("live-writes");
    const std::string script =
        R"(mount -t tmpfs -o size=4m,mode=0777 parlox-live "$1" && dir=$1 && shift && )"
        R"(exec env PARLOX_LIVE_WRITES_DIR="$dir" setpriv --reuid=65534 --regid=65534 --clear-groups "$@")";
    const std::string out = (dir / "child.log").string();
    setenv("PARLOX_LIVE_WRITES_FAULT", f.name, 1);
    pid_t pid =
        capture::testing::Spawn({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "live-writes",
                                 dir.Path().string(), self, "--gtest_filter=LiveWritesChild.OneMeeting"},
                                "", out);
    unsetenv("PARLOX_LIVE_WRITES_FAULT");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string log = test::ReadFile(out);
    if (log.find("[  PASSED  ] 1 test") == std::string::npos && log.find("mount:") != std::string::npos) {
      PARLOX_SKIP_OR_FAIL("no tmpfs in a mount namespace of its own: " << log);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
  }
}

// The meeting of LiveWrites, in the child (skipped when run on its own).
TEST(LiveWritesChild, OneMeeting) {
  const char* root = std::getenv("PARLOX_LIVE_WRITES_DIR");
  const char* fault_name = std::getenv("PARLOX_LIVE_WRITES_FAULT");
  if (root == nullptr || fault_name == nullptr) GTEST_SKIP() << "run by LiveWrites";
  const std::filesystem::path dir = root;
  const WriteFault* fault = nullptr;
  for (const WriteFault& f : kWriteFaults)
    if (std::string_view(f.name) == fault_name) fault = &f;
  ASSERT_NE(fault, nullptr) << fault_name;
  const std::string_view name = fault->name;

  capture::testing::PulseDaemon pulse(true);
  ASSERT_TRUE(pulse.Ready()) << pulse.Log();
  auto engine = std::make_shared<FakeEngine>(FakeEngine::Script{});
  auto store = meeting::NewStore((dir / "meetings").string());
  ASSERT_TRUE(store.has_value()) << store.error().Message();
  Server::Options opts;
  opts.apply_mcp = false;
  opts.factories.new_engine = [&](std::string_view,
                                  const config::Config&) -> base::Result<std::shared_ptr<stt::StreamEngine>> {
    return engine;
  };
  auto srv = Server::New(tools::New(*store), config::Defaults(), "test", std::move(opts));
  const auto handler = srv->AsHandler();
  auto call = [&](std::string method, std::string target, std::string body = "") {
    httpd::Response r = httpd::Call(handler, std::move(method), std::move(target), std::move(body));
    return std::pair{r.status, base::ParseJSON(r.body).value_or(base::JSON())};
  };

  pulse.FeedMic(capture::testing::Tone(440, 0.5, 1.0));
  const auto asked = std::chrono::steady_clock::now();
  auto [status, started] = call("POST", "/api/meetings", R"({"title":"Writes","engine":"fake","source":"mic"})");
  ASSERT_EQ(status, 200) << started.dump();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(started.contains("capture_error")) << started.dump();
  const std::string id = started["id"];
  const std::filesystem::path meeting_dir = dir / "meetings" / id;
  const auto wav = meeting_dir / "audio.wav";
  auto size_of = [](const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? uint64_t{0} : uint64_t(n);
  };
  auto lines = [&] {
    std::vector<std::string> texts;
    auto [st, page] = call("GET", "/api/meetings/" + id + "/transcript?cursor=-1");
    if (st == 200 && page["utterances"].is_array())
      for (const auto& u : page["utterances"]) texts.push_back(u["text"]);
    return texts;
  };
  auto error_of = [&](const std::string& target) {
    auto [st, j] = call("GET", target);
    return j.is_object() ? j.value("capture_error", "") : std::string();
  };
  ASSERT_TRUE(test::WaitUntil([&] { return size_of(wav) > 44 + 32000; })) << "nothing was recorded";
  ASSERT_TRUE(engine->Emit(Final("before", 100ms, 500ms)));
  ASSERT_TRUE(test::WaitUntil([&] { return lines().size() == 1; }));

  // The files stop taking writes.
  const auto moved = dir / "moved-away";
  if (name == "full disk") {
    std::ofstream filler(dir / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
    }
  } else if (name == "read-only transcript") {
    std::filesystem::permissions(meeting_dir / "utterances.jsonl", std::filesystem::perms::owner_read);
  } else {
    std::filesystem::rename(meeting_dir, moved);
  }
  ASSERT_TRUE(engine->Emit(Final("during", 1s, 1500ms)));
  EXPECT_TRUE(test::WaitUntil([&] { return error_of("/api/meetings/" + id + "/levels") == fault->reported; }))
      << error_of("/api/meetings/" + id + "/levels");
  auto [lv_status, lv] = call("GET", "/api/meetings/" + id + "/levels");
  EXPECT_EQ(lv.value("capture_error_kind", ""), "write_failed");
  if (name != "folder moved away") {  // else the library has no such meeting meanwhile
    EXPECT_EQ(error_of("/api/meetings/" + id), fault->reported);
    EXPECT_EQ(shell::CurrentTrayState(handler), (shell::TrayState{shell::TrayKind::kError, id, fault->reported}));
  }
  // The outage lasts a while.
  std::this_thread::sleep_for(1500ms);

  // Writing works again.
  if (name == "full disk") {
    std::filesystem::remove(dir / "filler");
  } else if (name == "read-only transcript") {
    std::filesystem::permissions(meeting_dir / "utterances.jsonl",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } else {
    std::filesystem::rename(moved, meeting_dir);
  }
  EXPECT_TRUE(test::WaitUntil([&] { return error_of("/api/meetings/" + id + "/levels").empty(); }))
      << error_of("/api/meetings/" + id + "/levels");
  EXPECT_EQ(shell::CurrentTrayState(handler), (shell::TrayState{shell::TrayKind::kRecording, id, ""}));
  ASSERT_TRUE(engine->Emit(Final("after", 2s, 2500ms)));
  EXPECT_TRUE(test::WaitUntil([&] { return lines().size() == 3; }));
  const auto recorded = size_of(wav);
  EXPECT_TRUE(test::WaitUntil([&] { return size_of(wav) >= recorded + 32000; }));

  // The recording runs on the meeting's clock: the outage is in it.
  const std::string audio = EndAndReadRecording(
      [&] {
        const auto [levels, j] = call("GET", "/api/meetings/" + id + "/levels");
        const uint64_t dropped = j.is_object() ? j.value("dropped_ticks", uint64_t(0)) : 0;
        return Ended{call("POST", "/api/meetings/" + id + "/end").first, dropped};
      },
      wav, asked, t0);
  ASSERT_FALSE(audio.empty());
  const double seconds = double(audio.size() - 44) / 32000.0;
  srv->Shutdown();
  EXPECT_EQ(lines(), (std::vector<std::string>{"before", "during", "after"}));
  // Whole level lines only, one for each 100 ms of the recording, none missing.
  const std::string level_file = test::ReadFile(meeting_dir / "levels.jsonl");
  ASSERT_FALSE(level_file.empty());
  EXPECT_EQ(level_file.back(), '\n');
  std::istringstream rows(level_file);
  int64_t want_t = -1;  // the rows follow from the first window the file saw
  size_t count = 0;
  for (std::string row; std::getline(rows, row); ++count, want_t += 100) {
    auto parsed = base::ParseJSON(row);
    ASSERT_TRUE(parsed.has_value() && parsed->is_object() && (*parsed)["t"].is_number_integer())
        << "a torn line: " << row;
    if (want_t < 0) want_t = (*parsed)["t"].get<int64_t>();
    ASSERT_EQ((*parsed)["t"], want_t) << row;
  }
  EXPECT_NEAR(double(count), seconds * 10, 3.0);
}

uint32_t LE32(const std::string& b, size_t off) {
  return uint32_t(uint8_t(b[off])) | uint32_t(uint8_t(b[off + 1])) << 8 | uint32_t(uint8_t(b[off + 2])) << 16 |
         uint32_t(uint8_t(b[off + 3])) << 24;
}

// Shutting the service down closes a running recording whole (its header
// sizes match the file) and writes no end time.
TEST_F(PulseLive, ShutdownClosesRecordingsWhole) {
  pulse_->FeedMic(capture::testing::Tone(440, 0.5, 1.0));
  auto start = Do("POST", "/api/meetings", R"({"title":"Quit while recording","engine":"fake"})");
  ASSERT_EQ(start.status, 200) << start.body;
  ASSERT_FALSE(start.json.contains("capture_error")) << start.body;
  const std::string id = start.json["id"];
  const auto wav_path = dir_.Path() / "meetings" / id / "audio.wav";
  ASSERT_TRUE(test::WaitUntil([&] {
    std::error_code ec;
    const auto size = std::filesystem::file_size(wav_path, ec);
    return !ec && size > 44u + 3200u;
  })) << "nothing was recorded";
  srv_->Shutdown();
  EXPECT_EQ(srv_->LivePipelineCount(), 0u);
  const std::string wav = test::ReadFile(wav_path);
  ASSERT_GT(wav.size(), 44u + 3200u);
  EXPECT_EQ(LE32(wav, 4), wav.size() - 8);
  EXPECT_EQ(LE32(wav, 40), wav.size() - 44);
  auto m = store_->Get(id);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Active());
}

// A start or a source switch waits on a sound server that does not answer
// (frozen) when the service shuts down (the program quits), or when its
// request is cancelled: the opens are cut short and the request answers at
// once that it did not happen, and a shutdown returns only once it has. A
// start cut short leaves no meeting; a switch cut short leaves the meeting
// recording what it recorded (until the shutdown stops it). Nothing of
// capture outlives a shutdown, on the server or in this process, and a start
// asked after the shutdown makes nothing either.
TEST_F(PulseLive, StartsAndSwitchesWaitingOnTheSoundServerAreCutShortByTheShutdownOrTheirRequest) {
  enum class Cut { kShutdown, kRequest };
  struct Case {
    const char* name;
    bool start;  // a start of a meeting, else a switch of one recording the microphone
    const char* source;
    Cut cut;
  } cases[] = {
      {"start of both, shutdown", true, "both", Cut::kShutdown},
      {"start of the computer's audio, shutdown", true, "system", Cut::kShutdown},
      {"start of the microphone, shutdown", true, "mic", Cut::kShutdown},
      {"switch to both, shutdown", false, "both", Cut::kShutdown},
      {"switch to the computer's audio, shutdown", false, "system", Cut::kShutdown},
      {"start of both, request cancelled", true, "both", Cut::kRequest},
      {"switch to the computer's audio, request cancelled", false, "system", Cut::kRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.reset();
    const size_t threads_before = test::ThreadCount();
    BuildService();
    std::string id;
    if (!c.start) {
      auto start = Do("POST", "/api/meetings", R"({"title":"Recording the microphone","engine":"fake"})");
      ASSERT_EQ(start.status, 200) << start.body;
      ASSERT_FALSE(start.json.contains("capture_error")) << start.body;
      id = start.json["id"];
    }
    const base::JSON body = c.start ? base::JSON{{"title", "Cut short"}, {"engine", "fake"}, {"source", c.source}}
                                    : base::JSON{{"source", c.source}};
    const std::string target = c.start ? "/api/meetings" : "/api/meetings/" + id + "/source";

    capture::testing::AnswerWaits waits;
    ASSERT_TRUE(pulse_->Freeze());
    base::ScopeGuard thaw([&] { pulse_->Thaw(); });
    waits.Arm();
    const base::Ctx request = base::WithCancel(base::Background());
    std::promise<httpd::Response> answered;
    std::future<httpd::Response> answer = answered.get_future();
    std::jthread asker([&, handler = srv_->AsHandler()] {
      answered.set_value(httpd::Call(handler, "POST", target, base::DumpJSON(body), {}, request));
    });
    ASSERT_TRUE(waits.Waiting()) << "the request did not wait for the sound server";

    // Whether the start left a meeting.
    auto started = [&] {
      auto list = store_->List();
      return !list || std::ranges::any_of(*list, [](const meeting::Meeting& m) { return m.title == "Cut short"; });
    };
    const auto t0 = std::chrono::steady_clock::now();
    if (c.cut == Cut::kShutdown) {
      srv_->Shutdown();
      EXPECT_LT(std::chrono::steady_clock::now() - t0, capture::testing::kPromptly);
      // What the request leaves is settled by then.
      EXPECT_FALSE(started()) << "a meeting of the start is there once the shutdown returned";
      EXPECT_EQ(srv_->LivePipelineCount(), 0u);
    } else {
      request->Cancel();
    }
    ASSERT_EQ(answer.wait_for(capture::testing::kPromptly), std::future_status::ready) << "the request went on";
    const httpd::Response r = answer.get();
    asker.join();
    auto j = base::ParseJSON(r.body);
    ASSERT_TRUE(j.has_value()) << r.body;
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(j->value("error", ""),
              std::string(c.start ? "the meeting was not started" : "the audio source was not switched") +
                  (c.cut == Cut::kShutdown ? ": Parlox is shutting down" : ": the request was cancelled"));
    EXPECT_EQ(j->value("code", ""), c.cut == Cut::kShutdown ? "shutting_down" : "canceled");

    EXPECT_FALSE(started()) << "a meeting is left of the start";
    if (!c.start) {
      auto m = store_->Get(id);
      ASSERT_TRUE(m.has_value());
      EXPECT_TRUE(m->Active());
      EXPECT_EQ(m->audio_source, "mic");
      EXPECT_TRUE(m->notes.empty()) << "the switch was noted";
    }
    if (c.cut == Cut::kShutdown) {
      EXPECT_EQ(test::ThreadCount(), threads_before) << "a thread outlives the shutdown";
      const size_t meetings = store_->List()->size();
      auto late = Do("POST", "/api/meetings", R"({"title":"Too late","engine":"fake","source":"mic"})");
      EXPECT_EQ(late.status, 503) << late.body;
      EXPECT_EQ(late.json.value("code", ""), "shutting_down");
      EXPECT_EQ(store_->List()->size(), meetings) << "a meeting was made after the shutdown";
    } else {
      EXPECT_EQ(srv_->LivePipelineCount(), c.start ? 0u : 1u);
    }

    ASSERT_TRUE(pulse_->Thaw());
    const int streams = c.cut == Cut::kRequest && !c.start ? 1 : 0;
    EXPECT_TRUE(test::WaitUntil([&] { return pulse_->RecordingStreams() == streams; }))
        << pulse_->RecordingStreams() << " streams on the server, not " << streams;
    if (c.cut == Cut::kRequest && !c.start) {
      // The meeting records its microphone as before.
      auto lv = Do("GET", "/api/meetings/" + id + "/levels");
      EXPECT_TRUE(lv.json.contains("mic")) << lv.body;
      EXPECT_FALSE(lv.json.contains("system")) << lv.body;
      EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
    }
  }
}

}  // namespace
}  // namespace parlox::server

// libpulse is not built for ThreadSanitizer: its own locking, on memory it
// allocates, is invisible to it. Our code that libpulse calls back into is
// still checked through our own locks.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n"
         "mutex:libpulsecommon-16.1.so\n";
}

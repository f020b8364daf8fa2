// A live meeting end to end through the service on a real PulseAudio daemon
// (microphone fed through a pipe source, system audio played into a null
// sink) with a scripted streaming engine: start with both inputs, levels of
// both, transcript lines by cursor, a source switch, the end within the drain
// limit, and a recording and level file as long as the meeting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/pulse_daemon.h"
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

class PulseLive : public ServerFixture {
 protected:
  std::unique_ptr<capture::testing::PulseDaemon> pulse_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>(FakeEngine::Script{});

  void SetUp() override {
    pulse_ = std::make_unique<capture::testing::PulseDaemon>(true);
    if (!pulse_->Ready()) PARLOX_SKIP_OR_FAIL("no PulseAudio daemon: " << pulse_->Log());
    Server::Options opts;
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

  // Asks for the levels until pred holds for the answer; false when it never did.
  bool WaitLevels(const std::string& id, const std::function<bool(const base::JSON&)>& pred) {
    return test::WaitUntil([&] {
      auto a = Do("GET", "/api/meetings/" + id + "/levels");
      return a.status == 200 && pred(a.json);
    });
  }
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
  auto end_started = std::chrono::steady_clock::now();
  auto end = Do("POST", "/api/meetings/" + id + "/end");
  auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(end.status, 200) << end.body;
  EXPECT_LT(t1 - end_started, 6s);
  EXPECT_EQ(srv_->LivePipelineCount(), 0u);

  // The recording covers at least the time between the start's answer and the
  // end request (less a few windows), and never more than the whole exchange.
  const double at_least = std::chrono::duration<double>(end_started - started).count() - 0.3;
  const double at_most = std::chrono::duration<double>(t1 - t0).count() + 0.2;
  const auto dir_path = dir_.Path() / "meetings" / id;
  const auto wav_size = std::filesystem::file_size(dir_path / "audio.wav");
  ASSERT_GT(wav_size, 44u);
  const double wav_seconds = double(wav_size - 44) / 32000.0;
  EXPECT_GE(wav_seconds, at_least) << "recording lost audio of the meeting";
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
    // The meeting goes on for another second of recording.
    const auto wav_path = dir_.Path() / "meetings" / id / "audio.wav";
    const auto recorded = std::filesystem::file_size(wav_path);
    EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::file_size(wav_path) >= recorded + 32000; }));

    const auto end_started = std::chrono::steady_clock::now();
    auto end = Do("POST", "/api/meetings/" + id + "/end");
    ASSERT_EQ(end.status, 200) << end.body;
    const auto ended = std::chrono::steady_clock::now();
    // The recording is as long as the meeting, the outage included.
    const std::string wav = test::ReadFile(wav_path);
    ASSERT_GT(wav.size(), 44u);
    const double seconds = double(wav.size() - 44) / 32000.0;
    EXPECT_GE(seconds, std::chrono::duration<double>(end_started - started).count() - 0.3);
    EXPECT_LE(seconds, std::chrono::duration<double>(ended - started).count() + 0.3);
    EXPECT_EQ(LE32(wav, 40), wav.size() - 44);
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

// A meeting started while the sound server is down: its capture never
// starts, and the service keeps why with the meeting until it ends, for every
// page that opens it later and for the tray.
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
  EXPECT_EQ(shell::CurrentTrayState(srv_->AsHandler()), (shell::TrayState{shell::TrayKind::kError, id, error}));

  ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("capture_error"));
  EXPECT_EQ(shell::CurrentTrayState(srv_->AsHandler()), shell::TrayState{});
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

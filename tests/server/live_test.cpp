// Live recording control with fake engines, sources and pipelines over the
// real mixer and a real store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "audio/wav.h"
#include "live_fakes.h"
#include "meeting/meeting.h"
#include "pipeline/fake_engine.h"
#include "pipeline/held_translator.h"
#include "server/engines.h"
#include "server_fixture.h"
#include "stt/deepgram.h"
#include "stt/elevenlabs.h"
#include "stt/gladia.h"
#include "stt/soniox.h"
#include "stt/speechmatics.h"
#include "stt/whisper.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/wait.h"
#include "translate/translate.h"

namespace parlox::server {
namespace {

using testing::Answer;
using testing::FakeWorld;
using testing::ServerFixture;
using namespace std::chrono_literals;

class Live : public ServerFixture {
 protected:
  FakeWorld world_;

  void SetUp() override {
    Server::Options opts;
    opts.factories = world_.Factories();
    Build(std::move(opts));
  }

  Answer Start(const base::JSON& body) { return Do("POST", "/api/meetings", base::DumpJSON(body)); }

  // A start held where it starts its pipeline (an engine taking its time to
  // connect), its meeting made: Finish lets it go on and waits for its answer.
  struct HeldStart {
    std::promise<void> release;
    std::thread starter;
    std::string id;  // the meeting being started
    ~HeldStart() {
      if (starter.joinable()) Finish();
    }
    void Finish() {
      release.set_value();
      starter.join();
    }
  };
  // Starts a meeting with an engine on a thread of its own and holds it there.
  void HoldStart(const std::string& title, HeldStart& held) {
    world_.hold_start = held.release.get_future().share();
    world_.signal_start = true;
    auto reached = world_.start_reached.get_future();
    held.starter = std::thread([this, title] { Start({{"title", title}, {"engine", "fake"}}); });
    reached.wait();
    auto list = store_->List();
    ASSERT_TRUE(list.has_value());
    for (const auto& m : *list)
      if (m.Active() && m.title == title) held.id = m.id;
    ASSERT_FALSE(held.id.empty());
  }
  size_t MeetingCount() {
    auto l = store_->List();
    return l ? l->size() : 0;
  }
};

TEST_F(Live, StartWithoutEngineCapturesNothing) {
  auto a = Start({{"title", "Notes only"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["audio_source"], "mic");
  EXPECT_FALSE(a.json.contains("capture_error"));
  EXPECT_FALSE(a.json.contains("mic_error"));
  EXPECT_FALSE(a.json.contains("ended_at"));
  EXPECT_TRUE(world_.mics.empty());
  auto lv = Do("GET", "/api/meetings/" + a.json["id"].get<std::string>() + "/levels");
  EXPECT_EQ(lv.status, 404);
  EXPECT_EQ(lv.json["code"], "no_live_pipeline");
  EXPECT_EQ(lv.json["error"], "no live pipeline for this meeting");
}

TEST_F(Live, StartRequestChecksCreateNoMeeting) {
  struct Case {
    base::JSON body;
    std::string error;
  } cases[] = {
      {{{"title", ""}}, "title is required"},
      {{{"title", 5}}, "bad json"},
      {{{"title", "t"}, {"source", "tv"}}, R"(source must be "mic", "system" or "both")"},
      {{{"title", "t"}, {"two_way", true}, {"lang", "en"}},
       "two_way requires both lang and translate_to (language A and B)"},
      {{{"title", "t"}, {"project", std::string(81, 'p')}}, "project name must be 1 to 80 characters"},
  };
  for (const auto& c : cases) {
    auto a = Start(c.body);
    EXPECT_EQ(a.status, 400) << c.body.dump();
    EXPECT_EQ(a.json.value("error", ""), c.error) << c.body.dump();
  }
  EXPECT_EQ(MeetingCount(), 0u);
}

TEST_F(Live, ProjectBecomesTheFirstTag) {
  auto a = Start({{"title", "t"}, {"project", "  Big   Launch "}, {"tags", {"x", "project:old"}}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["tags"], (base::JSON{"project:Big Launch", "x"}));
  auto blank = Start({{"title", "t"}, {"project", "   "}, {"tags", {"project:old"}}});
  EXPECT_EQ(blank.json["tags"], (base::JSON{"project:old"}));
}

TEST_F(Live, CaptureFailuresStillCreateTheMeeting) {
  struct Case {
    std::string name;
    base::JSON body;
    std::function<void(FakeWorld&)> setup;
    std::string error, kind;
  } cases[] = {
      {"missing key",
       {{"engine", "deepgram"}},
       nullptr,
       "Deepgram API key is not set — add it in Settings → Transcription.",
       "missing_api_key"},
      {"unknown engine", {{"engine", "Soniox"}}, nullptr, R"(unknown stt engine "Soniox")", "engine"},
      {"microphone",
       {{"engine", "fake"}},
       [](FakeWorld& w) { w.mic_error = "device busy"; },
       "Couldn't open microphone: device busy",
       "device_unavailable"},
      {"both without system support",
       {{"engine", "fake"}, {"source", "both"}},
       [](FakeWorld& w) {
         w.mic_error = "device busy";
         w.system_supported = false;
       },
       "Couldn't open microphone: device busy",
       "device_unavailable"},
      {"system unsupported",
       {{"engine", "fake"}, {"source", "system"}},
       [](FakeWorld& w) { w.system_supported = false; },
       "no loopback here",
       "unsupported"},
      {"system fails",
       {{"engine", "fake"}, {"source", "both"}},
       [](FakeWorld& w) { w.system_error = "no output"; },
       "no output",
       "device_unavailable"},
      {"both fail",
       {{"engine", "fake"}, {"source", "both"}},
       [](FakeWorld& w) {
         w.mic_error = "device busy";
         w.system_error = "no output";
       },
       "Couldn't open microphone: device busy",
       "device_unavailable"},
      {"pipeline",
       {{"engine", "fake"}, {"source", "both"}},
       [](FakeWorld& w) { w.pipeline_error = "open wav: denied"; },
       "open wav: denied",
       "engine"},
  };
  for (const auto& c : cases) {
    world_.mic_error.clear();
    world_.system_error.clear();
    world_.system_supported = true;
    world_.pipeline_error.clear();
    world_.mics.clear();
    world_.systems.clear();
    if (c.setup) c.setup(world_);
    base::JSON body = c.body;
    body["title"] = c.name;
    auto a = Start(body);
    ASSERT_EQ(a.status, 200) << c.name << " " << a.body;
    EXPECT_EQ(a.json.value("capture_error", ""), c.error) << c.name;
    EXPECT_EQ(a.json.value("capture_error_kind", ""), c.kind) << c.name;
    EXPECT_FALSE(a.json.contains("ended_at")) << c.name;
    EXPECT_EQ(srv_->LivePipelineCount(), 0u) << c.name;
    // Every source opened for the failed start was closed again.
    for (auto& s : world_.mics) EXPECT_GE(s->Closes(), 1) << c.name;
    for (auto& s : world_.systems) EXPECT_GE(s->Closes(), 1) << c.name;
    // The service keeps the error with the meeting until it ends: a page that
    // opens the meeting later, and the levels answer, say why it records nothing.
    const std::string id = a.json["id"];
    auto doc = Do("GET", "/api/meetings/" + id);
    EXPECT_EQ(doc.json.value("capture_error", ""), c.error) << c.name;
    EXPECT_EQ(doc.json.value("capture_error_kind", ""), c.kind) << c.name;
    auto lv = Do("GET", "/api/meetings/" + id + "/levels");
    EXPECT_EQ(lv.status, 404) << c.name;
    EXPECT_EQ(lv.json, (base::JSON{{"error", "no live pipeline for this meeting"},
                                   {"code", "no_live_pipeline"},
                                   {"capture_error", c.error},
                                   {"capture_error_kind", c.kind}}))
        << c.name;
    ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
    EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("capture_error")) << c.name;
    EXPECT_FALSE(Do("GET", "/api/meetings/" + id + "/levels").json.contains("capture_error")) << c.name;
  }
}

// A meeting of both whose microphone cannot be opened records the system
// audio, with a microphone input that reports the device missing and opens
// the same device as soon as it can.
TEST_F(Live, BothFallsBackToSystemAudioAndWaitsForTheMicrophone) {
  world_.mic_error = "device busy";
  auto a = Start({{"title", "t"}, {"engine", "fake"}, {"source", "both"}, {"device", "abc"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.json["mic_error"], "Couldn't open microphone: device busy");
  EXPECT_FALSE(a.json.contains("capture_error"));
  EXPECT_EQ(a.json["audio_source"], "both");
  const std::string id = a.json["id"];
  auto lv = Do("GET", "/api/meetings/" + id + "/levels");
  ASSERT_EQ(lv.status, 200);
  EXPECT_TRUE(lv.json.contains("mic"));
  EXPECT_TRUE(lv.json.contains("system"));
  ASSERT_EQ(world_.pipelines.size(), 1u);
  const auto mixer = world_.pipelines[0]->Mixer();
  EXPECT_EQ(mixer->Stats().mic.fault,
            (capture::SourceFault{capture::SourceFault::Cause::kDeviceLost,
                                  "the chosen microphone isn't connected — waiting for it…"}));

  {
    std::lock_guard l(world_.mu);
    world_.mic_error.clear();
  }
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard l(world_.mu);
    return !world_.mics.empty();
  })) << "the microphone was not opened once it could be";
  EXPECT_EQ(mixer->Stats().mic.fault, std::nullopt);
  world_.mics[0]->Feed(5);
  EXPECT_TRUE(test::WaitUntil([&] { return mixer->Stats().mic.peak > 0.2; })) << "the microphone is not mixed in";
  {
    std::lock_guard l(world_.mu);
    EXPECT_EQ(world_.devices_asked, std::vector<std::string>(world_.devices_asked.size(), "abc"));
    EXPECT_GE(world_.devices_asked.size(), 2u);
  }
  ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
  EXPECT_GE(world_.mics[0]->Closes(), 1);
}

TEST_F(Live, LevelsOfAMicMeeting) {
  auto a = Start({{"title", "t"}, {"engine", "fake"}});
  ASSERT_EQ(a.status, 200);
  std::string id = a.json["id"];
  ASSERT_EQ(world_.pipelines.size(), 1u);
  EXPECT_EQ(world_.pipelines[0]->args.meeting_id, id);
  EXPECT_EQ(world_.pipelines[0]->args.wav_path, (dir_.Path() / "meetings" / id / "audio.wav").string());
  world_.mics[0]->Feed(5);
  ASSERT_TRUE(test::WaitUntil([&] { return world_.mics[0]->Chunks()->Size() == 0; })) << "the mixer took the sound";
  auto lv = Do("GET", "/api/meetings/" + id + "/levels");
  ASSERT_EQ(lv.status, 200);
  ASSERT_TRUE(lv.json.contains("mic"));
  EXPECT_FALSE(lv.json.contains("system"));
  EXPECT_FALSE(lv.json["mic"].contains("no_signal"));
  for (auto key : {"rms", "peak", "dropped_chunks", "dropped_samples"}) EXPECT_TRUE(lv.json["mic"].contains(key));
  EXPECT_TRUE(lv.json.contains("dropped_ticks"));
  EXPECT_FALSE(lv.json.contains("engine"));
  world_.pipelines[0]->SetState({"error", "socket closed", true});
  lv = Do("GET", "/api/meetings/" + id + "/levels");
  EXPECT_EQ(lv.json["engine"],
            (base::JSON{{"state", "error"}, {"error", "socket closed"}, {"behind_ms", 0}, {"unsent_ms", 0}}));
  world_.pipelines[0]->SetState({"", "", true});
  lv = Do("GET", "/api/meetings/" + id + "/levels");
  EXPECT_EQ(lv.json["engine"], (base::JSON{{"state", ""}, {"behind_ms", 0}, {"unsent_ms", 0}}));
  // How far transcription is behind, and how much audio the service does not take.
  world_.pipelines[0]->SetState({"streaming", "", true, 93'400'500'000ns, 12'000'000'000ns});
  lv = Do("GET", "/api/meetings/" + id + "/levels");
  EXPECT_EQ(lv.json["engine"], (base::JSON{{"state", "streaming"}, {"behind_ms", 93400}, {"unsent_ms", 12000}}));
  EXPECT_FALSE(lv.json.contains("capture_error"));
  // Why lines are stored untranslated, while they are.
  EXPECT_FALSE(lv.json.contains("translator"));
  world_.pipelines[0]->SetTranslatorError("no answer within 10 s");
  lv = Do("GET", "/api/meetings/" + id + "/levels");
  EXPECT_EQ(lv.json["translator"], (base::JSON{{"error", "no answer within 10 s"}}));
  world_.pipelines[0]->SetTranslatorError(std::nullopt);
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id + "/levels").json.contains("translator"));
  // Translation that does not keep up with the speech, and how many lines it
  // left untranslated; lines it left once are no news while it keeps up.
  world_.pipelines[0]->SetTranslationLag({.behind = true, .untranslated = 7});
  EXPECT_EQ(Do("GET", "/api/meetings/" + id + "/levels").json["translator"],
            (base::JSON{{"behind", true}, {"untranslated", 7}}));
  world_.pipelines[0]->SetTranslatorError("no answer within 10 s");
  EXPECT_EQ(Do("GET", "/api/meetings/" + id + "/levels").json["translator"],
            (base::JSON{{"error", "no answer within 10 s"}, {"behind", true}, {"untranslated", 7}}));
  world_.pipelines[0]->SetTranslatorError(std::nullopt);
  world_.pipelines[0]->SetTranslationLag({.behind = false, .untranslated = 7});
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id + "/levels").json.contains("translator"));
  // The running meeting's error, while its pipeline has one, in the levels
  // answer and in the meeting's answer alike.
  world_.pipelines[0]->SetError(
      pipeline::MeetingError{"the sound server stopped — reconnecting…", pipeline::CaptureErrorKind::kSoundServerLost});
  for (const std::string& target : {"/api/meetings/" + id + "/levels", "/api/meetings/" + id}) {
    auto got = Do("GET", target);
    EXPECT_EQ(got.json.value("capture_error", ""), "the sound server stopped — reconnecting…") << target;
    EXPECT_EQ(got.json.value("capture_error_kind", ""), "sound_server_lost") << target;
  }
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("still_recording"));
  // An error that leaves one input recording names it.
  world_.pipelines[0]->SetError(pipeline::MeetingError{"the microphone was disconnected",
                                                       pipeline::CaptureErrorKind::kMicLost, pipeline::Input::kSystem});
  for (const std::string& target : {"/api/meetings/" + id + "/levels", "/api/meetings/" + id}) {
    auto got = Do("GET", target);
    EXPECT_EQ(got.json.value("capture_error_kind", ""), "mic_lost") << target;
    EXPECT_EQ(got.json.value("still_recording", ""), "system") << target;
  }
  world_.pipelines[0]->SetError(std::nullopt);
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id + "/levels").json.contains("capture_error"));
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("capture_error"));
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("still_recording"));
}

// A meeting that has not ended and that nothing captures (one left open by a
// program that quit, or made without an engine) says so in its answers, as a
// meeting whose capture never started does; one whose pipeline is still being
// started does not, nor does an ended one.
TEST_F(Live, AMeetingNothingCapturesSaysSo) {
  const std::string not_capturing = "nothing is capturing this meeting (it may have been left open when Parlox quit)";
  auto left_open = store_->Start("Left open", base::Time::NowUTC(), {});
  ASSERT_TRUE(left_open.has_value());
  auto notes = Start({{"title", "Notes only"}});
  ASSERT_EQ(notes.status, 200);
  EXPECT_FALSE(notes.json.contains("capture_error")) << "the start answer tells only a capture that failed";
  for (const std::string& id : {left_open->id, notes.json["id"].get<std::string>()}) {
    auto lv = Do("GET", "/api/meetings/" + id + "/levels");
    EXPECT_EQ(lv.status, 404);
    EXPECT_EQ(lv.json["code"], "no_live_pipeline");
    EXPECT_EQ(lv.json.value("capture_error", ""), not_capturing);
    EXPECT_EQ(lv.json.value("capture_error_kind", ""), "not_capturing");
    EXPECT_FALSE(lv.json.contains("still_recording"));
    auto doc = Do("GET", "/api/meetings/" + id);
    EXPECT_EQ(doc.json.value("capture_error_kind", ""), "not_capturing");
    ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
    EXPECT_FALSE(Do("GET", "/api/meetings/" + id + "/levels").json.contains("capture_error"));
    EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("capture_error"));
  }
  EXPECT_FALSE(Do("GET", "/api/meetings/nosuchmeeting/levels").json.contains("capture_error"));

  // While a meeting's pipeline is being started (an engine that takes its
  // time to connect), the meeting is not told as one that nothing captures.
  HeldStart held;
  HoldStart("Starting", held);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string id = held.id;
  auto lv = Do("GET", "/api/meetings/" + id + "/levels");
  EXPECT_EQ(lv.status, 404);
  EXPECT_FALSE(lv.json.contains("capture_error")) << lv.body;
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("capture_error"));
  held.Finish();
  EXPECT_EQ(Do("GET", "/api/meetings/" + id + "/levels").status, 200);
  EXPECT_FALSE(Do("GET", "/api/meetings/" + id).json.contains("capture_error"));
}

// What records is the table of live pipelines: the live state names the
// meetings a pipeline records, newest first. A meeting left open by a program
// that was killed (no end time and no pipeline), one made without an engine,
// one whose capture failed at its start, one whose pipeline is still being
// started and one that has ended record nothing and are not named.
TEST_F(Live, TheLiveStateNamesTheMeetingsAPipelineRecords) {
  auto recording = [&] {
    auto a = Do("GET", "/api/live");
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> ids;
    for (const auto& m : a.json.value("recording", base::JSON::array())) ids.push_back(m.value("id", ""));
    return ids;
  };
  EXPECT_EQ(Do("GET", "/api/live").body, "{\"recording\":[]}\n");

  auto left_open = store_->Start("Left open by a killed program", base::Time::NowUTC(), {});
  ASSERT_TRUE(left_open.has_value());
  auto notes = Start({{"title", "Notes only"}});
  ASSERT_EQ(notes.status, 200) << notes.body;
  auto failed = Start({{"title", "No key"}, {"engine", "deepgram"}});
  ASSERT_EQ(failed.json.value("capture_error_kind", ""), "missing_api_key") << failed.body;
  auto older = Start({{"title", "Older"}, {"engine", "fake"}});
  ASSERT_EQ(older.status, 200) << older.body;
  const std::string older_id = older.json["id"];
  ASSERT_TRUE(store_->UpdateDoc(older_id, [](meeting::Meeting& d) -> base::Status {
    d.started_at = base::Time::NowUTC().Add(-std::chrono::hours(1));
    return base::Ok();
  }));
  auto newer = Start({{"title", "Newer"}, {"engine", "fake"}});
  ASSERT_EQ(newer.status, 200) << newer.body;
  const std::string newer_id = newer.json["id"];

  auto a = Do("GET", "/api/live");
  ASSERT_EQ(a.json["recording"].size(), 2u) << a.body;
  const base::JSON& first = a.json["recording"][0];
  EXPECT_EQ(first, (base::JSON{{"id", newer_id}, {"title", "Newer"}, {"started_at", newer.json["started_at"]}}));
  EXPECT_EQ(a.json["recording"][1]["id"], older_id);

  // A start under way is not named until its pipeline records.
  {
    HeldStart held;
    HoldStart("Starting", held);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(recording(), (std::vector<std::string>{newer_id, older_id}));
    held.Finish();
    EXPECT_EQ(recording(), (std::vector<std::string>{held.id, newer_id, older_id}));
    ASSERT_EQ(Do("POST", "/api/meetings/" + held.id + "/end").status, 200);
  }
  ASSERT_EQ(Do("POST", "/api/meetings/" + newer_id + "/end").status, 200);
  EXPECT_EQ(recording(), (std::vector<std::string>{older_id}));
  // The meetings that record nothing are still open.
  for (const std::string& id :
       {left_open->id, notes.json["id"].get<std::string>(), failed.json["id"].get<std::string>()}) {
    auto doc = store_->Get(id);
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(doc->Active()) << id;
  }
}

// A meeting that nothing captures any more (left open when the program quit)
// ends, whenever the user ends it, at the time its recording stopped: its
// start plus the audio its recording holds (a whole recording, or one whose
// writer was killed before it wrote its sizes), never later than the end's
// moment. A meeting without a recording, and one whose pipeline still
// records, end at the moment of the end.
TEST_F(Live, AMeetingLeftOpenEndsWhenItsRecordingStopped) {
  namespace fs = std::filesystem;
  using std::chrono::milliseconds;
  const base::Time two_hours_ago = base::Time::NowUTC().Add(-std::chrono::hours(2));
  // A recording of `ms` milliseconds of samples; `sizes_written` false leaves
  // the header's sizes at 0, as a writer killed before its first update does.
  auto recording = [](int64_t ms, bool sizes_written) {
    const std::string samples(size_t(ms) * 32, '\x01');
    return audio::Header(sizes_written ? uint32_t(samples.size()) : 0) + samples;
  };
  struct Case {
    std::string name;
    base::Time started_at;
    std::optional<std::string> wav;                // the meeting's audio.wav, if any
    bool recording_now = false;                    // its pipeline records in this process
    std::optional<milliseconds> ends_after_start;  // nullopt: ends at the end's moment
  } cases[] = {
      {"a whole recording", two_hours_ago, recording(3500, true), false, milliseconds(3500)},
      {"a recording whose writer was killed", two_hours_ago, recording(2000, false), false, milliseconds(2000)},
      {"no recording", two_hours_ago, std::nullopt, false, std::nullopt},
      {"a recording longer than the time since its start", base::Time::NowUTC(), recording(60'000, true), false,
       std::nullopt},
      {"a meeting still recording", two_hours_ago, recording(3500, true), true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id;
    if (c.recording_now) {
      auto a = Start({{"title", c.name}, {"engine", "fake"}});
      ASSERT_EQ(a.status, 200) << a.body;
      id = a.json["id"];
      ASSERT_TRUE(store_->UpdateDoc(id, [&](meeting::Meeting& d) -> base::Status {
        d.started_at = c.started_at;
        return base::Ok();
      }));
    } else {
      auto m = store_->Start(c.name, c.started_at, {});
      ASSERT_TRUE(m.has_value());
      id = m->id;
    }
    const fs::path wav = fs::path(store_->Dir(id)) / "audio.wav";
    if (c.wav) test::WriteFile(wav, *c.wav);
    const base::Time before = base::Time::NowUTC();
    ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
    const base::Time after = base::Time::NowUTC();
    auto doc = store_->Get(id);
    ASSERT_TRUE(doc.has_value());
    ASSERT_TRUE(doc->ended_at.has_value());
    const base::Time ended = *doc->ended_at;
    if (c.ends_after_start) {
      EXPECT_EQ(ended.Sub(doc->started_at), *c.ends_after_start)
          << "ended " << ended.FormatRFC3339Nano() << ", started " << doc->started_at.FormatRFC3339Nano();
    } else {
      EXPECT_FALSE(ended.Before(before)) << ended.FormatRFC3339Nano() << " < " << before.FormatRFC3339Nano();
      EXPECT_FALSE(ended.After(after)) << ended.FormatRFC3339Nano() << " > " << after.FormatRFC3339Nano();
    }
    if (c.wav) {
      EXPECT_EQ(test::ReadFile(wav).size(), c.wav->size());
    }
    EXPECT_EQ(srv_->LivePipelineCount(), 0u);
  }
}

TEST_F(Live, TranslatorIsAskedOnlyForTranslatedMeetings) {
  ASSERT_EQ(Start({{"title", "t"}, {"engine", "fake"}}).status, 200);
  EXPECT_EQ(world_.translators.load(), 0);
  auto a = Start({{"title", "t"}, {"engine", "fake"}, {"two_way", true}, {"lang", "en"}, {"translate_to", "vi"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_FALSE(a.json.contains("capture_error"));  // a translator that fails to build is not reported
  EXPECT_EQ(world_.translators.load(), 1);
  auto& opts = world_.pipelines.back()->args.options;
  EXPECT_EQ(opts.lang, "en");
  EXPECT_EQ(opts.translate_to, "vi");
  EXPECT_EQ(opts.language_b, "vi");
  EXPECT_TRUE(opts.two_way);
}

TEST_F(Live, SourceSwitch) {
  auto a = Start({{"title", "t"}, {"engine", "fake"}});
  std::string id = a.json["id"];
  ASSERT_EQ(world_.mics.size(), 1u);
  auto old_mic = world_.mics[0];

  auto none = Do("POST", "/api/meetings/0123456789abcdef/source", R"({"source":"system"})");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json["code"], "no_live_pipeline");
  EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/source", R"({"source":"tv"})").json["error"],
            R"(source must be "mic", "system" or "both")");

  world_.mic_error = "gone";
  auto fail = Do("POST", "/api/meetings/" + id + "/source", R"({"source":"both"})");
  EXPECT_EQ(fail.status, 422);
  EXPECT_EQ(fail.json["error"], "Couldn't open microphone: gone");
  EXPECT_EQ(fail.json["capture_error_kind"], "device_unavailable");
  EXPECT_EQ(old_mic->Closes(), 0);  // the old inputs keep running
  EXPECT_TRUE(world_.pipelines[0]->Mixer()->HasInput(false));

  world_.mic_error.clear();
  world_.system_supported = false;
  auto unsup = Do("POST", "/api/meetings/" + id + "/source", R"({"source":"both"})");
  EXPECT_EQ(unsup.status, 422);
  EXPECT_EQ(unsup.json["capture_error_kind"], "unsupported");
  EXPECT_GE(world_.mics.back()->Closes(), 1);  // the new microphone was closed again

  world_.system_supported = true;
  auto ok = Do("POST", "/api/meetings/" + id + "/source", R"({"source":"system","device":"d1"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"source\":\"system\",\"device\":\"d1\"}\n");
  EXPECT_GE(old_mic->Closes(), 1);  // replaced inputs are closed
  EXPECT_FALSE(world_.pipelines[0]->Mixer()->HasInput(false));
  EXPECT_TRUE(world_.pipelines[0]->Mixer()->HasInput(true));
  auto m = Do("GET", "/api/meetings/" + id);
  EXPECT_EQ(m.json["audio_source"], "system");
  ASSERT_EQ(m.json["notes"].size(), 1u);
  EXPECT_TRUE(m.json["notes"][0].get<std::string>().starts_with("audio source switched to system at "));

  // After the meeting ended the mixer refuses new inputs.
  auto p = srv_->FindLivePipeline(id);
  (void)p->Stop();
  auto switched = srv_->SwitchAudioSource(base::Background(), p, "mic", "");
  ASSERT_FALSE(switched);
  EXPECT_EQ(switched.error().Message(), "meeting ended during switch");
  EXPECT_EQ(pipeline::WireText(pipeline::CaptureFailureKind(switched.error())), "internal");
}

TEST_F(Live, TranscriptByCursor) {
  std::string id = NewMeeting();
  for (auto t : {"one", "two", "three"}) AppendLine(id, t);
  struct Case {
    std::string query;
    int status;
    size_t lines;
    bool null_lines;
    int64_t cursor;
    std::string source;
  } cases[] = {
      {"", 200, 3, false, 3, "live"},
      {"?cursor=abc", 200, 3, false, 3, "live"},
      {"?cursor=1", 200, 2, false, 3, "live"},
      {"?cursor=3", 200, 0, true, 3, "live"},
      {"?cursor=99999999999999999999", 200, 3, false, 3, "live"},
      {"?source=best", 200, 3, false, 3, "live"},
      {"?source=v2", 200, 0, false, -1, "v2"},
      {"?source=v2&cursor=7", 200, 0, false, 7, "v2"},
  };
  for (const auto& c : cases) {
    auto a = Do("GET", "/api/meetings/" + id + "/transcript" + c.query);
    ASSERT_EQ(a.status, c.status) << c.query;
    if (c.null_lines) {
      EXPECT_TRUE(a.json["utterances"].is_null()) << c.query;
    } else {
      ASSERT_TRUE(a.json["utterances"].is_array()) << c.query;
      EXPECT_EQ(a.json["utterances"].size(), c.lines) << c.query;
    }
    EXPECT_EQ(a.json["cursor"], c.cursor) << c.query;
    EXPECT_EQ(a.json["source"], c.source) << c.query;
  }
  auto bad = Do("GET", "/api/meetings/" + id + "/transcript?source=all");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json["error"], R"(source must be "live", "v2" or "best")");

  meeting::Utterance u;
  u.seq = 1;
  u.text = "refined";
  ASSERT_TRUE(store_->WriteBatchTranscript(id, {u}).has_value());
  auto best = Do("GET", "/api/meetings/" + id + "/transcript?source=best");
  EXPECT_EQ(best.json["source"], "v2");
  EXPECT_EQ(best.json["utterances"][0]["text"], "refined");
  EXPECT_EQ(best.json["cursor"], 1);
}

// The refined transcript's answer is, byte for byte, its lines decoded and
// encoded again above the cursor (how it was once built on every request),
// whatever the file holds, and again when answered from the lines the store
// keeps; "best" answers it while it has a line.
TEST_F(Live, RefinedTranscriptAnswerIsItsLinesEncodedAgain) {
  std::string id = NewMeeting();
  for (auto t : {"một", "hai"}) AppendLine(id, t);
  // The answer from the lines as they decode.
  auto decoded = [&](int64_t cursor) -> base::Result<std::string> {
    auto lines = PARLOX_TRY(store_->ReadBatchTranscript(id));
    std::string out = "{\"utterances\":[";
    int64_t next = cursor;
    size_t n = 0;
    for (const auto& u : lines) {
      if (u.seq <= cursor) continue;
      next = u.seq;
      if (n++) out.push_back(',');
      meeting::AppendUtterance(out, u);
    }
    out += fmt::format("],\"cursor\":{},\"source\":\"v2\"}}\n", next);
    return out;
  };
  auto line = [](int64_t seq, std::string_view text) {
    return fmt::format("{{\"seq\":{},\"at\":\"2024-05-01T09:00:00.5+07:00\",\"text\":\"{}\"}}\n", seq, text);
  };
  std::vector<meeting::Utterance> refined = {
      {.at = base::Time::FromUnix(1714554000, 250000000),
       .speaker = "1",
       .text = "Chào cả nhóm <b> & \"bạn\"",
       .translated = "Hello team",
       .lang = "vi",
       .source = "mic"},
      {.at = base::Time::FromUnix(1714554003), .text = "Đồng ý 😀", .extra = R"({"conf":0.9})"},
      {.at = base::Time::FromUnix(1714554005), .speaker = "2", .text = "Hẹn thứ Sáu.", .source = "system"},
  };
  ASSERT_TRUE(store_->WriteBatchTranscript(id, refined).has_value());
  const std::string stored = test::ReadFile(store_->Dir(id) + "/utterances.v2.jsonl");
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"written by the store", stored},
      {"empty", ""},
      {"hand-written lines", stored + "  " + line(4, "cách") + "\r\n" +
                                 R"({"text":"\u0110\u00e3 xong","seq":5,"at":"2024-05-01T02:00:00Z"})"
                                 "\n"},
      {"numbered out of order", line(5, "năm") + line(2, "hai") + line(9, "chín") + line(2, "lại hai")},
      {"an unterminated last line", stored + R"({"seq":4,"at":"2024-05-01T02:00:00Z","text":"cuối"})"},
      {"a bad line", line(1, "một") + "{oops}\n"},
      {"a torn last line", stored + R"({"seq":4,"at":"2024-)"},
  };
  for (const auto& c : cases) {
    test::WriteFile(store_->Dir(id) + "/utterances.v2.jsonl", c.text);
    for (int round = 0; round < 2; ++round) {
      for (int64_t cursor : {-1, 1, 2, 5, 99}) {
        SCOPED_TRACE(fmt::format("{}, cursor {}, read {}", c.name, cursor, round + 1));
        auto a = Do("GET", fmt::format("/api/meetings/{}/transcript?source=v2&cursor={}", id, cursor));
        auto want = decoded(cursor);
        if (!want) {
          EXPECT_EQ(a.status, 500);
          EXPECT_EQ(a.json["error"], want.error().Message());
          continue;
        }
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.headers.Get("Content-Type"), "application/json");
        EXPECT_EQ(a.body, *want);
        auto best = Do("GET", fmt::format("/api/meetings/{}/transcript?source=best&cursor={}", id, cursor));
        EXPECT_EQ(best.json["source"], store_->ReadBatchTranscript(id)->empty() ? "live" : "v2");
        if (best.json["source"] == "v2") {
          EXPECT_EQ(best.body, *want);
        }
      }
    }
  }
}

TEST_F(Live, EndAndDelete) {
  auto a = Start({{"title", "t"}, {"engine", "fake"}});
  std::string id = a.json["id"];
  auto del = Do("DELETE", "/api/meetings/" + id);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.json["code"], "meeting_active");
  EXPECT_EQ(del.json["error"], "meeting is still active");

  auto e1 = Do("POST", "/api/meetings/" + id + "/end");
  EXPECT_EQ(e1.status, 200);
  EXPECT_EQ(e1.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(world_.pipelines[0]->stops.load(), 1);
  EXPECT_EQ(srv_->LivePipelineCount(), 0u);
  std::string ended = Do("GET", "/api/meetings/" + id).json["ended_at"];
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
  EXPECT_EQ(Do("GET", "/api/meetings/" + id).json["ended_at"], ended);
  // Lines that arrive after the end are refused by the store.
  meeting::Utterance late;
  late.text = "late";
  EXPECT_FALSE(store_->Append(id, late).has_value());

  auto gone = Do("DELETE", "/api/meetings/" + id);
  EXPECT_EQ(gone.status, 204);
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(Do("GET", "/api/meetings").body, "null\n");
}

// An end that cannot be recorded stops nothing, and its answer says why: a
// document that could not be written back is "end_not_saved" ("can't save
// the end of the meeting: ..."); one that cannot be read or parsed answers
// that reason alone, with no such code, for nothing failed to save there.
// The service runs as an ordinary user, whom file modes bind.
TEST_F(Live, AnEndNotRecordedSaysWhyAndStopsNothing) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> spoil;
    std::string error;  // "{id}" stands for the meeting's id
    std::string code;
  };
  const Case cases[] = {
      {"a folder that cannot be written",
       [](const fs::path& folder) { fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec); },
       "can't save the end of the meeting: Permission denied", "end_not_saved"},
      {"a document without front matter",
       [](const fs::path& folder) { test::WriteFile(folder / "meeting.md", "# Notes\n\nno front matter\n"); },
       "parse meeting {id}: missing frontmatter", ""},
      {"a document that cannot be read",
       [](const fs::path& folder) { fs::permissions(folder / "meeting.md", fs::perms::none); },
       "open meeting.md: Permission denied", ""},
  };
  const auto user = test::OrdinaryUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      const size_t before = world_.pipelines.size();
      auto started = Start({{"title", c.name}, {"engine", "fake"}});
      ASSERT_EQ(started.status, 200) << started.body;
      const std::string id = started.json["id"];
      ASSERT_EQ(world_.pipelines.size(), before + 1);
      const fs::path folder = fs::path(store_->Root()) / id;
      test::GiveTo(dir_.Path(), user);
      c.spoil(folder);
      Answer end;
      const auto why = test::RunAs(user, [&] { end = Do("POST", "/api/meetings/" + id + "/end"); });
      fs::permissions(folder, fs::perms::owner_all);
      if (fs::exists(folder / "meeting.md"))
        fs::permissions(folder / "meeting.md", fs::perms::owner_read | fs::perms::owner_write);
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      EXPECT_EQ(end.status, 500) << end.body;
      EXPECT_EQ(end.json.value("error", ""), fmt::format(fmt::runtime(c.error), fmt::arg("id", id))) << end.body;
      EXPECT_EQ(end.json.value("code", ""), c.code) << end.body;
      // Still recording, and refusing lines after an end recorded elsewhere, as before.
      EXPECT_EQ(world_.pipelines[before]->stops.load(), 0);
      EXPECT_EQ(world_.pipelines[before]->ends_coming.load(), 0);
      EXPECT_TRUE(srv_->FindLivePipeline(id));
    }();
  }
  // A folder put in the meetings folder by hand, its document without front matter.
  test::WriteFile(fs::path(store_->Root()) / "zz-bad" / "meeting.md", "just notes\n");
  auto bad = Do("POST", "/api/meetings/zz-bad/end");
  EXPECT_EQ(bad.status, 500) << bad.body;
  EXPECT_EQ(bad.json, (base::JSON{{"error", "parse meeting zz-bad: missing frontmatter"}})) << bad.body;
}

// A delete as the ordinary user the service runs as is whole or not at all
// where that can be known: with the meetings folder made read-only, or a
// folder inside the meeting that cannot be emptied, it answers 409
// "meeting_not_removable" with the reason, paths named from the meetings
// folder, every file of the meeting stays and the meeting stays listed and
// readable. A removal that fails part way for a reason no look ahead shows
// (the user locks a folder as the delete reaches it) answers 200 with what
// stays where: the meeting is gone from the list, and what is left of it is
// the leftover the list shows. One that removed nothing (the first folder
// locked, and the meetings folder too, so the meeting's folder cannot go
// back in place) says that none of its files could be removed.
TEST_F(Live, DeleteAnswersWholeOrNotAtAll) {
  namespace fs = std::filesystem;
  constexpr auto kReadOnly = fs::perms::owner_read | fs::perms::owner_exec;
  const fs::path root = store_->Root();
  struct Case {
    std::string name;
    std::function<void(const fs::path& folder)> lock;
    // What follows "delete meeting <id>: " in a refusal; none where the
    // user locks a folder as the delete reaches it instead.
    std::function<std::string(const std::string& id)> error;
    int lock_at = 2;  // which folder the delete reaches is locked; the first locks the meetings folder too
  };
  const Case cases[] = {
      {"the meetings folder read-only", [&](const fs::path&) { fs::permissions(root, kReadOnly); },
       [](const std::string& id) { return "rename " + id + " .deleted-"; }},
      {"a folder inside that cannot be emptied",
       [&](const fs::path& folder) {
         test::WriteFile(folder / "kept" / "notes.txt", "mine");
         fs::permissions(folder / "kept", kReadOnly);
       },
       [](const std::string& id) { return "cannot empty " + id + "/kept: Permission denied"; }},
      {"a folder locked as the delete reaches it, after others went",
       [&](const fs::path& folder) {
         test::WriteFile(folder / "a" / "one.txt", "1");
         test::WriteFile(folder / "b" / "two.txt", "2");
       },
       nullptr},
      {"the first folder locked as the delete reaches it, and the meetings folder",
       [&](const fs::path& folder) {
         test::WriteFile(folder / "a" / "one.txt", "1");
         test::WriteFile(folder / "b" / "two.txt", "2");
       },
       nullptr, 1},
  };
  const auto user = test::OrdinaryUser();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      const std::string id = NewMeeting();
      AppendLine(id, "xin chào");
      ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
      const fs::path folder = root / id;
      test::WriteFile(folder / "audio.wav", "RIFF....WAVE");
      const std::string doc = test::ReadFile(folder / "meeting.md");
      const std::string lines = test::ReadFile(folder / "utterances.jsonl");
      c.lock(folder);
      test::GiveTo(dir_.Path(), user);
      std::string aside, locked;
      int folders = 0;
      store_->OnDeleteStep([&](meeting::Store::DeleteStep step, std::string_view path) {
        if (step == meeting::Store::DeleteStep::kMovedAside) aside = std::string(path);
        if (c.error || step != meeting::Store::DeleteStep::kRemoving) return;
        if ((path == aside + "/a" || path == aside + "/b") && ++folders == c.lock_at) {
          locked = std::string(path.substr(aside.size() + 1));
          fs::permissions(root / path, kReadOnly);
          if (c.lock_at == 1) fs::permissions(root, kReadOnly);
        }
      });
      Answer del, list, get, transcript, leftovers;
      const auto why = test::RunAs(user, [&] {
        del = Do("DELETE", "/api/meetings/" + id);
        list = Do("GET", "/api/meetings");
        get = Do("GET", "/api/meetings/" + id);
        transcript = Do("GET", "/api/meetings/" + id + "/transcript");
        leftovers = Do("GET", "/api/library/leftovers");
      });
      store_->OnDeleteStep(nullptr);
      if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
      fs::permissions(root, fs::perms::owner_all);
      std::vector<std::string> listed;
      if (list.json.is_array()) {
        for (const auto& m : list.json) listed.push_back(m.value("id", ""));
      }
      if (c.error) {
        EXPECT_EQ(del.status, 409) << del.body;
        EXPECT_EQ(del.json.value("code", ""), "meeting_not_removable");
        EXPECT_THAT(del.json.value("error", ""), ::testing::StartsWith("delete meeting " + id + ": " + c.error(id)));
        EXPECT_THAT(del.json.value("error", ""), ::testing::HasSubstr("Permission denied"));
        EXPECT_EQ(test::ReadFile(folder / "meeting.md"), doc);
        EXPECT_EQ(test::ReadFile(folder / "utterances.jsonl"), lines);
        EXPECT_EQ(test::ReadFile(folder / "audio.wav"), "RIFF....WAVE");
        EXPECT_THAT(listed, ::testing::Contains(id));
        EXPECT_EQ(get.status, 200);
        EXPECT_EQ(transcript.status, 200);
        EXPECT_EQ(leftovers.body, "{\"leftovers\":[]}\n");
        return;
      }
      ASSERT_FALSE(locked.empty()) << "the delete never reached the folders";
      const std::string file = locked == "a" ? "one.txt" : "two.txt";
      const std::string reason = "remove " + aside + "/" + locked + "/" + file + ": Permission denied";
      const base::JSON leftover{{"path", (root / aside).string()}, {"error", reason}};
      const std::string message =
          c.lock_at == 1
              ? "meeting " + id + " is gone from the meeting list, but none of its files could be removed (" + reason +
                    "): they all stay in the meetings folder as " + aside + ", shown above the meeting list"
              : "meeting " + id + " is deleted, but not all of its files could be removed (" + reason +
                    "): what is left of it stays in the meetings folder as " + aside + ", shown above the meeting list";
      EXPECT_EQ(del.status, 200) << del.body;
      EXPECT_EQ(del.json,
                (base::JSON{{"status", "deleted_with_leftover"}, {"message", message}, {"leftover", leftover}}));
      EXPECT_THAT(listed, ::testing::Not(::testing::Contains(id)));
      EXPECT_EQ(get.status, 404);
      EXPECT_EQ(transcript.status, 404);
      EXPECT_EQ(leftovers.json, (base::JSON{{"leftovers", {leftover}}}));
      EXPECT_FALSE(fs::exists(folder));
      fs::permissions(root / aside / locked, fs::perms::owner_all);
      EXPECT_TRUE(store_->Leftovers().empty()) << "the leftover goes once the user allows it";
    }();
  }
}

// The paths below dir, relative to it.
std::set<std::string> NamesBelow(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(fs::relative(it->path(), dir).string());
  }
  return out;
}

// A delete of a meeting with something mounted inside its folder (a folder
// from elsewhere bound there, a disk) answers 409 "meeting_not_removable"
// with the reason before anything moves: what the mount shows, the folder
// bound there and the meeting stay whole, and the meeting stays listed.
TEST_F(Live, ADeleteOfAMeetingWithAMountInsideIsRefused) {
  namespace fs = std::filesystem;
  const fs::path root = store_->Root();
  for (const auto& kind : test::MountKinds()) {
    SCOPED_TRACE(kind.name);
    const std::string id = NewMeeting();
    AppendLine(id, "xin chào");
    ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
    const fs::path folder = root / id;
    fs::create_directories(folder / "usb");
    const fs::path outside = dir_.Path() / "outside";
    test::WriteFile(outside / "theirs.txt", "theirs");
    const std::string doc = test::ReadFile(folder / "meeting.md");
    const std::string lines = test::ReadFile(folder / "utterances.jsonl");
    Answer del, list;
    std::set<std::string> mounted, after;
    const auto why = test::WithMountsOfItsOwn([&] {
      const auto made = kind.mount(folder / "usb", outside);
      ASSERT_TRUE(made.empty()) << made;
      mounted = NamesBelow(folder / "usb");
      del = Do("DELETE", "/api/meetings/" + id);
      list = Do("GET", "/api/meetings");
      after = NamesBelow(folder / "usb");
    });
    if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
    EXPECT_EQ(del.status, 409) << del.body;
    EXPECT_EQ(del.json.value("code", ""), "meeting_not_removable");
    EXPECT_EQ(del.json.value("error", ""),
              "delete meeting " + id + ": cannot remove " + id +
                  "/usb, a folder with another disk or folder mounted on it: " + std::strerror(EBUSY));
    ASSERT_FALSE(mounted.empty());
    EXPECT_EQ(after, mounted);
    EXPECT_EQ(test::ReadFile(outside / "theirs.txt"), "theirs");
    EXPECT_EQ(test::ReadFile(folder / "meeting.md"), doc);
    EXPECT_EQ(test::ReadFile(folder / "utterances.jsonl"), lines);
    std::vector<std::string> listed;
    if (list.json.is_array()) {
      for (const auto& m : list.json) listed.push_back(m.value("id", ""));
    }
    EXPECT_THAT(listed, ::testing::Contains(id));
    EXPECT_EQ(Do("DELETE", "/api/meetings/" + id).status, 204) << "once the mount is gone";
    fs::remove_all(outside);
  }
}

// A disk or a folder from elsewhere mounted on the folder a delete has just
// moved aside is never emptied: the delete answers 200
// "deleted_with_leftover", saying that none of the meeting's files could be
// removed and where they stay; what the mount shows stays whole, the
// meeting is gone from the list and the folder is listed as a leftover.
TEST_F(Live, AMountOnTheFolderADeleteMovedAsideIsNeverEmptied) {
  namespace fs = std::filesystem;
  const fs::path root = store_->Root();
  for (const auto& kind : test::MountKinds()) {
    SCOPED_TRACE(kind.name);
    const std::string id = NewMeeting();
    AppendLine(id, "xin chào");
    ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
    const fs::path folder = root / id;
    const std::string doc = test::ReadFile(folder / "meeting.md");
    const auto files = NamesBelow(folder);
    const fs::path outside = dir_.Path() / "outside";
    test::WriteFile(outside / "theirs.txt", "theirs");
    std::string aside;
    std::set<std::string> mounted, after;
    store_->OnDeleteStep([&](meeting::Store::DeleteStep step, std::string_view path) {
      if (step != meeting::Store::DeleteStep::kMovedAside) return;
      aside = std::string(path);
      const auto made = kind.mount(root / aside, outside);
      ASSERT_TRUE(made.empty()) << made;
      mounted = NamesBelow(root / aside);
    });
    Answer del, list, leftovers;
    const auto why = test::WithMountsOfItsOwn([&] {
      del = Do("DELETE", "/api/meetings/" + id);
      list = Do("GET", "/api/meetings");
      leftovers = Do("GET", "/api/library/leftovers");
      after = NamesBelow(root / aside);
    });
    store_->OnDeleteStep(nullptr);
    if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
    ASSERT_FALSE(mounted.empty()) << "nothing was mounted";
    EXPECT_EQ(after, mounted) << "removed inside the mount";
    EXPECT_EQ(test::ReadFile(outside / "theirs.txt"), "theirs");
    const std::string reason = "remove " + aside + ": " + std::strerror(EBUSY);
    const base::JSON leftover{{"path", (root / aside).string()}, {"error", reason}};
    const std::string message = "meeting " + id + " is gone from the meeting list, but none of its files could be " +
                                "removed (" + reason + "): they all stay in the meetings folder as " + aside +
                                ", shown above the meeting list";
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(del.json,
              (base::JSON{{"status", "deleted_with_leftover"}, {"message", message}, {"leftover", leftover}}));
    std::vector<std::string> listed;
    if (list.json.is_array()) {
      for (const auto& m : list.json) listed.push_back(m.value("id", ""));
    }
    EXPECT_THAT(listed, ::testing::Not(::testing::Contains(id)));
    EXPECT_EQ(leftovers.json, (base::JSON{{"leftovers", {leftover}}}));
    // Beneath the mount, every file of the meeting is still there.
    EXPECT_EQ(NamesBelow(root / aside), files);
    EXPECT_EQ(test::ReadFile(root / aside / "meeting.md"), doc);
    EXPECT_TRUE(store_->Leftovers().empty()) << "the leftover goes once the mount is gone";
    EXPECT_FALSE(fs::exists(root / aside));
    fs::remove_all(outside);
  }
}

// A damaged transcript line (torn by a crash, edited by hand) is skipped and
// the other lines are answered, live and refined alike; "best" answers the
// live lines when the refined transcript cannot be read at all, as does the
// export.
TEST_F(Live, DamagedTranscriptLinesAreSkipped) {
  auto line = [](int64_t seq, std::string_view text) {
    return fmt::format("{{\"seq\":{},\"at\":\"2024-05-01T09:00:00Z\",\"text\":\"{}\"}}\n", seq, text);
  };
  const std::string torn = R"({"seq":2,"at":"2024-05-01T09:0)"
                           "\n";
  struct Case {
    std::string name;
    std::string live;
    std::string refined;  // empty: none
    std::string query;
    std::string source;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"a torn live line", line(1, "một") + torn + line(3, "ba"), "", "", "live", {"một", "ba"}},
      {"a torn refined line",
       line(1, "một"),
       line(1, "uno") + torn + line(3, "tres"),
       "?source=v2",
       "v2",
       {"uno", "tres"}},
      {"a torn refined line, best",
       line(1, "một"),
       line(1, "uno") + torn + line(3, "tres"),
       "?source=best",
       "v2",
       {"uno", "tres"}},
      {"a refined transcript that cannot be read, best",
       line(1, "một") + torn + line(3, "ba"),
       line(1, "uno") + line(2, std::string(5 << 20, 'x')),
       "?source=best",
       "live",
       {"một", "ba"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    [&] {
      const std::string id = NewMeeting();
      ASSERT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
      test::WriteFile(store_->Dir(id) + "/utterances.jsonl", c.live);
      if (!c.refined.empty()) test::WriteFile(store_->Dir(id) + "/utterances.v2.jsonl", c.refined);
      auto a = Do("GET", "/api/meetings/" + id + "/transcript" + c.query);
      ASSERT_EQ(a.status, 200) << a.body.substr(0, 300);
      EXPECT_EQ(a.json["source"], c.source);
      std::vector<std::string> texts;
      for (const auto& u : a.json["utterances"]) texts.push_back(u.value("text", ""));
      EXPECT_EQ(texts, c.texts);
      auto exported = Do("GET", "/api/meetings/" + id + "/export?format=txt");
      ASSERT_EQ(exported.status, 200) << exported.body.substr(0, 300);
      for (const auto& t : c.texts) EXPECT_THAT(exported.body, ::testing::HasSubstr(t));
    }();
  }
}

// An end that arrives while the start is still building its pipeline: the
// pipeline is stopped as soon as it is in the table, not left recording.
TEST_F(Live, EndDuringStartStopsThePipeline) {
  HeldStart held;
  HoldStart("race", held);
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(MeetingCount(), 1u);
  EXPECT_EQ(Do("POST", "/api/meetings/" + held.id + "/end").status, 200);
  held.Finish();
  ASSERT_EQ(world_.pipelines.size(), 1u);
  EXPECT_EQ(world_.pipelines[0]->stops.load(), 1);
  EXPECT_EQ(srv_->LivePipelineCount(), 0u);
}

// Meetings recorded by the real pipeline (over fake sources and engine) into
// the real files of the store.
class LiveRecording : public ServerFixture {
 protected:
  using FakeEngine = pipeline::testing::FakeEngine;
  FakeWorld world_;
  FakeEngine::Script script_;           // of the engines made from now on
  std::shared_ptr<FakeEngine> engine_;  // the last one made
  // Runs in an end between the record of the meeting's end and the stop of its pipeline.
  std::function<void(std::string_view id)> after_end_recorded_;
  // The translator of the translated meetings started from now on (none when null).
  std::shared_ptr<translate::Translator> translator_;

  void SetUp() override {
    Server::Options opts;
    opts.factories = world_.Factories();
    opts.factories.new_engine = [this](std::string_view,
                                       const config::Config&) -> base::Result<std::shared_ptr<stt::StreamEngine>> {
      engine_ = std::make_shared<FakeEngine>(script_);
      return engine_;
    };
    opts.factories.start_pipeline = pipeline::StartPipeline;
    opts.factories.new_translator = [this](const config::Config&,
                                           std::string_view) -> base::Result<std::shared_ptr<translate::Translator>> {
      if (!translator_) return base::Fail(base::Error::New("no translator in tests"));
      return translator_;
    };
    opts.after_end_recorded = [this](std::string_view id) {
      if (after_end_recorded_) after_end_recorded_(id);
    };
    Build(std::move(opts));
  }

  std::vector<std::string> LiveTexts(const std::string& id) {
    std::vector<std::string> texts;
    auto page = store_->ReadSince(id, 0);
    if (page) {
      for (const auto& u : page->lines) texts.push_back(u.text);
    }
    return texts;
  }
};

// Every line said before a meeting's end is kept: the lines stored before
// the end, a line the engine finishes while the end is being made (its
// record saved, the recording not yet stopped), and the last lines the
// engine gives while it drains.
TEST_F(LiveRecording, LinesFinishedWhileTheMeetingEndsAreKept) {
  script_.on_drain = {pipeline::testing::Final("the last words")};
  auto started = Do("POST", "/api/meetings", R"({"title":"Standup","engine":"fake"})");
  ASSERT_EQ(started.status, 200) << started.body;
  ASSERT_FALSE(started.json.contains("capture_error")) << started.body;
  const std::string id = started.json["id"];
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(engine_->Emit(pipeline::testing::Final("before the end")));
  bool reached = false;
  after_end_recorded_ = [&](std::string_view ending) {
    reached = true;
    EXPECT_EQ(ending, id);
    auto m = store_->Get(id);
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    EXPECT_TRUE(m->ended_at.has_value()) << "the end is on record";
    EXPECT_TRUE(engine_->Emit(pipeline::testing::Final("while it ends")));
    // Taken only once the line before it was stored or dropped.
    stt::Result partial;
    partial.text = "partial";
    EXPECT_TRUE(engine_->Emit(partial));
  };
  auto ended = Do("POST", "/api/meetings/" + id + "/end");
  EXPECT_EQ(ended.status, 200) << ended.body;
  EXPECT_TRUE(reached);
  EXPECT_EQ(srv_->LivePipelineCount(), 0u);
  EXPECT_EQ(LiveTexts(id), (std::vector<std::string>{"before the end", "while it ends", "the last words"}));
}

// While a meeting records, the transcript answer shows the lines its engine
// has handed over and its translator has not translated yet after the
// stored ones ("waiting"), numbered as the store will number them; once
// stored they come as any line does, by cursor, and wait no more.
TEST_F(LiveRecording, LinesWaitingForTheirTranslationAreShown) {
  pipeline::testing::HeldChatServer chat;
  translator_ = chat.Translator();
  auto started = Do("POST", "/api/meetings", R"({"title":"Standup","engine":"fake","translate_to":"de"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json["id"];
  ASSERT_TRUE(engine_);
  ASSERT_TRUE(engine_->Emit(pipeline::testing::Final("one")));
  ASSERT_TRUE(chat.WaitForRequests(1));
  ASSERT_TRUE(engine_->Emit(pipeline::testing::Final("two")));
  Answer a;
  EXPECT_TRUE(test::WaitUntil([&] {
    a = Do("GET", "/api/meetings/" + id + "/transcript");
    return a.json.contains("waiting") && a.json["waiting"].size() == 2;
  })) << a.body;
  EXPECT_TRUE(a.json["utterances"].is_null()) << a.body;
  std::vector<std::pair<int64_t, std::string>> waiting;
  for (const auto& u : a.json["waiting"]) waiting.emplace_back(u["seq"].get<int64_t>(), base::JSONString(u, "text"));
  EXPECT_EQ(waiting, (std::vector<std::pair<int64_t, std::string>>{{1, "one"}, {2, "two"}}));
  EXPECT_EQ(a.json["waiting"][0].value("lang", ""), "de");

  chat.Release();
  chat.Release();
  EXPECT_TRUE(test::WaitUntil([&] { return LiveTexts(id).size() == 2; }));
  a = Do("GET", "/api/meetings/" + id + "/transcript?cursor=0");
  EXPECT_FALSE(a.json.contains("waiting")) << a.body;
  ASSERT_EQ(a.json["utterances"].size(), 2u) << a.body;
  EXPECT_EQ(a.json["utterances"][0]["seq"], 1);
  EXPECT_EQ(a.json["utterances"][0]["translated"], "[de] one");
  EXPECT_EQ(a.json["utterances"][1]["seq"], 2);
  EXPECT_EQ(a.json["utterances"][1]["translated"], "[de] two");
  EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
}

// An end asked while the disk is full cannot be saved: the answer says so,
// and the meeting goes on recording as before (no end time, its pipeline
// running, the recording's fault reported). Once space is freed, an end asked
// again ends it, and its recording runs whole to that end: the stretch the
// full disk kept out is filled with silence.
TEST_F(LiveRecording, EndOnAFullDiskKeepsRecordingUntilAnEndThatCanBeSaved) {
  namespace fs = std::filesystem;
  const fs::path root = store_->Root();
  const auto why = test::OnSmallDisk(root, 1 << 20, [&] {
    const auto before_start = std::chrono::steady_clock::now();
    auto started = Do("POST", "/api/meetings", R"({"title":"Full disk","engine":"fake"})");
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_FALSE(started.json.contains("capture_error")) << started.body;
    const std::string id = started.json["id"];
    const fs::path wav = root / id / "audio.wav";
    auto size_of = [](const fs::path& p) {
      std::error_code ec;
      const auto n = fs::file_size(p, ec);
      return ec ? uint64_t{0} : uint64_t(n);
    };
    auto fault = [&] { return Do("GET", "/api/meetings/" + id + "/levels").json.value("capture_error_kind", ""); };
    ASSERT_TRUE(test::WaitUntil([&] { return size_of(wav) > 44 + 16000; })) << "nothing was recorded";

    ASSERT_GT(test::FillDisk(root / "filler"), 0u);
    ASSERT_TRUE(test::WaitUntil([&] { return fault() == "write_failed"; })) << "the full disk was not reported";
    auto refused = Do("POST", "/api/meetings/" + id + "/end");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(refused.json.value("code", ""), "end_not_saved") << refused.body;
    EXPECT_EQ(refused.json.value("error", ""), "can't save the end of the meeting: No space left on device")
        << refused.body;
    // Still recording, as before.
    auto doc = Do("GET", "/api/meetings/" + id);
    EXPECT_EQ(doc.status, 200) << doc.body;
    EXPECT_FALSE(doc.json.contains("ended_at")) << doc.body;
    EXPECT_EQ(doc.json.value("capture_error_kind", ""), "write_failed") << doc.body;
    auto levels = Do("GET", "/api/meetings/" + id + "/levels");
    EXPECT_EQ(levels.status, 200) << levels.body;
    EXPECT_EQ(srv_->LivePipelineCount(), 1u);
    // The full disk lasts a while.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    fs::remove(root / "filler");
    EXPECT_TRUE(test::WaitUntil([&] { return fault().empty(); })) << fault();
    const auto t1 = std::chrono::steady_clock::now();
    auto ended = Do("POST", "/api/meetings/" + id + "/end");
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_EQ(ended.status, 200) << ended.body;
    EXPECT_EQ(srv_->LivePipelineCount(), 0u);
    doc = Do("GET", "/api/meetings/" + id);
    EXPECT_TRUE(doc.json.contains("ended_at")) << doc.body;
    EXPECT_FALSE(doc.json.contains("capture_error")) << doc.body;

    const std::string audio = test::ReadFile(wav);
    ASSERT_GT(audio.size(), 44u);
    auto le32 = [&](size_t off) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v |= uint32_t(uint8_t(audio[off + i])) << (8 * i);
      return v;
    };
    EXPECT_EQ(le32(40), audio.size() - 44) << "the header counts every sample";
    const double seconds = double(audio.size() - 44) / 32000.0;
    EXPECT_GE(seconds, std::chrono::duration<double>(t1 - t0).count() - 0.3);
    EXPECT_LE(seconds, std::chrono::duration<double>(t2 - before_start).count() + 0.3);
    srv_->Shutdown();
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A meeting started on a disk that has room for its document and none for
// its recording: the start says the recording cannot be written
// ("write_failed"), not that the engine failed, whatever room is left.
TEST_F(LiveRecording, AStartThatCannotWriteItsRecordingIsAWriteFailure) {
  namespace fs = std::filesystem;
  const fs::path root = store_->Root();
  const auto why = test::OnSmallDisk(root, 1 << 20, [&] {
    int write_failures = 0;
    for (uint64_t free = 0; free <= 32 << 10; free += 4096) {
      SCOPED_TRACE(fmt::format("{} bytes free", free));
      fs::remove(root / "filler");
      const uint64_t taken = test::FillDisk(root / "filler");
      fs::resize_file(root / "filler", taken > free ? taken - free : 0);
      auto started = Do("POST", "/api/meetings", R"({"title":"Full disk","engine":"fake"})");
      fs::remove(root / "filler");
      if (started.status != 200) continue;  // no room for the meeting itself
      const std::string id = started.json.value("id", "");
      if (started.json.contains("capture_error")) {
        ++write_failures;
        EXPECT_EQ(started.json.value("capture_error_kind", ""), "write_failed") << started.body;
        EXPECT_TRUE(started.json.value("capture_error", "").ends_with("No space left on device")) << started.body;
        auto doc = Do("GET", "/api/meetings/" + id);
        EXPECT_EQ(doc.json.value("capture_error_kind", ""), "write_failed") << doc.body;
      }
      EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
      EXPECT_TRUE(store_->Delete(id).has_value());
    }
    EXPECT_GT(write_failures, 0) << "no start found room for its document and none for its recording";
    srv_->Shutdown();
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

TEST_F(Live, ShutdownStopsEveryPipeline) {
  ASSERT_EQ(Start({{"title", "a"}, {"engine", "fake"}}).status, 200);
  ASSERT_EQ(Start({{"title", "b"}, {"engine", "fake"}, {"source", "system"}}).status, 200);
  EXPECT_EQ(srv_->LivePipelineCount(), 2u);
  srv_->Shutdown();
  EXPECT_EQ(srv_->LivePipelineCount(), 0u);
  for (auto& p : world_.pipelines) EXPECT_EQ(p->stops.load(), 1);
  // No end time is written.
  auto list = store_->List();
  ASSERT_TRUE(list.has_value());
  for (auto& m : *list) EXPECT_TRUE(m.Active());
}

TEST_F(Live, Devices) {
  auto d = Do("GET", "/api/devices");
  EXPECT_EQ(d.body, "[{\"ID\":\"6d6963\",\"Name\":\"mic\",\"IsDefault\":true}]\n");
  srv_->MutableFactories().devices = [](const base::Ctx&) -> base::Result<base::JSON> {
    return base::Fail(base::Error::New("no server"));
  };
  world_.system_supported = false;
  EXPECT_EQ(Do("GET", "/api/devices").body, "null\n");
  auto s = Do("GET", "/api/audio/sources");
  EXPECT_EQ(s.body, "{\"mic_devices\":null,\"system\":{\"supported\":false,\"reason\":\"no loopback here\"}}\n");
}

// Polling levels and the transcript while the source switches and the meeting
// ends (run under ThreadSanitizer too).
TEST_F(Live, PollingDuringSwitchAndEnd) {
  auto a = Start({{"title", "t"}, {"engine", "fake"}, {"source", "both"}});
  std::string id = a.json["id"];
  std::atomic<bool> stop{false};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 3; ++i) {
    pollers.emplace_back([&] {
      while (!stop) {
        auto lv = Do("GET", "/api/meetings/" + id + "/levels");
        EXPECT_TRUE(lv.status == 200 || lv.status == 404);
        auto tr = Do("GET", "/api/meetings/" + id + "/transcript?cursor=0");
        EXPECT_EQ(tr.status, 200);
      }
    });
  }
  for (int i = 0; i < 5; ++i) {
    auto sw = Do("POST", "/api/meetings/" + id + "/source", i % 2 ? R"({"source":"mic"})" : R"({"source":"both"})");
    EXPECT_EQ(sw.status, 200) << sw.body;
    AppendLine(id, "line");
  }
  EXPECT_EQ(Do("POST", "/api/meetings/" + id + "/end").status, 200);
  stop = true;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(srv_->LivePipelineCount(), 0u);
}

TEST(EngineFactory, NamesAndKeys) {
  config::Config cfg;
  EXPECT_EQ(FindCloudEngine("Deepgram"), nullptr);
  ASSERT_NE(FindCloudEngine("gladia"), nullptr);
  std::vector<std::string> ids;
  for (const auto& row : CloudEngines()) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"soniox", "deepgram", "elevenlabs", "speechmatics", "gladia"}));
  for (const auto& row : CloudEngines()) {
    auto e = NewEngine(row.id, cfg);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(IsMissingKey(e.error())) << row.id;
    EXPECT_EQ(e.error().Message(), row.label + " API key is not set — add it in Settings → Transcription.");
  }
  cfg.whisper_url = "http://127.0.0.1:9";
  for (std::string name : {"", "whisper"}) {
    auto w = NewEngine(name, cfg);
    ASSERT_TRUE(w.has_value()) << name;
    EXPECT_NE(dynamic_cast<stt::WhisperEngine*>(w->get()), nullptr) << name;
  }
  cfg.engine = "deepgram";
  auto from_settings = NewEngine("", cfg);
  ASSERT_FALSE(from_settings.has_value());
  EXPECT_TRUE(IsMissingKey(from_settings.error()));
  cfg.soniox.api_key = "key";
  auto soniox = NewEngine("soniox", cfg);
  ASSERT_TRUE(soniox.has_value());
  EXPECT_NE(dynamic_cast<stt::SonioxEngine*>(soniox->get()), nullptr);
  auto unknown = NewEngine("vosk", cfg);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), R"(unknown stt engine "vosk")");
  EXPECT_FALSE(IsMissingKey(unknown.error()));
}

TEST(EngineFactory, CloudRowsBuildOneEngineForLiveBatchAndTheKeyCheck) {
  struct Case {
    std::string id;
    std::function<void(config::Config&)> set_key;
    std::function<bool(stt::StreamEngine*)> is_kind;
  } cases[] = {
      {"deepgram", [](config::Config& c) { c.deepgram.api_key = "k"; },
       [](stt::StreamEngine* e) { return dynamic_cast<stt::DeepgramEngine*>(e) != nullptr; }},
      {"elevenlabs", [](config::Config& c) { c.elevenlabs.api_key = "k"; },
       [](stt::StreamEngine* e) { return dynamic_cast<stt::ElevenLabsEngine*>(e) != nullptr; }},
      {"speechmatics", [](config::Config& c) { c.speechmatics.api_key = "k"; },
       [](stt::StreamEngine* e) { return dynamic_cast<stt::SpeechmaticsEngine*>(e) != nullptr; }},
      {"gladia", [](config::Config& c) { c.gladia.api_key = "k"; },
       [](stt::StreamEngine* e) { return dynamic_cast<stt::GladiaEngine*>(e) != nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    config::Config cfg;
    c.set_key(cfg);
    const CloudEngine* row = FindCloudEngine(c.id);
    ASSERT_NE(row, nullptr);
    auto live = NewEngine(c.id, cfg);
    ASSERT_TRUE(live.has_value()) << live.error().Message();
    auto batch = row->batch(cfg);
    ASSERT_TRUE(batch.has_value()) << batch.error().Message();
    EXPECT_TRUE(c.is_kind(live->get()));
    EXPECT_TRUE(c.is_kind(dynamic_cast<stt::StreamEngine*>(batch->get())))
        << "the batch engine is the same kind of engine as the live one";
    EXPECT_TRUE(row->verify != nullptr);
  }
}

TEST(TranslatorFactory, ProviderChecks) {
  config::Config cfg;
  cfg.translate.provider = "none";
  auto none = BuildTranslator(cfg, "m");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::IsError(none.error(), kErrNoTranslationProvider));
  cfg.translate.provider = "google";
  EXPECT_EQ(BuildTranslator(cfg, "m").error().Message(),
            "Google Translate API key is not set — add it in Settings → Translation");
  cfg.translate.google.api_key = "g-key";
  auto google = BuildTranslator(cfg, "m");
  ASSERT_TRUE(google.has_value());
  auto* g = dynamic_cast<translate::GoogleTranslator*>(google->get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->api_key, "g-key");
  EXPECT_EQ(g->endpoint, "");

  cfg.translate.provider = "llm";
  EXPECT_EQ(BuildTranslator(cfg, "m").error().Message(),
            "the AI model provider isn't set up — add its API key in Settings → Translation");
  cfg.llm.base_url = "http://127.0.0.1:9/v1";
  cfg.llm.api_key = "k";
  cfg.llm.fast_model = "fast";
  cfg.llm.strong_model = "strong";
  cfg.translate.live_model = "live";
  cfg.translate.batch_model = "batch";
  auto live = BuildTranslator(cfg, "live");
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(dynamic_cast<translate::LLMTranslator*>(live->get())->model, "fast");
  auto batch = BuildTranslator(cfg, "batch");
  EXPECT_EQ(dynamic_cast<translate::LLMTranslator*>(batch->get())->model, "strong");
  cfg.translate.live_model = "batch";
  auto same = BuildTranslator(cfg, "batch");
  EXPECT_EQ(dynamic_cast<translate::LLMTranslator*>(same->get())->model, "fast");

  for (std::string provider : {"ollama", "", "other"}) {
    cfg.translate.provider = provider;
    cfg.translate.host = "http://127.0.0.1:11434";
    auto o = BuildTranslator(cfg, "gemma");
    ASSERT_TRUE(o.has_value()) << provider;
    auto* ot = dynamic_cast<translate::OllamaTranslator*>(o->get());
    ASSERT_NE(ot, nullptr);
    EXPECT_EQ(ot->model, "gemma");
    EXPECT_EQ(ot->host, "http://127.0.0.1:11434");
  }
}

}  // namespace
}  // namespace parlox::server

#include "batch/batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "audio/wav.h"
#include "fakes/fake_server.h"
#include "levels/levels.h"
#include "stt/whisper.h"

namespace parlox::batch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FakeEngine : public stt::BatchEngine {
 public:
  std::vector<meeting::Utterance> lines;
  std::optional<base::Error> err;
  std::string got_path;
  stt::Options got_opts;
  int calls = 0;
  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx&, const std::string& path,
                                                               const stt::Options& opts) override {
    ++calls;
    got_path = path;
    got_opts = opts;
    if (err) return base::Fail(*err);
    return lines;
  }
};

class FakeTranslator : public translate::Translator {
 public:
  std::vector<std::pair<std::string, std::string>> calls;  // text, target
  bool fail = false;
  bool saw_deadline = true;
  base::Result<std::string> Translate(const base::Ctx& ctx, std::string_view text, std::string_view target) override {
    calls.emplace_back(std::string(text), std::string(target));
    if (!ctx->Deadline()) saw_deadline = false;
    if (fail) return base::Fail(base::Error::New("translator down"));
    return "[" + std::string(target) + "] " + std::string(text);
  }
};

meeting::Utterance Line(std::string text, stt::Duration at, std::optional<stt::Duration> end = std::nullopt,
                        std::string translated = "") {
  meeting::Utterance u;
  u.Text = std::move(text);
  u.At = base::Time().Add(at);
  if (end) u.End = base::Time().Add(*end);
  u.Translated = std::move(translated);
  u.Speaker = "Speaker 1";
  return u;
}

class RefineTest : public ::testing::Test {
 protected:
  fs::path root;
  std::shared_ptr<meeting::Store> store;
  std::string id;
  base::Time start = base::Time::ParseRFC3339("2026-05-04T09:00:00Z").value();

  void SetUp() override {
    root = fs::temp_directory_path() / ("refine_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    store = meeting::NewStore(root.string()).value();
    auto m = store->Start("Weekly sync", start, meeting::StartOptions{.Lang = "en", .TranslateTo = "vi"});
    ASSERT_TRUE(m) << m.error().Message();
    id = m->ID;
  }
  void TearDown() override { fs::remove_all(root); }

  void End() { ASSERT_TRUE(store->End(id, start.Add(10min))); }
  void WriteAudio(size_t bytes = 32000) {
    const auto wav = audio::EncodeWAV(std::vector<uint8_t>(bytes, 0));
    std::ofstream(fs::path(store->Dir(id)) / "audio.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), wav.size());
  }
  // Microphone clearly louder for the first 20 s, the computer's audio after.
  void WriteLevels() {
    std::ofstream f(fs::path(store->Dir(id)) / "levels.jsonl");
    for (int i = 0; i < 400; ++i) {
      levels::Row r;
      r.T = i * 100;
      r.Mic = i < 200 ? 0.5 : 0.001;
      r.System = i < 200 ? 0.001 : 0.5;
      f << levels::FormatRow(r) << "\n";
    }
  }
};

TEST_F(RefineTest, ActiveMeetingAndMissingAudio) {
  FakeEngine engine;
  auto active = Refine(base::Background(), *store, id, &engine, nullptr);
  ASSERT_FALSE(active);
  EXPECT_TRUE(base::IsError(active.error(), ErrMeetingActive));
  EXPECT_EQ(active.error().Message(), "meeting is still active");
  EXPECT_TRUE(base::IsError(Refine(base::Background(), *store, id, nullptr, nullptr).error(), ErrMeetingActive));
  EXPECT_TRUE(base::IsError(CheckRefinable(*store, id).error(), ErrMeetingActive));
  End();
  auto no_audio = Refine(base::Background(), *store, id, &engine, nullptr);
  ASSERT_FALSE(no_audio);
  EXPECT_TRUE(base::IsError(no_audio.error(), meeting::ErrNoAudio));
  EXPECT_TRUE(base::IsError(no_audio.error(), ErrNoAudio));
  EXPECT_EQ(no_audio.error().Message(), "meeting has no audio recording");
  EXPECT_EQ(engine.calls, 0);
  EXPECT_TRUE(base::IsError(CheckRefinable(*store, "0123456789abcdef").error(), meeting::ErrNotFound));
  WriteAudio();
  EXPECT_TRUE(CheckRefinable(*store, id));
}

TEST_F(RefineTest, NoEngineWritesNothing) {
  End();
  WriteAudio();
  ASSERT_TRUE(Refine(base::Background(), *store, id, nullptr, nullptr));
  EXPECT_FALSE(fs::exists(fs::path(store->Dir(id)) / "utterances.v2.jsonl"));
}

TEST_F(RefineTest, LinesMoveOntoTheMeetingClockWithSourcesFromTheLevelFile) {
  End();
  WriteAudio();
  WriteLevels();
  FakeEngine engine;
  engine.lines = {Line("first", 12500ms, 15s), Line("second", 25s, 28s), Line("untimed end", 30s)};
  ASSERT_TRUE(Refine(base::Background(), *store, id, &engine, nullptr));
  EXPECT_EQ(engine.got_path, store->AudioPath(id).value());
  auto got = store->ReadBatchTranscript(id);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].At.FormatRFC3339Nano(), "2026-05-04T09:00:12.5Z");
  EXPECT_EQ((*got)[0].End->FormatRFC3339Nano(), "2026-05-04T09:00:15Z");
  EXPECT_EQ((*got)[0].Source, "mic");
  EXPECT_EQ((*got)[1].Source, "system");
  EXPECT_EQ((*got)[2].Source, "");
  EXPECT_FALSE((*got)[2].End.has_value());
  EXPECT_EQ((*got)[0].Seq, 1);
  EXPECT_EQ((*got)[2].Seq, 3);
  EXPECT_EQ((*got)[0].Speaker, "Speaker 1");
}

TEST_F(RefineTest, WithoutALevelFileEverySourceIsEmpty) {
  End();
  WriteAudio();
  FakeEngine engine;
  engine.lines = {Line("a", 1s, 2s)};
  ASSERT_TRUE(Refine(base::Background(), *store, id, &engine, nullptr));
  EXPECT_EQ(store->ReadBatchTranscript(id)->at(0).Source, "");
}

TEST_F(RefineTest, OptionsFromTheMeeting) {
  ASSERT_TRUE(store->UpdateDoc(id, [](meeting::Meeting& m) {
    m.Participants = {"Ann", "Bo", "Ann"};
    m.Guests = {meeting::Guest{.Name = "ann"}, meeting::Guest{.Name = "Cy"}};
    m.TwoWay = true;
    return base::Ok();
  }));
  End();
  WriteAudio();
  FakeEngine engine;
  ASSERT_TRUE(Refine(base::Background(), *store, id, &engine, nullptr));
  EXPECT_EQ(engine.got_opts.Lang, "en");
  EXPECT_EQ(engine.got_opts.TranslateTo, "vi");
  EXPECT_EQ(engine.got_opts.LanguageB, "vi");
  EXPECT_TRUE(engine.got_opts.TwoWay);
  EXPECT_EQ(engine.got_opts.Title, "Weekly sync");
  EXPECT_EQ(engine.got_opts.ContextTerms, (std::vector<std::string>{"Ann", "Bo", "Ann", "Cy"}));
  EXPECT_TRUE(store->ReadBatchTranscript(id)->empty()) << "no lines still gives a refined transcript";
  EXPECT_TRUE(fs::exists(fs::path(store->Dir(id)) / "utterances.v2.jsonl"));
}

TEST_F(RefineTest, TranslationsOneWayAndTwoWay) {
  End();
  WriteAudio();
  FakeEngine engine;
  engine.lines = {Line("Hello there", 1s, 2s), Line("Xin chào các bạn", 3s, 4s), Line("Done", 5s, 6s, "Xong")};
  FakeTranslator tr;
  ASSERT_TRUE(Refine(base::Background(), *store, id, &engine, &tr));
  EXPECT_EQ(tr.calls,
            (std::vector<std::pair<std::string, std::string>>{{"Hello there", "vi"}, {"Xin chào các bạn", "vi"}}));
  EXPECT_TRUE(tr.saw_deadline) << "each translation call is bounded in time";
  auto one_way = store->ReadBatchTranscript(id).value();
  EXPECT_EQ(one_way[0].Translated, "[vi] Hello there");
  EXPECT_EQ(one_way[2].Translated, "Xong");

  ASSERT_TRUE(store->UpdateDoc(id, [](meeting::Meeting& m) {
    m.TwoWay = true;
    return base::Ok();
  }));
  tr.calls.clear();
  ASSERT_TRUE(Refine(base::Background(), *store, id, &engine, &tr));
  EXPECT_EQ(tr.calls,
            (std::vector<std::pair<std::string, std::string>>{{"Hello there", "vi"}, {"Xin chào các bạn", "en"}}));
  auto two_way = store->ReadBatchTranscript(id).value();
  EXPECT_EQ(two_way[1].Translated, "[en] Xin chào các bạn");

  tr.fail = true;
  ASSERT_TRUE(Refine(base::Background(), *store, id, &engine, &tr));
  auto failed = store->ReadBatchTranscript(id).value();
  EXPECT_EQ(failed[0].Translated, "");
  EXPECT_EQ(failed[2].Translated, "Xong");
}

TEST_F(RefineTest, EngineErrorKeepsTheOldRefinedTranscript) {
  End();
  WriteAudio();
  FakeEngine engine;
  engine.lines = {Line("kept", 1s, 2s)};
  ASSERT_TRUE(Refine(base::Background(), *store, id, &engine, nullptr));
  engine.err = base::Error::New("soniox: unexpected status 500");
  auto st = Refine(base::Background(), *store, id, &engine, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "soniox: unexpected status 500");
  auto got = store->ReadBatchTranscript(id).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "kept");
}

TEST_F(RefineTest, EndToEndThroughAWhisperServer) {
  End();
  WriteAudio(32000 * 3);
  WriteLevels();
  fakes::FakeServer server;
  server.Route("POST", "/inference",
               fakes::Reply::Json(
                   R"({"segments":[{"start":0.0,"end":1.5,"text":" One"},{"start":1.5,"end":3.0,"text":" Two"}]})"));
  stt::WhisperEngine engine(server.BaseUrl());
  ASSERT_TRUE(Refine(base::Background(), *store, id, &engine, nullptr));
  auto got = store->ReadBatchTranscript(id).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].At.FormatRFC3339Nano(), "2026-05-04T09:00:01.5Z");
  EXPECT_EQ(got[1].Source, "mic");
  auto req = server.Requests()[0];
  EXPECT_EQ(req.FindPart("language")->data, "en");
  EXPECT_EQ(req.FindPart("file")->filename, "audio.wav");
}

}  // namespace
}  // namespace parlox::batch

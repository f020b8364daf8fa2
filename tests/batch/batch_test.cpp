#include "batch/batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "audio/wav.h"
#include "fakes/fake_server.h"
#include "levels/levels.h"
#include "stt/whisper.h"
#include "support/temp_dir.h"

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
  std::optional<audio::Info> got_info;  // the recording's header as the engine read it
  int calls = 0;
  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx&, const std::string& path,
                                                               const stt::Options& opts) override {
    ++calls;
    got_path = path;
    if (auto info = audio::ReadInfo(path)) got_info = *info;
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
  u.text = std::move(text);
  u.at = base::Time().Add(at);
  if (end) u.end = base::Time().Add(*end);
  u.translated = std::move(translated);
  u.speaker = "Speaker 1";
  return u;
}

class RefineTest : public ::testing::Test {
 protected:
  test::TempDir tmp_{"refine"};
  fs::path root_ = tmp_ / "meetings";
  std::shared_ptr<meeting::Store> store_;
  std::string id_;
  base::Time start_ = base::Time::ParseRFC3339("2026-05-04T09:00:00Z").value();

  void SetUp() override {
    store_ = meeting::NewStore(root_.string()).value();
    auto m = store_->Start("Weekly sync", start_, meeting::StartOptions{.lang = "en", .translate_to = "vi"});
    ASSERT_TRUE(m) << m.error().Message();
    id_ = m->id;
  }

  void End() { ASSERT_TRUE(store_->End(id_, start_.Add(10min))); }
  void WriteAudio(size_t bytes = 32000) {
    const auto wav = audio::EncodeWAV(std::vector<uint8_t>(bytes, 0));
    std::ofstream(fs::path(store_->Dir(id_)) / "audio.wav", std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), wav.size());
  }
  // Microphone clearly louder for the first 20 s, the computer's audio after.
  void WriteLevels() {
    std::ofstream f(fs::path(store_->Dir(id_)) / "levels.jsonl");
    for (int i = 0; i < 400; ++i) {
      levels::Row r;
      r.t = i * 100;
      r.mic = i < 200 ? 0.5 : 0.001;
      r.system = i < 200 ? 0.001 : 0.5;
      f << levels::FormatRow(r) << "\n";
    }
  }
};

TEST_F(RefineTest, ActiveMeetingAndMissingAudio) {
  FakeEngine engine;
  auto active = Refine(base::Background(), *store_, id_, &engine, nullptr);
  ASSERT_FALSE(active);
  EXPECT_TRUE(base::IsError(active.error(), kErrMeetingActive));
  EXPECT_EQ(active.error().Message(), "meeting is still active");
  EXPECT_TRUE(base::IsError(Refine(base::Background(), *store_, id_, nullptr, nullptr).error(), kErrMeetingActive));
  EXPECT_TRUE(base::IsError(CheckRefinable(*store_, id_).error(), kErrMeetingActive));
  End();
  auto no_audio = Refine(base::Background(), *store_, id_, &engine, nullptr);
  ASSERT_FALSE(no_audio);
  EXPECT_TRUE(base::IsError(no_audio.error(), meeting::kErrNoAudio));
  EXPECT_TRUE(base::IsError(no_audio.error(), kErrNoAudio));
  EXPECT_EQ(no_audio.error().Message(), "meeting has no audio recording");
  EXPECT_EQ(engine.calls, 0);
  EXPECT_TRUE(base::IsError(CheckRefinable(*store_, "0123456789abcdef").error(), meeting::kErrNotFound));
  WriteAudio();
  EXPECT_TRUE(CheckRefinable(*store_, id_));
}

// A recording whose writer died before its last header update (the header
// says 1 s, the file holds 1.5 s) reaches the engine with a header that
// covers every sample.
TEST_F(RefineTest, ShortHeaderIsRepairedBeforeTheEngineReadsTheRecording) {
  End();
  auto wav = audio::EncodeWAV(std::vector<uint8_t>(32000, 0));
  wav.resize(wav.size() + 16000, 0);
  const auto path = fs::path(store_->Dir(id_)) / "audio.wav";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
  FakeEngine engine;
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, nullptr));
  ASSERT_TRUE(engine.got_info.has_value());
  EXPECT_EQ(engine.got_info->data_size, 48000u);
  EXPECT_EQ(engine.got_info->riff_size, 48036u);
}

TEST_F(RefineTest, NoEngineWritesNothing) {
  End();
  WriteAudio();
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, nullptr, nullptr));
  EXPECT_FALSE(fs::exists(fs::path(store_->Dir(id_)) / "utterances.v2.jsonl"));
}

TEST_F(RefineTest, LinesMoveOntoTheMeetingClockWithSourcesFromTheLevelFile) {
  End();
  WriteAudio();
  WriteLevels();
  FakeEngine engine;
  engine.lines = {Line("first", 12500ms, 15s), Line("second", 25s, 28s), Line("untimed end", 30s)};
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, nullptr));
  EXPECT_EQ(engine.got_path, store_->AudioPath(id_).value());
  auto got = store_->ReadBatchTranscript(id_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].at.FormatRFC3339Nano(), "2026-05-04T09:00:12.5Z");
  EXPECT_EQ((*got)[0].end->FormatRFC3339Nano(), "2026-05-04T09:00:15Z");
  EXPECT_EQ((*got)[0].source, "mic");
  EXPECT_EQ((*got)[1].source, "system");
  EXPECT_EQ((*got)[2].source, "");
  EXPECT_FALSE((*got)[2].end.has_value());
  EXPECT_EQ((*got)[0].seq, 1);
  EXPECT_EQ((*got)[2].seq, 3);
  EXPECT_EQ((*got)[0].speaker, "Speaker 1");
}

TEST_F(RefineTest, WithoutALevelFileEverySourceIsEmpty) {
  End();
  WriteAudio();
  FakeEngine engine;
  engine.lines = {Line("a", 1s, 2s)};
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, nullptr));
  EXPECT_EQ(store_->ReadBatchTranscript(id_)->at(0).source, "");
}

TEST_F(RefineTest, OptionsFromTheMeeting) {
  ASSERT_TRUE(store_->UpdateDoc(id_, [](meeting::Meeting& m) {
    m.participants = {"Ann", "Bo", "Ann"};
    m.guests = {meeting::Guest{.name = "ann"}, meeting::Guest{.name = "Cy"}};
    m.two_way = true;
    return base::Ok();
  }));
  End();
  WriteAudio();
  FakeEngine engine;
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, nullptr));
  EXPECT_EQ(engine.got_opts.lang, "en");
  EXPECT_EQ(engine.got_opts.translate_to, "vi");
  EXPECT_EQ(engine.got_opts.language_b, "vi");
  EXPECT_TRUE(engine.got_opts.two_way);
  EXPECT_EQ(engine.got_opts.title, "Weekly sync");
  EXPECT_EQ(engine.got_opts.context_terms, (std::vector<std::string>{"Ann", "Bo", "Ann", "Cy"}));
  EXPECT_TRUE(store_->ReadBatchTranscript(id_)->empty()) << "no lines still gives a refined transcript";
  EXPECT_TRUE(fs::exists(fs::path(store_->Dir(id_)) / "utterances.v2.jsonl"));
}

TEST_F(RefineTest, TranslationsOneWayAndTwoWay) {
  End();
  WriteAudio();
  FakeEngine engine;
  engine.lines = {Line("Hello there", 1s, 2s), Line("Xin chào các bạn", 3s, 4s), Line("Done", 5s, 6s, "Xong")};
  FakeTranslator tr;
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, &tr));
  EXPECT_EQ(tr.calls,
            (std::vector<std::pair<std::string, std::string>>{{"Hello there", "vi"}, {"Xin chào các bạn", "vi"}}));
  EXPECT_TRUE(tr.saw_deadline) << "each translation call is bounded in time";
  auto one_way = store_->ReadBatchTranscript(id_).value();
  EXPECT_EQ(one_way[0].translated, "[vi] Hello there");
  EXPECT_EQ(one_way[2].translated, "Xong");

  ASSERT_TRUE(store_->UpdateDoc(id_, [](meeting::Meeting& m) {
    m.two_way = true;
    return base::Ok();
  }));
  tr.calls.clear();
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, &tr));
  EXPECT_EQ(tr.calls,
            (std::vector<std::pair<std::string, std::string>>{{"Hello there", "vi"}, {"Xin chào các bạn", "en"}}));
  auto two_way = store_->ReadBatchTranscript(id_).value();
  EXPECT_EQ(two_way[1].translated, "[en] Xin chào các bạn");

  tr.fail = true;
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, &tr));
  auto failed = store_->ReadBatchTranscript(id_).value();
  EXPECT_EQ(failed[0].translated, "");
  EXPECT_EQ(failed[2].translated, "Xong");
}

TEST_F(RefineTest, EngineErrorKeepsTheOldRefinedTranscript) {
  End();
  WriteAudio();
  FakeEngine engine;
  engine.lines = {Line("kept", 1s, 2s)};
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, nullptr));
  engine.err = base::Error::New("soniox: unexpected status 500");
  auto st = Refine(base::Background(), *store_, id_, &engine, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "soniox: unexpected status 500");
  auto got = store_->ReadBatchTranscript(id_).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "kept");
}

TEST_F(RefineTest, EndToEndThroughAWhisperServer) {
  End();
  WriteAudio(32000 * 3);
  WriteLevels();
  fakes::FakeServer server;
  server.Route("POST", "/inference",
               fakes::Reply::JSON(
                   R"({"segments":[{"start":0.0,"end":1.5,"text":" One"},{"start":1.5,"end":3.0,"text":" Two"}]})"));
  stt::WhisperEngine engine(server.BaseURL());
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, nullptr));
  auto got = store_->ReadBatchTranscript(id_).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].at.FormatRFC3339Nano(), "2026-05-04T09:00:01.5Z");
  EXPECT_EQ(got[1].source, "mic");
  auto req = server.Requests()[0];
  EXPECT_EQ(req.FindPart("language")->data, "en");
  EXPECT_EQ(req.FindPart("file")->filename, "audio.wav");
}

}  // namespace
}  // namespace parlox::batch

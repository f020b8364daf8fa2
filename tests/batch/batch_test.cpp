#include "batch/batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "audio/wav.h"
#include "fakes/fake_server.h"
#include "levels/levels.h"
#include "stt/whisper.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "translate/translate.h"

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
// covers every sample. An imported recording had no writer of this
// program's: the same bytes (a whole second of samples and half a second of
// something else after them) reach the engine as they came.
TEST_F(RefineTest, ShortHeaderIsRepairedBeforeTheEngineReadsTheRecording) {
  End();
  struct Case {
    const char* name;
    bool imported;
    uint32_t data_size;  // as the engine reads it
  } cases[] = {
      {"recorded here", false, 48000},
      {"imported", true, 32000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->UpdateDoc(id_, [&](meeting::Meeting& m) {
      m.imported = c.imported;
      return base::Ok();
    }));
    auto wav = audio::EncodeWAV(std::vector<uint8_t>(32000, 0));
    wav.resize(wav.size() + 16000, 0);
    const auto path = fs::path(store_->Dir(id_)) / "audio.wav";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
    FakeEngine engine;
    ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, nullptr));
    ASSERT_TRUE(engine.got_info.has_value());
    EXPECT_EQ(engine.got_info->data_size, c.data_size);
    EXPECT_EQ(engine.got_info->riff_size, c.data_size + 36);
  }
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

// Whatever blanks an engine leaves around its texts, refined lines are
// stored trimmed, as live ones are, and a blank one is no line.
TEST_F(RefineTest, LinesAreStoredTrimmedWhateverTheEngine) {
  End();
  WriteAudio();
  FakeEngine engine;
  engine.lines = {Line(" Hello there. ", 1s, 2s, " Xin chào. "), Line(" \n", 2s, 3s), Line("\tBye.\n", 3s, 4s)};
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, nullptr));
  auto got = store_->ReadBatchTranscript(id_).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "Hello there.");
  EXPECT_EQ(got[0].translated, "Xin chào.");
  EXPECT_EQ(got[1].text, "Bye.");
  EXPECT_EQ(got[1].seq, 2);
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

  // A failing translator: each line keeps the translation it had.
  tr.fail = true;
  auto kept = Refine(base::Background(), *store_, id_, &engine, &tr);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->translation.kept, 2);
  EXPECT_EQ(kept->translation.error, "translator down");
  auto failed = store_->ReadBatchTranscript(id_).value();
  EXPECT_EQ(failed[0].translated, "[vi] Hello there");
  EXPECT_EQ(failed[1].translated, "[en] Xin chào các bạn");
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
  server.Route(
      "POST", "/inference",
      fakes::Reply::JSON(R"j({"segments":[{"start":0.0,"end":1.5,"text":" [Company name] will sign on Monday."},)j"
                         R"j({"start":1.5,"end":3.0,"text":" The budget is approved (for now) "},)j"
                         R"j({"start":3.0,"end":3.5,"text":" (upbeat music)"}]})j"));
  stt::WhisperEngine engine(server.BaseURL());
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, nullptr));
  auto got = store_->ReadBatchTranscript(id_).value();
  ASSERT_EQ(got.size(), 2u);
  // Only the marker is left out; words in brackets stay, trimmed.
  EXPECT_EQ(got[0].text, "[Company name] will sign on Monday.");
  EXPECT_EQ(got[1].text, "The budget is approved (for now)");
  EXPECT_EQ(got[1].at.FormatRFC3339Nano(), "2026-05-04T09:00:01.5Z");
  EXPECT_EQ(got[1].source, "mic");
  auto req = server.Requests()[0];
  EXPECT_EQ(req.FindPart("language")->data, "en");
  EXPECT_EQ(req.FindPart("file")->filename, "audio.wav");
}

// A well-formed answer without speech gives an empty refined transcript where
// there was none, and never takes the lines of an earlier one.
TEST_F(RefineTest, AnEmptyResultNeverReplacesRefinedLines) {
  End();
  WriteAudio();
  const fs::path v2 = fs::path(store_->Dir(id_)) / "utterances.v2.jsonl";
  FakeEngine engine;
  auto first = Refine(base::Background(), *store_, id_, &engine, nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->lines, 0u);
  EXPECT_TRUE(fs::exists(v2));

  engine.lines = {Line("kept", 1s, 2s, "giữ"), Line("also kept", 3s, 4s, "cũng giữ")};
  ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, nullptr));
  const std::string before = test::ReadFile(v2);
  engine.lines.clear();
  auto empty = Refine(base::Background(), *store_, id_, &engine, nullptr);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(base::IsError(empty.error(), kErrNothingHeard));
  EXPECT_EQ(empty.error().Message(),
            "the transcription holds no speech, so the earlier refined transcript (2 lines) is kept");
  EXPECT_EQ(test::ReadFile(v2), before);
}

// Translators of each kind failing the way real ones do, against loopback
// stubs. A refine that hears the same lines keeps their earlier translations
// and says the translator failed; one that would end with fewer translated
// lines than the earlier refine fails and keeps that refine's file whole.
TEST_F(RefineTest, AFailingTranslatorKeepsTheEarlierTranslationsOrFails) {
  End();
  WriteAudio();
  const fs::path v2 = fs::path(store_->Dir(id_)) / "utterances.v2.jsonl";
  fakes::FakeServer stub;
  fakes::FakeServer closed;
  const std::string closed_url = closed.BaseURL();
  closed.Stop();
  struct Case {
    std::string name;
    std::function<std::shared_ptr<translate::Translator>()> make;
    fakes::Reply reply;
    std::string reason;
  } cases[] = {
      {"ollama 500", [&] { return std::make_shared<translate::OllamaTranslator>(stub.BaseURL(), "m"); },
       fakes::Reply::JSON("{}", 500), "ollama: status 500"},
      {"ollama without the model", [&] { return std::make_shared<translate::OllamaTranslator>(stub.BaseURL(), "m"); },
       fakes::Reply::JSON(R"({"error":"model \"m\" not found, try pulling it first"})", 404),
       R"(ollama: status 404: model "m" not found, try pulling it first)"},
      {"ollama {}", [&] { return std::make_shared<translate::OllamaTranslator>(stub.BaseURL(), "m"); },
       fakes::Reply::JSON("{}"), "ollama: the answer has no response"},
      {"ollama null response", [&] { return std::make_shared<translate::OllamaTranslator>(stub.BaseURL(), "m"); },
       fakes::Reply::JSON(R"({"response":null})"), "ollama: the answer has no response"},
      {"ollama empty response", [&] { return std::make_shared<translate::OllamaTranslator>(stub.BaseURL(), "m"); },
       fakes::Reply::JSON(R"({"response":"  "})"), "the translator answered an empty translation"},
      {"llm garbage", [&] { return std::make_shared<translate::LLMTranslator>(stub.BaseURL(), "k", "m"); },
       fakes::Reply::Text("garbage"), "llm translate: empty response"},
      {"llm {}", [&] { return std::make_shared<translate::LLMTranslator>(stub.BaseURL(), "k", "m"); },
       fakes::Reply::JSON("{}"), "llm translate: empty response"},
      {"llm html", [&] { return std::make_shared<translate::LLMTranslator>(stub.BaseURL(), "k", "m"); },
       [] {
         auto r = fakes::Reply::Text("<html><body>Bad gateway</body></html>");
         r.content_type = "text/html";
         return r;
       }(),
       "llm translate: a web page answered instead of the AI model provider"},
      {"llm without content", [&] { return std::make_shared<translate::LLMTranslator>(stub.BaseURL(), "k", "m"); },
       fakes::Reply::JSON(R"({"choices":[{"message":{}}]})"), "the translator answered an empty translation"},
      {"google unreachable", [&] { return std::make_shared<translate::GoogleTranslator>("k", closed_url); },
       fakes::Reply::JSON("{}"), "google translate: "},
  };
  FakeTranslator good;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.Route("POST", "/api/generate", c.reply);
    stub.Route("POST", "/chat/completions", c.reply);
    FakeEngine engine;
    engine.lines = {Line("One", 1s, 2s), Line("Two", 3s, 4s), Line("Three", 5s, 6s)};
    ASSERT_TRUE(Refine(base::Background(), *store_, id_, &engine, &good));
    const std::string before = test::ReadFile(v2);
    auto translator = c.make();

    // The same lines: every one keeps its translation.
    auto same = Refine(base::Background(), *store_, id_, &engine, translator.get());
    ASSERT_TRUE(same) << same.error().Message();
    EXPECT_TRUE(same->translation.error.starts_with(c.reason)) << same->translation.error;
    EXPECT_EQ(same->translation.needed, 3);
    EXPECT_EQ(same->translation.kept, 3);
    EXPECT_EQ(same->translation.untranslated, 0);
    EXPECT_EQ(test::ReadFile(v2), before);

    // Other lines: the refine would lose translations, so it fails.
    engine.lines = {Line("One", 1s, 2s), Line("Two and a half", 3s, 4s), Line("Four", 5s, 6s)};
    auto other = Refine(base::Background(), *store_, id_, &engine, translator.get());
    ASSERT_FALSE(other);
    EXPECT_TRUE(base::IsError(other.error(), kErrTranslationLost));
    EXPECT_TRUE(other.error().Message().starts_with("translation failed: " + c.reason)) << other.error().Message();
    EXPECT_TRUE(other.error().Message().ends_with(
        "; 2 of 3 lines could not be translated, so the earlier refined transcript and its translations are kept"))
        << other.error().Message();
    EXPECT_EQ(test::ReadFile(v2), before);

    // Without an earlier translation to lose, the lines are stored untranslated and the report says so.
    fs::remove(v2);
    auto first = Refine(base::Background(), *store_, id_, &engine, translator.get());
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->translation.untranslated, 3);
    EXPECT_TRUE(first->translation.error.starts_with(c.reason)) << first->translation.error;
    const auto stored = store_->ReadBatchTranscript(id_).value();
    for (const auto& u : stored) EXPECT_EQ(u.translated, "");
    fs::remove(v2);
  }
}

// A translator that never answers costs a refine one bound, not 20 s a line:
// the whole transcript's limit ends the translation, and after failures in a
// row the translator is asked no more.
TEST_F(RefineTest, ATranslatorThatNeverAnswersIsBounded) {
  End();
  WriteAudio();
  fakes::FakeServer stub;
  stub.Route("POST", "/api/generate", fakes::Reply::Stall());
  translate::OllamaTranslator translator(stub.BaseURL(), "m");
  FakeEngine engine;
  engine.lines = {Line("One", 1s, 2s), Line("Two", 3s, 4s), Line("Three", 5s, 6s), Line("Four", 7s, 8s)};
  struct Case {
    std::string name;
    TranslateLimits limits;
    size_t asked;
    std::string reason;
  } cases[] = {
      {"the whole transcript's limit",
       {.line = 1h, .whole = 200ms, .failures_in_a_row = 100},
       1,
       "the translation took longer than its limit of 200 ms"},
      {"failures in a row",
       {.line = 100ms, .whole = 1h, .failures_in_a_row = 2},
       2,
       "the translator did not answer within 100 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.ClearRequests();
    auto got = Refine(base::Background(), *store_, id_, &engine, &translator, c.limits);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->translation.error, c.reason);
    EXPECT_EQ(got->translation.needed, 4);
    EXPECT_EQ(got->translation.untranslated, 4);
    EXPECT_EQ(stub.Count("POST", "/api/generate"), c.asked);
    fs::remove(fs::path(store_->Dir(id_)) / "utterances.v2.jsonl");
  }
}

}  // namespace
}  // namespace parlox::batch

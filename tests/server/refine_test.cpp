// Refine and import against a real store, a loopback fake of the Whisper
// server and of Ollama, and recordings made with sox.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "audio/wav.h"
#include "base/http.h"
#include "fakes/fake_server.h"
#include "httpd/listener.h"
#include "server/engines.h"
#include "server/refine.h"
#include "server_fixture.h"
#include "stt/speechmatics.h"
#include "stt/whisper.h"
#include "summarize/summarizer.h"
#include "support/confined.h"
#include "support/files.h"
#include "support/strict.h"
#include "support/wait.h"
#include "support/wav_bytes.h"
#include "translate/translate.h"

namespace parlox::server {
namespace {

namespace fs = std::filesystem;

using fakes::FakeServer;
using fakes::Reply;
using testing::Answer;
using testing::ClosedURL;
using testing::ImportInProcess;
using testing::ServerFixture;
using testing::SilentWAV;

// Two lines, the last ending 3.5 s into the recording.
constexpr std::string_view kSegments =
    R"({"segments":[{"start":0.0,"end":1.5,"text":"hello there"},{"start":2.0,"end":3.5,"text":"good morning"}]})";

class CountingSummarizer : public summarize::Summarizer {
 public:
  std::atomic<int> calls{0};
  std::string summary = "A short talk.";
  base::Result<summarize::Analysis> Summarize(const base::Ctx&, const summarize::Input&) override {
    ++calls;
    summarize::Analysis a;
    a.summary = summary;
    return a;
  }
};

// A translator that waits in its first call until the request is cancelled.
class BlockingTranslator : public translate::Translator {
 public:
  test::Notification entered;
  base::Result<std::string> Translate(const base::Ctx& ctx, std::string_view, std::string_view) override {
    entered.Notify();
    ctx->Wait();
    return base::Fail(*ctx->Err());
  }
};

class RefineImport : public ServerFixture {
 protected:
  FakeServer whisper_;
  FakeServer ollama_;
  std::shared_ptr<CountingSummarizer> summarizer_ = std::make_shared<CountingSummarizer>();
  std::shared_ptr<translate::Translator> translator_;
  std::function<base::Status(std::string_view)> fault_;
  // When set, the file engines the service makes.
  std::function<base::Result<std::shared_ptr<stt::BatchEngine>>(const config::Config&, std::string_view)>
      batch_engines_;
  std::unique_ptr<httpd::Listener> listener_;
  // The bound of a refine's whole translation (zero: the default).
  std::chrono::nanoseconds translate_whole_{0};

  void SetUp() override {
    whisper_.Route("POST", "/inference", Reply::JSON(std::string(kSegments)));
    ollama_.Route("GET", "/api/tags", Reply::JSON(R"({"models":[{"name":"qwen3.5:9b"}]})"));
    cfg_ = config::Defaults();
    cfg_.whisper_url = whisper_.BaseURL();
    cfg_.translate.host = ollama_.BaseURL();
  }
  void Serve() {
    Server::Options opts;
    opts.factories.new_summarizer = [this](const config::Config&, const summarize::CloudAuth&)
        -> base::Result<std::shared_ptr<summarize::Summarizer>> { return summarizer_; };
    if (translator_) {
      opts.factories.new_translator = [this](const config::Config&,
                                             std::string_view) -> base::Result<std::shared_ptr<translate::Translator>> {
        return translator_;
      };
    }
    if (batch_engines_) opts.factories.new_batch_engine = batch_engines_;
    opts.refine_translate_whole = translate_whole_;
    opts.before_import_step = [this](std::string_view step) -> base::Status {
      return fault_ ? fault_(step) : base::Ok();
    };
    Build(std::move(opts));
  }
  void Listen() {
    auto l = httpd::Listener::Start(srv_->AsHandler());
    ASSERT_TRUE(l.has_value());
    listener_ = std::move(*l);
  }
  void TearDown() override {
    if (listener_) listener_->Shutdown(std::chrono::seconds(1));
    ServerFixture::TearDown();
  }

  // An ended meeting with a recording.
  std::string Recorded(const std::string& engine = "") {
    auto m = store_->Start("Recorded", base::Time::NowUTC(), meeting::StartOptions{.engine = engine});
    EXPECT_TRUE(m.has_value());
    EXPECT_TRUE(store_->End(m->id, base::Time::NowUTC()).has_value());
    test::WriteFile(fs::path(store_->Dir(m->id)) / "audio.wav", "RIFF-recording");
    return m->id;
  }
  // An ended meeting with one live line and a recording; empty when it
  // could not be made.
  std::string Spoken(const std::string& line) {
    auto m = store_->Start("Spoken", base::Time::NowUTC(), {});
    if (!m) return "";
    meeting::Utterance u;
    u.text = line;
    if (!store_->Append(m->id, u) || !store_->End(m->id, base::Time::NowUTC())) return "";
    test::WriteFile(fs::path(store_->Dir(m->id)) / "audio.wav", SilentWAV());
    return m->id;
  }
  Answer Refine(const std::string& id, const std::string& body = "") {
    return Do("POST", "/api/meetings/" + id + "/refine", body);
  }

  // A multipart upload over the listener.
  base::http::Response Upload(std::vector<base::http::FormPart> parts) {
    base::http::Request req;
    req.method = "POST";
    req.url = listener_->URL() + "/api/meetings/import";
    req.form = std::move(parts);
    auto ctx = base::WithTimeout(base::Background(), test::kPatience);
    auto r = base::http::DefaultClient().Do(ctx, req);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : base::http::Response{};
  }
  size_t MeetingCount() {
    auto l = store_->List();
    return l ? l->size() : 0;
  }
  std::vector<std::string> Staged() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(store_->Root()) / ".import-tmp", ec), end; !ec && it != end;
         it.increment(ec))
      names.push_back(it->path().filename().string());
    return names;
  }
};

// A recording made by sox at test time.
std::string Sox(const fs::path& path, int rate, int channels) {
  const std::string cmd =
      fmt::format("sox -n -r {} -c {} -b 16 '{}' synth 1.5 sine 440 2>/dev/null", rate, channels, path.string());
  if (std::system(cmd.c_str()) != 0) return "";
  return test::ReadFile(path);
}

TEST(RefineEngineChoice, AutoAndNamedWords) {
  FakeServer whisper;
  const std::string up = whisper.BaseURL();
  const std::string down = ClosedURL();
  auto probe = [](const base::Ctx& ctx, const std::string& url) { return stt::WhisperReachable(ctx, url); };
  struct Case {
    std::string name;
    std::string meeting_engine, settings_engine, whisper, requested;
    std::vector<std::string> keys;  // cloud engines with a key
    std::string want, error;
  } cases[] = {
      {"meeting's keyed engine first", "soniox", "whisper", up, "auto", {"soniox"}, "soniox", ""},
      {"whisper before the settings' engine", "whisper", "soniox", up, "", {"soniox"}, "whisper", ""},
      {"settings' engine with whisper down", "whisper", "soniox", down, "auto", {"soniox"}, "soniox", ""},
      {"first keyed engine", "", "whisper", down, "auto", {"soniox"}, "soniox", ""},
      {"nothing usable", "soniox", "soniox", down, "auto", {}, "none", ""},
      {"the meeting's keyed Deepgram engine", "deepgram", "whisper", up, "auto", {"deepgram"}, "deepgram", ""},
      {"named none", "", "", down, "none", {}, "none", ""},
      {"named whisper, up", "", "", up, "whisper", {}, "whisper", ""},
      {"named whisper, down",
       "",
       "",
       down,
       "whisper",
       {},
       "",
       "The Whisper server at " + down + " isn't responding. Start it, or use a cloud engine."},
      {"named soniox without a key",
       "",
       "",
       up,
       "soniox",
       {},
       "",
       "Soniox API key is not set — add it in Settings → Transcription."},
      {"named soniox", "", "", down, "soniox", {"soniox"}, "soniox", ""},
      {"unknown word", "", "", up, "vosk", {}, "", R"(engine must be "auto", "none", "whisper" or a cloud engine)"},
  };
  for (const auto& c : cases) {
    config::Config cfg = config::Defaults();
    cfg.engine = c.settings_engine;
    cfg.whisper_url = c.whisper;
    for (const auto& k : c.keys) {
      if (k == "soniox") cfg.soniox.api_key = "key";
      if (k == "deepgram") cfg.deepgram.api_key = "key";
    }
    meeting::Meeting m;
    m.engine = c.meeting_engine;
    // The choice itself is under test, not the probe's limit: a busy machine
    // may take a while to answer even from the fake that is up.
    auto ctx = base::WithTimeout(base::Background(), test::kPatience);
    auto select = [&]() -> base::Result<RefineEngine> {
      auto requested = PARLOX_TRY(RefineEngine::Parse(c.requested));
      return SelectRefineEngine(ctx, cfg, m, requested, probe);
    };
    auto got = select();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->Name(), c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
      EXPECT_EQ(base::AsError<EngineNotUsable>(got.error()) != nullptr, c.name != "unknown word") << c.name;
    }
  }
}

TEST_F(RefineImport, RefineTranscribesRecordsAndSummarises) {
  Serve();
  std::string id = Recorded();
  auto a = Refine(id);  // no body: "auto" and "always"
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["refined_with"], "whisper");
  EXPECT_EQ(a.json["refined"], true);
  EXPECT_EQ(a.json["summary"], "A short talk.");
  EXPECT_FALSE(a.json.contains("summary_skipped"));
  auto lines = store_->ReadBatchTranscript(id);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(whisper_.Count("POST", "/inference"), 1u);
  // A body that is not JSON counts as an empty one.
  EXPECT_EQ(Refine(id, "not json").status, 200);
}

TEST_F(RefineImport, RefineSummaryGate) {
  cfg_.translate.host = ClosedURL();
  Serve();
  std::string id = Recorded();
  auto always = Refine(id, R"({"summarize":"always"})");
  EXPECT_EQ(always.status, 503);
  EXPECT_EQ(always.json, (base::JSON{{"error", "Ollama isn't running. Install or start Ollama, then check again."},
                                     {"kind", "summary_not_ready"}}));
  EXPECT_EQ(whisper_.Count("POST", "/inference"), 0u);

  auto if_ready = Refine(id, R"({"summarize":"if_ready"})");
  ASSERT_EQ(if_ready.status, 200) << if_ready.body;
  EXPECT_EQ(if_ready.json["summary_skipped"], "summary_not_ready");
  EXPECT_EQ(if_ready.json["refined_with"], "whisper");
  EXPECT_EQ(whisper_.Count("POST", "/inference"), 1u);
  EXPECT_EQ(summarizer_->calls, 0);
}

TEST_F(RefineImport, RefineUsedUpCloudAllowance) {
  FakeServer cloud;
  cloud.Route("GET", "/v1/summarize/quota",
              Reply::JSON(R"({"remaining_today":0,"limit":5,"reset_at":"2026-01-02T00:00:00Z"})"));
  cfg_.summary.provider = "parlox-cloud";
  cfg_.summary.cloud_consent = true;
  cfg_.cloud.api_base_url = cloud.BaseURL();
  Serve();
  srv_->SetCloudSessionToken("tok");
  auto a = Refine(Recorded());
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.json, (base::JSON{{"error", "You've used today's free cloud summaries."},
                                {"kind", "quota_exceeded"},
                                {"reset_at", "2026-01-02T00:00:00Z"}}));
}

TEST_F(RefineImport, RefineRefusals) {
  Serve();
  std::string active = NewMeeting();
  std::string no_audio = NewMeeting();
  ASSERT_EQ(Do("POST", "/api/meetings/" + no_audio + "/end").status, 200);
  std::string recorded = Recorded();
  struct Case {
    std::string id, body;
    int status;
    base::JSON want;
  } cases[] = {
      {recorded,
       R"({"engine":"vosk"})",
       400,
       {{"error", R"(engine must be "auto", "none", "whisper" or a cloud engine)"}}},
      {recorded, R"({"summarize":"never"})", 400, {{"error", R"(summarize must be "always" or "if_ready")"}}},
      {"0123456789abcdef", "", 404, {{"error", "meeting not found"}, {"code", "meeting_not_found"}}},
      {active, "", 409, {{"error", "meeting is still active"}, {"code", "meeting_active"}}},
      {no_audio, "", 409, {{"error", "meeting has no audio recording"}, {"code", "no_audio"}}},
      {recorded,
       R"({"engine":"soniox"})",
       503,
       {{"error", "Soniox API key is not set — add it in Settings → Transcription."}, {"kind", "summary_not_ready"}}},
      {recorded,
       R"({"engine":"gladia"})",
       503,
       {{"error", "Gladia API key is not set — add it in Settings → Transcription."}, {"kind", "summary_not_ready"}}},
  };
  for (const auto& c : cases) {
    auto a = Refine(c.id, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.json, c.want) << c.body;
  }
  EXPECT_EQ(whisper_.Count("POST", "/inference"), 0u);
}

// A file engine that hears one line.
class OneLineEngine : public stt::BatchEngine {
 public:
  base::Result<std::vector<meeting::Utterance>> TranscribeFile(const base::Ctx&, const std::string&,
                                                               const stt::Options&) override {
    meeting::Utterance u;
    u.at = base::Time::NowUTC();
    u.text = "heard by the cloud";
    return std::vector<meeting::Utterance>{u};
  }
};

// The meeting page improves a meeting with whichever cloud engine has a key:
// each one can be named, and the meeting records the one that transcribed it.
TEST_F(RefineImport, RefineWithEachNamedCloudEngine) {
  for (auto* keyed : {&cfg_.soniox.api_key, &cfg_.deepgram.api_key, &cfg_.elevenlabs.api_key,
                      &cfg_.speechmatics.api_key, &cfg_.gladia.api_key})
    *keyed = "key";
  std::vector<std::string> made;
  batch_engines_ = [&made](const config::Config&,
                           std::string_view name) -> base::Result<std::shared_ptr<stt::BatchEngine>> {
    made.emplace_back(name);
    return std::make_shared<OneLineEngine>();
  };
  Serve();
  for (const auto& row : CloudEngines()) {
    const std::string id = Recorded();
    auto a = Refine(id, fmt::format(R"({{"engine":"{}","summarize":"if_ready"}})", row.id));
    ASSERT_EQ(a.status, 200) << row.id << ": " << a.body;
    EXPECT_EQ(a.json["refined_with"], row.id);
    ASSERT_FALSE(made.empty());
    EXPECT_EQ(made.back(), row.id);
  }
  EXPECT_EQ(made.size(), CloudEngines().size());
  EXPECT_EQ(whisper_.Count("POST", "/inference"), 0u);
}

// A failed or cancelled re-transcription keeps the earlier refined transcript
// byte for byte.
TEST_F(RefineImport, FailedRefineKeepsTheEarlierTranscript) {
  translator_ = std::make_shared<BlockingTranslator>();
  Serve();
  std::string id = Recorded();
  const fs::path v2 = fs::path(store_->Dir(id)) / "utterances.v2.jsonl";
  ASSERT_EQ(Refine(id).status, 200);
  const std::string before = test::ReadFile(v2);
  ASSERT_FALSE(before.empty());

  // The server's failure is a bad gateway, as any engine's service's is.
  struct Failure {
    std::string name;
    Reply whisper;
    std::string error;
  } failures[] = {
      {"a server error", Reply::JSON("{}", 500), "whisper server: status 500"},
      {"a page that is not JSON", Reply::Text("<html>busy</html>"),
       "whisper server: a web page answered instead of the Whisper server"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    whisper_.Route("POST", "/inference", f.whisper);
    auto failed = Refine(id);
    EXPECT_EQ(failed.status, 502) << failed.body;
    ASSERT_TRUE(failed.json.is_object()) << failed.body;
    EXPECT_EQ(failed.json.size(), 1u) << failed.body;
    EXPECT_TRUE(base::JSONString(failed.json, "error").starts_with(f.error)) << failed.body;
    EXPECT_EQ(test::ReadFile(v2), before);
  }

  // Cancelled while translating: the meeting now asks for a translation.
  whisper_.Route("POST", "/inference", Reply::JSON(R"({"segments":[{"start":0,"end":1,"text":"new words"}]})"));
  ASSERT_TRUE(store_->UpdateDoc(id, [](meeting::Meeting& m) {
    m.translate_to = "vi";
    return base::Ok();
  }));
  auto ctx = base::WithCancel(base::Background());
  auto* blocking = static_cast<BlockingTranslator*>(translator_.get());
  std::thread canceller([&] {
    if (blocking->entered.WaitFor()) ctx->Cancel();
  });
  httpd::Response r = httpd::Call(srv_->AsHandler(), "POST", "/api/meetings/" + id + "/refine", "", {}, ctx);
  canceller.join();
  EXPECT_TRUE(blocking->entered.Notified());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(test::ReadFile(v2), before);
}

// A refine whose service stalls ends by itself with the reason, deletes the
// job, writes no refined transcript, and leaves the meeting free for the
// next refine.
TEST_F(RefineImport, ARefineWhoseTranscriptFetchStallsEndsAndFreesTheMeeting) {
  FakeServer speechmatics{{.tls = true}};
  Reply stalled = Reply::JSON(R"({"results":[]})");
  stalled.cut_body = stalled.body.size() / 2;
  stalled.cut_end = Reply::CutEnd::kStall;
  speechmatics.Route("POST", "/v2/jobs", Reply::JSON(R"({"id":"j1"})", 201));
  speechmatics.Route("GET", "/v2/jobs/j1", Reply::JSON(R"({"job":{"status":"done"}})"));
  speechmatics.Route("GET", "/v2/jobs/j1/transcript", stalled);
  speechmatics.Route("DELETE", "/v2/jobs/j1", Reply::JSON("{}"));
  cfg_.speechmatics.api_key = "key";
  batch_engines_ = [&speechmatics](const config::Config&,
                                   std::string_view) -> base::Result<std::shared_ptr<stt::BatchEngine>> {
    stt::SpeechmaticsSettings s;
    s.api_key = "key";
    s.batch_url = speechmatics.BaseURL() + "/v2";
    s.http.extra_ca_file = speechmatics.CaFile();
    s.poll = std::chrono::milliseconds(5);
    // The limit holds for the upload before the fetch too, whose answer from
    // this process's own server a busy machine under a sanitizer held back
    // for over 3 s.
    s.stall_limit = std::chrono::seconds(10);
    return std::make_shared<stt::SpeechmaticsEngine>(s);
  };
  Serve();
  const std::string id = Recorded();
  const fs::path v2 = fs::path(store_->Dir(id)) / "utterances.v2.jsonl";
  const std::string kSpeechmatics = R"({"engine":"speechmatics","summarize":"if_ready"})";

  // The caller waits a minute at the most: well past the stall limit.
  auto ctx = base::WithTimeout(base::Background(), std::chrono::minutes(1));
  const httpd::Response stuck =
      httpd::Call(srv_->AsHandler(), "POST", "/api/meetings/" + id + "/refine", kSpeechmatics, {}, ctx);
  EXPECT_EQ(stuck.status, 502) << stuck.body;
  EXPECT_EQ(base::ParseJSON(stuck.body).value_or(base::JSON()),
            (base::JSON{{"error", "speechmatics: the transcript fetch stalled: no data moved for 10 s"}}));
  EXPECT_EQ(speechmatics.Count("DELETE", "/v2/jobs/j1"), 1u);
  EXPECT_FALSE(fs::exists(v2));

  speechmatics.Route("GET", "/v2/jobs/j1/transcript",
                     Reply::JSON(R"({"results":[{"type":"word","start_time":0,"end_time":1,)"
                                 R"("alternatives":[{"content":"Hello"}]}]})"));
  const Answer next = Refine(id, kSpeechmatics);
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.json["refined_with"], "speechmatics");
  EXPECT_EQ(store_->ReadBatchTranscript(id)->size(), 1u);
}

// A refine that gets no transcript, or whose translator fails, never takes
// what an earlier refine stored: the answer says what failed and which lines
// kept their translation, and the refined transcript stays.
TEST_F(RefineImport, RefineKeepsTheEarlierTranscriptAndTranslations) {
  ollama_.Route("POST", "/api/generate", Reply::JSON(R"({"response":"bản dịch"})"));
  Serve();
  std::string id = Recorded();
  ASSERT_TRUE(store_->UpdateDoc(id, [](meeting::Meeting& m) {
    m.translate_to = "vi";
    return base::Ok();
  }));
  const fs::path v2 = fs::path(store_->Dir(id)) / "utterances.v2.jsonl";
  auto first = Refine(id);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_FALSE(first.json.contains("translation_failed"));
  const std::string before = test::ReadFile(v2);
  ASSERT_EQ(store_->ReadBatchTranscript(id)->at(1).translated, "bản dịch");

  constexpr std::string_view kOtherSegments =
      R"({"segments":[{"start":0.0,"end":1.5,"text":"hello there"},{"start":2.0,"end":3.5,"text":"good night"}]})";
  struct Case {
    std::string name;
    Reply whisper, ollama;
    int status;
    base::JSON want;  // the error answer, or the answer's translation_failed
  } cases[] = {
      {"no segments",
       Reply::JSON("{}"),
       Reply::JSON(R"({"response":"x"})"),
       502,
       {{"error", "whisper server: the answer has no segments"}, {"code", "no_transcript"}}},
      {"a text without segments",
       Reply::JSON(R"({"text":"hello there"})"),
       Reply::JSON(R"({"response":"x"})"),
       502,
       {{"error", "whisper server: the answer has no segments"}, {"code", "no_transcript"}}},
      {"no speech",
       Reply::JSON(R"({"text":"","segments":[]})"),
       Reply::JSON(R"({"response":"x"})"),
       502,
       {{"error", "the transcription holds no speech, so the earlier refined transcript (2 lines) is kept"},
        {"code", "nothing_heard"}}},
      {"only the server's markers of no speech and blank segments",
       Reply::JSON(
           R"({"text":" [BLANK_AUDIO]\n [ Silence ]\n","segments":[{"start":0,"end":30,"text":" [BLANK_AUDIO]"},)"
           R"({"start":30,"end":31,"text":"  "},{"start":31,"end":40,"text":" [ Silence ]"},)"
           R"js({"start":40,"end":42,"text":"(music)"},{"start":42,"end":44,"text":"*silence*"}]})js"),
       Reply::JSON(R"({"response":"x"})"),
       502,
       {{"error", "the transcription holds no speech, so the earlier refined transcript (2 lines) is kept"},
        {"code", "nothing_heard"}}},
      {"the same lines, the translator failing",
       Reply::JSON(std::string(kSegments)),
       Reply::JSON("{}", 500),
       200,
       {{"error", "ollama: status 500"}, {"lines", 2}, {"translated", 0}, {"kept", 2}, {"untranslated", 0}}},
      {"other lines, the translator without its model",
       Reply::JSON(std::string(kOtherSegments)),
       Reply::JSON(R"({"error":"model \"qwen3.5:9b\" not found"})", 404),
       502,
       {{"error", R"(translation failed: ollama: status 404: model "qwen3.5:9b" not found; 1 of 2 lines could not be )"
                  "translated, so the earlier refined transcript and its translations are kept"},
        {"code", "translation_failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    whisper_.Route("POST", "/inference", c.whisper);
    ollama_.Route("POST", "/api/generate", c.ollama);
    auto a = Refine(id);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.status == 200 ? a.json["translation_failed"] : a.json, c.want);
    EXPECT_EQ(test::ReadFile(v2), before);
  }
}

// A translator that never answers holds a refine for the whole
// transcript's bound at most: the lines are stored untranslated and the
// answer says why.
TEST_F(RefineImport, RefineTranslationHasABoundForTheWholeTranscript) {
  ollama_.Route("POST", "/api/generate", Reply::Stall());
  translate_whole_ = std::chrono::milliseconds(300);
  Serve();
  std::string id = Recorded();
  ASSERT_TRUE(store_->UpdateDoc(id, [](meeting::Meeting& m) {
    m.translate_to = "vi";
    return base::Ok();
  }));
  auto a = Refine(id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json["translation_failed"], (base::JSON{{"error", "the translation took longer than its limit of 300 ms"},
                                                      {"lines", 2},
                                                      {"translated", 0},
                                                      {"kept", 0},
                                                      {"untranslated", 2}}));
  EXPECT_EQ(ollama_.Count("POST", "/api/generate"), 1u);
  ASSERT_EQ(store_->ReadBatchTranscript(id)->size(), 2u);
}

// The answer of Ollama's chat whose content is an analysis with this summary.
std::string OllamaAnalysis(std::string_view summary) {
  const base::JSON content{{"summary", std::string(summary)}};
  return base::DumpJSON(
      base::JSON{{"message", {{"role", "assistant"}, {"content", base::DumpJSON(content)}}}, {"done", true}});
}

// While a meeting's analysis waits for the model, a second refine and a
// search for flows of that meeting are refused at once: the model is asked
// once, and analysis.json and meeting.md hold the same analysis.
TEST_F(RefineImport, OneAnalysisOfAMeetingAtATime) {
  cfg_.summary.ollama_model = "qwen3.5:9b";
  std::atomic<bool> hold{false};
  test::Notification held, release, first_done;
  ollama_.Route("POST", "/api/chat", [&](const fakes::RecordedRequest&) {
    if (hold.exchange(false)) {
      held.Notify();
      release.WaitFor();
      return Reply::JSON(OllamaAnalysis("The held take."));
    }
    return Reply::JSON(OllamaAnalysis("A quick take."));
  });
  Build();  // the service's own summariser: Ollama, here the fake
  auto m = store_->Start("Planning", base::Time::NowUTC(), {});
  ASSERT_TRUE(m.has_value());
  const std::string id = m->id;
  AppendLine(id, "We ship on Friday.");
  AppendLine(id, "Ann writes the notes.");
  ASSERT_TRUE(store_->End(id, base::Time::NowUTC()).has_value());
  test::WriteFile(fs::path(store_->Dir(id)) / "audio.wav", "RIFF-recording");
  const std::string kNoEngine = R"({"engine":"none"})";
  ASSERT_EQ(Refine(id, kNoEngine).status, 200);  // a first analysis, so that flows can be asked for
  ASSERT_EQ(ollama_.Count("POST", "/api/chat"), 1u);

  // A document update that comes while the held analysis waits lets that one
  // finish first, so the two analyses' writes interleave if both run.
  std::atomic<bool> interleaved{false};
  store_->OnUpdateDoc([&](std::string_view) {
    if (held.Notified() && !first_done.Notified() && !interleaved.exchange(true)) {
      release.Notify();
      first_done.WaitFor();
    }
  });
  hold = true;
  Answer first;
  std::thread t([&] {
    first = Refine(id, kNoEngine);
    first_done.Notify();
  });
  ASSERT_TRUE(held.WaitFor());
  const Answer second = Refine(id, kNoEngine);
  const Answer flows = Do("POST", "/api/meetings/" + id + "/flows");
  release.Notify();
  t.join();
  store_->OnUpdateDoc(nullptr);

  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json["summary"], "The held take.");
  const base::JSON kRunning{
      {"error", "An analysis of this meeting is already running. Wait for it to finish, then try again."},
      {"code", "analysis_running"}};
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(second.json, kRunning);
  EXPECT_EQ(flows.status, 409) << flows.body;
  EXPECT_EQ(flows.json, kRunning);
  EXPECT_EQ(ollama_.Count("POST", "/api/chat"), 2u);
  auto analysis = base::ParseJSON(test::ReadFile(fs::path(store_->Dir(id)) / "analysis.json"));
  auto doc = meeting::ParseDoc(test::ReadFile(fs::path(store_->Dir(id)) / "meeting.md"));
  ASSERT_TRUE(analysis.has_value());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*analysis)["summary"], "The held take.");
  EXPECT_EQ(doc->summary, "The held take.");
  EXPECT_FALSE(fs::exists(fs::path(store_->Dir(id)) / "analysis.json.pending"));

  // Once it has finished the meeting can be analysed again.
  const Answer again = Refine(id, kNoEngine);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json["summary"], "A quick take.");

  // An analysis cut short between its two files (as by a crash) is finished
  // when the analysis is next read: meeting.md takes it.
  hold = true;
  release.Notify();  // already released: the held answer comes at once
  store_->OnAnalysisWritten([](std::string_view) -> base::Status { return base::Fail(base::Error::New("cut")); });
  const Answer cut = Refine(id, kNoEngine);
  store_->OnAnalysisWritten(nullptr);
  EXPECT_EQ(cut.status, 500) << cut.body;
  EXPECT_EQ(store_->Get(id)->summary, "A quick take.");
  const Answer read = Do("GET", "/api/meetings/" + id + "/analysis");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json["analysis"]["summary"], "The held take.");
  EXPECT_EQ(store_->Get(id)->summary, "The held take.");
  EXPECT_FALSE(fs::exists(fs::path(store_->Dir(id)) / "analysis.json.pending"));
}

TEST_F(RefineImport, ImportSoxRecordings) {
  Serve();
  Listen();
  struct Case {
    std::string name;
    int rate, channels;
  } cases[] = {{"16 kHz mono", 16000, 1}, {"44.1 kHz stereo", 44100, 2}};
  for (const auto& c : cases) {
    const fs::path wav = dir_.Path() / ("Team Call " + std::to_string(c.rate) + ".WAV");
    const std::string bytes = Sox(wav, c.rate, c.channels);
    if (bytes.empty()) PARLOX_SKIP_OR_FAIL("sox is missing");
    whisper_.ClearRequests();
    auto r = Upload({base::http::FormPart::Field("lang", "en"),
                     base::http::FormPart::File("file", wav.filename().string(), wav.string(), "audio/wav")});
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto m = base::ParseJSON(r.body);
    const std::string id = m->value("id", "");
    EXPECT_EQ((*m)["title"], "Team Call " + std::to_string(c.rate)) << c.name;
    EXPECT_EQ((*m)["imported"], true) << c.name;
    EXPECT_EQ((*m)["refined_with"], "whisper") << c.name;
    EXPECT_EQ((*m)["lang"], "en") << c.name;
    // The server got the file as uploaded; it is stored the same way.
    auto sent = whisper_.Requests("POST", "/inference");
    ASSERT_EQ(sent.size(), 1u) << c.name;
    ASSERT_NE(sent[0].FindPart("file"), nullptr);
    EXPECT_TRUE(sent[0].FindPart("file")->data == bytes) << c.name;
    EXPECT_TRUE(test::ReadFile(fs::path(store_->Dir(id)) / "audio.wav") == bytes) << c.name;
    // The end is the start plus the last line's end.
    auto doc = store_->Get(id);
    ASSERT_TRUE(doc->ended_at.has_value());
    EXPECT_EQ(doc->ended_at->Sub(doc->started_at), std::chrono::milliseconds(3500)) << c.name;
    EXPECT_EQ(store_->ReadBatchTranscript(id)->size(), 2u) << c.name;
  }
  EXPECT_TRUE(Staged().empty());
}

// A sox recording of `encoding` ("signed-integer", "floating-point",
// "ima-adpcm", "gsm-full-rate", "a-law"), or nothing when sox is missing.
std::string SoxEncoded(const fs::path& path, const std::string& encoding) {
  const std::string bits = encoding == "floating-point" ? "-b 32 " : encoding == "signed-integer" ? "-b 16 " : "";
  const std::string cmd =
      fmt::format("sox -n -r 16000 -c 1 -e {} {}'{}' synth 1.5 sine 440 2>/dev/null", encoding, bits, path.string());
  if (std::system(cmd.c_str()) != 0) return "";
  return test::ReadFile(path);
}

// MP3 bytes as a tagger leaves them: an ID3v2.3 tag with a title frame,
// then two MPEG-1 layer III frames (128 kbit/s, 44.1 kHz) of silence.
std::string TaggedMP3() {
  const std::string title = std::string("\0", 1) + "Weekly sync";
  const std::string frame = "TIT2" + std::string("\0\0\0", 3) + char(title.size()) + std::string("\0\0", 2) + title;
  std::string tag = "ID3" + std::string("\x03\0\0\0\0\0\0", 7) + frame;
  tag[9] = char(frame.size());  // the size in 7-bit bytes; below 128
  std::string audio;
  for (int i = 0; i < 2; ++i) audio += "\xFF\xFB\x90\x64" + std::string(413, '\0');
  return tag + audio;
}

// The same WAV as RF64, the RIFF form for files past 4 GiB: "RF64" and sizes
// of 0xFFFFFFFF in the header and the data chunk, the real ones in a ds64
// chunk that comes first.
std::string AsRF64(const std::string& wav) {
  const auto le64 = [](uint64_t v) { return test::LE32(uint32_t(v)) + test::LE32(uint32_t(v >> 32)); };
  const size_t data_at = wav.find("data");
  const uint64_t data_size = wav.size() - data_at - 8;
  const std::string ds64 = "ds64" + test::LE32(28) + le64(0) + le64(data_size) + le64(data_size / 2) + test::LE32(0);
  std::string rf64 = "RF64" + test::LE32(0xFFFFFFFF) + "WAVE" + ds64 + wav.substr(12, data_at - 12) + "data" +
                     test::LE32(0xFFFFFFFF) + wav.substr(data_at + 8);
  const std::string riff_size = le64(rf64.size() - 8);
  rf64.replace(20, 8, riff_size);
  return rf64;
}

// A WAV is a WAV in every encoding: each is taken where the chosen engine
// can read it. The Whisper server reads PCM and floating-point samples; a
// compressed encoding (IMA ADPCM, GSM 6.10, A-law) is refused for it, before
// a meeting is made, with what the file is and why, and taken for a cloud
// engine (its service decodes the file) and for "none". RF64 is a WAV too.
// A refine of an imported recording that Whisper cannot read says so too.
TEST_F(RefineImport, ImportTakesEveryWAVItsEngineCanRead) {
  cfg_.deepgram.api_key = "key";
  batch_engines_ = [](const config::Config& cfg,
                      std::string_view name) -> base::Result<std::shared_ptr<stt::BatchEngine>> {
    if (name == "whisper") return std::shared_ptr<stt::BatchEngine>(stt::NewWhisperEngine(cfg.whisper_url));
    return std::make_shared<OneLineEngine>();
  };
  Serve();
  Listen();
  const std::string pcm = SoxEncoded(dir_.Path() / "pcm.wav", "signed-integer");
  if (pcm.empty()) PARLOX_SKIP_OR_FAIL("sox is missing");
  struct Case {
    std::string name, bytes;
    std::string encoding;  // the name the refusal gives; empty: Whisper reads it
  } cases[] = {
      {"16-bit PCM", pcm, ""},
      {"floating point", SoxEncoded(dir_.Path() / "float.wav", "floating-point"), ""},
      {"RF64 of 16-bit PCM", AsRF64(pcm), ""},
      {"IMA ADPCM", SoxEncoded(dir_.Path() / "ima.wav", "ima-adpcm"), "IMA ADPCM"},
      {"GSM 6.10", SoxEncoded(dir_.Path() / "gsm.wav", "gsm-full-rate"), "GSM 6.10"},
      {"A-law", SoxEncoded(dir_.Path() / "alaw.wav", "a-law"), "A-law"},
  };
  std::string unreadable_meeting;
  for (const auto& c : cases) {
    ASSERT_FALSE(c.bytes.empty()) << c.name;
    for (const std::string engine : {"whisper", "deepgram", "none"}) {
      SCOPED_TRACE(c.name + " for " + engine);
      whisper_.ClearRequests();
      const size_t before = MeetingCount();
      auto r = Upload({base::http::FormPart::Field("engine", engine),
                       base::http::FormPart::Bytes("file", "call.wav", c.bytes, "audio/wav")});
      if (engine == "whisper" && !c.encoding.empty()) {
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(*base::ParseJSON(r.body),
                  (base::JSON{{"error", "The file is a WAV in " + c.encoding +
                                            ", which the Whisper server cannot read: it reads WAVs of PCM or "
                                            "floating-point samples. Use a cloud engine, or convert the file to "
                                            "16-bit PCM WAV."},
                              {"code", "engine_cannot_read"}}));
        EXPECT_EQ(MeetingCount(), before);
        EXPECT_EQ(whisper_.Count("POST", "/inference"), 0u);
        continue;
      }
      ASSERT_EQ(r.status, 200) << r.body;
      const std::string id = base::ParseJSON(r.body)->value("id", "");
      EXPECT_TRUE(test::ReadFile(fs::path(store_->Dir(id)) / "audio.wav") == c.bytes);
      EXPECT_EQ(whisper_.Count("POST", "/inference"), engine == "whisper" ? 1u : 0u);
      if (engine == "none" && !c.encoding.empty()) unreadable_meeting = id;
    }
  }
  EXPECT_TRUE(Staged().empty());
  ASSERT_FALSE(unreadable_meeting.empty());
  whisper_.ClearRequests();
  auto refined = Refine(unreadable_meeting, R"({"engine":"whisper","summarize":"if_ready"})");
  EXPECT_EQ(refined.status, 400) << refined.body;
  EXPECT_EQ(refined.json["code"], "engine_cannot_read");
  EXPECT_EQ(whisper_.Count("POST", "/inference"), 0u);
}

// A recording the Whisper server cannot read (Ogg, MP3, FLAC) imported
// without an engine is refused by a refine with Whisper, named or reached
// through "auto", as its import with Whisper would have been: before
// anything is sent, and with the same answer.
TEST_F(RefineImport, ARefineRefusesWhatWhisperCannotReadAsTheImportDoes) {
  Serve();
  Listen();
  using base::http::FormPart;
  struct Case {
    std::string name, filename, bytes;
  } cases[] = {
      {"an Ogg", "talk.ogg", "OggS" + std::string(28, '\0')},
      {"an MP3", "talk.mp3", TaggedMP3()},
      {"a FLAC", "talk.flac", "fLaC" + std::string(38, '\0')},
  };
  const base::JSON wav_only = {
      {"error", "The Whisper engine only accepts WAV files. Use a cloud engine for other formats."},
      {"code", "whisper_wav_only"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = Upload({FormPart::Field("engine", "whisper"), FormPart::Bytes("file", c.filename, c.bytes)});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(*base::ParseJSON(refused.body), wav_only);
    auto imported = Upload({FormPart::Field("engine", "none"), FormPart::Bytes("file", c.filename, c.bytes)});
    ASSERT_EQ(imported.status, 200) << imported.body;
    const std::string id = base::ParseJSON(imported.body)->value("id", "");
    for (const std::string engine : {"whisper", "auto"}) {
      const Answer a = Refine(id, R"({"engine":")" + engine + R"(","summarize":"if_ready"})");
      EXPECT_EQ(a.status, 400) << engine << ": " << a.body;
      EXPECT_EQ(a.json, wav_only) << engine;
    }
    EXPECT_FALSE(fs::exists(fs::path(store_->Dir(id)) / "utterances.v2.jsonl"));
  }
  EXPECT_EQ(whisper_.Count("POST", "/inference"), 0u);
}

TEST_F(RefineImport, ImportRefusalsCreateNothing) {
  cfg_.whisper_url = whisper_.BaseURL();
  Serve();
  Listen();
  using base::http::FormPart;
  const FormPart mp3 = FormPart::Bytes("file", "talk.mp3", std::string(1000, 'x'), "audio/mpeg");
  const FormPart wav = FormPart::Bytes("file", "talk.wav", std::string(1000, 'x'), "audio/wav");
  struct Case {
    std::string name;
    std::vector<FormPart> parts;
    int status;
    base::JSON want;
  } cases[] = {
      {"text file",
       {FormPart::Bytes("file", "notes.txt", "hi")},
       400,
       {{"error", "Unsupported file type .txt. Allowed: wav mp3 m4a mp4 ogg webm flac aac."}}},
      {"no extension",
       {FormPart::Bytes("file", "recording", "hi")},
       400,
       {{"error", "Unsupported file type .. Allowed: wav mp3 m4a mp4 ogg webm flac aac."}}},
      {"whisper before an mp3",
       {FormPart::Field("engine", "whisper"), mp3},
       400,
       {{"error", "The Whisper engine only accepts WAV files. Use a cloud engine for other formats."},
        {"code", "whisper_wav_only"}}},
      {"whisper after an mp3",
       {mp3, FormPart::Field("engine", "whisper")},
       400,
       {{"error", "The Whisper engine only accepts WAV files. Use the Soniox engine for other formats."},
        {"code", "whisper_wav_only"}}},
      {"auto picks whisper for an mp3",
       {mp3},
       400,
       {{"error", "The Whisper engine only accepts WAV files. Use the Soniox engine for other formats."},
        {"code", "whisper_wav_only"}}},
      {"soniox without a key",
       {FormPart::Field("engine", "soniox"), wav},
       503,
       {{"error", "Soniox API key is not set — add it in Settings → Transcription."}, {"kind", "summary_not_ready"}}},
      {"no file", {FormPart::Field("title", "x")}, 400, {{"error", "file is required"}, {"code", "file_required"}}},
      {"two files", {wav, wav}, 400, {{"error", "send exactly one file"}}},
      {"two-way without both languages",
       {FormPart::Field("two_way", "1"), FormPart::Field("lang", "en"), wav},
       400,
       {{"error", "two_way requires both lang and translate_to (language A and B)"}}},
      {"project too long",
       {FormPart::Field("project", std::string(81, 'p')), wav},
       400,
       {{"error", "project name must be 1 to 80 characters"}}},
      {"engine word",
       {FormPart::Field("engine", "vosk"), wav},
       400,
       {{"error", R"(engine must be "auto", "none", "whisper" or a cloud engine)"}}},
  };
  for (const auto& c : cases) {
    auto r = Upload(c.parts);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(*base::ParseJSON(r.body), c.want) << c.name;
    EXPECT_EQ(MeetingCount(), 0u) << c.name;
    EXPECT_TRUE(Staged().empty()) << c.name;
  }
  EXPECT_EQ(whisper_.Count("POST", "/inference"), 0u);

  base::http::Request plain;
  plain.method = "POST";
  plain.url = listener_->URL() + "/api/meetings/import";
  plain.body = "{}";
  auto not_multipart = base::http::DefaultClient().Do(base::Background(), plain);
  EXPECT_EQ(not_multipart->status, 400);
  EXPECT_EQ(*base::ParseJSON(not_multipart->body), (base::JSON{{"error", "expected a multipart upload"}}));
}

// A file whose contents are not what its name says (text named .wav, a WAV
// cut short in its header, another format's name on other bytes) is refused
// with the reason, before a meeting is made and before any engine hears of
// it: nothing is left in the library. A whole file of each kind is taken.
TEST_F(RefineImport, ImportRefusesFilesThatAreNotWhatTheirNameSays) {
  Serve();
  Listen();
  using base::http::FormPart;
  const std::string wav = SilentWAV();
  // A WAV's chunks: the RIFF/WAVE header, then "fmt " and "data".
  const std::string riff = wav.substr(0, 12), format = wav.substr(12, 24), data = wav.substr(36);
  const auto chunk = [](std::string_view id, const std::string& body) {
    std::string c(id);
    for (int i = 0; i < 4; ++i) c.push_back(char((body.size() >> (8 * i)) & 0xFF));
    return c + body;
  };
  std::string no_sound_format = format;
  no_sound_format[8] = no_sound_format[9] = 0;  // no channels
  const std::string mp3 = TaggedMP3();
  const std::string tag_only = mp3.substr(0, mp3.find("\xFF\xFB"));
  struct Case {
    std::string name, filename, bytes, why;
  } cases[] = {
      {"six bytes of text named .wav", "talk.wav", "hello\n", "it does not begin with a RIFF/WAVE header"},
      {"an empty .wav", "talk.wav", "", "it is empty"},
      {"a header cut short", "talk.wav", wav.substr(0, 10), "its header is cut short"},
      {"a header cut inside its format chunk", "talk.wav", wav.substr(0, 30), "its header is cut short"},
      {"a RIFF file of another kind", "talk.wav", "RIFF" + wav.substr(4, 4) + "AVI " + wav.substr(12),
       "it does not begin with a RIFF/WAVE header"},
      {"no format chunk", "talk.wav", riff + data, "it has no format chunk before its audio"},
      {"no data chunk", "talk.wav", riff + format, "it holds no audio data"},
      {"a format of no sound", "talk.wav", riff + no_sound_format + data,
       "its format chunk does not describe sound this program can read"},
      {"a WAV named .mp3", "talk.mp3", wav, "it does not begin the way such files do"},
      {"text named .m4a", "talk.m4a", "not a recording at all", "it does not begin the way such files do"},
      {"text named .mp4", "talk.mp4", "not a recording at all", "it does not begin the way such files do"},
      {"text named .ogg", "talk.ogg", "not a recording at all", "it does not begin the way such files do"},
      {"text named .webm", "talk.webm", "not a recording at all", "it does not begin the way such files do"},
      {"an Ogg named .flac", "talk.flac", "OggS" + std::string(28, '\0'), "it does not begin the way such files do"},
      {"text named .aac", "talk.aac", "not a recording at all", "it does not begin the way such files do"},
      {"an empty .mp3", "talk.mp3", "", "it is empty"},
      // An ID3 tag says nothing of the audio after it.
      {"an MP3 with an ID3 tag named .flac", "talk.flac", mp3, "what follows its ID3 tag is MP3 audio"},
      {"an MP3 with an ID3 tag named .aac", "talk.aac", mp3, "what follows its ID3 tag is MP3 audio"},
      {"an ID3 tag and text named .mp3", "talk.mp3", tag_only + "not a recording at all",
       "what follows its ID3 tag is not MP3 audio"},
      {"an ID3 tag alone named .mp3", "talk.mp3", tag_only, "it holds an ID3 tag and no audio"},
  };
  const std::map<std::string, std::string> kinds = {{"wav", "a WAV"},   {"mp3", "an MP3"}, {"m4a", "an M4A"},
                                                    {"mp4", "an MP4"},  {"ogg", "an Ogg"}, {"webm", "a WebM"},
                                                    {"flac", "a FLAC"}, {"aac", "an AAC"}};
  for (const auto& c : cases) {
    const std::string ext = c.filename.substr(c.filename.rfind('.') + 1);
    // Auto picks the Whisper server here, which takes a WAV.
    for (std::string engine : {"none", "auto"}) {
      if (engine == "auto" && ext != "wav") continue;
      auto r = Upload({FormPart::Field("engine", engine), FormPart::Bytes("file", c.filename, c.bytes, "audio/wav")});
      EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
      EXPECT_EQ(*base::ParseJSON(r.body), (base::JSON{{"error", "The file is named ." + ext + " but is not " +
                                                                    kinds.at(ext) + " recording: " + c.why + "."},
                                                      {"code", "not_a_recording"}}))
          << c.name;
      std::vector<std::string> left;
      for (const auto& e : fs::recursive_directory_iterator(store_->Root())) left.push_back(e.path().string());
      EXPECT_EQ(left, std::vector<std::string>{(fs::path(store_->Root()) / ".import-tmp").string()}) << c.name;
    }
  }
  EXPECT_EQ(whisper_.Count("POST", "/inference"), 0u);

  // Whole files of each kind, with chunks a recorder may put before the
  // sound (a LIST chunk), go in as they are.
  struct Good {
    std::string name, filename, bytes;
  } goods[] = {
      {"a WAV", "talk.wav", wav},
      {"a WAV with a LIST chunk first", "talk.wav",
       riff + chunk("LIST", std::string("INFOISFT\x04\0\0\0sox\0", 16)) + format + data},
      {"an MP3 with a tag", "talk.mp3", std::string("ID3\x04\0\0\0\0\0\0\xFF\xFB\x90\x64", 14) + std::string(60, '\0')},
      {"an MP3 with a tag of text frames", "talk.mp3", mp3},
      {"an MP3 frame", "talk.mp3", "\xFF\xFB\x90\x64" + std::string(64, '\0')},
      {"an M4A", "talk.m4a", std::string("\0\0\0\x20", 4) + "ftypM4A " + std::string(20, '\0')},
      {"an MP4", "talk.mp4", std::string("\0\0\0\x20", 4) + "ftypisom" + std::string(20, '\0')},
      {"an Ogg", "talk.ogg", "OggS" + std::string(28, '\0')},
      {"a WebM", "talk.webm", "\x1A\x45\xDF\xA3" + std::string(28, '\0')},
      {"a FLAC", "talk.flac", "fLaC" + std::string(38, '\0')},
      {"a FLAC with an ID3 tag", "talk.flac", tag_only + "fLaC" + std::string(38, '\0')},
      {"an AAC", "talk.aac", "\xFF\xF1\x50\x80\x02\x1F\xFC" + std::string(32, '\0')},
      {"an AAC with an ID3 tag", "talk.aac", tag_only + "\xFF\xF1\x50\x80\x02\x1F\xFC" + std::string(32, '\0')},
  };
  for (const auto& g : goods) {
    auto r = Upload({FormPart::Field("engine", "none"), FormPart::Bytes("file", g.filename, g.bytes, "audio/wav")});
    ASSERT_EQ(r.status, 200) << g.name << ": " << r.body;
    const std::string id = base::ParseJSON(r.body)->value("id", "");
    const std::string ext = g.filename.substr(g.filename.rfind('.'));
    EXPECT_TRUE(test::ReadFile(fs::path(store_->Dir(id)) / ("audio" + ext)) == g.bytes) << g.name;
  }
  EXPECT_EQ(MeetingCount(), std::size(goods));
  EXPECT_TRUE(Staged().empty());
}

// Form fields and names as sent by hand: cut to 4,096 bytes, a path in the
// file name goes nowhere, upper-case extensions are lower-cased, and the body
// may arrive one byte at a time.
TEST_F(RefineImport, ImportFieldsAndNames) {
  Serve();
  const std::string boundary = "b0undary";
  // What each name's format begins with.
  const auto contents = [](const std::string& filename) -> std::string {
    if (filename.ends_with(".MP3"))
      return "ID3\x04" + std::string(6, '\0') + "\xFF\xFB\x90\x64" + std::string(16, '\0');
    if (filename.ends_with(".flac")) return "fLaC" + std::string(16, '\0');
    return SilentWAV();
  };
  auto body = [&](const std::string& filename, const std::string& title) {
    std::string b;
    auto field = [&](const std::string& name, const std::string& value) {
      b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    field("title", title);
    field("two_way", "yes");
    field("engine", "none");
    field("project", "  Big   Launch ");
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: audio/wav\r\n\r\n" + contents(filename) + "\r\n--" + boundary + "--\r\n";
    return b;
  };
  httpd::Headers h;
  h.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  struct Case {
    std::string name, filename, title, want_title, want_audio;
    size_t chunk;
  } cases[] = {
      {"a path in the name", "../../x.wav", "", "x", "audio.wav", 65536},
      {"upper-case extension, one byte at a time", "Talk.MP3", "", "Talk", "audio.mp3", 1},
      {"only a dot and the extension", ".flac", "", "", "audio.flac", 7},
      {"a long title", "a.wav", std::string(5000, 't'), std::string(4096, 't'), "audio.wav", 65536},
      // Texts are stored as valid UTF-8: a letter cut by the 4,096-byte limit
      // is dropped, other bytes that are not UTF-8 become U+FFFD.
      {"a title cut inside a letter", "a.wav", std::string(4095, 't') + "\xC3\xA9", std::string(4095, 't'), "audio.wav",
       65536},
      {"a title that is not UTF-8", "a.wav", "tit\xFFle", "tit\uFFFDle", "audio.wav", 65536},
      {"a file name that is not UTF-8", "b\xFE.wav", "", "b\uFFFD", "audio.wav", 65536},
  };
  for (const auto& c : cases) {
    httpd::Request req;
    req.method = "POST";
    req.target = "/api/meetings/import";
    req.headers = h;
    req.body = std::make_shared<httpd::StringBody>(body(c.filename, c.title), c.chunk);
    httpd::Response r = httpd::Call(srv_->AsHandler(), std::move(req));
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    auto m = *base::ParseJSON(r.body);
    EXPECT_EQ(m["title"], c.want_title) << c.name;
    EXPECT_EQ(store_->Get(m["id"].get<std::string>())->title, c.want_title) << c.name;
    EXPECT_FALSE(m.contains("summary")) << c.name;
    EXPECT_FALSE(m.contains("two_way")) << c.name;
    EXPECT_FALSE(m.contains("refined_with")) << c.name;
    EXPECT_EQ(m["tags"], (base::JSON{"project:Big Launch"})) << c.name;
    const fs::path dir = store_->Dir(m["id"].get<std::string>());
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{c.want_audio, "meeting.md"})) << c.name;
    EXPECT_TRUE(test::ReadFile(dir / c.want_audio) == contents(c.filename)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_.Path() / "x.wav"));
  EXPECT_FALSE(fs::exists(dir_.Path() / "meetings" / "x.wav"));
  EXPECT_TRUE(Staged().empty());
}

// The staging directory is the user's alone, and uploads that a request which
// never ended left behind go once they are a day old; a younger one may still
// be arriving and stays, as does anything that is not an upload.
TEST_F(RefineImport, ImportStagingIsPrivateAndSwept) {
  Serve();
  Listen();
  const fs::path staging = fs::path(store_->Root()) / ".import-tmp";
  fs::create_directories(staging);
  fs::permissions(staging, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  const auto now = fs::file_time_type::clock::now();
  struct Left {
    std::string name;
    std::chrono::hours age;
    bool kept;
  } left[] = {
      {"import-0123456789abcdef", std::chrono::hours(25), false},
      {"import-fedcba9876543210", std::chrono::hours(23), true},
      {"notes.txt", std::chrono::hours(48), true},
  };
  for (const auto& l : left) {
    test::WriteFile(staging / l.name, "partial upload");
    fs::last_write_time(staging / l.name, now - l.age);
  }
  auto r = Upload({base::http::FormPart::Field("engine", "none"),
                   base::http::FormPart::Bytes("file", "talk.wav", SilentWAV(), "audio/wav")});
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& l : left) EXPECT_EQ(fs::exists(staging / l.name), l.kept) << l.name;
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path audio = fs::path(store_->Dir(base::ParseJSON(r.body)->value("id", ""))) / "audio.wav";
  EXPECT_EQ(fs::status(audio).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Until the meeting is placed in the library whole, a failure leaves no
// meeting behind; a failed transcription keeps the meeting.
TEST_F(RefineImport, ImportFailures) {
  Serve();
  Listen();
  using base::http::FormPart;
  const FormPart wav = FormPart::Bytes("file", "talk.wav", SilentWAV(), "audio/wav");
  for (std::string step : {"document", "transcript", "place"}) {
    fault_ = [step](std::string_view at) -> base::Status {
      if (at == step) return base::Fail(base::Error::New("injected " + step));
      return base::Ok();
    };
    auto r = Upload({wav});
    EXPECT_EQ(r.status, 500) << step;
    EXPECT_EQ(*base::ParseJSON(r.body), (base::JSON{{"error", "injected " + step}})) << step;
    EXPECT_EQ(MeetingCount(), 0u) << step;
    EXPECT_TRUE(Staged().empty()) << step;
  }
  fault_ = nullptr;
  whisper_.Route("POST", "/inference", Reply::JSON("{}", 500));
  auto failed = Upload({wav});
  EXPECT_EQ(failed.status, 502);
  auto j = *base::ParseJSON(failed.body);
  EXPECT_EQ(j["error"], "Transcription failed: whisper server: status 500");
  EXPECT_EQ(j["kind"], "summary_failed");
  auto kept = store_->Get(j.value("meeting_id", ""));
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->imported);
  EXPECT_TRUE(store_->AudioPath(kept->id).has_value());
  EXPECT_TRUE(kept->refined_with.empty());
}

// Leaves about `free` bytes of room on the disk that holds `dir` (in whole
// pages): the filler takes the rest. Gives the filler's path.
fs::path LeaveFree(const fs::path& dir, uint64_t free) {
  const fs::path filler = dir / "filler";
  fs::remove(filler);
  const uint64_t taken = test::FillDisk(filler);
  fs::resize_file(filler, taken > free ? taken - free : 0);
  return filler;
}

// An import on a disk with ever more room, page by page: each either makes
// a whole meeting (its recording, its refined transcript, the engine and the
// end its last line gives) or leaves nothing at all, so that trying again
// once there is room makes no second meeting.
TEST_F(RefineImport, AnImportOnANearlyFullDiskLandsWholeOrLeavesNothing) {
  Serve();
  const fs::path root = store_->Root();
  const auto why = test::OnSmallDisk(root, 2 << 20, [&] {
    const auto pcm = std::vector<uint8_t>(256000, 0);
    const auto wav_bytes = audio::EncodeWAV(pcm);
    const std::string wav(wav_bytes.begin(), wav_bytes.end());
    int failures = 0, whole = 0;
    for (uint64_t free = 0; free <= 400 << 10; free += 4096) {
      SCOPED_TRACE(fmt::format("{} bytes free", free));
      const size_t before = MeetingCount();
      const fs::path filler = LeaveFree(root, free);
      const httpd::Response r = ImportInProcess(*srv_, "call.wav", wav, {{"engine", "whisper"}});
      fs::remove(filler);
      if (r.status != 200) {
        ++failures;
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(MeetingCount(), before) << r.body;
        EXPECT_TRUE(Staged().empty()) << r.body;
        continue;
      }
      ++whole;
      EXPECT_EQ(MeetingCount(), before + 1);
      const std::string id = base::ParseJSON(r.body)->value("id", "");
      auto doc = store_->Get(id);
      ASSERT_TRUE(doc.has_value());
      EXPECT_TRUE(doc->imported);
      EXPECT_EQ(doc->refined_with, "whisper");
      ASSERT_TRUE(doc->ended_at.has_value());
      EXPECT_EQ(doc->ended_at->Sub(doc->started_at), std::chrono::milliseconds(3500));
      EXPECT_EQ(store_->ReadBatchTranscript(id)->size(), 2u);
      EXPECT_TRUE(test::ReadFile(fs::path(store_->Dir(id)) / "audio.wav") == wav);
      // Room for the next try.
      ASSERT_TRUE(store_->Delete(id).has_value());
    }
    EXPECT_GT(failures, 0) << "the disk never ran out";
    EXPECT_GT(whole, 0) << "no import ever fitted";
    srv_->Shutdown();
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// A refine on a disk with ever more room, page by page: until one lands, none
// leaves a refined transcript or names its engine in the meeting, and the
// live transcript stays the meeting's best; the one that lands has both.
TEST_F(RefineImport, ARefineOnANearlyFullDiskLandsWholeOrNotAtAll) {
  Serve();
  const fs::path root = store_->Root();
  const auto why = test::OnSmallDisk(root, 1 << 20, [&] {
    const std::string id = Spoken("the live line");
    ASSERT_FALSE(id.empty());
    const fs::path v2 = fs::path(store_->Dir(id)) / "utterances.v2.jsonl";
    bool landed = false;
    int failures = 0;
    for (uint64_t free = 0; free <= 64 << 10 && !landed; free += 4096) {
      SCOPED_TRACE(fmt::format("{} bytes free", free));
      const fs::path filler = LeaveFree(root, free);
      const Answer a = Refine(id, R"({"engine":"whisper","summarize":"if_ready"})");
      auto best = store_->ReadBestTranscript(id);
      auto doc = store_->Get(id);
      fs::remove(filler);
      ASSERT_TRUE(best.has_value());
      ASSERT_TRUE(doc.has_value());
      if (a.status != 200) {
        ++failures;
        EXPECT_EQ(a.status, 500) << a.body;
        EXPECT_FALSE(fs::exists(v2)) << a.body;
        EXPECT_EQ(doc->refined_with, "") << a.body;
        EXPECT_EQ(best->kind, meeting::TranscriptKind::kLive) << a.body;
        // Nothing of the failed refine is left for a later start to make
        // the meeting's, now that there is room.
        EXPECT_FALSE(fs::exists(v2.parent_path() / "meeting.md.pending")) << a.body;
        auto fresh = meeting::NewStore(root.string());
        ASSERT_TRUE(fresh.has_value());
        EXPECT_EQ((*fresh)->Get(id)->refined_with, "") << a.body;
        EXPECT_EQ((*fresh)->ReadBestTranscript(id)->kind, meeting::TranscriptKind::kLive) << a.body;
        continue;
      }
      landed = true;
      EXPECT_EQ(doc->refined_with, "whisper");
      EXPECT_EQ(best->kind, meeting::TranscriptKind::kRefined);
      EXPECT_EQ(best->lines.size(), 2u);
    }
    EXPECT_GT(failures, 0) << "the disk never ran out";
    EXPECT_TRUE(landed) << "no refine ever fitted";
    srv_->Shutdown();
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

// The summary of an analysis answer.
std::string SummaryOf(const Answer& a) {
  const base::JSON* analysis = base::JSONMember(a.json, "analysis");
  return analysis ? base::JSONString(*analysis, "summary") : "";
}

// A second summary on a disk with ever more room, page by page: one that is
// answered as failed leaves no pending analysis, the first summary stays the
// meeting's and is served meanwhile, also by a service started afresh over
// the same meetings; the one that lands is in both files.
TEST_F(RefineImport, ASummaryNotSavedNeverBecomesTheMeetings) {
  Serve();
  const fs::path root = store_->Root();
  const auto why = test::OnSmallDisk(root, 1 << 20, [&] {
    const std::string id = Spoken("we ship on Friday");
    ASSERT_FALSE(id.empty());
    const fs::path pending = fs::path(store_->Dir(id)) / "analysis.json.pending";
    ASSERT_EQ(Refine(id, R"({"engine":"none"})").status, 200);
    summarizer_->summary = "The second take.";
    bool landed = false, restarted = false;
    int failures = 0;
    for (uint64_t free = 0; free <= 64 << 10 && !landed; free += 4096) {
      SCOPED_TRACE(fmt::format("{} bytes free", free));
      const fs::path filler = LeaveFree(root, free);
      const Answer a = Refine(id, R"({"engine":"none"})");
      const Answer served = Do("GET", "/api/meetings/" + id + "/analysis");
      const bool pending_left = fs::exists(pending);
      fs::remove(filler);
      if (a.status != 200) {
        ++failures;
        EXPECT_EQ(a.status, 500) << a.body;
        EXPECT_FALSE(pending_left);
        EXPECT_EQ(served.status, 200) << served.body;
        EXPECT_EQ(SummaryOf(served), "A short talk.") << served.body;
        EXPECT_EQ(store_->Get(id)->summary, "A short talk.");
        if (!restarted) {
          restarted = true;
          testing::Service again = testing::NewService(dir_.Path(), cfg_);
          ASSERT_TRUE(again.srv);
          const Answer fresh = testing::Call(*again.srv, "GET", "/api/meetings/" + id + "/analysis");
          EXPECT_EQ(SummaryOf(fresh), "A short talk.") << fresh.body;
          EXPECT_EQ(again.store->Get(id)->summary, "A short talk.");
          again.srv->Shutdown();
        }
        continue;
      }
      landed = true;
      EXPECT_EQ(SummaryOf(served), "The second take.") << served.body;
      EXPECT_EQ(store_->Get(id)->summary, "The second take.");
      EXPECT_FALSE(pending_left);
    }
    EXPECT_GT(failures, 0) << "the disk never ran out";
    EXPECT_TRUE(landed) << "no summary ever fitted";
    srv_->Shutdown();
  });
  if (!why.empty()) PARLOX_SKIP_OR_FAIL(why);
}

}  // namespace
}  // namespace parlox::server

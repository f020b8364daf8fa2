#include "stt/gladia.h"

#include "base/fs.h"
#include "base/scope_guard.h"
#include "base/unicode.h"
#include "stt/cloud.h"
#include "stt/errors.h"

namespace parlox::stt {

namespace {

constexpr std::string_view kService = "Gladia";
constexpr size_t kMaxVocabulary = 1000;

base::JSON LanguageConfig(const Options& opts) {
  base::JSON languages = base::JSON::array();
  bool code_switching = true;
  if (opts.two_way && !opts.lang.empty() && !opts.language_b.empty()) {
    languages = {opts.lang, opts.language_b};
  } else if (!opts.lang.empty()) {
    languages = {opts.lang};
    code_switching = false;
  }
  return {{"languages", languages}, {"code_switching", code_switching}};
}

// The context terms trimmed, empty ones dropped, the first 1000 kept.
std::vector<std::string> Vocabulary(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    if (out.size() == kMaxVocabulary) break;
    const std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

base::JSON VocabularyConfig(const std::vector<std::string>& vocabulary) { return {{"vocabulary", vocabulary}}; }

// error_code as the service gave it: a text unquoted, any other value as JSON,
// "<nil>" when absent or null.
std::string ErrorCodeText(const base::JSON* code) {
  if (!code || code->is_null()) return "<nil>";
  if (code->is_string()) return code->get<std::string>();
  return base::DumpJSON(*code);
}

// Gladia's live protocol says nothing of a fault in a message of its own:
// the close's code tells whether a new stream is worth dialling.
class GladiaCodec final : public WsStreamCodec {
 public:
  explicit GladiaCodec(Duration end_wait) : end_wait_(end_wait) {}

  // The service sends its last transcripts, then end_session, and closes;
  // one that does not within the end wait is cut off.
  void SendEnd(ws::Conn& conn, WsStreamLink& link) override {
    (void)conn.WriteText(R"({"type":"stop_recording"})");
    link.AwaitEnd(end_wait_);
  }

  Step OnMessage(const ws::Message& msg, std::vector<Result>& out, WsStreamLink&) override {
    auto j = base::ParseJSON(msg.data);
    if (!j || !j->is_object()) return Step::kGoOn;
    const std::string type = base::JSONString(*j, "type");
    if (type == "end_session") return Step::kEnd;
    if (type != "transcript") return Step::kGoOn;
    const base::JSON* data = base::JSONMember(*j, "data");
    if (!data || !data->is_object() || !base::JSONBool(*data, "is_final")) return Step::kGoOn;
    const base::JSON* utterance = base::JSONMember(*data, "utterance");
    if (!utterance || !utterance->is_object()) return Step::kGoOn;
    const std::string text = base::JSONString(*utterance, "text");
    const std::string_view trimmed = base::TrimSpace(text);
    if (trimmed.empty()) return Step::kGoOn;
    Result r;
    r.text = std::string(trimmed);
    r.final = true;
    std::tie(r.start, r.end) = SecondsSpan(base::JSONNumber(*utterance, "start"), base::JSONNumber(*utterance, "end"));
    out.push_back(std::move(r));
    return Step::kGoOn;
  }

  // The service's normal close ends the stream even before the end of audio.
  bool NormalEnd(const base::Error& read_error) const override {
    const auto* info = base::AsError<ws::CloseInfo>(read_error);
    return info && info->code == 1000;
  }

  std::string_view Name() const override { return "gladia"; }
  std::string SendErrorText(const base::Error& err) override { return "gladia: send audio: " + err.Message(); }
  std::string ClosedErrorText(const base::Error& err) override {
    return "gladia: connection closed: " + CloseReason(err);
  }

 private:
  const Duration end_wait_;
};

}  // namespace

std::shared_ptr<GladiaEngine> NewGladiaEngine(std::string api_key) {
  return std::make_shared<GladiaEngine>(GladiaSettings{.api_key = std::move(api_key)});
}

base::Result<base::http::Response> GladiaEngine::Send(const base::Ctx& ctx, base::http::Request req,
                                                      std::string_view what) const {
  req.url = settings_.api_url + req.url;
  req.headers.emplace(req.headers.begin(), "x-gladia-key", settings_.api_key);
  return CloudDo(ctx, StallGuarded(settings_.http, settings_.stall_limit), req, kMaxCloudAnswer, "gladia", what);
}

base::Result<base::JSON> GladiaEngine::Do(const base::Ctx& ctx, base::http::Request req, int expected, bool decode,
                                          std::string_view what) const {
  const auto resp = PARLOX_TRY(Send(ctx, std::move(req), what));
  if (resp.status != expected && resp.status != 200) return base::Fail(CloudStatusError(resp, "gladia", kService));
  PARLOX_TRY_WRAP(base::http::NotAPage(resp, kService), "gladia");
  if (!decode) return base::JSON();
  return DecodeObject(resp.body);
}

base::Result<StreamQueues> GladiaEngine::Stream(const base::Ctx& ctx, const Options& opts) {
  // The stream dials again with an engine value of its own: it may outlive this one.
  auto self = std::make_shared<GladiaEngine>(settings_);
  return OpenWsStream(
      ctx, [self, opts](const base::Ctx& dial_ctx) { return self->Open(dial_ctx, opts); }, status_, settings_.stream);
}

base::Result<WsOpened> GladiaEngine::Open(const base::Ctx& ctx, const Options& opts) const {
  base::JSON config = {
      {"encoding", "wav/pcm"},
      {"bit_depth", 16},
      {"sample_rate", 16000},
      {"channels", 1},
      {"model", "solaria-1"},
      {"language_config", LanguageConfig(opts)},
      {"messages_config", {{"receive_partial_transcripts", false}, {"receive_final_transcripts", true}}}};
  if (auto vocabulary = Vocabulary(opts.context_terms); !vocabulary.empty()) {
    config["realtime_processing"] = {{"custom_vocabulary", true},
                                     {"custom_vocabulary_config", VocabularyConfig(vocabulary)}};
  }
  base::http::Request req{"POST", "/live", {{"Content-Type", "application/json"}}, base::DumpJSON(config)};
  const auto session = PARLOX_TRY(Do(ctx, std::move(req), 201, true, "live session's request"));
  const std::string url = base::JSONString(session, "url");
  if (url.empty()) return base::Fail(base::Error::New("gladia: the live session has no URL"));
  // The session's URL is dialled with no key: it is the service's own address
  // for this session. Handed out over https, it must be wss (or ws to this
  // computer): the audio never leaves a secure service in the clear.
  if (base::ASCIILower(settings_.api_url).starts_with("https:")) {
    if (auto st = base::http::CheckSecureURL(url); !st) {
      return base::Fail(base::Errorf("gladia: connect: {}", st.error().Message()));
    }
  }
  auto conn = ws::Dial(ctx, url, settings_.dial);
  if (!conn)
    return base::Fail(base::Wrapf(conn.error(), "gladia: connect: {}", HandshakeError(conn.error(), kService)));
  return WsOpened{*conn, std::make_shared<GladiaCodec>(settings_.end_wait)};
}

base::Result<std::string> GladiaEngine::Upload(const base::Ctx& ctx, const std::string& path) const {
  PARLOX_TRY(CheckReadable(path));
  base::http::Request req{"POST", "/upload"};
  // The recording is streamed from disk, never held in memory whole.
  req.form.push_back(base::http::FormPart::File("audio", base::fs::BaseName(path), path));
  const auto answer = PARLOX_TRY(Do(ctx, std::move(req), 200, true, "upload"));
  std::string audio_url = base::JSONString(answer, "audio_url");
  if (audio_url.empty()) return base::Fail(base::Error::New("gladia: upload returned no audio_url"));
  return audio_url;
}

base::Result<std::vector<meeting::Utterance>> GladiaEngine::TranscribeFile(const base::Ctx& ctx,
                                                                           const std::string& path,
                                                                           const Options& opts) {
  const auto audio_url = PARLOX_TRY(Upload(ctx, path));
  base::JSON job = {{"audio_url", audio_url}, {"language_config", LanguageConfig(opts)}, {"diarization", true}};
  if (auto vocabulary = Vocabulary(opts.context_terms); !vocabulary.empty()) {
    job["custom_vocabulary"] = true;
    job["custom_vocabulary_config"] = VocabularyConfig(vocabulary);
  }
  const auto created =
      PARLOX_TRY(Do(ctx, {"POST", "/pre-recorded", {{"Content-Type", "application/json"}}, base::DumpJSON(job)}, 201,
                    true, "job's creation"));
  // The service's id is one path segment, whatever it holds.
  const std::string job_path = "/pre-recorded/" + base::http::QueryEscape(base::JSONString(created, "id"));
  // From here on every way out deletes the job, under a limit of its own.
  const base::ScopeGuard delete_job([&] {
    (void)Do(base::WithTimeout(base::Background(), settings_.delete_limit), {"DELETE", job_path}, 202, false,
             "job's deletion");
  });
  const base::JSON done = PARLOX_TRY(AwaitJob(ctx, job_path, RecordingLength(path)));
  const base::JSON* utterances = nullptr;
  if (const base::JSON* result = base::JSONMember(done, "result"); result && result->is_object()) {
    if (const base::JSON* t = base::JSONMember(*result, "transcription"); t && t->is_object())
      utterances = base::JSONMember(*t, "utterances");
  }
  // Silence is an empty list of utterances; a finished job without the list is no transcript.
  if (!utterances || !utterances->is_array())
    return base::Fail(NoTranscript("gladia: the finished job has no transcription"));
  return UtteranceLines(utterances, "text", [](const base::JSON& u) { return base::JSONString(u, "language"); });
}

base::Result<base::JSON> GladiaEngine::AwaitJob(const base::Ctx& ctx, const std::string& job_path,
                                                Duration recording) const {
  JobPoll poll(ctx, settings_.job_limits, recording, "gladia");
  for (;;) {
    const auto resp = PARLOX_TRY(poll.Get(
        [&](const base::Ctx& c) {
          return Send(c, {"GET", job_path}, "status poll");
        },
        settings_.poll));
    if (resp.status != 200) return base::Fail(CloudStatusError(resp, "gladia", kService));
    auto status = DecodeObject(resp, kService);
    const std::string state = status ? base::JSONString(*status, "status") : "";
    if (state == "done") return std::move(*status);
    if (state == "error")
      return base::Fail(
          base::Errorf("gladia: transcription failed ({})", ErrorCodeText(base::JSONMember(*status, "error_code"))));
    // Any other status is a step of a running job; an answer without one is counted.
    if (!status) {
      PARLOX_TRY(poll.Unreadable(status.error().Message()));
    } else if (state.empty()) {
      PARLOX_TRY(poll.Unreadable("the answer has no status"));
    } else {
      poll.Readable();
    }
    PARLOX_TRY(poll.Wait(settings_.poll));
  }
}

base::Status GladiaEngine::VerifyKey(const base::Ctx& ctx) const {
  // The answer is a page of the key's jobs.
  return VerifyKeyGet(ctx, settings_.http, settings_.api_url + "/pre-recorded?limit=1",
                      {{"x-gladia-key", settings_.api_key}}, kService, "items");
}

}  // namespace parlox::stt

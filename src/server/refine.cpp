// Refine and import: a batch engine transcribes a recording again (an ended
// meeting's, or an uploaded file that becomes a new ended meeting), and a
// refine then makes the meeting's analysis.
#include "server/refine.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "audio/file_format.h"
#include "base/fs.h"
#include "base/time.h"
#include "base/unicode.h"
#include "base/url.h"
#include "batch/batch.h"
#include "httpd/json_io.h"
#include "httpd/multipart.h"
#include "meeting/project.h"
#include "meeting/store.h"
#include "server/engines.h"
#include "server/routes.h"
#include "server/server.h"
#include "server/summary.h"
#include "summarize/errors.h"
#include "summarize/summarize.h"
#include "tools/tools.h"
#include "translate/translate.h"

namespace parlox::server {

namespace {

namespace fs = base::fs;

constexpr auto kEngineChoiceLimit = std::chrono::milliseconds(1500);
constexpr auto kReadinessLimit = std::chrono::seconds(2);
constexpr size_t kMaxFieldBytes = 4096;
// Staged uploads older than this are left-overs of a request that never ended.
constexpr auto kStaleUpload = std::chrono::hours(24);

inline const base::Error kErrImportTooLarge = base::Error::Fixed("import body larger than the limit");

// The text fields an import reads; a part under any other name is skipped
// unkept, so a body full of made-up names holds no more than these.
constexpr std::string_view kImportFields[] = {"title", "lang", "translate_to", "two_way", "engine", "project"};

bool IsImportField(std::string_view name) {
  return std::find(std::begin(kImportFields), std::end(kImportFields), name) != std::end(kImportFields);
}

const std::set<std::string, std::less<>>& AllowedExtensions() {
  static const std::set<std::string, std::less<>> kAllowed = {"wav", "mp3", "m4a", "mp4", "ogg", "webm", "flac", "aac"};
  return kAllowed;
}

// Reads at most `limit` bytes of the body; a byte beyond them is an error
// (kErrImportTooLarge), never a quiet end of the upload.
class CappedBody : public httpd::BodyReader {
 public:
  CappedBody(std::shared_ptr<httpd::BodyReader> inner, uint64_t limit) : inner_(std::move(inner)), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) {
      char extra;
      auto got = inner_->Read(&extra, 1);
      if (!got) return got;
      if (*got == 0) return size_t{0};
      return base::Fail(kErrImportTooLarge);
    }
    auto got = inner_->Read(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (got) left_ -= *got;
    return got;
  }

 private:
  std::shared_ptr<httpd::BodyReader> inner_;
  uint64_t left_;
};

// Reads and drops what is left of the body; the first read error.
base::Status ReadToEnd(httpd::BodyReader* body) {
  char buf[65536];
  for (;;) {
    if (PARLOX_TRY(body->Read(buf, sizeof buf)) == 0) return base::Ok();
  }
}

// A failure of reading the upload: one past the limit is 413 "file_too_large".
base::Error ImportBodyError(const base::Error& err) {
  if (base::IsError(err, kErrImportTooLarge)) {
    return httpd::Refuse(413, "The recording is larger than the 1 GiB import limit.", "file_too_large");
  }
  return httpd::Refuse(400, "bad multipart body: " + err.Message());
}

base::Error RefineError(const base::Error& err) {
  if (base::IsError(err, meeting::kErrNotFound)) return httpd::Refuse(404, err.Message(), "meeting_not_found");
  if (base::IsError(err, batch::kErrMeetingActive)) return httpd::Refuse(409, err.Message(), "meeting_active");
  if (base::IsError(err, meeting::kErrNoAudio)) return httpd::Refuse(409, err.Message(), "no_audio");
  if (base::IsError(err, stt::kErrNoTranscript)) return httpd::Refuse(502, err.Message(), "no_transcript");
  if (base::IsError(err, batch::kErrNothingHeard)) return httpd::Refuse(502, err.Message(), "nothing_heard");
  if (base::IsError(err, batch::kErrTranslationLost)) return httpd::Refuse(502, err.Message(), "translation_failed");
  // Whichever engine it was, a service that failed is a bad gateway, not a fault of this program.
  if (base::AsError<batch::TranscriptionFailed>(err)) return httpd::Refuse(502, err.Message());
  return httpd::Refuse(500, err.Message());
}

// The translator of a refine whose translator cannot be made: each line fails
// with the reason, so the refine tells it and keeps earlier translations.
class UnavailableTranslator final : public translate::Translator {
 public:
  explicit UnavailableTranslator(base::Error why) : why_(std::move(why)) {}
  base::Result<std::string> Translate(const base::Ctx&, std::string_view, std::string_view) override {
    return base::Fail(why_);
  }

 private:
  base::Error why_;
};

// Adds what the translator could not do to a refine's answer: nothing when
// it never failed.
void AddTranslationReport(base::JSON& answer, const batch::TranslationReport& tr) {
  if (!tr.Failed()) return;
  answer["translation_failed"] = base::JSON{{"error", tr.error},
                                            {"lines", tr.needed},
                                            {"translated", tr.translated},
                                            {"kept", tr.kept},
                                            {"untranslated", tr.untranslated}};
}

// 503 {"error": message, "kind": "summary_not_ready"}
base::Error NotReady(std::string message) {
  return httpd::Refuse(httpd::Refusal{503, std::move(message), "",
                                      base::JSON{{"kind", summarize::WireText(summarize::ErrorKind::kNotReady)}}});
}

// The reason a summary was skipped: the analysis error's kind, else the text.
std::string SkipReason(const base::Error& err) {
  if (const auto* e = summarize::AsSummaryError(err)) return std::string(summarize::WireText(e->kind));
  return err.Message();
}

// Drops a letter that the cut at the end of `s` left incomplete.
void DropCutRune(std::string& s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (len > back) s.resize(s.size() - back);
    return;
  }
}

// Reads a text part: at most 4,096 bytes are kept, the rest is skipped.
base::Result<std::string> ReadField(httpd::Part& part) {
  std::string value;
  char buf[kMaxFieldBytes];
  while (value.size() < kMaxFieldBytes) {
    const size_t got = PARLOX_TRY(part.Body()->Read(buf, kMaxFieldBytes - value.size()));
    if (got == 0) break;
    value.append(buf, got);
  }
  return value;
}

// A field's value as valid UTF-8 (a letter cut at the end is dropped, other
// bytes that are not UTF-8 become U+FFFD), as a JSON body's texts are, so the
// meeting document stores it as it will read it back.
std::string FieldText(std::string value) {
  if (value.size() == kMaxFieldBytes) DropCutRune(value);
  return base::ToValidUTF8(value);
}

// Removes uploads that a crashed request of an earlier version left staged
// as files of their own.
void RemoveStaleUploads(const std::string& staging) {
  auto entries = fs::ReadDir(staging);
  if (!entries) return;
  const int64_t now = base::Time::Now().UnixNano();
  const int64_t stale = std::chrono::duration_cast<std::chrono::nanoseconds>(kStaleUpload).count();
  for (const auto& e : *entries) {
    if (!e.name.starts_with("import-")) continue;
    const std::string path = fs::JoinPath(staging, e.name);
    if (auto key = fs::Stat(path); key && now - key->mtime_ns > stale) (void)fs::Remove(path);
  }
}

// Copies the file part into the recording `audio.<ext>` of a new meeting
// staged in the store (meeting::StagedMeeting), which goes with it unless it
// is placed. The copy is synced: the meeting may enter the library as it is.
base::Result<meeting::StagedMeeting> StageRecording(httpd::Part& part, meeting::Store& store, std::string_view ext) {
  auto staged = PARLOX_TRY(httpd::MapError(store.StageMeeting(), InternalError));
  RemoveStaleUploads(fs::JoinPath(store.Root(), meeting::kImportStaging));
  auto file = PARLOX_TRY(httpd::MapError(
      fs::File::CreateExclusive(fs::JoinPath(staged.Dir(), "audio." + std::string(ext)), 0600), InternalError));
  std::vector<char> buf(1 << 20);
  for (;;) {
    const size_t got = PARLOX_TRY(httpd::MapError(part.Body()->Read(buf.data(), buf.size()), ImportBodyError));
    if (got == 0) break;
    PARLOX_TRY(httpd::MapError(file.Write(std::string_view(buf.data(), got)), InternalError));
  }
  PARLOX_TRY(httpd::MapError(file.Sync(), InternalError));
  PARLOX_TRY(httpd::MapError(file.Close(), InternalError));
  return staged;
}

}  // namespace

base::Error EngineNotUsableError(std::string message) {
  std::string text = message;
  return base::Error::Typed(EngineNotUsable{std::move(message)}, std::move(text));
}

std::string UploadExtension(std::string_view filename) {
  const auto slash = filename.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ASCIILower(base.substr(dot + 1));
}

std::string UploadTitle(std::string_view filename) {
  const auto slash = filename.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  if (const auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

base::Result<RefineEngine> RefineEngine::Parse(std::string_view word) {
  using enum Kind;
  static constexpr std::pair<std::string_view, Kind> kWords[] = {
      {"", kAuto}, {"auto", kAuto}, {"none", kNone}, {"whisper", kWhisper}};
  for (const auto& [w, kind] : kWords) {
    if (word == w) return RefineEngine{kind};
  }
  // Every cloud engine of the table can be named: the meeting page improves a
  // meeting with whichever one has a key.
  if (const CloudEngine* row = FindCloudEngine(word)) return RefineEngine{kCloud, row};
  return base::Fail(base::Error::New(R"(engine must be "auto", "none", "whisper" or a cloud engine)"));
}

std::string_view RefineEngine::Name() const {
  switch (kind) {
    case Kind::kAuto: return "auto";
    case Kind::kNone: return "none";
    case Kind::kWhisper: return "whisper";
    case Kind::kCloud: return cloud->id;
  }
  return "";
}

base::Result<RefineEngine> SelectRefineEngine(
    const base::Ctx& ctx, const config::Config& cfg, const meeting::Meeting& m, const RefineEngine& requested,
    const std::function<base::Status(const base::Ctx&, const std::string&)>& whisper_reachable) {
  using enum RefineEngine::Kind;
  // The row of a cloud engine with its key, or nullptr.
  auto keyed = [&cfg](std::string_view id) -> const CloudEngine* {
    const CloudEngine* row = FindCloudEngine(id);
    return row && !row->key(cfg).empty() ? row : nullptr;
  };
  switch (requested.kind) {
    case kAuto: {
      if (const CloudEngine* row = keyed(m.engine)) return RefineEngine{kCloud, row};
      if (whisper_reachable(ctx, cfg.whisper_url)) return RefineEngine{kWhisper};
      if (const CloudEngine* row = keyed(cfg.engine.Text())) return RefineEngine{kCloud, row};
      for (const auto& row : CloudEngines()) {
        if (keyed(row.id)) return RefineEngine{kCloud, &row};
      }
      return RefineEngine{kNone};
    }
    case kCloud:
      if (requested.cloud->key(cfg).empty()) {
        return base::Fail(EngineNotUsableError(
            fmt::format("{} API key is not set — add it in Settings → Transcription.", requested.cloud->label)));
      }
      return requested;
    case kNone: return requested;
    case kWhisper:
      if (whisper_reachable(ctx, cfg.whisper_url)) return requested;
      return base::Fail(EngineNotUsableError(
          fmt::format("The Whisper server at {} isn't responding. Start it, or use a cloud engine.",
                      base::URLForDisplay(cfg.whisper_url))));
  }
  return requested;
}

namespace {

// Why the chosen engine cannot read a WAV whose samples are in `encoding`,
// or nothing when it can. The Whisper server reads a WAV through its own
// decoder, which takes plain samples (integer PCM or floating point) and no
// codec; the cloud services decode every encoding on their side, and "none"
// reads nothing now (a later refine chooses again).
std::optional<std::string> CannotRead(const RefineEngine& engine, audio::WAVEncoding encoding) {
  if (engine.kind != RefineEngine::Kind::kWhisper || audio::PlainSamples(encoding)) return std::nullopt;
  return fmt::format(
      "The file is a WAV in {}, which the Whisper server cannot read: it reads WAVs of PCM or floating-point "
      "samples. Use a cloud engine, or convert the file to 16-bit PCM WAV.",
      audio::EncodingName(encoding));
}

// 400 {"error": why, "code": "engine_cannot_read"}
base::Error CannotReadError(std::string why) { return httpd::Refuse(400, std::move(why), "engine_cannot_read"); }

// Refuses a recording of extension `ext` (a WAV in `encoding`, when known)
// that the chosen engine cannot read, before anything is sent: the Whisper
// server takes WAV files only. `wav_only` is the refusal's text for a file
// that is no WAV.
base::Status CheckReadable(const RefineEngine& engine, std::string_view ext, std::optional<audio::WAVEncoding> encoding,
                           std::string_view wav_only) {
  if (engine.kind == RefineEngine::Kind::kWhisper && ext != "wav") {
    return base::Fail(httpd::Refuse(400, std::string(wav_only), "whisper_wav_only"));
  }
  if (encoding) {
    if (auto why = CannotRead(engine, *encoding)) return base::Fail(CannotReadError(*why));
  }
  return base::Ok();
}

constexpr std::string_view kWhisperWAVOnly =
    "The Whisper engine only accepts WAV files. Use a cloud engine for other formats.";

struct ChosenEngine {
  RefineEngine choice;
  std::shared_ptr<stt::BatchEngine> engine;  // null for kNone
};

// What an import's body gave: its text fields, the new meeting staged with
// the recording in it, the recording's extension and the title its name
// gives.
struct Upload {
  std::map<std::string, std::string, std::less<>> fields;
  std::optional<meeting::StagedMeeting> staged;
  std::string ext, default_title;

  std::string Recording() const { return fs::JoinPath(staged->Dir(), "audio." + ext); }

  std::string Field(std::string_view key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  }
  // The engine field as read so far.
  base::Result<RefineEngine> Engine() const { return RefineEngine::Parse(Field("engine")); }
};

class RefineArea : public Area {
 public:
  RefineArea(Server& srv, std::shared_ptr<AnalysisRuns> runs,
             std::function<base::Status(std::string_view step)> before_import_step, batch::TranslateLimits limits)
      : srv_(srv),
        store_(*srv.Surface().Store()),
        runs_(std::move(runs)),
        before_import_step_(std::move(before_import_step)),
        translate_limits_(limits) {}

  void Register(Routes& routes) override {
    routes.Add("POST /api/meetings/{id}/refine", this, &RefineArea::Refine);
    routes.Add("POST /api/meetings/import", this, &RefineArea::Import);
  }

 private:
  base::Result<httpd::Answer> Refine(httpd::Request& r);
  base::Result<httpd::Answer> Import(httpd::Request& r);

  // Chooses the batch engine for the meeting and builds it.
  base::Result<ChosenEngine> EngineForMeeting(httpd::Request& r, const meeting::Meeting& m,
                                              const RefineEngine& requested);
  std::shared_ptr<translate::Translator> BatchTranslator(const config::Config& c, const std::string& translate_to);

  // The import's steps.
  base::Result<Upload> ReadUpload(httpd::Request& r);
  base::Status CheckFilePart(const Upload& upload, std::string_view ext);
  base::Status Step(std::string_view name) const {
    return before_import_step_ ? before_import_step_(name) : base::Ok();
  }

  Server& srv_;
  meeting::Store& store_;
  std::shared_ptr<AnalysisRuns> runs_;
  std::function<base::Status(std::string_view step)> before_import_step_;
  batch::TranslateLimits translate_limits_;
};

}  // namespace

std::unique_ptr<Area> NewRefineArea(Server& srv, std::shared_ptr<AnalysisRuns> runs,
                                    std::function<base::Status(std::string_view step)> before_import_step,
                                    std::chrono::nanoseconds translate_line, std::chrono::nanoseconds translate_whole) {
  batch::TranslateLimits limits;
  if (translate_line > std::chrono::nanoseconds::zero()) limits.line = translate_line;
  if (translate_whole > std::chrono::nanoseconds::zero()) limits.whole = translate_whole;
  return std::make_unique<RefineArea>(srv, std::move(runs), std::move(before_import_step), limits);
}

std::shared_ptr<translate::Translator> RefineArea::BatchTranslator(const config::Config& c,
                                                                   const std::string& translate_to) {
  if (translate_to.empty()) return nullptr;
  auto t = srv_.Collaborators().new_translator(c, c.translate.batch_model);
  if (!t) return std::make_shared<UnavailableTranslator>(t.error());
  return *t;
}

base::Result<httpd::Answer> RefineArea::Refine(httpd::Request& r) {
  const std::string id = r.PathValue("id");
  // A missing or unreadable body is an empty request; one over the limit is refused.
  std::string engine_word, summarize_word;
  auto body = httpd::ReadJSONObject(r);
  if (!body && base::IsError(body.error(), httpd::kErrBodyTooLarge)) {
    return base::Fail(BodyTooLarge(httpd::kMaxJSONBody));
  }
  if (body) {
    if (body->is_object()) {
      if (auto e = body->find("engine"); e != body->end() && e->is_string()) engine_word = e->get<std::string>();
      if (auto s = body->find("summarize"); s != body->end() && s->is_string()) summarize_word = s->get<std::string>();
    }
  }
  const RefineEngine requested = PARLOX_TRY(httpd::MapError(RefineEngine::Parse(engine_word), BadRequest));
  if (!summarize_word.empty() && summarize_word != "always" && summarize_word != "if_ready") {
    return base::Fail(httpd::Refuse(400, R"(summarize must be "always" or "if_ready")"));
  }
  const bool always = summarize_word != "if_ready";

  const meeting::Meeting m = PARLOX_TRY(httpd::MapError(store_.Get(id), RefineError));
  PARLOX_TRY(httpd::MapError(batch::CheckRefinable(store_, id), RefineError));
  // One refine of a meeting at a time: a second one would transcribe and ask
  // the model again, only for the later of the two to win.
  const AnalysisRuns::Claim claim = PARLOX_TRY(runs_->Begin(id));
  auto c = srv_.Config();
  std::shared_ptr<translate::Translator> translator = BatchTranslator(*c, m.translate_to);

  // With "if_ready", a summary that cannot be made is skipped and its reason
  // given; otherwise it fails the refine.
  std::optional<std::string> skipped;
  auto skip = [&](const base::Error& err) -> base::Status {
    if (always) return base::Fail(SummaryError(err));
    skipped = SkipReason(err);
    return base::Ok();
  };
  std::shared_ptr<summarize::Summarizer> summarizer;
  const summarize::CloudAuth auth = srv_.CloudCredentials();
  if (auto s = srv_.Collaborators().new_summarizer(*c, auth)) {
    summarizer = *s;
  } else {
    PARLOX_TRY(skip(s.error()));
  }
  if (!skipped) {
    auto ctx = base::WithTimeout(r.Context(), kReadinessLimit);
    SummaryStatus ready = SummaryReadiness(ctx, *c, auth, false);
    ctx->Cancel();
    if (!ready.ready) PARLOX_TRY(skip(ready.Err()));
  }

  const ChosenEngine chosen = PARLOX_TRY(EngineForMeeting(r, m, requested));
  // A recording the engine cannot read (an imported one) is refused before
  // anything is sent, as its import would have been.
  if (auto audio_path = store_.AudioPath(id)) {
    const std::string ext = UploadExtension(*audio_path);
    std::optional<audio::WAVEncoding> encoding;
    if (ext == "wav") {
      if (auto e = audio::WAVEncodingOf(*audio_path)) encoding = *e;
    }
    PARLOX_TRY(CheckReadable(chosen.choice, ext, encoding, kWhisperWAVOnly));
  }
  // The refined transcript and the engine named in the document land together.
  batch::DocChange named;
  if (chosen.choice.kind != RefineEngine::Kind::kNone) {
    named = [&chosen](meeting::Meeting& doc, const std::vector<meeting::Utterance>&) {
      doc.refined_with = chosen.choice.Name();
      return base::Ok();
    };
  }
  const batch::RefineReport report = PARLOX_TRY(httpd::MapError(
      batch::Refine(r.Context(), store_, id, chosen.engine.get(), translator.get(), translate_limits_, named),
      RefineError));
  if (!skipped) {
    if (auto st = summarize::SummarizeMeeting(r.Context(), store_, id, *summarizer); !st) PARLOX_TRY(skip(st.error()));
  }
  base::JSON j = MeetingJSON(PARLOX_TRY(store_.Get(id)));
  if (skipped) j["summary_skipped"] = *skipped;
  AddTranslationReport(j, report.translation);
  return httpd::Answer::JSON(200, j);
}

base::Result<ChosenEngine> RefineArea::EngineForMeeting(httpd::Request& r, const meeting::Meeting& m,
                                                        const RefineEngine& requested) {
  auto c = srv_.Config();
  auto ctx = base::WithTimeout(r.Context(), kEngineChoiceLimit);
  auto choice = SelectRefineEngine(ctx, *c, m, requested, srv_.Collaborators().whisper_reachable);
  ctx->Cancel();
  ChosenEngine chosen;
  chosen.choice = PARLOX_TRY(httpd::MapError(choice, [](const base::Error& err) {
    if (const auto* e = base::AsError<EngineNotUsable>(err)) return NotReady(e->message);
    return httpd::Refuse(400, err.Message());
  }));
  if (chosen.choice.kind == RefineEngine::Kind::kNone) return chosen;
  chosen.engine = PARLOX_TRY(httpd::MapError(srv_.Collaborators().new_batch_engine(*c, chosen.choice.Name()),
                                             [](const base::Error& err) { return NotReady(err.Message()); }));
  return chosen;
}

base::Result<httpd::Answer> RefineArea::Import(httpd::Request& r) {
  Upload upload = PARLOX_TRY(ReadUpload(r));
  std::string title = upload.Field("title");
  if (title.empty()) title = upload.default_title;
  meeting::StartOptions opts;
  opts.lang = upload.Field("lang");
  opts.translate_to = upload.Field("translate_to");
  opts.two_way = upload.Field("two_way") == "true" || upload.Field("two_way") == "1";
  if (opts.two_way && (opts.lang.empty() || opts.translate_to.empty())) {
    return base::Fail(httpd::Refuse(400, "two_way requires both lang and translate_to (language A and B)"));
  }
  if (const std::string project = meeting::NormalizeProject(upload.Field("project")); !project.empty()) {
    auto valid = PARLOX_TRY(httpd::MapError(tools::ValidProjectName(project), BadRequest));
    opts.tags = meeting::WithProject({}, valid);
  }

  const RefineEngine requested = PARLOX_TRY(httpd::MapError(upload.Engine(), BadRequest));
  const ChosenEngine chosen = PARLOX_TRY(EngineForMeeting(r, meeting::Meeting{}, requested));
  if (upload.ext != "wav") {
    PARLOX_TRY(CheckReadable(chosen.choice, upload.ext, std::nullopt,
                             "The Whisper engine only accepts WAV files. Use the Soniox engine for other formats."));
  }
  // A file that does not read as what its name says, or a WAV the chosen
  // engine cannot read, is refused before a meeting is made; the staged copy
  // goes with the upload.
  const audio::FileFormat format =
      PARLOX_TRY(httpd::MapError(audio::CheckFormat(upload.Recording(), upload.ext), [](const base::Error& err) {
        if (base::IsError(err, audio::kErrNotFormat)) return httpd::Refuse(400, err.Message(), "not_a_recording");
        return InternalError(err);
      }));
  PARLOX_TRY(CheckReadable(chosen.choice, upload.ext, format.wav_encoding, kWhisperWAVOnly));

  // The meeting is made whole in its staging folder, which no listing looks
  // into, and enters the library in one rename: a failure or a crash before
  // that leaves no meeting, so trying again makes no second one. Only a
  // meeting whose transcription failed at the engine enters without its
  // transcript, and the answer names it.
  meeting::StagedMeeting& staged = *upload.staged;
  meeting::Meeting doc;
  doc.schema_version = 1;
  doc.title = title;
  doc.started_at = base::Time::NowUTC();
  doc.ended_at = doc.started_at;
  doc.lang = opts.lang;
  doc.translate_to = opts.translate_to;
  doc.two_way = opts.two_way;
  doc.tags = opts.tags;
  doc.imported = true;
  PARLOX_TRY(Step("document"));
  PARLOX_TRY(staged.WriteDoc(doc));
  batch::RefineReport report;
  std::optional<base::Error> failed;
  if (chosen.choice.kind != RefineEngine::Kind::kNone) {
    auto c = srv_.Config();
    std::shared_ptr<translate::Translator> translator = BatchTranslator(*c, opts.translate_to);
    auto transcribed = batch::Transcribe(r.Context(), doc, upload.Recording(), *chosen.engine, translator.get(),
                                         translate_limits_, [] { return std::vector<meeting::Utterance>{}; });
    if (transcribed) {
      const std::vector<meeting::Utterance>& lines = transcribed->lines;
      PARLOX_TRY(Step("transcript"));
      PARLOX_TRY(staged.WriteBatchTranscript(lines));
      // The engine's name and the end the last line gives.
      doc.refined_with = chosen.choice.Name();
      if (!lines.empty()) {
        const base::Time end = lines.back().end ? *lines.back().end : lines.back().at;
        if (end > doc.started_at) doc.ended_at = end;
      }
      PARLOX_TRY(staged.WriteDoc(doc));
      report = transcribed->report;
    } else if (base::AsError<batch::TranscriptionFailed>(transcribed.error())) {
      failed = transcribed.error();
    } else {
      return base::Fail(transcribed.error());
    }
  }
  PARLOX_TRY(Step("place"));
  PARLOX_TRY(staged.Place());
  const std::string id = staged.ID();
  if (failed) {
    return base::Fail(httpd::Refuse(
        httpd::Refusal{502, "Transcription failed: " + failed->Message(), "",
                       base::JSON{{"kind", summarize::WireText(summarize::ErrorKind::kFailed)}, {"meeting_id", id}}}));
  }
  base::JSON j = MeetingJSON(PARLOX_TRY(store_.Get(id)));
  AddTranslationReport(j, report.translation);
  return httpd::Answer::JSON(200, j);
}

base::Result<Upload> RefineArea::ReadUpload(httpd::Request& r) {
  // The whole body counts toward the limit; reading past it fails.
  r.body = std::make_shared<CappedBody>(r.body ? r.body : std::make_shared<httpd::StringBody>(""), kImportLimit);
  auto reader = PARLOX_TRY(httpd::MapError(httpd::MultipartReader::ForRequest(r), [](const base::Error&) {
    return httpd::Refuse(400, "expected a multipart upload");
  }));
  // A refused file is answered once the rest of the body has been read.
  auto reject = [&r](base::Error err) {
    (void)ReadToEnd(r.Body());
    return err;
  };
  Upload upload;
  for (;;) {
    auto next = PARLOX_TRY(httpd::MapError(reader->NextPart(), ImportBodyError));
    if (!next) break;
    httpd::Part& part = *next;
    if (part.name != "file") {
      auto value = PARLOX_TRY(httpd::MapError(ReadField(part), [](const base::Error& err) {
        if (base::IsError(err, kErrImportTooLarge)) return ImportBodyError(err);
        return httpd::Refuse(400, "bad multipart body");
      }));
      if (IsImportField(part.name)) upload.fields[part.name] = FieldText(std::move(value));
      continue;
    }
    const std::string ext = UploadExtension(part.filename);
    PARLOX_TRY(httpd::MapError(CheckFilePart(upload, ext), reject));
    upload.ext = ext;
    upload.default_title = base::ToValidUTF8(UploadTitle(part.filename));
    upload.staged = PARLOX_TRY(StageRecording(part, store_, ext));
  }
  // What follows the last part counts toward the limit too.
  PARLOX_TRY(httpd::MapError(ReadToEnd(r.Body()), ImportBodyError));
  if (!upload.staged) return base::Fail(httpd::Refuse(400, "file is required", "file_required"));
  return upload;
}

base::Status RefineArea::CheckFilePart(const Upload& upload, std::string_view ext) {
  // These refusals carry the texts as they are (no path is in them).
  auto refuse = [](int status, std::string message, std::string code, base::JSON extra) {
    return base::Fail(httpd::Refuse(httpd::Refusal{status, std::move(message), std::move(code), std::move(extra)}));
  };
  if (upload.staged) return refuse(400, "send exactly one file", "", nullptr);
  if (!AllowedExtensions().contains(ext)) {
    return refuse(400, fmt::format("Unsupported file type .{}. Allowed: wav mp3 m4a mp4 ogg webm flac aac.", ext), "",
                  nullptr);
  }
  // An unknown engine word is refused with the other fields, after the body.
  const auto so_far = upload.Engine();
  if (!so_far) return base::Ok();
  if (so_far->kind == RefineEngine::Kind::kWhisper && ext != "wav") {
    return refuse(400, "The Whisper engine only accepts WAV files. Use a cloud engine for other formats.",
                  "whisper_wav_only", nullptr);
  }
  if (so_far->kind == RefineEngine::Kind::kCloud && so_far->cloud->key(*srv_.Config()).empty()) {
    return base::Fail(
        NotReady(fmt::format("{} API key is not set — add it in Settings → Transcription.", so_far->cloud->label)));
  }
  return base::Ok();
}

}  // namespace parlox::server

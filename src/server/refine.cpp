// Refine and import: a batch engine transcribes a recording again (an ended
// meeting's, or an uploaded file that becomes a new ended meeting), and a
// refine then makes the meeting's analysis.
#include "server/refine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "base/random.h"
#include "base/scope_guard.h"
#include "base/time.h"
#include "base/unicode.h"
#include "batch/batch.h"
#include "httpd/json_io.h"
#include "httpd/multipart.h"
#include "meeting/project.h"
#include "meeting/store.h"
#include "server/engines.h"
#include "server/server.h"
#include "server/summary.h"
#include "summarize/errors.h"
#include "summarize/summarize.h"
#include "tools/tools.h"
#include "translate/translate.h"

namespace parlox::server {

namespace {

namespace fs = std::filesystem;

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

void RespondImportMaxBytes(httpd::ResponseWriter& w, const base::Error& err) {
  if (base::IsError(err, kErrImportTooLarge)) {
    return httpd::HTTPErrorCode(w, 413, "The recording is larger than the 1 GiB import limit.", "file_too_large");
  }
  httpd::HTTPError(w, 400, "bad multipart body: " + err.Message());
}

void RespondRefineErr(httpd::ResponseWriter& w, const base::Error& err) {
  if (base::IsError(err, meeting::kErrNotFound))
    return httpd::HTTPErrorCode(w, 404, err.Message(), "meeting_not_found");
  if (base::IsError(err, batch::kErrMeetingActive))
    return httpd::HTTPErrorCode(w, 409, err.Message(), "meeting_active");
  if (base::IsError(err, meeting::kErrNoAudio)) return httpd::HTTPErrorCode(w, 409, err.Message(), "no_audio");
  httpd::HTTPError(w, 500, err.Message());
}

void RespondNotReady(httpd::ResponseWriter& w, std::string_view message) {
  httpd::WriteJSON(w, 503,
                   base::Json{{"error", message}, {"kind", summarize::WireText(summarize::ErrorKind::kNotReady)}});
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

// Removes staged uploads a crashed request left behind.
void RemoveStaleUploads(const fs::path& staging) {
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("import-")) continue;
    std::error_code stat_ec;
    const auto at = it->last_write_time(stat_ec);
    if (!stat_ec && now - at > kStaleUpload) fs::remove(it->path(), stat_ec);
  }
}

// A new staging file "import-<random>" (0600) in `staging`.
base::Result<std::pair<std::string, int>> CreateStagingFile(const fs::path& staging) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string suffix = PARLOX_TRY(base::RandomHex(8));
    const std::string path = (staging / ("import-" + suffix)).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_pair(path, fd);
    if (errno != EEXIST) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  }
  return base::Fail(base::Error::New("create staging file: too many name clashes"));
}

base::Status WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t wrote = ::write(fd, data, n);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("write staged upload: {}", std::strerror(errno)));
    }
    data += wrote;
    n -= static_cast<size_t>(wrote);
  }
  return base::Ok();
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

base::Result<std::string> SelectRefineEngine(
    const base::Ctx& ctx, const config::Config& cfg, const meeting::Meeting& m, std::string_view requested,
    const std::function<base::Status(const base::Ctx&, const std::string&)>& whisper_reachable) {
  auto keyed = [&cfg](std::string_view id) {
    const CloudEngine* row = FindCloudEngine(id);
    return row && !row->key(cfg).empty();
  };
  if (requested.empty() || requested == "auto") {
    if (keyed(m.engine)) return m.engine;
    if (whisper_reachable(ctx, cfg.whisper_url)) return std::string("whisper");
    if (keyed(cfg.engine.Text())) return std::string(cfg.engine.Text());
    for (const auto& row : CloudEngines()) {
      if (keyed(row.id)) return row.id;
    }
    return std::string("none");
  }
  if (const CloudEngine* row = FindCloudEngine(requested)) {
    if (row->key(cfg).empty())
      return base::Fail(
          EngineNotUsableError(fmt::format("{} API key is not set — add it in Settings → Transcription.", row->label)));
    return row->id;
  }
  if (requested == "none") return std::string("none");
  if (requested == "whisper") {
    if (whisper_reachable(ctx, cfg.whisper_url)) return std::string("whisper");
    return base::Fail(EngineNotUsableError(
        fmt::format("The Whisper server at {} isn't responding. Start it, or use a cloud engine.", cfg.whisper_url)));
  }
  return base::Fail(base::Error::New(R"(engine must be "auto", "none", "whisper" or a cloud engine)"));
}

namespace {

// The engine choice and the engine, or the error answer already written.
struct ChosenEngine {
  std::string name;
  std::shared_ptr<stt::BatchEngine> engine;  // null for "none"
};

}  // namespace

void Server::HandleRefine(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  // A missing or unreadable body is an empty request.
  std::string engine_word, summarize_word;
  if (auto body = httpd::ReadJSONObject(r)) {
    if (body->is_object()) {
      if (auto e = body->find("engine"); e != body->end() && e->is_string()) engine_word = e->get<std::string>();
      if (auto s = body->find("summarize"); s != body->end() && s->is_string()) summarize_word = s->get<std::string>();
    }
  }
  // Every cloud engine of the table can be named: the meeting page improves a
  // meeting with whichever one has a key.
  if (!engine_word.empty() && engine_word != "auto" && engine_word != "whisper" && engine_word != "none" &&
      !FindCloudEngine(engine_word))
    return httpd::HTTPError(w, 400, R"(engine must be "auto", "none", "whisper" or a cloud engine)");
  if (!summarize_word.empty() && summarize_word != "always" && summarize_word != "if_ready")
    return httpd::HTTPError(w, 400, R"(summarize must be "always" or "if_ready")");
  const bool always = summarize_word != "if_ready";

  meeting::Store& store = *surface_.Store();
  auto m = store.Get(id);
  if (!m) return RespondRefineErr(w, m.error());
  if (auto st = batch::CheckRefinable(store, id); !st) return RespondRefineErr(w, st.error());
  auto c = Config();

  std::shared_ptr<translate::Translator> translator;
  if (!m->translate_to.empty()) {
    if (auto t = f_.new_translator(*c, c->translate.batch_model)) translator = *t;
  }

  std::optional<std::string> skipped;
  std::shared_ptr<summarize::Summarizer> summarizer;
  const summarize::CloudAuth auth = CloudCredentials();
  if (auto s = f_.new_summarizer(*c, auth)) {
    summarizer = *s;
  } else if (always) {
    return RespondSummaryErr(w, s.error());
  } else {
    skipped = SkipReason(s.error());
  }
  if (!skipped) {
    auto ctx = base::WithTimeout(r.Context(), kReadinessLimit);
    SummaryStatus ready = SummaryReadiness(ctx, *c, auth, false);
    ctx->Cancel();
    if (!ready.ready) {
      if (always) return RespondSummaryErr(w, ready.Err());
      skipped = SkipReason(ready.Err());
    }
  }

  ChosenEngine chosen;
  if (!EngineForMeeting(w, r, *m, engine_word, chosen.name, chosen.engine)) return;
  if (auto st = batch::Refine(r.Context(), store, id, chosen.engine.get(), translator.get()); !st)
    return RespondRefineErr(w, st.error());
  if (chosen.name != "none") {
    auto st = store.UpdateDoc(id, [&](meeting::Meeting& doc) {
      doc.refined_with = chosen.name;
      return base::Ok();
    });
    if (!st) return RespondRefineErr(w, st.error());
  }
  if (!skipped) {
    if (auto st = summarize::SummarizeMeeting(r.Context(), store, id, *summarizer); !st) {
      if (always) return RespondSummaryErr(w, st.error());
      skipped = SkipReason(st.error());
    }
  }
  auto done = store.Get(id);
  if (!done) return RespondErr(w, done.error());
  base::Json j = MeetingJSON(*done);
  if (skipped) j["summary_skipped"] = *skipped;
  httpd::WriteJSON(w, 200, j);
}

bool Server::EngineForMeeting(httpd::ResponseWriter& w, httpd::Request& r, const meeting::Meeting& m,
                              std::string_view requested, std::string& name,
                              std::shared_ptr<stt::BatchEngine>& engine) {
  auto c = Config();
  auto ctx = base::WithTimeout(r.Context(), kEngineChoiceLimit);
  auto choice = SelectRefineEngine(ctx, *c, m, requested, f_.whisper_reachable);
  ctx->Cancel();
  if (!choice) {
    if (const auto* e = base::AsError<EngineNotUsable>(choice.error()))
      RespondNotReady(w, e->message);
    else
      httpd::HTTPError(w, 400, choice.error().Message());
    return false;
  }
  name = *choice;
  engine = nullptr;
  if (name == "none") return true;
  auto made = f_.new_batch_engine(*c, name);
  if (!made) {
    RespondNotReady(w, made.error().Message());
    return false;
  }
  engine = *made;
  return true;
}

void Server::HandleImportMeeting(httpd::ResponseWriter& w, httpd::Request& r) {
  // The whole body counts toward the limit; reading past it fails.
  r.body = std::make_shared<CappedBody>(r.body ? r.body : std::make_shared<httpd::StringBody>(""), kImportLimit);
  auto reader = httpd::MultipartReader::ForRequest(r);
  if (!reader) return httpd::HTTPError(w, 400, "expected a multipart upload");
  meeting::Store& store = *surface_.Store();
  const fs::path staging = fs::path(store.Root()) / ".import-tmp";

  // A staged file that has not been moved into a meeting goes when the request ends.
  std::string staged;
  base::ScopeGuard remove_staged([&staged] {
    if (!staged.empty()) ::unlink(staged.c_str());
  });
  auto reject = [&](int status, const base::Json& body) {
    (void)ReadToEnd(r.Body());
    httpd::WriteJSON(w, status, body);
  };

  std::map<std::string, std::string, std::less<>> fields;
  std::string ext, default_title;
  for (;;) {
    auto next = (*reader)->NextPart();
    if (!next) return RespondImportMaxBytes(w, next.error());
    if (!*next) break;
    httpd::Part& part = **next;
    if (part.name != "file") {
      auto value = ReadField(part);
      if (!value) {
        if (base::IsError(value.error(), kErrImportTooLarge)) return RespondImportMaxBytes(w, value.error());
        return httpd::HTTPError(w, 400, "bad multipart body");
      }
      if (IsImportField(part.name)) fields[part.name] = FieldText(std::move(*value));
      continue;
    }
    if (!staged.empty()) return reject(400, base::Json{{"error", "send exactly one file"}});
    ext = UploadExtension(part.filename);
    if (!AllowedExtensions().contains(ext)) {
      return reject(400, base::Json{{"error", fmt::format("Unsupported file type .{}. Allowed: wav mp3 m4a mp4 ogg "
                                                          "webm flac aac.",
                                                          ext)}});
    }
    const std::string engine_so_far = fields.contains("engine") ? fields["engine"] : "";
    if (engine_so_far == "whisper" && ext != "wav") {
      return reject(
          400, base::Json{{"error", "The Whisper engine only accepts WAV files. Use a cloud engine for other formats."},
                          {"code", "whisper_wav_only"}});
    }
    if (const CloudEngine* row = FindCloudEngine(engine_so_far); row && row->key(*Config()).empty()) {
      return reject(
          503,
          base::Json{{"error", fmt::format("{} API key is not set — add it in Settings → Transcription.", row->label)},
                     {"kind", summarize::WireText(summarize::ErrorKind::kNotReady)}});
    }
    default_title = base::ToValidUTF8(UploadTitle(part.filename));
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (!ec) fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return httpd::HTTPError(w, 500, "create " + staging.string() + ": " + ec.message());
    RemoveStaleUploads(staging);
    auto file = CreateStagingFile(staging);
    if (!file) return httpd::HTTPError(w, 500, file.error().Message());
    staged = file->first;
    const int fd = file->second;
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto got = part.Body()->Read(buf.data(), buf.size());
      if (!got) {
        ::close(fd);
        return RespondImportMaxBytes(w, got.error());
      }
      if (*got == 0) break;
      if (auto st = WriteAll(fd, buf.data(), *got); !st) {
        ::close(fd);
        return httpd::HTTPError(w, 500, st.error().Message());
      }
    }
    if (::close(fd) != 0) return httpd::HTTPError(w, 500, fmt::format("close {}: {}", staged, std::strerror(errno)));
  }

  // What follows the last part counts toward the limit too.
  if (auto st = ReadToEnd(r.Body()); !st) return RespondImportMaxBytes(w, st.error());
  if (staged.empty()) return httpd::HTTPErrorCode(w, 400, "file is required", "file_required");
  auto field = [&fields](std::string_view key) {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
  };
  std::string title = field("title");
  if (title.empty()) title = default_title;
  meeting::StartOptions opts;
  opts.lang = field("lang");
  opts.translate_to = field("translate_to");
  opts.two_way = field("two_way") == "true" || field("two_way") == "1";
  if (opts.two_way && (opts.lang.empty() || opts.translate_to.empty()))
    return httpd::HTTPError(w, 400, "two_way requires both lang and translate_to (language A and B)");
  if (const std::string project = meeting::NormalizeProject(field("project")); !project.empty()) {
    auto valid = tools::ValidProjectName(project);
    if (!valid) return httpd::HTTPError(w, 400, valid.error().Message());
    opts.tags = meeting::WithProject({}, *valid);
  }

  ChosenEngine chosen;
  if (!EngineForMeeting(w, r, meeting::Meeting{}, field("engine"), chosen.name, chosen.engine)) return;
  if (chosen.name == "whisper" && ext != "wav") {
    return httpd::HTTPErrorCode(w, 400,
                                "The Whisper engine only accepts WAV files. Use the Soniox engine for other formats.",
                                "whisper_wav_only");
  }
  auto c = Config();

  // Until the recording is in place and the meeting marked imported, a
  // failure removes the new meeting: no half-made meeting is left.
  const base::Time started = base::Time::NowUTC();
  auto created = store.Start(title, started, opts);
  if (!created) return RespondErr(w, created.error());
  const std::string id = created->id;
  base::ScopeGuard remove_meeting([&] { (void)store.Delete(id); });
  auto step = [this](std::string_view name) { return before_import_step_ ? before_import_step_(name) : base::Ok(); };
  if (auto st = step("end"); !st) return RespondErr(w, st.error());
  if (auto st = store.End(id, base::Time::NowUTC()); !st) return RespondErr(w, st.error());
  const fs::path audio = fs::path(store.Dir(id)) / ("audio." + ext);
  if (auto st = step("rename"); !st) return RespondErr(w, st.error());
  if (::rename(staged.c_str(), audio.c_str()) != 0) {
    return RespondErr(w, base::Errorf("rename {} {}: {}", staged, audio.string(), std::strerror(errno)));
  }
  staged.clear();
  if (auto st = step("update"); !st) return RespondErr(w, st.error());
  auto marked = store.UpdateDoc(id, [&](meeting::Meeting& doc) {
    doc.imported = true;
    doc.started_at = started;
    if (!doc.ended_at) doc.ended_at = started;
    return base::Ok();
  });
  if (!marked) return RespondErr(w, marked.error());
  remove_meeting.Dismiss();

  if (chosen.name != "none") {
    std::shared_ptr<translate::Translator> translator;
    if (!opts.translate_to.empty()) {
      if (auto t = f_.new_translator(*c, c->translate.batch_model)) translator = *t;
    }
    if (auto st = batch::Refine(r.Context(), store, id, chosen.engine.get(), translator.get()); !st) {
      return httpd::WriteJSON(w, 502,
                              base::Json{{"error", "Transcription failed: " + st.error().Message()},
                                         {"kind", summarize::WireText(summarize::ErrorKind::kFailed)},
                                         {"meeting_id", id}});
    }
    std::optional<base::Time> end;
    if (auto lines = store.ReadBatchTranscript(id); lines && !lines->empty()) {
      end = lines->back().end ? *lines->back().end : lines->back().at;
    }
    auto st = store.UpdateDoc(id, [&](meeting::Meeting& doc) {
      doc.refined_with = chosen.name;
      if (end && *end > doc.started_at) doc.ended_at = *end;
      return base::Ok();
    });
    if (!st) return RespondErr(w, st.error());
  }
  auto done = store.Get(id);
  if (!done) return RespondErr(w, done.error());
  httpd::WriteJSON(w, 200, MeetingJSON(*done));
}

}  // namespace parlox::server

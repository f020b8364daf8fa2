#include "server/server.h"

#include <fmt/format.h>

#include "audio/wav.h"
#include "base/fs.h"
#include "base/json.h"
#include "httpd/answer.h"
#include "httpd/router.h"
#include "mcpserver/http_server.h"
#include "meeting/meeting.h"
#include "server/cloud.h"
#include "server/routes.h"
#include "server/summary.h"
#include "server/webui_handler.h"
#include "summarize/providers.h"
#include "sysinfo/sysinfo.h"

namespace parlox::server {

// ---- answer helpers ----

base::JSON MeetingJSON(const meeting::Meeting& m) {
  base::JSON j = meeting::ToJSON(m);
  if (!j.is_object()) return base::JSON::object();
  return j;
}

namespace {

// The error of a meeting that nothing captures.
constexpr std::string_view kNotCapturing =
    "nothing is capturing this meeting (it may have been left open when Parlox quit)";

}  // namespace

void AddLiveError(base::JSON& out, const std::optional<pipeline::MeetingError>& err) {
  if (!err) return;
  out["capture_error"] = err->message;
  out["capture_error_kind"] = std::string(pipeline::WireText(err->kind));
  if (err->still_recording) out["still_recording"] = std::string(pipeline::WireText(*err->still_recording));
}

base::Error MissingKeyError(std::string label) {
  std::string text = label + " API key is not set — add it in Settings → Transcription.";
  return base::Error::Typed(MissingKey{std::move(label)}, std::move(text));
}

bool IsMissingKey(const base::Error& err) { return base::AsError<MissingKey>(err) != nullptr; }

// ---- the service ----

Server::~Server() = default;

Server::Server(Private, tools::Surface surface, config::Config cfg, std::string version)
    : surface_(std::move(surface)),
      version_(std::move(version)),
      cfg_(std::make_shared<const config::Config>(std::move(cfg))) {}

namespace {

// Every collaborator of the service, each given by the caller or else the default.
template <auto... kMembers>
struct FactoryTable {
  static constexpr size_t kSize = sizeof...(kMembers);
  static void Merge(Factories& into, Factories& given, Factories& defaults) {
    ((into.*kMembers = given.*kMembers ? std::move(given.*kMembers) : std::move(defaults.*kMembers)), ...);
  }
};
using AllFactories =
    FactoryTable<&Factories::new_engine, &Factories::new_source, &Factories::system_supported,
                 &Factories::new_system_source, &Factories::new_batch_engine, &Factories::new_translator,
                 &Factories::start_pipeline, &Factories::devices, &Factories::soniox_cleanup,
                 &Factories::new_summarizer, &Factories::whisper_reachable, &Factories::verify_provider>;
// Every member of Factories is a std::function: one missing from the table shows here.
static_assert(sizeof(Factories) == AllFactories::kSize * sizeof(std::function<void()>),
              "a collaborator of Factories has no row in AllFactories");

}  // namespace

std::shared_ptr<Server> Server::New(tools::Surface surface, std::optional<config::Config> cfg, std::string version,
                                    Options opts) {
  config::Config doc = cfg ? std::move(*cfg) : config::Defaults();
  auto s = std::make_shared<Server>(Private{}, std::move(surface), doc, std::move(version));
  Factories defaults = DefaultFactories(doc);
  AllFactories::Merge(s->f_, opts.factories, defaults);
  s->config_path_ = opts.config_path ? std::move(opts.config_path) : [] { return config::Path(); };
  // The settings given were read from the file as it is now; a change made
  // to it later shows as a difference from these bytes.
  if (auto path = s->config_path_()) {
    if (auto text = config::ReadFileText(*path)) s->cfg_file_text_ = std::move(*text);
  }
  s->config_save_hooks_ = std::move(opts.config_save_hooks);
  s->log_ = opts.log ? std::move(opts.log) : [](std::string_view line) { fmt::print(stderr, "{}\n", line); };

  // The store asks the current settings for the user's identity at every call.
  std::weak_ptr<Server> weak = s;
  s->surface_.SetSelf([weak]() -> meeting::Self {
    auto srv = weak.lock();
    if (!srv) return {};
    auto c = srv->Config();
    return meeting::Self{c->profile.name, c->profile.emails, c->profile.aliases};
  });

  // What deleted meetings leave that cannot be removed, and a meeting whose
  // document cannot be read or is gone, go to the log as they are found (the
  // page shows them too).
  s->surface_.Store()->OnLeftover([weak](const meeting::Leftover& l) {
    auto srv = weak.lock();
    if (!srv) return;
    if (l.kind == meeting::LeftoverKind::kUnreadable) {
      srv->Log(fmt::format("meeting {} is left out of the list: {} cannot be read ({}); correct or remove that file",
                           l.id, l.path, l.error));
      return;
    }
    if (l.kind == meeting::LeftoverKind::kNoDocument) {
      srv->Log(fmt::format("meeting {} is left out of the list: {}; put {} back or remove that folder", l.id, l.error,
                           l.path));
      return;
    }
    srv->Log(fmt::format("a deleted meeting's files are left in {} and cannot be removed ({}): remove that folder",
                         l.path, l.error));
  });

  s->mcp_http_ = std::make_shared<mcpserver::HTTPServer>(s->surface_, s->version_, mcpserver::LoopbackListen());
  if (opts.apply_mcp) s->mcp_http_->Apply(doc.mcp);

  if (s->f_.soniox_cleanup) s->tasks_.Spawn(nullptr, s->f_.soniox_cleanup);
  // No pipeline runs yet: a recording left by a process that died has its
  // header brought up to the samples it holds.
  if (auto all = s->surface_.Store()->ListShared()) {
    for (const auto& m : *all) s->RepairRecording(m->id);
  }
  s->RegisterRoutes(opts);
  return s;
}

void Server::ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) {
  // The router answers a path it would rewrite with a redirect and a bad
  // escape with plain text, both meant for the front end's files. An API
  // caller gets a JSON error instead: a meeting route with a "." or ".."
  // segment names no meeting, anything else under /api/ is a bad request.
  const std::string raw_path = r.RawPath();
  if (raw_path.starts_with("/api/")) {
    if (!httpd::PercentDecode(raw_path)) return ErrorAnswer(httpd::Refuse(400, "malformed escape in path")).WriteTo(w);
    if (httpd::CleanPath(raw_path) != raw_path) {
      if (raw_path.starts_with("/api/meetings/")) return ErrorAnswer(meeting::kErrNotFound).WriteTo(w);
      return ErrorAnswer(httpd::Refuse(400, "path has empty, \".\" or \"..\" segments")).WriteTo(w);
    }
  }
  mux_.Serve(w, r);
}

httpd::Handler Server::AsHandler() {
  std::weak_ptr<Server> weak = shared_from_this();
  return [weak](httpd::ResponseWriter& w, httpd::Request& r) {
    if (auto s = weak.lock()) {
      s->ServeHTTP(w, r);
    } else {
      ErrorAnswer(httpd::Refuse(503, "service stopped")).WriteTo(w);
    }
  };
}

std::shared_ptr<const config::Config> Server::Config() const {
  std::lock_guard l(mu_);
  return cfg_;
}

base::Result<std::shared_ptr<const config::Config>> Server::UpdateConfig(
    const std::function<base::Status(config::Config&)>& change) {
  std::lock_guard writer(cfg_write_mu_);
  const std::string path = PARLOX_TRY(config_path_());
  config::UpdateOptions opts;
  // The file as the service last read or wrote it gives the document held;
  // a file edited since (by hand) gives its own.
  opts.document_of = [&](const std::optional<std::string>& text) -> base::Result<config::Config> {
    if (cfg_file_text_ && *cfg_file_text_ == text) return *Config();
    return config::FromFileText(text);
  };
  opts.hooks = config_save_hooks_;
  opts.kept = [&](const std::string& kept) {
    Log(fmt::format("another program wrote into {} while a setting was saved; what it wrote is kept in {}", path,
                    kept));
  };
  auto saved = PARLOX_TRY(config::UpdateFile(path, change, opts));
  cfg_file_text_ = std::optional<std::string>(std::move(saved.text));
  auto doc = std::make_shared<const config::Config>(std::move(saved.doc));
  {
    std::lock_guard l(mu_);
    cfg_ = doc;
  }
  return doc;
}

Server::CaptureWork::~CaptureWork() {
  if (!srv_) return;
  reg_.Reset();
  std::lock_guard l(srv_->work_mu_);
  if (--srv_->capture_work_ == 0) srv_->work_done_.notify_all();
}

base::Result<Server::CaptureWork> Server::BeginCaptureWork(const base::Ctx& request, std::string_view what) {
  {
    std::lock_guard l(work_mu_);
    // Checked under the lock Shutdown waits under: work begun is work it waits for.
    if (life_->Done()) return base::Fail(ShuttingDown(what));
    ++capture_work_;
  }
  base::Ctx ctx = base::WithCancel(request ? request : base::Background());
  base::Registration reg = life_->OnDone([weak = std::weak_ptr<base::Context>(ctx)] {
    if (auto c = weak.lock()) c->Cancel();
  });
  return CaptureWork(this, std::move(ctx), std::move(reg));
}

base::Error Server::ShuttingDown(std::string_view what) {
  return httpd::Refuse(503, fmt::format("{}: Parlox is shutting down", what), "shutting_down");
}

void Server::Shutdown() {
  // Starts and switches that wait on the sound server are cut short, and
  // what they leave is settled before the pipelines are stopped: a start
  // that made it puts its pipeline in the table first.
  life_->Cancel();
  {
    std::unique_lock l(work_mu_);
    work_done_.wait(l, [&] { return capture_work_ == 0; });
  }
  std::map<std::string, std::shared_ptr<pipeline::LivePipeline>, std::less<>> all;
  {
    std::lock_guard l(mu_);
    all.swap(pipelines_);
  }
  for (auto& [id, p] : all) (void)p->Stop();
  cloud_->SignOut();
  if (mcp_http_) mcp_http_->Close();
  tasks_.Stop();
}

std::shared_ptr<pipeline::LivePipeline> Server::FindLivePipeline(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = pipelines_.find(id);
  return it == pipelines_.end() ? nullptr : it->second;
}

std::optional<pipeline::MeetingError> Server::LiveError(const std::string& id) const {
  // Read first: a start that ends meanwhile has put its pipeline or its error
  // in the tables by the time they are read.
  const bool starting = starting_.load() > 0;
  std::shared_ptr<pipeline::LivePipeline> p;
  {
    std::lock_guard l(mu_);
    if (auto it = pipelines_.find(id); it != pipelines_.end()) {
      p = it->second;
    } else if (auto err = start_errors_.find(id); err != start_errors_.end()) {
      return err->second;
    }
  }
  if (p) return p->CurrentError();
  // The meeting may be the one whose pipeline is being started.
  if (starting) return std::nullopt;
  return pipeline::MeetingError{std::string(kNotCapturing), pipeline::CaptureErrorKind::kNotCapturing};
}

Server::StartInProgress Server::StartingMeeting(bool records) {
  if (records) starting_.fetch_add(1);
  return StartInProgress([this, records] {
    if (records) starting_.fetch_sub(1);
  });
}

bool Server::RepairRecording(const std::string& id) const {
  if (FindLivePipeline(id)) return false;
  // An imported recording was never written by this program's recorder: it
  // stays as it came, whatever follows its samples.
  if (auto m = surface_.Store()->Get(id); m && m->imported) return false;
  auto path = surface_.Store()->AudioPath(id);
  if (!path || !path->ends_with(".wav")) return false;
  auto repaired = audio::RepairHeader(*path);
  return repaired && *repaired;
}

size_t Server::LivePipelineCount() const {
  std::lock_guard l(mu_);
  return pipelines_.size();
}

std::vector<std::string> Server::RecordingMeetings() const {
  std::lock_guard l(mu_);
  std::vector<std::string> ids;
  ids.reserve(pipelines_.size());
  for (const auto& [id, p] : pipelines_) ids.push_back(id);
  return ids;
}

// ---- route table ----

void Server::RegisterRoutes(Options& opts) {
  Routes routes(mux_);
  routes.Add("GET /healthz", [](httpd::Request&) -> base::Result<httpd::Answer> { return OkStatus(); });
  areas_.push_back(NewLibraryArea(*this));
  areas_.push_back(NewLiveArea(*this, std::move(opts.after_end_recorded)));
  areas_.push_back(NewExportArea(*this));
  areas_.push_back(NewSettingsArea(*this));
  auto analysis_runs = std::make_shared<AnalysisRuns>();
  areas_.push_back(NewSummaryArea(*this, analysis_runs));
  areas_.push_back(NewMCPArea(*this));
  areas_.push_back(NewRefineArea(*this, analysis_runs, std::move(opts.before_import_step), opts.refine_translate_line,
                                 opts.refine_translate_whole));
  auto cloud = std::make_unique<CloudAccount>(
      *this,
      CloudAccount::Hooks{std::move(opts.new_cloud_client), std::move(opts.sync_now), std::move(opts.breach_check)});
  cloud_ = cloud.get();
  areas_.push_back(std::move(cloud));
  for (const auto& area : areas_) area->Register(routes);
  // Every other path is the front end's, but one under /api/ is a JSON error,
  // never the page: a script must not take a wrong route for success.
  mux_.Handle("/", [this](httpd::ResponseWriter& w, httpd::Request& r) {
    const std::string raw_path = r.RawPath();
    if (raw_path != "/api" && !raw_path.starts_with("/api/")) return WebUIHandler(w, r);
    const std::vector<std::string> methods = mux_.MethodsFor(raw_path);
    if (methods.empty()) {
      return ErrorAnswer(httpd::Refuse(404, fmt::format("no endpoint {}", raw_path), "endpoint_not_found")).WriteTo(w);
    }
    const std::string allow = fmt::format("{}", fmt::join(methods, ", "));
    httpd::Answer::Of(httpd::Refusal{405, fmt::format("{} {} is not allowed (allowed: {})", r.method, raw_path, allow),
                                     "method_not_allowed", base::JSON{{"allow", methods}}})
        .Set("Allow", allow)
        .WriteTo(w);
  });
}

summarize::CloudAuth Server::CloudCredentials() const { return cloud_->Credentials(); }

void Server::SetCloudSessionToken(std::string token) { cloud_->SetSessionToken(std::move(token)); }

void Server::Log(std::string_view line) const { log_(line); }

}  // namespace parlox::server

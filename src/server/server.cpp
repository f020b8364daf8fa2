#include "server/server.h"

#include "audio/wav.h"
#include "base/json.h"
#include "httpd/json_io.h"
#include "httpd/router.h"
#include "mcpserver/http_server.h"
#include "meeting/meeting.h"
#include "server/routes.h"
#include "server/webui_handler.h"
#include "summarize/providers.h"
#include "sysinfo/sysinfo.h"

namespace parlox::server {

// ---- answer helpers ----

void RespondErr(httpd::ResponseWriter& w, const base::Error& err) {
  if (base::IsError(err, meeting::kErrNotFound)) {
    httpd::HTTPErrorCode(w, 404, err.Message(), "meeting_not_found");
    return;
  }
  httpd::HTTPError(w, 500, err.Message());
}

void RespondInputErr(httpd::ResponseWriter& w, const base::Error& err) {
  if (base::IsError(err, meeting::kErrNotFound)) {
    RespondErr(w, err);
    return;
  }
  httpd::HTTPError(w, 400, err.Message());
}

void RespondStatus(httpd::ResponseWriter& w, const base::Status& s, const base::Json& ok_value) {
  if (!s) {
    RespondErr(w, s.error());
    return;
  }
  httpd::WriteJSON(w, 200, ok_value);
}

base::Json MeetingJSON(const meeting::Meeting& m) {
  base::Json j = meeting::ToJson(m);
  if (!j.is_object()) return base::Json::object();
  return j;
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

std::shared_ptr<Server> Server::New(tools::Surface surface, std::optional<config::Config> cfg, std::string version,
                                    Options opts) {
  config::Config doc = cfg ? std::move(*cfg) : config::Defaults();
  auto s = std::make_shared<Server>(Private{}, std::move(surface), doc, std::move(version));
  // Default factories, with the caller's replacements.
  Factories def = DefaultFactories(doc);
  Factories& f = opts.factories;
  s->f_.new_engine = f.new_engine ? f.new_engine : def.new_engine;
  s->f_.new_source = f.new_source ? f.new_source : def.new_source;
  s->f_.system_supported = f.system_supported ? f.system_supported : def.system_supported;
  s->f_.new_system_source = f.new_system_source ? f.new_system_source : def.new_system_source;
  s->f_.new_batch_engine = f.new_batch_engine ? f.new_batch_engine : def.new_batch_engine;
  s->f_.new_translator = f.new_translator ? f.new_translator : def.new_translator;
  s->f_.start_pipeline = f.start_pipeline ? f.start_pipeline : def.start_pipeline;
  s->f_.devices = f.devices ? f.devices : def.devices;
  s->f_.soniox_cleanup = f.soniox_cleanup ? f.soniox_cleanup : def.soniox_cleanup;
  s->new_cloud_client_ = std::move(opts.new_cloud_client);
  s->sync_now_ = std::move(opts.sync_now);
  s->breach_check_ = std::move(opts.breach_check);
  s->f_.new_summarizer = f.new_summarizer ? f.new_summarizer : def.new_summarizer;
  s->f_.whisper_reachable = f.whisper_reachable ? f.whisper_reachable : def.whisper_reachable;
  s->f_.verify_provider = f.verify_provider ? f.verify_provider : def.verify_provider;
  s->before_import_step_ = opts.before_import_step;
  s->save_config_ = opts.save_config ? opts.save_config : [](const config::Config& c) -> base::Result<config::Config> {
    PARLOX_TRY(config::Save(c));
    return config::Load();
  };

  // The store asks the current settings for the user's identity at every call.
  std::weak_ptr<Server> weak = s;
  s->surface_.SetSelf([weak]() -> meeting::Self {
    auto srv = weak.lock();
    if (!srv) return {};
    auto c = srv->Config();
    return meeting::Self{c->profile.name, c->profile.emails, c->profile.aliases};
  });

  s->mcp_http_ = std::make_shared<mcpserver::HTTPServer>(s->surface_, s->version_, mcpserver::LoopbackListen());
  if (opts.apply_mcp) s->mcp_http_->Apply(doc.mcp);

  if (s->f_.soniox_cleanup) s->tasks_.Spawn(nullptr, s->f_.soniox_cleanup);
  // No pipeline runs yet: a recording left by a process that died has its
  // header brought up to the samples it holds.
  if (auto all = s->surface_.Store()->ListShared()) {
    for (const auto& m : *all) s->RepairRecording(m->id);
  }
  s->RegisterRoutes();
  return s;
}

void Server::ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r) {
  // The router answers a path it would rewrite with a redirect and a bad
  // escape with plain text, both meant for the front end's files. An API
  // caller gets a JSON error instead: a meeting route with a "." or ".."
  // segment names no meeting, anything else under /api/ is a bad request.
  const std::string raw_path = r.RawPath();
  if (raw_path.starts_with("/api/")) {
    if (!httpd::PercentDecode(raw_path)) return httpd::HTTPError(w, 400, "malformed escape in path");
    if (httpd::CleanPath(raw_path) != raw_path) {
      if (raw_path.starts_with("/api/meetings/")) return RespondErr(w, meeting::kErrNotFound);
      return httpd::HTTPError(w, 400, "path has empty, \".\" or \"..\" segments");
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
      httpd::HTTPError(w, 503, "service stopped");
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
  config::Config next = *Config();
  PARLOX_TRY(change(next));
  auto saved = PARLOX_TRY(save_config_(next));
  auto doc = std::make_shared<const config::Config>(std::move(saved));
  {
    std::lock_guard l(mu_);
    cfg_ = doc;
  }
  return doc;
}

void Server::Shutdown() {
  std::map<std::string, std::shared_ptr<pipeline::LivePipeline>, std::less<>> all;
  {
    std::lock_guard l(mu_);
    all.swap(pipelines_);
  }
  for (auto& [id, p] : all) (void)p->Stop();
  EndCloudSession(nullptr);
  if (mcp_http_) mcp_http_->Close();
  tasks_.Stop();
}

std::shared_ptr<pipeline::LivePipeline> Server::FindLivePipeline(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = pipelines_.find(id);
  return it == pipelines_.end() ? nullptr : it->second;
}

bool Server::RepairRecording(const std::string& id) const {
  if (FindLivePipeline(id)) return false;
  auto path = surface_.Store()->AudioPath(id);
  if (!path || !path->ends_with(".wav")) return false;
  auto repaired = audio::RepairHeader(*path);
  return repaired && *repaired;
}

size_t Server::LivePipelineCount() const {
  std::lock_guard l(mu_);
  return pipelines_.size();
}

// ---- route table ----

void Server::RegisterRoutes() {
  auto bind = [this](void (Server::*fn)(httpd::ResponseWriter&, httpd::Request&)) {
    return [this, fn](httpd::ResponseWriter& w, httpd::Request& r) { (this->*fn)(w, r); };
  };
  mux_.Handle("GET /healthz", [](httpd::ResponseWriter& w, httpd::Request&) {
    httpd::WriteJSON(w, 200, base::Json{{"status", "ok"}});
  });
  mux_.Handle("GET /api/meetings/{id}/analysis", bind(&Server::HandleMeetingAnalysis));
  mux_.Handle("POST /api/meetings/{id}/flows", bind(&Server::HandleFindFlows));
  mux_.Handle("POST /api/meetings/{id}/refine", bind(&Server::HandleRefine));
  mux_.Handle("POST /api/meetings/import", bind(&Server::HandleImportMeeting));
  mux_.Handle("GET /api/config", bind(&Server::HandleGetConfig));
  mux_.Handle("PUT /api/config", bind(&Server::HandlePutConfig));
  mux_.Handle("GET /api/translate/status", bind(&Server::HandleTranslateStatus));
  mux_.Handle("POST /api/translate/pull", bind(&Server::HandleTranslatePull));
  mux_.Handle("POST /api/translate/test", bind(&Server::HandleTranslateTest));
  mux_.Handle("GET /api/stt/status", bind(&Server::HandleSttStatus));
  mux_.Handle("POST /api/providers/{name}/verify", bind(&Server::HandleVerifyProvider));
  RegisterMCPRoutes();
  Routes routes(mux_);
  areas_.push_back(NewLibraryArea(*this));
  areas_.push_back(NewLiveArea(*this));
  areas_.push_back(NewExportArea(*this));
  for (const auto& area : areas_) area->Register(routes);
  mux_.Handle("GET /api/system", [](httpd::ResponseWriter& w, httpd::Request&) {
    httpd::WriteJSON(w, 200, sysinfo::ToJson(sysinfo::ReadMachine()));
  });
  mux_.Handle("GET /api/summary/status", bind(&Server::HandleSummaryStatus));
  RegisterCloudRoutes();
  mux_.Handle("/", WebUIHandler);
}

}  // namespace parlox::server

// The local API service: one handler for every request of the page (the API
// under /api/ and the front-end files), called in process by the tray and the
// shortcuts and served over the loopback listener in tests.
//
// The service keeps the current settings, the table of live pipelines (and
// of the meetings whose capture never started, with why) and its
// collaborators' factories (replaceable, so tests run it with fake engines and
// sources). Its one lock guards only the settings pointer and those two
// tables and is never held during I/O. The routes are answered by the API's
// areas (server/routes.h), each with the state of its own (the library's
// encoded list entries, the cloud account's session) under a lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "base/tasks.h"
#include "cloudsync/client.h"
#include "cloudsync/sync.h"
#include "config/config.h"
#include "httpd/http.h"
#include "httpd/router.h"
#include "pipeline/live.h"
#include "stt/stt.h"
#include "tools/tools.h"

namespace parlox::translate {
class Translator;
}
namespace parlox::mcpserver {
class HTTPServer;
}
namespace parlox::exporter {
struct ExportFile;
}
namespace parlox::summarize {
class Summarizer;
struct CloudAuth;
}  // namespace parlox::summarize

namespace parlox::server {

class Area;
class CloudAccount;

// A cloud engine without its API key; text "<label> API key is not set — add
// it in Settings → Transcription."
struct MissingKey {
  std::string label;
};
base::Error MissingKeyError(std::string label);
bool IsMissingKey(const base::Error& err);

// The collaborators the handlers reach through the service (never the defaults directly).
struct Factories {
  std::function<base::Result<std::shared_ptr<stt::StreamEngine>>(std::string_view engine, const config::Config&)>
      new_engine;
  // The capture collaborators ask the sound server, which may never answer:
  // each returns at once once `stop` is done.
  // Opens a microphone (capture::NewMicSource).
  std::function<base::Result<std::shared_ptr<capture::Source>>(const base::Ctx& stop, const std::string& device)>
      new_source;
  // Whether system audio can be captured, and when not, why (capture::SystemAudioSupported).
  std::function<std::pair<bool, std::string>(const base::Ctx& stop)> system_supported;
  // Opens the capture of what the computer plays (capture::NewSystemSource).
  std::function<base::Result<std::shared_ptr<capture::Source>>(const base::Ctx& stop)> new_system_source;
  std::function<base::Result<std::shared_ptr<stt::BatchEngine>>(const config::Config&, std::string_view engine)>
      new_batch_engine;
  std::function<base::Result<std::shared_ptr<translate::Translator>>(const config::Config&, std::string_view model)>
      new_translator;
  // Starts the live pipeline (default: pipeline::StartPipeline).
  std::function<base::Result<std::shared_ptr<pipeline::LivePipeline>>(pipeline::PipelineArgs)> start_pipeline;
  // Lists capture devices as JSON (keys ID, Name, IsDefault); an error when they cannot be listed.
  std::function<base::Result<base::JSON>(const base::Ctx& stop)> devices;
  // The one-off clean-up of stale Soniox jobs (bound to the settings given to
  // New; unset without a Soniox key). The service runs it as a task of its
  // own, which Shutdown cancels and joins.
  std::function<void(const base::Ctx&)> soniox_cleanup;
  // The summariser of the configured provider (default: summarize::New).
  std::function<base::Result<std::shared_ptr<summarize::Summarizer>>(const config::Config&,
                                                                     const summarize::CloudAuth&)>
      new_summarizer;
  // No error when the Whisper server at the URL answers as itself (default: stt::WhisperReachable).
  std::function<base::Status(const base::Ctx&, const std::string& url)> whisper_reachable;
  // Checks one provider's API key ("google", "llm" or a cloud engine with a key
  // check); no error when the service accepts it. `current` gives the settings
  // held when the check runs.
  std::function<base::Status(const base::Ctx&, std::string_view provider, const std::string& key,
                             const std::function<std::shared_ptr<const config::Config>()>& current)>
      verify_provider;
};

// The largest import request, multipart framing included: 1 GiB.
inline constexpr uint64_t kImportLimit = uint64_t{1} << 30;

// The default factories of a service built over `cfg`.
Factories DefaultFactories(const config::Config& cfg);

struct ServerOptions {
  // Replaces default factories (unset members keep the defaults).
  Factories factories;
  // Whether server.New applies the MCP settings to the loopback MCP endpoint (tests turn it off).
  bool apply_mcp = true;
  // The settings file the service saves to and loads from (default: config::Path()).
  std::function<base::Result<std::string>()> config_path;
  // Makes the cloud service client for a base URL (default: over the shared HTTP client).
  std::function<cloudsync::Client(const std::string& base_url)> new_cloud_client;
  // Runs one sync pass in place of cloudsync::Sync.
  std::function<base::Result<cloudsync::SyncResult>(const base::Ctx&)> sync_now;
  // How often a password occurs in known breaches (default: the Pwned Passwords range service).
  std::function<base::Result<int64_t>(const base::Ctx&, std::string_view password)> breach_check;
  // Receives a line about a failure worth the owner's attention (default: standard error).
  std::function<void(std::string_view)> log;

  // Called before the import steps that make its staged meeting and put it
  // in the library ("document", "transcript", "place"); an error fails that
  // step (tests inject failures here).
  std::function<base::Status(std::string_view step)> before_import_step;
  // The bounds of a refine's translation: one line, and the whole transcript
  // (zero: the defaults).
  std::chrono::nanoseconds refine_translate_line{0}, refine_translate_whole{0};
  // What a settings save lets a test do between its steps (its waits for a
  // file being written, its clock, the moment between its read of the
  // settings file and its replacement of it): tests change the file there,
  // as other programs would.
  config::SaveHooks config_save_hooks;
  // Called in an end of a meeting between the record of its end and the stop
  // of its pipeline (tests have the engine finish a line here).
  std::function<void(std::string_view id)> after_end_recorded;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  using Options = ServerOptions;

  // Builds the service over the surface and the settings (an empty document
  // when none is given), installs the identity provider in the store and
  // registers the routes.
  static std::shared_ptr<Server> New(tools::Surface surface, std::optional<config::Config> cfg, std::string version,
                                     Options opts = {});

  // Hands the request to the route table.
  void ServeHTTP(httpd::ResponseWriter& w, httpd::Request& r);
  // Adds a route of another part of the service ("METHOD /pattern/{name}").
  // Call it only while setting the service up, before it serves requests.
  void Handle(std::string_view pattern, httpd::Handler h) { mux_.Handle(pattern, std::move(h)); }
  httpd::Handler AsHandler();

  const tools::Surface& Surface() const { return surface_; }
  const std::string& Version() const { return version_; }
  Factories& MutableFactories() { return f_; }
  const Factories& Collaborators() const { return f_; }

  // The current settings (a snapshot that is never changed in place).
  std::shared_ptr<const config::Config> Config() const;
  // The settings file; its folder is the application directory.
  base::Result<std::string> ConfigFilePath() const { return config_path_(); }
  // The one way to change the settings: runs change on a copy of the current
  // document, saves it, loads it again and installs the result. Writers are
  // serialised, so two concurrent updates never lose one. When the settings
  // file no longer holds what the service last read or wrote (it was edited
  // by hand), the change runs on what the file holds now instead; a file
  // that then cannot be read or parsed refuses the change and stays as it is.
  // The save itself is config::UpdateFile: it waits for a file that another
  // program is writing, and replaces it only while it still holds what the
  // change was made on; when another program saved it meanwhile, the change
  // runs again on what that program left, so `change` may run more than once.
  base::Result<std::shared_ptr<const config::Config>> UpdateConfig(
      const std::function<base::Status(config::Config&)>& change);

  // A meeting rendered as a file ("txt", "md" or "docx"; wording "vi" or
  // English), as the export download answers it; the desktop shell's save
  // dialog calls it in process.
  base::Result<exporter::ExportFile> Export(std::string_view id, std::string_view format, std::string_view lang) const;

  // Cuts short the starts, source switches and device look-ups in progress
  // and waits for them (a start cut short leaves no meeting), then stops
  // every live pipeline (the recordings are closed whole; no end time is
  // written), the loopback MCP endpoint and the service's background tasks.
  // From its start on, such requests are refused (ShuttingDown).
  void Shutdown();

  // The cloud service's base URL and the signed-in account's session token
  // (empty while no account is signed in), for cloud summaries.
  summarize::CloudAuth CloudCredentials() const;
  // Installs the session token of a signed-in cloud account (empty signs out).
  void SetCloudSessionToken(std::string token);

  // The loopback MCP endpoint owned by the service (the MCP settings are applied to it).
  mcpserver::HTTPServer& MCPHTTPServer() { return *mcp_http_; }

  // A request's work on capture in progress (a start, a source switch, a
  // look at the devices): its context is done once the request's is, or
  // once the service shuts down, and Shutdown waits for it to end.
  class CaptureWork {
   public:
    CaptureWork(CaptureWork&& o) noexcept
        : srv_(std::exchange(o.srv_, nullptr)), ctx_(std::move(o.ctx_)), reg_(std::move(o.reg_)) {}
    CaptureWork& operator=(CaptureWork&&) = delete;
    ~CaptureWork();
    const base::Ctx& Context() const { return ctx_; }

   private:
    friend class Server;
    CaptureWork(Server* srv, base::Ctx ctx, base::Registration reg)
        : srv_(srv), ctx_(std::move(ctx)), reg_(std::move(reg)) {}
    Server* srv_;
    base::Ctx ctx_;
    base::Registration reg_;  // the shutdown's cut of ctx_
  };
  // Begins capture work for a request whose context is `request` (null:
  // never done); once Shutdown has begun it is refused with
  // ShuttingDown(what).
  base::Result<CaptureWork> BeginCaptureWork(const base::Ctx& request, std::string_view what);
  // The refusal of a request that came too late for the service's shutdown,
  // or was cut short by it: 503 "<what>: Parlox is shutting down" with the
  // code "shutting_down".
  static base::Error ShuttingDown(std::string_view what);
  bool ShutdownBegun() const { return life_->Done(); }

  // Live control, used by the handlers and by tests.
  struct StartResult {
    std::string capture_error;
    pipeline::CaptureErrorKind kind = pipeline::CaptureErrorKind::kInternal;  // when capture_error is set
    std::string mic_error;
    // The start's context ended before the pipeline started: nothing was
    // started, and no error is kept for the meeting.
    bool cut = false;
  };
  // Builds and starts a meeting's pipeline; `ctx` cuts the opens of its inputs short.
  StartResult StartPipeline(const base::Ctx& ctx, const std::string& id, const std::string& device,
                            const std::string& engine, const pipeline::SourceMode& source, const stt::Options& opts);
  void StopPipeline(const std::string& id);
  // Switches a live meeting's inputs; `ctx` cuts the opens short. A failure
  // is a capture error (pipeline::CaptureFailureKind), or the context's own
  // error once it is done; the old inputs then stay.
  base::Status SwitchAudioSource(const base::Ctx& ctx, const std::shared_ptr<pipeline::LivePipeline>& p,
                                 const pipeline::SourceMode& source, const std::string& device);
  std::shared_ptr<pipeline::LivePipeline> FindLivePipeline(const std::string& id) const;
  // What keeps a meeting that has not ended from recording: the running
  // pipeline's current error, why the meeting's capture never started (kept
  // until it ends), or, for a meeting without either, that nothing captures
  // it (kNotCapturing); nullopt while it records as it should, and while a
  // meeting is being started (it may be this one).
  std::optional<pipeline::MeetingError> LiveError(const std::string& id) const;
  // Held from before a meeting is made until its pipeline has started or
  // failed to, when it is to record (`records`).
  using StartInProgress = base::ScopeGuard<std::function<void()>>;
  StartInProgress StartingMeeting(bool records);
  size_t LivePipelineCount() const;
  // The meetings a live pipeline records: the keys of the pipeline table.
  std::vector<std::string> RecordingMeetings() const;
  // Brings the header of a meeting's recording in line with the samples on
  // disk when no live pipeline writes it (a recorder killed mid-meeting
  // leaves it up to a second short). Call before a recording is ended,
  // refined, exported or served; false when there was nothing to repair.
  bool RepairRecording(const std::string& id) const;

  // Writes a line to the service's log.
  void Log(std::string_view line) const;

  struct Private {};
  Server(Private, tools::Surface surface, config::Config cfg, std::string version);
  ~Server();

 private:
  void RegisterRoutes(Options& opts);

  tools::Surface surface_;
  std::string version_;
  httpd::Router mux_;
  Factories f_;
  std::function<base::Result<std::string>()> config_path_;
  std::function<void(std::string_view)> log_;
  config::SaveHooks config_save_hooks_;

  mutable std::mutex mu_;  // guards cfg_, pipelines_ and start_errors_ only
  std::shared_ptr<const config::Config> cfg_;
  std::map<std::string, std::shared_ptr<pipeline::LivePipeline>, std::less<>> pipelines_;
  // Why the capture of a meeting that has not ended never started.
  std::map<std::string, pipeline::MeetingError, std::less<>> start_errors_;
  std::atomic<int> starting_{0};  // meetings being made with a pipeline (StartingMeeting)

  // Done once Shutdown begins: it cuts the capture work in progress short.
  const base::Ctx life_ = base::WithCancel(base::Background());
  std::mutex work_mu_;  // guards capture_work_ (never taken with mu_)
  std::condition_variable work_done_;
  int capture_work_ = 0;  // CaptureWork alive

  std::mutex cfg_write_mu_;  // serialises settings writers (never taken under mu_)
  // What the settings file held when the service last read or wrote it (none:
  // no file; unset: it could not be read then). Guarded by cfg_write_mu_.
  std::optional<std::optional<std::string>> cfg_file_text_;

  std::shared_ptr<mcpserver::HTTPServer> mcp_http_;

  // The areas of the API, each answering its own routes.
  std::vector<std::unique_ptr<Area>> areas_;
  CloudAccount* cloud_ = nullptr;  // the cloud account area, one of areas_

  base::TaskGroup tasks_;  // background work of the service; last, so it ends first
};

// The meeting document as a JSON object.
base::JSON MeetingJSON(const meeting::Meeting& m);
// A running meeting's error, when there is one, as the keys "capture_error"
// and "capture_error_kind" of an answer (the start answer's keys).
void AddLiveError(base::JSON& out, const std::optional<pipeline::MeetingError>& err);
// A list as JSON; an empty list gives null.
template <class T, class F>
base::JSON ListJSON(const std::vector<T>& items, F to_json) {
  if (items.empty()) return nullptr;
  base::JSON a = base::JSON::array();
  for (const auto& it : items) a.push_back(to_json(it));
  return a;
}

}  // namespace parlox::server

/*
 * Checks a release feed, downloads and verifies an installer, and applies it by unpacking the
 * release into a staging directory beside the install directory, starting a hand-over, and
 * quitting. mu_ guards the state the threads share: the running download (dl_), the verified
 * installer, deferred_, the last status and the check time. The usual order is a check (from the
 * background loop or the page), then Download, which stores verified_, then Apply, which hashes
 * that file again before staging it. The page reaches the manager through the Bridge methods from
 * AddMethods. UpdatePart starts background checks when the window starts, and at Stop or Shutdown
 * cancels a running download and ends the loop. Without a base URL there is no client: checks
 * report the missing feed and downloads fail.
 */
#include "shell/updates.h"

#include <cstdlib>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/time.h"
#include "config/config.h"
#include "shell/log.h"
#include "update/version.h"

namespace parlox::shell {
namespace {

void LogUpdateErr(std::string_view prefix, const base::Status& st) {
  if (!st) Logf("{}: {}", prefix, st.error().Message());
}

}  // namespace

// Empty strings are left out; currentVersion, updateAvailable and selfInstall are always present.
base::JSON UpdateStatus::ToJSON() const {
  base::JSON j = base::JSON::object();
  j["currentVersion"] = current_version;
  j["updateAvailable"] = update_available;
  auto put = [&j](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = value;
  };
  put("latestVersion", latest_version);
  put("notes", notes);
  put("notesURL", notes_url);
  put("publishedAt", published_at);
  put("checkedAt", checked_at);
  put("error", error);
  put("errorCode", error_code);
  j["selfInstall"] = self_install;
  put("downloadURL", download_url);
  put("notInstalled", not_installed);
  return j;
}

base::JSON DownloadResult::ToJSON() const {
  base::JSON j = base::JSON::object();
  j["sha256"] = sha256;
  // sha256 is always written, empty for a cancelled result; "cancelled" appears only when true.
  if (cancelled) j["cancelled"] = true;
  return j;
}

std::string DefaultUpdateBaseURL() { return std::string(config::kDefaultCloudBaseURL) + "/update"; }

std::string UpdateBaseURL(std::string_view build_value) {
  // A set, non-empty variable overrides build_value, and the kNoUpdateFeed value turns the feed
  // off by giving an empty URL. An unset or empty variable keeps build_value.
  if (const char* v = std::getenv("PARLOX_UPDATE_BASE_URL"); v && *v) return v == kNoUpdateFeed ? "" : v;
  return std::string(build_value);
}

bool UpdateFeedTurnedOff() {
  // Lets a caller tell a feed turned off through the variable from one the build never set.
  const char* v = std::getenv("PARLOX_UPDATE_BASE_URL");
  return v && v == kNoUpdateFeed;
}

UpdateManager::UpdateManager(UpdateOptions opts) : opts_(std::move(opts)) {
  if (!opts_.base_url.empty()) {
    client_ = update::NewReleaseClient(opts_.base_url);
    client_->client = opts_.http;
    client_->request_timeout = opts_.request_timeout;
    client_->stall_timeout = opts_.stall_timeout;
  }
  // A failure to read the record is only logged. A non-empty reason is kept for every status and
  // for the toast shown when the window starts.
  if (!opts_.record_path.empty()) {
    auto why = update::TakeNotInstalled(opts_.record_path);
    if (!why) Logf("update: read why the last update was not installed: {}", why.error().Message());
    if (why && !why->empty()) {
      not_installed_ = *why;
      Logf("update: the last update was not installed: {}", not_installed_);
    }
  }
}

UpdateManager::~UpdateManager() { Stop(); }

void UpdateManager::StartBackgroundChecks(const base::Ctx& ctx) {
  // The clean-up runs on every call, even without a feed. The loop starts only once, and it runs
  // under its own child context so Stop can end it apart from the program's.
  RemoveStaleInstallers();
  RemoveHandOverLeftovers();
  if (!client_ || loop_.joinable()) return;
  loop_ctx_ = base::WithCancel(ctx);
  loop_ = std::jthread([this, c = loop_ctx_] { BackgroundLoop(c); });
}

void UpdateManager::BackgroundLoop(const base::Ctx& ctx) {
  // The first check waits a little after the window appears; a program that
  // quits meanwhile checks nothing.
  if (!ctx->Sleep(opts_.first_check)) return;
  // Background checks are never manual, so a deferred update emits no event; only the page's
  // CheckForUpdate does.
  const Emit emit = [this](const UpdateStatus& s) { EmitAvailable(s); };
  CheckAndEmitWith(ctx, false, emit);
  while (ctx->Sleep(opts_.check_interval)) CheckAndEmitWith(ctx, false, emit);
}

void UpdateManager::Stop() {
  // life_ is cancelled first because the page's checks and downloads run under it. The destructor
  // calls Stop again after UpdatePart's Stop; by then the loop is already joined.
  life_->Cancel();
  if (loop_ctx_) loop_ctx_->Cancel();
  if (loop_.joinable()) loop_.join();
}

void UpdateManager::RemoveStaleInstallers() {
  std::lock_guard lock(mu_);
  // Skipped while a download runs, so its file is left alone. remove_stale gets the current
  // verified installer's path.
  if (dl_) return;
  LogUpdateErr("update: remove stale installers", opts_.remove_stale(verified_.path));
}

void UpdateManager::RemoveHandOverLeftovers() {
  if (!opts_.self_install) return;
  // The staging directory lives in the install directory's parent: with the program at
  // /opt/parlox/parlox, the install directory is /opt/parlox and staging is looked for in /opt.
  const std::string install_dir = base::fs::DirName(opts_.exe);
  LogUpdateErr("update: remove staging left by an earlier update",
               update::RemoveStaleStaging(base::fs::DirName(install_dir)));
  if (opts_.installer_lock) {
    LogUpdateErr("update: remove the lock of install.sh an earlier update left",
                 update::RemoveIdleInstallerState(update::InstallerStateDir(install_dir)));
  }
}

UpdateStatus UpdateManager::Check(const base::Ctx& ctx) {
  UpdateStatus status;
  status.current_version = opts_.version;
  status.self_install = opts_.self_install;
  status.not_installed = not_installed_;
  // Without a feed, last_checked_ and last_status_ stay as they were, so GetLastChecked still
  // answers "" until a real check.
  if (!client_) {
    status.error = kErrUpdatesNotConfigured.Message();
    status.error_code = FeedMissing();
    return status;
  }
  auto found = update::CheckForUpdate(ctx, *client_, opts_.version);
  const base::Time now = base::Time::Now();
  status.checked_at = now.FormatRFC3339();
  if (!found) {
    // An empty feed (kErrNoReleases) is neither an error nor an update.
    if (!found.error().Is(update::kErrNoReleases)) status.error = found.error().Message();
  } else if (*found) {
    const update::UpdateInfo& info = **found;
    status.update_available = true;
    status.latest_version = info.version;
    status.notes = info.notes;
    status.notes_url = info.notes_url;
    // Keeps the first ten characters of the RFC 3339 text, its YYYY-MM-DD date part.
    status.published_at = info.published_at.FormatRFC3339().substr(0, 10);
    status.download_url = info.download_url;
  }
  // A failed check is still recorded as a check, with its time and its status.
  std::lock_guard lock(mu_);
  last_checked_ = now;
  checked_ = true;
  last_status_ = status;
  return status;
}

UpdateStatus UpdateManager::CheckAndEmitWith(const base::Ctx& ctx, bool manual, const Emit& emit) {
  UpdateStatus status = Check(ctx);
  if (status.update_available) {
    bool deferred = false;
    {
      std::lock_guard lock(mu_);
      deferred = deferred_;
    }
    // A manual check emits even when the update is deferred; the status is returned either way.
    if ((!deferred || manual) && emit) emit(status);
  }
  return status;
}

void UpdateManager::EmitAvailable(const UpdateStatus& status) {
  if (opts_.state) EmitEvent(*opts_.state, "update:available", status.ToJSON());
}

void UpdateManager::RemoveFile(const std::string& path, std::string_view log_prefix) {
  if (path.empty()) return;
  if (auto st = base::fs::Remove(path); !st) Logf("{}: {}", log_prefix, st.error().Message());
}

// Only one download at a time: a second call cancels its own new context and fails with
// kErrDownloadInProgress. Taking verified_ at the start means a download that fails leaves no
// installer to apply.
base::Result<DownloadResult> UpdateManager::Download(const base::Ctx& ctx) {
  if (!client_) return base::Fail(kErrUpdatesNotConfigured);
  if (!opts_.self_install) return base::Fail(kErrCannotSelfInstall);
  auto run = std::make_shared<DownloadRun>();
  run->ctx = base::WithCancel(ctx);
  std::string previous;
  {
    std::unique_lock lock(mu_);
    if (dl_) {
      lock.unlock();
      run->ctx->Cancel();
      return base::Fail(kErrDownloadInProgress);
    }
    dl_ = run;
    previous = std::exchange(verified_, {}).path;
  }
  RemoveFile(previous, "update: remove previous installer");

  // However the download ends, the next one may start and a waiting cancel returns.
  struct Finish {
    UpdateManager* m;
    std::shared_ptr<DownloadRun> run;
    ~Finish() {
      {
        std::lock_guard lock(m->mu_);
        if (m->dl_ == run) m->dl_.reset();
      }
      run->ctx->Cancel();
      {
        std::lock_guard lock(run->mu);
        run->done = true;
      }
      run->cv.notify_all();
    }
  } finish{this, run};
  return RunDownload(run->ctx);
}

base::Result<DownloadResult> UpdateManager::RunDownload(const base::Ctx& ctx) {
  // An error counts as a cancel when it is one itself, or when it comes after this context was
  // cancelled.
  const auto cancelled = [&ctx](const base::Error& err) {
    return err.Is(base::kErrCanceled) || (ctx->Done() && ctx->Err() && ctx->Err()->Is(base::kErrCanceled));
  };
  auto latest = client_->Latest(ctx);
  // A failed fetch after the context ended is a cancel, not an error.
  if (!latest && ctx->Done()) return DownloadResult{.cancelled = true};
  const update::Release release = PARLOX_TRY(std::move(latest));
  // The release downloaded is the one fetched now, so it must still be newer
  // than this program: a feed that went back never installs an older version.
  if (!update::IsNewer(opts_.version, release.tag_name))
    return base::Fail(base::Errorf("update: latest release {} is not newer than {}", release.tag_name, opts_.version));
  auto downloaded = update::DownloadAndVerify(ctx, *client_, release);
  if (!downloaded) {
    // A file that failed its check defers the update; a cancelled download is no failure.
    if (base::AsError<update::ChecksumMismatchError>(downloaded.error())) {
      std::lock_guard lock(mu_);
      deferred_ = true;
    } else if (cancelled(downloaded.error())) {
      return DownloadResult{.cancelled = true};
    }
  }
  const update::VerifiedInstaller installer = PARLOX_TRY(std::move(downloaded));
  {
    std::lock_guard lock(mu_);
    // verified_ is set only while the run is live. A cancel arriving after this check still leaves
    // the installer kept and the result reports success.
    if (!ctx->Done()) {
      verified_ = installer;
      return DownloadResult{.sha256 = installer.sha256};
    }
  }
  // Cancelled just as the download finished.
  RemoveFile(installer.path, "update: remove cancelled installer");
  return DownloadResult{.cancelled = true};
}

void UpdateManager::CancelDownload() {
  std::shared_ptr<DownloadRun> run;
  {
    std::lock_guard lock(mu_);
    run = dl_;
  }
  if (!run) return;
  // Waits up to cancel_wait for Finish to mark the run done; a timeout is only logged. With no
  // download it returns at once.
  run->ctx->Cancel();
  std::unique_lock lock(run->mu);
  if (!run->cv.wait_for(lock, opts_.cancel_wait, [&] { return run->done; }))
    Logf("update: cancelled download still unwinding after {}", base::SpanText(opts_.cancel_wait));
}

base::Status UpdateManager::Apply() {
  if (!opts_.self_install) return base::Fail(kErrCannotSelfInstall);
  update::VerifiedInstaller installer;
  {
    std::lock_guard lock(mu_);
    // The installer is copied under the lock so the hash below is checked against the sha256
    // stored with that same path.
    installer = verified_;
  }
  if (installer.path.empty()) return base::Fail(kErrNoVerifiedInstaller);

  // The file waited in the temporary directory since it was checked: only the
  // same bytes are unpacked.
  auto digest = update::FileSHA256(installer.path);
  if (!digest || *digest != installer.sha256) {
    update::ChecksumMismatchError mismatch{.asset = base::fs::BaseName(installer.path), .want = installer.sha256};
    if (digest)
      mismatch.got = *digest;
    else
      mismatch.cause = digest.error();
    {
      std::lock_guard lock(mu_);
      deferred_ = true;
      // Cleared only if no other download replaced it meanwhile.
      if (verified_.path == installer.path) verified_ = {};
    }
    RemoveFile(installer.path, "update: remove changed installer");
    return base::Fail(mismatch.ToError());
  }

  // Steps, in order: clear leftovers, make the staging directory, check that an exchange is
  // possible, unpack, check the tree, start the hand-over. Any failure after staging exists
  // removes the staging tree through discard.
  const std::string install_dir = base::fs::DirName(opts_.exe);
  RemoveHandOverLeftovers();
  // Locked from now until the hand-over ends, which holds it after this program quits.
  const update::Staging made = PARLOX_TRY(update::MakeStaging(base::fs::DirName(install_dir)));
  const std::string& staging = made.path;
  auto discard = [&staging](base::Error err) {
    (void)base::fs::RemoveAll(staging);
    return base::Fail(std::move(err));
  };
  // Where the two trees cannot trade places in one step, the program stays
  // as it is rather than be missing for a moment.
  if (auto st = update::CheckExchangeable(staging, install_dir); !st) return discard(st.error());
  if (auto st = update::UnpackRelease(installer.path, staging); !st) return discard(st.error());
  const std::string staged = staging + "/" + std::string(update::kInstallTopDir);
  if (auto st = update::CheckReleaseTree(staged); !st) return discard(st.error());

  // The old tree takes the new one's place in the staging directory, which
  // goes as a whole once the new program has started.
  const update::HandoverPlan plan{
      .lock_path = opts_.lock_path,
      .install_dir = install_dir,
      .staged_dir = staged,
      .swap_program =
          opts_.swap_program.empty() ? base::fs::JoinPath(staged, update::kProgramName) : opts_.swap_program,
      .work_dir = staging,
      .installer_state_dir = opts_.installer_lock ? update::InstallerStateDir(install_dir) : "",
      .record_path = opts_.record_path,
      .work_lock = made.lock.Get()};
  if (auto st = opts_.start_handover(plan); !st) return discard(st.error());
  // The window is asked to close only once the hand-over has started; an earlier failure leaves
  // the program running.
  if (opts_.state) QuitApp(*opts_.state);
  return base::Ok();
}

void UpdateManager::Defer() {
  std::lock_guard lock(mu_);
  deferred_ = true;
}

bool UpdateManager::Deferred() const {
  std::lock_guard lock(mu_);
  return deferred_;
}

// Needs an earlier check that found a download address, a running window, an https address and an
// open_url callback, in that order.
base::Status UpdateManager::OpenDownload() {
  std::string url;
  {
    std::lock_guard lock(mu_);
    url = last_status_.download_url;
  }
  if (url.empty()) return base::Fail(base::Errorf("no update download available \u2014 check for updates first"));
  if (!opts_.state || !opts_.state->AppContext()) return base::Fail(base::Errorf("app not running"));
  // The address comes from the feed: only a secure web address is handed to the browser.
  if (!url.starts_with("https://"))
    return base::Fail(base::Errorf("update: the download address is not an https address"));
  if (!opts_.open_url) return base::Fail(base::Errorf("app not running"));
  return opts_.open_url(url);
}

std::string UpdateManager::LastChecked() const {
  std::lock_guard lock(mu_);
  return checked_ ? last_checked_.FormatRFC3339() : std::string();
}

std::string_view UpdateManager::FeedMissing() const {
  if (client_) return "";
  // Empty whenever a client exists; otherwise tells a feed turned off from one never configured.
  return opts_.feed_turned_off ? kCodeUpdatesTurnedOff : kCodeUpdatesNotConfigured;
}

std::string UpdateManager::VerifiedPath() const {
  std::lock_guard lock(mu_);
  return verified_.path;
}

void UpdateManager::AddMethods(Bridge& bridge) {
  // Turns a status into a JSON null result.
  const auto none = [](const base::Status& st) -> base::Result<base::JSON> {
    PARLOX_TRY(st);
    return nullptr;
  };
  bridge.Add("CheckForUpdate", [this](const base::JSON&) -> base::Result<base::JSON> {
    // The page's calls run under life_, so Stop cancels a check or download the page started.
    return CheckAndEmitWith(life_, true, [this](const UpdateStatus& s) { EmitAvailable(s); }).ToJSON();
  });
  bridge.Add("GetLastChecked", [this](const base::JSON&) -> base::Result<base::JSON> { return LastChecked(); });
  bridge.Add("GetAppVersion", [this](const base::JSON&) -> base::Result<base::JSON> { return opts_.version; });
  bridge.Add("GetUpdateFeed",
             [this](const base::JSON&) -> base::Result<base::JSON> { return std::string(FeedMissing()); });
  bridge.Add("DownloadUpdate",
             [this](const base::JSON&) -> base::Result<base::JSON> { return PARLOX_TRY(Download(life_)).ToJSON(); });
  bridge.Add("CancelDownload", [this](const base::JSON&) -> base::Result<base::JSON> {
    CancelDownload();
    return nullptr;
  });
  bridge.Add("ApplyUpdate", [this, none](const base::JSON&) { return none(Apply()); });
  bridge.Add("DeferUpdate", [this](const base::JSON&) -> base::Result<base::JSON> {
    Defer();
    return nullptr;
  });
  bridge.Add("OpenUpdateDownload", [this, none](const base::JSON&) { return none(OpenDownload()); });
}

namespace {

// Registers the manager's bridge methods when it is made, and ties its checks and downloads to the
// window's life.
class UpdatePart : public Part {
 public:
  UpdatePart(Env& env, UpdateOptions opts) : env_(env), manager_(std::move(opts)) { manager_.AddMethods(*env.bridge); }
  void WindowStarted(const std::shared_ptr<Window>&) override {
    // The reason the last update was not installed is toasted before background checks start; an
    // empty reason gives no toast.
    if (!manager_.NotInstalled().empty() && env_.notify)
      env_.notify(Toast{"Parlox", fmt::format("The update was not installed: {}.", manager_.NotInstalled()), ""});
    manager_.StartBackgroundChecks(env_.ctx);
  }
  // A download or check still running ends with the window: the page's calls finish before the program does.
  void Shutdown() override { Stop(); }
  void Stop() override {
    manager_.CancelDownload();
    manager_.Stop();
  }

 private:
  Env& env_;
  UpdateManager manager_;
};

}  // namespace

// Fills unset options from the shell's environment: the state, the version, and the lock and
// record paths under env.home. The shown code never fails.
base::Result<std::unique_ptr<Part>> NewUpdatePart(Env& env, UpdateOptions opts) {
  if (!opts.state) opts.state = env.state;
  if (opts.version.empty()) opts.version = env.version;
  if (opts.lock_path.empty()) opts.lock_path = env.home + "/parlox.lock";
  if (opts.record_path.empty()) opts.record_path = env.home + "/" + std::string(kNotInstalledRecord);
  return std::unique_ptr<Part>(new UpdatePart(env, std::move(opts)));
}

}  // namespace parlox::shell

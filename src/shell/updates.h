// The update manager: background and manual checks of the release feed, the
// "update:available" event, one cancellable download of the verified release
// archive at a time, and the hand-over that installs it and starts again.
//
// The page reaches it only through the update methods of the desktop bridge.
// The program can replace itself when it runs from an installed tree (the
// marker file beside it, its parent directory writable); otherwise the page
// offers the download address in the browser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/state.h"
#include "update/handover.h"
#include "update/installer.h"
#include "update/release.h"

namespace parlox::shell {

inline const base::Error kErrUpdatesNotConfigured = base::Error::Fixed("updates are not configured for this build");
// The status's errorCode beside that error, which the page words itself: the
// build has no feed, or PARLOX_UPDATE_BASE_URL=none turned the checks off.
inline constexpr std::string_view kCodeUpdatesNotConfigured = "not_configured";
inline constexpr std::string_view kCodeUpdatesTurnedOff = "turned_off";
inline const base::Error kErrDownloadInProgress = base::Error::Fixed("an update download is already in progress");
inline const base::Error kErrCannotSelfInstall =
    base::Error::Fixed("update: this platform can't self-install \u2014 use OpenUpdateDownload");
// The file in the application directory where a hand-over that gave up
// leaves why, for the next start.
inline constexpr std::string_view kNotInstalledRecord = "update-not-installed";
inline const base::Error kErrNoVerifiedInstaller = base::Error::Fixed("no verified installer downloaded");

// The result of a check as the page receives it.
struct UpdateStatus {
  std::string current_version;
  bool update_available = false;
  std::string latest_version;
  std::string notes;
  std::string notes_url;
  std::string published_at;  // YYYY-MM-DD in the feed's zone
  std::string checked_at;    // local time, RFC 3339 without fractions
  std::string error;
  std::string error_code;  // kCodeUpdatesNotConfigured or kCodeUpdatesTurnedOff when there is no feed
  bool self_install = false;
  std::string download_url;
  // Why the last update, applied before this start, was not installed.
  std::string not_installed;

  // The keys the page reads; empty texts are left out.
  base::JSON ToJSON() const;
};

struct DownloadResult {
  std::string sha256;  // empty when cancelled
  bool cancelled = false;

  base::JSON ToJSON() const;
};

// The release feed of the cloud service: its default base URL followed by "/update".
std::string DefaultUpdateBaseURL();

// PARLOX_UPDATE_BASE_URL=none: no feed at all, whatever the build's (tests say so).
inline constexpr std::string_view kNoUpdateFeed = "none";

// The update base URL: PARLOX_UPDATE_BASE_URL when set and not empty ("" for
// kNoUpdateFeed), else the build's value.
std::string UpdateBaseURL(std::string_view build_value);
// Whether PARLOX_UPDATE_BASE_URL is kNoUpdateFeed.
bool UpdateFeedTurnedOff();

struct UpdateOptions {
  std::string version;   // the build's version ("dev" never sees an update)
  std::string base_url;  // empty: updates are not configured
  // With no base_url: it is empty because PARLOX_UPDATE_BASE_URL=none turned
  // the checks off, not because the build has no feed.
  bool feed_turned_off = false;
  // The feed's HTTP client; null: the default download client.
  std::shared_ptr<const base::http::Client> http;
  State* state = nullptr;
  // The running program ("/proc/self/exe"); the tree it lies in is the one replaced.
  std::string exe;
  bool self_install = false;
  std::string lock_path;  // the instance lock the hand-over waits for
  // Where a hand-over that gave up leaves why, read (and removed) at start.
  std::string record_path;
  // Whether the hand-over also waits for a run of install.sh into the same
  // home to end (update::InstallerStateDir).
  bool installer_lock = false;
  // Opens an https address in the default browser.
  std::function<base::Status(const std::string& url)> open_url;
  // The program the hand-over runs to swap the trees
  // (update::kExchangeTreesOption); empty: the new tree's own.
  std::string swap_program;
  // Starts the installing script (tests record the plan instead).
  std::function<base::Status(const update::HandoverPlan&)> start_handover = update::StartHandover;
  // Sweeps old downloads, keeping the given path.
  std::function<base::Status(std::string_view keep)> remove_stale = update::RemoveStaleInstallers;
  std::chrono::milliseconds first_check{std::chrono::seconds(10)};
  std::chrono::milliseconds check_interval{std::chrono::hours(24)};
  std::chrono::milliseconds cancel_wait{std::chrono::seconds(10)};
  // Feed limits for tests; zero keeps the client's defaults.
  std::chrono::milliseconds request_timeout{0};
  std::chrono::milliseconds stall_timeout{0};
};

class UpdateManager {
 public:
  using Emit = std::function<void(const UpdateStatus&)>;

  explicit UpdateManager(UpdateOptions opts);
  ~UpdateManager();  // stops the background checks
  UpdateManager(const UpdateManager&) = delete;
  UpdateManager& operator=(const UpdateManager&) = delete;

  // Sweeps old downloads, then (with a feed) checks after first_check and every
  // check_interval until `ctx` ends or Stop.
  void StartBackgroundChecks(const base::Ctx& ctx);
  // Ends the background checks and whatever check or download the page is running.
  void Stop();

  void RemoveStaleInstallers();
  // Removes what hand-overs cut short left: the staging directories beside
  // the installed tree (update::RemoveStaleStaging) and, with installer_lock,
  // the lock of install.sh that no run holds (update::RemoveIdleInstallerState).
  void RemoveHandOverLeftovers();
  // Why the update applied before this start was not installed, "" when it was
  // (or none was).
  const std::string& NotInstalled() const { return not_installed_; }
  UpdateStatus Check(const base::Ctx& ctx);
  // Check, then emit the status when an update exists and updates are not
  // deferred (a manual check emits while deferred too).
  UpdateStatus CheckAndEmitWith(const base::Ctx& ctx, bool manual, const Emit& emit);
  // The event "update:available" through the window; nothing without a window.
  void EmitAvailable(const UpdateStatus& status);

  // Downloads and verifies the latest release; "cancelled" when CancelDownload ended it.
  base::Result<DownloadResult> Download(const base::Ctx& ctx);
  // Ends the running download and waits (at most cancel_wait) for it to unwind.
  void CancelDownload();
  // Installs the verified download: re-checks its digest, checks that the
  // installed tree can be swapped in one step (update::CheckExchangeable),
  // unpacks and checks it in a staging directory beside the installed tree,
  // starts the hand-over and quits.
  base::Status Apply();
  void Defer();
  bool Deferred() const;
  base::Status OpenDownload();
  // "" before the first completed check, else its time in RFC 3339.
  std::string LastChecked() const;
  // Why there is no feed to check (the errorCode a check gives), "" when there is one.
  std::string_view FeedMissing() const;
  // The path of the verified download, "" when none.
  std::string VerifiedPath() const;

  // CheckForUpdate, GetLastChecked, GetAppVersion, GetUpdateFeed (FeedMissing),
  // DownloadUpdate, CancelDownload, ApplyUpdate, DeferUpdate and OpenUpdateDownload.
  void AddMethods(Bridge& bridge);

 private:
  struct DownloadRun {
    base::Ctx ctx;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  base::Result<DownloadResult> RunDownload(const base::Ctx& ctx);
  void RemoveFile(const std::string& path, std::string_view log_prefix);
  void BackgroundLoop(const base::Ctx& ctx);

  UpdateOptions opts_;
  std::optional<update::ReleaseClient> client_;
  std::string not_installed_;  // read once at start

  mutable std::mutex mu_;  // guards the fields below; never held over network work
  base::Time last_checked_;
  bool checked_ = false;
  UpdateStatus last_status_;
  bool deferred_ = false;
  update::VerifiedInstaller verified_;
  std::shared_ptr<DownloadRun> dl_;

  // Ends the page's checks and downloads when the program quits (Stop).
  const base::Ctx life_ = base::WithCancel(base::Background());
  base::Ctx loop_ctx_;  // ends the background checks
  std::jthread loop_;
};

// The update part of start-up: the manager's bridge methods, then the
// background checks once the window has started, and a toast when the update
// applied before this start was not installed.
base::Result<std::unique_ptr<Part>> NewUpdatePart(Env& env, UpdateOptions opts);

}  // namespace parlox::shell

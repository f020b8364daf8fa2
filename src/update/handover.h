// Handing the installation over to a verified release archive.
//
// The archive (parlox-desktop-linux-<arch>.tar.gz) holds one directory
// "parlox/" with the executable "parlox" and the marker ".parlox-install".
// It is unpacked into a private staging directory beside the install
// directory (same file system), refusing absolute names, "..", links,
// devices and anything over the size caps. A fixed shell script, given every
// value as a positional argument, then waits for the running program to
// release the instance lock and for a run of install.sh to end (its lock),
// and has the new tree's own program trade the two directories' names in one
// step (ExchangeTrees): at every instant the install directory holds the
// whole old tree or the whole new one, so a hand-over cut anywhere (kill -9,
// a power cut, a log-out) leaves a program that starts. It then starts the
// new program and removes the old tree. The running program quits as soon as
// the script has started; what a cut hand-over leaves (its staging
// directory, install.sh's lock) goes at the program's next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace parlox::update {

inline constexpr std::string_view kInstallMarker = ".parlox-install";
inline constexpr std::string_view kInstallTopDir = "parlox";
inline constexpr std::string_view kProgramName = "parlox";
// The name of a staging directory beside the install directory, before its
// random part.
inline constexpr std::string_view kStagingPrefix = ".parlox-staging-";

struct UnpackLimits {
  uint64_t max_file_bytes = 512ull << 20;
  uint64_t max_total_bytes = 1ull << 30;
  size_t max_entries = 10000;
};

// Unpacks the archive into `staging` (an existing, empty directory). Only
// regular files and directories under "parlox/" are accepted. On failure the
// caller removes `staging`.
base::Status UnpackRelease(const std::string& archive, const std::string& staging, const UnpackLimits& limits = {});

// Checks an unpacked tree: the marker and an executable regular file "parlox".
base::Status CheckReleaseTree(const std::string& tree);

// Whether the program at `exe` may replace itself: it lies directly in a
// directory with the install marker, and that directory's parent is writable.
bool SelfInstallable(const std::string& exe);

// The option of the program that trades the install directory's name with
// the staged tree's: `parlox --exchange-trees <install dir> <staged tree>`.
inline constexpr std::string_view kExchangeTreesOption = "--exchange-trees";
// Its exit statuses, which the hand-over script reads (nothing moved but
// with kExchangeSwapped; with kExchangeLeftAsIs, what is where is unknown).
inline constexpr int kExchangeSwapped = 0;
inline constexpr int kExchangeUnsupported = 3;  // kErrCannotExchange
inline constexpr int kExchangeFailed = 4;       // any other failure before or of the exchange
inline constexpr int kExchangePutBack = 5;      // kErrPutBack
inline constexpr int kExchangeLeftAsIs = 6;     // kErrLeftAsIs

inline const base::Error kErrCannotExchange =
    base::Error::Fixed("the file system cannot swap two folders in one step (FAT, NFS)");
inline const base::Error kErrPutBack = base::Error::Fixed(
    "another program put something else in place of the installed folder as it was swapped: that is back in its "
    "place, and the new tree out of it");
inline const base::Error kErrLeftAsIs = base::Error::Fixed(
    "another program changed the installed folder as it was swapped, and what came out of it could not be put back: "
    "everything is left where it is");

// Between the looks and the exchanges of ExchangeTrees (tests act there).
struct ExchangeHooks {
  std::function<void()> before_exchange;  // the installed folder was looked at
  std::function<void()> before_put_back;  // what came out was found to be another program's
};

// Swaps the installed tree at `installed` and the staged one at `staged` in
// one exchange of names (fs::ExchangeNames): `installed` holds the old tree
// or the new one, whole, at every instant. The installed folder must be a
// Parlox installation (the marker file in it; a link to one counts as the
// link); anything else, or nothing, is left as it is. Every exchange checks
// what came out: out of `installed` must come the very folder (or link)
// looked at. Anything else is another program's, put there a moment before:
// it goes back in one more exchange (kErrPutBack), when the new tree is still
// where the first exchange put it; otherwise nothing more moves
// (kErrLeftAsIs). On a file system that cannot exchange names it fails with
// kErrCannotExchange, nothing moved.
base::Status ExchangeTrees(const std::string& installed, const std::string& staged, const ExchangeHooks& hooks = {});
// The command `parlox --exchange-trees <installed> <staged>`: ExchangeTrees,
// why it failed on the standard error, and the exit status the hand-over reads.
int ExchangeTreesCommand(const std::string& installed, const std::string& staged);

// Whether a tree staged in `staging` (a new directory beside `install_dir`)
// can be swapped with `install_dir` in one step: both on one file system
// (the install directory is no mount point of its own), which can exchange
// two names, tried on two folders made and removed in `staging`. Fails,
// naming the directory, with kErrCannotExchange or the reason otherwise.
base::Status CheckExchangeable(const std::string& staging, const std::string& install_dir);

struct HandoverPlan {
  std::string lock_path;    // the instance lock the running program holds
  std::string install_dir;  // the directory being replaced
  std::string staged_dir;   // the verified, unpacked new tree
  // The program that swaps the two (kExchangeTreesOption); the update gives
  // the staged tree's own, which so shows that it runs here.
  std::string swap_program;
  // The staging directory that holds staged_dir (default: its parent): after
  // the swap it holds the old tree, and it is removed once the new program
  // has started, so nothing is left behind.
  std::string work_dir;
  // The state directory of install.sh for this installation: the hand-over
  // takes its lock as a run of install.sh does, and leaves the tree to the
  // next run of install.sh when one was cut short there. Empty: not taken.
  std::string installer_state_dir;
  std::chrono::seconds lock_wait{30};
  // Where the script leaves why it did not install (one reason code,
  // NotInstalledReason) for the next start; empty: nowhere.
  std::string record_path;
  // A descriptor holding the lock of work_dir (Staging::lock): the script
  // holds it until it ends, so no sweep takes the directory meanwhile. -1: none.
  int work_lock = -1;
};

// A new, empty staging directory "<parent>/.parlox-staging-XXXXXX", locked
// (flock on the directory) while `lock` is open.
struct Staging {
  std::string path;
  base::fs::Fd lock;
};
base::Result<Staging> MakeStaging(const std::string& parent);

// The name of the mark a hand-over leaves in its staging directory when what
// came out of its swap is another program's and could not go back: the
// directory is kept by every sweep.
inline constexpr std::string_view kKeptMark = "kept";

// Removes the staging directories in `parent` that no hand-over or update
// holds (one cut short left them, with the new tree or the old one): only
// directories of this user, not links, on parent's file system, and none
// that a hand-over marked to be kept (kKeptMark).
base::Status RemoveStaleStaging(const std::string& parent);

// Removes what a hand-over cut short left of install.sh's state directory
// `state_dir` (InstallerStateDir): its lock file, which no run holds, and the
// directory then empty, as a run of install.sh that ended removes them; the
// lock is held while it goes, so a run that opened it meanwhile looks for it
// again. A run of install.sh going on (its lock held), or cut short (its
// journal, which the next run of install.sh takes back or finishes), or
// anything else in the directory, leaves it as it is; so does a directory
// that is a link or another user's, and a lock that is a link or not a
// regular file (install.sh says why at its next run), which is never opened
// otherwise than as a file.
base::Status RemoveIdleInstallerState(const std::string& state_dir);

// The state directory install.sh works in for the installation in
// `install_dir`, as install.sh finds it: for root and a directory outside the
// home, "/usr/local/share/parlox-installer"; otherwise ".parlox-installer" in
// the home ($HOME); "" when HOME is not an absolute path.
std::string InstallerStateDir(const std::string& install_dir);

// The script the hand-over runs with /bin/sh; it never contains a value.
std::string_view HandoverScript();
// The argument vector: /bin/sh -c <script> <name> <lock> <wait s> <install> <staged> <swap program> <work>
// <installer state dir> <record>.
std::vector<std::string> HandoverArgv(const HandoverPlan& plan);

// Starts the hand-over detached: a new session, stdio on /dev/null and no
// other descriptor inherited (but the staging lock, as descriptor 3), so the
// instance lock is not held by it. Gives its process id.
base::Result<pid_t> SpawnHandover(const HandoverPlan& plan);
// SpawnHandover, for a program that quits next.
base::Status StartHandover(const HandoverPlan& plan);

// Why the hand-over did not install, in plain words, for the reason code it
// left in its record.
std::string NotInstalledReason(std::string_view code);
// Reads and removes the record a hand-over that gave up left at `path`: its
// reason (NotInstalledReason), or "" when there is none.
base::Result<std::string> TakeNotInstalled(const std::string& path);

}  // namespace parlox::update

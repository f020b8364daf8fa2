// Handing the installation over to a verified release archive.
//
// The archive (parlox-desktop-linux-<arch>.tar.gz) holds one directory
// "parlox/" with the executable "parlox" and the marker ".parlox-install".
// It is unpacked into a private staging directory beside the install
// directory (same file system, so the swap is two renames), refusing absolute
// names, "..", links, devices and anything over the size caps. A fixed shell
// script, given every value as a positional argument, then waits for the
// running program to release the instance lock and for a run of install.sh
// to end (its lock), swaps the two directories (undoing the first rename when
// the second fails), starts the new program and removes the old tree. The
// running program quits as soon as the script has started.
#pragma once

#include <chrono>
#include <cstdint>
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

struct HandoverPlan {
  std::string lock_path;    // the instance lock the running program holds
  std::string install_dir;  // the directory being replaced
  std::string staged_dir;   // the verified, unpacked new tree
  std::string old_dir;      // where the old tree goes during the swap
  // Removed once the new program has started (default: old_dir). The staging
  // directory that holds both staged_dir and old_dir, so nothing is left behind.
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

// Removes the staging directories in `parent` that no hand-over or update
// holds (one killed outright left them): only directories of this user, not
// links, on parent's file system. One that holds both the old tree and the
// staged one (a swap cut between its two renames, the old tree's only copy)
// is kept.
base::Status RemoveStaleStaging(const std::string& parent);

// The state directory install.sh works in for the installation in
// `install_dir`, as install.sh finds it: for root and a directory outside the
// home, "/usr/local/share/parlox-installer"; otherwise ".parlox-installer" in
// the home ($HOME); "" when HOME is not an absolute path.
std::string InstallerStateDir(const std::string& install_dir);

// The script the hand-over runs with /bin/sh; it never contains a value.
std::string_view HandoverScript();
// The argument vector: /bin/sh -c <script> <name> <lock> <wait s> <install> <staged> <old> <work>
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

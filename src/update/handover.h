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

namespace parlox::update {

inline constexpr std::string_view kInstallMarker = ".parlox-install";
inline constexpr std::string_view kInstallTopDir = "parlox";
inline constexpr std::string_view kProgramName = "parlox";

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
};

// The state directory install.sh works in for the installation in
// `install_dir`, as install.sh finds it: for root and a directory outside the
// home, "/usr/local/share/parlox-installer"; otherwise ".parlox-installer" in
// the home ($HOME); "" when HOME is not an absolute path.
std::string InstallerStateDir(const std::string& install_dir);

// The script the hand-over runs with /bin/sh; it never contains a value.
std::string_view HandoverScript();
// The argument vector: /bin/sh -c <script> <name> <lock> <wait s> <install> <staged> <old> <work>
// <installer state dir>.
std::vector<std::string> HandoverArgv(const HandoverPlan& plan);

// Starts the hand-over detached: a new session, stdio on /dev/null and no
// other descriptor inherited, so the instance lock is not held by it.
base::Status StartHandover(const HandoverPlan& plan);

}  // namespace parlox::update

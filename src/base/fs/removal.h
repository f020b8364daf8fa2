// The removal of a folder and all in it, which follows no symbolic link and
// enters no mount, and the look before it at whether all of it could go.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parlox::base::fs {

// What a removal did: how many entries (files, links, folders) it took, how
// many it found already gone (another program removed them meanwhile: no
// failure, but not taken by this removal either), and the first that would
// not go. A removal goes on past such an entry, so that everything that can
// go has gone.
struct Removal {
  uint64_t removed = 0;
  uint64_t gone = 0;
  uint64_t failures = 0;
  std::string failed;  // the first that would not go, as a path below where the removal worked
  int err = 0;         // why (its errno); 0 when everything went
  bool Done() const { return failures == 0; }
  void Add(const Removal& other);
  // "remove <shown>/<failed>: <reason>" (OSError), for one that is not Done.
  Error ErrorAt(std::string_view shown) const;
};

// Removes path and everything in it, following no symbolic link and
// crossing into no other mount (`rm --one-file-system`): a link (path itself
// too) is removed, never entered; a folder where a file system, or a folder
// of one, is mounted is never entered and stays, a failure (EBUSY), with
// what it holds. Something already gone is no failure (a Removal counts it
// apart from what was taken); a failure names the entry that would not go,
// below path.
Status RemoveAll(const std::string& path);
// Whether RemoveAll could take dir whole as this process, looked at before
// anything is removed and following no link (a link is removed, not
// entered; dir being one needs nothing): every folder of the tree, dir
// included, is one it may list, enter and change ("cannot empty <path>"),
// and no entry of it is marked immutable or append-only ("cannot remove
// <path>, a file marked immutable") or is another user's in a shared
// (sticky) folder that is not this user's either ("cannot remove <path>,
// another user's file in a shared folder"), and no entry, dir included, is
// where a file system or a folder of one is mounted ("cannot remove <path>,
// a folder with another disk or folder mounted on it"), which a removal
// never enters. Fails with the first such, with EACCES, EPERM, EROFS or
// EBUSY, or with the error of looking; paths are named as `shown` joined
// with the path below dir.
Status CheckRemovable(const std::string& dir, std::string_view shown);

}  // namespace parlox::base::fs

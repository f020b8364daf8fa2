// Directories: making them, listing and walking them, open directory
// handles, and advisory locks on directories and files.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs/files.h"
#include "base/fs/removal.h"

namespace parlox::base::fs {

// Creates dir and missing parents, each new one with `mode` (no error if it exists).
Status MkdirAll(const std::string& dir, mode_t mode = 0700);
// Creates dir (not its parents) with `mode`; no error if it exists.
Status Mkdir(const std::string& dir, mode_t mode = 0700);
// Creates dir (not its parents) with `mode`; fails when the name is taken
// (IsExist), also by a directory.
Status MkdirExclusive(const std::string& dir, mode_t mode = 0700);
// Creates a new directory "<dir>/<prefix><6 random characters>" with mode
// 0700 and gives its path.
Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);
// Flushes the folder's entries to the disk, so that a file made, renamed or
// removed in it lasts through a power cut.
Status SyncDir(const std::string& dir);
// Removes the folder dir when it holds nothing (rmdir), following no link
// (a link there fails with ENOTDIR and stays); one already gone is no
// failure. A folder that holds entries stays, a failure with ENOTEMPTY (or
// EEXIST).
Status RemoveEmptyDir(const std::string& dir);

class FileLock;

struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// Entries of dir without "." and "..", in no particular order.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

struct WalkEntry {
  std::string rel;                   // the path below the walked directory: "assets/app.js"
  FileType type = FileType::kOther;  // of what the entry names, links followed
};
// Every entry below dir, at any depth, each directory before what it holds,
// in no particular order otherwise. A symbolic link to a directory is listed
// but not entered; a broken one is kOther.
Result<std::vector<WalkEntry>> Walk(const std::string& dir);

// An open directory, for looking up many names below it quickly.
class DirHandle {
 public:
  static Result<DirHandle> Open(const std::string& path);
  // The folder at path, opened without following a link: a link there fails
  // with ELOOP (or ENOTDIR), as does a file.
  static Result<DirHandle> OpenNoFollow(const std::string& path);
  // What fstat tells of the folder as opened.
  Result<FileInfo> Info() const;
  // Whether path names this very folder now, not following a link: false
  // once the folder was removed, or another put in its place, since it was
  // opened (or when path cannot be looked at).
  bool NamedBy(const std::string& path) const;
  // Whether the folder has an entry `name`; a link counts, not followed.
  bool HasAt(std::string_view name) const;
  // Entries without "." and "..", in no particular order.
  Result<std::vector<DirEntry>> Entries() const;
  // stat of a path relative to the directory.
  Result<FileKey> StatAt(const std::string& rel) const;
  // Whether rel is a symbolic link or a file with more than one name, which
  // another directory's entry can change.
  Result<bool> LinkedAt(const std::string& rel) const;
  // The folder `name` of this one, opened without following a link: a link
  // there fails with ENOTDIR (or ELOOP), as does a file.
  Result<DirHandle> OpenAt(std::string_view name) const;
  // Whether the folder, as opened, is the top of a mount: a file system, or
  // a folder or file of one, mounted there, which a removal never enters.
  // Asked of the open folder itself: one opened before something was
  // mounted on its name is the folder beneath, and is not.
  Result<bool> IsMountRoot() const;
  // Takes an exclusive advisory lock (flock) on the folder without waiting,
  // held while this handle lives; false while another holder has it, this
  // process's own included (each open of the folder is a holder of its own).
  Result<bool> TryLock() const;
  // Takes an exclusive advisory lock (flock) on the file `name` of this
  // folder without waiting, as it is: the file is opened, never made, without
  // following a link (ELOOP) or waiting (a FIFO opens at once), and only a
  // regular file is locked (kErrNotRegular otherwise). nullopt while another
  // holder has the lock.
  Result<std::optional<FileLock>> TryLockAt(std::string_view name) const;
  // Removes the entry `name` of this folder and, when it is a folder,
  // everything in it, as RemoveAll does. `before`, when set, is called with
  // each entry's path below this folder just before its removal (tests act
  // there).
  Removal RemoveAt(std::string_view name, const std::function<void(std::string_view rel)>& before = {}) const;
  const std::string& Path() const { return path_; }
  // Gives the open descriptor to the caller (with a lock taken through it),
  // leaving the handle closed.
  Fd TakeDescriptor() { return std::move(fd_); }

 private:
  friend class FileLock;
  Fd fd_;
  std::string path_;
};

// An exclusive advisory lock (flock) on a directory, held while it lives.
class DirLock {
 public:
  static Result<DirLock> Acquire(const std::string& dir);

 private:
  Fd fd_;  // closing the descriptor releases the lock
};

// An exclusive advisory lock (flock) on a file, created with mode 0600 when
// missing, held while it lives.
class FileLock {
 public:
  // Takes the lock without waiting: nullopt while another holder has it.
  static Result<std::optional<FileLock>> TryAcquire(const std::string& path);
  bool Held() const { return static_cast<bool>(fd_); }
  // Whether `name` in the folder `dir` names the locked file now, not
  // following a link: false once it was removed, or another put in its place.
  bool NamedAt(const DirHandle& dir, std::string_view name) const;

 private:
  friend class DirHandle;
  Fd fd_;  // closing the descriptor releases the lock
};

}  // namespace parlox::base::fs

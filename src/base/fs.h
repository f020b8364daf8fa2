// Files and directories (POSIX): whole-file reads and atomic replacement,
// directories, advisory locks, files opened for appending, and the one
// conversion of an operating-system error number into a base::Error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace parlox::base::fs {

// Payload of errors from the operating system (errno).
struct OSError {
  int code = 0;
};

// What reads and appends refuse to open: a FIFO, a device, a directory or a
// socket where a file is expected (opening a FIFO would wait for a writer).
inline const Error kErrNotRegular = Error::Fixed("not a regular file");

// "op path: reason" ("op: reason" without a path), carrying OSError{err}.
Error Errno(std::string_view op, std::string_view path, int err);
// The errno an error carries (also when wrapped), or 0.
int ErrnoOf(const Error& err);
// True when err (or what it wraps) is an OS error meaning "does not exist".
bool IsNotExist(const Error& err);

// The text with every absolute path of this machine in it (a "/" that starts
// a word, up to ": ", a quote, a closing bracket, a line break or the end,
// whose first component exists here) shortened to its last component, for
// messages that leave the machine's owner: "open /home/u/.parlox/meetings/x/
// meeting.md: not a regular file" becomes "open meeting.md: not a regular
// file". Other slashes ("/api/meetings", "a/b", URLs) stay.
std::string HideLocalPaths(std::string_view text);

// dir and name with one "/" between them.
std::string JoinPath(std::string_view dir, std::string_view name);

// Identity and version of a file's contents as stat sees them.
struct FileKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = -1;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileKey&) const = default;
};

Result<FileKey> Stat(const std::string& path);
// Whole file (a regular one: anything else fails with kErrNotRegular); key
// receives the open file's identity.
Result<std::string> ReadFile(const std::string& path, FileKey* key = nullptr);

// Replaces path with data so that a reader sees either the old file or the
// new one, whole, even after a crash: the data goes to a new uniquely named
// "<name>.<...>.tmp" in the same directory, which is synced, given `mode`
// (exactly, whatever the umask), renamed over path, and the directory synced.
// A symbolic link is written through: the file it points to is replaced (its
// temporary file beside it) and the link stays a link. On failure path is
// unchanged and the temporary file removed. After a successful write the
// temporary files of earlier writes of the same file that no live writer
// holds (left by a writer that died) are removed: the writer keeps its
// temporary file locked until the rename. Gives the key of the new file.
Result<FileKey> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Creates dir and missing parents, each new one with `mode` (no error if it exists).
Status MkdirAll(const std::string& dir, mode_t mode = 0700);
// Creates dir (not its parents) with mode 0700; no error if it exists.
Status Mkdir(const std::string& dir);
// Removes dir and everything in it (symbolic links are removed, not followed).
Status RemoveAll(const std::string& dir);

struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// Entries of dir without "." and "..", in no particular order.
Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// An open directory, for looking up many names below it quickly.
class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(DirHandle&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();
  static Result<DirHandle> Open(const std::string& path);
  // Entries without "." and "..", in no particular order.
  Result<std::vector<DirEntry>> Entries() const;
  // stat of a path relative to the directory.
  Result<FileKey> StatAt(const std::string& rel) const;
  // Whether rel is a symbolic link or a file with more than one name, which
  // another directory's entry can change.
  Result<bool> LinkedAt(const std::string& rel) const;

 private:
  int fd_ = -1;
  std::string path_;
};

// An exclusive advisory lock (flock) on a directory, held while it lives.
class DirLock {
 public:
  DirLock() = default;
  DirLock(DirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirLock& operator=(DirLock&& o) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  ~DirLock();
  static Result<DirLock> Acquire(const std::string& dir);

 private:
  int fd_ = -1;
};

// Opens path without waiting (a FIFO would block the open until its other
// end came) and keeps the descriptor only for a regular file: anything else
// fails with kErrNotRegular. The caller closes the descriptor.
Result<int> OpenRegular(const std::string& path, int flags, mode_t mode = 0600);

// An open file for appending and reading by offset.
class File {
 public:
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Both refuse what is not a regular file (kErrNotRegular), without waiting.
  static Result<File> OpenRead(const std::string& path);
  // O_APPEND, created with mode 0600 when missing.
  static Result<File> OpenAppend(const std::string& path);

  Result<FileKey> Stat() const;
  // Reads up to n bytes at off (fewer only at the end of the file).
  Result<std::string> ReadAt(int64_t off, size_t n) const;
  // Writes all of data in one call where the system allows.
  Status Write(std::string_view data);
  Status Truncate(int64_t size);
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace parlox::base::fs

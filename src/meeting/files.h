// File-system operations of the meeting store (POSIX implementation in
// files_posix.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace parlox::meeting::files {

// Payload of errors from the operating system (errno).
struct OSError {
  int code = 0;
};

// Identity and version of a file's contents as stat sees them.
struct FileKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = -1;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileKey&) const = default;
};

// "op path: reason", carrying OSError{err}.
base::Error Errno(std::string_view op, std::string_view path, int err);
// True when err (or what it wraps) is an OS error meaning "does not exist".
bool IsNotExist(const base::Error& err);

base::Result<FileKey> Stat(const std::string& path);
// Whole file; key receives the open file's identity.
base::Result<std::string> ReadFile(const std::string& path, FileKey* key = nullptr);

// Writes data to a new unique "<name>.<...>.tmp" in dir (mode 0600), syncs
// it and renames it over dir/name. On failure the target is unchanged and
// the temporary file removed. Returns the key of the new file.
base::Result<FileKey> WriteFileAtomic(const std::string& dir, std::string_view name, std::string_view data);

// Creates dir and missing parents with mode 0700 (no error if it exists).
base::Status MkdirAll(const std::string& dir);
// Creates dir (not its parents) with mode 0700; no error if it exists.
base::Status Mkdir(const std::string& dir);
// Removes dir and everything in it (symbolic links are removed, not followed).
base::Status RemoveAll(const std::string& dir);

struct DirEntry {
  std::string name;
  bool is_dir = false;
};
// Entries of dir without "." and "..", in no particular order.
base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir);

// An open directory, for looking up many names below it quickly.
class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(DirHandle&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();
  static base::Result<DirHandle> Open(const std::string& path);
  // Entries without "." and "..", in no particular order.
  base::Result<std::vector<DirEntry>> Entries() const;
  // stat of a path relative to the directory.
  base::Result<FileKey> StatAt(const std::string& rel) const;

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
  static base::Result<DirLock> Acquire(const std::string& dir);

 private:
  int fd_ = -1;
};

// An open file for appending and reading by offset.
class File {
 public:
  File() = default;
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  static base::Result<File> OpenRead(const std::string& path);
  // O_APPEND, created with mode 0600 when missing.
  static base::Result<File> OpenAppend(const std::string& path);

  base::Result<FileKey> Stat() const;
  // Reads up to n bytes at off (fewer only at the end of the file).
  base::Result<std::string> ReadAt(int64_t off, size_t n) const;
  // Writes all of data in one call where the system allows.
  base::Status Write(std::string_view data);
  base::Status Truncate(int64_t size);
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace parlox::meeting::files

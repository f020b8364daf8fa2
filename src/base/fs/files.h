// Plain files and descriptors: OS errors, path texts, stat, whole-file
// reads and atomic replacement, renames, owned descriptors and open files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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
// "op: reason" from the OS error cause carries (keeping it), for a caller
// that names the operation its own way; "op: cause" (wrapped) when cause
// carries none.
Error Errno(std::string_view op, const Error& cause);
// The errno an error carries (also when wrapped), or 0.
int ErrnoOf(const Error& err);
// True when err (or what it wraps) is an OS error meaning "does not exist".
bool IsNotExist(const Error& err);
// True when err (or what it wraps) is an OS error meaning "already exists".
bool IsExist(const Error& err);
// True when err (or what it wraps) is an OS error meaning "not permitted".
bool IsPermission(const Error& err);

// The text with every absolute path of this machine in it (a "/" that starts
// a word, up to ": ", a quote, a closing bracket, a line break or the end,
// whose first component exists here) shortened to its last component, for
// messages that leave the machine's owner: "open /home/u/.parlox/meetings/x/
// meeting.md: not a regular file" becomes "open meeting.md: not a regular
// file". Other slashes ("/api/meetings", "a/b", URLs) stay.
std::string HideLocalPaths(std::string_view text);

// dir and name with one "/" between them.
std::string JoinPath(std::string_view dir, std::string_view name);
// The last component of path: "a/b.wav" gives "b.wav", "a/" gives "".
std::string BaseName(std::string_view path);
// path without its last component: "a/b.wav" gives "a", "/b" gives "/",
// "b.wav" gives "".
std::string DirName(std::string_view path);
// The last component's extension with its dot: "a/b.WAV" gives ".WAV",
// "a/b" and "a/.env" give "".
std::string Extension(std::string_view path);
// path with "." and "x/.." components and doubled slashes taken out, by its
// text alone (no link is followed): "a/./b/../c" gives "a/c".
std::string CleanPath(std::string_view path);
// path made absolute against the working directory and cleaned, by its text
// alone.
Result<std::string> AbsolutePath(std::string_view path);
// The directory for temporary files: $TMPDIR (or $TMP, $TEMP, $TEMPDIR) when
// it names a directory, else "/tmp"; without a trailing slash.
std::string TempDir();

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

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// What stat tells of one entry.
struct FileInfo {
  FileType type = FileType::kOther;
  mode_t perm = 0;  // permission bits (07777)
  FileKey key;
  uid_t owner = 0;
};
// The entry at path itself: a symbolic link is described, not followed.
Result<FileInfo> Lstat(const std::string& path);
// The file path names, symbolic links followed.
Result<FileInfo> StatInfo(const std::string& path);
// Whether path names a regular file / a directory (links followed); false
// when it cannot be looked at.
bool IsRegularFile(const std::string& path);
bool IsDir(const std::string& path);
// Whether this process may read / write path (access(2) with the real user).
bool Readable(const std::string& path);
bool Writable(const std::string& path);
// Whether this process may pass through the directory path to what is in it.
bool Searchable(const std::string& path);
// The target of the symbolic link at path, as stored.
Result<std::string> ReadLink(const std::string& path);
// The running program's file, by its full path: what /proc/self/exe named at
// the first call, links resolved. The program asks once as it starts, so the
// answer stays the path it was installed and started at even after a
// reinstall swapped that tree while it ran (the link then names the old file,
// moved aside and deleted).
Result<std::string> RunningProgramPath();
// Bytes an unprivileged user may still write on the file system holding path.
Result<uint64_t> FreeSpace(const std::string& path);
// New files an unprivileged user may still make there (its free inodes; the
// largest number on a file system that has no fixed number of them).
Result<uint64_t> FreeFiles(const std::string& path);
// Raises this process's soft limit of open descriptors to its hard limit, as
// servers do: the desktop's usual soft limit of 1024 runs out beside many
// idle local connections. Gives the soft limit now in force.
Result<uint64_t> RaiseDescriptorLimit();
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

// Removes the temporary files that earlier writes of path (WriteFileAtomic,
// PreparedWrite) left beside the file it names, links followed, and that no
// live writer holds: those of a writer that died before its rename. Best
// effort: one that cannot be looked at stays.
void RemoveStaleTemps(const std::string& path);

// A replacement of a file, written whole and synced beside it as
// WriteFileAtomic writes one, that is not in place yet: Commit puts it in
// place in one rename, which needs no room on the disk; one dropped without
// a Commit is removed and the file stays as it was. So a change of two files
// can write what may fail for want of space first, and make the change
// visible only once all of it is written.
class PreparedWrite {
 public:
  static Result<PreparedWrite> Prepare(const std::string& path, std::string_view data, mode_t mode);
  PreparedWrite(PreparedWrite&&) noexcept;
  PreparedWrite& operator=(PreparedWrite&&) noexcept;
  ~PreparedWrite();
  // Renames the new file over path; on failure path is unchanged and the
  // new file removed. Once only.
  Result<FileKey> Commit();

 private:
  struct State;
  explicit PreparedWrite(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// One file of WriteFilesAtomic: its path and its new content.
struct FileWrite {
  std::string path;
  std::string_view data;
};
// Replaces several files, all or none: each new file is written and synced
// beside its target (as WriteFileAtomic does) before any is renamed into
// place, so a failed write (a full disk) leaves every target as it was and no
// temporary file behind. Only a rename the system refuses after the first
// one succeeded could leave the files before it replaced.
Status WriteFilesAtomic(const std::vector<FileWrite>& writes, mode_t mode);

// Removes the file (or symbolic link) at path; no error if it does not
// exist. A directory is refused: RemoveAll takes directories.
Status Remove(const std::string& path);
// Renames from to to, replacing what to names (rename(2)).
Status Rename(const std::string& from, const std::string& to);
// Sets the permission bits of path, exactly.
Status Chmod(const std::string& path, mode_t mode);

// Owns an open descriptor (a socket, a pipe's end, an eventfd) and closes it
// when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds fd instead.
  void Reset(int fd = -1);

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
  // All of these refuse what is not a regular file (kErrNotRegular), without waiting.
  static Result<File> OpenRead(const std::string& path);
  // O_APPEND, created with mode 0600 when missing.
  static Result<File> OpenAppend(const std::string& path);
  // open(2) flags (O_WRONLY | O_CREAT | O_TRUNC, ...); mode for a new file.
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0600);
  // A new file for writing with `mode` (under the umask); fails when the name
  // is taken (IsExist), also by a symbolic link.
  static Result<File> CreateExclusive(const std::string& path, mode_t mode = 0600);
  // A new file "<dir>/<prefix><6 random characters><suffix>" (0600) for writing.
  static Result<File> CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix = "");

  bool IsOpen() const { return static_cast<bool>(fd_); }
  Result<FileKey> Stat() const;
  // Reads up to n bytes at off (fewer only at the end of the file).
  Result<std::string> ReadAt(int64_t off, size_t n) const;
  // Reads the whole file, also what was added after it was measured; key
  // receives its identity as measured.
  Result<std::string> ReadAll(FileKey* key = nullptr) const;
  // Writes all of data in one call where the system allows.
  Status Write(std::string_view data);
  // Writes all of data at off (the file offset stays); `written`, when
  // given, receives how many bytes reached the file, also on a failure.
  Status WriteAt(int64_t off, std::string_view data, size_t* written = nullptr);
  Status Truncate(int64_t size);
  // Flushes the file's data to the disk.
  Status Sync();
  // Flushes the file's data, and of its attributes only its size, to the
  // disk (fdatasync): enough for what was appended to survive a power cut.
  Status SyncData();
  // Closes the file, giving what close reports; the File is closed after it
  // whatever happens.
  Status Close();
  const std::string& Path() const { return path_; }

 private:
  Fd fd_;
  std::string path_;
};

// Renames from to to unless `to` names something already: then it fails
// with EEXIST (IsExist), or ENOTEMPTY for a directory that holds entries,
// and nothing moves. On a file system without renameat2's flags (FAT through
// FUSE, NFS), `to` is looked at just before the rename instead.
Status RenameNoReplace(const std::string& from, const std::string& to);

// Trades the names of a and b in one step (renameat2's RENAME_EXCHANGE): at
// every instant, a crash included, each name holds the one or the other.
// Both must be there (ENOENT otherwise) on one file system (EXDEV). On a file
// system that cannot trade names (FAT through FUSE, NFS) it fails at once
// (IsNoExchange) and nothing moves. The folders holding the two names are
// synced after the trade, so that it lasts through a power cut.
Status ExchangeNames(const std::string& a, const std::string& b);
// True when err (or what it wraps) is ExchangeNames' failure on a file
// system that cannot trade names (EINVAL, or ENOSYS on a system without
// renameat2).
bool IsNoExchange(const Error& err);

}  // namespace parlox::base::fs

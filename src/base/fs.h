// Files and directories (POSIX): path texts, whole-file reads and atomic
// replacement, directories and their walk, advisory locks, open files and
// owned descriptors, and the one conversion of an operating-system error
// number into a base::Error. The rest of the tree reaches the file system
// through here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

// What a replacement of a held file fails with when the file no longer
// holds what was read.
inline const Error kErrChanged = Error::Fixed("the file was changed by another program meanwhile");
// What it fails with when another program keeps writing the file.
inline const Error kErrBeingWritten = Error::Fixed("the file is being written by another program");

// A program that writes a file in place (a shell's "> file", an editor that
// empties the file and writes it again) leaves it empty or half written for
// a moment. Such a file counts as being written while another program holds
// it open for writing (where the system tells: for the file's owner, and for
// root, on a file system with leases), while it changed within the last
// kSettleInterval, and while it has been empty for less than
// kSettleEmptyWaits intervals. Where the system cannot tell who holds the
// file open (a drive without leases: FAT through FUSE, some network file
// systems; another user's file), a file that changed within the last
// kSettleEmptyWaits intervals counts as being written too. A reader waits
// for it kSettleMaxWaits intervals at most.
inline constexpr std::chrono::milliseconds kSettleInterval{100};
inline constexpr int kSettleEmptyWaits = 20;
inline constexpr int kSettleMaxWaits = 50;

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
// what it holds. Something already gone counts as removed; a failure names
// the entry that would not go, below path.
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
// Removes the file (or symbolic link) at path; no error if it does not
// exist. A directory is refused: RemoveAll takes directories.
Status Remove(const std::string& path);
// Renames from to to, replacing what to names (rename(2)).
Status Rename(const std::string& from, const std::string& to);
// Sets the permission bits of path, exactly.
Status Chmod(const std::string& path, mode_t mode);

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

// An open directory, for looking up many names below it quickly.
class DirHandle {
 public:
  static Result<DirHandle> Open(const std::string& path);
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
  // Takes an exclusive advisory lock (flock) on the folder without waiting,
  // held while this handle lives; false while another holder has it, this
  // process's own included (each open of the folder is a holder of its own).
  Result<bool> TryLock() const;
  // Removes the entry `name` of this folder and, when it is a folder,
  // everything in it, as RemoveAll does. `before`, when set, is called with
  // each entry's path below this folder just before its removal (tests act
  // there).
  Removal RemoveAt(std::string_view name, const std::function<void(std::string_view rel)>& before = {}) const;
  const std::string& Path() const { return path_; }

 private:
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

 private:
  Fd fd_;  // closing the descriptor releases the lock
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

// A file read in order to be replaced by a changed version of what it held
// (a settings document), so that nothing another program writes to the file
// meanwhile is lost and the change is never made on a half-written file.
//
// Read waits until no program is writing the file, reads it and keeps it open
// (and share-locked) until the HeldFile goes. Replace puts the new file in
// place only while the file still holds what was read: the new file first
// takes a name of its own beside the file ("<name>.<pid>.<n>.<read>.<written>.held",
// the last two the first 16 hexadecimal digits of the SHA-256 of what was
// read and of what is written), which no clean-up of temporary files takes;
// then it trades names with the file in one step, so a reader always finds a
// whole file. The file pushed out is then looked at through the descriptor
// kept since the read: it must be the file read, hold what was read, and be
// held open for writing by no other program (where the system cannot tell,
// it must stay so for one interval). Only then is it removed. Otherwise the
// trade is undone (while the new file is still in place) and Replace fails
// with kErrChanged (kErrBeingWritten while a program keeps it open for
// writing); what another program put there is never removed: when it cannot
// go back in place (another program replaced the file meanwhile), it stays
// under the hold name, and the `kept` function given to Read is told of it.
//
// A save killed between the trade and the check leaves the pushed-out file
// under its hold name; the next Read of that file finds it (its process gone
// and its lock free) and removes it when it holds what that save read or
// wrote, puts it back in place when a program wrote into it and the file
// still holds what the killed save wrote, and else leaves it (told to
// `kept` when it holds such a program's text, at each Read that finds it).
//
// The undo and that recovery put a file back in one step: a trade of names,
// after which what came out is looked at. What is not the file expected
// there, holding what it is expected to hold (another program saved or
// wrote it a moment before), goes back in place, and the file that was to
// go back stays under its hold name, told to `kept`.
//
// The new file keeps the mode, the owner (where the system lets this
// process give it) and the group of the file read; where it cannot have that
// group, its group gets no access. On a file system that holds no modes
// (FAT) the mode is left as the system gives it. On a file system without the
// exchange of names, the file is compared just before the rename over it and
// the pushed-out file, which then has no name, is checked through the
// descriptor; what a program wrote into it is written back in place.
class HeldFile {
 public:
  // Told of a file left beside the one replaced that holds what another
  // program wrote (see above), as soon as it is left there.
  using OnKept = std::function<void(const std::string& file)>;

  // What a test makes happen between the steps, as other programs would.
  struct Hooks {
    // One wait for a file being written (sleeps kSettleInterval when unset).
    std::function<void()> wait;
    // The time now in nanoseconds of the system clock (that clock when unset).
    std::function<int64_t()> now;
    // Right after the new file took the old one's place.
    std::function<void()> after_swap;
    // Right before a pushed-out file is put back in place (by the undo, or
    // by the recovery of a killed replacement's), once what is in place was
    // looked at.
    std::function<void()> before_put_back;
  };

  // Reads the file at path (through symbolic links: the file they point to),
  // waiting while another program writes it; none when there is no file.
  // `whole`, when given, tells whether a text is a whole file (a document
  // that parses): where the system cannot tell who holds the file open, one
  // that is not, changed within the last kSettleEmptyWaits intervals, is
  // being written. Fails with kErrBeingWritten when the file is still being
  // written after kSettleMaxWaits intervals, and with kErrNotRegular for what
  // is not a regular file. `kept` is told of files left aside by this
  // Read, and by the Replace of what it gives, also when either fails.
  static Result<HeldFile> Read(const std::string& path, Hooks hooks = {},
                               const std::function<bool(std::string_view)>& whole = {}, OnKept kept = {});

  HeldFile(HeldFile&&) = default;
  HeldFile& operator=(HeldFile&&) = default;

  // What the file held; none when there was no file.
  const std::optional<std::string>& Text() const { return text_; }
  // Replaces the file with data as described above; a new file (there was
  // none) gets `new_mode`. Gives the key of the new file. Call it once.
  Result<FileKey> Replace(std::string_view data, mode_t new_mode = 0600);

 private:
  HeldFile() = default;
  enum class Pushed { kIntact, kWritten, kBusy };
  void Wait() const;
  int64_t Now() const;
  int64_t SinceChange(const FileKey& key) const;
  bool Settled(int fd, const FileKey& key, int quiet, std::optional<bool> writer) const;
  Pushed Watch() const;
  bool StillAsRead() const;
  void KeepOrRemove(const std::string& held);

  std::string target_;
  Hooks hooks_;
  Fd fd_;  // the file read, share-locked
  FileKey key_;
  mode_t perm_ = 0;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::optional<std::string> text_;
  OnKept kept_;
};

}  // namespace parlox::base::fs

/*
 * Creates, lists, walks, syncs and removes directories, and opens directory handles and flock
 * locks on POSIX. Listing goes through ReadEntries, which ReadDir feeds from a path and EntriesOf
 * from a borrowed descriptor. DirHandle owns a directory descriptor plus the path used for error
 * text and child paths, and its *At methods resolve names against that descriptor. A FileLock or
 * DirLock holds its exclusive lock for as long as it keeps its descriptor open. Failures become
 * errors through Errno, with an operation word and the path.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "base/fs/internal.h"

namespace parlox::base::fs {
using namespace detail;

Status Mkdir(const std::string& dir, mode_t mode) {
  // An existing entry at dir counts as success even if it is not a directory; MkdirExclusive is
  // the variant that fails on EEXIST.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Errno("mkdir", dir, errno));
  return {};
}

Status MkdirExclusive(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0) return Fail(Errno("mkdir", dir, errno));
  return {};
}

Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  // mkdtemp rewrites the six trailing X's in place, so on success pattern is the created path;
  // prefix "job-" yields a final component "job-" plus six characters.
  std::string pattern = JoinPath(dir, prefix) + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return Fail(Errno("mkdtemp", pattern, errno));
  return pattern;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  std::filesystem::path p(dir);
  // Create parents one by one so each gets the mode.
  std::filesystem::path acc;
  // For "/a/b" the parts are "/", "a", "b", so acc grows "/", "/a", "/a/b"; a trailing slash
  // yields an empty part, which is skipped.
  for (const auto& part : p) {
    acc /= part;
    if (part.empty() || part == "/") continue;
    struct stat st;
    if (::stat(acc.c_str(), &st) == 0) {
      // stat follows links, so a link to a directory passes; any other existing non-directory
      // fails with ENOTDIR.
      if (!S_ISDIR(st.st_mode)) return Fail(Errno("mkdir", acc.string(), ENOTDIR));
      continue;
    }
    // EEXIST covers a component created by someone else between the stat and the mkdir.
    if (::mkdir(acc.c_str(), mode) != 0 && errno != EEXIST) return Fail(Errno("mkdir", acc.string(), errno));
  }
  return {};
}

namespace {

Result<std::vector<DirEntry>> ReadEntries(DIR* d, const std::string& path) {
  std::vector<DirEntry> out;
  int dfd = ::dirfd(d);
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // checked afterwards.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry de;
    de.name = std::string(name);
    if (e->d_type == DT_DIR) {
      de.is_dir = true;
    } else if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      de.is_dir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(de));
    errno = 0;
  }
  int err = errno;
  if (err != 0) return Fail(Errno("read", path, err));
  return out;
}

}  // namespace

namespace detail {

Result<std::vector<DirEntry>> EntriesOf(int fd, const std::string& path) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // handed over and fd stays open; the duplicate shares fd's offset, hence the rewinddir.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail(Errno("open", path, errno));
  DIR* d = ::fdopendir(own);
  if (!d) {
    const int err = errno;
    ::close(own);
    return Fail(Errno("open", path, err));
  }
  ::rewinddir(d);
  auto out = ReadEntries(d, path);
  ::closedir(d);
  return out;
}

}  // namespace detail

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Errno("open", dir, errno));
  auto out = ReadEntries(d, dir);
  ::closedir(d);
  return out;
}

namespace {

void WalkInto(const std::string& root, const std::string& rel, std::vector<WalkEntry>& out, Status& status) {
  // rel is empty only for the top call, which reads root itself.
  auto entries = ReadDir(rel.empty() ? root : JoinPath(root, rel));
  if (!entries) {
    status = Fail(entries.error());
    return;
  }
  for (const auto& e : *entries) {
    WalkEntry w;
    w.rel = rel.empty() ? e.name : JoinPath(rel, e.name);
    struct stat st;
    const std::string path = JoinPath(root, w.rel);
    // lstat first to learn whether the entry is a link; the second stat then takes the type from
    // the target, and a dangling link becomes kOther.
    if (::lstat(path.c_str(), &st) != 0) {
      status = Fail(Errno("stat", path, errno));
      return;
    }
    const bool link = S_ISLNK(st.st_mode);
    const bool broken = link && ::stat(path.c_str(), &st) != 0;
    w.type = broken ? FileType::kOther : TypeOf(st.st_mode);
    out.push_back(w);
    // Links to directories are listed but never entered, so link cycles cannot recurse; each
    // directory precedes its contents.
    if (!link && w.type == FileType::kDirectory) {
      WalkInto(root, w.rel, out, status);
      // The first failure stops every level of the walk, and Walk then discards what was gathered.
      if (!status) return;
    }
  }
}

}  // namespace

Result<std::vector<WalkEntry>> Walk(const std::string& dir) {
  std::vector<WalkEntry> out;
  Status status;
  WalkInto(dir, "", out, status);
  PARLOX_TRY(status);
  return out;
}

Result<DirHandle> DirHandle::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path, errno));
  DirHandle h;
  h.fd_.Reset(fd);
  h.path_ = path;
  return h;
}

Result<DirHandle> DirHandle::OpenNoFollow(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symlink.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path, errno));
  DirHandle h;
  h.fd_.Reset(fd);
  h.path_ = path;
  return h;
}

Result<FileInfo> DirHandle::Info() const {
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0) return Fail(Errno("stat", path_, errno));
  return InfoOf(st);
}

bool DirHandle::NamedBy(const std::string& path) const {
  struct stat held;
  // False when fstat fails or path does not match the held directory's device and inode.
  return ::fstat(fd_.Get(), &held) == 0 && Names(path, held.st_dev, held.st_ino);
}

bool DirHandle::HasAt(std::string_view name) const {
  // AT_SYMLINK_NOFOLLOW makes a dangling link count as present.
  return ::faccessat(fd_.Get(), std::string(name).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::vector<DirEntry>> DirHandle::Entries() const { return EntriesOf(fd_.Get(), path_); }

Result<FileKey> DirHandle::StatAt(const std::string& rel) const {
  struct stat st;
  // Flag 0 follows links, unlike LinkedAt.
  if (::fstatat(fd_.Get(), rel.c_str(), &st, 0) != 0) return Fail(Errno("stat", JoinPath(path_, rel), errno));
  return KeyOf(st);
}

Result<bool> DirHandle::LinkedAt(const std::string& rel) const {
  struct stat st;
  if (::fstatat(fd_.Get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Errno("stat", JoinPath(path_, rel), errno));
  }
  // Both a symlink and a file with more than one hard link count as linked.
  return S_ISLNK(st.st_mode) || st.st_nlink > 1;
}

Result<DirHandle> DirHandle::OpenAt(std::string_view name) const {
  const std::string n(name);
  const int fd = ::openat(fd_.Get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", JoinPath(path_, n), errno));
  DirHandle h;
  h.fd_.Reset(fd);
  h.path_ = JoinPath(path_, n);
  return h;
}

Result<bool> DirHandle::TryLock() const {
  while (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // EWOULDBLOCK means another open file holds the lock; that is reported as false, not as an
    // error.
    if (errno == EWOULDBLOCK) return false;
    return Fail(Errno("lock", path_, errno));
  }
  return true;
}

Result<std::optional<FileLock>> DirHandle::TryLockAt(std::string_view name) const {
  const std::string n(name);
  const std::string shown = JoinPath(path_, n);
  FileLock l;
  // O_NONBLOCK keeps opening a FIFO from hanging; the S_ISREG check then rejects it.
  l.fd_.Reset(::openat(fd_.Get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!l.fd_) return Fail(Errno("open", shown, errno));
  struct stat st;
  if (::fstat(l.fd_.Get(), &st) != 0) return Fail(Errno("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Wrapf(kErrNotRegular, "open {}: {}", shown, kErrNotRegular.Message()));
  while (::flock(l.fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return Fail(Errno("lock", shown, errno));
  }
  return std::optional<FileLock>(std::move(l));
}

bool FileLock::NamedAt(const DirHandle& dir, std::string_view name) const {
  struct stat held;
  struct stat named;
  // Confirms name still refers to the locked file, so a file removed or replaced after locking
  // gives false.
  return fd_ && ::fstat(fd_.Get(), &held) == 0 &&
         ::fstatat(dir.fd_.Get(), std::string(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(named, held.st_dev, held.st_ino);
}

Status SyncDir(const std::string& dir) {
  // fsync on the directory makes its entry changes, such as creates and renames, durable.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(Errno("open", dir, errno));
  if (::fsync(fd.Get()) != 0) return Fail(Errno("sync", dir, errno));
  return {};
}

Status RemoveEmptyDir(const std::string& dir) {
  // A missing directory counts as removed; a non-empty one fails.
  if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(Errno("remove", dir, errno));
}

Result<DirLock> DirLock::Acquire(const std::string& dir) {
  DirLock l;
  l.fd_.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!l.fd_) return Fail(Errno("open", dir, errno));
  // Blocks until the lock is free, retrying when a signal interrupts the wait.
  while (::flock(l.fd_.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Errno("lock", dir, errno));
  }
  return l;
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
  FileLock l;
  // Creates the lock file with mode 0600 if absent; an empty optional means another holder has it.
  l.fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!l.fd_) return Fail(Errno("open", path, errno));
  while (::flock(l.fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return Fail(Errno("lock", path, errno));
  }
  return std::optional<FileLock>(std::move(l));
}

}  // namespace parlox::base::fs

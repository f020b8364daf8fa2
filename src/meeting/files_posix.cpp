/*
 * POSIX implementation of the meeting store's file helpers: thin wrappers over open, pread, write,
 * stat, flock and directory reads. Each turns errno into a base error through Errno, tagged with
 * OSError so IsNotExist can test it. FileKey values built from stat let callers tell whether a
 * file changed. Whole-file writes go through a uniquely named temporary in the same directory,
 * which is synced and then renamed over the target. DirHandle, DirLock and File each own one
 * descriptor, close it when destroyed and hand it over on move.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "meeting/files.h"

namespace parlox::meeting::files {
namespace {

FileKey KeyOf(const struct stat& st) {
  FileKey k;
  k.dev = st.st_dev;
  k.ino = st.st_ino;
  k.size = st.st_size;
  // Each timestamp is seconds × 1e9 plus nanoseconds; 2 s and 5 ns give 2000000005. An int64 holds
  // this for roughly 292 years either side of the epoch.
  k.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  k.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return k;
}

// A slash is added only when dir lacks one, so "a" and "a/" both give "a/x". An empty dir yields
// the bare name.
std::string Join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

// The pid and a per-process counter keep names apart within and across processes. Random bits add
// spread and fall back to zero if getrandom fails or would block.
std::string TempName(std::string_view name) {
  static std::atomic<uint64_t> counter{0};
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = 0;
  return fmt::format("{}.{}.{}.{:08x}.tmp", name, getpid(), counter.fetch_add(1), r);
}

}  // namespace

base::Error Errno(std::string_view op, std::string_view path, int err) {
  return base::Error::Typed(OSError{err}, fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

bool IsNotExist(const base::Error& err) {
  const OSError* e = base::AsError<OSError>(err);
  return e && (e->code == ENOENT || e->code == ENOTDIR);
}

base::Result<FileKey> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(Errno("stat", path, errno));
  return KeyOf(st);
}

base::Result<std::string> ReadFile(const std::string& path, FileKey* key) {
  auto f = File::OpenRead(path);
  if (!f) return base::Fail(f.error());
  auto k = f->Stat();
  if (!k) return base::Fail(k.error());
  if (key) *key = *k;
  // Read to the end, also when the file grew after it was measured.
  std::string out;
  // Asking for one byte more than the measured size lets an unchanged file finish with a short
  // read on the first pass: a 10-byte file requests 11, gets 10 and stops. An empty file requests
  // 1 and gets 0. A full read means the file grew, and later requests are at least 64 KiB.
  size_t want = static_cast<size_t>(std::max<int64_t>(k->size, 0)) + 1;
  while (true) {
    auto chunk = f->ReadAt(static_cast<int64_t>(out.size()), want);
    if (!chunk) return base::Fail(chunk.error());
    bool short_read = chunk->size() < want;
    out += *chunk;
    if (short_read) break;
    want = std::max<size_t>(want, 64 * 1024);
  }
  return out;
}

base::Result<FileKey> WriteFileAtomic(const std::string& dir, std::string_view name, std::string_view data) {
  std::string tmp = Join(dir, TempName(name));
  // O_EXCL makes the open fail rather than reuse an existing file of the same name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(Errno("open", tmp, errno));
  // On any failure after open, the temporary is closed and removed before the error is returned.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(Errno(op, tmp, err));
  };
  size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked; the loop resumes at off and retries on EINTR.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  // The data is pushed to storage before the rename makes it visible under the target name.
  if (::fsync(fd) != 0) return fail("sync", errno);
  struct stat st;
  // fstat runs while fd is still open, so the key describes the very inode that is about to be
  // renamed.
  if (::fstat(fd, &st) != 0) return fail("stat", errno);
  // close is handled apart from fail(), which would close the already released descriptor a second
  // time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(Errno("close", tmp, err));
  }
  std::string target = Join(dir, name);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(Errno("rename", tmp, err));
  }
  FileKey k = KeyOf(st);
  // The rename changes the inode's ctime; read it back so the key matches
  // what a later stat of the target sees.
  if (::stat(target.c_str(), &st) == 0 && st.st_ino == k.ino && st.st_dev == k.dev) k = KeyOf(st);
  return k;
}

base::Status Mkdir(const std::string& dir) {
  // Any existing entry of that name counts as success, whether or not it is a directory.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(Errno("mkdir", dir, errno));
  return {};
}

base::Status MkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // Create parents one by one so each gets mode 0700.
  std::filesystem::path acc;
  // Components build up acc, e.g. "/", "/a", "/a/b". Root and empty parts are skipped. stat
  // follows links, so a link to a directory passes. EEXIST is tolerated in case the directory
  // appears between the stat and the mkdir.
  for (const auto& part : p) {
    acc /= part;
    if (part.empty() || part == "/") continue;
    struct stat st;
    if (::stat(acc.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return base::Fail(Errno("mkdir", acc.string(), ENOTDIR));
      continue;
    }
    if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(Errno("mkdir", acc.string(), errno));
  }
  return {};
}

base::Status RemoveAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  // ec.value() is passed on as an errno code for Errno.
  if (ec) return base::Fail(Errno("remove", dir, ec.value()));
  return {};
}

namespace {

base::Result<std::vector<DirEntry>> ReadEntries(DIR* d, const std::string& path) {
  std::vector<DirEntry> out;
  int dfd = ::dirfd(d);
  // readdir returns null both at the end and on error, so errno is cleared first and after each
  // entry. Only a non-zero errno afterwards means failure.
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
  if (err != 0) return base::Fail(Errno("read", path, err));
  return out;
}

}  // namespace

base::Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(Errno("open", dir, errno));
  auto out = ReadEntries(d, dir);
  ::closedir(d);
  return out;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<DirHandle> DirHandle::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open", path, errno));
  DirHandle h;
  h.fd_ = fd;
  h.path_ = path;
  return h;
}

base::Result<std::vector<DirEntry>> DirHandle::Entries() const {
  // fdopendir takes over the descriptor it is given, so a dup is used and fd_ stays open for later
  // calls. The dup shares fd_'s offset, hence rewinddir before listing.
  int fd = ::dup(fd_);
  if (fd < 0) return base::Fail(Errno("open", path_, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return base::Fail(Errno("open", path_, err));
  }
  ::rewinddir(d);
  auto out = ReadEntries(d, path_);
  ::closedir(d);
  return out;
}

base::Result<FileKey> DirHandle::StatAt(const std::string& rel) const {
  struct stat st;
  // Unlike ReadEntries, this follows symbolic links. rel is resolved against the open directory;
  // the joined path is used only in messages.
  if (::fstatat(fd_, rel.c_str(), &st, 0) != 0) return base::Fail(Errno("stat", Join(path_, rel), errno));
  return KeyOf(st);
}

DirLock& DirLock::operator=(DirLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirLock::~DirLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

base::Result<DirLock> DirLock::Acquire(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open", dir, errno));
  // flock blocks until the lock is exclusive and retries on EINTR. The lock belongs to this open
  // descriptor, so a separate Acquire, even in the same process, waits.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    return base::Fail(Errno("lock", dir, err));
  }
  DirLock l;
  l.fd_ = fd;
  return l;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<File> File::OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open", path, errno));
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

base::Result<File> File::OpenAppend(const std::string& path) {
  // O_RDWR rather than write-only lets ReadAt use the same handle. O_APPEND makes every write land
  // at the current end.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(Errno("open", path, errno));
  File f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

base::Result<FileKey> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return base::Fail(Errno("stat", path_, errno));
  return KeyOf(st);
}

base::Result<std::string> File::ReadAt(int64_t off, size_t n) const {
  std::string out;
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    // pread leaves the file offset alone. A read is short only at end of file: asking for 100
    // bytes at offset 950 of a 1000-byte file returns 50.
    ssize_t r = ::pread(fd_, out.data() + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("read", path_, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

base::Status File::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Errno("write", path_, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

base::Status File::Truncate(int64_t size) {
  // The call is retried on EINTR. On an append handle, later writes continue from the new end.
  while (::ftruncate(fd_, size) != 0) {
    if (errno == EINTR) continue;
    return base::Fail(Errno("truncate", path_, errno));
  }
  return {};
}

}  // namespace parlox::meeting::files

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <tuple>

#include "base/fs.h"
#include "base/fs/internal.h"
#include "base/number.h"
#include "base/scope_guard.h"
#include "base/unicode.h"

namespace parlox::base::fs {
using namespace detail;

namespace detail {

FileKey KeyOf(const struct stat& st) {
  FileKey k;
  k.dev = st.st_dev;
  k.ino = st.st_ino;
  k.size = st.st_size;
  k.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  k.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return k;
}

FileType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{.type = TypeOf(st.st_mode),
                  .perm = static_cast<mode_t>(st.st_mode & 07777),
                  .key = KeyOf(st),
                  .owner = st.st_uid};
}

}  // namespace detail

namespace {

// The most bytes one name in a directory may have.
constexpr size_t kMaxNameBytes = 255;
// The most bytes TempName adds after the stem: ".<pid>.<n>.<8 hex digits>.tmp"
// with a pid of 10 digits and a count of 20.
constexpr size_t kMaxTempTail = 1 + 10 + 1 + 20 + 1 + 8 + 4;

// What the temporary files of a write of name begin with: the name, or,
// where the temporary name would then be too long for the directory, the
// longest beginning of it that leaves room (not cut inside a UTF-8
// character), so that every name a directory takes can be written.
std::string_view TempStem(std::string_view name) {
  if (name.size() + kMaxTempTail <= kMaxNameBytes) return name;
  size_t end = kMaxNameBytes - kMaxTempTail;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::string TempName(std::string_view name) {
  static std::atomic<uint64_t> counter{0};
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = 0;
  return fmt::format("{}.{}.{}.{:08x}.tmp", TempStem(name), getpid(), counter.fetch_add(1), r);
}

}  // namespace

Error Errno(std::string_view op, std::string_view path, int err) {
  if (path.empty()) return Error::Typed(OSError{err}, fmt::format("{}: {}", op, std::strerror(err)));
  return Error::Typed(OSError{err}, fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

Error Errno(std::string_view op, const Error& cause) {
  if (const int code = ErrnoOf(cause)) return Errno(op, "", code);
  return Wrap(cause, op);
}

int ErrnoOf(const Error& err) {
  const OSError* e = AsError<OSError>(err);
  return e ? e->code : 0;
}

bool IsNotExist(const Error& err) {
  const int code = ErrnoOf(err);
  return code == ENOENT || code == ENOTDIR;
}

bool IsExist(const Error& err) { return ErrnoOf(err) == EEXIST; }

bool IsPermission(const Error& err) {
  const int code = ErrnoOf(err);
  return code == EACCES || code == EPERM;
}

std::string HideLocalPaths(std::string_view text) {
  static constexpr std::string_view kBefore = " \"'([=,";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const bool starts = text[i] == '/' && (i == 0 || kBefore.find(text[i - 1]) != std::string_view::npos) &&
                        i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '/';
    if (!starts) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size()) {
      const char c = text[end];
      if (c == '"' || c == '\'' || c == ')' || c == ']' || c == '\n') break;
      if (c == ':' && (end + 1 == text.size() || text[end + 1] == ' ')) break;
      ++end;
    }
    std::string_view path = text.substr(i, end - i);
    i = end;
    const std::string first(path.substr(0, path.find('/', 1)));
    struct stat st;
    if (::lstat(first.c_str(), &st) != 0) {
      out.append(path);
      continue;
    }
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    out.append(path.substr(path.rfind('/') + 1));
  }
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(name);
  return p;
}

std::string BaseName(std::string_view path) { return std::filesystem::path(path).filename().string(); }

std::string DirName(std::string_view path) { return std::filesystem::path(path).parent_path().string(); }

std::string Extension(std::string_view path) { return std::filesystem::path(path).extension().string(); }

std::string CleanPath(std::string_view path) { return std::filesystem::path(path).lexically_normal().string(); }

Result<std::string> AbsolutePath(std::string_view path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(Errno("absolute", path, ec.value()));
  return abs.lexically_normal().string();
}

std::string TempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  std::string s = dir.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<FileKey> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Errno("stat", path, errno));
  return KeyOf(st);
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Errno("stat", path, errno));
  return InfoOf(st);
}

Result<FileInfo> StatInfo(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(Errno("stat", path, errno));
  return InfoOf(st);
}

bool IsRegularFile(const std::string& path) {
  auto info = StatInfo(path);
  return info && info->type == FileType::kRegular;
}

bool IsDir(const std::string& path) {
  auto info = StatInfo(path);
  return info && info->type == FileType::kDirectory;
}

bool Readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

bool Writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

bool Searchable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

Result<std::string> ReadLink(const std::string& path) {
  for (size_t size = 256;; size *= 2) {
    std::string target(size, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Errno("readlink", path, errno));
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    if (size >= (1u << 20)) return Fail(Errno("readlink", path, ENAMETOOLONG));
  }
}

Result<std::string> RunningProgramPath() {
  static const Result<std::string> kAtStart = ReadLink("/proc/self/exe");
  return kAtStart;
}

Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(Errno("statvfs", path, errno));
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

Result<uint64_t> FreeFiles(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(Errno("statvfs", path, errno));
  // A file system without a fixed number of inodes (btrfs) counts none.
  if (st.f_files == 0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(st.f_favail);
}

Result<uint64_t> RaiseDescriptorLimit() {
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return Fail(Errno("getrlimit", "", errno));
  rlim_t target = now.rlim_max;
  if (target == RLIM_INFINITY) {
    // No hard limit: the kernel's own ceiling is the most a process may have.
    auto text = ReadFile("/proc/sys/fs/nr_open");
    const auto ceiling = text ? ParseInt64(TrimSpace(*text)) : std::nullopt;
    if (!ceiling || *ceiling <= 0) return static_cast<uint64_t>(now.rlim_cur);
    target = static_cast<rlim_t>(*ceiling);
  }
  if (now.rlim_cur != RLIM_INFINITY && now.rlim_cur >= target) return static_cast<uint64_t>(now.rlim_cur);
  const rlimit raised{target, now.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return Fail(Errno("setrlimit", "", errno));
  return static_cast<uint64_t>(target);
}

Result<std::string> ReadFile(const std::string& path, FileKey* key) {
  auto f = PARLOX_TRY(File::OpenRead(path));
  return f.ReadAll(key);
}

namespace {

constexpr int kMaxLinks = 40;
// A temporary file of the single name "<name>.tmp" carries no lock (other
// writers of that name take none): it counts as abandoned once it has been
// left unchanged this long.
constexpr int64_t kPlainTempAgeSeconds = 60;

}  // namespace

namespace detail {

// The directory and the last component of path.
std::pair<std::string, std::string_view> SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", path};
  return {slash == 0 ? std::string("/") : std::string(path.substr(0, slash)), path.substr(slash + 1)};
}

// The path whose file a write of path replaces: symbolic links in the last
// component are followed (a relative target is taken from the link's
// directory), so that the link itself stays in place. A path that does not
// exist, or a link to a missing file, names the file to create.
Result<std::string> FollowLinks(std::string path) {
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return Fail(Errno("stat", path, errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    if (hops == kMaxLinks) return Fail(Errno("open", path, ELOOP));
    std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(Errno("readlink", path, errno));
    if (static_cast<size_t>(n) == target.size()) continue;  // changed under us: read it again
    target.resize(static_cast<size_t>(n));
    if (target.empty()) return Fail(Errno("readlink", path, ENOENT));
    path = target.front() == '/' ? std::move(target) : JoinPath(SplitPath(path).first, target);
  }
}

bool AllDigits(std::string_view s, std::string_view digits) {
  return !s.empty() && s.find_first_not_of(digits) == std::string_view::npos;
}

bool SameFile(const struct stat& st, uint64_t dev, uint64_t ino) { return st.st_dev == dev && st.st_ino == ino; }

// Whether path names the file (dev, ino) now, without following a link.
bool Names(const std::string& path, uint64_t dev, uint64_t ino) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && SameFile(st, dev, ino);
}

// Removes path when it still names the file (dev, ino).
void RemoveIfSame(const std::string& path, uint64_t dev, uint64_t ino) {
  if (Names(path, dev, ino)) ::unlink(path.c_str());
}

}  // namespace detail

namespace {

enum class TempKind { kNone, kPlain, kUnique };

// Whether entry is a temporary file of a write of name: "<name>.tmp", or
// "<stem>.<pid>.<n>.<8 hex digits>.tmp" as TempName makes them.
TempKind TempKindOf(std::string_view entry, std::string_view name) {
  if (!entry.ends_with(".tmp")) return TempKind::kNone;
  if (entry.size() == name.size() + 4 && entry.starts_with(name)) return TempKind::kPlain;
  const std::string_view stem = TempStem(name);
  if (!entry.starts_with(stem) || entry.size() < stem.size() + 5 || entry[stem.size()] != '.') return TempKind::kNone;
  // "<pid>.<n>.<hex>" between the stem and ".tmp".
  std::string_view mid = entry.substr(stem.size() + 1, entry.size() - stem.size() - 5);
  const size_t a = mid.find('.');
  const size_t b = a == std::string_view::npos ? a : mid.find('.', a + 1);
  if (b == std::string_view::npos) return TempKind::kNone;
  if (!AllDigits(mid.substr(0, a)) || !AllDigits(mid.substr(a + 1, b - a - 1))) return TempKind::kNone;
  std::string_view hex = mid.substr(b + 1);
  return hex.size() == 8 && AllDigits(hex, "0123456789abcdef") ? TempKind::kUnique : TempKind::kNone;
}

// Removes the temporary files of writes of name in dir that no writer holds
// any more: a writer keeps its temporary file locked from its creation until
// it is renamed, so one that can be locked was left by a writer that died (or
// by a writer of the single ".tmp" name that has not touched it for a while).
// Best effort: a file that cannot be checked stays.
void SweepStaleTemps(const std::string& dir, std::string_view name) {
  auto entries = ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.is_dir) continue;
    const TempKind kind = TempKindOf(e.name, name);
    if (kind == TempKind::kNone) continue;
    const std::string p = JoinPath(dir, e.name);
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      bool stale = kind == TempKind::kUnique;
      if (!stale) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        stale = now.tv_sec - st.st_mtim.tv_sec >= kPlainTempAgeSeconds;
      }
      // Only the file that was checked: the name may have been taken again.
      if (stale) RemoveIfSame(p, st.st_dev, st.st_ino);
    }
    ::close(fd);
  }
}

// Creates a new temporary file beside target and locks it (see
// SweepStaleTemps). Gives its descriptor and path. Failures name target, the
// file the caller writes.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir, std::string_view name,
                                               const std::string& target) {
  while (true) {
    std::string tmp = JoinPath(dir, TempName(name));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Errno("write", target, errno));
    int locked;
    while ((locked = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat st;
    if (locked != 0 || ::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Errno("lock", target, err));
    }
    // A sweep that locked the new file before this writer did has removed
    // it: start again under a new name.
    if (st.st_nlink > 0) return std::pair{fd, std::move(tmp)};
    ::close(fd);
  }
}

// What fchmod and fchown fail with on a file system that holds no Unix modes
// or owners (FAT): the new file is then left as the system makes it.
bool NoModesHere(int err) { return err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

namespace detail {

// Gives up a prepared file: removes it and closes its descriptor.
void Discard(const Prepared& p) {
  ::unlink(p.tmp.c_str());
  ::close(p.fd);
}

Result<Prepared> Prepare(const std::string& target, std::string_view data, mode_t mode,
                         const std::optional<Owner>& like) {
  const auto [dir, name] = SplitPath(target);
  Prepared p;
  std::tie(p.fd, p.tmp) = PARLOX_TRY(CreateTemp(dir, name, target));
  p.dir = dir;
  p.name = std::string(name);
  auto fail = [&](std::string_view op, int err) {
    Discard(p);
    return Fail(Errno(op, target, err));
  };
  if (like) {
    struct stat st;
    if (::fstat(p.fd, &st) != 0) return fail("stat", errno);
    // The owner only root may give; the group any member of it. Where the
    // group cannot be kept, the new file's own group (not the one the user
    // chose) gets no access.
    if (st.st_uid != like->uid) (void)::fchown(p.fd, like->uid, static_cast<gid_t>(-1));
    if (st.st_gid != like->gid && ::fchown(p.fd, static_cast<uid_t>(-1), like->gid) != 0) {
      mode &= ~static_cast<mode_t>(S_IRWXG);
    }
  }
  if (::fchmod(p.fd, mode) != 0 && !NoModesHere(errno)) return fail("chmod", errno);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(p.fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(p.fd) != 0) return fail("sync", errno);
  if (::fstat(p.fd, &p.st) != 0) return fail("stat", errno);
  return p;
}

// What follows once the prepared file has been renamed to target: gives the
// key of the new file.
FileKey Finish(const Prepared& p, const std::string& target) {
  // The data is synced, so closing cannot lose it; the descriptor (and with
  // it the lock) is kept until the temporary name is gone.
  ::close(p.fd);
  // The rename is visible now; syncing the directory makes it last through a crash.
  if (int dfd = ::open(p.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  SweepStaleTemps(p.dir, p.name);
  FileKey k = KeyOf(p.st);
  // The rename changes the inode's ctime; read it back so the key matches
  // what a later stat of the target sees.
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && st.st_ino == k.ino && st.st_dev == k.dev) k = KeyOf(st);
  return k;
}

// rename(2) with flags; errno as the system left it.
bool RenameWith(const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0;
}

}  // namespace detail

Result<FileKey> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string target = PARLOX_TRY(FollowLinks(path));
  const Prepared p = PARLOX_TRY(Prepare(target, data, mode));
  if (::rename(p.tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    Discard(p);
    return Fail(Errno("replace", target, err));
  }
  return Finish(p, target);
}

void RemoveStaleTemps(const std::string& path) {
  auto target = FollowLinks(path);
  if (!target) return;
  const auto [dir, name] = SplitPath(*target);
  SweepStaleTemps(dir, name);
}

struct PreparedWrite::State {
  std::string target;
  Prepared prepared;
};

PreparedWrite::PreparedWrite(std::unique_ptr<State> s) : s_(std::move(s)) {}
PreparedWrite::PreparedWrite(PreparedWrite&&) noexcept = default;
PreparedWrite& PreparedWrite::operator=(PreparedWrite&& o) noexcept {
  if (this != &o) {
    if (s_) Discard(s_->prepared);
    s_ = std::move(o.s_);
  }
  return *this;
}
PreparedWrite::~PreparedWrite() {
  if (s_) Discard(s_->prepared);
}

Result<PreparedWrite> PreparedWrite::Prepare(const std::string& path, std::string_view data, mode_t mode) {
  auto s = std::make_unique<State>();
  s->target = PARLOX_TRY(FollowLinks(path));
  s->prepared = PARLOX_TRY(detail::Prepare(s->target, data, mode));
  return PreparedWrite(std::move(s));
}

Result<FileKey> PreparedWrite::Commit() {
  if (!s_) return Fail(Error::New("prepared write committed twice"));
  const std::unique_ptr<State> s = std::move(s_);
  if (::rename(s->prepared.tmp.c_str(), s->target.c_str()) != 0) {
    const int err = errno;
    Discard(s->prepared);
    return Fail(Errno("replace", s->target, err));
  }
  return Finish(s->prepared, s->target);
}

Status WriteFilesAtomic(const std::vector<FileWrite>& writes, mode_t mode) {
  // Every new file is written before any is renamed into place; those not
  // committed are removed as their PreparedWrite goes.
  std::vector<PreparedWrite> ready;
  ready.reserve(writes.size());
  for (const FileWrite& w : writes) ready.push_back(PARLOX_TRY(PreparedWrite::Prepare(w.path, w.data, mode)));
  for (PreparedWrite& p : ready) PARLOX_TRY(p.Commit());
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return Fail(Errno("remove", path, errno));
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(Errno("rename", fmt::format("{} {}", from, to), errno));
  return {};
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (RenameWith(from, to, RENAME_NOREPLACE)) return {};
  int err = errno;
  if (err == EINVAL) {
    // A file system without the flag (FAT through FUSE, NFS): looked at,
    // then renamed.
    struct stat st;
    if (::lstat(to.c_str(), &st) == 0) {
      err = EEXIST;
    } else if (errno != ENOENT) {
      err = errno;
    } else if (::rename(from.c_str(), to.c_str()) == 0) {
      return {};
    } else {
      err = errno;
    }
  }
  return Fail(Errno("rename", fmt::format("{} {}", from, to), err));
}

Status ExchangeNames(const std::string& a, const std::string& b) {
  if (!RenameWith(a, b, RENAME_EXCHANGE)) return Fail(Errno("exchange", fmt::format("{} {}", a, b), errno));
  for (const std::string& dir : {DirName(a), DirName(b)}) {
    if (int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

bool IsNoExchange(const Error& err) {
  const int code = ErrnoOf(err);
  return code == EINVAL || code == ENOSYS;
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(Errno("chmod", path, errno));
  return {};
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<int> OpenRegular(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errno("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Wrapf(kErrNotRegular, "open {}: {}", path, kErrNotRegular.Message()));
  }
  // Reads and writes of the regular file wait as usual.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<File> File::OpenRead(const std::string& path) {
  File f;
  f.fd_.Reset(PARLOX_TRY(OpenRegular(path, O_RDONLY)));
  f.path_ = path;
  return f;
}

Result<File> File::OpenAppend(const std::string& path) {
  File f;
  f.fd_.Reset(PARLOX_TRY(OpenRegular(path, O_RDWR | O_APPEND | O_CREAT)));
  f.path_ = path;
  return f;
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  File f;
  f.fd_.Reset(PARLOX_TRY(OpenRegular(path, flags, mode)));
  f.path_ = path;
  return f;
}

Result<File> File::CreateExclusive(const std::string& path, mode_t mode) {
  // With O_EXCL a symbolic link in the name's place counts as taken.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Errno("open", path, errno));
  File f;
  f.fd_.Reset(fd);
  f.path_ = path;
  return f;
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::string pattern = fmt::format("{}XXXXXX{}", JoinPath(dir, prefix), suffix);
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return Fail(Errno("create", pattern, errno));
  File f;
  f.fd_.Reset(fd);
  f.path_ = std::move(pattern);
  return f;
}

Result<FileKey> File::Stat() const {
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0) return Fail(Errno("stat", path_, errno));
  return KeyOf(st);
}

Result<std::string> File::ReadAt(int64_t off, size_t n) const {
  std::string out;
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_.Get(), out.data() + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("read", path_, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<std::string> File::ReadAll(FileKey* key) const {
  auto k = PARLOX_TRY(Stat());
  if (key) *key = k;
  // Read to the end, also when the file grew after it was measured.
  std::string out;
  size_t want = static_cast<size_t>(std::max<int64_t>(k.size, 0)) + 1;
  while (true) {
    auto chunk = PARLOX_TRY(ReadAt(static_cast<int64_t>(out.size()), want));
    bool short_read = chunk.size() < want;
    out += chunk;
    if (short_read) break;
    want = std::max<size_t>(want, 64 * 1024);
  }
  return out;
}

Status File::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_.Get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("write", path_, errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Status File::WriteAt(int64_t off, std::string_view data, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd_.Get(), data.data() + done, data.size() - done, off + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  if (err) return Fail(Errno("write", path_, err));
  return {};
}

Status File::Sync() {
  if (::fsync(fd_.Get()) != 0) return Fail(Errno("sync", path_, errno));
  return {};
}

Status File::SyncData() {
  if (::fdatasync(fd_.Get()) != 0) return Fail(Errno("sync", path_, errno));
  return {};
}

Status File::Close() {
  const int fd = fd_.Release();
  if (fd < 0) return {};
  if (::close(fd) != 0) return Fail(Errno("close", path_, errno));
  return {};
}

Status File::Truncate(int64_t size) {
  while (::ftruncate(fd_.Get(), size) != 0) {
    if (errno == EINTR) continue;
    return Fail(Errno("truncate", path_, errno));
  }
  return {};
}

}  // namespace parlox::base::fs

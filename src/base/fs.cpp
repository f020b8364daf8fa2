#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "base/digest.h"
#include "base/fs.h"
#include "base/time.h"

namespace parlox::base::fs {
namespace {

FileKey KeyOf(const struct stat& st) {
  FileKey k;
  k.dev = st.st_dev;
  k.ino = st.st_ino;
  k.size = st.st_size;
  k.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  k.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return k;
}

std::string TempName(std::string_view name) {
  static std::atomic<uint64_t> counter{0};
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = 0;
  return fmt::format("{}.{}.{}.{:08x}.tmp", name, getpid(), counter.fetch_add(1), r);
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

namespace {

FileType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{.type = TypeOf(st.st_mode), .perm = static_cast<mode_t>(st.st_mode & 07777), .key = KeyOf(st)};
}

}  // namespace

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

bool AllDigits(std::string_view s, std::string_view digits = "0123456789") {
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

enum class TempKind { kNone, kPlain, kUnique };

// Whether entry is a temporary file of a write of name: "<name>.tmp", or
// "<name>.<pid>.<n>.<8 hex digits>.tmp" as TempName makes them.
TempKind TempKindOf(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name) || !entry.ends_with(".tmp")) return TempKind::kNone;
  if (entry.size() == name.size() + 4) return TempKind::kPlain;
  if (entry.size() < name.size() + 5 || entry[name.size()] != '.') return TempKind::kNone;
  // "<pid>.<n>.<hex>" between the name and ".tmp".
  std::string_view mid = entry.substr(name.size() + 1, entry.size() - name.size() - 5);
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

}  // namespace

namespace {

// A new file written beside the file it is to replace, synced and still
// locked (see SweepStaleTemps), waiting to take that file's place.
struct Prepared {
  int fd = -1;
  std::string tmp;  // its name now
  std::string dir;
  std::string name;  // of the file to replace
  struct stat st {};
};

// Gives up a prepared file: removes it and closes its descriptor.
void Discard(const Prepared& p) {
  ::unlink(p.tmp.c_str());
  ::close(p.fd);
}

// The owner and group a new file takes over from the file it replaces.
struct Owner {
  uid_t uid;
  gid_t gid;
};

// What fchmod and fchown fail with on a file system that holds no Unix modes
// or owners (FAT): the new file is then left as the system makes it.
bool NoModesHere(int err) { return err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

Result<Prepared> Prepare(const std::string& target, std::string_view data, mode_t mode,
                         const std::optional<Owner>& like = std::nullopt) {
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

// Puts the prepared file at target where there was no file: only where
// nothing took the name meanwhile (else kErrChanged).
Result<FileKey> PlaceNew(const Prepared& p, const std::string& target) {
  const Status placed = RenameNoReplace(p.tmp, target);
  if (placed) return Finish(p, target);
  Discard(p);
  if (IsExist(placed.error())) return Fail(kErrChanged);
  return Fail(Errno("replace", target, ErrnoOf(placed.error())));
}

// The whole of an open file from its start.
std::optional<std::string> ReadWhole(int fd) {
  std::string out;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Whether another open file of the system has the file of fd (opened for
// reading) open for writing: none when the system cannot tell (this process
// neither owns the file nor may take leases, leases are turned off, or the
// file system has none). A read lease is granted only while nobody has the
// file open for writing; it is given up at once. An open for writing that
// meets it in between waits for that, and the system then signals this
// process: with SIGURG, which is ignored, instead of SIGIO, which would end it.
std::optional<bool> OpenForWritingElsewhere(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return std::nullopt;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

// The first 16 hexadecimal digits of the SHA-256 of text.
std::string ShortDigest(std::string_view text) { return SHA256Hex(text).substr(0, 16); }

// "<name>.<pid>.<n>.<read>.<written>.held": the name a replacement's new file
// takes before it trades names with the file, and then the pushed-out file's.
std::string HeldName(std::string_view name, std::string_view read, std::string_view written) {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}.{}.{}.{}.{}.held", name, getpid(), counter.fetch_add(1), ShortDigest(read),
                     ShortDigest(written));
}

struct HeldNameParts {
  pid_t pid = 0;
  std::string read, written;  // short digests
};

std::optional<HeldNameParts> ParseHeldName(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name) || entry.size() <= name.size() || entry[name.size()] != '.' ||
      !entry.ends_with(".held")) {
    return std::nullopt;
  }
  std::string_view rest = entry.substr(name.size() + 1, entry.size() - name.size() - 1 - 5);
  std::string_view parts[4];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    parts[i] = rest.substr(0, dot);
    rest.remove_prefix(dot + 1);
  }
  parts[3] = rest;
  constexpr std::string_view kHex = "0123456789abcdef";
  if (!AllDigits(parts[0]) || !AllDigits(parts[1]) || parts[2].size() != 16 || parts[3].size() != 16 ||
      !AllDigits(parts[2], kHex) || !AllDigits(parts[3], kHex) || parts[0].size() > 9) {
    return std::nullopt;
  }
  return HeldNameParts{static_cast<pid_t>(std::stol(std::string(parts[0]))), std::string(parts[2]),
                       std::string(parts[3])};
}

// Puts the file at `held` back in place of target in one exchange of names,
// where target is expected to hold the file `out` (by identity) with the
// text whose ShortDigest is `out_digest`. What the exchange brings out is
// looked at: `out`, as expected and held open for writing by no other
// program, is removed. Anything else another program put in target (or
// wrote into `out`) a moment before, and it is newer: it goes back in place
// in one more exchange, and the file that was to go back stays under `held`,
// kept (told to `kept`), as does whatever that exchange brings out. Gives
// false with errno set when the first exchange fails (nothing moved then).
bool PutBack(const std::string& held, const std::string& target, const struct stat& out, std::string_view out_digest,
             const HeldFile::OnKept& kept) {
  struct stat back;
  if (::lstat(held.c_str(), &back) != 0) return false;
  if (!RenameWith(held, target, RENAME_EXCHANGE)) return false;
  {
    Fd came_out(::open(held.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (came_out && ::fstat(came_out.Get(), &st) == 0 && SameFile(st, out.st_dev, out.st_ino)) {
      const auto text = ReadWhole(came_out.Get());
      if (text && ShortDigest(*text) == out_digest && OpenForWritingElsewhere(came_out.Get()) != true) {
        RemoveIfSame(held, out.st_dev, out.st_ino);
        return true;
      }
    }
  }
  // What came out is another program's: it goes back, and what was to go
  // back in its place waits beside it.
  if (Names(target, back.st_dev, back.st_ino)) (void)RenameWith(held, target, RENAME_EXCHANGE);
  if (kept) kept(held);
  return true;
}

// Takes up what replacements of name in dir that were killed between their
// trade of names and their check left under hold names (see HeldFile). One
// whose process still runs, or whose file is locked (by a replacement at
// work), is left alone. Best effort: what cannot be looked at stays. Files
// holding a program's text that stay (another program's save took their
// place, or pushed them out of the way) are told to `kept`.
void RecoverHeld(const std::string& dir, std::string_view name, const std::string& target, const HeldFile::Hooks& hooks,
                 const HeldFile::OnKept& kept) {
  auto entries = ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const auto parts = ParseHeldName(e.name, name);
    if (!parts || e.is_dir) continue;
    if (parts->pid != getpid() && (::kill(parts->pid, 0) == 0 || errno == EPERM)) continue;
    const std::string held = JoinPath(dir, e.name);
    Fd fd(::open(held.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    const auto text = ReadWhole(fd.Get());
    if (!text) continue;
    const std::string digest = ShortDigest(*text);
    if (digest == parts->written) {
      // The killed replacement's own new file.
      RemoveIfSame(held, st.st_dev, st.st_ino);
    } else if (digest == parts->read) {
      // The file it pushed out, holding nothing but what it read: the new
      // file made from that is in place.
      if (OpenForWritingElsewhere(fd.Get()) != true) RemoveIfSame(held, st.st_dev, st.st_ino);
    } else {
      // A program wrote into the pushed-out file after the read: it goes back
      // in place while the file there is still the killed replacement's own.
      // While a save or a program is at work on that file, it waits for a
      // later look; once another file took the place, it stays, named.
      Fd in_place(::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat tst;
      const bool there = in_place && ::fstat(in_place.Get(), &tst) == 0 && S_ISREG(tst.st_mode);
      if (there &&
          (::flock(in_place.Get(), LOCK_EX | LOCK_NB) != 0 || OpenForWritingElsewhere(in_place.Get()) == true)) {
        continue;
      }
      const auto own = there ? ReadWhole(in_place.Get()) : std::nullopt;
      if (!own || ShortDigest(*own) != parts->written || !Names(target, tst.st_dev, tst.st_ino)) {
        if (kept) kept(held);
        continue;
      }
      if (hooks.before_put_back) hooks.before_put_back();
      (void)PutBack(held, target, tst, parts->written, kept);
    }
  }
}

// The keys of the files this process's replacements left, by path: a file
// that still has that key has not been touched since and is not waited on.
std::mutex& OwnKeysMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, FileKey, std::less<>>& OwnKeys() {
  static std::map<std::string, FileKey, std::less<>> keys;
  return keys;
}
void RememberOwn(const std::string& target, const FileKey& key) {
  std::lock_guard l(OwnKeysMu());
  OwnKeys()[target] = key;
}
bool IsOwn(const std::string& target, const FileKey& key) {
  std::lock_guard l(OwnKeysMu());
  auto it = OwnKeys().find(target);
  return it != OwnKeys().end() && it->second == key;
}

}  // namespace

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

void HeldFile::Wait() const {
  if (hooks_.wait) return hooks_.wait();
  std::this_thread::sleep_for(kSettleInterval);
}

int64_t HeldFile::Now() const {
  if (hooks_.now) return hooks_.now();
  return Time::NowUTC().UnixNano();
}

// How long ago, by the clock, the file with key last changed: from its
// change time, less the step of a file system that keeps whole seconds only
// (FAT keeps two: a file written just now may look older than it is).
// Negative when the time lies ahead.
int64_t HeldFile::SinceChange(const FileKey& key) const {
  constexpr int64_t kCoarseStep = 2'000'000'000;
  const int64_t step = key.ctime_ns % 1'000'000'000 == 0 ? kCoarseStep : 0;
  const int64_t now = Now();
  if (now < key.ctime_ns) return -1;
  return now - key.ctime_ns - step;
}

// Whether the file open at fd (with key), unchanged for `quiet` intervals in
// a row, is written by no one now, `writer` being what the system tells of
// programs holding it open for writing. Takes the share lock on it.
bool HeldFile::Settled(int fd, const FileKey& key, int quiet, std::optional<bool> writer) const {
  // A replacement at work elsewhere holds its new file locked until its check is done.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  if (writer == true) return false;
  if (IsOwn(target_, key)) return true;
  // Where the system cannot tell who holds the file open, a program that
  // paused in the middle of writing it looks like one that is done: the file
  // must stay as it is as long as an empty one.
  const int need = key.size == 0 || !writer ? kSettleEmptyWaits : 1;
  return quiet >= need || SinceChange(key) >= need * std::chrono::nanoseconds(kSettleInterval).count();
}

Result<HeldFile> HeldFile::Read(const std::string& path, Hooks hooks,
                                const std::function<bool(std::string_view)>& whole, OnKept kept) {
  HeldFile h;
  h.hooks_ = std::move(hooks);
  h.kept_ = std::move(kept);
  h.target_ = PARLOX_TRY(FollowLinks(path));
  const auto [dir, name] = SplitPath(h.target_);
  RecoverHeld(dir, name, h.target_, h.hooks_, h.kept_);
  FileKey last;   // as last seen (size -1: not seen)
  int quiet = 0;  // intervals in a row in which the file stayed as it was
  for (int waited = 0;; ++waited) {
    if (waited > 0) h.Wait();
    auto opened = OpenRegular(h.target_, O_RDONLY);
    if (!opened) {
      if (ErrnoOf(opened.error()) == ENOENT) return h;
      return Fail(opened.error());
    }
    Fd fd(*opened);
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return Fail(Errno("stat", h.target_, errno));
    const FileKey key = KeyOf(st);
    quiet = last == key ? quiet + 1 : 0;
    last = key;
    const auto writer = OpenForWritingElsewhere(fd.Get());
    if (h.Settled(fd.Get(), key, quiet, writer)) {
      auto text = ReadWhole(fd.Get());
      if (!text) return Fail(Errno("read", h.target_, errno));
      struct stat after;
      const bool unchanged = ::fstat(fd.Get(), &after) == 0 && KeyOf(after) == key;
      // A text that is not whole, changed a moment ago where the system
      // cannot tell who writes the file, is taken for a write in progress.
      const bool in_progress =
          unchanged && !writer && whole && !whole(*text) &&
          h.SinceChange(key) < kSettleEmptyWaits * std::chrono::nanoseconds(kSettleInterval).count();
      if (unchanged && !in_progress) {
        h.fd_ = std::move(fd);
        h.key_ = key;
        h.perm_ = static_cast<mode_t>(st.st_mode & 07777);
        h.uid_ = st.st_uid;
        h.gid_ = st.st_gid;
        h.text_ = std::move(*text);
        return h;
      }
      // Written while it was read.
      if (!unchanged) last = FileKey{};
    }
    if (waited == kSettleMaxWaits) {
      return Fail(Wrapf(kErrBeingWritten, "{} is being written by another program", h.target_));
    }
  }
}

// Whether the file read still holds what was read, as read.
bool HeldFile::StillAsRead() const {
  struct stat st;
  if (::fstat(fd_.Get(), &st) != 0 || KeyOf(st).size != key_.size || KeyOf(st).mtime_ns != key_.mtime_ns) {
    return false;
  }
  const auto text = ReadWhole(fd_.Get());
  return text && text_ && *text == *text_;
}

// Whether anything wrote into the file read since the read, waiting while
// another program holds it open for writing; where the system cannot tell
// who does, it must stay as it is for one interval.
HeldFile::Pushed HeldFile::Watch() const {
  for (int waited = 0;; ++waited) {
    if (waited > 0) Wait();
    if (!StillAsRead()) return Pushed::kWritten;
    const auto writer = OpenForWritingElsewhere(fd_.Get());
    if (writer == false || (!writer && waited >= 1)) return Pushed::kIntact;
    if (waited == kSettleMaxWaits) return Pushed::kBusy;
  }
}

// What another program's step (a save by rename, a removal) left under the
// hold name: removed when it is the file read, as read; else kept.
void HeldFile::KeepOrRemove(const std::string& held) {
  struct stat st;
  if (::lstat(held.c_str(), &st) != 0) return;
  if (SameFile(st, key_.dev, key_.ino) && StillAsRead()) {
    RemoveIfSame(held, key_.dev, key_.ino);
    return;
  }
  if (kept_) kept_(held);
}

Result<FileKey> HeldFile::Replace(std::string_view data, mode_t new_mode) {
  if (!fd_) {
    const Prepared p = PARLOX_TRY(Prepare(target_, data, new_mode));
    const FileKey key = PARLOX_TRY(PlaceNew(p, target_));
    RememberOwn(target_, key);
    return key;
  }
  Prepared p = PARLOX_TRY(Prepare(target_, data, perm_, Owner{uid_, gid_}));
  auto changed = [&](Pushed why) -> Result<FileKey> {
    if (why == Pushed::kBusy) return Fail(Wrapf(kErrBeingWritten, "{} is being written by another program", target_));
    return Fail(kErrChanged);
  };

  // The new file takes a hold name first: from now on, whatever sits under
  // that name is kept by every clean-up.
  bool exchange = true;
  while (true) {
    const std::string held = JoinPath(p.dir, HeldName(p.name, *text_, data));
    if (RenameWith(p.tmp, held, RENAME_NOREPLACE)) {
      p.tmp = held;
      break;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL) {
      const int err = errno;
      Discard(p);
      return Fail(Errno("replace", target_, err));
    }
    exchange = false;  // a file system without renameat2's flags
    break;
  }
  if (exchange && !RenameWith(p.tmp, target_, RENAME_EXCHANGE)) {
    const int err = errno;
    if (err != EINVAL) {
      Discard(p);
      if (err == ENOENT) return Fail(kErrChanged);  // removed meanwhile
      return Fail(Errno("replace", target_, err));
    }
    exchange = false;
  }

  if (!exchange) {
    // Looked at, then renamed over: the file read, as read, is replaced; it
    // keeps no name, but its descriptor still reaches it.
    if (!Names(target_, key_.dev, key_.ino) || !StillAsRead()) {
      Discard(p);
      return Fail(kErrChanged);
    }
    if (::rename(p.tmp.c_str(), target_.c_str()) != 0) {
      const int err = errno;
      Discard(p);
      return Fail(Errno("replace", target_, err));
    }
    if (hooks_.after_swap) hooks_.after_swap();
    const Pushed pushed = Watch();
    if (pushed == Pushed::kIntact) {
      const FileKey key = Finish(p, target_);
      RememberOwn(target_, key);
      return key;
    }
    ::close(p.fd);
    // What the program wrote goes back in place of the new file while that
    // is still there, else beside it under a hold name.
    if (const auto text = ReadWhole(fd_.Get())) {
      if (auto back = Prepare(target_, *text, perm_, Owner{uid_, gid_})) {
        const bool in_place = Names(target_, p.st.st_dev, p.st.st_ino);
        const std::string to = in_place ? target_ : JoinPath(back->dir, HeldName(back->name, *text_, data));
        if (::rename(back->tmp.c_str(), to.c_str()) == 0) {
          if (!in_place && kept_) kept_(to);
          back->tmp = to;
          Finish(*back, to);
        } else {
          Discard(*back);
        }
      }
    }
    return changed(pushed);
  }

  // The new file is in place; the file it pushed out sits under the hold name.
  const std::string held = p.tmp;
  if (hooks_.after_swap) hooks_.after_swap();
  const Pushed pushed = Names(held, key_.dev, key_.ino) ? Watch() : Pushed::kWritten;
  if (pushed == Pushed::kIntact) {
    RemoveIfSame(held, key_.dev, key_.ino);
    const FileKey key = Finish(p, target_);
    RememberOwn(target_, key);
    return key;
  }

  // Undone: the pushed-out file goes back in place while the new file is
  // still there, and only the new file, as written, is removed.
  ::close(p.fd);
  if (Names(target_, p.st.st_dev, p.st.st_ino)) {
    if (hooks_.before_put_back) hooks_.before_put_back();
    if (!PutBack(held, target_, p.st, ShortDigest(data), kept_) && errno != ENOENT) {
      // The new file stays in place; what was pushed out is kept.
      const int err = errno;
      KeepOrRemove(held);
      return Fail(Errno("replace", target_, err));
    }
    // (The pushed-out file removed by another program: nothing goes back,
    // and the change is made again on the new file.)
  } else {
    // Another program saved or removed the file meanwhile: that stands.
    KeepOrRemove(held);
  }
  return changed(pushed);
}

Status Mkdir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Errno("mkdir", dir, errno));
  return {};
}

Status MkdirExclusive(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) != 0) return Fail(Errno("mkdir", dir, errno));
  return {};
}

Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  std::string pattern = JoinPath(dir, prefix) + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return Fail(Errno("mkdtemp", pattern, errno));
  return pattern;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  std::filesystem::path p(dir);
  // Create parents one by one so each gets the mode.
  std::filesystem::path acc;
  for (const auto& part : p) {
    acc /= part;
    if (part.empty() || part == "/") continue;
    struct stat st;
    if (::stat(acc.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(Errno("mkdir", acc.string(), ENOTDIR));
      continue;
    }
    if (::mkdir(acc.c_str(), mode) != 0 && errno != EEXIST) return Fail(Errno("mkdir", acc.string(), errno));
  }
  return {};
}

namespace {

// The entries of the folder open as fd (which stays open and unmoved),
// without "." and ".."; failures name path.
Result<std::vector<DirEntry>> EntriesOf(int fd, const std::string& path);

void NoteFailure(Removal& r, const std::string& rel, int err) {
  if (r.failures++ == 0) {
    r.failed = rel;
    r.err = err;
  }
}

void NoteTaken(Removal& r) { ++r.removed; }

// Counts an entry that this removal could not take for err: one already
// gone (ENOENT) is done all the same; else it is a failure.
void NoteNotTaken(Removal& r, const std::string& rel, int err) {
  if (err == ENOENT) {
    ++r.gone;
  } else {
    NoteFailure(r, rel, err);
  }
}

// Whether the entry sx describes (asked with STATX_MNT_ID), in the folder
// open as dfd (AT_FDCWD: in the folder `dir` names), is the root of a mount:
// a file system, or a folder or file of one bound there. The kernel says so
// where it can; else the entry's mount differs from its folder's, or, where
// mount ids are not given either, its device does.
bool MountRoot(const struct statx& sx, int dfd, const std::string& dir) {
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct statx outer {};
  const bool by_fd = dfd != AT_FDCWD;
  const char* path = by_fd ? "" : dir.empty() ? "." : dir.c_str();
  if (::statx(dfd, path, (by_fd ? AT_EMPTY_PATH : 0) | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &outer) != 0) return false;
  if (sx.stx_mask & outer.stx_mask & STATX_MNT_ID) return sx.stx_mnt_id != outer.stx_mnt_id;
  return sx.stx_dev_major != outer.stx_dev_major || sx.stx_dev_minor != outer.stx_dev_minor;
}

// Removes the entry `name` of the folder open as dfd (shown as `rel`),
// depth first; `is_dir` is what the folder's listing says it is (none: not
// known). Nothing is looked up through a path that a link could redirect:
// each folder is opened from its parent's descriptor without following a
// link, so one swapped for a link meanwhile is removed as a link, never
// entered. A folder that opens as the root of a mount (one mounted before
// the removal came to it) is never entered: it stays, a failure (EBUSY).
// One mounted after it was opened is not entered either, since the folder is
// listed through its descriptor, which still names the folder beneath.
void RemoveEntry(int dfd, const std::string& name, const std::string& rel, std::optional<bool> is_dir,
                 const std::function<void(std::string_view)>& before, Removal& r) {
  if (before) before(rel);
  if (!is_dir) {
    struct stat st;
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return NoteNotTaken(r, rel, errno);
    is_dir = S_ISDIR(st.st_mode);
  }
  if (!*is_dir) {
    if (::unlinkat(dfd, name.c_str(), 0) == 0) return NoteTaken(r);
    if (errno != EISDIR) return NoteNotTaken(r, rel, errno);
    // A folder took its place meanwhile: emptied as one.
  }
  const uint64_t failures = r.failures;
  Fd dir(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    if (err == ENOENT) return NoteNotTaken(r, rel, err);
    if (err == ELOOP || err == ENOTDIR) {
      // A link (or a file) took its place meanwhile: the link goes, what it
      // points to stays.
      if (::unlinkat(dfd, name.c_str(), 0) == 0) return NoteTaken(r);
      return NoteNotTaken(r, rel, errno);
    }
    // A folder that cannot be listed goes still when it is empty; else the
    // reason it could not be listed is what kept it.
    if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0) return NoteTaken(r);
    return NoteNotTaken(r, rel, errno == ENOENT ? ENOENT : err);
  }
  struct statx sx {};
  if (::statx(dir.Get(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &sx) != 0) {
    return NoteFailure(r, rel, errno);
  }
  if (MountRoot(sx, dfd, "")) return NoteFailure(r, rel, EBUSY);
  // Listed once, and again only when the folder will not go for what another
  // program added while it was emptied, which goes too, for a few rounds.
  for (int round = 1;; ++round) {
    auto entries = EntriesOf(dir.Get(), rel);
    if (!entries) return NoteFailure(r, rel, ErrnoOf(entries.error()));
    for (const auto& e : *entries) RemoveEntry(dir.Get(), e.name, JoinPath(rel, e.name), e.is_dir, before, r);
    if (r.failures != failures) return;
    if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0) return NoteTaken(r);
    const int err = errno;
    if ((err != ENOTEMPTY && err != EEXIST) || round == 3) return NoteNotTaken(r, rel, err);
  }
}

// Whether the calling thread may remove others' entries from a shared
// (sticky) folder (CAP_FOWNER, as root has it).
bool MayRemoveOthersEntries() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// The mark that keeps anyone from removing the entry, "immutable" or
// "append-only", or none: as statx gives it, or, from a file system that
// does not report marks there, as the flags of the file or folder.
const char* MarkOf(int dfd, const char* name, const struct statx& sx) {
  constexpr uint64_t kMarks = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  uint64_t attrs = 0;
  if ((sx.stx_attributes_mask & kMarks) == kMarks) {
    attrs = sx.stx_attributes;
  } else if (S_ISREG(sx.stx_mode) || S_ISDIR(sx.stx_mode)) {
    Fd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    int flags = 0;
    if (fd && ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
      if (flags & FS_IMMUTABLE_FL) attrs |= STATX_ATTR_IMMUTABLE;
      if (flags & FS_APPEND_FL) attrs |= STATX_ATTR_APPEND;
    }
  }
  if (attrs & STATX_ATTR_IMMUTABLE) return "immutable";
  if (attrs & STATX_ATTR_APPEND) return "append-only";
  return nullptr;
}

struct Remover {
  uid_t uid = ::geteuid();
  bool others = MayRemoveOthersEntries();
};

// Whether the entry `name` of the folder dfd (described by `parent`; none
// for where the check began) and all below it could be removed.
Status CheckEntry(int dfd, const std::string& name, const std::string& shown, const struct statx* parent,
                  const Remover& who) {
  struct statx sx {};
  if (::statx(dfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
              STATX_TYPE | STATX_MODE | STATX_UID | STATX_MNT_ID, &sx) != 0) {
    if (errno == ENOENT) return {};
    return Fail(Errno("stat", shown, errno));
  }
  const bool folder = S_ISDIR(sx.stx_mode);
  const std::string_view kind = folder ? "folder" : "file";
  if (!S_ISLNK(sx.stx_mode) && MountRoot(sx, dfd, parent ? "" : DirName(name))) {
    const std::string_view mounted = folder ? "another disk or folder" : "another file";
    return Fail(Errno(fmt::format("cannot remove {}, a {} with {} mounted on it", shown, kind, mounted), "", EBUSY));
  }
  if (const char* mark = MarkOf(dfd, name.c_str(), sx)) {
    return Fail(Errno(fmt::format("cannot remove {}, a {} marked {}", shown, kind, mark), "", EPERM));
  }
  if (parent && (parent->stx_mode & S_ISVTX) && sx.stx_uid != who.uid && parent->stx_uid != who.uid && !who.others) {
    return Fail(Errno(fmt::format("cannot remove {}, another user's {} in a shared folder", shown, kind), "", EPERM));
  }
  if (!folder) return {};
  if (::faccessat(dfd, name.c_str(), R_OK | W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) return Fail(Errno("cannot empty", shown, err));
    if (err == ENOENT) return {};
    return Fail(Errno("access", shown, err));
  }
  Fd dir(::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int err = errno;
    if (err == ENOENT || err == ELOOP || err == ENOTDIR) return {};  // gone, or a link now
    if (err == EACCES || err == EPERM) return Fail(Errno("cannot empty", shown, err));
    return Fail(Errno("open", shown, err));
  }
  for (const auto& e : PARLOX_TRY(EntriesOf(dir.Get(), shown))) {
    PARLOX_TRY(CheckEntry(dir.Get(), e.name, JoinPath(shown, e.name), &sx, who));
  }
  return {};
}

}  // namespace

void Removal::Add(const Removal& other) {
  removed += other.removed;
  gone += other.gone;
  if (other.failures && failures == 0) {
    failed = other.failed;
    err = other.err;
  }
  failures += other.failures;
}

Error Removal::ErrorAt(std::string_view shown) const {
  return Errno("remove", failed.empty() ? std::string(shown) : JoinPath(shown, failed), err);
}

Status RemoveAll(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::string parent = DirName(p);
  const std::string name = BaseName(p);
  if (name.empty() || name == "." || name == ".." || name == "/") return Fail(Errno("remove", path, EINVAL));
  auto dir = DirHandle::Open(parent.empty() ? "." : parent);
  if (!dir) {
    if (IsNotExist(dir.error())) return {};
    return Fail(dir.error());
  }
  const Removal r = dir->RemoveAt(name);
  if (!r.Done()) return Fail(r.ErrorAt(parent));
  return {};
}

Status CheckRemovable(const std::string& dir, std::string_view shown) {
  return CheckEntry(AT_FDCWD, dir, std::string(shown), nullptr, Remover{});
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

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return Fail(Errno("chmod", path, errno));
  return {};
}

namespace {

Result<std::vector<DirEntry>> ReadEntries(DIR* d, const std::string& path) {
  std::vector<DirEntry> out;
  int dfd = ::dirfd(d);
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

Result<std::vector<DirEntry>> EntriesOf(int fd, const std::string& path) {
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

}  // namespace

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return Fail(Errno("open", dir, errno));
  auto out = ReadEntries(d, dir);
  ::closedir(d);
  return out;
}

namespace {

void WalkInto(const std::string& root, const std::string& rel, std::vector<WalkEntry>& out, Status& status) {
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
    if (::lstat(path.c_str(), &st) != 0) {
      status = Fail(Errno("stat", path, errno));
      return;
    }
    const bool link = S_ISLNK(st.st_mode);
    const bool broken = link && ::stat(path.c_str(), &st) != 0;
    w.type = broken ? FileType::kOther : TypeOf(st.st_mode);
    out.push_back(w);
    if (!link && w.type == FileType::kDirectory) {
      WalkInto(root, w.rel, out, status);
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

Result<std::vector<DirEntry>> DirHandle::Entries() const { return EntriesOf(fd_.Get(), path_); }

Result<FileKey> DirHandle::StatAt(const std::string& rel) const {
  struct stat st;
  if (::fstatat(fd_.Get(), rel.c_str(), &st, 0) != 0) return Fail(Errno("stat", JoinPath(path_, rel), errno));
  return KeyOf(st);
}

Result<bool> DirHandle::LinkedAt(const std::string& rel) const {
  struct stat st;
  if (::fstatat(fd_.Get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Errno("stat", JoinPath(path_, rel), errno));
  }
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
    if (errno == EWOULDBLOCK) return false;
    return Fail(Errno("lock", path_, errno));
  }
  return true;
}

Removal DirHandle::RemoveAt(std::string_view name, const std::function<void(std::string_view rel)>& before) const {
  Removal r;
  const std::string n(name);
  RemoveEntry(fd_.Get(), n, n, std::nullopt, before, r);
  return r;
}

Result<DirLock> DirLock::Acquire(const std::string& dir) {
  DirLock l;
  l.fd_.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!l.fd_) return Fail(Errno("open", dir, errno));
  while (::flock(l.fd_.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Errno("lock", dir, errno));
  }
  return l;
}

Result<std::optional<FileLock>> FileLock::TryAcquire(const std::string& path) {
  FileLock l;
  l.fd_.Reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!l.fd_) return Fail(Errno("open", path, errno));
  while (::flock(l.fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return Fail(Errno("lock", path, errno));
  }
  return std::optional<FileLock>(std::move(l));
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

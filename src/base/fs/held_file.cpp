#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/digest.h"
#include "base/fs.h"
#include "base/fs/internal.h"
#include "base/time.h"

namespace parlox::base::fs {
using namespace detail;

namespace {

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
             const HeldFile::Hooks& hooks, const HeldFile::OnKept& kept) {
  struct stat back;
  if (::lstat(held.c_str(), &back) != 0) return false;
  if (!RenameWith(held, target, RENAME_EXCHANGE)) return false;
  if (hooks.after_put_back) hooks.after_put_back();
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
// whose file is locked is left alone: a replacement at work holds every file
// it keeps under a hold name locked until it is done, and a killed one holds
// none. (The process id in the name tells nothing: another program may have
// that id by now.) Best effort: what cannot be looked at stays. Files
// holding a program's text that stay (another program's save took their
// place, or pushed them out of the way) are told to `kept`.
void RecoverHeld(const std::string& dir, std::string_view name, const std::string& target, const HeldFile::Hooks& hooks,
                 const HeldFile::OnKept& kept) {
  auto entries = ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    const auto parts = ParseHeldName(e.name, name);
    if (!parts || e.is_dir) continue;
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
      (void)PutBack(held, target, tst, parts->written, hooks, kept);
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
        h.maybe_written_ = !writer && h.SinceChange(key) < std::chrono::nanoseconds(kMaybeStillWrittenWithin).count();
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
  // still there, and only the new file, as written, is removed. The new file
  // stays locked while it is under the hold name on its way out, as every
  // file a replacement keeps there is: by a share lock through a descriptor
  // that reads it, since its own descriptor, which writes it, would count as
  // another program writing it once it is out.
  Fd keep(::open(fmt::format("/proc/self/fd/{}", p.fd).c_str(), O_RDONLY | O_CLOEXEC));
  ::close(p.fd);
  if (keep) (void)::flock(keep.Get(), LOCK_SH | LOCK_NB);
  if (Names(target_, p.st.st_dev, p.st.st_ino)) {
    if (hooks_.before_put_back) hooks_.before_put_back();
    if (!PutBack(held, target_, p.st, ShortDigest(data), hooks_, kept_) && errno != ENOENT) {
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

}  // namespace parlox::base::fs

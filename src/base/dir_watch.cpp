/*
 * Open asks statfs for the file system type of the directory and refuses any type outside a fixed
 * list. It then makes a non-blocking, close-on-exec inotify descriptor. Add registers directories
 * with one fixed event mask, and Remove drops them. Drain reads until the kernel reports the queue
 * empty and turns each record into an Event.
 */
#include "base/dir_watch.h"

#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/fs.h"

namespace parlox::base::fs {
namespace {

// IN_ONLYDIR makes Add fail on a path that is not a directory; IN_DELETE_SELF and IN_MOVE_SELF
// report the watched directory itself.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose every change is made through this machine's kernel.
bool Local(int64_t type) {
  switch (type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x2FC12FC1:  // zfs
    case 0xCA451A4E:  // bcachefs
      return true;
    default: return false;
  }
}

}  // namespace

Result<DirWatch> DirWatch::Open(const std::string& dir) {
  struct statfs sf;
  if (::statfs(dir.c_str(), &sf) != 0) return Fail(Errno("statfs", dir, errno));
  if (!Local(static_cast<int64_t>(sf.f_type))) {
    return Fail(Errorf("watch {}: file system {:#x} is not watched", dir, static_cast<uint64_t>(sf.f_type)));
  }
  // IN_NONBLOCK lets Drain's read return EAGAIN instead of waiting once the queue is empty.
  Fd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return Fail(Errno("inotify_init1", "", errno));
  DirWatch w;
  w.fd_ = std::move(fd);
  return w;
}

Result<int> DirWatch::Add(const std::string& dir) {
  int wd = ::inotify_add_watch(fd_.Get(), dir.c_str(), kMask);
  if (wd < 0) return Fail(Errno("watch", dir, errno));
  return wd;
}

void DirWatch::Remove(int wd) { ::inotify_rm_watch(fd_.Get(), wd); }

Result<std::vector<DirWatch::Event>> DirWatch::Drain() {
  std::vector<Event> out;
  // One read gives only whole records, as many as fit in the buffer; the loop reads again until
  // the queue is empty.
  alignas(struct inotify_event) char buf[16384];
  while (true) {
    ssize_t n = ::read(fd_.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The queue is empty: what was collected so far is returned, which may be nothing.
      if (errno == EAGAIN) return out;
      return Fail(Errno("read inotify", "", errno));
    }
    // Each record is a fixed header followed by len bytes of name padded with NULs. With a 16-byte
    // padded name, the next record starts at at + sizeof ev + 16.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      Event e;
      e.wd = ev.wd;
      // Overflow is tested first and IN_IGNORED next, so these kinds win over a name.
      if (ev.mask & IN_Q_OVERFLOW) {
        e.kind = Kind::kOverflow;
      } else if (ev.mask & IN_IGNORED) {
        e.kind = Kind::kGone;
      } else if (ev.len > 0) {
        e.kind = Kind::kEntry;
        const char* name = buf + at + sizeof ev;
        // strnlen drops the padding NULs from the name.
        e.name.assign(name, ::strnlen(name, ev.len));
      } else {
        e.kind = Kind::kSelf;
      }
      out.push_back(std::move(e));
      at += static_cast<ssize_t>(sizeof ev + ev.len);
    }
  }
}

}  // namespace parlox::base::fs

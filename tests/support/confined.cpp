#include "support/confined.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace parlox::test {
namespace {

std::string Failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

UserIDs Nobody() {
  UserIDs ids;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r("nobody", &pw, buf, sizeof buf, &found) == 0 && found) {
    ids.uid = found->pw_uid;
    ids.gid = found->pw_gid;
  }
  return ids;
}

UserIDs OrdinaryUser() {
  if (::geteuid() == 0) return Nobody();
  return UserIDs{::geteuid(), ::getegid()};
}

void GiveTo(const std::filesystem::path& path, UserIDs ids) {
  (void)::lchown(path.c_str(), ids.uid, ids.gid);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    (void)::lchown(it->path().c_str(), ids.uid, ids.gid);
  }
}

std::string RunAs(UserIDs ids, const std::function<void()>& fn) {
  std::string why;
  std::thread t([&] {
    if (::geteuid() == ids.uid && ::getegid() == ids.gid) return fn();
    // The system calls themselves: the C library's wrappers would change the
    // credentials of every thread of the process.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) {
      why = Failed("drop supplementary groups (run as root)");
      return;
    }
    if (::syscall(SYS_setresgid, ids.gid, ids.gid, ids.gid) != 0) {
      why = Failed("take the user's group");
      return;
    }
    if (::syscall(SYS_setresuid, ids.uid, ids.uid, ids.uid) != 0) {
      why = Failed("take the user's id");
      return;
    }
    fn();
  });
  t.join();
  return why;
}

std::string OnSmallDisk(const std::filesystem::path& dir, uint64_t bytes, const std::function<void()>& fn) {
  std::string why;
  std::thread t([&] {
    // A mount namespace of this thread's own, whose mounts reach no other.
    if (::unshare(CLONE_NEWNS) != 0) {
      why = Failed("make a mount namespace (run as root)");
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = Failed("make the mounts private");
      return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why = Failed("mount a tmpfs");
      return;
    }
    fn();
  });
  t.join();
  return why;
}

uint64_t FillDisk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  uint64_t total = 0;
  // Whole pages first, then byte by byte what the last page still holds.
  const std::string page(4096, 'f');
  for (size_t chunk : {page.size(), size_t{1}}) {
    while (true) {
      const ssize_t n = ::write(fd, page.data(), chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<uint64_t>(n);
    }
  }
  ::close(fd);
  return total;
}

}  // namespace parlox::test

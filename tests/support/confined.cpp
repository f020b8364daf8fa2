/*
 * Puts test code under the confinement the system gives an ordinary program, each kind on a thread
 * or process of its own so the rest of the test keeps root, the machine's mounts and its network.
 * Credentials are dropped with raw system calls, and namespaces are made with unshare on a worker
 * thread that is joined before returning. The disk helpers share one shape: make a private mount
 * namespace, mount a filesystem at dir, run fn, then unmount and remove what was made. Each
 * failure comes back as a text ending in the system's error string, and fn has not run when setup
 * fails.
 */
#include "support/confined.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/files.h"

namespace parlox::test {
namespace {

// Reads errno when called, so it must come before any close or other call that could change errno;
// the fork failure path below takes its text before closing the pipe for this reason.
std::string Failed(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

UserIDs Nobody() {
  UserIDs ids;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // When the lookup fails or no "nobody" exists, ids keeps UserIDs' defaults of 65534 for both.
  if (::getpwnam_r("nobody", &pw, buf, sizeof buf, &found) == 0 && found) {
    ids.uid = found->pw_uid;
    ids.gid = found->pw_gid;
  }
  return ids;
}

UserIDs OrdinaryUser() {
  // The effective ids come back with no groups, but RunAs then runs fn on a thread as it is and
  // never touches the groups.
  if (::geteuid() == 0) return Nobody();
  return UserIDs{::geteuid(), ::getegid()};
}

void GiveTo(const std::filesystem::path& path, UserIDs ids) {
  (void)::lchown(path.c_str(), ids.uid, ids.gid);
  std::error_code ec;
  // Only a real directory is walked. The iterator does not follow links to directories, and any
  // error silently ends the walk.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return;
  for (std::filesystem::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    (void)::lchown(it->path().c_str(), ids.uid, ids.gid);
  }
}

std::string RunAs(UserIDs ids, const std::function<void()>& fn) {
  std::string why;
  // why is captured by reference and is safe to read only because the thread is joined before
  // returning.
  std::thread t([&] {
    // When the ids are already this thread's, fn runs without setting groups, so such a call works
    // without root.
    if (::geteuid() == ids.uid && ::getegid() == ids.gid) return fn();
    // The system calls themselves: the C library's wrappers would change the
    // credentials of every thread of the process.
    if (::syscall(SYS_setgroups, ids.groups.size(), ids.groups.data()) != 0) {
      why = Failed("set the user's groups (run as root)");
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

namespace {

// Runs fn on a thread of its own that leaves the process's namespace of the
// kind `kind` (CLONE_NEWNS, CLONE_NEWNET) for a new one of its own; gives
// why that could not be made (`making` says what was tried), else what fn
// gives.
std::string InNamespaceOfItsOwn(int kind, std::string_view making, const std::function<std::string()>& fn) {
  std::string why;
  // unshare affects only this thread, and the namespace is left behind with it when the thread
  // ends.
  std::thread t([&] { why = ::unshare(kind) != 0 ? Failed(making) : fn(); });
  t.join();
  return why;
}

// Runs fn on a thread of its own, in a mount namespace of that thread's own
// whose mounts reach no other; gives why that could not be made, else what fn
// gives.
std::string InMountsOfItsOwn(const std::function<std::string()>& fn) {
  return InNamespaceOfItsOwn(CLONE_NEWNS, "make a mount namespace (run as root)", [&]() -> std::string {
    // MS_REC | MS_PRIVATE stops mounts made in fn from spreading to shared mounts of the machine's
    // namespace, and the reverse.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("make the mounts private");
    return fn();
  });
}

}  // namespace

std::string WithMountsOfItsOwn(const std::function<void()>& fn) {
  return InMountsOfItsOwn([&]() -> std::string {
    fn();
    return "";
  });
}

std::string InProcessIDsOfItsOwn(const std::function<std::string()>& fn, std::string& got) {
  int ends[2];
  // O_CLOEXEC keeps the write end out of programs fn may exec, so they cannot hold the read loop
  // below open.
  if (::pipe2(ends, O_CLOEXEC) != 0) return Failed("make a pipe");
  // Sends a text to the test: '!' and why nothing ran, or '=' and fn's text.
  const auto send = [&](const std::string& text) {
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = ::write(ends[1], text.data() + off, text.size() - off);
      // A failed write gives up quietly; the text arrives cut short, or empty, which the reader
      // reports as no text.
      if (n <= 0 && errno != EINTR) return;
      if (n > 0) off += static_cast<size_t>(n);
    }
  };
  const pid_t child = ::fork();
  if (child < 0) {
    const std::string why = Failed("start a process");
    ::close(ends[0]);
    ::close(ends[1]);
    return why;
  }
  if (child == 0) {
    ::close(ends[0]);
    // The namespace's first process is this one's next child.
    if (::unshare(CLONE_NEWPID) != 0) {
      send("!" + Failed("make a PID namespace (run as root)"));
      ::_exit(0);
    }
    const pid_t first = ::fork();
    if (first == 0) {
      // Example: fn gives "42", so "=42" is sent and got becomes "42". _exit skips the destructors
      // and atexit handlers of the copied test process.
      send("=" + fn());
      ::_exit(0);
    }
    if (first < 0) send("!" + Failed("start the namespace's first process"));
    int status = 0;
    // The middle process waits for the first one, so when the test's waitpid returns, fn's process
    // has ended too.
    if (first > 0) ::waitpid(first, &status, 0);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buf[4096];
  // Reads until end of file, which comes once every write end is closed: the test's own end was
  // closed above, and the others close when both processes exit.
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A text that starts with '!' is a setup failure, given back without its mark, and got is left
  // unchanged.
  if (text.starts_with("!")) return text.substr(1);
  got = text.starts_with("=") ? text.substr(1) : "the process in the namespace ended without giving its text";
  return "";
}

std::string GiveNextProcessID(pid_t id) {
  const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Failed("open ns_last_pid");
  // The kernel gives the next process the last id plus one, so for id 100 the text "99" is
  // written. A short write counts as a failure.
  const std::string last = std::to_string(id - 1);
  const bool written = ::write(fd, last.data(), last.size()) == static_cast<ssize_t>(last.size());
  std::string why = written ? "" : Failed("write ns_last_pid");
  ::close(fd);
  return why;
}

std::vector<MountKind> MountKinds() {
  return {
      {"a folder from elsewhere bound there",
       [](const std::filesystem::path& at, const std::filesystem::path& outside) -> std::string {
         // A bind mount needs no filesystem type; outside's files then show at at.
         if (::mount(outside.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return Failed("bind a folder");
         return "";
       }},
      {"a tmpfs holding files",
       [](const std::filesystem::path& at, const std::filesystem::path&) -> std::string {
         if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
           return Failed("mount a tmpfs");
         WriteFile(at / "on-the-disk.txt", "disk");
         WriteFile(at / "deeper" / "more.txt", "more");
         return "";
       }},
  };
}

std::string OnSmallDisk(const std::filesystem::path& dir, uint64_t bytes, const std::function<void()>& fn) {
  return InMountsOfItsOwn([&]() -> std::string {
    // Example: bytes 8192 gives "size=8192,mode=0755".
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return Failed("mount a tmpfs");
    }
    fn();
    return "";
  });
}

namespace {

// Starts a program (looked up in PATH and the system's sbin folders) on the
// calling thread's namespaces; gives its process id, or -1.
pid_t Start(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // When PATH is unset, "/usr/bin:/bin" is searched, and the sbin folders are always searched
  // after it.
  const std::string path = std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The programs' own chatter stays out of the test's output.
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Tries each colon-separated entry in turn until a spawn succeeds. A spawn that fails sets pid
  // back to -1, so the next entry is tried.
  for (size_t from = 0; pid < 0 && from <= path.size();) {
    const size_t colon = std::min(path.find(':', from), path.size());
    const std::string candidate = path.substr(from, colon - from) + "/" + args[0];
    if (::access(candidate.c_str(), X_OK) == 0 &&
        ::posix_spawn(&pid, candidate.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid = -1;
    }
    from = colon + 1;
  }
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the process to end, at most `limit`; gives its exit status, or -1
// when it did not end on its own (it is killed then) or did not exit.
int Reap(pid_t pid, std::chrono::milliseconds limit) {
  // Polls every 5 ms. With a limit of 0, a process that has not already ended is killed at once. A
  // killed process is still waited for, so it leaves no zombie.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsMountPoint(const std::filesystem::path& dir) {
  struct stat here {
  }, above{};
  // A mount shows as a device id different from the parent folder's; the FUSE mount's arrival is
  // detected this way.
  return ::stat(dir.c_str(), &here) == 0 && ::stat(dir.parent_path().c_str(), &above) == 0 &&
         here.st_dev != above.st_dev;
}

}  // namespace

std::string OnFatDisk(const std::filesystem::path& dir, uint64_t bytes, const std::function<void()>& fn,
                      bool open_to_all) {
  return InMountsOfItsOwn([&]() -> std::string {
    // The image sits beside dir, e.g. /tmp/t/disk gives /tmp/t/disk.fat, so it is not hidden by
    // the mount.
    const std::string image = dir.string() + ".fat";
    std::error_code ec;
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      // ftruncate sizes the image without writing its blocks; mkfs.vfat then formats that size.
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        if (fd >= 0) ::close(fd);
        return Failed("make the disk's image");
      }
      ::close(fd);
    }
    const pid_t mkfs = Start({"mkfs.vfat", image});
    if (mkfs < 0 || Reap(mkfs, std::chrono::seconds(30)) != 0) {
      std::filesystem::remove(image, ec);
      return "mkfs.vfat (dosfstools) is missing or failed";
    }
    const pid_t fuse = Start(
        {"fusefat", "-f", "-o", open_to_all ? "rw+,allow_other,umask=0,uid=0,gid=0" : "rw+", image, dir.string()});
    if (fuse < 0) {
      std::filesystem::remove(image, ec);
      return "fusefat is missing";
    }
    // Ready once the disk is mounted; fusefat ends at once when it cannot.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    bool ended = false;
    // The loop ends on one of three things: the mount appearing, fusefat exiting (already reaped
    // then), or 30 seconds passing.
    while (!IsMountPoint(dir)) {
      if (::waitpid(fuse, &status, WNOHANG) == fuse) {
        ended = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!IsMountPoint(dir)) {
      // A fusefat still running but with nothing mounted is killed and reaped. One that has
      // already ended was reaped by the waitpid above.
      if (!ended) Reap(fuse, std::chrono::milliseconds(0));
      std::filesystem::remove(image, ec);
      return "fusefat could not mount the disk (no /dev/fuse?)";
    }
    fn();
    ::umount2(dir.c_str(), MNT_DETACH);
    // fusefat ends once its mount is gone, so waiting for it after the detaching unmount lets it
    // finish before its image is removed.
    Reap(fuse, std::chrono::seconds(30));
    std::filesystem::remove(image, ec);
    return "";
  });
}

std::string OnDiskThatFailsToWriteBack(const std::filesystem::path& dir,
                                       const std::function<void(const WriteBackFaults&)>& fn) {
  return InMountsOfItsOwn([&]() -> std::string {
    const std::filesystem::path backing = dir.string() + ".backing";
    std::error_code ec;
    std::filesystem::create_directories(backing, ec);
    // The 8 MiB tmpfs holds the 64 MiB sparse image, so the image can grow only until the tmpfs is
    // full. filler takes that room when fail() is called.
    if (::mount("tmpfs", backing.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0700") != 0)
      return Failed("mount a tmpfs");
    const std::string image = (backing / "disk.img").string();
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, off_t{64} << 20) != 0) {
        if (fd >= 0) ::close(fd);
        return Failed("make the disk's image");
      }
      ::close(fd);
    }
    const pid_t mkfs = Start({"mkfs.ext2", "-q", "-F", image});
    // -F makes mkfs.ext2 format a regular file without asking.
    if (mkfs < 0 || Reap(mkfs, std::chrono::seconds(30)) != 0) return "mkfs.ext2 (e2fsprogs) is missing or failed";
    // A free loop device over the image, let go by the system once its last
    // user (the mount) has gone.
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) return Failed("open /dev/loop-control");
    const int image_fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    std::string device;
    int loop = -1;
    // LOOP_CTL_GET_FREE only names a free device; another process may take it before LOOP_SET_FD,
    // which then fails, so up to 10 devices are tried.
    for (int attempt = 0; attempt < 10 && loop < 0 && image_fd >= 0; ++attempt) {
      const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) break;
      device = "/dev/loop" + std::to_string(n);
      loop = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
      if (loop >= 0 && ::ioctl(loop, LOOP_SET_FD, image_fd) != 0) {
        ::close(loop);
        loop = -1;  // taken meanwhile: another one
      }
    }
    const std::string why = loop < 0 ? Failed("attach a loop device") : "";
    ::close(control);
    // The loop device keeps its own reference to the image once attached, so this descriptor is no
    // longer needed.
    if (image_fd >= 0) ::close(image_fd);
    if (loop < 0) return why;
    loop_info64 info{};
    // With autoclear, the device detaches itself when its last user goes, here the mount once it
    // is unmounted.
    info.lo_flags = LO_FLAGS_AUTOCLEAR;
    (void)::ioctl(loop, LOOP_SET_STATUS64, &info);
    // errors=continue keeps ext2 mounted when writes fail back, instead of remounting it read-only
    // or stopping.
    if (::mount(device.c_str(), dir.c_str(), "ext2", MS_NOSUID | MS_NODEV, "errors=continue") != 0) {
      const std::string mount_why = Failed("mount the disk");
      ::ioctl(loop, LOOP_CLR_FD, 0);
      ::close(loop);
      return mount_why;
    }
    ::close(loop);  // the mount holds the device now
    const std::filesystem::path filler = backing / "filler";
    // filler is captured by value, so fail and heal stay valid wherever fn keeps them, and each
    // may be called more than once.
    fn({[filler] { FillDisk(filler); },
        [filler] {
          std::error_code remove_ec;
          std::filesystem::remove(filler, remove_ec);
        }});
    ::umount2(dir.c_str(), MNT_DETACH);
    ::umount2(backing.c_str(), MNT_DETACH);
    std::filesystem::remove(backing, ec);
    return "";
  });
}

namespace {

// Brings the loopback interface of the calling thread's network namespace
// up and gives it `address` as an address of its own: "", or why not.
std::string LoopbackWith(const std::string& address) {
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  in->sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1) return "not an IPv4 address: " + address;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failed("open a socket");
  const std::string why = [&]() -> std::string {
    // The flags are read first so setting them keeps the interface's other flags.
    if (::ioctl(fd, SIOCGIFFLAGS, &lo) != 0) return Failed("read the loopback interface's flags");
    lo.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(fd, SIOCSIFFLAGS, &lo) != 0) return Failed("bring the loopback interface up");
    if (::ioctl(fd, SIOCSIFADDR, &alias) != 0) return Failed("give the loopback interface " + address);
    in->sin_addr.s_addr = htonl(0xffffffffu);
    if (::ioctl(fd, SIOCSIFNETMASK, &alias) != 0) return Failed("set the netmask of " + address);
    return "";
  }();
  ::close(fd);
  return why;
}

}  // namespace

std::string OnAnotherHost(const std::function<void(const std::string& address)>& fn) {
  return InNamespaceOfItsOwn(CLONE_NEWNET, "make a network namespace (run as root)", [&]() -> std::string {
    const std::string address(kOtherHostAddress);
    if (auto why = LoopbackWith(address); !why.empty()) return why;
    fn(address);
    return "";
  });
}

uint64_t FillDisk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // When the file cannot be made, 0 comes back and nothing is filled.
  if (fd < 0) return 0;
  uint64_t total = 0;
  // Whole pages first, then byte by byte what the last page still holds.
  const std::string page(4096, 'f');
  // A write that returns 0 or fails ends a phase. Example: with 10000 bytes free, two pages take
  // 8192, and the last 1808 go in through a short third write or through single bytes.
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

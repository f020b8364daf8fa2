#include "shell/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"

namespace parlox::shell {

namespace {

constexpr size_t kMaxMessage = 1 << 20;
// How long the primary waits for a connected second start to send its texts.
constexpr int kReceiveTimeoutMs = 5000;

base::Error SysError(std::string_view what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

// "parlox.sock" beside the lock when the path fits a socket address; else a
// name in the runtime directory derived from the application directory.
std::string SocketPathFor(const std::string& home) {
  std::string p = home + "/parlox.sock";
  if (p.size() < sizeof(sockaddr_un::sun_path)) return p;
  const char* rt = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = rt && *rt ? rt : "/tmp";
  uint64_t h = 1469598103934665603ULL;  // FNV-1a of the directory
  for (unsigned char c : home) h = (h ^ c) * 1099511628211ULL;
  return fmt::format("{}/parlox-{}-{:016x}.sock", dir, ::getuid(), h);
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to a line feed (not included); nullopt on a timeout, an error or an over-long line.
std::optional<std::string> ReadLine(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

// One attempt to hand over: true when the running program acknowledged it.
bool TryHandOver(const std::string& path, const HandOver& mine) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    base::Json msg = {{"args", mine.args}, {"cwd", mine.cwd}};
    std::string line = base::DumpJson(msg);
    line.push_back('\n');
    if (SendAll(fd, line)) {
      auto ack = ReadLine(fd, kReceiveTimeoutMs);
      ok = ack && *ack == "ok";
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

Instance::Instance(Private, int lock_fd, int listen_fd, int wake_fd, std::string socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), wake_fd_(wake_fd), socket_path_(std::move(socket_path)) {
  thread_ = std::jthread([this](const std::stop_token& stop) { Serve(stop); });
}

Instance::~Instance() {
  thread_.request_stop();
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  // Removed while the lock is still held, so a newer primary's socket is never removed.
  ::unlink(socket_path_.c_str());
  ::close(lock_fd_);
}

void Instance::OnHandOver(std::function<void(const HandOver&)> fn) {
  std::lock_guard lock(mu_);
  on_hand_over_ = std::move(fn);
}

void Instance::Serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    Receive(conn);
    ::close(conn);
  }
}

void Instance::Receive(int conn) {
  // Only a start by the same user may hand over.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
  auto line = ReadLine(conn, kReceiveTimeoutMs);
  if (!line) return;
  auto msg = base::ParseJson(*line);
  if (!msg || !msg->is_object()) return;
  HandOver h;
  if (const auto* args = base::JsonMember(*msg, "args"); args && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_string()) h.args.push_back(a.get<std::string>());
    }
  }
  h.cwd = base::JsonString(*msg, "cwd");
  SendAll(conn, "ok\n");
  std::lock_guard lock(mu_);
  if (on_hand_over_) on_hand_over_(h);
}

base::Result<std::unique_ptr<Instance>> ClaimInstance(const std::string& home, const HandOver& mine,
                                                      std::chrono::milliseconds patience) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (ec) return base::Fail(base::Errorf("create {}: {}", home, ec.message()));
  const std::string lock_path = home + "/parlox.lock";
  const std::string socket_path = SocketPathFor(home);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) return base::Fail(SysError(fmt::format("open {}", lock_path)));
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      sockaddr_un addr;
      if (!FillAddress(socket_path, addr)) {
        ::close(lock_fd);
        return base::Fail(base::Errorf("socket path too long: {}", socket_path));
      }
      // A socket left by a primary that died is ours to replace.
      ::unlink(socket_path.c_str());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int wake = ::eventfd(0, EFD_CLOEXEC);
      // Peers are checked by their user id as well (SO_PEERCRED).
      const bool bound = fd >= 0 && wake >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                         ::chmod(socket_path.c_str(), 0600) == 0 && ::listen(fd, 16) == 0;
      if (!bound) {
        auto err = SysError(fmt::format("listen on {}", socket_path));
        if (fd >= 0) ::close(fd);
        if (wake >= 0) ::close(wake);
        ::close(lock_fd);
        return base::Fail(err);
      }
      return std::make_unique<Instance>(Instance::Private{}, lock_fd, fd, wake, socket_path);
    }
    ::close(lock_fd);
    if (TryHandOver(socket_path, mine)) return nullptr;
    // The primary holds the lock but does not listen yet (or has just ended).
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Fail(base::Errorf("another Parlox holds {} but does not answer on {}", lock_path, socket_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace parlox::shell

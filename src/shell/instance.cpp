#include "shell/instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/time.h"
#include "shell/log.h"

namespace parlox::shell {

namespace {

constexpr size_t kMaxMessage = 1 << 20;
// How long the primary waits for a connected second start to send its texts.
constexpr int kReceiveTimeoutMs = 5000;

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

// The running program's answers to a hand-over.
constexpr std::string_view kAnswerTaken = "ok";
constexpr std::string_view kAnswerQuitting = "quitting";

enum class HandOverOutcome { kTaken, kQuitting, kNoAnswer };

// One attempt to hand over.
HandOverOutcome TryHandOver(const std::string& path, const HandOver& mine) {
  sockaddr_un addr;
  if (!FillAddress(path, addr)) return HandOverOutcome::kNoAnswer;
  const base::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return HandOverOutcome::kNoAnswer;
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return HandOverOutcome::kNoAnswer;
  base::JSON msg = {{"args", mine.args}, {"cwd", mine.cwd}};
  std::string line = base::DumpJSON(msg);
  line.push_back('\n');
  if (!SendAll(fd.Get(), line)) return HandOverOutcome::kNoAnswer;
  auto ack = ReadLine(fd.Get(), kReceiveTimeoutMs);
  if (ack && *ack == kAnswerTaken) return HandOverOutcome::kTaken;
  if (ack && *ack == kAnswerQuitting) return HandOverOutcome::kQuitting;
  return HandOverOutcome::kNoAnswer;
}

}  // namespace

Instance::Instance(Private, base::fs::FileLock lock, base::fs::Fd listen_fd, base::fs::Fd wake_fd,
                   std::string socket_path)
    : lock_(std::move(lock)),
      listen_fd_(std::move(listen_fd)),
      wake_fd_(std::move(wake_fd)),
      socket_path_(std::move(socket_path)) {
  thread_ = std::jthread([this](const std::stop_token& stop) { Serve(stop); });
}

Instance::~Instance() {
  thread_.request_stop();
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_.Get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  listen_fd_.Reset();
  wake_fd_.Reset();
  // Removed while the lock is still held, so a newer primary's socket is never removed.
  (void)base::fs::Remove(socket_path_);
  lock_ = base::fs::FileLock();
}

void Instance::OnHandOver(std::function<void(const HandOver&)> fn, std::function<bool()> quitting) {
  std::lock_guard lock(mu_);
  on_hand_over_ = std::move(fn);
  quitting_ = std::move(quitting);
}

void Instance::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
  on_hand_over_ = nullptr;
  quitting_ = nullptr;
}

void Instance::Serve(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_.Get(), POLLIN, 0}, {wake_fd_.Get(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const base::fs::Fd conn(::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) Receive(conn.Get());
  }
}

void Instance::Receive(int conn) {
  // Only a start by the same user may hand over.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
  auto line = ReadLine(conn, kReceiveTimeoutMs);
  if (!line) return;
  auto msg = base::ParseJSON(*line);
  if (!msg || !msg->is_object()) return;
  HandOver h;
  if (const auto* args = base::JSONMember(*msg, "args"); args && args->is_array()) {
    for (const auto& a : *args) {
      if (a.is_string()) h.args.push_back(a.get<std::string>());
    }
  }
  h.cwd = base::JSONString(*msg, "cwd");
  std::lock_guard lock(mu_);
  // A program on its way out would drop what it took: the start waits for it
  // to end instead, and opens the window itself.
  if (quit_ || (quitting_ && quitting_())) {
    SendAll(conn, std::string(kAnswerQuitting) + "\n");
    return;
  }
  SendAll(conn, std::string(kAnswerTaken) + "\n");
  if (on_hand_over_) on_hand_over_(h);
}

base::Result<std::unique_ptr<Instance>> ClaimInstance(const std::string& home, const HandOver& mine,
                                                      std::chrono::milliseconds patience,
                                                      std::chrono::milliseconds quit_patience) {
  if (auto made = base::fs::MkdirAll(home, 0777); !made)
    return base::Fail(base::fs::Errno("create " + home, made.error()));
  const std::string lock_path = home + "/parlox.lock";
  const std::string socket_path = SocketPathFor(home);
  const auto start = std::chrono::steady_clock::now();
  auto deadline = start + patience;
  bool told_quitting = false;
  for (;;) {
    auto lock = PARLOX_TRY(base::fs::FileLock::TryAcquire(lock_path));
    if (lock) {
      sockaddr_un addr;
      if (!FillAddress(socket_path, addr)) return base::Fail(base::Errorf("socket path too long: {}", socket_path));
      // A socket left by a primary that died is ours to replace.
      (void)base::fs::Remove(socket_path);
      base::fs::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      base::fs::Fd wake(::eventfd(0, EFD_CLOEXEC));
      // Peers are checked by their user id as well (SO_PEERCRED).
      const auto failed = [&socket_path](int err) {
        return base::Fail(base::fs::Errno("listen on " + socket_path, "", err));
      };
      if (!fd || !wake || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
      if (auto mode = base::fs::Chmod(socket_path, 0600); !mode) return failed(base::fs::ErrnoOf(mode.error()));
      if (::listen(fd.Get(), 16) != 0) return failed(errno);
      return std::make_unique<Instance>(Instance::Private{}, std::move(*lock), std::move(fd), std::move(wake),
                                        socket_path);
    }
    const auto outcome = TryHandOver(socket_path, mine);
    if (outcome == HandOverOutcome::kTaken) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    if (outcome == HandOverOutcome::kQuitting) {
      if (!told_quitting) Logf("another Parlox is quitting: this start waits for it to end");
      told_quitting = true;
      // The primary is alive and ending: it is waited for while it answers.
      deadline = std::max(deadline, std::min(now + patience, start + quit_patience));
      if (now > start + quit_patience) {
        return base::Fail(base::Errorf("another Parlox is still quitting after {}", base::SpanText(quit_patience)));
      }
    }
    // The primary holds the lock but does not listen yet (or has just ended).
    if (now > deadline) {
      return base::Fail(base::Errorf("another Parlox holds {} but does not answer on {}", lock_path, socket_path));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace parlox::shell

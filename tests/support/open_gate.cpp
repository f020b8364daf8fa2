/*
 * One open of a named file in a directory is held until released, using a fanotify permission
 * group: each open in the directory waits for this process's answer. WaitAndHold allows opens of
 * other files at once and keeps the first open of the named file unanswered; Release answers it
 * and closes the group.
 */
#include "support/open_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace parlox::test {
namespace {

void Answer(int gate, int event_fd) {
  fanotify_response r{.fd = event_fd, .response = FAN_ALLOW};
  (void)!::write(gate, &r, sizeof r);
  ::close(event_fd);
}

}  // namespace

OpenGate::OpenGate(const std::filesystem::path& dir) : dir_(dir) {
  // FAN_CLASS_CONTENT allows permission events, and FAN_NONBLOCK makes read return at once so the
  // loop can poll against the deadline.
  fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
  if (fd_ < 0) {
    error_ = std::string("fanotify_init: ") + std::strerror(errno);
    return;
  }
  if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()) != 0) {
    error_ = std::string("fanotify_mark ") + dir.string() + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

OpenGate::~OpenGate() { Release(); }

bool OpenGate::WaitAndHold(const std::string& name, std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::filesystem::path wanted = dir_ / name;
  for (;;) {
    alignas(fanotify_event_metadata) char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    auto* e = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (ssize_t len = n; n > 0 && FAN_EVENT_OK(e, len); e = FAN_EVENT_NEXT(e, len)) {
      if (e->fd < 0) continue;
      std::error_code ec;
      // Each event's descriptor is turned back into a path through /proc/self/fd; only the first
      // exact match with dir_/name is held, and later opens of it are allowed like any other.
      const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(e->fd), ec);
      if (held_ < 0 && !ec && path == wanted) {
        held_ = e->fd;
        continue;
      }
      Answer(fd_, e->fd);
    }
    if (held_ >= 0) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, int(left.count()));
  }
}

void OpenGate::Release() {
  if (fd_ < 0) return;
  if (held_ >= 0) Answer(fd_, held_);
  held_ = -1;
  // Closing the group lets every open still waiting on it go.
  ::close(fd_);
  fd_ = -1;
}

}  // namespace parlox::test

/*
 * Watches one directory for file opens through a non-blocking inotify descriptor. The constructor
 * opens the descriptor and adds the watch, WaitForOpen drains the queued events and then polls for
 * more until its deadline, and the destructor closes the descriptor.
 */
#include "support/open_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace parlox::test {

OpenWatch::OpenWatch(const std::filesystem::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool OpenWatch::WaitForOpen(const std::string& name, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    alignas(inotify_event) char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    for (ssize_t off = 0; n > 0 && off < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
      if (e->len > 0 && name == e->name) return true;
      // Each record is a fixed header followed by a name padded to len bytes, so this steps to the
      // next record in the buffer.
      off += ssize_t(sizeof(inotify_event) + e->len);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The check comes after draining, so an open already queued is found even when limit is zero.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    ::poll(&p, 1, int(left.count()));
  }
}

}  // namespace parlox::test

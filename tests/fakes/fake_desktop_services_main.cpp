// The fake tray watcher and notification server as a program of their own,
// for a session that runs the real desktop program (the memory benchmark, a
// manual run under Xvfb): serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>

#include "fakes/fake_desktop_bus.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so that only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  auto watcher = parlox::test::FakeStatusNotifierWatcher::Start();
  if (!watcher) {
    std::fprintf(stderr, "fake desktop services: %s\n", watcher.error().Message().c_str());
    return 1;
  }
  auto notifications = parlox::test::FakeNotificationServer::Start();
  if (!notifications) {
    std::fprintf(stderr, "fake desktop services: %s\n", notifications.error().Message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

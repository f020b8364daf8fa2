// The fake tray watcher and notification server as a program of their own,
// for a session that runs the real desktop program (the memory benchmark, a
// manual run under Xvfb): serves until SIGTERM or SIGINT.
//
//   fake_desktop_services                     both services
//   fake_desktop_services --notifications F   the notification server alone,
//       in a process a test can stop (SIGSTOP) as a server that hangs: it
//       writes {"ready":true} to F once it owns its name, then one JSON line
//       per toast shown ({"summary", "body", "desktop-entry"}).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/json.h"
#include "fakes/fake_desktop_bus.h"

namespace {

// Appends one line to the file and flushes it at once.
void AppendLine(std::FILE* f, const parlox::base::JSON& line) {
  const std::string text = parlox::base::DumpJSON(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace

int main(int argc, char** argv) {
  using parlox::test::FakeNotificationServer;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before any thread starts, so that only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const bool notifications_only = argc == 3 && std::strcmp(argv[1], "--notifications") == 0;
  std::unique_ptr<parlox::test::FakeStatusNotifierWatcher> watcher;
  if (!notifications_only) {
    auto started = parlox::test::FakeStatusNotifierWatcher::Start();
    if (!started) {
      std::fprintf(stderr, "fake desktop services: %s\n", started.error().Message().c_str());
      return 1;
    }
    watcher = std::move(*started);
  }
  std::FILE* record = nullptr;
  if (notifications_only) {
    record = std::fopen(argv[2], "a");
    if (record == nullptr) {
      std::fprintf(stderr, "fake desktop services: cannot open %s\n", argv[2]);
      return 1;
    }
  }
  auto notifications = FakeNotificationServer::Start([record](const FakeNotificationServer::Toast& toast) {
    if (record == nullptr) return;
    const auto entry = toast.hints.find("desktop-entry");
    AppendLine(record, {{"summary", toast.summary},
                        {"body", toast.body},
                        {"desktop-entry", entry == toast.hints.end() ? "" : entry->second}});
  });
  if (!notifications) {
    std::fprintf(stderr, "fake desktop services: %s\n", notifications.error().Message().c_str());
    return 1;
  }
  if (record != nullptr) AppendLine(record, {{"ready", true}});
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

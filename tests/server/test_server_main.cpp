// parlox_test_server --home <dir>: the local API service over a loopback
// listener, for browser tests. Opens the meeting store and the settings under
// the application directory <dir>, serves the real service on a free
// 127.0.0.1 port, prints "listening on http://127.0.0.1:<port>" and runs until
// SIGTERM or SIGINT. Requests must name the port in Host and may not come from
// another origin.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "httpd/guard.h"
#include "httpd/listener.h"
#include "test_server_app.h"

int main(int argc, char** argv) {
  std::string home;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (a.starts_with("--home=")) {
      home = a.substr(7);
    } else {
      std::fprintf(stderr, "usage: %s --home <dir>\n", argv[0]);
      return 2;
    }
  }
  if (home.empty()) {
    std::fprintf(stderr, "usage: %s --home <dir>\n", argv[0]);
    return 2;
  }

  // Signals are taken by sigwait below, never by a serving task.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto app = parlox::testserver::OpenApp(home);
  if (!app) {
    std::fprintf(stderr, "parlox_test_server: %s\n", app.error().Message().c_str());
    return 1;
  }
  auto listener = parlox::httpd::Listener::Bind({});
  if (!listener) {
    std::fprintf(stderr, "parlox_test_server: %s\n", listener.error().Message().c_str());
    return 1;
  }
  (*listener)->Serve(parlox::httpd::LoopbackGuard((*app)->handler, (*listener)->Port()));
  std::printf("listening on %s\n", (*listener)->URL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  (*listener)->Shutdown(std::chrono::seconds(5));
  (*app)->Close();
  return 0;
}

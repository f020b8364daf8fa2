// parlox_test_server --home <dir> [--fake-cloud]: the local API service over a loopback
// listener, for browser tests. Opens the meeting store and the settings under
// the application directory <dir>, serves the real service on a free
// 127.0.0.1 port, prints "listening on http://127.0.0.1:<port>" and runs until
// SIGTERM or SIGINT. Requests must name the port in Host and may not come from
// another origin. With --fake-cloud the cloud account talks to a fake cloud
// service in the process (it prints "fake cloud on <url>"; its e-mailed codes
// are listed at <url>/test/codes?email=..., the authenticator code is 246810;
// a POST to <url>/test/require-verification makes later sign-ups verify their
// address with an e-mailed code, one to <url>/test/resend-interval?seconds=N
// sets the wait before another code is e-mailed, one to
// <url>/test/drop-signup-answer makes the next sign-up's account and drops
// its answer; passwords containing "breached" are breached).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "httpd/guard.h"
#include "httpd/listener.h"
#include "test_server_app.h"

int main(int argc, char** argv) {
  std::string home;
  bool fake_cloud = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--fake-cloud") {
      fake_cloud = true;
    } else if (a == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else if (a.starts_with("--home=")) {
      home = a.substr(7);
    } else {
      std::fprintf(stderr, "usage: %s --home <dir> [--fake-cloud]\n", argv[0]);
      return 2;
    }
  }
  if (home.empty()) {
    std::fprintf(stderr, "usage: %s --home <dir> [--fake-cloud]\n", argv[0]);
    return 2;
  }

  // As the program does: its loopback endpoints serve at the hard limit of open descriptors.
  (void)parlox::base::fs::RaiseDescriptorLimit();
  // Signals are taken by sigwait below, never by a serving task.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string cloud_url;
  auto app = parlox::testserver::OpenApp(home, fake_cloud, &cloud_url);
  if (!app) {
    std::fprintf(stderr, "parlox_test_server: %s\n", app.error().Message().c_str());
    return 1;
  }
  auto listener = parlox::httpd::Listener::Bind({});
  if (!listener) {
    std::fprintf(stderr, "parlox_test_server: %s\n", listener.error().Message().c_str());
    return 1;
  }
  // Host and Origin are checked on each request's head, before its body is read.
  (*listener)->Serve((*app)->handler, parlox::httpd::LoopbackCheck((*listener)->Port()));
  if (!cloud_url.empty()) std::printf("fake cloud on %s\n", cloud_url.c_str());
  std::printf("listening on %s\n", (*listener)->URL().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  (*listener)->Shutdown(std::chrono::seconds(5));
  (*app)->Close();
  return 0;
}

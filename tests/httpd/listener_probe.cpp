// The loopback listener in a process of its own, for tests that hold it under
// resource limits: it prints its port on a line, then serves until its
// standard input closes. Routes: GET /healthz, and GET /hold?ms=N, answered
// after N milliseconds.
//
// With --heap-reserve it first grows its heap by 32 MiB and keeps it, with one
// malloc arena for every thread: a test that then limits its address space
// leaves the heap what it needs and runs short only of new thread stacks.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/json.h"
#include "httpd/http.h"
#include "httpd/json_io.h"
#include "httpd/listener.h"
#include "httpd/router.h"

int main(int argc, char** argv) {
  using namespace parlox::httpd;
  if (argc > 1 && std::strcmp(argv[1], "--heap-reserve") == 0) {
    constexpr size_t kReserve = 32 << 20;
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    void* reserve = std::malloc(kReserve);
    std::memset(reserve, 0, kReserve);
    std::free(reserve);
  }
  Router router;
  router.Handle("GET /healthz", [](ResponseWriter& w, Request&) {
    WriteJSON(w, 200, parlox::base::JSON{{"ok", true}});
  });
  router.Handle("GET /hold", [](ResponseWriter& w, Request& r) {
    r.Context()->WaitFor(std::chrono::milliseconds(std::stoi(r.URLQuery().Value("ms"))));
    WriteJSON(w, 200, parlox::base::JSON{{"held", true}});
  });
  auto listener = Listener::Start(router.AsHandler());
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().Message().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>((*listener)->Port()));
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  (*listener)->Shutdown(std::chrono::seconds(1));
  return 0;
}

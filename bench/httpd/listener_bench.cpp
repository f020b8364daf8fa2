// The loopback listener under many connections:
//   BM_IdleConnections: what 1,000 (and 5,000) resting keep-alive connections
//     hold: threads and resident memory, per 1,000 connections and per
//     connection (goal: at most 64 KiB each).
//   BM_HealthzUnderLoad: how long a new client waits for /healthz (connect,
//     request, whole answer) while 5,000 resting connections and 100 slow
//     clients trickling their heads are open (goal: at most 50 ms).
// The listener runs with its own default limits.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "httpd/http.h"
#include "httpd/json_io.h"
#include "httpd/listener.h"
#include "httpd/router.h"

namespace parlox::httpd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHealthz = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Room for both ends of every connection in this one process.
void RaiseDescriptorLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

long StatusField(std::string_view name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return 0;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads one whole answer of /healthz (its length is known once the head is in).
bool ReadAnswer(int fd) {
  std::string got;
  char buf[1024];
  for (;;) {
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos) {
      auto cl = got.find("Content-Length: ");
      if (cl != std::string::npos && got.size() >= end + 4 + std::stoul(got.substr(cl + 16))) return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

struct Service {
  Router router;
  std::unique_ptr<Listener> listener;
  Service() {
    router.Handle("GET /healthz", [](ResponseWriter& w, Request&) { WriteJSON(w, 200, base::JSON{{"ok", true}}); });
    listener = std::move(*Listener::Start(router.AsHandler()));
  }
};

// Opens n connections, each answered once and then left resting.
std::vector<int> OpenResting(uint16_t port, int n) {
  std::vector<int> fds;
  constexpr int kBatch = 200;
  for (int start = 0; start < n; start += kBatch) {
    const int end = std::min(n, start + kBatch);
    for (int i = start; i < end; ++i) {
      const int fd = Connect(port);
      if (fd < 0) break;
      ::send(fd, kHealthz.data(), kHealthz.size(), MSG_NOSIGNAL);
      fds.push_back(fd);
    }
    for (size_t i = static_cast<size_t>(start); i < fds.size(); ++i) ReadAnswer(fds[i]);
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

void BM_IdleConnections(benchmark::State& state) {
  RaiseDescriptorLimit();
  const int n = static_cast<int>(state.range(0));
  Service s;
  // One connection first, so the worker and the buffers of a first request are not counted.
  auto warm = OpenResting(s.listener->Port(), 1);
  const long threads0 = StatusField("Threads:");
  const long rss0 = StatusField("VmRSS:");
  std::vector<int> fds;
  for (auto _ : state) {
    fds = OpenResting(s.listener->Port(), n);
  }
  const long threads = StatusField("Threads:") - threads0;
  const long rss_kib = StatusField("VmRSS:") - rss0;
  state.counters["open"] = static_cast<double>(fds.size());
  state.counters["threads_added"] = static_cast<double>(threads);
  state.counters["threads_per_1000"] = static_cast<double>(threads) * 1000.0 / n;
  state.counters["rss_kib_per_1000"] = static_cast<double>(rss_kib) * 1000.0 / n;
  state.counters["kib_per_conn"] = static_cast<double>(rss_kib) / n;
  CloseAll(fds);
  CloseAll(warm);
}
BENCHMARK(BM_IdleConnections)->Arg(1000)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HealthzUnderLoad(benchmark::State& state) {
  RaiseDescriptorLimit();
  Service s;
  const uint16_t port = s.listener->Port();
  auto resting = OpenResting(port, 5000);
  std::vector<int> slow;
  for (int i = 0; i < 100; ++i) {
    if (int fd = Connect(port); fd >= 0) slow.push_back(fd);
  }
  // The slow clients send their heads a byte every 100 ms, each from its own point.
  std::jthread trickle([&slow](std::stop_token stop) {
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n";
    for (size_t at = 0; !stop.stop_requested() && at < head.size() - 1; ++at) {
      for (int fd : slow) ::send(fd, head.data() + at, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<double> waits;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int fd = Connect(port);
    const bool ok = fd >= 0 && ::send(fd, kHealthz.data(), kHealthz.size(), MSG_NOSIGNAL) > 0 && ReadAnswer(fd);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("/healthz was not answered");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    waits.push_back(ms);
  }
  trickle.request_stop();
  trickle.join();
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    state.counters["median_ms"] = waits[waits.size() / 2];
    state.counters["p99_ms"] = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
    state.counters["max_ms"] = waits.back();
  }
  state.counters["resting"] = static_cast<double>(resting.size());
  state.counters["slow"] = static_cast<double>(slow.size());
  CloseAll(slow);
  CloseAll(resting);
}
BENCHMARK(BM_HealthzUnderLoad)->Iterations(500)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace parlox::httpd

BENCHMARK_MAIN();

// The listener in a process of its own, flooded with connections while its
// descriptors or its address space are limited (prlimit): the process lives,
// does not spin while it cannot accept, serves the connections it holds, and
// serves new clients once the flood ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "raw_client.h"
#include "support/build_paths.h"
#include "support/wait.h"

namespace parlox::httpd {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;
using testing::ReadAnswer;

constexpr std::string_view kHealthz = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";

// listener_probe as a child process; its standard input closing ends it.
class Probe {
 public:
  explicit Probe(const char* arg = nullptr) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(test::build::kListenerProbe, test::build::kListenerProbe, arg, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    port_ = static_cast<uint16_t>(std::atoi(line.c_str()));
  }
  ~Probe() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ <= 0) return;
    if (!test::WaitUntil([&] { return !Alive(); })) ::kill(pid_, SIGKILL);
    if (!exited_) ::waitpid(pid_, &status_, 0);
  }

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  bool Alive() {
    if (!exited_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // How the process ended, for a failure's message.
  std::string Ended() const {
    if (!exited_) return "running";
    if (WIFSIGNALED(status_)) return fmt::format("killed by signal {}", WTERMSIG(status_));
    return fmt::format("exited with status {}", WEXITSTATUS(status_));
  }
  bool Limit(__rlimit_resource resource, rlim_t value) {
    const rlimit r{value, value};
    return ::prlimit(pid_, resource, &r, nullptr) == 0;
  }
  // Processor time used so far (user and system).
  std::chrono::milliseconds CPUTime() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
  }
  long Status(std::string_view field) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = 0;
  bool exited_ = false;
  uint16_t port_ = 0;
};

// Connections the kernel holds for the listener on 127.0.0.1:port until it
// accepts them (a listening socket's receive queue in /proc/net/tcp); none
// when there is no such listener.
std::optional<size_t> AcceptQueue(uint16_t port) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::getline(f, line);  // the header
  const std::string local = fmt::format("0100007F:{:04X}", port);
  while (std::getline(f, line)) {
    std::istringstream fields(line);
    std::string slot, at, peer, state, queues;
    fields >> slot >> at >> peer >> state >> queues;
    if (at != local || state != "0A") continue;  // 0A: listening
    return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return std::nullopt;
}

bool Healthy(RawConn& c) {
  if (!c.Send(kHealthz)) return false;
  auto a = ReadAnswer(c);
  return a && a->status == 200;
}

// Out of descriptors while idle connections (clients that opened one and
// send nothing, several times as many as the process may hold) take every
// one it may have: accepting waits rather than spins, a connection already
// served is served all along, a new client is answered at once, the oldest
// idle connections giving way to newer ones, and new clients are served
// once the flood ends.
TEST(ListenerFlood, OutOfDescriptors) {
  struct Case {
    const char* name;
    rlim_t descriptors;
    int flood;
  } cases[] = {
      {"64 descriptors, 400 idle connections", 64, 400},
      {"the desktop's usual 1024 descriptors, 3000 idle connections", 1024, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    ASSERT_NE(p.Port(), 0);
    ASSERT_TRUE(p.Limit(RLIMIT_NOFILE, c.descriptors));
    RawConn held(p.Port());
    ASSERT_TRUE(Healthy(held));
    std::vector<std::unique_ptr<RawConn>> flood;
    for (int i = 0; i < c.flood; ++i) {
      flood.push_back(std::make_unique<RawConn>(p.Port()));
      ASSERT_TRUE(flood.back()->Ok()) << "connection " << i;
    }
    // Every connection waiting is taken, an idle one giving way to each.
    ASSERT_TRUE(test::WaitUntil([&] { return AcceptQueue(p.Port()) == std::optional<size_t>(0); }))
        << AcceptQueue(p.Port()).value_or(0) << " connections are never taken";
    const auto cpu0 = p.CPUTime();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(Healthy(held)) << "a held connection is served during the flood";
      std::this_thread::sleep_for(300ms);
    }
    const auto cpu = p.CPUTime() - cpu0;
    EXPECT_LT(cpu, 500ms) << "processor time over 1.5 s of flood: accepting must not spin";
    {
      RawConn fresh(p.Port());
      ASSERT_TRUE(fresh.Send(kHealthz));
      auto a = ReadAnswer(fresh);
      ASSERT_TRUE(a.has_value()) << "a new client waits behind the idle connections";
      EXPECT_EQ(a->status, 200);
    }
    EXPECT_TRUE(Healthy(held)) << "the connection served before the flood was dropped";
    flood.clear();
    EXPECT_TRUE(test::WaitUntil([&] {
      RawConn fresh(p.Port());
      return Healthy(fresh);
    }));
    EXPECT_TRUE(p.Alive()) << p.Ended();
  }
}

// New threads cannot be had beyond two (the probe holds a heap of its own
// beside the limit): the requests of 400 connections at once are all
// answered, by the workers there are or with 503 when there is none, and the
// process lives on and serves the next client.
TEST(ListenerFlood, OutOfAddressSpace) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's shadow memory does not run under an address-space limit";
#else
  Probe p("--heap-reserve");
  ASSERT_NE(p.Port(), 0);
  // Room for two more thread stacks of 8 MiB.
  const long vm = p.Status("VmSize:");
  ASSERT_GT(vm, 0);
  ASSERT_TRUE(p.Limit(RLIMIT_AS, static_cast<rlim_t>(vm + 20 * 1024) * 1024));
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 400; ++i) {
    flood.push_back(std::make_unique<RawConn>(p.Port()));
    ASSERT_TRUE(flood.back()->Send("GET /hold?ms=20 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  int ok = 0, refused = 0;
  for (auto& c : flood) {
    auto a = ReadAnswer(*c);
    ASSERT_TRUE(a.has_value()) << "every request is answered";
    if (a->status == 200) ++ok;
    if (a->status == 503) ++refused;
  }
  EXPECT_EQ(ok + refused, 400);
  EXPECT_GT(ok, 0);
  EXPECT_LT(p.Status("Threads:"), 1 + 2 + 64) << "the limit kept the workers below their cap";
  ASSERT_TRUE(p.Alive()) << p.Ended();
  flood.clear();
  RawConn fresh(p.Port());
  EXPECT_TRUE(Healthy(fresh));
  EXPECT_TRUE(p.Alive()) << p.Ended();
#endif
}

}  // namespace
}  // namespace parlox::httpd

#include "shell/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace parlox::shell {
namespace {

struct Received {
  std::mutex mu;
  std::vector<HandOver> got;
  void Add(const HandOver& h) {
    std::lock_guard lock(mu);
    got.push_back(h);
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(Instance, SecondStartHandsItsArgumentsAndDirectoryOver) {
  test::TempDir home("instance");
  auto primary = ClaimInstance(home.Path().string(), {});
  ASSERT_TRUE(primary) << primary.error().Message();
  ASSERT_NE(*primary, nullptr);
  Received received;
  (*primary)->OnHandOver([&](const HandOver& h) { received.Add(h); });

  struct Case {
    HandOver sent;
  } cases[] = {
      {{{"parlox://meeting/ab12"}, "/home/someone"}},
      {{{}, "/"}},
      {{{"--autostart", "line\nfeed \"quoted\" ünïcode"}, "/tmp/a b"}},
  };
  for (const auto& c : cases) {
    auto second = ClaimInstance(home.Path().string(), c.sent);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(*second, nullptr);  // handed over
  }
  // The running program answers as soon as it has the texts, then acts on them.
  ASSERT_TRUE(test::WaitUntil([&] { return received.Size() == std::size(cases); }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(received.got[i].args, cases[i].sent.args);
    EXPECT_EQ(received.got[i].cwd, cases[i].sent.cwd);
  }
}

TEST(Instance, HandOverWithoutAReceiverIsAnsweredAndDropped) {
  test::TempDir home("instance");
  auto primary = ClaimInstance(home.Path().string(), {});
  ASSERT_TRUE(primary && *primary);
  auto second = ClaimInstance(home.Path().string(), {{"parlox://meeting/ab"}, "/"});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, nullptr);
}

TEST(Instance, AQuittingPrimaryIsWaitedForAndThenReplaced) {
  test::TempDir home("instance");
  auto primary = ClaimInstance(home.Path().string(), {});
  ASSERT_TRUE(primary && *primary);
  Received received;
  test::Notification asked;
  std::atomic<bool> quitting = true;
  // The shell's quitting flag is asked at the hand-over: set, the start waits.
  (*primary)->OnHandOver([&](const HandOver& h) { received.Add(h); },
                         [&] {
                           asked.Notify();
                           return quitting.load();
                         });
  base::Result<std::unique_ptr<Instance>> second = nullptr;
  std::jthread starting([&] { second = ClaimInstance(home.Path().string(), {{"x"}, "/"}); });
  ASSERT_TRUE(asked.WaitFor());
  (*primary)->Quit();  // and then for good: no hand-over is taken any more
  primary->reset();
  starting.join();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_NE(*second, nullptr) << "the start handed over to a program that was quitting";
  EXPECT_EQ(received.Size(), 0u);

  // A primary that stays on its way out too long: the start says so.
  (*second)->Quit();
  auto impatient =
      ClaimInstance(home.Path().string(), {}, std::chrono::milliseconds(100), std::chrono::milliseconds(300));
  ASSERT_FALSE(impatient);
  EXPECT_EQ(impatient.error().Message(), "another Parlox is still quitting after 300 ms");
}

TEST(Instance, TwoStartsAtOnceGiveOnePrimary) {
  test::TempDir home("instance");
  constexpr int kStarts = 6;
  std::atomic<int> primaries = 0;
  std::atomic<int> handed = 0;
  Received received;
  std::vector<std::unique_ptr<Instance>> kept(kStarts);
  {
    std::vector<std::jthread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        auto got = ClaimInstance(home.Path().string(), {{std::to_string(i)}, "/"});
        ASSERT_TRUE(got) << got.error().Message();
        if (*got) {
          (*got)->OnHandOver([&](const HandOver& h) { received.Add(h); });
          kept[i] = std::move(*got);
          ++primaries;
        } else {
          ++handed;
        }
      });
    }
  }
  EXPECT_EQ(primaries, 1);
  EXPECT_EQ(handed, kStarts - 1);
  // A hand-over that arrived before the receiver was set is dropped, never lost in a queue.
  EXPECT_LE(received.Size(), static_cast<size_t>(kStarts - 1));
}

TEST(Instance, ACrashedPrimaryLeavesNoStaleLock) {
  test::TempDir home("instance");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A primary as the kernel sees it: the lock held, the socket bound and
    // listening (plain system calls only, the child being a fork).
    const int lock_fd = ::open((home / "parlox.lock").c_str(), O_RDWR | O_CREAT, 0600);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (home / "parlox.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const bool held = lock_fd >= 0 && ::flock(lock_fd, LOCK_EX) == 0 && sock >= 0 &&
                      ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(sock, 1) == 0;
    const char ok = held ? '1' : '0';
    [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // The socket file is still there, the lock is not.
  EXPECT_TRUE(std::filesystem::exists(home / "parlox.sock"));
  auto next = ClaimInstance(home.Path().string(), {}, std::chrono::milliseconds(500));
  ASSERT_TRUE(next) << next.error().Message();
  ASSERT_NE(*next, nullptr);
  // And it serves hand-overs on the replaced socket.
  Received received;
  (*next)->OnHandOver([&](const HandOver& h) { received.Add(h); });
  auto second = ClaimInstance(home.Path().string(), {{"x"}, "/"});
  ASSERT_TRUE(second && !*second);
  EXPECT_TRUE(test::WaitUntil([&] { return received.Size() == 1; }));
}

TEST(Instance, WaitsForAPrimaryThatHoldsTheLockButDoesNotListenYet) {
  test::TempDir home("instance");
  // A primary between its lock and its socket: the lock alone.
  const int fd = ::open((home / "parlox.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  auto impatient = ClaimInstance(home.Path().string(), {}, std::chrono::milliseconds(100));
  ASSERT_FALSE(impatient);
  EXPECT_NE(impatient.error().Message().find("does not answer"), std::string::npos) << impatient.error().Message();

  // When that primary ends while a start waits, the start becomes the primary.
  std::jthread ender([fd] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the waiting start retries meanwhile
    ::close(fd);
  });
  auto waiting = ClaimInstance(home.Path().string(), {}, test::kPatience);
  ASSERT_TRUE(waiting) << waiting.error().Message();
  EXPECT_NE(*waiting, nullptr);
}

}  // namespace
}  // namespace parlox::shell

#include "desktop/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace parlox::desktop {
namespace {

// Runs a GLib main loop on this thread while `script` runs on another; the
// script quits the loop when it returns.
void WithLoop(const std::function<void(GMainLoop*)>& script) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  MainLoop::Begin();
  std::jthread other([&] {
    script(loop);
    g_main_loop_quit(loop);
  });
  g_main_loop_run(loop);
  MainLoop::End();
  other.join();
  g_main_loop_unref(loop);
}

TEST(MainLoop, CallsRunOnTheMainThreadInOrder) {
  const auto main_id = std::this_thread::get_id();
  std::vector<int> order;  // touched only on the main thread
  WithLoop([&](GMainLoop*) {
    EXPECT_FALSE(MainLoop::OnMainThread());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(MainLoop::Post([&order, i] { order.push_back(i); }));
    auto got = MainLoop::Call([&] {
      EXPECT_EQ(std::this_thread::get_id(), main_id);
      // Inline when already on the main thread.
      auto inner = MainLoop::Call([] { return 7; });
      return inner.value_or(0) + static_cast<int>(order.size());
    });
    EXPECT_EQ(got, 10);
    auto done = MainLoop::Call([] {});
    EXPECT_EQ(done, true);
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST(MainLoop, NothingRunsOrWaitsOnceTheLoopHasEnded) {
  // The main thread is busy (it does not iterate the loop) while a call queues,
  // then the loop ends with that call still queued.
  MainLoop::Begin();
  std::atomic<bool> ran = false;
  std::optional<int> late;
  std::jthread waiter([&] {
    late = MainLoop::Call([&] {
      ran = true;
      return 1;
    });
  });
  ASSERT_TRUE(test::WaitUntil([] { return MainLoop::Queued() == 1; }));
  MainLoop::End();
  waiter.join();
  EXPECT_FALSE(late.has_value());
  EXPECT_FALSE(ran);
  EXPECT_EQ(MainLoop::Queued(), 0u);
  EXPECT_FALSE(MainLoop::Post([] {}));
  EXPECT_FALSE(MainLoop::Call([] { return 1; }).has_value());
}

}  // namespace
}  // namespace parlox::desktop

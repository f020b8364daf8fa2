#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/wait.h"

namespace parlox::base {
namespace {

TEST(TaskGroup, StopCancelsEveryTaskAndWaitsForItsEnd) {
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(group.Spawn(nullptr, [&](const Ctx& ctx) {
        ctx->Wait();
        ended.fetch_add(1);
      }));
    }
    EXPECT_TRUE(test::WaitUntil([&] { return group.Running() == 3; }));
    group.Stop();
    EXPECT_EQ(ended.load(), 3) << "Stop returns after every task returned";
    EXPECT_EQ(group.Running(), 0u);
    EXPECT_FALSE(group.Spawn(nullptr, [&](const Ctx&) { ended.fetch_add(10); })) << "a stopped group starts nothing";
  }
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, TaskContextEndsWithItsParentAndTheGroupOutlivesNoTask) {
  auto parent = WithCancel(Background());
  test::Notification cancelled;
  std::atomic<bool> saw_parent_error{false};
  {
    TaskGroup group;
    group.Spawn(parent, [&](const Ctx& ctx) {
      ctx->Wait();
      saw_parent_error = ctx->Err()->SameAs(kErrCanceled);
      cancelled.Notify();
    });
    parent->Cancel();
    EXPECT_TRUE(cancelled.WaitFor());
    // A task that returned is joined by the next Spawn; the destructor joins the rest.
    EXPECT_TRUE(test::WaitUntil([&] { return group.Running() == 0; }));
    group.Spawn(nullptr, [](const Ctx& ctx) { ctx->Wait(); });
    EXPECT_EQ(group.Running(), 1u);
  }
  EXPECT_TRUE(saw_parent_error.load());
}

}  // namespace
}  // namespace parlox::base

/*
 * Tests the cancellation contexts and channels of base/context.h. Cancelling a context reaches
 * everything derived from it but never its parent. Deadlines end waits and carry their own error.
 * OnDone callbacks fire once. Channels block, drop or give up according to their capacity, Close
 * and the caller's context. Contexts are built by wrapping Background() in WithCancel or
 * WithTimeout, and each blocking channel call takes the context it must honour.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace parlox::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto parent = WithCancel(Background());
  auto child = WithCancel(parent);
  auto grandchild = WithTimeout(child, 1h);
  auto sibling = WithCancel(parent);
  child->Cancel();
  EXPECT_TRUE(child->Done());
  ASSERT_TRUE(grandchild->Err());
  EXPECT_EQ(grandchild->Err()->Message(), "context canceled");
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(sibling->Done());
  parent->Cancel();
  EXPECT_TRUE(sibling->Done());
  // Cancel on the root Background() context is expected to do nothing, since every other context
  // in the process may derive from it.
  Background()->Cancel();
  EXPECT_FALSE(Background()->Done());
}

TEST(Context, DeadlineEndsWaitsAndChildOfDoneParentIsDone) {
  auto ctx = WithTimeout(Background(), 30ms);
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(IsError(*ctx->Err(), kErrDeadlineExceeded));
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
  // A child made from an already-ended context starts out done, with the parent's deadline error
  // rather than a cancel error.
  auto late = WithCancel(ctx);
  EXPECT_TRUE(IsError(*late->Err(), kErrDeadlineExceeded));
  // The outer child asks for 1h yet still ends at about 20 ms, because a child cannot outlive its
  // parent's deadline.
  auto shorter_parent = WithTimeout(WithTimeout(Background(), 20ms), 1h);
  EXPECT_TRUE(shorter_parent->WaitFor(5s));
}

TEST(Context, OnDoneRunsOnceAndRegistrationCanBeDropped) {
  auto ctx = WithCancel(Background());
  std::atomic<int> fired{0}, dropped{0};
  auto keep = ctx->OnDone([&] { ++fired; });
  {
    // The handle goes out of scope here, which is expected to unregister the callback before
    // Cancel runs.
    auto gone = ctx->OnDone([&] { ++dropped; });
  }
  ctx->Cancel();
  ctx->Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  auto after = ctx->OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2) << "registering on a done context runs at once";
}

TEST(Channel, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(Background(), 7));
    sent = true;
  });
  // The 20 ms sleep gives the sender time to block; with no receiver yet, sent must still be
  // false.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(Background()), 7);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(ch.TrySend(1) && ch.TrySend(2)) << "an unbuffered channel holds at most one pending value";
}

TEST(Channel, BoundedDropsWithTrySendAndHonoursContext) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  auto ctx = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(ch.Send(ctx, 3)) << "a full channel gives up when the context ends";
  EXPECT_EQ(ch.Recv(Background()), 1);
  ch.Close();
  EXPECT_FALSE(ch.Send(Background(), 4));
  EXPECT_EQ(ch.Recv(Background()), 2) << "receivers drain after close";
  EXPECT_EQ(ch.Recv(Background()), std::nullopt);
  Channel<int> empty(1);
  auto c2 = WithCancel(Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    c2->Cancel();
  });
  EXPECT_EQ(empty.Recv(c2), std::nullopt);
  canceller.join();
  // A rendezvous send with no receiver times out after 10 ms, and TryRecv then checks that no
  // value was left behind.
  auto unsent = WithTimeout(Background(), 10ms);
  Channel<int> rendezvous(0);
  EXPECT_FALSE(rendezvous.Send(unsent, 9));
  EXPECT_EQ(rendezvous.TryRecv(), std::nullopt) << "a send that timed out is withdrawn";
}

}  // namespace
}  // namespace parlox::base

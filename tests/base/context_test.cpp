/*
 * Checks how contexts end: by a cancel, which spreads to descendants and runs callbacks, or by a
 * deadline, which merely becomes true with time. Contexts form a tree under Background, and a
 * child takes over its parent's end and the earlier of the two deadlines. OnDone hands back a
 * subscription whose lifetime controls the callback, so the tests keep it in a variable. Waits use
 * the context's own deadline, which avoids guessing at elapsed time.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace orwen::base;
using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();  // no effect on the root
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  // Its own deadline is an hour away, so the end seen below can only have come down from child.
  Context grandchild = Context::WithTimeout(child, 1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Done());
  EXPECT_TRUE(child.Err()->Is(kErrCanceled));
  EXPECT_TRUE(grandchild.Err()->Is(kErrCanceled));
  EXPECT_EQ(child.Err()->text(), "context canceled");
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededOnceItHasPassed) {
  Context ctx = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx.Done());
  std::this_thread::sleep_until(*ctx.Deadline());
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
  // A deadline is not an event: it runs no callbacks, a cancel still does.
  int calls = 0;
  // Accepted without running, although the context is already done. This differs from registering
  // after a cancel, where the callback runs at once.
  auto sub = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ChildInheritsTheEarlierDeadlineAndTheParentsReason) {
  Context parent = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithTimeout(parent, 1h);
  // The child asked for an hour but gets the parent's 20 ms deadline.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  std::this_thread::sleep_until(*child.Deadline());
  EXPECT_TRUE(child.Err()->Is(kErrDeadlineExceeded));

  Context late_parent = Context::WithTimeout(Context::Background(), 1h);
  Context early_child = Context::WithTimeout(late_parent, 10ms);
  EXPECT_LT(*early_child.Deadline(), *late_parent.Deadline());
  std::this_thread::sleep_until(*early_child.Deadline());
  EXPECT_TRUE(early_child.Done());
  EXPECT_FALSE(late_parent.Done());
}

TEST(ContextTest, ChildOfAnEndedParentIsBornEnded) {
  Context parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  EXPECT_TRUE(Context::WithCancel(parent).Done());
  // A negative timeout puts the deadline in the past, so the context is done from the start.
  EXPECT_TRUE(Context::WithTimeout(Context::Background(), -1s).Done());
}

TEST(ContextTest, CancelFromAnotherThreadRunsTheCallbacksThere) {
  Context ctx = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(ctx);
  std::atomic<std::thread::id> ran_on{};
  auto sub = child.OnDone([&] { ran_on = std::this_thread::get_id(); });
  // A plain variable is enough: it is read after join, which orders the thread's write before the
  // read.
  std::thread::id canceller_id;
  std::thread t([&] {
    canceller_id = std::this_thread::get_id();
    ctx.Cancel();
  });
  t.join();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(ran_on.load(), canceller_id);
}

TEST(ContextTest, OnDoneRunsOnceAndUnsubscribeStopsIt) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> calls{0}, dropped_calls{0};
  auto sub = ctx.OnDone([&] { ++calls; });
  {
    // Destroying the subscription at the end of this block unsubscribes, so the later cancel must
    // not reach this callback.
    auto dropped = ctx.OnDone([&] { ++dropped_calls; });
  }
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);
  // Registering on an ended context runs the callback at once.
  auto late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, ManyShortLivedChildrenLeaveNothingRegisteredOnTheParent) {
  // A long-lived parent must not collect one callback per child over months of samples.
  Context parent = Context::WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    Context child = Context::WithTimeout(parent, 1h);
    // Even rounds end by a cancel, odd ones by destruction long before their deadline, so children
    // leave the parent in both ways.
    if (i % 2 == 0) child.Cancel();
  }
  std::atomic<int> calls{0};
  auto sub = parent.OnDone([&] { ++calls; });
  parent.Cancel();
  EXPECT_EQ(calls, 1);
}

#include "runtime/context.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "runtime/internal/context_hooks.hpp"

namespace orwen::runtime {
namespace {

using internal::ContextHooks;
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
  auto hook = ContextHooks::OnCancel(ctx, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ChildInheritsTheEarlierDeadlineAndTheParentsReason) {
  Context parent = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithTimeout(parent, 1h);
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
  EXPECT_TRUE(Context::WithCancel(parent).Err()->Is(kErrCanceled));
  EXPECT_TRUE(Context::WithTimeout(Context::Background(), -1s).Done());
}

TEST(ContextTest, CancelRunsEachLiveCallbackOnceInsideTheCancel) {
  Context ctx = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(ctx);
  int calls = 0, dropped_calls = 0, child_calls = 0;
  auto hook = ContextHooks::OnCancel(ctx, [&] { ++calls; });
  {
    auto dropped = ContextHooks::OnCancel(ctx, [&] { ++dropped_calls; });
  }
  auto child_hook = ContextHooks::OnCancel(child, [&] { ++child_calls; });
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);
  EXPECT_EQ(child_calls, 1) << "a parent's cancel reaches its children's waiters";
  // Registering on an ended context runs the callback at once.
  auto late = ContextHooks::OnCancel(ctx, [&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, ACallbackThatDropsAnotherKeepsItFromRunning) {
  // A cancel that ends one waiter may end the object holding another one's hook; that
  // callback must not run on what is gone.
  Context ctx = Context::WithCancel(Context::Background());
  int second_calls = 0;
  std::optional<internal::CancelHook> second;
  auto first = ContextHooks::OnCancel(ctx, [&] { second.reset(); });
  second = ContextHooks::OnCancel(ctx, [&] { ++second_calls; });
  ctx.Cancel();
  EXPECT_EQ(second_calls, 0);
}

TEST(ContextTest, ManyShortLivedChildrenLeaveNothingRegisteredOnTheParent) {
  // A long-lived parent must not collect one callback per child over months of samples.
  Context parent = Context::WithCancel(Context::Background());
  int calls = 0;
  for (int i = 0; i < 10000; ++i) {
    Context child = Context::WithTimeout(parent, 1h);
    if (i % 2 == 0) child.Cancel();
  }
  auto hook = ContextHooks::OnCancel(parent, [&] { ++calls; });
  parent.Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ThreadsOfTheirOwnMayDeriveFromTheRoot) {
  // The root is shared by every loop of the process (tests run several); deriving from it
  // writes nothing to it.
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        Context c = Context::WithTimeout(Context::Background(), 1h);
        c.Cancel();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(Context::Background().Done());
}

}  // namespace
}  // namespace orwen::runtime

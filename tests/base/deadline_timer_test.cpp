// The shared deadline thread while the context it is waiting for goes away: it must neither
// read the removed entry (AddressSanitizer reports that in the sanitizer runs) nor lose track
// of the deadlines still pending.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/context.hpp"

namespace orwen::base {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTimerTest, EarliestContextDestroyedWhileTheTimerWaitsForIt) {
  for (int round = 0; round < 5; ++round) {
    {
      // Becomes the earliest deadline, so the timer thread sleeps until its time...
      Context far = Context::WithTimeout(Context::Background(), 1h);
      std::this_thread::sleep_for(10ms);
    }  // ...and its entry is removed here, under that sleep.
    // A new deadline wakes the thread, which must not look at the removed entry again.
    Context near = Context::WithTimeout(Context::Background(), 20ms);
    ASSERT_TRUE(near.WaitFor(5s)) << "round " << round;
    EXPECT_TRUE(near.Err()->Is(kErrDeadlineExceeded));
  }
}

}  // namespace
}  // namespace orwen::base

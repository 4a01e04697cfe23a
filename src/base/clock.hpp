#pragma once
// Time as the agent uses it: durations are signed 64-bit nanosecond counts, and a clock
// reading carries a wall-clock part (for "ts") and a monotonic part (for elapsed times).

#include <chrono>
#include <functional>

namespace orwen::base {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

struct Time {
  WallTime wall{};
  MonoTime mono{};
};

// Monotonic difference a - b.
inline Duration Since(const Time& a, const Time& b) {
  return std::chrono::duration_cast<Duration>(a.mono - b.mono);
}

using Clock = std::function<Time()>;

// The system clock: both readings taken now.
Time Now();

}  // namespace orwen::base

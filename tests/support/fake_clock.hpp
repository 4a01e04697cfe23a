#pragma once
// A clock the test moves by hand: both readings start at fixed points and move together, or
// the wall reading alone (as a clock adjustment would).

#include <chrono>
#include <mutex>

#include "base/clock.hpp"

namespace orwen::testing {

class FakeClock {
 public:
  FakeClock() {
    t_.wall = base::WallTime(std::chrono::seconds(1'700'000'000));
    t_.mono = base::MonoTime(std::chrono::hours(1));
  }
  base::Time Now() const {
    std::lock_guard lock(mu_);
    return t_;
  }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    t_.wall += std::chrono::duration_cast<base::WallTime::duration>(d);
    t_.mono += d;
  }
  void SetWall(base::WallTime w) {
    std::lock_guard lock(mu_);
    t_.wall = w;
  }
  // A base::Clock reading this clock; it must not outlive it.
  base::Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  base::Time t_;
};

}  // namespace orwen::testing

#pragma once
// A gate a blocking call in a test waits at, on another thread, until the test opens it: a
// stand-in for a read stuck in the kernel.

#include <condition_variable>
#include <mutex>

namespace orwen::testing {

class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // Waits until the gate opens or `limit` has passed.
  template <typename Duration>
  void WaitFor(Duration limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace orwen::testing

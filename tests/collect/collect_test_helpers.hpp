#pragma once
// Shared by the collector's tests: a clock the test moves by hand, and a logger that keeps its
// lines (without the time field) for inspection.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace orwen::collect::testing {

using namespace std::chrono_literals;

// Runs a coroutine to its end on an event loop of its own and returns its result.
template <typename T>
T Await(boost::asio::awaitable<T> task) {
  boost::asio::io_context loop;
  std::optional<T> out;
  boost::asio::co_spawn(loop, std::move(task), [&](const std::exception_ptr& e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  loop.run();
  return std::move(*out);
}

inline void Await(boost::asio::awaitable<void> task) {
  boost::asio::io_context loop;
  boost::asio::co_spawn(loop, std::move(task), [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  });
  loop.run();
}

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
  // Moves only the wall clock, as a clock adjustment would.
  void SetWall(base::WallTime w) {
    std::lock_guard lock(mu_);
    t_.wall = w;
  }
  base::Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  mutable std::mutex mu_;
  base::Time t_;
};

class CapturedLog {
 public:
  CapturedLog()
      : logger_(
            [this](std::string_view line) {
              std::lock_guard lock(mu_);
              std::string s(line);
              if (!s.empty() && s.back() == '\n') s.pop_back();
              // Drop "time=... " so lines compare without the current date.
              if (s.rfind("time=", 0) == 0) s.erase(0, s.find(' ') + 1);
              lines_.push_back(std::move(s));
            },
            base::Now) {}

  base::Logger* logger() { return &logger_; }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Returns the lines written since the previous call.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out(lines_.begin() + static_cast<std::ptrdiff_t>(taken_),
                                 lines_.end());
    taken_ = lines_.size();
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
  base::Logger logger_;
};

// A gate a fake source can block on, ignoring its context, until the test opens it.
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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace orwen::collect::testing

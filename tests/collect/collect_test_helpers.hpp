#pragma once
// Shared by the collector's tests: a logger that keeps its lines (without the time field) for
// inspection.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/log.hpp"

namespace orwen::collect::testing {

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

}  // namespace orwen::collect::testing

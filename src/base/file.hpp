#pragma once
// Small file helpers: an owned descriptor and whole-file reads with errors that name the path.

#include <unistd.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace orwen::base {

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and returns close's result, for callers that must know it (a write's last
  // error can surface there); the destructor then has nothing left to do.
  int Close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// The whole of a file; errors read "open <path>: <reason>" or "read <path>: <reason>" and keep
// the system error code.
Result<std::string> ReadFile(const std::string& path);

// What is left to read from `fd`, up to `limit` bytes; with `stop_at_newline` the read also
// stops after the chunk that holds the first line feed. Errors read "read <name>: <reason>".
Result<std::string> ReadAll(int fd, std::string_view name,
                            std::size_t limit = std::numeric_limits<std::size_t>::max(),
                            bool stop_at_newline = false);

// The first `limit` bytes of a file, or fewer when it is shorter; with `stop_at_newline` the
// read also stops after the chunk that holds the first line feed (the text may go beyond it).
Result<std::string> ReadFilePrefix(const std::string& path, std::size_t limit,
                                   bool stop_at_newline = false);

// Writes all of `data` to `fd`, resuming after partial writes and interruptions; the error
// reads "write <name>: <reason>".
Status WriteAll(int fd, std::string_view data, std::string_view name);

}  // namespace orwen::base

#include "base/file.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace orwen::base {

namespace {

// Whole files are read in large pieces. A read that stops at the first line wants only the
// start of the file; proc files generate their text per read, so a small piece is cheaper.
constexpr std::size_t kWholeFileChunk = 8192;
constexpr std::size_t kFirstLineChunk = 512;

}  // namespace

Result<std::string> ReadAll(int fd, std::string_view name, std::size_t limit,
                            bool stop_at_newline) {
  std::string out;
  char buf[kWholeFileChunk];
  const std::size_t chunk = stop_at_newline ? kFirstLineChunk : kWholeFileChunk;
  while (out.size() < limit) {
    const std::size_t want = std::min(chunk, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read " + std::string(name), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (stop_at_newline && std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) break;
  }
  return out;
}

Result<std::string> ReadFilePrefix(const std::string& path, std::size_t limit,
                                   bool stop_at_newline) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open " + path, errno));
  return ReadAll(fd.get(), path, limit, stop_at_newline);
}

Result<std::string> ReadFile(const std::string& path) {
  return ReadFilePrefix(path, std::numeric_limits<std::size_t>::max());
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write " + std::string(name), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orwen::base

#pragma once
// The agent's configuration file: KEY=value lines with SERVER (required), TOKEN, INTERVAL and
// IFACE_EXCLUDE, read once at start-up and never changed afterwards.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace orwen::config {

inline constexpr base::Duration kDefaultInterval = std::chrono::seconds(5);
inline constexpr base::Duration kMinInterval = std::chrono::seconds(3);
inline constexpr base::Duration kMaxInterval = std::chrono::seconds(60);
// A line with its terminator must fit in this many bytes.
inline constexpr std::size_t kMaxLineLen = 4096;
inline constexpr std::size_t kMaxTokenLen = 256;
inline constexpr std::size_t kMaxPatternLen = 32;
// The largest configuration file read: a real one holds a few short lines, and the bound keeps
// a mistaken path (a device, an endless pipe) from being read without end.
inline constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

struct Config {
  std::string server;
  std::string token;
  base::Duration interval = kDefaultInterval;
  // Interface-name patterns to leave out; Parse fills in the default list when the file names
  // none.
  std::vector<std::string> iface_exclude;

  // Applies one key and its value, or refuses them (the message carries no line number).
  base::Status Apply(std::string_view key, std::string_view value);
};

// Reads and checks the file at `path`. An open failure is the system's error (naming the path);
// any later failure is "<path>: <reason>".
base::Result<Config> Load(const std::string& path);

// The whole format and all checks, on the text of a file.
base::Result<Config> Parse(std::string_view text);

// The IFACE_EXCLUDE value as a pattern list (empty value: empty list).
base::Result<std::vector<std::string>> ParsePatterns(std::string_view value);

}  // namespace orwen::config

#pragma once
// The agent's configuration file: KEY=value lines with SERVER (required), TOKEN, INTERVAL and
// IFACE_EXCLUDE, read once at start-up and never changed afterwards.

#include <chrono>
#include <cstddef>
#include <istream>
#include <memory>
#include <span>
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

using PatternList = std::vector<std::string>;

struct Config {
  std::string server;
  std::string token;
  base::Duration interval = kDefaultInterval;
  // Interface-name patterns to leave out. Without IFACE_EXCLUDE this points at the shared
  // ifacefilter::DefaultExclude (not owned, never copied); never null.
  std::shared_ptr<const PatternList> iface_exclude = NoPatterns();

  std::span<const std::string> ExcludePatterns() const { return *iface_exclude; }

  // Applies one key and its value, or refuses them (the message carries no line number).
  base::Status set(std::string_view key, std::string_view value);

 private:
  static std::shared_ptr<const PatternList> NoPatterns();
};

// A source of bytes for Parse: fills `buf` and returns how many bytes it wrote, 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<std::size_t> Read(std::span<char> buf) = 0;
};

// Reads and checks the file at `path`. An open failure is the platform's error (naming the
// path); a parse failure is "<path>: <reason>".
base::Result<Config> Load(const std::string& path);

// The whole format and all checks; the reader is not closed.
base::Result<Config> Parse(Reader& r);
base::Result<Config> Parse(std::istream& in);

// The IFACE_EXCLUDE value as a pattern list (empty value: empty list).
base::Result<PatternList> ParsePatterns(std::string_view value);

}  // namespace orwen::config

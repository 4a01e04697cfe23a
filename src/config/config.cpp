#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>

#include "config/server_address.hpp"
#include "base/format.hpp"
#include "protocol/ifacefilter.hpp"

namespace orwen::config {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr std::int64_t kMinSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(kMinInterval).count();
constexpr std::int64_t kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(kMaxInterval).count();

bool PrintableAscii(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

std::string LineMessage(std::size_t line) { return "line " + std::to_string(line) + ": "; }

// Base-10 int64 with an optional sign, at least one digit and nothing else.
bool ParseInt64(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  constexpr std::uint64_t kMaxPositive = INT64_MAX;
  if (negative) {
    if (magnitude > kMaxPositive + 1) return false;
    out = magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    if (magnitude > kMaxPositive) return false;
    out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// Reads a stream into lines: each line with its terminator must fit in maxLineLen bytes, so a
// line may hold at most maxLineLen - 1 bytes before its "\n" (a "\r" before it counts).
class LineReader {
 public:
  explicit LineReader(Reader& r) : r_(r) { line_.reserve(1024); }

  enum class Outcome { kLine, kEnd, kTooLong, kError };

  Outcome Next(std::string_view& line) {
    line_.clear();
    for (;;) {
      if (pos_ == len_) {
        if (eof_) {
          // A last line without terminator still counts; nothing after a final "\n" does.
          if (line_.empty()) return Outcome::kEnd;
          line = DropCr(line_);
          return Outcome::kLine;
        }
        auto n = r_.Read(buf_);
        if (!n) {
          err_ = n.error();
          return Outcome::kError;
        }
        if (*n == 0) {
          eof_ = true;
          continue;
        }
        pos_ = 0;
        len_ = *n;
      }
      const char c = buf_[pos_++];
      if (c == '\n') {
        line = DropCr(line_);
        return Outcome::kLine;
      }
      if (line_.size() == kMaxLineLen - 1) return Outcome::kTooLong;
      line_.push_back(c);
    }
  }

  const Error& error() const { return *err_; }

 private:
  static std::string_view DropCr(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }

  Reader& r_;
  std::string line_;
  char buf_[1024];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

class StreamReader final : public Reader {
 public:
  explicit StreamReader(std::istream& in) : in_(in) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    in_.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) return Fail("read error");
    return n;
  }

 private:
  std::istream& in_;
};

// Closes the descriptor on every path; a failure to close a file only read is of no interest.
class FileReader final : public Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(base::SystemError("read " + path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::shared_ptr<const PatternList> Config::NoPatterns() {
  static const PatternList kEmpty;
  return std::shared_ptr<const PatternList>(std::shared_ptr<const PatternList>(), &kEmpty);
}

Result<PatternList> ParsePatterns(std::string_view value) {
  PatternList out;
  if (value.empty()) return out;
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view pattern = base::TrimSpace(value.substr(0, comma));
    if (pattern.empty()) return Fail("IFACE_EXCLUDE contains an empty pattern");
    if (pattern.size() > kMaxPatternLen) {
      return Fail("IFACE_EXCLUDE pattern " + base::Quote(pattern) + " is longer than " +
                  std::to_string(kMaxPatternLen) + " characters");
    }
    if (!PrintableAscii(pattern)) {
      return Fail("IFACE_EXCLUDE pattern " + base::Quote(pattern) +
                  " must be printable ASCII without spaces");
    }
    out.emplace_back(pattern);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

Status Config::set(std::string_view key, std::string_view value) {
  if (key == "TOKEN") {
    if (value.size() > kMaxTokenLen) {
      return Fail("TOKEN longer than " + std::to_string(kMaxTokenLen) + " characters");
    }
    if (!PrintableAscii(value)) return Fail("TOKEN must be printable ASCII without spaces");
    token = value;
    return {};
  }
  if (key == "SERVER") {
    if (auto st = ValidateServer(value); !st) return st;
    server = value;
    return {};
  }
  if (key == "INTERVAL") {
    std::int64_t seconds = 0;
    if (!ParseInt64(value, seconds)) {
      return Fail("INTERVAL must be a whole number of seconds, got " + base::Quote(value));
    }
    if (seconds < kMinSeconds || seconds > kMaxSeconds) {
      return Fail("INTERVAL must be between " + std::to_string(kMinSeconds) + " and " +
                  std::to_string(kMaxSeconds) + " seconds, got " + std::to_string(seconds));
    }
    interval = std::chrono::seconds(seconds);
    return {};
  }
  if (key == "IFACE_EXCLUDE") {
    auto patterns = ParsePatterns(value);
    if (!patterns) return Fail(patterns.error());
    iface_exclude = std::make_shared<const PatternList>(std::move(*patterns));
    return {};
  }
  return Fail("unknown key " + base::Quote(key));
}

Result<Config> Parse(Reader& r) {
  Config cfg;
  std::set<std::string, std::less<>> seen;
  LineReader lines(r);
  std::size_t number = 0;
  for (;;) {
    std::string_view raw;
    const auto outcome = lines.Next(raw);
    if (outcome == LineReader::Outcome::kEnd) break;
    if (outcome == LineReader::Outcome::kError) return Fail(lines.error());
    ++number;
    if (outcome == LineReader::Outcome::kTooLong) {
      return Fail(LineMessage(number) + "line longer than " + std::to_string(kMaxLineLen) +
                  " bytes");
    }
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;

    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(LineMessage(number) + "expected KEY=value");
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    const std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (seen.contains(key)) {
      return Fail(LineMessage(number) + "duplicate key " + base::Quote(key));
    }
    seen.emplace(key);
    if (auto st = cfg.set(key, value); !st) {
      return Fail(Error::Wrap(LineMessage(number), st.error()));
    }
  }
  if (!seen.contains("SERVER")) return Fail("missing required key SERVER");
  if (!seen.contains("IFACE_EXCLUDE")) {
    // The shared default list, referred to rather than copied; it lives as long as the program.
    cfg.iface_exclude = std::shared_ptr<const PatternList>(std::shared_ptr<const PatternList>(),
                                                          &protocol::ifacefilter::kDefaultExclude);
  }
  return cfg;
}

Result<Config> Parse(std::istream& in) {
  StreamReader r(in);
  return Parse(r);
}

Result<Config> Load(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::SystemError("open " + path, errno));
  FileReader r(fd, path);
  auto cfg = Parse(r);
  if (!cfg) return Fail(Error::Wrap(path + ": ", cfg.error()));
  return cfg;
}

}  // namespace orwen::config

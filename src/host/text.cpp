// Paths, host roots, line and field splitting, number parsing and whole-file reads.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.hpp"
#include "host/internal/parse.hpp"
#include "base/file.hpp"

namespace orwen::host {

using base::Error;
using base::Fail;
using base::Quote;
using base::Result;

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string RootFromEnv(const char* name, std::string_view fallback, std::string_view rel) {
  const char* value = std::getenv(name);
  std::string_view root = (value != nullptr && *value != '\0') ? value : fallback;
  return JoinPath(root, rel);
}

Error InvalidNumber(std::string_view s) { return Error("invalid number " + Quote(s)); }
Error NumberOutOfRange(std::string_view s) { return Error("number out of range " + Quote(s)); }

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : SplitAll(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) out.push_back(rooted ? '/' : '.');
  return out;
}

std::string JoinPath(std::string_view root, std::string_view rel) {
  if (root.empty() && rel.empty()) return "";
  if (root.empty()) return CleanPath(rel);
  if (rel.empty()) return CleanPath(root);
  std::string joined(root);
  joined += '/';
  joined += rel;
  return CleanPath(joined);
}

std::string HostProc(std::string_view rel) { return RootFromEnv("HOST_PROC", "/proc", rel); }
std::string HostSys(std::string_view rel) { return RootFromEnv("HOST_SYS", "/sys", rel); }
std::string HostEtc(std::string_view rel) { return RootFromEnv("HOST_ETC", "/etc", rel); }
std::string HostRoot(std::string_view rel) { return RootFromEnv("HOST_ROOT", "/", rel); }

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
}

Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits) {
  std::string_view digits = s;
  if (base == 0) {
    base = 10;
    if (digits.size() > 1 && digits[0] == '0') {
      const char p = static_cast<char>(digits[1] | 0x20);
      if (p == 'x') {
        base = 16, digits.remove_prefix(2);
      } else if (p == 'o') {
        base = 8, digits.remove_prefix(2);
      } else if (p == 'b') {
        base = 2, digits.remove_prefix(2);
      } else {
        base = 8, digits.remove_prefix(1);
      }
    }
  }
  if (digits.empty()) return Fail(InvalidNumber(s));
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value, base);
  if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail(InvalidNumber(s));
  }
  if (ec == std::errc::result_out_of_range ||
      (bits < 64 && value > (std::uint64_t{1} << bits) - 1)) {
    return Fail(NumberOutOfRange(s));
  }
  return value;
}

Result<std::int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return Fail(InvalidNumber(s));
  Result<std::uint64_t> magnitude = ParseUint(digits, 10, 64);
  if (!magnitude) {
    return Fail(magnitude.error().text().starts_with("invalid") ? InvalidNumber(s)
                                                                : NumberOutOfRange(s));
  }
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // |min| of the signed range
  if (negative ? *magnitude > limit : *magnitude >= limit) return Fail(NumberOutOfRange(s));
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view text = s;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.size() != s.size() && (text.empty() || text[0] == '+' || text[0] == '-')) {
    return Fail(InvalidNumber(s));
  }
  if (text.empty()) return Fail(InvalidNumber(s));
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Fail(InvalidNumber(s));
  }
  if (ec == std::errc::result_out_of_range) return Fail(NumberOutOfRange(s));
  return value;
}


}  // namespace orwen::host

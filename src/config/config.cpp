/*
 * Turns configuration text into a checked Config and stops at the first fault. Load reads a
 * bounded amount of the file and hands it to Parse, which walks the lines, refuses repeated keys
 * and passes each pair to Config::Apply, where the value is judged and stored. Each layer adds its
 * own part of the message: Apply gives the reason, Parse the line number, Load the path. What
 * depends on the whole text, the required SERVER and the default exclusion list, is settled only
 * after the last line.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "config/server_address.hpp"
#include "ifacefilter/ifacefilter.hpp"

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

// The range leaves out the space (0x20), control characters, DEL and the bytes of non-ASCII
// characters. An empty text passes, so an empty TOKEN is accepted.
bool PrintableAscii(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

std::string LineMessage(std::size_t line) { return "line " + std::to_string(line) + ": "; }

}  // namespace

// Each piece is trimmed before it is checked, so "lo, veth*" gives "lo" and "veth*". A trailing
// comma is an error: after "lo," the empty rest is still examined as a pattern.
Result<std::vector<std::string>> ParsePatterns(std::string_view value) {
  std::vector<std::string> out;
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

// Keys match case-sensitively. A field is assigned only once its value has passed, so a refused
// value leaves the Config as it was.
Status Config::Apply(std::string_view key, std::string_view value) {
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
    const Result<std::int64_t> parsed = base::ParseInt(value);
    if (!parsed) {
      return Fail("INTERVAL must be a whole number of seconds, got " + base::Quote(value));
    }
    const std::int64_t seconds = *parsed;
    // Checked on the plain number, before the conversion to base::Duration, where a huge count
    // could overflow a finer unit.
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
    iface_exclude = std::move(*patterns);
    return {};
  }
  return Fail("unknown key " + base::Quote(key));
}

Result<Config> Parse(std::string_view text) {
  Config cfg;
  std::set<std::string, std::less<>> seen;
  std::size_t number = 0;
  while (!text.empty()) {
    // A last line without a line feed counts; nothing after a final line feed does.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view raw = text.substr(0, end);
    // Without a final line feed `end` is already the text's size, and `end + 1` would reach past
    // it.
    text.remove_prefix(std::min(end + 1, text.size()));
    // Blank and comment lines count too, so that the number in a message is the line's place in
    // the file.
    ++number;
    if (raw.size() > kMaxLineLen - 1) {
      return Fail(LineMessage(number) + "line longer than " + std::to_string(kMaxLineLen) +
                  " bytes");
    }
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;

    // Only the first '=' splits, so a value may contain more of them; a '#' after the key is part
    // of the value as well.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail(LineMessage(number) + "expected KEY=value");
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    const std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (seen.contains(key)) {
      return Fail(LineMessage(number) + "duplicate key " + base::Quote(key));
    }
    seen.emplace(key);
    if (auto st = cfg.Apply(key, value); !st) {
      return Fail(Error::Wrap(LineMessage(number), st.error()));
    }
  }
  if (!seen.contains("SERVER")) return Fail("missing required key SERVER");
  // Presence decides, not content: "IFACE_EXCLUDE=" keeps the empty list and so excludes nothing
  // by default.
  if (!seen.contains("IFACE_EXCLUDE")) cfg.iface_exclude = ifacefilter::kDefaultExclude;
  return cfg;
}

Result<Config> Load(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(base::SystemError("open " + path, errno));
  const std::string prefix = path + ": ";
  // One byte over the limit is asked for, so that a file of exactly kMaxFileBytes can be told from
  // a larger one.
  Result<std::string> text = base::ReadAll(fd.get(), path, kMaxFileBytes + 1);
  if (!text) return Fail(Error::Wrap(prefix, text.error()));
  if (text->size() > kMaxFileBytes) {
    return Fail(prefix + "larger than " + std::to_string(kMaxFileBytes) + " bytes");
  }
  auto cfg = Parse(*text);
  if (!cfg) return Fail(Error::Wrap(prefix, cfg.error()));
  return cfg;
}

}  // namespace orwen::config

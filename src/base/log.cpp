/*
 * Formats records as key=value lines and passes them to a sink. Log drops low levels first, then
 * reads the clock and builds the line through Format, and takes the mutex only for the sink call.
 * LogValue decides on quoting for the message, keys, text values and durations.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include "base/file.hpp"
#include "base/format.hpp"

namespace orwen::base {

namespace {

// Nowhere is left to report a failing standard error, so its error is dropped.
void WriteStderr(std::string_view line) { (void)WriteAll(STDERR_FILENO, line, "standard error"); }

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

// A bare space, "=" or quote would blur where a value ends, and an empty value would look missing.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.rune == kReplacementChar && d.size == 1) return true;
    if (d.rune == ' ' || d.rune == '=' || d.rune == '"' || !IsPrintable(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double. It
  // adds no terminator, hence the explicit end.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string LogValue(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

std::string FormatLogTime(WallTime t) {
  using namespace std::chrono;
  const auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ms_total / 1000;
  std::int64_t ms = ms_total % 1000;
  // Division truncates towards zero, so times before the epoch leave a negative remainder. -1 ms
  // becomes second -1 plus 999 ms.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  out += frac;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    // The sign is taken first so that hours and minutes are both computed from a positive offset:
    // -12600 gives -03:30.
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += zone;
  }
  return out;
}

std::string Logger::Format(WallTime t, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  std::string line =
      "time=" + FormatLogTime(t) + " level=" + LevelName(level) + " msg=" + LogValue(msg);
  for (const Attr& a : attrs) {
    line += ' ';
    line += LogValue(a.key);
    line += '=';
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            line += LogValue(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            line += v ? "true" : "false";
          } else if constexpr (std::is_same_v<V, double>) {
            line += FormatFloat(v);
          } else if constexpr (std::is_same_v<V, Duration>) {
            line += LogValue(FormatDuration(v));
          } else {
            // Only the two integer kinds get here; a new variant type needs its own branch unless
            // to_string suits it.
            line += std::to_string(v);
          }
        },
        a.value);
  }
  line += '\n';
  return line;
}

Logger::Logger() : Logger(WriteStderr, Now) {}

Logger::Logger(Sink sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (level < Level::kInfo) return;
  // Done outside the lock, so the clock may be called by several threads at once, and lines can
  // reach the sink slightly out of time order.
  const std::string line = Format(clock_().wall, level, msg, attrs);
  std::lock_guard lock(mu_);
  // The sink runs under a non-recursive mutex and must not log to this same logger.
  sink_(line);
}

Logger& DefaultLogger() {
  // Never deleted, so it can still be used while static objects are being destroyed at exit.
  static auto* logger = new Logger();
  return *logger;
}

}  // namespace orwen::base

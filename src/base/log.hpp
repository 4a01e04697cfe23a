#pragma once
// The structured key=value logger: one line per record,
//   time=2026-12-14T06:03:19.123+01:00 level=INFO msg=starting version=0.1.0 ...
// Records below INFO are dropped. Start-up creates one and passes it explicitly to whoever logs;
// a component built without one falls back to DefaultLogger(), which writes to standard error.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace orwen::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// The integers an attribute keeps as numbers (bool has a constructor of its own).
template <typename I>
concept NonBoolIntegral = std::is_integral_v<I> && !std::is_same_v<I, bool>;

// One attribute of a record: a key and a value of one of the kinds the system logs.
struct Attr {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Duration>;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.text()) {}
  Attr(std::string_view k, Duration d) : key(k), value(d) {}
  Attr(std::string_view k, bool b) : key(k), value(b) {}
  Attr(std::string_view k, double v) : key(k), value(v) {}
  template <NonBoolIntegral I>
  Attr(std::string_view k, I v)
      : key(k),
        value(std::is_signed_v<I> ? Value(static_cast<std::int64_t>(v))
                                  : Value(static_cast<std::uint64_t>(v))) {}

  std::string key;
  Value value;
};

class Logger {
 public:
  // Receives each finished line, newline included.
  using Sink = std::function<void(std::string_view line)>;

  // A logger writing to standard error with the system clock.
  Logger();
  // A logger writing to `sink`, reading the time from `clock` (for tests).
  Logger(Sink sink, Clock clock);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }

  // The text of one record, without the lock and the sink (exposed for tests).
  static std::string Format(WallTime t, Level level, std::string_view msg,
                            std::initializer_list<Attr> attrs);

 private:
  Sink sink_;
  Clock clock_;
  std::mutex mu_;  // one line at a time, so lines of several threads never interleave
};

// A logger for code that was given none: writes to standard error.
Logger& DefaultLogger();

// A value as the logger writes it: bare, or quoted when it is empty or holds a space, "=",
// a double quote, or a control or other non-printable character (or invalid UTF-8).
std::string LogValue(std::string_view s);

// Local time in RFC 3339 form with milliseconds and zone offset, e.g.
// 2026-12-14T07:03:19.123+01:00.
std::string FormatLogTime(WallTime t);

}  // namespace orwen::base

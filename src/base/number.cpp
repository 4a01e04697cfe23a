/*
 * Parses whole texts as numbers and sorts failures into two kinds, malformed and out of range.
 * ParseInt and ParsePort build on ParseUint, which does the digit work; each error quotes the text
 * and wraps one of the two sentinels.
 */
#include "base/number.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "base/format.hpp"

namespace orwen::base {

// Both sentinels are constructed at program start, so static initialisers in other source files
// cannot rely on them.
const Error kErrInvalidNumber("invalid number");
const Error kErrNumberOutOfRange("number out of range");

namespace {

Error InvalidNumber(std::string_view s) {
  return Error(kErrInvalidNumber.text() + " " + Quote(s), kErrInvalidNumber);
}

Error NumberOutOfRange(std::string_view s) {
  return Error(kErrNumberOutOfRange.text() + " " + Quote(s), kErrNumberOutOfRange);
}

}  // namespace

Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits) {
  std::string_view digits = s;
  if (base == 0) {
    base = 10;
    // A lone "0" stays decimal; "017" drops its zero and is read in base 8 as 15.
    if (digits.size() > 1 && digits[0] == '0') {
      // Setting this bit lower-cases a letter, so 0X works like 0x.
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
  // On overflow from_chars still moves past all the digits, so an overlong number followed by junk
  // is invalid, not out of range.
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
    // Rebuilt from `s` because the inner error quotes the digits without their sign.
    return Fail(magnitude.error().Is(kErrInvalidNumber) ? InvalidNumber(s) : NumberOutOfRange(s));
  }
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // |min| of the signed range
  // For 8 bits the limit is 128: -128 passes, while +128 does not.
  if (negative ? *magnitude > limit : *magnitude >= limit) return Fail(NumberOutOfRange(s));
  // Subtracting as unsigned avoids signed overflow at the minimum.
  if (negative) return static_cast<std::int64_t>(0 - *magnitude);
  return static_cast<std::int64_t>(*magnitude);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view text = s;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  // from_chars takes a minus but no plus, so the plus is removed above; without this check "+-1"
  // would pass as -1.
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

Result<std::uint16_t> ParsePort(std::string_view s) {
  Result<std::uint64_t> port = ParseUint(s, 10, 16);
  if (!port) return Fail(port.error());
  // The 16-bit limit caps the port at 65535, but zero needs its own test.
  if (*port == 0) return Fail(NumberOutOfRange(s));
  return static_cast<std::uint16_t>(*port);
}

}  // namespace orwen::base

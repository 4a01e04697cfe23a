#pragma once
// Building blocks of the JSON writer, shared by the encoder and by error texts that show
// figures the way the wire does. Internal to the protocol module.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "base/format.hpp"

namespace orwen::protocol::json {

// The longest text FormatFloat produces ("-0.0000012345678901234567" and
// "-2.2250738585072014e-308" stay below it).
inline constexpr std::size_t kMaxFloatLen = 32;
// The longest text of a 64-bit integer ("-9223372036854775808", "18446744073709551615").
inline constexpr std::size_t kMaxIntLen = 20;

// Writes a finite double in the shortest form that reads back as the same value: plain
// notation when the magnitude is 0 or in [1e-6, 1e21), otherwise exponent notation with a
// lower-case "e", a sign and no leading zeros in the exponent (1e-7, 1e+21, 1.5e+300).
// Returns the number of characters written to `buf` (at least kMaxFloatLen long); the caller
// must have checked that `v` is finite.
inline std::size_t FormatFloat(char* buf, double v) {
  // The shortest round-trip digits come from the scientific form ("-1.2345e+20"); the plain
  // form is laid out from them, so large integral values end in zeros rather than in the
  // exact binary expansion (1.2345678901234568e+20 is 123456789012345680000).
  char sci[kMaxFloatLen];
  const char* end = std::to_chars(sci, sci + kMaxFloatLen, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  std::size_t n = 0;
  if (*p == '-') buf[n++] = *p++;
  // Zeroed although to_chars always writes a digit: g++ 14 cannot tell and would warn.
  char digits[kMaxFloatLen] = {};
  std::size_t nd = 0;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exp = *p++ == '-';
  int exp = 0;
  for (; p < end; ++p) exp = exp * 10 + (*p - '0');
  if (negative_exp) exp = -exp;

  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // d[.ddd]e±x with no leading zeros in the exponent.
    buf[n++] = digits[0];
    if (nd > 1) {
      buf[n++] = '.';
      for (std::size_t i = 1; i < nd; ++i) buf[n++] = digits[i];
    }
    buf[n++] = 'e';
    buf[n++] = negative_exp ? '-' : '+';
    const auto tail = std::to_chars(buf + n, buf + kMaxFloatLen, negative_exp ? -exp : exp);
    return static_cast<std::size_t>(tail.ptr - buf);
  }
  if (exp < 0) {
    // 0.000ddd
    buf[n++] = '0';
    buf[n++] = '.';
    for (int i = -1; i > exp; --i) buf[n++] = '0';
    for (std::size_t i = 0; i < nd; ++i) buf[n++] = digits[i];
    return n;
  }
  const auto int_digits = static_cast<std::size_t>(exp) + 1;
  for (std::size_t i = 0; i < int_digits; ++i) buf[n++] = i < nd ? digits[i] : '0';
  if (nd > int_digits) {
    buf[n++] = '.';
    for (std::size_t i = int_digits; i < nd; ++i) buf[n++] = digits[i];
  }
  return n;
}

inline std::string FormatFloat(double v) {
  char buf[kMaxFloatLen];
  return std::string(buf, FormatFloat(buf, v));
}

// The text an error shows for a float, non-finite values included.
inline std::string DescribeFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return FormatFloat(v);
}

// Writes `s` as the contents of a JSON string (without the quotes) through `emit`, a callable
// taking (const char*, size_t): quote and backslash escaped, controls below 0x20 as \b \f \n
// \r \t or \u00xx, "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 escaped, and every
// byte that is not valid UTF-8 replaced by U+FFFD. Runs of plain characters are emitted in one
// piece.
template <typename Emit>
void EscapeString(std::string_view s, Emit&& emit) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t start = 0;  // first byte not yet emitted
  std::size_t i = 0;
  auto flush = [&] {
    if (i > start) emit(s.data() + start, i - start);
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const base::DecodedRune d = base::DecodeRune(s.substr(i));
      if (d.rune == base::kReplacementChar && d.size == 1) {
        flush();
        emit(kReplacement, 3);
        start = ++i;
      } else if (d.rune == 0x2028 || d.rune == 0x2029) {
        flush();
        emit(d.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
        start = i += d.size;
      } else {
        i += d.size;
      }
      continue;
    }
    const char* short_form = nullptr;
    switch (b) {
      case '"':
        short_form = "\\\"";
        break;
      case '\\':
        short_form = "\\\\";
        break;
      case '\b':
        short_form = "\\b";
        break;
      case '\f':
        short_form = "\\f";
        break;
      case '\n':
        short_form = "\\n";
        break;
      case '\r':
        short_form = "\\r";
        break;
      case '\t':
        short_form = "\\t";
        break;
      default:
        break;
    }
    if (short_form != nullptr) {
      flush();
      emit(short_form, 2);
      start = ++i;
    } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      flush();
      const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      emit(u, 6);
      start = ++i;
    } else {
      ++i;
    }
  }
  flush();
}

}  // namespace orwen::protocol::json

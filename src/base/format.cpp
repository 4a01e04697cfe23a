/*
 * Turns text and durations into the compact forms used in messages. Quote decodes its input one
 * character at a time and lets IsPrintable decide between copying and escaping. FormatDuration
 * works on the unsigned magnitude, peels off the fraction with AppendFraction, and puts the sign
 * back at the end. No state is kept between calls.
 */
#include "base/format.hpp"

#include <array>
#include <cstdint>

namespace orwen::base {

namespace {

// Both bounds are inclusive.
struct Range {
  char32_t lo, hi;
};

// Characters that are not shown as they are: controls, separators other than the ASCII space,
// invisible format characters, private-use characters and non-characters.
constexpr std::array kNonPrintable = {
    Range{0x0000, 0x001F},   Range{0x007F, 0x00A0},   Range{0x00AD, 0x00AD},
    Range{0x0600, 0x0605},   Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},
    Range{0x070F, 0x070F},   Range{0x1680, 0x1680},   Range{0x180E, 0x180E},
    Range{0x2000, 0x200F},   Range{0x2028, 0x202F},   Range{0x205F, 0x2064},
    Range{0x2066, 0x206F},   Range{0x3000, 0x3000},   Range{0xD800, 0xF8FF},
    Range{0xFDD0, 0xFDEF},   Range{0xFEFF, 0xFEFF},   Range{0xFFF9, 0xFFFB},
    Range{0xFFFE, 0xFFFF},   Range{0x110BD, 0x110BD}, Range{0x1D173, 0x1D17A},
    Range{0xE0001, 0xE0001}, Range{0xE0020, 0xE007F}, Range{0xF0000, 0x10FFFF},
};

constexpr char kHex[] = "0123456789abcdef";

// Zero-padded, highest digit first; bits above `digits` hex digits are dropped. 0xA0 with 4 digits
// gives 00a0.
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

}  // namespace

// Whatever the table does not list counts as printable, up to the last code point 0x10FFFF.
bool IsPrintable(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return true;
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  for (const Range& r : kNonPrintable) {
    if (c >= r.lo && c <= r.hi) return false;
  }
  return c <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    const char32_t c = d.rune;
    // Size 1 marks a byte that failed to decode, so the raw byte is shown. A replacement character
    // properly encoded in the text is longer and is copied like other printable text.
    if (c == kReplacementChar && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrintable(c)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out += "\\U";
            AppendHex(out, c, 8);
          }
      }
    }
    // The size is at least 1 for non-empty input, so the loop always advances.
    s.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the dot when it is 0);
// returns v / 10^prec.
std::uint64_t AppendFraction(std::string& out, std::uint64_t v, int prec) {
  // Digits come off the low end, and zeros are skipped only until the first non-zero one. With
  // prec 3, 1050 skips 0, keeps 5 and then 0, giving ".05" and returning 1.
  std::string digits;
  bool printing = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    printing = printing || digit != '0';
    if (printing) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (printing) {
    out.push_back('.');
    out += digits;
  }
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Negated as unsigned because the magnitude of the smallest int64 does not fit in the signed
  // type.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    // Below one second: a single unit with a fraction.
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      std::string frac;
      u = AppendFraction(frac, u, 3);
      // The two escaped bytes are the micro sign in UTF-8.
      out = std::to_string(u) + frac + "\xC2\xB5s";
    } else {
      std::string frac;
      u = AppendFraction(frac, u, 6);
      out = std::to_string(u) + frac + "ms";
    }
  } else {
    // Built from the right: 90.5 s leaves ".5" and 90, then "30.5s", then "1m30.5s". Zero lower
    // units stay, so one hour is "1h0m0s".
    std::string frac;
    u = AppendFraction(frac, u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace orwen::base

#pragma once
// Text helpers for messages: quoting ("%q") and the compact duration form (850ms, 1.5s, 1m30s).

#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace orwen::base {

// `s` in double quotes; quote, backslash, control and other non-printable characters and
// invalid UTF-8 bytes are written as backslash escapes (\n, \t, \x00, \u00a0, \ufeff, ...).
std::string Quote(std::string_view s);

// Whether a character (code point) counts as printable for quoting and for the logger.
bool IsPrintable(char32_t c);

// The compact duration text: "0s", "850ms", "1.5s", "1m30s", "1h0m0s", "-2s", "1.5µs".
std::string FormatDuration(Duration d);

// Decodes one UTF-8 character at the start of `s`. Returns the code point and its length in
// bytes; an invalid or truncated sequence yields U+FFFD with length 1 (an empty input: length 0).
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune DecodeRune(std::string_view s);

// White space as Unicode defines it: ASCII spaces and controls \t \n \v \f \r, U+0085, U+00A0
// and the space, line and paragraph separators.
bool IsSpace(char32_t c);

// `s` without leading and trailing white space; invalid UTF-8 bytes are never white space.
std::string_view TrimSpace(std::string_view s);

// Appends the UTF-8 encoding of `c` to `out`.
void AppendRune(std::string& out, char32_t c);

inline constexpr char32_t kReplacementChar = 0xFFFD;

}  // namespace orwen::base

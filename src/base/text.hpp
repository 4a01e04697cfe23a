#pragma once
// Small text jobs shared by every module: UTF-8 decoding, white space, ASCII letter case, and
// splitting.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orwen::base {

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

// Whether the ASCII byte `b` is white space (IsSpace for the characters below 0x80).
constexpr bool IsAsciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// `s` without leading and trailing white space; invalid UTF-8 bytes are never white space.
std::string_view TrimSpace(std::string_view s);

// Appends the UTF-8 encoding of `c` to `out`.
void AppendRune(std::string& out, char32_t c);

inline constexpr char32_t kReplacementChar = 0xFFFD;

// `s` with the ASCII letters A-Z lowered; every other byte, UTF-8 included, kept as it is.
// Names compared this way (host names, schemes, header and key names) are ASCII by their rules.
std::string ToLower(std::string_view s);

// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// Every piece between occurrences of `sep` (n occurrences give n + 1 pieces).
std::vector<std::string_view> SplitAll(std::string_view s, char sep);

}  // namespace orwen::base

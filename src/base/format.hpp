#pragma once
// Text helpers for messages: quoting (Quote) and the compact duration form (850ms, 1.5s,
// 1m30s).

#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/text.hpp"

namespace orwen::base {

// `s` in double quotes; quote, backslash, control and other non-printable characters and
// invalid UTF-8 bytes are written as backslash escapes (\n, \t, \x00, \u00a0, \ufeff, ...).
std::string Quote(std::string_view s);

// Whether a character (code point) counts as printable for quoting and for the logger.
bool IsPrintable(char32_t c);

// The compact duration text: "0s", "850ms", "1.5s", "1m30s", "1h0m0s", "-2s", "1.5µs".
std::string FormatDuration(Duration d);

}  // namespace orwen::base

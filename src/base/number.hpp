#pragma once
// Numbers read from text (proc files, configuration values, URL ports): the whole text must be
// the number. Errors name the offending text and are recognised with Error::Is against the two
// sentinels below, never by their wording.

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace orwen::base {

// Wrapped by every error for text that is not a number: "invalid number "x"".
extern const Error kErrInvalidNumber;
// Wrapped by every error for a number outside the allowed range: "number out of range "x"".
extern const Error kErrNumberOutOfRange;

// An unsigned integer in `base` (0: a 0x, 0o, 0b or leading-0 octal prefix picks it) of at most
// `bits` bits. No sign is accepted.
Result<std::uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
// A decimal integer with an optional sign, within the signed range of `bits` bits.
Result<std::int64_t> ParseInt(std::string_view s, int bits = 64);
// A decimal floating-point number with an optional sign.
Result<double> ParseFloat(std::string_view s);
// A TCP port: a decimal number from 1 to 65535.
Result<std::uint16_t> ParsePort(std::string_view s);

}  // namespace orwen::base

#pragma once
// Limits on the text and figures that cross between agent and panel, and the rules that
// enforce them: incoming identifiers are checked, free text is cleaned instead of refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orwen::protocol {

// Characters per descriptive string of a host description.
inline constexpr std::size_t kMaxStringLen = 128;
// Characters of the panel's error message.
inline constexpr std::size_t kMaxMessageLen = 256;
// Bytes of an error code, and the most of a code that an error text shows.
inline constexpr std::size_t kMaxCodeLen = 32;
// Bytes of an agent identity or a secret.
inline constexpr std::size_t kMaxCredentialLen = 128;
// Bytes of an interface name in "net".
inline constexpr std::size_t kMaxIfaceNameLen = 32;
// Logical processors a host may report.
inline constexpr std::int64_t kMaxCpuCores = 4096;
// Largest memory, swap or file-system size or usage in bytes (2^50).
inline constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 50;
// Largest uptime in seconds (100 years of 365 days).
inline constexpr std::uint64_t kMaxUptime = 3153600000;
// Sampling interval range in milliseconds.
inline constexpr std::int64_t kMinIntervalMs = 3000;
inline constexpr std::int64_t kMaxIntervalMs = 60000;

// `s` with every control character (U+0000-U+001F, U+007F, U+0080-U+009F) removed, each byte
// that is not valid UTF-8 replaced by U+FFFD, and cut after `max` kept characters.
std::string Sanitize(std::string_view s, std::size_t max);

// The first `n` bytes of `s` (all of it when shorter), cut without regard to characters.
std::string Clip(std::string_view s, std::size_t n);

// One agent identity or secret: 1 to kMaxCredentialLen bytes, each 0x21-0x7E but not ".".
// Fails with "protocol: invalid <name>"; the value itself never appears in the error.
base::Status CheckCredential(std::string_view name, std::string_view value);

}  // namespace orwen::protocol

#pragma once
// IP address literals and the one loopback rule of the agent. Nothing here resolves a name.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace orwen::base {

// An IPv4 or IPv6 address. An IPv4 address in IPv6 mapped form (::ffff:a.b.c.d) is held as the
// IPv4 address it stands for, so both spellings compare and match alike.
struct IpAddress {
  bool v4 = false;
  // The address bytes in network order: the first 4 for IPv4, all 16 for IPv6.
  std::array<std::uint8_t, 16> bytes{};

  bool IsLoopback() const;
  // Whether the first `prefix_bits` bits agree with those of `net` (same family only).
  bool InPrefix(const IpAddress& net, unsigned prefix_bits) const;
  bool operator==(const IpAddress&) const = default;
};

// An IPv4 dotted quad (four decimal parts, no leading zeros) or an IPv6 literal without the
// brackets of a URL and without a zone.
Result<IpAddress> ParseIp(std::string_view text);

// Whether `host` (a name or an address literal, no brackets, no port) names this machine:
// exactly "localhost", 127.0.0.0/8, or ::1, IPv4-mapped forms included. The rule takes the host
// as written: callers that see hosts the way a resolver does (any letter case, a trailing dot)
// lower-case it and drop the dot first.
bool IsLoopbackHost(std::string_view host);

}  // namespace orwen::base

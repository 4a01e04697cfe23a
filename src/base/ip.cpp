/*
 * Parses address literals and tests them against prefixes and the loopback rule. ParseIp reduces
 * mapped IPv6 input to plain IPv4, so the other checks can compare raw bytes once `v4` has told
 * them how many count.
 */
#include "base/ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/format.hpp"

namespace orwen::base {

namespace {

constexpr std::size_t kV4Bytes = 4;
constexpr std::size_t kV6Bytes = 16;
constexpr unsigned kBitsPerByte = 8;
constexpr std::uint8_t kIpv4LoopbackFirstByte = 127;
// ::ffff:0:0/96, the IPv6 form of IPv4 addresses.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

bool IpAddress::IsLoopback() const {
  if (v4) return bytes[0] == kIpv4LoopbackFirstByte;
  return std::all_of(bytes.begin(), bytes.end() - 1, [](std::uint8_t b) { return b == 0; }) &&
         bytes[kV6Bytes - 1] == 1;
}

bool IpAddress::InPrefix(const IpAddress& net, unsigned prefix_bits) const {
  if (v4 != net.v4) return false;
  const std::size_t size = v4 ? kV4Bytes : kV6Bytes;
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned bits = static_cast<unsigned>(i) * kBitsPerByte;
    // Stopping here keeps `take` at 1 or more. Zero prefix bits match every address of the same
    // family.
    if (bits >= prefix_bits) break;
    const unsigned take = std::min(kBitsPerByte, prefix_bits - bits);
    // The cast drops bits shifted past the byte. For a 12-bit prefix, byte 0 uses 0xFF, byte 1
    // uses 0xF0, and byte 2 is not compared.
    const auto mask = static_cast<std::uint8_t>(0xFF << (kBitsPerByte - take));
    if ((bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

Result<IpAddress> ParseIp(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IpAddress addr;
  if (::inet_pton(AF_INET, s.c_str(), addr.bytes.data()) == 1) {
    addr.v4 = true;
    return addr;
  }
  if (::inet_pton(AF_INET6, s.c_str(), addr.bytes.data()) == 1) {
    if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), addr.bytes.begin())) {
      std::copy_n(addr.bytes.begin() + kV4MappedPrefix.size(), kV4Bytes, addr.bytes.begin());
      // Equality compares all 16 bytes, so the unused tail must be zero, as it is after parsing a
      // dotted quad.
      std::fill(addr.bytes.begin() + kV4Bytes, addr.bytes.end(), 0);
      addr.v4 = true;
    }
    return addr;
  }
  return Fail("not an IP address: " + Quote(text));
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const Result<IpAddress> addr = ParseIp(host);
  return addr && addr->IsLoopback();
}

}  // namespace orwen::base

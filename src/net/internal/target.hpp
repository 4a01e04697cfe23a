#pragma once
// Where a ws:// or wss:// URL points: the host and port to connect to and what the opening
// handshake sends (Host header, request target).

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orwen::net {

struct Target {
  bool secure = false;    // wss
  std::string host;       // for name resolution and certificate checks; IPv6 without brackets
  std::string host_text;  // as written in the URL (IPv6 in brackets)
  bool host_is_ip = false;
  std::uint16_t port = 0;
  bool port_given = false;     // the URL named a port, default or not
  std::string path_and_query;  // the request target: path ("/" when empty) and query

  // "host:port" (IPv6 in brackets), for CONNECT and messages.
  std::string Authority() const;
  // The Host header: the host, with the port when it is not the scheme's default.
  std::string HostHeader() const;
  const std::string& RequestTarget() const { return path_and_query; }
};

// Parses a ws:// or wss:// URL (scheme in any letter case). The error never repeats the URL.
base::Result<Target> ParseTarget(std::string_view url);

}  // namespace orwen::net

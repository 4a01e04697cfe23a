#pragma once
// Name lookups on the event loop, with c-ares, without a thread: /etc/hosts and DNS in the
// order the hosts line of /etc/nsswitch.conf gives them, DNS as /etc/resolv.conf says
// (nameserver, search or domain, ndots, timeout, attempts, rotate; LOCALDOMAIN and RES_OPTIONS
// win over it), every file read afresh for each lookup. What differs from the C library's
// resolver: of the sources nsswitch.conf may list only files and dns count (not myhostname,
// mdns, resolve, ...); "localhost" missing from /etc/hosts is answered with ::1 and 127.0.0.1,
// never asked of DNS; /etc/gai.conf is not read (IPv6 and IPv4 addresses come in the default
// order of RFC 6724, which puts destinations the host cannot reach last); A and AAAA are always
// both asked; without timeout and attempts options a silent server gets c-ares's 5 s and four
// rounds (the C library's two), within the dial's own time limit.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"

namespace orwen::net {

// The addresses to try, in order, for a TCP connection to `host`:`port`: an address literal
// as it is, a name as the lookup finds it. Cancelled through the awaiting coroutine's slot (a
// time limit raced with it, the agent's stop), it ends the lookup at once and fails with
// runtime::kErrCanceled; a failed lookup gives the resolver's reason ("looking up the name:
// Domain name not found").
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>> Resolve(
    std::string host, std::uint16_t port);

// How long each DNS server is given to answer a query on the first round (later rounds double
// it) and how many rounds are made over the servers, as the C library's resolver reads them:
// "timeout:N" (seconds, 1 to 30) and "attempts:N" (1 to 5) on the "options" lines of
// resolv.conf's text, then in RES_OPTIONS, which wins. Nothing for what neither says. The
// c-ares of Debian 12 (1.18) reads only "retrans:" and "retry:", so the lookup hands these to
// it itself.
struct DnsRetry {
  std::optional<int> timeout_ms;
  std::optional<int> attempts;
};
DnsRetry ParseDnsRetry(std::string_view resolv_conf, std::string_view res_options);

}  // namespace orwen::net

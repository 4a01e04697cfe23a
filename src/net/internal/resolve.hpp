#pragma once
// Name lookups on the event loop, with c-ares: /etc/hosts and DNS as /etc/resolv.conf says
// (search, ndots, timeout, attempts, rotate), without a thread. What differs from the C
// library's resolver: of the sources /etc/nsswitch.conf may list, only files and dns are
// consulted; /etc/gai.conf is not read (IPv6 and IPv4 addresses come in the default order of
// RFC 6724, which puts destinations the host cannot reach last).

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "runtime/context.hpp"

namespace orwen::net {

// The addresses to try, in order, for a TCP connection to `host`:`port`: an address literal
// as it is, a name as the lookup finds it. Ends at once when `ctx` ends, with the context's
// error; a failed lookup gives the resolver's reason ("looking up the name: Domain name not
// found").
boost::asio::awaitable<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>> Resolve(
    runtime::Context ctx, std::string host, std::uint16_t port);

}  // namespace orwen::net

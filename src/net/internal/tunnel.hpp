#pragma once
// The HTTP CONNECT client: asks the proxy chosen from the environment (proxy.hpp) for a tunnel
// to the panel, over the TCP connection to the proxy or over TLS to an https proxy, whose
// handshake it makes first. On success the stream carries the panel's bytes from then on. Bounded
// by the TCP stream's expiry, which the dial sets, and ended by the awaiting coroutine's
// cancellation.

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.hpp"
#include "net/internal/proxy.hpp"
#include "net/internal/target.hpp"

namespace orwen::net {

namespace layers {
struct PanelTcp;
}

// Largest response header a proxy may send to CONNECT.
inline constexpr std::uint32_t kMaxProxyHeader = 8 * 1024;

// Over plain TCP to an http proxy.
boost::asio::awaitable<base::Status> OpenTunnel(layers::PanelTcp& stream, Target target,
                                                ProxyUrl proxy);
// Over TLS to an https proxy; `missing_roots` as in TlsClient.
boost::asio::awaitable<base::Status> OpenTunnel(boost::asio::ssl::stream<layers::PanelTcp>& stream,
                                                Target target, ProxyUrl proxy,
                                                std::string missing_roots);

}  // namespace orwen::net

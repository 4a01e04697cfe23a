#include "net/internal/tunnel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/ip.hpp"
#include "net/internal/handshake.hpp"
#include "net/internal/layers.hpp"
#include "net/internal/step_error.hpp"
#include "net/internal/tls.hpp"
#include "runtime/cancelled.hpp"

namespace orwen::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using base::Fail;
using base::Status;
using layers::PanelTcp;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// CONNECT on `layer`, once it reaches the proxy (and, for an https proxy, its TLS is up).
template <class ProxyStream>
asio::awaitable<Status> Connect(ProxyStream& layer, Target target, ProxyUrl proxy,
                                std::string prefix) {
  co_await asio::this_coro::throw_if_cancelled(false);
  http::request<http::empty_body> req{http::verb::connect, target.Authority(), 11};
  req.set(http::field::host, target.Authority());
  if (proxy.has_user) {
    const std::string auth = proxy.BasicAuthorization();
    if (!IsSafeHeaderValue(auth)) co_return Fail(prefix + "invalid user name");
    req.set(http::field::proxy_authorization, auth);
  }
  auto [wec, written] = co_await http::async_write(layer, req, kAwait);
  if (wec) {
    const bool cancelled = co_await runtime::Cancelled();
    co_return Fail(StepError(cancelled, prefix + "CONNECT: ", wec));
  }

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; anything after it is the tunnel
  parser.header_limit(kMaxProxyHeader);
  auto [rec, read] = co_await http::async_read_header(layer, buffer, parser, kAwait);
  if (rec) {
    const bool cancelled = co_await runtime::Cancelled();
    co_return Fail(StepError(cancelled, prefix + "CONNECT: ", rec));
  }
  const unsigned status = parser.get().result_int();
  if (status != 200) {
    co_return Fail(prefix + "CONNECT answered with " + StatusText(status));
  }
  if (buffer.size() != 0) {
    co_return Fail(prefix + "the proxy sent data before the tunnel was open");
  }
  co_return Status{};
}

std::string Prefix(const ProxyUrl& proxy) { return "websocket: proxy " + proxy.Redacted() + ": "; }

}  // namespace

asio::awaitable<Status> OpenTunnel(PanelTcp& stream, Target target, ProxyUrl proxy) {
  std::string prefix = Prefix(proxy);
  co_return co_await Connect(stream, std::move(target), std::move(proxy), std::move(prefix));
}

asio::awaitable<Status> OpenTunnel(ssl::stream<PanelTcp>& stream, Target target, ProxyUrl proxy,
                                   std::string missing_roots) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::string prefix = Prefix(proxy);
  if (auto st =
          BindPeerName(stream.native_handle(), proxy.host, base::ParseIp(proxy.host).has_value());
      !st) {
    co_return Fail(base::Error::Wrap(prefix, st.error()));
  }
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
  if (ec) {
    const bool cancelled = co_await runtime::Cancelled();
    co_return Fail(
        TlsError(cancelled, stream.native_handle(), missing_roots, prefix + "TLS handshake: ", ec));
  }
  co_return co_await Connect(stream, std::move(target), std::move(proxy), std::move(prefix));
}

}  // namespace orwen::net

// The panel connection: a WebSocket over the layers the dial opens step by step (TCP, the
// proxy's tunnel, TLS), all within the dial's time limit (the lookup and the connection raced
// with it, every later step by the TCP stream's expiry), and every later read and write ended
// by its caller's cancellation. The CONNECT client is tunnel.cpp; the rules the upgrade's answer
// must follow are handshake.cpp; errors of a step are step_error.cpp.

#include "net/websocket.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/format.hpp"
#include "net/internal/dial.hpp"
#include "net/internal/handshake.hpp"
#include "net/internal/layers.hpp"
#include "net/internal/proxy.hpp"
#include "net/internal/resolve.hpp"
#include "net/internal/socket_options.hpp"
#include "net/internal/step_error.hpp"
#include "net/internal/target.hpp"
#include "net/internal/tls.hpp"
#include "net/internal/tunnel.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/errors.hpp"
#include "runtime/time_limit.hpp"

namespace orwen::net {

using base::Error;
using base::Fail;
using base::MonoTime;
using base::Quote;
using base::Result;
using base::Status;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace ip = asio::ip;
using boost::system::error_code;
using layers::LayersOf;
using layers::LayerStack;
using layers::PanelTcp;
using layers::Transport;

// Completions arrive as a tuple that starts with the error code instead of as an exception, so
// each step can clean up and word its own error.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Outgoing messages this large or larger are compressed once permessage-deflate is agreed. With
// context takeover even short messages shrink well; without it each message is compressed on
// its own and small ones would grow.
constexpr std::size_t kCompressThreshold = 128;
constexpr std::size_t kCompressThresholdNoTakeover = 512;

using DialResult = tl::expected<void, DialError>;

// The second field is the HTTP status of a declined upgrade; here there is none, hence 0.
DialError DialFailure(std::string text) { return DialError{Error(std::move(text)), 0}; }

class StreamConnection final : public Connection,
                               public std::enable_shared_from_this<StreamConnection> {
 public:
  StreamConnection(const asio::any_io_executor& ex, TlsClient tls)
      : ex_(ex),
        tls_(std::move(tls.context)),
        missing_roots_(std::move(tls.missing_roots)),
        write_timer_(ex) {}

  std::string Subprotocol() const override { return subprotocol_; }

  // Needs ws_, so call it only once Open has succeeded. The limit is also remembered for the text
  // of ReadError.
  void SetReadLimit(std::size_t bytes) override {
    read_limit_ = bytes;
    ws_->read_message_max(bytes);
  }

  void SetWriteLimit(base::Duration limit) override { write_limit_ = limit; }

  asio::awaitable<Result<Message>> Read() override {
    auto self = this->shared_from_this();
    static const std::string kPrefix = "websocket: read: ";
    // Cancelled even before it starts, the operation fails with an error value.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (co_await runtime::Cancelled()) {
      Abort();
      co_return Fail(CancelledError(kPrefix));
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_->async_read(buffer, kAwait);
    if (ec) {
      // Whatever went wrong, this connection cannot carry another message.
      Abort();
      if (co_await runtime::Cancelled()) co_return Fail(CancelledError(kPrefix));
      co_return Fail(ReadError(ec));
    }
    Message msg;
    msg.type = ws_->got_text() ? MessageType::kText : MessageType::kBinary;
    msg.data = beast::buffers_to_string(buffer.data());
    co_return msg;
  }

  asio::awaitable<Status> Write(MessageType type, std::string_view data) override {
    auto self = this->shared_from_this();
    static const std::string kPrefix = "websocket: write: ";
    // Cancelled even before it starts, the operation fails with an error value.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (co_await runtime::Cancelled()) {
      Abort();
      co_return Fail(CancelledError(kPrefix));
    }
    ws_->text(type == MessageType::kText);
    const bool limited = write_limit_ > base::Duration::zero();
    if (limited) ArmWriteLimit();
    auto [ec, n] = co_await ws_->async_write(asio::buffer(data.data(), data.size()), kAwait);
    if (limited) {
      ++write_round_;  // a limit that passed just now no longer counts
      write_timer_.cancel();
    }
    if (ec) {
      Abort();
      // The limit's close fails whatever is pending; the write reports why, even when the
      // session's end, which that failure set off, reaches it first.
      if (write_expired_) co_return Fail(Error::Wrap(kPrefix, runtime::kErrDeadlineExceeded));
      if (co_await runtime::Cancelled()) co_return Fail(CancelledError(kPrefix));
      co_return Fail(Error(kPrefix + ec.message(), std::error_code(ec)));
    }
    co_return Status{};
  }

  // Abort must run on the connection's executor, so the call is dispatched there, and the captured
  // reference keeps the object alive until it has run. The socket is closed without a WebSocket
  // close frame.
  void CloseNow() override {
    asio::dispatch(ex_, [self = this->shared_from_this()] { self->Abort(); });
  }

  // Closes the socket so that every pending operation ends. Runs on the connection's executor.
  void Abort() {
    error_code ignored;
    // ws_ takes the layers over from opening_, so the socket is reached through one or the other.
    // Before the layers exist there is nothing to close, and closing a second time only sets the
    // ignored error.
    if (ws_) {
      ws_->next_layer().layers().Tcp().socket().close(ignored);
    } else if (opening_) {
      opening_->Tcp().socket().close(ignored);
    }
  }

  // The write limit: the connection's one write timer, armed for each write. When it passes
  // while the write is pending, the connection is closed, as the TCP stream's own expiry closes
  // it: the write fails, and so does a pending read. Not the TCP stream's expiry itself: its
  // read and write timers are set together whenever neither is pending, so arming and clearing
  // it for each write would also move the bound of a read in progress (the closing teardown's).
  void ArmWriteLimit() {
    write_timer_.expires_after(write_limit_);
    write_timer_.async_wait(
        [self = this->shared_from_this(), round = write_round_](const error_code& ec) {
          if (ec || round != self->write_round_) return;  // the write ended in time
          self->write_expired_ = true;
          self->Abort();
        });
  }

  // Opens the layers (TCP, the proxy's tunnel, TLS), then the WebSocket over them, by
  // `deadline`. Coroutine parameters are taken by value and conditional temporaries are kept
  // out of co_await expressions: both have tripped up compilers' coroutine lowering.
  asio::awaitable<DialResult> Open(MonoTime deadline, Target target, std::optional<ProxyUrl> proxy,
                                   DialOptions options) {
    // Cancelled, every step fails with an error value; none throws.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (co_await runtime::Cancelled()) {
      co_return tl::unexpected(DialError{Error::Wrap("websocket: ", runtime::kErrCanceled)});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return tl::unexpected(
          DialError{Error::Wrap("websocket: ", runtime::kErrDeadlineExceeded)});
    }
    const bool proxy_tls = proxy.has_value() && proxy->tls;
    Status opened;
    if (proxy_tls && target.secure) {
      opened = co_await OpenLayers<true, true>(deadline, target, proxy);
    } else if (proxy_tls) {
      opened = co_await OpenLayers<true, false>(deadline, target, proxy);
    } else if (target.secure) {
      opened = co_await OpenLayers<false, true>(deadline, target, proxy);
    } else {
      opened = co_await OpenLayers<false, false>(deadline, target, proxy);
    }
    if (!opened) co_return tl::unexpected(DialError{opened.error()});
    ws_.emplace(ex_, std::move(opening_));
    DialResult shaken = co_await Handshake(target, options);
    // The time limit was the dial's: reads and writes from now on have limits of their own.
    ws_->next_layer().layers().Tcp().expires_never();
    co_return shaken;
  }

 private:
  // The failure of an operation cut off by the awaiting coroutine's cancellation, not the
  // error of the stream it left closed.
  static Error CancelledError(const std::string& prefix) {
    return Error(prefix + "canceled", std::make_error_code(std::errc::operation_canceled));
  }

  // Separates a close by the server, reported with its status and reason, from a message over the
  // read limit and from other failures. It reads ws_, so it needs an opened connection.
  Error ReadError(const error_code& ec) const {
    if (ec == websocket::error::closed) {
      const websocket::close_reason& why = ws_->reason();
      std::string text =
          "websocket: the server closed the connection with status " + std::to_string(why.code);
      if (!why.reason.empty()) {
        text += ": " + Quote(std::string(why.reason.data(), why.reason.size()));
      }
      return Error(text, std::error_code(ec));
    }
    if (ec == websocket::error::message_too_big) {
      return Error("websocket: read: message larger than " + std::to_string(read_limit_) + " bytes",
                   std::error_code(ec));
    }
    return Error("websocket: read: " + ec.message(), std::error_code(ec));
  }

  template <bool kProxyTls, bool kTargetTls>
  asio::awaitable<Status> OpenLayers(MonoTime deadline, Target target,
                                     std::optional<ProxyUrl> proxy) {
    using Stack = LayerStack<kProxyTls, kTargetTls>;
    using Opened = LayersOf<typename Stack::Stream>;
    auto owned = std::make_unique<Opened>(Stack::Make(ex_, tls_.get()));
    auto& stream = owned->stream;
    opening_ = std::move(owned);  // from here on Abort reaches the socket

    std::string connect_host = target.host;
    std::uint16_t connect_port = target.port;
    std::string connect_what = target.Authority();
    if (proxy) {
      connect_host = proxy->host;
      connect_port = proxy->port;
      connect_what = "proxy " + proxy->Redacted();
    }
    PanelTcp& tcp = beast::get_lowest_layer(stream);
    Status connected = co_await Connect(deadline, tcp, connect_host, connect_port, connect_what);
    if (!connected) co_return connected;
    // What is left of the dial's time limit bounds every later step: an operation of the
    // stream still pending then fails with beast's timeout, and the socket is closed.
    tcp.expires_at(deadline);
    if (proxy) {
      Status tunnel;
      if constexpr (kProxyTls) {
        tunnel = co_await OpenTunnel(Stack::ProxyLayer(stream), target, *proxy, missing_roots_);
      } else {
        tunnel = co_await OpenTunnel(Stack::ProxyLayer(stream), target, *proxy);
      }
      if (!tunnel) co_return tunnel;
    }
    if constexpr (kTargetTls) {
      if (auto st = BindPeerName(stream.native_handle(), target.host, target.host_is_ip); !st) {
        co_return st;
      }
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
      if (ec) {
        const bool cancelled = co_await runtime::Cancelled();
        co_return Fail(TlsError(cancelled, stream.native_handle(), missing_roots_,
                                "websocket: TLS handshake with " + target.Authority() + ": ", ec));
      }
    }
    if (tls_) ReleaseTrustStore(*tls_);
    co_return Status{};
  }

  // The lookup and the race of connection attempts, each raced with the dial's deadline.
  asio::awaitable<Status> Connect(MonoTime deadline, PanelTcp& tcp_stream, std::string host,
                                  std::uint16_t port, std::string what) {
    const std::string prefix = "websocket: connecting to " + what + ": ";
    runtime::Limited<Result<std::vector<ip::tcp::endpoint>>> endpoints =
        co_await runtime::WithinDeadline(deadline, Resolve(host, port));
    if (endpoints.expired) co_return Fail(Error::Wrap(prefix, runtime::kErrDeadlineExceeded));
    if (!endpoints.value) co_return Fail(Error::Wrap(prefix, endpoints.value.error()));
    asio::awaitable<Status> race =
        ConnectFirstInto(tcp_stream.socket(), std::move(*endpoints.value));
    runtime::Limited<Status> dialed = co_await runtime::WithinDeadline(deadline, std::move(race));
    const bool cancelled = co_await runtime::Cancelled();
    if (dialed.expired || cancelled) {
      const Error& why = cancelled ? runtime::kErrCanceled : runtime::kErrDeadlineExceeded;
      if (dialed.value) co_return Fail(Error::Wrap(prefix, why));
      // Which addresses were still silent, or had failed, when the race was cut short.
      co_return Fail(Error(prefix + why.text() + " (" + dialed.value.error().text() + ")", why));
    }
    if (!dialed.value) co_return Fail(Error::Wrap(prefix, dialed.value.error()));
    error_code ignored;
    // Messages are written whole; do not hold back their last segment.
    tcp_stream.socket().set_option(ip::tcp::no_delay(true), ignored);
    DetectDeadPaths(tcp_stream.socket().native_handle());
    co_return Status{};
  }

  asio::awaitable<DialResult> Handshake(Target target, DialOptions options) {
    if (!IsSafeHeaderValue(options.authorization)) {
      co_return tl::unexpected(
          DialFailure("websocket: the Authorization value contains a control character"));
    }
    Result<std::string> offered = SubprotocolOffer(options.subprotocols);
    if (!offered) co_return tl::unexpected(DialError{offered.error()});
    ws_->set_option(websocket::stream_base::decorator(
        [auth = options.authorization, offer = *offered,
         compress = options.compression](websocket::request_type& req) {
          if (!auth.empty()) req.set(http::field::authorization, auth);
          if (!offer.empty()) req.set(http::field::sec_websocket_protocol, offer);
          // Offer plain permessage-deflate: both sides keep their context and use the largest
          // window, which is what Beast assumes when the answer names no parameters.
          if (compress) {
            req.set(http::field::sec_websocket_extensions, "permessage-deflate");
          } else {
            req.erase(http::field::sec_websocket_extensions);
          }
        }));
    websocket::permessage_deflate pmd;
    pmd.client_enable = options.compression;
    pmd.msg_size_threshold = kCompressThreshold;
    ws_->set_option(pmd);

    websocket::response_type res;
    const std::string host_header = target.HostHeader();
    const std::string& request_target = target.RequestTarget();
    auto [ec] = co_await ws_->async_handshake(res, host_header, request_target, kAwait);
    bool cancelled = false;
    if (ec) cancelled = co_await runtime::Cancelled();
    if (ec == websocket::error::upgrade_declined && !cancelled) {
      const unsigned status = res.result_int();
      co_return tl::unexpected(DialError{
          Error("websocket: bad handshake (" + StatusText(status) + ")", std::error_code(ec)),
          static_cast<int>(status)});
    }
    if (ec) {
      co_return tl::unexpected(DialError{
          StepError(cancelled, "websocket: handshake with " + target.Authority() + ": ", ec)});
    }

    std::vector<std::string_view> protocols;
    std::vector<std::string_view> extensions;
    for (const auto& field : res) {
      if (field.name() == http::field::sec_websocket_protocol) {
        protocols.emplace_back(field.value().data(), field.value().size());
      } else if (field.name() == http::field::sec_websocket_extensions) {
        extensions.emplace_back(field.value().data(), field.value().size());
      }
    }
    Result<UpgradeAnswer> answer =
        CheckUpgradeAnswer(protocols, extensions, options.subprotocols, options.compression);
    if (!answer) co_return tl::unexpected(DialError{answer.error()});
    if (answer->no_context_takeover) {
      pmd.msg_size_threshold = kCompressThresholdNoTakeover;
      ws_->set_option(pmd);
    }
    subprotocol_ = std::move(answer->subprotocol);
    co_return DialResult{};
  }

  asio::any_io_executor ex_;
  std::shared_ptr<ssl::context> tls_;           // outlives the TLS streams below
  std::string missing_roots_;                   // see TlsClient
  std::unique_ptr<Transport::Layers> opening_;  // while the layers are being opened
  std::optional<websocket::stream<Transport>> ws_;
  std::string subprotocol_;
  std::size_t read_limit_ = 0;
  base::Duration write_limit_{};
  asio::steady_timer write_timer_;
  std::uint64_t write_round_ = 0;  // writes that have ended
  bool write_expired_ = false;     // a write's limit passed and closed the connection
};

asio::awaitable<tl::expected<std::shared_ptr<Connection>, DialError>> DialThrough(
    MonoTime deadline, TlsClient tls, Target target, std::optional<ProxyUrl> proxy,
    DialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<StreamConnection>(ex, std::move(tls));
  DialResult opened = co_await conn->Open(deadline, target, proxy, options);
  if (!opened) {
    conn->Abort();
    co_return tl::unexpected(std::move(opened.error()));
  }
  co_return std::shared_ptr<Connection>(std::move(conn));
}

// The TLS client context with the trusted roots, which means reading a bundle file of some
// hundred certificates, or looking in directories: off the loop on `runner` when there is one,
// by the dial's deadline. While a load is still inside the file system (a hung disk), the next
// dial does not start another, so stuck loads cannot pile up threads.
asio::awaitable<Result<TlsClient>> LoadTls(MonoTime deadline, runtime::SourceRunner* runner) {
  if (runner == nullptr) co_return MakeTlsContext();
  static const std::string kPrefix = "websocket: loading the trusted roots: ";
  // Only ever touched on the loop.
  static std::shared_ptr<const runtime::BlockingCall> last_load;
  if (last_load && !last_load->Returned()) {
    co_return Fail(kPrefix + "an earlier load has not returned");
  }
  // Named, not a temporary inside the co_await: gcc destroys such temporaries twice.
  std::function<Result<TlsClient>()> load = [] { return MakeTlsContext(); };
  runtime::OneCall<Result<TlsClient>> done =
      co_await runtime::RunOne(*runner, std::move(load), deadline);
  last_load = done.record;
  if (done.result) co_return std::move(*done.result);
  // Without a result the wait ended early: cancelled, or at the deadline.
  const bool cancelled = co_await runtime::Cancelled();
  co_return Fail(
      Error::Wrap(kPrefix, cancelled ? runtime::kErrCanceled : runtime::kErrDeadlineExceeded));
}

}  // namespace

std::string_view MessageTypeName(MessageType type) {
  return type == MessageType::kText ? "MessageText" : "MessageBinary";
}

asio::awaitable<tl::expected<std::shared_ptr<Connection>, DialError>> Dial(std::string url,
                                                                           DialOptions options) {
  const base::Duration timeout =
      options.timeout > base::Duration::zero() ? options.timeout : kDefaultDialTimeout;
  const MonoTime deadline = std::chrono::steady_clock::now() + timeout;
  // Cancelled, the dial fails with an error value; it does not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  InitTlsLibrary();
  auto target = ParseTarget(url);
  if (!target) co_return tl::unexpected(DialError{target.error()});
  const base::EnvLookup env = options.getenv ? options.getenv : base::EnvLookup(base::ProcessEnv);
  auto proxy = ProxyFor(target->secure, target->host, target->port, env);
  if (!proxy) co_return tl::unexpected(DialError{proxy.error()});
  const bool proxy_tls = proxy->has_value() && (*proxy)->tls;

  TlsClient tls;
  if (target->secure || proxy_tls) {
    Result<TlsClient> made = co_await LoadTls(deadline, options.runner.get());
    if (!made) co_return tl::unexpected(DialError{made.error()});
    tls = std::move(*made);
  }
  co_return co_await DialThrough(deadline, std::move(tls), *target, *proxy, std::move(options));
}

}  // namespace orwen::net

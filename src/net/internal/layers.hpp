#pragma once
// The byte streams a WebSocket connection runs over: TCP, TLS to the server, TLS to an https
// proxy, or both, behind one type-erased Transport, and the bounded teardown that closes them.
// Only the connection (websocket.cpp) includes this: it is heavy to compile.

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

// Internal to the connection; the short names below are this namespace's own. Beast finds the
// teardown hooks of these types by argument-dependent lookup, so they live beside them.
namespace orwen::net::layers {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace ip = asio::ip;
using ErrorCode = boost::system::error_code;

// How long a closing connection waits for the peer to finish its side (TLS close_notify, end of
// the TCP stream) before the socket is closed regardless. An honest peer answers at once.
inline constexpr std::chrono::seconds kCloseTimeout{2};
// What is read, and thrown away, while waiting for the peer to end the stream.
inline constexpr std::size_t kDrainChunk = 1024;

// The TCP layer under every connection. Its own type so that Beast's teardown of a TLS layer,
// which ends with the layer below, reaches the draining teardown here and not Beast's own.
struct PanelTcp : beast::tcp_stream {
  using beast::tcp_stream::tcp_stream;
};

// The end of a closing connection's TCP stream: send our end, then read (and throw away) until
// the peer ends its own. Beast's version reads the raw socket; this one reads through PanelTcp,
// so the deadline the transport sets before a teardown bounds it (see LayersOf::Teardown).
struct DrainingTcpTeardown {
  PanelTcp& stream;
  using Chunk = std::array<char, kDrainChunk>;
  std::unique_ptr<Chunk> drain = std::make_unique<Chunk>();
  bool started = false;

  template <class Self>
  void operator()(Self& self, ErrorCode ec = {}, std::size_t = 0) {
    if (!started) {
      started = true;
      stream.socket().shutdown(ip::tcp::socket::shutdown_send, ec);
    }
    if (!ec) {
      stream.async_read_some(asio::buffer(*drain), std::move(self));
      return;
    }
    if (ec == asio::error::eof) ec = {};
    self.complete(ec);
  }
};

template <class Handler>
void async_teardown(beast::role_type, PanelTcp& stream, Handler&& handler) {
  asio::async_compose<Handler, void(ErrorCode)>(DrainingTcpTeardown{stream}, handler, stream);
}

// The stacks of layers a connection can run over: TLS to an https proxy (kProxyTls) and TLS to
// the server (kTargetTls), each optional, over TCP.
template <bool kProxyTls, bool kTargetTls>
struct LayerStack {
  using Tls = ssl::stream<PanelTcp>;
  using Stream = std::conditional_t<kProxyTls && kTargetTls, ssl::stream<Tls>,
                                    std::conditional_t<kProxyTls || kTargetTls, Tls, PanelTcp>>;

  // `tls` may be null when neither layer is TLS.
  static Stream Make(const asio::any_io_executor& ex, ssl::context* tls) {
    if constexpr (kProxyTls && kTargetTls) {
      return Stream(Tls(ex, *tls), *tls);
    } else if constexpr (kProxyTls || kTargetTls) {
      return Stream(ex, *tls);
    } else {
      return Stream(ex);
    }
  }

  // The stream CONNECT travels on: TCP, or TLS to an https proxy.
  static auto& ProxyLayer(Stream& stream) {
    if constexpr (kProxyTls && kTargetTls) {
      return stream.next_layer();
    } else if constexpr (kProxyTls) {
      return stream;
    } else {
      return beast::get_lowest_layer(stream);
    }
  }
};

// The byte stream the WebSocket protocol runs over, whichever stack of layers it is made of.
// The WebSocket code is by far the heaviest part of the client to compile; over this one type
// it exists once instead of once per stack. Beast runs at most one read and one write at a time
// on it.
class Transport {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
  using TeardownHandler = asio::any_completion_handler<void(ErrorCode)>;
  // Buffers passed on per write; a longer sequence is written in part, as write_some may.
  static constexpr std::size_t kMaxGather = 16;

  class Layers {
   public:
    virtual ~Layers() = default;
    virtual void ReadSome(asio::mutable_buffer buffer, IoHandler handler) = 0;
    // `buffers` stays valid until the handler runs.
    virtual void WriteSome(std::span<const asio::const_buffer> buffers, IoHandler handler) = 0;
    virtual void Teardown(beast::role_type role, TeardownHandler handler) = 0;
    virtual PanelTcp& Tcp() = 0;
  };

  Transport(asio::any_io_executor ex, std::unique_ptr<Layers> layers)
      : ex_(std::move(ex)), layers_(std::move(layers)) {}

  executor_type get_executor() const noexcept { return ex_; }
  Layers& layers() { return *layers_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      first = asio::mutable_buffer(*it);
      if (first.size() != 0) break;
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this, first](auto handler) { layers_->ReadSome(first, std::move(handler)); }, token);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < kMaxGather; ++it) {
      const asio::const_buffer b(*it);
      if (b.size() != 0) gather_[count++] = b;
    }
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this, count](auto handler) {
          layers_->WriteSome(std::span<const asio::const_buffer>(gather_.data(), count),
                             std::move(handler));
        },
        token);
  }

 private:
  asio::any_io_executor ex_;
  std::unique_ptr<Layers> layers_;
  // The buffers of the one pending write; Beast constructs the transport in place and never
  // moves it, so they stay where WriteSome was told they are.
  std::array<asio::const_buffer, kMaxGather> gather_;
};

// Beast's hooks for closing the transport: the bounded teardown of its layers, and closing the
// TCP socket at the bottom.
template <class Handler>
void async_teardown(beast::role_type role, Transport& transport, Handler&& handler) {
  asio::async_initiate<Handler, void(ErrorCode)>(
      [&transport, role](auto h) { transport.layers().Teardown(role, std::move(h)); }, handler);
}

inline void beast_close_socket(Transport& transport) {
  ErrorCode ignored;
  transport.layers().Tcp().socket().close(ignored);
}

// The handlers Beast hands down are passed on through plain lambdas, so that they complete on
// the stream's own executor (Boost 1.81's type-erased executor cannot be posted to directly).
// Each lambda carries the handler's cancellation slot, so an operation cancelled from above
// (the WebSocket stream's own timeout, a cancelled read or write) is cancelled in the layer
// that is doing the work, down to the socket.
template <class Stream>
class LayersOf final : public Transport::Layers {
 public:
  explicit LayersOf(Stream s) : stream(std::move(s)) {}

  void ReadSome(asio::mutable_buffer buffer, Transport::IoHandler handler) override {
    const asio::cancellation_slot slot = handler.get_cancellation_slot();
    stream.async_read_some(buffer,
                           asio::bind_cancellation_slot(
                               slot, [h = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
                                 std::move(h)(ec, n);
                               }));
  }
  void WriteSome(std::span<const asio::const_buffer> buffers,
                 Transport::IoHandler handler) override {
    const asio::cancellation_slot slot = handler.get_cancellation_slot();
    stream.async_write_some(
        buffers, asio::bind_cancellation_slot(
                     slot, [h = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
                       std::move(h)(ec, n);
                     }));
  }
  // When a connection closes (the server's close frame, or a frame that breaks the protocol),
  // the WebSocket stream answers and then tears the layers down, waiting for the peer to finish
  // its side (TLS close_notify, end of the TCP stream) with no time limit of its own: a peer that
  // never does would hold the read, and the session behind it, open. Every read of the teardown
  // goes through PanelTcp, so one deadline there bounds it all. The teardown is best-effort and
  // never fails: whatever happens on the way out (time running out, a reset, a TLS stream cut
  // short), the socket ends up closed and the read reports why the connection closed.
  void Teardown(beast::role_type role, Transport::TeardownHandler handler) override {
    Tcp().expires_after(kCloseTimeout);
    const asio::cancellation_slot slot = handler.get_cancellation_slot();
    async_teardown(
        role, stream,
        asio::bind_cancellation_slot(slot, [this, h = std::move(handler)](ErrorCode) mutable {
          ErrorCode ignored;
          Tcp().socket().close(ignored);
          std::move(h)(ErrorCode{});
        }));
  }
  PanelTcp& Tcp() override { return beast::get_lowest_layer(stream); }

  Stream stream;
};

}  // namespace orwen::net::layers

// The WebSocket client on Boost.Beast: one connection type per stack of layers (plain TCP, TLS
// to the server, TLS to an https proxy, or both), each dialled step by step under a Context.

#include "net/websocket.hpp"

#include <dirent.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/format.hpp"
#include "base/ip.hpp"
#include "base/number.hpp"
#include "base/text.hpp"
#include "base/waker.hpp"
#include "net/internal/proxy.hpp"
#include "net/internal/target.hpp"

namespace orwen::net {

using base::Context;
using base::Error;
using base::Fail;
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

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Outgoing messages this large or larger are compressed once permessage-deflate is agreed. With
// context takeover even short messages shrink well; without it each message is compressed on
// its own and small ones would grow.
constexpr std::size_t kCompressThreshold = 128;
constexpr std::size_t kCompressThresholdNoTakeover = 512;
// Largest response header a proxy may send to CONNECT.
constexpr std::uint32_t kMaxProxyHeader = 8 * 1024;
constexpr std::uint64_t kMinWindowBits = 8;
constexpr std::uint64_t kMaxWindowBits = 15;
// How long a closing connection waits for the peer to finish its side (TLS close_notify, end of
// the TCP stream) before the socket is closed regardless. An honest peer answers at once.
constexpr std::chrono::seconds kCloseTimeout{2};
// What is read, and thrown away, while waiting for the peer to end the stream.
constexpr std::size_t kDrainChunk = 1024;

using DialResult = tl::expected<void, DialError>;

DialError DialFailure(std::string text) { return DialError{Error(std::move(text)), 0}; }

// The error of a failed step: the context's own error when it ended (so callers can tell a
// cancellation or deadline apart), otherwise the operation's.
Error StepError(const Context& ctx, const std::string& prefix, const error_code& ec) {
  if (auto err = ctx.Err()) return Error::Wrap(prefix, *err);
  return Error(prefix + ec.message(), std::error_code(ec));
}

std::string StatusText(unsigned status) {
  std::string text = "HTTP " + std::to_string(status);
  const std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason != "<unknown-status>") text += " " + std::string(reason);
  return text;
}

// Header values we send must not smuggle in extra lines.
bool IsSafeHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool IsToken(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

// Whether `dirs` (a colon-separated list) holds OpenSSL's hashed links ("5ad8a5d6.0"), through
// which a verification finds the one root it needs.
bool HashedDirectory(std::string_view dirs) {
  for (std::string_view dir : base::SplitAll(dirs, ':')) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(std::string(dir).c_str()), &::closedir);
    if (!d) continue;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view name = e->d_name;
      if (name.size() == 10 && name.ends_with(".0") &&
          name.find_first_not_of("0123456789abcdef") == 8) {
        return true;
      }
    }
  }
  return false;
}

// The trusted roots, from where OpenSSL's defaults say (SSL_CERT_FILE and SSL_CERT_DIR override
// them): the hashed directory is consulted for the root a chain needs, when it needs it; a
// bundle file is parsed whole, which for the system's bundle takes about a megabyte and most of
// the agent's share of a handshake. So the system's bundle is read only when the directory
// holds no hashed links (on Debian both hold the same roots, kept in step by
// update-ca-certificates); a bundle named by SSL_CERT_FILE is always read. As with OpenSSL's
// own defaults, a file or directory that is missing is no error (verification then fails).
void LoadTrustedRoots(SSL_CTX* tls) {
  X509_STORE* store = SSL_CTX_get_cert_store(tls);
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  const std::string dirs = dir_env != nullptr ? dir_env : X509_get_default_cert_dir();
  if (X509_LOOKUP* dir_lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(dir_lookup, dirs.c_str(), X509_FILETYPE_PEM);
  }
  if (file_env != nullptr) {
    X509_STORE_load_file(store, file_env);
  } else if (!HashedDirectory(dirs)) {
    X509_STORE_load_file(store, X509_get_default_cert_file());
  }
  ERR_clear_error();  // a missing file or directory leaves errors behind; they are not ours
}

Result<std::shared_ptr<ssl::context>> MakeTlsContext() {
  std::shared_ptr<ssl::context> tls;
  try {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return Fail("websocket: setting up TLS: " + std::string(e.what()));
  }
  if (SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION) != 1) {
    return Fail("websocket: setting up TLS: cannot require TLS 1.2");
  }
  error_code ec;
  // SSL_CERT_FILE / SSL_CERT_DIR are read when set, so a private CA can be trusted.
  LoadTrustedRoots(tls->native_handle());
  // The trusted roots are dropped after the handshake (ReleaseTrustStore), so a later handshake
  // on the same connection could not be verified: refuse one.
  SSL_CTX_set_options(tls->native_handle(), SSL_OP_NO_RENEGOTIATION);
  tls->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Fail("websocket: setting up TLS: " + ec.message());
  return tls;
}

// The trusted roots are needed to verify the peers' certificates during the handshakes, and
// never again: the connection refuses renegotiation, and every new connection loads them
// afresh (so a changed trust store takes effect at the next dial). Dropping them once the
// handshakes are done gives back about a megabyte that the system's store takes for as long
// as a session lasts, which is most of the agent's life.
void ReleaseTrustStore(ssl::context& tls) {
  SSL_CTX_set_cert_store(tls.native_handle(), X509_STORE_new());
  ::malloc_trim(0);
}

// Binds a TLS stream to the name (or address) the certificate must carry; sends SNI for names.
template <class TlsStream>
Status BindPeerName(TlsStream& stream, const std::string& host, bool host_is_ip) {
  SSL* s = stream.native_handle();
  if (host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) != 1) {
      return Fail("websocket: cannot verify the address " + host);
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(s, host.c_str()) != 1 || SSL_set1_host(s, host.c_str()) != 1) {
    return Fail("websocket: cannot verify the host name " + Quote(host));
  }
  return {};
}

// The TLS handshake error with the certificate check's own reason when there is one.
template <class TlsStream>
Error TlsError(const Context& ctx, TlsStream& stream, const std::string& prefix,
               const error_code& ec) {
  if (ctx.Err()) return StepError(ctx, prefix, ec);
  const long verify = SSL_get_verify_result(stream.native_handle());
  std::string text = prefix + ec.message();
  if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
  return Error(text, std::error_code(ec));
}

// Checks the server's permessage-deflate answer and tells whether it asked us to compress each
// message on its own. A malformed answer fails the dial: the server would send frames we could
// not read.
Result<bool> CheckDeflateAnswer(const http::ext_list& list) {
  bool no_takeover = false;
  int seen = 0;
  for (const auto& ext : list) {
    if (!base::EqualFold(ext.first, "permessage-deflate")) {
      return Fail("websocket: the server selected an extension that was not offered: " +
                  Quote(std::string(ext.first)));
    }
    if (++seen > 1) return Fail("websocket: the server selected permessage-deflate twice");
    std::set<std::string> names;
    for (const auto& param : ext.second) {
      const std::string name = base::ToLower(param.first);
      if (!names.insert(name).second) {
        return Fail("websocket: repeated permessage-deflate parameter " + Quote(name));
      }
      if (name == "server_no_context_takeover" || name == "client_no_context_takeover") {
        if (!param.second.empty()) {
          return Fail("websocket: permessage-deflate parameter " + Quote(name) + " takes no value");
        }
        if (name == "client_no_context_takeover") no_takeover = true;
      } else if (name == "server_max_window_bits" || name == "client_max_window_bits") {
        // One or two digits, 8 to 15.
        const std::string_view value = param.second;
        const Result<std::uint64_t> bits =
            value.size() <= 2 ? base::ParseUint(value) : Fail("too long");
        if (!bits || *bits < kMinWindowBits || *bits > kMaxWindowBits) {
          return Fail("websocket: invalid permessage-deflate parameter " + Quote(name));
        }
      } else {
        return Fail("websocket: unknown permessage-deflate parameter " + Quote(name));
      }
    }
  }
  return no_takeover;
}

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
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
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
  asio::async_compose<Handler, void(error_code)>(DrainingTcpTeardown{stream}, handler, stream);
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
  using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
  using TeardownHandler = asio::any_completion_handler<void(error_code)>;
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
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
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
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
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
  asio::async_initiate<Handler, void(error_code)>(
      [&transport, role](auto h) { transport.layers().Teardown(role, std::move(h)); }, handler);
}

void beast_close_socket(Transport& transport) {
  error_code ignored;
  transport.layers().Tcp().socket().close(ignored);
}

// The handlers Beast hands down are passed on through plain lambdas: these complete on the
// stream's own executor, and Boost 1.81's type-erased executor cannot be posted to directly.
template <class Stream>
class LayersOf final : public Transport::Layers {
 public:
  explicit LayersOf(Stream s) : stream(std::move(s)) {}

  void ReadSome(asio::mutable_buffer buffer, Transport::IoHandler handler) override {
    stream.async_read_some(buffer, [h = std::move(handler)](error_code ec, std::size_t n) mutable {
      std::move(h)(ec, n);
    });
  }
  void WriteSome(std::span<const asio::const_buffer> buffers,
                 Transport::IoHandler handler) override {
    stream.async_write_some(
        buffers,
        [h = std::move(handler)](error_code ec, std::size_t n) mutable { std::move(h)(ec, n); });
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
    async_teardown(role, stream, [this, h = std::move(handler)](error_code) mutable {
      error_code ignored;
      Tcp().socket().close(ignored);
      std::move(h)(error_code{});
    });
  }
  PanelTcp& Tcp() override { return beast::get_lowest_layer(stream); }

  Stream stream;
};

// A path to the panel can die without a word: a panel host that loses power or a firewall
// that starts dropping packets sends no FIN and no RST. Left alone, the kernel keeps
// retransmitting for about 15 minutes while every write "succeeds" into the send buffer and
// every sample is lost. These options make the kernel give up and fail the connection, so the
// session ends with the kernel's reason and the reconnect loop takes over:
// - TCP_USER_TIMEOUT: data left unacknowledged this long fails the connection. Samples go out
//   every 3 to 60 s, so at the shortest interval a dead path ends the session within about
//   kUnacknowledgedLimit + 3 s (33 s, inside 45 s), while a path that only drops packets for a
//   while (some retransmissions, whose back-off sums to about 25 s over seven tries) survives.
// - Keep-alive: between samples (up to 60 s apart) the connection is idle and nothing would be
//   unacknowledged; probes after kKeepAliveIdle, every kKeepAliveInterval, keep the same limit
//   in force on an idle connection (the user timeout also bounds unanswered probes).
// Through a proxy they apply to the agent's own connection, the one to the proxy.
constexpr std::chrono::seconds kUnacknowledgedLimit{30};
constexpr std::chrono::seconds kKeepAliveIdle{15};
constexpr std::chrono::seconds kKeepAliveInterval{5};
constexpr int kKeepAliveProbes = 3;

void DetectDeadPaths(ip::tcp::socket& socket) {
  const int fd = socket.native_handle();
  const auto set = [fd](int level, int name, int value) {
    // Best effort: a kernel without an option keeps its default behaviour.
    (void)::setsockopt(fd, level, name, &value, sizeof value);
  };
  set(IPPROTO_TCP, TCP_USER_TIMEOUT,
      static_cast<int>(std::chrono::milliseconds(kUnacknowledgedLimit).count()));
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(kKeepAliveIdle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(kKeepAliveInterval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

// The addresses of `host`: an address literal as it is; a name looked up by getaddrinfo on a
// thread of its own, so that the event loop never blocks on the resolver. The thread lives for
// one lookup (a dial is rare next to the samples). When `ctx` ends first the lookup is left to
// finish by itself: getaddrinfo cannot be interrupted, and its own timeouts bound it; the
// thread then only stores into state it shares and wakes nobody.
asio::awaitable<Result<std::vector<ip::tcp::endpoint>>> Resolve(Context ctx, std::string host,
                                                                std::uint16_t port) {
  if (const Result<base::IpAddress> ip = base::ParseIp(host)) {
    ip::address addr;
    if (ip->v4) {
      ip::address_v4::bytes_type b;
      std::copy_n(ip->bytes.begin(), b.size(), b.begin());
      addr = ip::address_v4(b);
    } else {
      ip::address_v6::bytes_type b;
      std::copy_n(ip->bytes.begin(), b.size(), b.begin());
      addr = ip::address_v6(b);
    }
    co_return std::vector<ip::tcp::endpoint>{ip::tcp::endpoint(addr, port)};
  }
  struct Lookup {
    std::mutex mu;
    bool done = false;
    int rc = 0;
    std::vector<ip::tcp::endpoint> endpoints;
    std::function<void()> wake;
  };
  base::Waker waker(co_await asio::this_coro::executor);
  auto lookup = std::make_shared<Lookup>();
  lookup->wake = waker.Handle();
  std::thread resolver;
  try {
    resolver = std::thread([lookup, host, port] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_ADDRCONFIG;
      addrinfo* found = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      std::vector<ip::tcp::endpoint> endpoints;
      for (const addrinfo* a = found; rc == 0 && a != nullptr; a = a->ai_next) {
        ip::tcp::endpoint e;
        if (a->ai_addrlen <= e.capacity()) {
          std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
          e.resize(a->ai_addrlen);
          endpoints.push_back(e);
        }
      }
      if (found != nullptr) ::freeaddrinfo(found);
      std::lock_guard lock(lookup->mu);
      lookup->done = true;
      lookup->rc = rc;
      lookup->endpoints = std::move(endpoints);
      lookup->wake();
    });
  } catch (const std::system_error& e) {
    co_return Fail(std::string("looking up the name: ") + e.what());
  }
  const auto watch = ctx.OnDone(waker.Handle());
  for (;;) {
    {
      std::lock_guard lock(lookup->mu);
      if (lookup->done) break;
    }
    if (const auto err = ctx.Err()) {
      resolver.detach();  // see above: it finishes on its own
      co_return Fail(*err);
    }
    co_await waker.Wait(ctx.Deadline());
  }
  resolver.join();  // it has stored its result and is about to end
  if (lookup->rc != 0) co_return Fail(std::string(::gai_strerror(lookup->rc)));
  if (lookup->endpoints.empty()) co_return Fail("no address for the name");
  co_return std::move(lookup->endpoints);
}

class StreamConnection final : public Connection,
                               public std::enable_shared_from_this<StreamConnection> {
 public:
  StreamConnection(const asio::any_io_executor& ex, std::shared_ptr<ssl::context> tls)
      : ex_(ex), tls_(std::move(tls)) {}

  std::string Subprotocol() const override { return subprotocol_; }

  void SetReadLimit(std::size_t bytes) override {
    read_limit_ = bytes;
    ws_->read_message_max(bytes);
  }

  asio::awaitable<Result<Message>> Read(Context ctx) override {
    auto self = this->shared_from_this();
    static const std::string kPrefix = "websocket: read: ";
    if (auto err = ctx.Err()) {
      Abort();
      co_return Fail(Error::Wrap(kPrefix, *err));
    }
    beast::flat_buffer buffer;
    error_code ec;
    {
      const OperationWatch watch = Watch(ctx);
      std::tie(ec, std::ignore) = co_await ws_->async_read(buffer, kAwait);
    }
    if (ec) {
      // Whatever went wrong, this connection cannot carry another message.
      Abort();
      if (ctx.Err()) co_return Fail(StepError(ctx, kPrefix, ec));
      co_return Fail(ReadError(ec));
    }
    Message msg;
    msg.type = ws_->got_text() ? MessageType::kText : MessageType::kBinary;
    msg.data = beast::buffers_to_string(buffer.data());
    co_return msg;
  }

  asio::awaitable<Status> Write(Context ctx, MessageType type, std::string_view data) override {
    auto self = this->shared_from_this();
    static const std::string kPrefix = "websocket: write: ";
    if (auto err = ctx.Err()) {
      Abort();
      co_return Fail(Error::Wrap(kPrefix, *err));
    }
    ws_->text(type == MessageType::kText);
    error_code ec;
    {
      const OperationWatch watch = Watch(ctx);
      std::tie(ec, std::ignore) =
          co_await ws_->async_write(asio::buffer(data.data(), data.size()), kAwait);
    }
    if (ec) {
      Abort();
      co_return Fail(StepError(ctx, kPrefix, ec));
    }
    co_return Status{};
  }

  void CloseNow() override {
    asio::dispatch(ex_, [self = this->shared_from_this()] { self->Abort(); });
  }

  // Closes the socket so that every pending operation ends. Runs on the connection's executor.
  void Abort() {
    error_code ignored;
    if (ws_) {
      ws_->next_layer().layers().Tcp().socket().close(ignored);
    } else if (opening_) {
      opening_->Tcp().socket().close(ignored);
    }
  }

  // Opens the layers (TCP, the proxy's tunnel, TLS), then the WebSocket over them.
  // Coroutine parameters are taken by value and conditional temporaries are kept out of
  // co_await expressions: both have tripped up compilers' coroutine lowering.
  asio::awaitable<DialResult> Open(Context ctx, Target target, std::optional<ProxyUrl> proxy,
                                   DialOptions options) {
    const OperationWatch watch = Watch(ctx);
    if (auto err = ctx.Err()) co_return tl::unexpected(DialError{Error::Wrap("websocket: ", *err)});
    const bool proxy_tls = proxy.has_value() && proxy->tls;
    Status opened;
    if (proxy_tls && target.secure) {
      opened = co_await OpenLayers<true, true>(ctx, target, proxy);
    } else if (proxy_tls) {
      opened = co_await OpenLayers<true, false>(ctx, target, proxy);
    } else if (target.secure) {
      opened = co_await OpenLayers<false, true>(ctx, target, proxy);
    } else {
      opened = co_await OpenLayers<false, false>(ctx, target, proxy);
    }
    if (!opened) co_return tl::unexpected(DialError{opened.error()});
    ws_.emplace(ex_, std::move(opening_));
    DialResult shaken = co_await Handshake(ctx, target, options);
    co_return shaken;
  }

 private:
  // Ends an operation of this connection when its context ends: at once when the context is
  // cancelled (from any thread), and at its deadline through a timer of the connection's own
  // event loop. Lives on the loop for as long as the operation.
  struct OperationWatch {
    Context::Subscription cancelled;
    std::optional<asio::steady_timer> deadline;
  };
  OperationWatch Watch(const Context& ctx) {
    OperationWatch w;
    w.cancelled = ctx.OnDone([ex = ex_, weak = this->weak_from_this()] {
      asio::post(ex, [weak] {
        if (auto self = weak.lock()) self->Abort();
      });
    });
    if (const auto d = ctx.Deadline()) {
      w.deadline.emplace(ex_, *d);
      w.deadline->async_wait([weak = this->weak_from_this()](error_code ec) {
        if (ec) return;  // the operation ended first and took its timer with it
        if (auto self = weak.lock()) self->Abort();
      });
    }
    return w;
  }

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
  asio::awaitable<Status> OpenLayers(Context ctx, Target target, std::optional<ProxyUrl> proxy) {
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
    Status connected = co_await Connect(ctx, beast::get_lowest_layer(stream), connect_host,
                                        connect_port, connect_what);
    if (!connected) co_return connected;
    if (proxy) {
      Status tunnel = co_await Tunnel(ctx, Stack::ProxyLayer(stream), target, *proxy);
      if (!tunnel) co_return tunnel;
    }
    if constexpr (kTargetTls) {
      if (auto st = BindPeerName(stream, target.host, target.host_is_ip); !st) co_return st;
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kAwait);
      if (ec || ctx.Done()) {
        co_return Fail(TlsError(ctx, stream,
                                "websocket: TLS handshake with " + target.Authority() + ": ", ec));
      }
    }
    if (tls_) ReleaseTrustStore(*tls_);
    co_return Status{};
  }

  asio::awaitable<Status> Connect(Context ctx, PanelTcp& tcp_stream, std::string host,
                                  std::uint16_t port, std::string what) {
    const std::string prefix = "websocket: connecting to " + what + ": ";
    Result<std::vector<ip::tcp::endpoint>> endpoints = co_await Resolve(ctx, host, port);
    if (!endpoints) co_return Fail(Error::Wrap(prefix, endpoints.error()));
    auto [cec, endpoint] = co_await tcp_stream.async_connect(*endpoints, kAwait);
    if (cec || ctx.Done()) co_return Fail(StepError(ctx, prefix, cec));
    error_code ignored;
    // Messages are written whole; do not hold back their last segment.
    tcp_stream.socket().set_option(ip::tcp::no_delay(true), ignored);
    DetectDeadPaths(tcp_stream.socket());
    co_return Status{};
  }

  template <class ProxyStream>
  asio::awaitable<Status> Tunnel(Context ctx, ProxyStream& layer, Target target, ProxyUrl proxy) {
    const std::string prefix = "websocket: proxy " + proxy.Redacted() + ": ";
    if constexpr (!std::is_same_v<ProxyStream, PanelTcp>) {
      if (auto st = BindPeerName(layer, proxy.host, base::ParseIp(proxy.host).has_value()); !st) {
        co_return Fail(Error::Wrap(prefix, st.error()));
      }
      auto [ec] = co_await layer.async_handshake(ssl::stream_base::client, kAwait);
      if (ec || ctx.Done()) co_return Fail(TlsError(ctx, layer, prefix + "TLS handshake: ", ec));
    }
    http::request<http::empty_body> req{http::verb::connect, target.Authority(), 11};
    req.set(http::field::host, target.Authority());
    if (proxy.has_user) {
      const std::string auth = proxy.BasicAuthorization();
      if (!IsSafeHeaderValue(auth)) co_return Fail(prefix + "invalid user name");
      req.set(http::field::proxy_authorization, auth);
    }
    auto [wec, written] = co_await http::async_write(layer, req, kAwait);
    if (wec || ctx.Done()) co_return Fail(StepError(ctx, prefix + "CONNECT: ", wec));

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body; anything after it is the tunnel
    parser.header_limit(kMaxProxyHeader);
    auto [rec, read] = co_await http::async_read_header(layer, buffer, parser, kAwait);
    if (rec || ctx.Done()) co_return Fail(StepError(ctx, prefix + "CONNECT: ", rec));
    const unsigned status = parser.get().result_int();
    if (status != 200) {
      co_return Fail(prefix + "CONNECT answered with " + StatusText(status));
    }
    if (buffer.size() != 0) {
      co_return Fail(prefix + "the proxy sent data before the tunnel was open");
    }
    co_return Status{};
  }

  asio::awaitable<DialResult> Handshake(Context ctx, Target target, DialOptions options) {
    if (!IsSafeHeaderValue(options.authorization)) {
      co_return tl::unexpected(
          DialFailure("websocket: the Authorization value contains a control character"));
    }
    std::string offer;
    for (const std::string& p : options.subprotocols) {
      if (!IsToken(p)) {
        co_return tl::unexpected(DialFailure("websocket: invalid subprotocol " + Quote(p)));
      }
      if (!offer.empty()) offer += ", ";
      offer += p;
    }
    ws_->set_option(websocket::stream_base::decorator(
        [auth = options.authorization, offer,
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
    if (ctx.Done()) {
      co_return tl::unexpected(
          DialError{StepError(ctx, "websocket: handshake with " + target.Authority() + ": ", ec)});
    }
    if (ec == websocket::error::upgrade_declined) {
      const unsigned status = res.result_int();
      co_return tl::unexpected(DialError{
          Error("websocket: bad handshake (" + StatusText(status) + ")", std::error_code(ec)),
          static_cast<int>(status)});
    }
    if (ec) {
      co_return tl::unexpected(
          DialError{StepError(ctx, "websocket: handshake with " + target.Authority() + ": ", ec)});
    }

    if (res.count(http::field::sec_websocket_protocol) > 1) {
      co_return tl::unexpected(DialFailure("websocket: the server selected several subprotocols"));
    }
    const std::string selected(res[http::field::sec_websocket_protocol]);
    if (!selected.empty()) {
      bool offered = false;
      for (const std::string& p : options.subprotocols) offered |= base::EqualFold(p, selected);
      if (!offered) {
        co_return tl::unexpected(
            DialFailure("websocket: the server selected a subprotocol that was not offered: " +
                        Quote(selected)));
      }
    }

    std::string extensions;
    for (const auto& field : res) {
      if (field.name() != http::field::sec_websocket_extensions) continue;
      if (!extensions.empty()) extensions += ",";
      extensions += std::string(field.value());
    }
    if (!extensions.empty()) {
      if (!options.compression) {
        co_return tl::unexpected(
            DialFailure("websocket: the server selected an extension that was not offered: " +
                        Quote(extensions)));
      }
      auto no_takeover = CheckDeflateAnswer(http::ext_list(extensions));
      if (!no_takeover) co_return tl::unexpected(DialError{no_takeover.error()});
      if (*no_takeover) {
        pmd.msg_size_threshold = kCompressThresholdNoTakeover;
        ws_->set_option(pmd);
      }
    }
    subprotocol_ = selected;
    co_return DialResult{};
  }

  asio::any_io_executor ex_;
  std::shared_ptr<ssl::context> tls_;           // outlives the TLS streams below
  std::unique_ptr<Transport::Layers> opening_;  // while the layers are being opened
  std::optional<websocket::stream<Transport>> ws_;
  std::string subprotocol_;
  std::size_t read_limit_ = 0;
};

asio::awaitable<tl::expected<std::shared_ptr<Connection>, DialError>> DialThrough(
    Context ctx, std::shared_ptr<ssl::context> tls, Target target, std::optional<ProxyUrl> proxy,
    DialOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<StreamConnection>(ex, std::move(tls));
  DialResult opened = co_await conn->Open(ctx, target, proxy, options);
  if (!opened) {
    conn->Abort();
    co_return tl::unexpected(std::move(opened.error()));
  }
  co_return std::shared_ptr<Connection>(std::move(conn));
}

}  // namespace

std::string_view MessageTypeName(MessageType type) {
  return type == MessageType::kText ? "MessageText" : "MessageBinary";
}

asio::awaitable<tl::expected<std::shared_ptr<Connection>, DialError>> Dial(Context ctx,
                                                                           std::string url,
                                                                           DialOptions options) {
  auto target = ParseTarget(url);
  if (!target) co_return tl::unexpected(DialError{target.error()});
  const EnvLookup env = options.getenv ? EnvLookup(options.getenv) : EnvLookup(ProcessEnv);
  auto proxy = ProxyFor(target->secure, target->host, target->port, env);
  if (!proxy) co_return tl::unexpected(DialError{proxy.error()});
  const bool proxy_tls = proxy->has_value() && (*proxy)->tls;

  std::shared_ptr<ssl::context> tls;
  if (target->secure || proxy_tls) {
    auto made = MakeTlsContext();
    if (!made) co_return tl::unexpected(DialError{made.error()});
    tls = std::move(*made);
  }
  co_return co_await DialThrough(ctx, tls, *target, *proxy, std::move(options));
}

}  // namespace orwen::net

#pragma once
// The WebSocket client the panel link speaks through: ws:// over TCP, wss:// over TLS verified
// against the system's trusted roots, proxies from the environment, permessage-deflate.
// Everything runs on the caller's Boost.Asio io_context as C++20 coroutines.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "runtime/source_runner.hpp"

namespace orwen::net {

// How long a dial may take as a whole (lookup, connection, proxy tunnel, TLS, upgrade) unless
// DialOptions says otherwise.
inline constexpr base::Duration kDefaultDialTimeout = std::chrono::seconds(10);

enum class MessageType { kText, kBinary };

// The client's name of a message type: "MessageText" or "MessageBinary".
std::string_view MessageTypeName(MessageType type);

struct Message {
  MessageType type = MessageType::kText;
  std::string data;
};

// One open connection. One Read and one Write may be pending at the same time.
class Connection {
 public:
  virtual ~Connection() = default;

  // The subprotocol the server selected, empty when it named none.
  virtual std::string Subprotocol() const = 0;

  // Largest incoming message; a longer one fails the read and closes the connection with 1009.
  virtual void SetReadLimit(std::size_t bytes) = 0;

  // Waits for one complete data message (ping/pong/close handled inside; a close frame from the
  // server ends the read with an error). Cancelled through the awaiting coroutine's
  // cancellation slot (terminal; `||` and a time limit do that), the read fails with an error
  // whose code is operation_canceled and the connection is closed.
  virtual boost::asio::awaitable<base::Result<Message>> Read() = 0;

  // Bounds each later Write: a write still pending `limit` after it started fails with an error
  // that Is runtime::kErrDeadlineExceeded, and the connection is closed (a pending Read then
  // fails too). Zero or negative: no limit, the default. Reads are not bounded by it.
  virtual void SetWriteLimit(base::Duration limit) = 0;

  // Writes one whole message (compressed when negotiated and large enough), within the write
  // limit. Cancelled as Read is, the write fails and the connection is closed. `data` must stay
  // valid until the write ends.
  virtual boost::asio::awaitable<base::Status> Write(MessageType type, std::string_view data) = 0;

  // Closes at once, without a closing handshake. Pending reads and writes fail.
  virtual void CloseNow() = 0;
};

struct DialOptions {
  // Sent as exactly one Authorization header (never logged, never in an error text).
  std::string authorization;
  // Offered in Sec-WebSocket-Protocol.
  std::vector<std::string> subprotocols;
  // Offer permessage-deflate (the header value is exactly "permessage-deflate").
  bool compression = true;
  // Where proxy variables (HTTPS_PROXY, HTTP_PROXY, NO_PROXY and lower-case forms) are read;
  // empty = the process environment.
  base::EnvLookup getenv;
  // Where the trusted roots are loaded off the loop (within the dial's time limit); null loads
  // them on the loop.
  std::shared_ptr<runtime::SourceRunner> runner;
  // The dial's time limit as a whole; zero or negative selects kDefaultDialTimeout.
  base::Duration timeout{};
};

struct DialError {
  base::Error error;
  // The HTTP status when the server answered the upgrade with something other than 101, else 0.
  int http_status = 0;
};

// Connects to `url` (ws:// or wss://, any letter case) within `options.timeout`. Cancelled
// through the awaiting coroutine's cancellation slot (terminal), it ends at once with an error
// that says so; past its time limit, with one that says that.
boost::asio::awaitable<tl::expected<std::shared_ptr<Connection>, DialError>> Dial(
    std::string url, DialOptions options);

// The seam the panel link dials through; production uses Dial.
using Dialer =
    std::function<boost::asio::awaitable<tl::expected<std::shared_ptr<Connection>, DialError>>(
        std::string, DialOptions)>;

}  // namespace orwen::net

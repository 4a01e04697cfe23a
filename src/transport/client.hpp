#pragma once
// The panel client: built once at start-up, it holds the link's settings and the latest-wins
// outgoing slot the collector hands samples to, and keeps a session with the panel going.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "net/websocket.hpp"
#include "protocol/messages.hpp"
#include "runtime/source_runner.hpp"

namespace orwen::transport {

inline constexpr base::Duration kDefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultRegisterTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultWriteTimeout = std::chrono::seconds(5);
// Reading or storing the credential file, off the loop; past it the session ends (the file
// system is hung or failing) and the next one tries again.
inline constexpr base::Duration kDefaultFileTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultMinBackoff = std::chrono::seconds(1);
inline constexpr base::Duration kDefaultMaxBackoff = std::chrono::seconds(60);

struct Options {
  // The panel's WebSocket URL (SERVER); must pass the server address rules.
  std::string server;
  // The enrollment token (TOKEN); may be empty.
  std::string token;
  // Path of the credential file; must not be empty.
  std::string credential_path;
  // Opens the WebSocket connection; empty selects net::Dial.
  net::Dialer dialer;
  // Where the link logs; null selects base::DefaultLogger().
  base::Logger* logger = nullptr;
  // Where the credential file is read and written, and the trusted roots loaded, off the loop
  // (the collector's runner in the agent); null gives the client a runner of its own.
  std::shared_ptr<runtime::SourceRunner> runner;
  // Stores the credential; empty selects the credential file writer (tests put a slow one).
  std::function<base::Status(const std::string& path, std::string_view value)> save_credential;
  // Durations that are zero or negative take the defaults above.
  base::Duration handshake_timeout{};
  base::Duration register_timeout{};
  base::Duration write_timeout{};
  base::Duration file_timeout{};
  base::Duration min_backoff{};
  base::Duration max_backoff{};
};

// Where every session takes its host description from (the collector's HostInfo).
using HostInfoSource = std::function<boost::asio::awaitable<protocol::HostInfo>()>;

class Link;

class Client {
 public:
  // Checks and completes `opts` and builds the client.
  static base::Result<std::unique_ptr<Client>> Create(Options opts);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Hands a sample to the link, replacing one that is still unsent. Never blocks. On the loop
  // that runs Run: its one caller, the collector, runs there too.
  void Send(protocol::Metrics m);

  // Keeps a session with the panel going, reconnecting with back-off after every failure,
  // until the awaiting coroutine is cancelled (terminal: the agent's stop), which ends what is
  // pending at once.
  boost::asio::awaitable<void> Run(HostInfoSource host_info);

 private:
  friend struct ClientTestAccess;
  explicit Client(std::unique_ptr<Link> link);

  std::unique_ptr<Link> link_;
};

}  // namespace orwen::transport

#pragma once
// The panel client: built once at start-up, it holds the link's settings, the latest-wins
// outgoing slot the collector hands samples to, and runs the sessions with the panel.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "net/websocket.hpp"
#include "protocol/messages.hpp"
#include "transport/internal/queue.hpp"

namespace orwen::transport {

inline constexpr base::Duration kDefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultRegisterTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kDefaultWriteTimeout = std::chrono::seconds(5);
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
  net::Dialer http_client;
  // Where the link logs; null selects base::DefaultLogger().
  base::Logger* logger = nullptr;
  // Durations that are zero or negative take the defaults above.
  base::Duration handshake_timeout{};
  base::Duration register_timeout{};
  base::Duration write_timeout{};
  base::Duration min_backoff{};
  base::Duration max_backoff{};
};

// The host description source handed to every session (the collector's HostInfo).
using HostInfoFunc = std::function<protocol::HostInfo(const base::Context&)>;

class Client {
 public:
  // Hands a sample to the link, replacing one that is still unsent. Never blocks; any thread.
  void Send(protocol::Metrics m);

  // Keeps a session with the panel going, reconnecting with back-off after every failure,
  // until `ctx` is cancelled. Runs on the calling thread.
  void Run(const base::Context& ctx, HostInfoFunc host_info);

 private:
  friend base::Result<std::unique_ptr<Client>> New(Options opts);
  friend struct ClientTestAccess;

  struct SessionResult {
    bool established = false;
    base::Status status;
  };

  Client(Options opts, std::function<double()> rand_float)
      : opts_(std::move(opts)), rand_float_(std::move(rand_float)) {}

  base::Logger& logger() const { return *opts_.logger; }

  // The slot's two operations.
  void put(protocol::Metrics m) { q_.put(std::move(m)); }
  std::optional<protocol::Metrics> take() { return q_.take(); }

  // The session steps.
  struct Authorization {
    bool enrolling = false;
    std::string header;
  };
  base::Result<Authorization> authorization() const;
  boost::asio::awaitable<SessionResult> session(base::Context ctx, HostInfoFunc host_info);
  // Waits for the registration result and stores it (the session's `register` step).
  boost::asio::awaitable<base::Status> RegisterAgent(base::Context ctx, net::Connection& conn);
  // The reader task: always ends with an error.
  boost::asio::awaitable<base::Status> read(base::Context ctx,
                                            std::shared_ptr<net::Connection> conn, bool enrolled);
  boost::asio::awaitable<base::Result<protocol::PanelMessage>> ReadOne(base::Context ctx,
                                                                       net::Connection& conn);
  boost::asio::awaitable<base::Status> write(base::Context ctx, net::Connection& conn,
                                             protocol::AnyMessage message) const;
  void CredentialRejected();

  // The reconnect loop and its wait.
  boost::asio::awaitable<void> loop(base::Context ctx, HostInfoFunc host_info);
  base::Duration backoff(int attempt) const;

  Options opts_;
  // The back-off's jitter source, a number in [0, 1). Internal to the link: users cannot set
  // it; New installs a randomly seeded generator and only tests (ClientTestAccess) replace it.
  std::function<double()> rand_float_;
  Queue q_;
  std::atomic<bool> enroll_again_{false};
};

// Checks and completes `opts` and builds the client.
base::Result<std::unique_ptr<Client>> New(Options opts);

// The error a message from the panel ends a session with.
base::Error PanelMessageError(const protocol::PanelMessage& message);

}  // namespace orwen::transport

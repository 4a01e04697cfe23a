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

inline constexpr base::Duration DefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr base::Duration DefaultRegisterTimeout = std::chrono::seconds(10);
inline constexpr base::Duration DefaultWriteTimeout = std::chrono::seconds(5);
inline constexpr base::Duration DefaultMinBackoff = std::chrono::seconds(1);
inline constexpr base::Duration DefaultMaxBackoff = std::chrono::seconds(60);

struct Options {
  // The panel's WebSocket URL (SERVER); must pass the server address rules.
  std::string Server;
  // The enrollment token (TOKEN); may be empty.
  std::string Token;
  // Path of the credential file; must not be empty.
  std::string CredentialPath;
  // Opens the WebSocket connection; empty selects net::Dial.
  net::Dialer HTTPClient;
  // Where the link logs; null selects base::DefaultLogger().
  base::Logger* Logger = nullptr;
  // Durations that are zero or negative take the defaults above.
  base::Duration HandshakeTimeout{};
  base::Duration RegisterTimeout{};
  base::Duration WriteTimeout{};
  base::Duration MinBackoff{};
  base::Duration MaxBackoff{};
};

// The host description source handed to every session (the collector's HostInfo).
using HostInfoFunc = std::function<protocol::HostInfo(const base::Context&)>;

class Client {
 public:
  // Hands a sample to the link, replacing one that is still unsent. Never blocks; any thread.
  void Send(protocol::Metrics m);

  // Keeps a session with the panel going, reconnecting with back-off after every failure,
  // until `ctx` is cancelled. Runs on the calling thread.
  void Run(const base::Context& ctx, HostInfoFunc hostInfo);

 private:
  friend base::Result<std::unique_ptr<Client>> New(Options opts);
  friend struct ClientTestAccess;

  struct SessionResult {
    bool established = false;
    base::Status status;
  };

  Client(Options opts, std::function<double()> randFloat)
      : opts_(std::move(opts)), randFloat_(std::move(randFloat)) {}

  base::Logger& logger() const { return *opts_.Logger; }

  // The slot's two operations.
  void put(protocol::Metrics m) { q_.put(std::move(m)); }
  std::optional<protocol::Metrics> take() { return q_.take(); }

  // The session steps.
  struct Authorization {
    bool enrolling = false;
    std::string header;
  };
  base::Result<Authorization> authorization() const;
  boost::asio::awaitable<SessionResult> session(base::Context ctx, HostInfoFunc hostInfo);
  // Waits for the registration result and stores it (the session's `register` step).
  boost::asio::awaitable<base::Status> registerAgent(base::Context ctx,
                                                         net::Connection& conn);
  // The reader task: always ends with an error.
  boost::asio::awaitable<base::Status> read(base::Context ctx,
                                                std::shared_ptr<net::Connection> conn,
                                                bool enrolled);
  boost::asio::awaitable<base::Result<protocol::PanelMessage>> readOne(
      base::Context ctx, net::Connection& conn);
  boost::asio::awaitable<base::Status> write(base::Context ctx,
                                                 net::Connection& conn,
                                                 protocol::AnyMessage message);
  void credentialRejected();

  // The reconnect loop and its wait.
  boost::asio::awaitable<void> loop(base::Context ctx, HostInfoFunc hostInfo);
  base::Duration backoff(int attempt) const;

  Options opts_;
  // The back-off's jitter source, a number in [0, 1). Internal to the link: users cannot set
  // it; New installs a randomly seeded generator and only tests (ClientTestAccess) replace it.
  std::function<double()> randFloat_;
  queue q_;
  std::atomic<bool> enrollAgain_{false};
};

// Checks and completes `opts` and builds the client.
base::Result<std::unique_ptr<Client>> New(Options opts);

// The error a message from the panel ends a session with.
base::Error panelMessageError(const protocol::PanelMessage& message);

}  // namespace orwen::transport

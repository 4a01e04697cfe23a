#pragma once
// The panel client: built once at start-up, it holds the link's settings, the latest-wins
// outgoing slot the collector hands samples to, and runs the sessions with the panel.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/clock.hpp"
#include "platform/context.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/websocket.hpp"
#include "protocol/messages.hpp"
#include "transport/queue.hpp"

namespace orwen::transport {

inline constexpr platform::Duration DefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr platform::Duration DefaultRegisterTimeout = std::chrono::seconds(10);
inline constexpr platform::Duration DefaultWriteTimeout = std::chrono::seconds(5);
inline constexpr platform::Duration DefaultMinBackoff = std::chrono::seconds(1);
inline constexpr platform::Duration DefaultMaxBackoff = std::chrono::seconds(60);

struct Options {
  // The panel's WebSocket URL (SERVER); must pass the server address rules.
  std::string Server;
  // The enrollment token (TOKEN); may be empty.
  std::string Token;
  // Path of the credential file; must not be empty.
  std::string CredentialPath;
  // Opens the WebSocket connection; empty selects platform::ws::Dial.
  platform::ws::Dialer HTTPClient;
  // Where the link logs; null selects platform::DefaultLogger().
  platform::Logger* Logger = nullptr;
  // Durations that are zero or negative take the defaults above.
  platform::Duration HandshakeTimeout{};
  platform::Duration RegisterTimeout{};
  platform::Duration WriteTimeout{};
  platform::Duration MinBackoff{};
  platform::Duration MaxBackoff{};
};

// The host description source handed to every session (the collector's HostInfo).
using HostInfoFunc = std::function<protocol::HostInfo(const platform::Context&)>;

class Client {
 public:
  // Hands a sample to the link, replacing one that is still unsent. Never blocks; any thread.
  void Send(protocol::Metrics m);

  // Keeps a session with the panel going, reconnecting with back-off after every failure,
  // until `ctx` is cancelled. Runs on the calling thread.
  void Run(const platform::Context& ctx, HostInfoFunc hostInfo);

 private:
  friend platform::Result<std::unique_ptr<Client>> New(Options opts);
  friend struct ClientTestAccess;

  struct SessionResult {
    bool established = false;
    platform::Status status;
  };

  Client(Options opts, std::function<double()> randFloat)
      : opts_(std::move(opts)), randFloat_(std::move(randFloat)) {}

  platform::Logger& logger() const { return *opts_.Logger; }

  // The slot's two operations.
  void put(protocol::Metrics m) { q_.put(std::move(m)); }
  std::optional<protocol::Metrics> take() { return q_.take(); }

  // The session steps.
  struct Authorization {
    bool enrolling = false;
    std::string header;
  };
  platform::Result<Authorization> authorization() const;
  boost::asio::awaitable<SessionResult> session(platform::Context ctx, HostInfoFunc hostInfo);
  // Waits for the registration result and stores it (the session's `register` step).
  boost::asio::awaitable<platform::Status> registerAgent(platform::Context ctx,
                                                         platform::ws::Connection& conn);
  // The reader task: always ends with an error.
  boost::asio::awaitable<platform::Status> read(platform::Context ctx,
                                                std::shared_ptr<platform::ws::Connection> conn,
                                                bool enrolled);
  boost::asio::awaitable<platform::Result<protocol::PanelMessage>> readOne(
      platform::Context ctx, platform::ws::Connection& conn);
  boost::asio::awaitable<platform::Status> write(platform::Context ctx,
                                                 platform::ws::Connection& conn,
                                                 protocol::AnyMessage message);
  void credentialRejected();

  // The reconnect loop and its wait.
  boost::asio::awaitable<void> loop(platform::Context ctx, HostInfoFunc hostInfo);
  platform::Duration backoff(int attempt) const;

  Options opts_;
  // The back-off's jitter source, a number in [0, 1). Internal to the link: users cannot set
  // it; New installs a randomly seeded generator and only tests (ClientTestAccess) replace it.
  std::function<double()> randFloat_;
  queue q_;
  std::atomic<bool> enrollAgain_{false};
};

// Checks and completes `opts` and builds the client.
platform::Result<std::unique_ptr<Client>> New(Options opts);

// The error a message from the panel ends a session with.
platform::Error panelMessageError(const protocol::PanelMessage& message);

}  // namespace orwen::transport

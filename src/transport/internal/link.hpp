#pragma once
// The panel link behind Client: the outgoing slot, the sessions and the reconnect loop. One
// session: authenticate, dial, check the protocol version, register when enrolling, send the
// host description, then stream samples until the connection fails, the panel says anything,
// or the agent stops. Everything runs on the event loop; only the slot is also filled from
// other threads.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "net/websocket.hpp"
#include "protocol/messages.hpp"
#include "transport/client.hpp"
#include "transport/internal/sample_slot.hpp"

namespace orwen::transport {

// The error a message from the panel ends a session with.
base::Error PanelMessageError(const protocol::PanelMessage& message);

class Link {
 public:
  // `opts` has its defaults applied; `rand_float` is the back-off's jitter source, a number in
  // [0, 1).
  Link(Options opts, std::function<double()> rand_float)
      : opts_(std::move(opts)), rand_float_(std::move(rand_float)) {}

  const Options& options() const { return opts_; }
  SampleSlot& slot() { return slot_; }
  bool enroll_again() const { return enroll_again_.load(); }
  void set_rand_float(std::function<double()> f) { rand_float_ = std::move(f); }

  // The reconnect loop: sessions one after another with a jittered, doubling back-off between
  // them, until `ctx` is cancelled.
  boost::asio::awaitable<void> Run(base::Context ctx, HostInfoSource host_info);
  // The wait before the session after `attempt` failed ones.
  base::Duration Backoff(int attempt) const;

  struct SessionResult {
    bool established = false;  // the host description was written
    base::Status status;
  };
  boost::asio::awaitable<SessionResult> Session(base::Context ctx, HostInfoSource host_info);

  struct Authorization {
    bool enrolling = false;
    std::string header;
  };
  base::Result<Authorization> ChooseAuthorization() const;
  // Notes that the panel refused the stored credential.
  void CredentialRejected();

 private:
  // Waits for the registration result and stores it.
  boost::asio::awaitable<base::Status> RegisterAgent(base::Context ctx, net::Connection& conn);
  // The reader task: reads one message and always ends with an error.
  boost::asio::awaitable<base::Status> ReadUntilPanelSpeaks(base::Context ctx,
                                                            std::shared_ptr<net::Connection> conn,
                                                            bool enrolled);
  boost::asio::awaitable<base::Result<protocol::PanelMessage>> ReadOne(base::Context ctx,
                                                                       net::Connection& conn);
  boost::asio::awaitable<base::Status> Write(base::Context ctx, net::Connection& conn,
                                             protocol::AnyMessage message) const;

  base::Logger& logger() const { return *opts_.logger; }

  Options opts_;
  std::function<double()> rand_float_;
  SampleSlot slot_;
  std::atomic<bool> enroll_again_{false};
};

}  // namespace orwen::transport

#pragma once
// The panel link behind Client: the outgoing slot, the sessions and the reconnect loop. One
// session: authenticate, dial, check the protocol version, register when enrolling, send the
// host description, then stream samples until the connection fails, the panel says anything,
// or the agent stops. Everything here runs on the event loop, so nothing needs a lock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "net/websocket.hpp"
#include "protocol/messages.hpp"
#include "runtime/source_runner.hpp"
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
  bool enroll_again() const { return enroll_again_; }
  void set_rand_float(std::function<double()> f) { rand_float_ = std::move(f); }

  // The reconnect loop: sessions one after another with a jittered, doubling back-off between
  // them, until the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> Run(HostInfoSource host_info);
  // The wait before the session after `attempt` failed ones.
  base::Duration Backoff(int attempt) const;

  struct SessionResult {
    bool established = false;  // the host description was written
    base::Status status;
  };
  // One session, until it fails or the awaiting coroutine is cancelled (then it returns no
  // error).
  boost::asio::awaitable<SessionResult> Session(HostInfoSource host_info);

  struct Authorization {
    bool enrolling = false;
    std::string header;
  };
  // From what the credential file holds (`stored`, empty when there is none).
  base::Result<Authorization> ChooseAuthorization(const base::Result<std::string>& stored) const;
  // Notes that the panel refused the stored credential.
  void CredentialRejected();

 private:
  // The session's steps up to the open connection, then Converse.
  boost::asio::awaitable<SessionResult> Attempt(HostInfoSource host_info, bool& established);
  // The session on an open connection: registers when `enrolling`, writes the host description
  // (then sets `established`), and streams.
  boost::asio::awaitable<SessionResult> Converse(net::Connection& conn, bool enrolling,
                                                 HostInfoSource host_info, bool& established);
  // Waits for the registration result (within its time limit) and stores it.
  boost::asio::awaitable<base::Status> RegisterAgent(net::Connection& conn);
  // One session's streaming: its connection, and why it ended. The first of the reader and the
  // writer to end has the other cancelled, whose operation then fails as cancelled: a failure
  // of that kind is a consequence, never the reason, unless nothing else failed.
  struct Streaming {
    net::Connection& conn;
    std::optional<base::Error> cause;
    std::optional<base::Error> consequence;

    void End(const base::Error& why);
    base::Error Reason() const;
  };
  // The session's reader: reads one message, which always ends the streaming.
  boost::asio::awaitable<void> ReadUntilPanelSpeaks(Streaming& streaming, bool enrolled);
  // The session's writer: writes each sample the slot receives; ends the streaming when a
  // write fails, and returns when the session's end cancels its wait for the next sample.
  boost::asio::awaitable<void> WriteSamples(Streaming& streaming);
  boost::asio::awaitable<base::Result<protocol::PanelMessage>> ReadOne(net::Connection& conn);
  // Writes one message; the connection bounds it by the write time limit the session gave it.
  boost::asio::awaitable<base::Status> Write(net::Connection& conn,
                                             protocol::AnyMessage message) const;

  base::Logger& logger() const { return *opts_.logger; }

  // Runs `fn`, a read or write of the credential file, off the loop under the file time
  // limit: its result, or the failure of a call that did not return in time (or of the
  // session's end). While an earlier call is still inside the file system, none is started.
  template <typename R>
  boost::asio::awaitable<R> OffLoop(std::string what, std::function<R()> fn);

  Options opts_;
  std::function<double()> rand_float_;
  SampleSlot slot_;
  bool enroll_again_ = false;
  // The last call on the credential file; the guard against piling calls on a hung disk.
  std::shared_ptr<const runtime::BlockingCall> file_call_;
};

}  // namespace orwen::transport

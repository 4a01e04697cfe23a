#pragma once
// Test doubles for the panel link: a scripted WebSocket connection and dialer, a logger that
// keeps its lines, and access to the client's internals.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "net/websocket.hpp"
#include "transport/client.hpp"
#include "transport/internal/credential.hpp"
#include "transport/internal/link.hpp"

namespace orwen::transport {

// How a test stops a session or the reconnect loop from its callbacks or companions, as the
// agent's stop does: terminal cancellation of the run, emitted on its loop right after Stop
// returns (never inside the callback that calls it).
class StopSwitch {
 public:
  void Stop();

  struct State {
    boost::asio::cancellation_signal signal;
    std::optional<boost::asio::any_io_executor> loop;  // while the run is on it
    bool stopped = false;
  };

 private:
  friend struct ClientTestAccess;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Reaches the client's link and its steps.
struct ClientTestAccess {
  static Link& link(Client& c) { return *c.link_; }
  static void SetRandFloat(Client& c, std::function<double()> f) {
    c.link_->set_rand_float(std::move(f));
  }
  static const Options& opts(const Client& c) { return c.link_->options(); }
  static bool EnrollAgain(const Client& c) { return c.link_->enroll_again(); }
  static std::optional<protocol::Metrics> take(Client& c) { return c.link_->slot().Take(); }
  static SampleSlot& slot(Client& c) { return c.link_->slot(); }
  static base::Duration backoff(const Client& c, int attempt) { return c.link_->Backoff(attempt); }
  static base::Result<std::pair<bool, std::string>> authorization(const Client& c) {
    auto a = c.link_->ChooseAuthorization(LoadCredential(c.link_->options().credential_path));
    if (!a) return base::Fail(a.error());
    return std::make_pair(a->enrolling, a->header);
  }
  static void CredentialRejected(Client& c) { c.link_->CredentialRejected(); }

  // The host description a test hands out, without the wait of the real source.
  using PlainHostInfo = std::function<protocol::HostInfo()>;

  struct SessionOutcome {
    bool established = false;
    base::Status status;
  };
  // Runs one session on an event loop of its own until it has finished (stopped by `stop`, if
  // given).
  static SessionOutcome session(Client& c, PlainHostInfo host_info, StopSwitch* stop = nullptr);
  // Runs the reconnect loop on an event loop of its own, with `beside` on the same loop (which
  // calls `stop` when it has seen enough); returns once the loop has returned.
  static void Run(Client& c, StopSwitch& stop, PlainHostInfo host_info,
                  boost::asio::awaitable<void> beside);
};

// One scripted connection, used on the event loop like the real one: tests push incoming
// messages before the session or from its callbacks, and read back what the session wrote.
// Like the real client, it closes itself when a read or write fails or is cancelled, and a read
// ends only then, on a message, or when the connection is closed.
class FakeConnection : public net::Connection {
 public:
  explicit FakeConnection(std::string subprotocol = "orwen.v1")
      : subprotocol_(std::move(subprotocol)) {}

  void Push(net::Message m);
  void PushText(std::string text) { Push(net::Message{net::MessageType::kText, std::move(text)}); }
  // Makes the pending or next read fail with `e` (a lost connection).
  void FailRead(base::Error e);
  // The write with this index (0 = first) fails with `e`.
  void FailWrite(std::size_t index, base::Error e);
  // Writes do not complete until they are cancelled, the connection is closed or the write
  // limit passes (then they fail as the real client's do, and close the connection).
  void BlockWrites();
  // Called on the loop after each recorded write, with the number written so far.
  void OnWrite(std::function<void(std::size_t)> fn);

  const std::vector<std::string>& Writes() const { return writes_; }
  bool Closed() const { return closed_; }
  std::size_t ReadLimit() const { return read_limit_; }
  base::Duration WriteLimit() const { return write_limit_; }

  std::string Subprotocol() const override { return subprotocol_; }
  void SetReadLimit(std::size_t bytes) override;
  void SetWriteLimit(base::Duration limit) override { write_limit_ = limit; }
  boost::asio::awaitable<base::Result<net::Message>> Read() override;
  boost::asio::awaitable<base::Status> Write(net::MessageType type, std::string_view data) override;
  void CloseNow() override;

 private:
  void Wake();  // a read or a blocked write waiting for something
  // Waits until Wake is called, `until` passes or the awaiting coroutine is cancelled; true
  // when cancelled.
  boost::asio::awaitable<bool> WaitForChange(base::MonoTime until = base::MonoTime::max());

  const std::string subprotocol_;
  std::deque<base::Result<net::Message>> incoming_;
  boost::asio::steady_timer* waiting_ = nullptr;
  std::vector<std::string> writes_;
  std::size_t attempts_ = 0;
  std::vector<std::pair<std::size_t, base::Error>> fail_writes_;
  bool block_writes_ = false;
  std::function<void(std::size_t)> on_write_;
  std::size_t read_limit_ = 0;
  base::Duration write_limit_{};
  bool closed_ = false;
};

// What the session asked the dialer for.
struct DialCall {
  std::string url;
  net::DialOptions options;
  std::optional<base::Duration> limit;  // the dial's time limit, when it was given one
};

// Hands out scripted outcomes in order; once the script is empty, dials fail at once.
class FakeDialer {
 public:
  void Add(std::shared_ptr<FakeConnection> conn);
  void AddFailure(std::string text, int http_status);
  net::Dialer dialer();
  std::vector<DialCall> Calls() const { return state_->calls; }

 private:
  struct State {
    std::deque<tl::expected<std::shared_ptr<net::Connection>, net::DialError>> script;
    std::vector<DialCall> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A logger whose lines tests can inspect.
class LogCapture {
 public:
  LogCapture();
  base::Logger* logger() { return &logger_; }
  std::vector<std::string> Lines();
  // Number of lines containing `needle`.
  std::size_t Count(std::string_view needle);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger logger_;
};

// A valid credential for the tests.
inline constexpr std::string_view kStoredCredential = "agent-7.s3cret";

// The "type" member of an encoded message, and its "ts" (or -1).
std::string MessageType(const std::string& json);
std::int64_t MessageTs(const std::string& json);

}  // namespace orwen::transport

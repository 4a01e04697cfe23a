#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/scope_exit.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/errors.hpp"
#include "support/await.hpp"
#include "transport/fake_link.hpp"

namespace orwen::transport {

namespace asio = boost::asio;
using base::Error;
using base::Fail;

namespace {

HostInfoSource Awaitable(ClientTestAccess::PlainHostInfo host_info) {
  return [host_info = std::move(host_info)]() -> asio::awaitable<protocol::HostInfo> {
    co_return host_info();
  };
}

}  // namespace

void StopSwitch::Stop() {
  if (std::exchange(state_->stopped, true) || !state_->loop) return;
  asio::post(*state_->loop,
             [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

namespace {

// Runs `task` with its cancellation slot on `stop`'s signal.
template <typename T>
asio::awaitable<T> StoppedBy(std::shared_ptr<StopSwitch::State> stop, asio::awaitable<T> task) {
  const auto ex = co_await asio::this_coro::executor;
  stop->loop = ex;
  const base::ScopeExit off_loop([&stop] { stop->loop.reset(); });
  if (stop->stopped) {
    // Stopped before the run began: the emission, posted now, comes once the task has started.
    asio::post(ex, [stop] { stop->signal.emit(asio::cancellation_type::terminal); });
  }
  co_return co_await asio::co_spawn(
      ex, std::move(task), asio::bind_cancellation_slot(stop->signal.slot(), asio::use_awaitable));
}

}  // namespace

ClientTestAccess::SessionOutcome ClientTestAccess::session(Client& c, PlainHostInfo host_info,
                                                           StopSwitch* stop) {
  StopSwitch unused;
  StopSwitch& s = stop != nullptr ? *stop : unused;
  const Link::SessionResult r =
      testing::Await(StoppedBy(s.state_, c.link_->Session(Awaitable(std::move(host_info)))));
  return SessionOutcome{r.established, r.status};
}

void ClientTestAccess::Run(Client& c, StopSwitch& stop, PlainHostInfo host_info,
                           asio::awaitable<void> beside) {
  testing::Await(StoppedBy(stop.state_, c.Run(Awaitable(std::move(host_info)))), std::move(beside));
}

// With nobody waiting this does nothing, and nothing is lost: Read checks the queue and the closed
// flag before it sleeps.
void FakeConnection::Wake() {
  if (waiting_ != nullptr) waiting_->cancel();
}

void FakeConnection::Push(net::Message m) {
  incoming_.emplace_back(std::move(m));
  Wake();
}

// The failure queues behind messages already pushed, so those are read first.
void FakeConnection::FailRead(Error e) {
  incoming_.emplace_back(Fail(std::move(e)));
  Wake();
}

void FakeConnection::FailWrite(std::size_t index, Error e) {
  fail_writes_.emplace_back(index, std::move(e));
}

void FakeConnection::BlockWrites() { block_writes_ = true; }

void FakeConnection::OnWrite(std::function<void(std::size_t)> fn) { on_write_ = std::move(fn); }

void FakeConnection::SetReadLimit(std::size_t bytes) { read_limit_ = bytes; }

asio::awaitable<bool> FakeConnection::WaitForChange(base::MonoTime until) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (co_await runtime::Cancelled()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  waiting_ = &timer;
  const base::ScopeExit forget([this] { waiting_ = nullptr; });
  // Like the real client: the awaiting coroutine's cancellation ends the operation.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return co_await runtime::Cancelled();
}

namespace {

Error Cancelled(const std::string& prefix) {
  return Error(prefix + "canceled", std::make_error_code(std::errc::operation_canceled));
}

}  // namespace

asio::awaitable<base::Result<net::Message>> FakeConnection::Read() {
  for (;;) {
    // Like the real client's, a read cut off by this side's close fails as cancelled.
    if (closed_) {
      co_return Fail(Error("fake: read on a closed connection",
                           std::make_error_code(std::errc::operation_canceled)));
    }
    if (!incoming_.empty()) {
      auto next = std::move(incoming_.front());
      incoming_.pop_front();
      if (!next || (read_limit_ != 0 && next->data.size() > read_limit_)) closed_ = true;
      if (next && closed_) co_return Fail("fake: message over the read limit");
      co_return next;
    }
    if (co_await WaitForChange()) {
      closed_ = true;
      co_return Fail(Cancelled("fake: read: "));
    }
  }
}

asio::awaitable<base::Status> FakeConnection::Write(net::MessageType type, std::string_view data) {
  if (closed_) co_return Fail("fake: write on a closed connection");
  if (type != net::MessageType::kText) co_return Fail("fake: the link writes text only");
  const std::size_t attempt = attempts_++;
  for (const auto& [i, e] : fail_writes_) {
    if (i == attempt) {
      closed_ = true;  // like the real client, a failed write closes the connection
      Wake();
      co_return Fail(e);
    }
  }
  if (block_writes_) {
    const base::MonoTime limit = write_limit_ > base::Duration::zero()
                                     ? std::chrono::steady_clock::now() + write_limit_
                                     : base::MonoTime::max();
    bool cancelled = false;
    bool expired = false;
    while (!closed_ && !cancelled && !expired) {
      cancelled = co_await WaitForChange(limit);
      expired = std::chrono::steady_clock::now() >= limit;
    }
    closed_ = true;
    Wake();
    if (cancelled) co_return Fail(Cancelled("fake: write: "));
    if (expired) co_return Fail(Error::Wrap("fake: write: ", runtime::kErrDeadlineExceeded));
    co_return Fail(Error("fake: write on a closed connection",
                         std::make_error_code(std::errc::operation_canceled)));
  }
  writes_.emplace_back(data);
  if (on_write_) on_write_(writes_.size());
  co_return base::Status{};
}

void FakeConnection::CloseNow() {
  closed_ = true;
  Wake();
}

void FakeDialer::Add(std::shared_ptr<FakeConnection> conn) {
  state_->script.emplace_back(std::move(conn));
}

void FakeDialer::AddFailure(std::string text, int http_status) {
  state_->script.emplace_back(tl::unexpected(net::DialError{Error(std::move(text)), http_status}));
}

net::Dialer FakeDialer::dialer() {
  return [state = state_](std::string url, net::DialOptions options)
             -> asio::awaitable<tl::expected<std::shared_ptr<net::Connection>, net::DialError>> {
    std::optional<base::Duration> limit;
    if (options.timeout > base::Duration::zero()) limit = options.timeout;
    state->calls.push_back(DialCall{url, options, limit});
    if (state->script.empty()) {
      co_return tl::unexpected(net::DialError{Error("fake: connection refused"), 0});
    }
    auto next = std::move(state->script.front());
    state->script.pop_front();
    co_return next;
  };
}

LogCapture::LogCapture()
    : logger_(
          [this](std::string_view line) {
            // Lines may be logged from several threads. This lambda uses mu_ and lines_, which are
            // declared before logger_ and so exist first.
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
          },
          base::Now) {}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::size_t LogCapture::Count(std::string_view needle) {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Counts lines, not occurrences: a line with the needle twice adds one.
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

std::string MessageType(const std::string& json) {
  // Malformed JSON or a missing "type" throws, so a bad message fails the test instead of giving
  // an empty name.
  auto v = boost::json::parse(json);
  return std::string(v.as_object().at("type").as_string());
}

std::int64_t MessageTs(const std::string& json) {
  auto v = boost::json::parse(json);
  auto* ts = v.as_object().if_contains("ts");
  return ts ? ts->to_number<std::int64_t>() : -1;
}

}  // namespace orwen::transport

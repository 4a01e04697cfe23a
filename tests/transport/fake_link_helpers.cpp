#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "base/waker.hpp"
#include "transport/fake_link.hpp"

namespace orwen::transport {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::Fail;

namespace {

std::optional<base::Duration> Remaining(const Context& ctx) {
  auto d = ctx.Deadline();
  if (!d) return std::nullopt;
  return *d - std::chrono::steady_clock::now();
}

}  // namespace

namespace {

HostInfoSource Awaitable(ClientTestAccess::PlainHostInfo host_info) {
  return
      [host_info = std::move(host_info)](
          const Context& ctx) -> asio::awaitable<protocol::HostInfo> { co_return host_info(ctx); };
}

}  // namespace

ClientTestAccess::SessionOutcome ClientTestAccess::session(Client& c, const Context& ctx,
                                                           PlainHostInfo host_info) {
  asio::io_context ioc;
  SessionOutcome out;
  asio::co_spawn(ioc, c.link_->Session(ctx, Awaitable(std::move(host_info))),
                 [&](const std::exception_ptr& e, const Link::SessionResult& r) {
                   if (e) std::rethrow_exception(e);
                   out.established = r.established;
                   out.status = r.status;
                 });
  ioc.run();
  return out;
}

void ClientTestAccess::Run(Client& c, const Context& ctx, PlainHostInfo host_info) {
  asio::io_context ioc;
  asio::co_spawn(ioc, c.Run(ctx, Awaitable(std::move(host_info))), [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
}

void FakeConnection::WakeReader() {
  if (reader_wake_) reader_wake_();
}

void FakeConnection::Push(net::Message m) {
  std::lock_guard lock(mu_);
  incoming_.emplace_back(std::move(m));
  WakeReader();
}

void FakeConnection::FailRead(Error e) {
  std::lock_guard lock(mu_);
  incoming_.emplace_back(Fail(std::move(e)));
  WakeReader();
}

void FakeConnection::FailWrite(std::size_t index, Error e) {
  std::lock_guard lock(mu_);
  fail_writes_.emplace_back(index, std::move(e));
}

void FakeConnection::BlockWrites() {
  std::lock_guard lock(mu_);
  block_writes_ = true;
}

void FakeConnection::OnWrite(std::function<void(std::size_t)> fn) {
  std::lock_guard lock(mu_);
  on_write_ = std::move(fn);
}

std::vector<std::string> FakeConnection::Writes() {
  std::lock_guard lock(mu_);
  return writes_;
}

std::vector<base::Duration> FakeConnection::WriteLimits() {
  std::lock_guard lock(mu_);
  return write_limits_;
}

bool FakeConnection::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t FakeConnection::ReadLimit() {
  std::lock_guard lock(mu_);
  return read_limit_;
}

bool FakeConnection::WaitWrites(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return writes_.size() >= n; });
}

void FakeConnection::SetReadLimit(std::size_t bytes) {
  std::lock_guard lock(mu_);
  read_limit_ = bytes;
}

asio::awaitable<base::Result<net::Message>> FakeConnection::Read(Context ctx) {
  base::Waker waker(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    reader_wake_ = waker.Handle();
  }
  const auto watch = ctx.OnDone(waker.Handle());
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        reader_wake_ = nullptr;
        co_return Fail("fake: read on a closed connection");
      }
      if (ctx.Done()) {
        // Like the real client: an ended context closes the connection.
        closed_ = true;
        reader_wake_ = nullptr;
        co_return Fail(Error::Wrap("fake: read: ", *ctx.Err()));
      }
      if (!incoming_.empty()) {
        auto next = std::move(incoming_.front());
        incoming_.pop_front();
        reader_wake_ = nullptr;
        if (next && read_limit_ != 0 && next->data.size() > read_limit_) {
          closed_ = true;
          co_return Fail("fake: message over the read limit");
        }
        co_return next;
      }
    }
    co_await waker.Wait(ctx.Deadline());  // like the real client, bounded by the deadline
  }
}

asio::awaitable<base::Status> FakeConnection::Write(Context ctx, net::MessageType type,
                                                    std::string_view data) {
  std::function<void(std::size_t)> after;
  std::size_t count = 0;
  bool block = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail("fake: write on a closed connection");
    if (type != net::MessageType::kText) co_return Fail("fake: the link writes text only");
    const std::size_t attempt = write_limits_.size();
    write_limits_.push_back(Remaining(ctx).value_or(base::Duration::max()));
    for (const auto& [i, e] : fail_writes_) {
      if (i == attempt) co_return Fail(e);
    }
    block = block_writes_;
  }
  if (block) {
    base::Waker waker(co_await asio::this_coro::executor);
    const auto watch = ctx.OnDone(waker.Handle());
    while (!ctx.Done()) co_await waker.Wait(ctx.Deadline());
    std::lock_guard lock(mu_);
    closed_ = true;
    co_return Fail(Error::Wrap("fake: write: ", *ctx.Err()));
  }
  {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    count = writes_.size();
    after = on_write_;
  }
  cv_.notify_all();
  if (after) after(count);
  co_return base::Status{};
}

void FakeConnection::CloseNow() {
  std::lock_guard lock(mu_);
  closed_ = true;
  WakeReader();
}

void FakeDialer::Add(std::shared_ptr<FakeConnection> conn) {
  std::lock_guard lock(state_->mu);
  state_->script.emplace_back(std::move(conn));
}

void FakeDialer::AddFailure(std::string text, int http_status) {
  std::lock_guard lock(state_->mu);
  state_->script.emplace_back(tl::unexpected(net::DialError{Error(std::move(text)), http_status}));
}

net::Dialer FakeDialer::dialer() {
  return [state = state_](Context ctx, std::string url, net::DialOptions options)
             -> asio::awaitable<tl::expected<std::shared_ptr<net::Connection>, net::DialError>> {
    std::unique_lock lock(state->mu);
    state->calls.push_back(DialCall{url, options, Remaining(ctx)});
    state->cv.notify_all();
    if (state->script.empty()) {
      co_return tl::unexpected(net::DialError{Error("fake: connection refused"), 0});
    }
    auto next = std::move(state->script.front());
    state->script.pop_front();
    co_return next;
  };
}

std::vector<DialCall> FakeDialer::Calls() {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

bool FakeDialer::WaitCalls(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->calls.size() >= n; });
}

LogCapture::LogCapture()
    : logger_(
          [this](std::string_view line) {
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
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

std::string MessageType(const std::string& json) {
  auto v = boost::json::parse(json);
  return std::string(v.as_object().at("type").as_string());
}

std::int64_t MessageTs(const std::string& json) {
  auto v = boost::json::parse(json);
  auto* ts = v.as_object().if_contains("ts");
  return ts ? ts->to_number<std::int64_t>() : -1;
}

}  // namespace orwen::transport

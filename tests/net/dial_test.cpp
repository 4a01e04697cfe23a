#include "net/internal/dial.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/await.hpp"

namespace orwen::net {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using boost::system::error_code;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Endpoints = std::vector<ip::tcp::endpoint>;
using testing::Await;

ip::tcp::endpoint At(const std::string& address, unsigned short port = 443) {
  return {ip::make_address(address), port};
}

std::vector<std::string> Texts(const Endpoints& endpoints) {
  std::vector<std::string> out;
  for (const auto& e : endpoints) out.push_back(e.address().to_string());
  return out;
}

TEST(InterleaveFamiliesTest, FamiliesTakeTurnsStartingWithTheFirst) {
  struct Case {
    std::string name;
    std::vector<std::string> sorted;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"IPv6 first",
       {"2001:db8::1", "2001:db8::2", "192.0.2.1", "192.0.2.2"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
      // The lookup puts IPv4 first when the host cannot reach IPv6: that order stands.
      {"IPv4 first",
       {"192.0.2.1", "2001:db8::1", "2001:db8::2"},
       {"192.0.2.1", "2001:db8::1", "2001:db8::2"}},
      {"more of the second family",
       {"2001:db8::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"},
       {"2001:db8::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"one family keeps its order",
       {"192.0.2.3", "192.0.2.1", "192.0.2.2"},
       {"192.0.2.3", "192.0.2.1", "192.0.2.2"}},
      {"nothing", {}, {}},
  };
  for (const Case& tc : cases) {
    Endpoints sorted;
    for (const auto& a : tc.sorted) sorted.push_back(At(a));
    EXPECT_EQ(Texts(InterleaveFamilies(sorted)), tc.want) << tc.name;
  }
}

TEST(DescribeAttemptsTest, OneReasonOrEachAddressWithItsOwn) {
  const auto refused = error_code(asio::error::connection_refused);
  const auto unreachable = error_code(asio::error::network_unreachable);
  struct Case {
    std::string name;
    std::vector<Attempt> attempts;
    std::string want;
  };
  const Case cases[] = {
      {"one", {{At("192.0.2.7"), refused}}, refused.message()},
      {"one without an answer", {{At("192.0.2.7"), std::nullopt}}, "no answer"},
      {"several",
       {{At("2001:db8::2"), std::nullopt},
        {At("192.0.2.7", 8443), refused},
        {At("2001:db8::3"), unreachable}},
       "[2001:db8::2]:443: no answer; 192.0.2.7:8443: " + refused.message() +
           "; [2001:db8::3]:443: " + unreachable.message()},
  };
  for (const Case& tc : cases) EXPECT_EQ(DescribeAttempts(tc.attempts), tc.want) << tc.name;
}

// A scripted attempt: how long it takes and how it ends; `hangs` never ends by itself.
struct Script {
  Clock::duration after;
  error_code result;
  bool hangs;
};
Script Hangs() { return {0ms, {}, true}; }
Script ConnectsAfter(Clock::duration d) { return {d, {}, false}; }
Script FailsAfter(Clock::duration d, error_code ec) { return {d, ec, false}; }

// What one scripted attempt went through, in milliseconds since the race began.
struct Seen {
  double started_ms = -1;
  bool cancelled = false;
  bool closed_when_cancelled = false;
};

struct RaceOutcome {
  std::optional<ip::tcp::endpoint> winner;
  std::string error;
  std::error_code code;
  double took_ms = 0;
  std::map<std::string, Seen> seen;  // by address
};

double MillisecondsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Runs ConnectFirst over `endpoints` whose attempts follow `scripts` (by address), with a
// stagger of `delay`; the caller's cancellation is emitted after `cancel_after` when given.
RaceOutcome RunRace(const Endpoints& endpoints, std::map<std::string, Script> scripts,
                    Clock::duration delay, std::optional<Clock::duration> cancel_after = {}) {
  return Await([&]() -> asio::awaitable<RaceOutcome> {
    const auto ex = co_await asio::this_coro::executor;
    const Clock::time_point start = Clock::now();
    auto out = std::make_shared<RaceOutcome>();
    ConnectOne scripted = [&scripts, out, start](
                              ip::tcp::socket& socket,
                              ip::tcp::endpoint endpoint) -> asio::awaitable<error_code> {
      const std::string address = endpoint.address().to_string();
      const Script script = scripts.at(address);
      Seen& seen = out->seen[address];
      seen.started_ms = MillisecondsSince(start);
      error_code opened;
      socket.open(endpoint.protocol(), opened);  // so that closing it can be seen
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(script.hangs ? 1h : script.after);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        seen.cancelled = true;
        seen.closed_when_cancelled = !opened && !socket.is_open();
        co_return asio::error::operation_aborted;
      }
      co_return script.result;
    };
    asio::cancellation_signal stop;
    asio::steady_timer canceller(ex);
    if (cancel_after) {
      canceller.expires_after(*cancel_after);
      canceller.async_wait([&stop](error_code ec) {
        if (!ec) stop.emit(asio::cancellation_type::terminal);
      });
    }
    co_await asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto got = co_await ConnectFirst(endpoints, scripted, delay);
          out->took_ms = MillisecondsSince(start);
          if (got) {
            out->winner = got->endpoint;
          } else {
            out->error = got.error().text();
            out->code = got.error().code();
          }
        },
        asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
    canceller.cancel();
    // Let the attempts that were ended finish theirs.
    asio::steady_timer settle(ex, 20ms);
    co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return *out;
  }());
}

// The times below are generous against a loaded machine but far from the alternatives a
// fault gives: the stagger is 200 ms, so an attempt started at once shows under 100 ms and one
// that waited for the stagger shows at 200 ms or more.
constexpr auto kDelay = 200ms;
constexpr double kDelayMs = 200;
constexpr double kSoonMs = 100;

TEST(ConnectFirstTest, NextAttemptAfterTheStaggerOrAtOnceWhenOneFails) {
  const auto refused = error_code(asio::error::connection_refused);
  // The first address silently drops: the second starts after the stagger and wins.
  {
    auto got = RunRace({At("2001:db8::1"), At("192.0.2.1")},
                       {{"2001:db8::1", Hangs()}, {"192.0.2.1", ConnectsAfter(10ms)}}, kDelay);
    ASSERT_TRUE(got.winner) << got.error;
    EXPECT_EQ(got.winner->address().to_string(), "192.0.2.1");
    EXPECT_GE(got.seen["192.0.2.1"].started_ms, kDelayMs);
    EXPECT_LT(got.seen["192.0.2.1"].started_ms, kDelayMs + kSoonMs);
    EXPECT_TRUE(got.seen["2001:db8::1"].cancelled) << "the loser must be ended";
    EXPECT_TRUE(got.seen["2001:db8::1"].closed_when_cancelled) << "and its socket closed";
  }
  // The first fails quickly: the second starts at once, not after the stagger; the third, after
  // the stagger counted from the second's start.
  {
    auto got = RunRace({At("192.0.2.1"), At("192.0.2.2"), At("192.0.2.3")},
                       {{"192.0.2.1", FailsAfter(20ms, refused)},
                        {"192.0.2.2", Hangs()},
                        {"192.0.2.3", ConnectsAfter(10ms)}},
                       kDelay);
    ASSERT_TRUE(got.winner) << got.error;
    EXPECT_EQ(got.winner->address().to_string(), "192.0.2.3");
    EXPECT_LT(got.seen["192.0.2.2"].started_ms, kSoonMs);
    const double gap = got.seen["192.0.2.3"].started_ms - got.seen["192.0.2.2"].started_ms;
    EXPECT_GE(gap, kDelayMs);
    EXPECT_LT(gap, kDelayMs + kSoonMs);
    EXPECT_TRUE(got.seen["192.0.2.2"].cancelled);
    EXPECT_FALSE(got.seen["192.0.2.1"].cancelled);
  }
}

TEST(ConnectFirstTest, AttemptsFollowTheInterleavedOrder) {
  // Two IPv6 addresses that drop and one IPv4 that works: IPv4 is the second attempt, so the
  // connection is made after one stagger and the second IPv6 address is never tried.
  auto got = RunRace(
      {At("2001:db8::1"), At("2001:db8::2"), At("192.0.2.1")},
      {{"2001:db8::1", Hangs()}, {"2001:db8::2", Hangs()}, {"192.0.2.1", ConnectsAfter(10ms)}},
      kDelay);
  ASSERT_TRUE(got.winner) << got.error;
  EXPECT_EQ(got.winner->address().to_string(), "192.0.2.1");
  EXPECT_LT(got.took_ms, 2 * kDelayMs);
  EXPECT_EQ(got.seen.count("2001:db8::2"), 0u) << "tried after the winner had connected";
}

TEST(ConnectFirstTest, AnEarlierAttemptThatCompletesFirstWins) {
  // The first is slow but not dead: it connects while the second, started after the stagger,
  // is still pending.
  auto got = RunRace({At("192.0.2.1"), At("192.0.2.2")},
                     {{"192.0.2.1", ConnectsAfter(kDelay + 50ms)}, {"192.0.2.2", Hangs()}}, kDelay);
  ASSERT_TRUE(got.winner) << got.error;
  EXPECT_EQ(got.winner->address().to_string(), "192.0.2.1");
  EXPECT_TRUE(got.seen["192.0.2.2"].cancelled);
  EXPECT_TRUE(got.seen["192.0.2.2"].closed_when_cancelled);
}

TEST(ConnectFirstTest, EveryAddressFailing) {
  const auto refused = error_code(asio::error::connection_refused);
  const auto unreachable = error_code(asio::error::host_unreachable);
  auto got = RunRace(
      {At("2001:db8::1"), At("192.0.2.1")},
      {{"2001:db8::1", FailsAfter(10ms, unreachable)}, {"192.0.2.1", FailsAfter(10ms, refused)}},
      kDelay);
  ASSERT_FALSE(got.winner);
  EXPECT_EQ(got.error, "[2001:db8::1]:443: " + unreachable.message() +
                           "; 192.0.2.1:443: " + refused.message());
  EXPECT_EQ(got.code, std::error_code(unreachable)) << "the first address's error";
  EXPECT_LT(got.took_ms, kDelayMs) << "a failure must not wait for the stagger";
}

TEST(ConnectFirstTest, CancellationEndsEveryPendingAttemptAtOnce) {
  auto got = RunRace({At("2001:db8::1"), At("192.0.2.1"), At("2001:db8::2")},
                     {{"2001:db8::1", Hangs()}, {"192.0.2.1", Hangs()}, {"2001:db8::2", Hangs()}},
                     kDelay, kDelay + 50ms);
  ASSERT_FALSE(got.winner);
  EXPECT_EQ(got.code, std::errc::operation_canceled);
  EXPECT_EQ(got.error, "[2001:db8::1]:443: no answer; 192.0.2.1:443: no answer");
  EXPECT_LT(got.took_ms, kDelayMs + 50 + kSoonMs);
  EXPECT_EQ(got.seen.count("2001:db8::2"), 0u) << "started after the cancellation";
  for (const std::string a : {"2001:db8::1", "192.0.2.1"}) {
    EXPECT_TRUE(got.seen[a].cancelled) << a;
    EXPECT_TRUE(got.seen[a].closed_when_cancelled) << a;
  }
}

TEST(ConnectFirstTest, NoAddress) {
  auto got = RunRace({}, {}, kDelay);
  EXPECT_FALSE(got.winner);
  EXPECT_EQ(got.error, "no address to connect to");
}

// The real connect, on the loopback: a closed port refuses at once and the next address is
// tried without waiting for the stagger.
TEST(ConnectFirstTest, RealSocketsOnTheLoopback) {
  asio::io_context io;
  ip::tcp::acceptor open(io, At("127.0.0.1", 0));
  const ip::tcp::endpoint listening = open.local_endpoint();
  ip::tcp::endpoint closed;
  {
    ip::tcp::acceptor gone(io, At("127.0.0.1", 0));
    closed = gone.local_endpoint();
  }
  const std::string refused = error_code(asio::error::connection_refused).message();
  struct Case {
    std::string name;
    Endpoints endpoints;
    std::string want_error;  // empty: connects to `listening`
  };
  const Case cases[] = {
      {"refused, then listening", {closed, listening}, ""},
      {"refused alone", {closed}, refused},
      {"refused twice",
       {closed, closed},
       "127.0.0.1:" + std::to_string(closed.port()) + ": " + refused +
           "; 127.0.0.1:" + std::to_string(closed.port()) + ": " + refused},
  };
  for (const Case& tc : cases) {
    const Clock::time_point start = Clock::now();
    auto got = Await([&]() -> asio::awaitable<std::string> {
      // No temporary of the call may live across the wait (g++ 12 mishandles them).
      auto race = ConnectFirst(tc.endpoints, ConnectSocket, 10s);
      auto dialed = co_await std::move(race);
      if (!dialed) co_return "error: " + dialed.error().text();
      error_code ec;
      const auto peer = dialed->socket.remote_endpoint(ec);
      if (ec || peer != listening) co_return "not connected to the listener";
      co_return "";
    }());
    EXPECT_EQ(got, tc.want_error.empty() ? "" : "error: " + tc.want_error) << tc.name;
    EXPECT_LT(MillisecondsSince(start), 1000) << tc.name << ": waited for the stagger";
  }
}

}  // namespace
}  // namespace orwen::net

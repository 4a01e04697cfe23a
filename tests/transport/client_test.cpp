#include "transport/client.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/time_limit.hpp"
#include "support/await.hpp"
#include "transport/fake_link.hpp"
#include "transport/internal/sample_slot.hpp"

namespace orwen::transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Duration;
using testing::Await;

// The credential file does not exist, so a client made from these options also shows that Create
// does not need it.
Options ValidOptions() {
  Options o;
  o.server = "wss://panel.example.com/agent";
  o.credential_path = "/nonexistent/credential";
  return o;
}

TEST(ClientCreateTest, RefusesBadSettings) {
  struct Case {
    std::string server, path, want;
  };
  const Case cases[] = {
      {"", "/var/lib/orwen-agent/credential", "SERVER must not be empty"},
      {"wss://panel.example.com/agent", "", "transport: no credential path"},
  };
  for (const Case& c : cases) {
    Options o;
    o.server = c.server;
    o.credential_path = c.path;
    auto got = Client::Create(o);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(ClientCreateTest, NonPositiveDurationsTakeTheDefaults) {
  for (Duration bad : {Duration::zero(), Duration(-1), Duration(-5s)}) {
    Options o = ValidOptions();
    o.handshake_timeout = o.register_timeout = o.write_timeout = o.min_backoff = o.max_backoff =
        bad;
    auto c = Client::Create(o);
    ASSERT_TRUE(c.has_value());
    const Options& got = ClientTestAccess::opts(**c);
    EXPECT_EQ(got.handshake_timeout, kDefaultHandshakeTimeout);
    EXPECT_EQ(got.register_timeout, kDefaultRegisterTimeout);
    EXPECT_EQ(got.write_timeout, kDefaultWriteTimeout);
    EXPECT_EQ(got.min_backoff, kDefaultMinBackoff);
    EXPECT_EQ(got.max_backoff, kDefaultMaxBackoff);
    EXPECT_EQ(got.logger, &base::DefaultLogger());
    EXPECT_FALSE(got.dialer);
  }
  Options o = ValidOptions();
  o.write_timeout = 7ms;
  o.max_backoff = 2s;
  auto c = Client::Create(o);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(ClientTestAccess::opts(**c).write_timeout, 7ms);
  EXPECT_EQ(ClientTestAccess::opts(**c).max_backoff, 2s);
}

protocol::Metrics Sample(std::int64_t ts) {
  protocol::Metrics m;
  m.ts = ts;
  return m;
}

// The slot keeps one sample, not a queue: the second Send replaces ts 1, and taking ts 2 empties
// it.
TEST(SlotTest, NewestSampleWinsAndIsTakenOnce) {
  auto c = Client::Create(ValidOptions()).value();
  EXPECT_FALSE(ClientTestAccess::take(*c).has_value());
  c->Send(Sample(1));
  c->Send(Sample(2));
  auto got = ClientTestAccess::take(*c);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ts, 2);
  EXPECT_FALSE(ClientTestAccess::take(*c).has_value());  // sent at most once
}

TEST(SlotTest, AWaitingWriterGetsTheNextPutAndACancelledWaitTakesNothing) {
  SampleSlot slot;
  // A sample already there is taken at once; one put later wakes the waiting writer.
  slot.Put(Sample(6));
  EXPECT_EQ(Await(slot.Next())->ts, 6);
  const auto got = Await(slot.Next(), [&]() -> asio::awaitable<void> {
    co_await testing::Eventually([] { return false; }, 20ms);
    slot.Put(Sample(7));
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ts, 7);

  // The session ends while the writer waits: the wait gives nothing, and a sample put
  // afterwards waits for the next session.
  using namespace asio::experimental::awaitable_operators;
  const auto ended =
      Await([&]() -> asio::awaitable<std::variant<std::optional<protocol::Metrics>, bool>> {
        co_return co_await (slot.Next() || runtime::SleepFor(20ms));
      }());
  EXPECT_EQ(ended.index(), 1u);
  slot.Put(Sample(8));
  EXPECT_EQ(slot.Take()->ts, 8);
}

// The delay is r times a ceiling that starts at min and doubles up to max. With the defaults and r
// = 0.5, attempt 6 gives half of 32s, and attempt 7 gives 30s because 64s is capped at 60s. The
// first ceiling is min even when it exceeds max: 10s and 4s give 5s, then 2s. Fractions of a tick
// are dropped, so half of 3ns is 1ns.
TEST(BackoffTest, FullJitterBelowADoublingCappedCeiling) {
  using Ds = std::vector<Duration>;
  struct Case {
    const char* name;
    Duration min, max;
    double r;
    Ds want;  // attempts 1, 2, 3, ...
  };
  const Case cases[] = {
      {"defaults, half", 0s, 0s, 0.5, Ds{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}},
      {"defaults, zero", 0s, 0s, 0.0, Ds{0s, 0s, 0s, 0s, 0s, 0s, 0s, 0s}},
      {"3s to 4s", 3s, 4s, 0.5, Ds{1500ms, 2s, 2s, 2s}},
      {"min above max", 10s, 4s, 0.5, Ds{5s, 2s, 2s}},
      {"truncated", 3ns, 60s, 0.5, Ds{1ns, 3ns, 6ns}},
  };
  for (const Case& c : cases) {
    Options o = ValidOptions();
    o.min_backoff = c.min;
    o.max_backoff = c.max;
    auto client = Client::Create(o).value();
    ClientTestAccess::SetRandFloat(*client, [r = c.r] { return r; });
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(ClientTestAccess::backoff(*client, static_cast<int>(i + 1)), c.want[i])
          << c.name << ", attempt " << i + 1;
    }
  }
}

// Attempt 0 is held to the same bound as attempt 1. The largest values would overflow if the
// doubling ran unchecked, which could show up as a negative or oversized delay.
TEST(BackoffTest, HugeAttemptsStayAtTheCap) {
  auto client = Client::Create(ValidOptions()).value();
  ClientTestAccess::SetRandFloat(*client, [] { return 0.999999; });
  for (int attempt : {0, 1, 7, 1000, std::numeric_limits<int>::max()}) {
    const Duration d = ClientTestAccess::backoff(*client, attempt);
    EXPECT_GE(d, Duration::zero());
    EXPECT_LT(d, attempt <= 1 ? kDefaultMinBackoff : kDefaultMaxBackoff) << attempt;
  }
}

// Uses the client's own random source, so only the range can be checked: attempt 2 doubles the 1s
// minimum to a 2s ceiling.
TEST(BackoffTest, DefaultJitterStaysBelowTheCeiling) {
  auto client = Client::Create(ValidOptions()).value();
  for (int i = 0; i < 100; ++i) {
    const Duration d = ClientTestAccess::backoff(*client, 2);
    EXPECT_GE(d, Duration::zero());
    EXPECT_LT(d, 2s);
  }
}

}  // namespace
}  // namespace orwen::transport

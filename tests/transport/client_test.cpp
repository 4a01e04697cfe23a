#include "transport/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "transport/fake_link.hpp"

namespace orwen::transport {
namespace {

using namespace std::chrono_literals;
using base::Duration;

Options ValidOptions() {
  Options o;
  o.server = "wss://panel.example.com/agent";
  o.credential_path = "/nonexistent/credential";
  return o;
}

TEST(NewTest, RefusesBadSettings) {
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

TEST(NewTest, NonPositiveDurationsTakeTheDefaults) {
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

TEST(SlotTest, NewestSampleWinsAndSignalsCoalesce) {
  auto c = Client::Create(ValidOptions()).value();
  Notification& sig = ClientTestAccess::notification(*c);
  EXPECT_FALSE(sig.TryConsume());
  EXPECT_FALSE(ClientTestAccess::take(*c).has_value());

  c->Send(Sample(1));
  c->Send(Sample(2));
  EXPECT_TRUE(sig.TryConsume());
  EXPECT_FALSE(sig.TryConsume());  // two samples, one notification
  auto got = ClientTestAccess::take(*c);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ts, 2);
  EXPECT_FALSE(ClientTestAccess::take(*c).has_value());  // sent at most once
}

TEST(SlotTest, WatcherRunsForPendingAndLaterSignals) {
  auto c = Client::Create(ValidOptions()).value();
  Notification& sig = ClientTestAccess::notification(*c);
  c->Send(Sample(1));
  int calls = 0;
  {
    auto watch = sig.Subscribe([&] { ++calls; });
    EXPECT_EQ(calls, 1);  // a signal already pending is reported at once
    c->Send(Sample(2));
    EXPECT_EQ(calls, 1);  // still pending: coalesced
    EXPECT_TRUE(sig.TryConsume());
    std::thread([&] { c->Send(Sample(3)); }).join();
    EXPECT_EQ(calls, 2);
  }
  EXPECT_TRUE(sig.TryConsume());
  c->Send(Sample(4));  // no watcher any more
  EXPECT_EQ(calls, 2);
}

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

TEST(BackoffTest, HugeAttemptsStayAtTheCap) {
  auto client = Client::Create(ValidOptions()).value();
  ClientTestAccess::SetRandFloat(*client, [] { return 0.999999; });
  for (int attempt : {0, 1, 7, 1000, std::numeric_limits<int>::max()}) {
    const Duration d = ClientTestAccess::backoff(*client, attempt);
    EXPECT_GE(d, Duration::zero());
    EXPECT_LT(d, attempt <= 1 ? kDefaultMinBackoff : kDefaultMaxBackoff) << attempt;
  }
}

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

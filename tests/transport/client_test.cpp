#include "transport/client.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "transport/fake_link.hpp"

namespace orwen::transport {
namespace {

using namespace std::chrono_literals;
using base::Duration;

Options validOptions() {
  Options o;
  o.Server = "wss://panel.example.com/agent";
  o.CredentialPath = "/nonexistent/credential";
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
    o.Server = c.server;
    o.CredentialPath = c.path;
    auto got = New(o);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(NewTest, NonPositiveDurationsTakeTheDefaults) {
  for (Duration bad : {Duration::zero(), Duration(-1), Duration(-5s)}) {
    Options o = validOptions();
    o.HandshakeTimeout = o.RegisterTimeout = o.WriteTimeout = o.MinBackoff = o.MaxBackoff = bad;
    auto c = New(o);
    ASSERT_TRUE(c.has_value());
    const Options& got = ClientTestAccess::opts(**c);
    EXPECT_EQ(got.HandshakeTimeout, DefaultHandshakeTimeout);
    EXPECT_EQ(got.RegisterTimeout, DefaultRegisterTimeout);
    EXPECT_EQ(got.WriteTimeout, DefaultWriteTimeout);
    EXPECT_EQ(got.MinBackoff, DefaultMinBackoff);
    EXPECT_EQ(got.MaxBackoff, DefaultMaxBackoff);
    EXPECT_EQ(got.Logger, &base::DefaultLogger());
    EXPECT_FALSE(got.HTTPClient);
  }
  Options o = validOptions();
  o.WriteTimeout = 7ms;
  o.MaxBackoff = 2s;
  auto c = New(o);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(ClientTestAccess::opts(**c).WriteTimeout, 7ms);
  EXPECT_EQ(ClientTestAccess::opts(**c).MaxBackoff, 2s);
}

protocol::Metrics sample(std::int64_t ts) {
  protocol::Metrics m;
  m.TS = ts;
  return m;
}

TEST(SlotTest, NewestSampleWinsAndSignalsCoalesce) {
  auto c = New(validOptions()).value();
  Signal& sig = ClientTestAccess::signal(*c);
  EXPECT_FALSE(sig.tryReceive());
  EXPECT_FALSE(ClientTestAccess::take(*c).has_value());

  c->Send(sample(1));
  c->Send(sample(2));
  EXPECT_TRUE(sig.tryReceive());
  EXPECT_FALSE(sig.tryReceive());  // two samples, one notification
  auto got = ClientTestAccess::take(*c);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->TS, 2);
  EXPECT_FALSE(ClientTestAccess::take(*c).has_value());  // sent at most once
}

TEST(SlotTest, WatcherRunsForPendingAndLaterSignals) {
  auto c = New(validOptions()).value();
  Signal& sig = ClientTestAccess::signal(*c);
  c->Send(sample(1));
  int calls = 0;
  {
    auto watch = sig.watch([&] { ++calls; });
    EXPECT_EQ(calls, 1);  // a signal already pending is reported at once
    c->Send(sample(2));
    EXPECT_EQ(calls, 1);  // still pending: coalesced
    EXPECT_TRUE(sig.tryReceive());
    std::thread([&] { c->Send(sample(3)); }).join();
    EXPECT_EQ(calls, 2);
  }
  EXPECT_TRUE(sig.tryReceive());
  c->Send(sample(4));  // no watcher any more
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
    Options o = validOptions();
    o.MinBackoff = c.min;
    o.MaxBackoff = c.max;
    auto client = New(o).value();
    ClientTestAccess::setRandFloat(*client, [r = c.r] { return r; });
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(ClientTestAccess::backoff(*client, static_cast<int>(i + 1)), c.want[i])
          << c.name << ", attempt " << i + 1;
    }
  }
}

TEST(BackoffTest, HugeAttemptsStayAtTheCap) {
  auto client = New(validOptions()).value();
  ClientTestAccess::setRandFloat(*client, [] { return 0.999999; });
  for (int attempt : {0, 1, 7, 1000, std::numeric_limits<int>::max()}) {
    const Duration d = ClientTestAccess::backoff(*client, attempt);
    EXPECT_GE(d, Duration::zero());
    EXPECT_LT(d, attempt <= 1 ? DefaultMinBackoff : DefaultMaxBackoff) << attempt;
  }
}

TEST(BackoffTest, DefaultJitterStaysBelowTheCeiling) {
  auto client = New(validOptions()).value();
  for (int i = 0; i < 100; ++i) {
    const Duration d = ClientTestAccess::backoff(*client, 2);
    EXPECT_GE(d, Duration::zero());
    EXPECT_LT(d, 2s);
  }
}

}  // namespace
}  // namespace orwen::transport

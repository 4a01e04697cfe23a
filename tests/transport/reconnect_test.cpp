#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "support/await.hpp"
#include "support/temp_dir.hpp"
#include "transport/client.hpp"
#include "transport/fake_link.hpp"
#include "transport/internal/credential.hpp"

namespace orwen::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// Runs a client's reconnect loop on an event loop of the test's own, beside a script that
// watches it and then stops it.
class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SaveCredential(tmp_.File("credential"), kStoredCredential)); }

  std::unique_ptr<Client> client(base::Duration min, base::Duration max, double r) {
    Options o;
    o.server = "ws://127.0.0.1:9/agent";
    o.credential_path = tmp_.File("credential");
    o.dialer = dialer_.dialer();
    o.logger = log_.logger();
    o.min_backoff = min;
    o.max_backoff = max;
    auto c = Client::Create(o).value();
    ClientTestAccess::SetRandFloat(*c, [r] { return r; });
    return c;
  }

  // Runs the reconnect loop until `script` has finished, then cancels it; returns how long Run
  // took to return after the cancel.
  base::Duration RunWith(Client& c, const std::function<asio::awaitable<void>()>& script) {
    StopSwitch stop;
    Steady::time_point cancelled{};
    ClientTestAccess::Run(
        c, stop, [] { return protocol::HostInfo{}; },
        [&]() -> asio::awaitable<void> {
          co_await script();
          cancelled = Steady::now();
          stop.Stop();
        }());
    return Steady::now() - cancelled;
  }

  // Runs the reconnect loop until `condition` holds (at most 5 s), then cancels it.
  base::Duration RunUntil(Client& c, const std::function<bool()>& condition) {
    return RunWith(c, [condition]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await testing::Eventually(condition, 5s));
    });
  }

  // The wait= values of the "reconnecting to the panel" lines, in order.
  std::vector<std::string> waits() {
    std::vector<std::string> out;
    const std::regex re("msg=\"reconnecting to the panel\" wait=(\\S+)");
    for (const auto& l : log_.Lines()) {
      std::smatch m;
      if (std::regex_search(l, m, re)) out.push_back(m[1]);
    }
    return out;
  }

  testing::TempDir tmp_{"orwen-reconnect"};
  FakeDialer dialer_;
  LogCapture log_;
};

std::string Bye() { return R"({"type":"error","code":"bye","message":"done"})"; }

TEST_F(ReconnectTest, BackoffGrowsAndResetsAfterStreaming) {
  auto c = client(2ms, 64ms, 0.5);
  dialer_.AddFailure("fake: refused", 0);
  dialer_.AddFailure("fake: refused", 0);
  auto conn = std::make_shared<FakeConnection>();
  conn->OnWrite([conn = conn.get()](std::size_t) { conn->PushText(Bye()); });
  dialer_.Add(conn);
  // Then the script is empty: every later dial fails.
  RunUntil(*c, [&] { return log_.Count("reconnecting to the panel") >= 5; });

  const auto w = waits();
  ASSERT_GE(w.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(w.begin(), w.begin() + 5),
            (std::vector<std::string>{"1ms", "2ms", "1ms", "2ms", "4ms"}));
  const auto lines = log_.Lines();
  EXPECT_NE(
      lines[0].find("level=WARN msg=\"connection to the panel ended\" error=\"fake: refused\""),
      std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=INFO msg=\"reconnecting to the panel\" wait=1ms"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(log_.Count("error=\"transport: the panel reported bye: done\""), 1u);
}

TEST_F(ReconnectTest, ZeroJitterReconnectsAtOnce) {
  auto c = client(0s, 0s, 0.0);
  RunUntil(*c, [&] { return dialer_.Calls().size() >= 20; });
  for (const auto& w : waits()) EXPECT_EQ(w, "0s");
}

TEST_F(ReconnectTest, CancellationEndsAWaitAtOnce) {
  auto c = client(1h, 2h, 0.5);  // the first wait is half an hour
  EXPECT_LT(RunUntil(*c, [&] { return log_.Count("reconnecting to the panel") >= 1; }), 1s);
  EXPECT_EQ(dialer_.Calls().size(), 1u);
  EXPECT_EQ(waits(), std::vector<std::string>{"30m0s"});
}

TEST_F(ReconnectTest, CancellationDuringASessionLogsNothing) {
  auto c = client(1ms, 1ms, 0.0);
  auto conn = std::make_shared<FakeConnection>();
  dialer_.Add(conn);
  const base::Duration stop_took = RunWith(*c, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await testing::Eventually([&] { return !conn->Writes().empty(); }, 5s));
    // A sample handed over while streaming reaches the open connection.
    protocol::Metrics m;
    m.ts = 42;
    c->Send(m);
    EXPECT_TRUE(co_await testing::Eventually([&] { return conn->Writes().size() >= 2; }, 5s));
  });
  ASSERT_EQ(conn->Writes().size(), 2u);
  EXPECT_EQ(MessageTs(conn->Writes()[1]), 42);
  EXPECT_LT(stop_took, 1s);
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(log_.Count("connection to the panel ended"), 0u);
  EXPECT_EQ(log_.Count("reconnecting to the panel"), 0u);
  EXPECT_EQ(dialer_.Calls().size(), 1u);
}

TEST_F(ReconnectTest, CancellationDuringRegistrationLogsNothing) {
  fs::remove(tmp_.File("credential"));
  Options o;
  o.server = "ws://127.0.0.1:9/agent";
  o.token = "tok";
  o.credential_path = tmp_.File("credential");
  o.dialer = dialer_.dialer();
  o.logger = log_.logger();
  auto c = Client::Create(o).value();
  dialer_.Add(std::make_shared<FakeConnection>());  // never answers the enrolment
  const base::Duration stop_took = RunWith(*c, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await testing::Eventually([&] { return !dialer_.Calls().empty(); }, 5s));
    // The session waits for the enrolment answer a little.
    co_await testing::Eventually([] { return false; }, 20ms);
  });
  EXPECT_LT(stop_took, 1s);
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace orwen::transport

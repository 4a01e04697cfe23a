#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "transport/client.hpp"
#include "transport/fake_link.hpp"
#include "transport/internal/credential.hpp"

namespace orwen::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Context;

// Runs a client's reconnect loop on its own thread.
class ReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orwen-reconnect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(SaveCredential((dir_ / "credential").string(), kStoredCredential));
  }
  void TearDown() override {
    ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
    fs::remove_all(dir_);
  }

  std::unique_ptr<Client> client(base::Duration min, base::Duration max, double r) {
    Options o;
    o.server = "ws://127.0.0.1:9/agent";
    o.credential_path = (dir_ / "credential").string();
    o.dialer = dialer_.dialer();
    o.logger = log_.logger();
    o.min_backoff = min;
    o.max_backoff = max;
    auto c = Client::Create(o).value();
    ClientTestAccess::SetRandFloat(*c, [r] { return r; });
    return c;
  }

  void start(Client& c) {
    runner_ = std::thread([this, &c] {
      ClientTestAccess::Run(c, ctx_, [](const Context&) { return protocol::HostInfo{}; });
      returned_ = std::chrono::steady_clock::now();
    });
  }

  // Cancels the run and returns how long Run took to return.
  base::Duration stop() {
    const auto at = std::chrono::steady_clock::now();
    ctx_.Cancel();
    runner_.join();
    return returned_ - at;
  }

  bool WaitForLog(std::string_view needle, std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (log_.Count(needle) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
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

  fs::path dir_;
  FakeDialer dialer_;
  LogCapture log_;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::thread runner_;
  std::chrono::steady_clock::time_point returned_;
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
  start(*c);
  ASSERT_TRUE(WaitForLog("reconnecting to the panel", 5));
  stop();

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
  start(*c);
  ASSERT_TRUE(dialer_.WaitCalls(20, 5s));
  stop();
  for (const auto& w : waits()) EXPECT_EQ(w, "0s");
}

TEST_F(ReconnectTest, CancellationEndsAWaitAtOnce) {
  auto c = client(1h, 2h, 0.5);  // the first wait is half an hour
  start(*c);
  ASSERT_TRUE(WaitForLog("reconnecting to the panel", 1));
  EXPECT_LT(stop(), 1s);
  EXPECT_EQ(dialer_.Calls().size(), 1u);
  EXPECT_EQ(waits(), std::vector<std::string>{"30m0s"});
}

TEST_F(ReconnectTest, CancellationDuringASessionLogsNothing) {
  auto c = client(1ms, 1ms, 0.0);
  auto conn = std::make_shared<FakeConnection>();
  dialer_.Add(conn);
  start(*c);
  ASSERT_TRUE(conn->WaitWrites(1, 5s));  // streaming

  // Samples from another thread reach the open connection.
  protocol::Metrics m;
  m.ts = 42;
  c->Send(m);
  ASSERT_TRUE(conn->WaitWrites(2, 5s));
  EXPECT_EQ(MessageTs(conn->Writes()[1]), 42);

  EXPECT_LT(stop(), 1s);
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(log_.Count("connection to the panel ended"), 0u);
  EXPECT_EQ(log_.Count("reconnecting to the panel"), 0u);
  EXPECT_EQ(dialer_.Calls().size(), 1u);
}

TEST_F(ReconnectTest, CancellationDuringRegistrationLogsNothing) {
  fs::remove(dir_ / "credential");
  Options o;
  o.server = "ws://127.0.0.1:9/agent";
  o.token = "tok";
  o.credential_path = (dir_ / "credential").string();
  o.dialer = dialer_.dialer();
  o.logger = log_.logger();
  auto c = Client::Create(o).value();
  dialer_.Add(std::make_shared<FakeConnection>());  // never answers the enrolment
  start(*c);
  ASSERT_TRUE(dialer_.WaitCalls(1, 5s));
  std::this_thread::sleep_for(20ms);
  EXPECT_LT(stop(), 1s);
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace orwen::transport

#include "agent/agent.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/internal/stop_signals.hpp"
#include "runtime/cancelled.hpp"
#include "support/temp_dir.hpp"

namespace orwen::agent {
namespace {

// The returned function owns its map, so it can outlive the caller's. An unset name and a name set
// to the empty string both give "", which is why those two rows of the table below expect the same
// directory.
base::EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// The variable may hold a colon-separated list, of which the first part counts: "/a:/b" gives
// "/a". The built-in default applies when the whole value is empty, not when the first part is, so
// ":/b" gives "" rather than the default.
TEST(StateDirectory, Table) {
  const struct {
    const char* flag;
    const char* env;  // nullptr: unset
    const char* want;
  } cases[] = {
      {"", nullptr, "/var/lib/orwen-agent"},
      {"", "", "/var/lib/orwen-agent"},
      {"", "/run/state", "/run/state"},
      {"", "/a:/b", "/a"},
      {"", ":/b", ""},
      {"", "/a::", "/a"},
      {"/flag//dir/", "/env", "/flag//dir/"},  // the flag is used unchanged
      {"rel", nullptr, "rel"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.env != nullptr) vars["STATE_DIRECTORY"] = c.env;
    EXPECT_EQ(StateDirectory(c.flag, EnvOf(vars)), c.want) << c.flag << " / " << c.env;
  }
}

// A temporary directory with helpers to write configuration files into it.
class RunTest : public ::testing::Test {
 protected:
  std::string WriteConfig(const std::string& text) {
    auto p = (dir_ / "agent.conf").string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is handed to Run.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }

  // Options capturing every output; the run is stopped by the parts below, not by a signal.
  RunOptions options() {
    RunOptions o;
    o.out = &out_;
    o.err = &err_;
    o.log_sink = [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      log_.emplace_back(line);
    };
    o.handle_signals = false;
    o.build = [this](const LoopSettings& in) -> base::Result<RunLoops> {
      built_ = true;
      server_ = in.config.server;
      token_ = in.config.token;
      credential_path_ = in.credential_path;
      version_ = in.version;
      RunLoops loops;
      loops.sampling = [this]() -> boost::asio::awaitable<void> {
        collector_started_ = true;
        collector_saw_running_ = !(co_await runtime::Cancelled());
        co_await runtime::UntilCancelled();
      };
      loops.panel_link = [this]() -> boost::asio::awaitable<void> {
        // As the real loops: cancelled, a wait returns rather than throws.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        client_saw_running_ = !(co_await runtime::Cancelled());
        stop_();
        co_await runtime::UntilCancelled();
      };
      return loops;
    };
    return o;
  }

  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> l(mu_);
    return log_;
  }

  testing::TempDir tmp_{"agent_test"};
  // Bound while the fixture is constructed, so tmp_ has to stay declared above it.
  const std::filesystem::path& dir_ = tmp_.path();
  std::ostringstream out_, err_;
  std::mutex mu_;
  std::vector<std::string> log_;
  // Does nothing by default, because calling an empty std::function would throw.
  std::function<void()> stop_ = [] {};
  bool built_ = false, collector_started_ = false;
  bool collector_saw_running_ = false, client_saw_running_ = false;
  std::string server_, token_, credential_path_, version_;
};

// Two of the cases name a configuration file that cannot be opened, one of them ahead of the
// version flag. Success shows that the flags are parsed to the end and the version is answered
// before any file is read.
TEST_F(RunTest, VersionNeedsNoConfiguration) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"},
           {"--version", "-config", "/nonexistent/agent.conf"},
           {"-config", "/nonexistent/agent.conf", "-version=true"}}) {
    std::ostringstream out;
    RunOptions o = options();
    o.out = &out;
    // The qualification is needed: inside a fixture, plain Run would find the member of
    // testing::Test first.
    auto st = agent::Run(args, EnvOf({}), o);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(out.str(), std::string(ORWEN_EXPECTED_VERSION) + "\n");
    EXPECT_EQ(Version(), ORWEN_EXPECTED_VERSION);
  }
  EXPECT_TRUE(LogLines().empty());
  EXPECT_FALSE(built_);
}

TEST_F(RunTest, FlagErrorsStopBeforeAnything) {
  const struct {
    std::vector<std::string> args;
    const char* error;
    bool message_line;
  } cases[] = {
      {{"-h"}, "flag: help requested", false},
      {{"-help", "-version"}, "flag: help requested", false},
      {{"-verbose"}, "flag provided but not defined: -verbose", true},
      {{"-config"}, "flag needs an argument: -config", true},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error", true},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    RunOptions o = options();
    o.err = &err;
    auto st = agent::Run(c.args, EnvOf({}), o);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
    // A help request prints the usage alone; other flag errors put their message on a line before
    // it. For "-verbose" the output must begin with "flag provided but not defined: -verbose", a
    // newline and then the usage heading.
    const std::string head = c.message_line ? std::string(c.error) + "\n" : "";
    EXPECT_TRUE(err.str().starts_with(head + "Usage of orwen-agent:\n")) << err.str();
  }
  EXPECT_TRUE(out_.str().empty());
  EXPECT_TRUE(LogLines().empty());
  EXPECT_FALSE(built_);
}

TEST_F(RunTest, ConfigurationErrorIsReturnedWithoutLogging) {
  const auto path = WriteConfig("SERVER=wss://panel.example.com\nINTERVAL=90\n");
  auto st = agent::Run(std::vector<std::string>{"-config", path}, EnvOf({}), options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            path + ": line 2: INTERVAL must be between 3 and 60 seconds, got 90");

  const auto missing = (dir_ / "missing.conf").string();
  st = agent::Run(std::vector<std::string>{"-config=" + missing}, EnvOf({}), options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + missing + ": no such file or directory");

  EXPECT_TRUE(LogLines().empty());
  EXPECT_FALSE(built_);
}

TEST_F(RunTest, BuildErrorIsReturnedUnchanged) {
  const auto path = WriteConfig("SERVER=wss://panel.example.com\n");
  const base::Error boom("transport: something is wrong");
  RunOptions o = options();
  o.build = [&](const LoopSettings&) -> base::Result<RunLoops> { return base::Fail(boom); };
  auto st = agent::Run(std::vector<std::string>{"-config", path}, EnvOf({}), o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(boom));
  // An empty log here also shows that the starting line is not written until build has succeeded.
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(RunTest, RunsUntilCancelledAndLogsStartAndStop) {
  const auto path =
      WriteConfig("SERVER=ws://127.0.0.1:9/x\nTOKEN=very-secret-token\nINTERVAL=10\n");
  RunOptions o = options();
  o.started = [this](std::function<void()> stop) { stop_ = std::move(stop); };
  auto st = agent::Run(std::vector<std::string>{"-config", path, "-state-dir", std::string()},
                       EnvOf({{"STATE_DIRECTORY", "/run/a:/run/b"}}), o);
  ASSERT_TRUE(st) << st.error().text();

  EXPECT_TRUE(collector_started_);
  EXPECT_TRUE(collector_saw_running_);
  EXPECT_TRUE(client_saw_running_);
  EXPECT_EQ(server_, "ws://127.0.0.1:9/x");
  EXPECT_EQ(token_, "very-secret-token");
  EXPECT_EQ(credential_path_, "/run/a/credential");
  EXPECT_EQ(version_, ORWEN_EXPECTED_VERSION);

  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(std::string(" level=INFO msg=starting version=") +
                          ORWEN_EXPECTED_VERSION + " server=ws://127.0.0.1:9/x interval=10s\n"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" level=INFO msg=stopped\n")) << lines[1];
  for (const auto& l : lines) EXPECT_EQ(l.find("very-secret-token"), std::string::npos);
  EXPECT_TRUE(out_.str().empty());
  EXPECT_TRUE(err_.str().empty());
}

// The reactions to SIGINT and SIGTERM in place before the run come back after it, whatever they
// were: here the default for one and "ignore" for the other (as a parent such as nohup or a
// shell's background job may leave them).
TEST_F(RunTest, StopsOnSignalAndRestoresThePreviousReaction) {
  const std::pair<int, sighandler_t> before[] = {{SIGINT, SIG_DFL}, {SIGTERM, SIG_IGN}};
  std::vector<std::pair<int, struct sigaction>> saved;
  for (const auto& [sig, handler] : before) {
    struct sigaction set = {};
    struct sigaction old = {};
    set.sa_handler = handler;
    ASSERT_EQ(::sigaction(sig, &set, &old), 0);
    saved.emplace_back(sig, old);
  }
  struct Restore {
    std::vector<std::pair<int, struct sigaction>>& saved;
    ~Restore() {
      for (auto& [sig, old] : saved) ::sigaction(sig, &old, nullptr);
    }
  } restore{saved};

  const auto path = WriteConfig("SERVER=ws://localhost:9\n");
  RunOptions o = options();
  o.handle_signals = true;
  // The first signal stops the run; a second one during shutdown is absorbed.
  stop_ = [] { ASSERT_EQ(::raise(SIGTERM), 0); };
  o.build = [&, inner = o.build](const LoopSettings& in) -> base::Result<RunLoops> {
    auto loops = inner(in);
    auto panel_link = loops->panel_link;
    loops->panel_link = [panel_link]() -> boost::asio::awaitable<void> {
      co_await panel_link();
      EXPECT_EQ(::raise(SIGINT), 0);
      EXPECT_EQ(::raise(SIGTERM), 0);
    };
    return loops;
  };
  auto st = agent::Run(std::vector<std::string>{"-config", path, "-state-dir", dir_.string()},
                       EnvOf({}), o);
  ASSERT_TRUE(st) << st.error().text();
  ASSERT_EQ(LogLines().size(), 2u);

  for (const auto& [sig, handler] : before) {
    struct sigaction now = {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, handler) << sig;
  }
}

TEST(StopSignals, OnlyOneWatchAtATime) {
  boost::asio::io_context loop;
  int stops = 0;
  const auto stop = [&stops] { ++stops; };
  auto first = StopSignals::Create(loop.get_executor(), stop);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(StopSignals::Create(loop.get_executor(), stop));
  ASSERT_EQ(::raise(SIGINT), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stops == 0 && std::chrono::steady_clock::now() < until) {
    loop.run_one_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(stops, 1);
  // A second signal is absorbed: the run stops once.
  ASSERT_EQ(::raise(SIGTERM), 0);
  loop.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stops, 1);
  first->reset();
  auto second = StopSignals::Create(loop.get_executor(), stop);
  EXPECT_TRUE(second);
}

}  // namespace
}  // namespace orwen::agent

#include "collect/collector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collect_test_helpers.hpp"

namespace orwen::collect {
namespace {

using base::Context;
using base::Duration;
using base::MonoTime;
using base::Result;
using testing::CapturedLog;
using testing::FakeClock;
using testing::Gate;
using namespace std::chrono_literals;

using steady = std::chrono::steady_clock;

// What each fake source returns next; an error text makes it fail.
struct FakeValues {
  Result<cpuTimes> cpu = cpuTimes{};
  Result<memStat> mem = memStat{};
  Result<swapStat> swap = swapStat{};
  Result<diskStat> disk = diskStat{};
  Result<std::vector<netStat>> net = std::vector<netStat>{};
  Result<loadStat> load = loadStat{};
  Result<std::uint64_t> uptime = std::uint64_t{0};
  Result<hostStat> host = hostStat{};

  void FailAll(const std::string& why) {
    const auto e = base::Fail(why);
    cpu = e;
    mem = e;
    swap = e;
    disk = e;
    net = e;
    load = e;
    uptime = e;
    host = e;
  }
};

class CollectorTest : public ::testing::Test {
 protected:
  std::unique_ptr<Collector> Make(Options opts = {}) {
    if (opts.Interval == Duration::zero()) opts.Interval = 5s;
    if (opts.Logger == nullptr) opts.Logger = log.logger();
    sources src;
    // Tests change `values` only between calls, never while a source runs.
    src.cpuTimes = [this](const Context&) { return values.cpu; };
    src.mem = [this](const Context&) { return values.mem; };
    src.swap = [this](const Context&) { return values.swap; };
    src.disk = [this](const Context&) { return values.disk; };
    src.net = [this](const Context&) { return values.net; };
    src.load = [this](const Context&) { return values.load; };
    src.uptime = [this](const Context&) { return values.uptime; };
    src.host = [this](const Context&) { return values.host; };
    return Collector::newWith(std::move(opts), clock.AsClock(), std::move(src));
  }

  FakeValues values;
  FakeClock clock;
  CapturedLog log;
};

cpuTimes Cpu(double user, double system, double idle, double iowait = 0) {
  cpuTimes t;
  t.User = user;
  t.System = system;
  t.Idle = idle;
  t.Iowait = iowait;
  return t;
}

std::vector<netStat> Interfaces(std::size_t n, const std::string& prefix = "eth") {
  std::vector<netStat> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), i, i * 2});
  return out;
}

TEST(Round2, RoundsHalvesAwayFromZeroInBinaryFloatingPoint) {
  const struct {
    double in, want;
  } cases[] = {
      {0.125, 0.13}, {99.995, 100}, {1.005, 1}, {0.005, 0.01}, {0, 0}, {12.344, 12.34},
      {33.3333333, 33.33}, {100, 100},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round2(c.in), c.want) << c.in;
}

TEST(Split, CountsEightStatesAndLeavesGuestOut) {
  cpuTimes t{1, 2, 40, 4, 8, 16, 32, 64, 1000, 2000};
  const cpuSplit s = split(t);
  EXPECT_DOUBLE_EQ(s.total, 1 + 2 + 40 + 4 + 8 + 16 + 32 + 64);
  EXPECT_DOUBLE_EQ(s.busy, s.total - 40 - 8);
}

TEST(NextTick, StaysOnTheStartGridAndDropsMissedTicks) {
  const MonoTime start = MonoTime(100s);
  const struct {
    Duration taken;  // when the previous tick was taken, from start
    Duration want;   // when the next one is due, from start
  } cases[] = {
      {0s, 3s},            // Run has just started: first sample one interval later
      {3s, 6s},            // taken right on the grid
      {3s + 1ms, 6s},      // taken a little late: still the next grid point
      {5999ms, 6s},
      {10s, 12s},          // a long sample: the missed points 6s and 9s are not made up
      {-1s, 3s},           // a reading before the start cannot move the grid back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextTick(start, 3s, start + c.taken) - start, c.want) << c.taken.count();
  }
}

TEST_F(CollectorTest, DefaultsApplyToTimeoutAndLogger) {
  Options opts;
  opts.Interval = 5s;
  opts.Timeout = -1s;
  opts.Logger = nullptr;
  auto c = Collector::newWith(opts, clock.AsClock(), sources{});
  EXPECT_EQ(c->options().Timeout, DefaultTimeout);
  EXPECT_EQ(c->options().Logger, &base::DefaultLogger());
  opts.Timeout = 300ms;
  EXPECT_EQ(Collector::newWith(opts, clock.AsClock(), sources{})->options().Timeout, 300ms);
}

TEST_F(CollectorTest, CpuPercentComparesWithThePreviousSuccessfulReading) {
  const struct {
    const char* name;
    cpuTimes prev, cur;
    std::optional<double> want;
  } cases[] = {
      {"half busy", Cpu(10, 10, 80), Cpu(20, 20, 100), 50},
      {"rounded", Cpu(0, 0, 0), Cpu(1, 0, 2), 33.33},
      {"iowait is idle", Cpu(0, 0, 0, 0), Cpu(1, 0, 1, 2), 25},
      {"equal totals", Cpu(10, 10, 80), Cpu(10, 10, 80), std::nullopt},
      {"totals went back", Cpu(10, 10, 80), Cpu(5, 5, 50), std::nullopt},
      {"busy grew more than total", Cpu(10, 10, 80), Cpu(30, 10, 70), 100},
      {"busy shrank", Cpu(10, 10, 80), Cpu(5, 5, 100), 0},
      {"not a number", Cpu(10, 10, 80), Cpu(NAN, 10, 100), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto col = Make();
    EXPECT_EQ(col->cpuPercent(c.prev), std::nullopt) << "the first reading has no reference";
    EXPECT_EQ(col->cpuPercent(c.cur), c.want);
  }
}

TEST_F(CollectorTest, CpuReadingWithoutValueStillBecomesTheReference) {
  auto col = Make();
  col->cpuPercent(Cpu(10, 10, 80));
  EXPECT_EQ(col->cpuPercent(Cpu(5, 5, 50)), std::nullopt);
  EXPECT_EQ(col->cpuPercent(Cpu(10, 5, 55)), 50);
}

TEST_F(CollectorTest, CpuPercentAcrossSamplesAndAFailedReading) {
  auto col = Make();
  values.cpu = Cpu(10, 10, 80);
  EXPECT_FALSE(col->Metrics(Context::Background()).CPUPercent) << "first sample";
  values.cpu = base::Fail("no /proc/stat");
  EXPECT_FALSE(col->Metrics(Context::Background()).CPUPercent);
  // The next success is measured against the last success, across the gap.
  values.cpu = Cpu(40, 10, 110);
  EXPECT_EQ(col->Metrics(Context::Background()).CPUPercent, 50);
}

TEST_F(CollectorTest, ContradictoryValuesAreClipped) {
  const struct {
    const char* name;
    memStat mem;
    swapStat swap;
    diskStat disk;
    loadStat load;
    std::uint64_t memUsed, swapUsed, diskUsed, diskFree;
    double load1, load5, load15;
  } cases[] = {
      {"plain", {100, 40}, {50, 10}, {1000, 600, 400}, {0.5, 1.234, 2.345}, 60, 10, 600, 400,
       0.5, 1.23, 2.35},
      {"available equals total", {100, 100}, {50, 50}, {1000, 1000, 0}, {0, 0, 0}, 0, 50, 1000,
       0, 0, 0, 0},
      {"above total", {100, 150}, {50, 70}, {1000, 1200, 1100}, {0.005, -1, -0.001}, 0, 50,
       1000, 1000, 0.01, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    values.mem = c.mem;
    values.swap = c.swap;
    values.disk = c.disk;
    values.load = c.load;
    values.uptime = std::uint64_t{12345};
    const protocol::Metrics m = Make()->Metrics(Context::Background());
    EXPECT_EQ(m.MemTotal, c.mem.Total);
    EXPECT_EQ(m.MemUsed, c.memUsed);
    EXPECT_EQ(m.SwapTotal, c.swap.Total);
    EXPECT_EQ(m.SwapUsed, c.swapUsed);
    EXPECT_EQ(m.DiskTotal, c.disk.Total);
    EXPECT_EQ(m.DiskUsed, c.diskUsed);
    EXPECT_EQ(m.DiskFree, c.diskFree);
    EXPECT_EQ(m.Load1, c.load1);
    EXPECT_EQ(m.Load5, c.load5);
    EXPECT_EQ(m.Load15, c.load15);
    EXPECT_EQ(m.Uptime, 12345u);
  }
}

TEST_F(CollectorTest, LoadThatIsNotANumberIsLeftOut) {
  values.load = loadStat{1, NAN, 1};
  const protocol::Metrics m = Make()->Metrics(Context::Background());
  EXPECT_FALSE(m.Load1 || m.Load5 || m.Load15);
}

TEST_F(CollectorTest, EveryProbeFailingStillGivesAMessageWithTheTimes) {
  values.FailAll("broken");
  auto col = Make();
  clock.Advance(1234ms + 900us);
  // A wall clock step moves "ts" but not "mono_ms".
  clock.SetWall(base::WallTime(std::chrono::milliseconds(1'600'000'000'999)));
  const protocol::Metrics m = col->Metrics(Context::Background());
  EXPECT_EQ(m.Type, "metrics");
  EXPECT_EQ(m.TS, 1'600'000'000);
  EXPECT_EQ(m.MonoMS, 1234);
  EXPECT_FALSE(m.CPUPercent || m.MemTotal || m.MemUsed || m.SwapTotal || m.SwapUsed ||
               m.Load1 || m.Load5 || m.Load15 || m.DiskTotal || m.DiskUsed || m.DiskFree ||
               m.Net || m.Uptime);
  EXPECT_EQ(log.Lines().size(), 7u) << "one failure line per metric probe";
}

TEST_F(CollectorTest, SourcesOfOneSampleRunAtOnceAndAHangingOneCostsOnlyItsLimit) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> running{0}, maxRunning{0};
  auto slow = [&](auto value) {
    return [&, value](const Context&) -> Result<decltype(value)> {
      const int r = ++running;
      int m = maxRunning.load();
      while (r > m && !maxRunning.compare_exchange_weak(m, r)) {
      }
      std::this_thread::sleep_for(60ms);
      --running;
      return value;
    };
  };
  sources src;
  src.cpuTimes = slow(cpuTimes{});
  src.mem = slow(memStat{10, 5});
  src.swap = slow(swapStat{});
  src.disk = slow(diskStat{});
  src.net = [gate](const Context&) -> Result<std::vector<netStat>> {
    gate->Wait();  // hangs, ignoring its context
    return std::vector<netStat>{{"eth0", 1, 2}};
  };
  src.load = slow(loadStat{});
  src.uptime = slow(std::uint64_t{7});
  src.host = slow(hostStat{});
  Options opts;
  opts.Interval = 5s;
  opts.Timeout = 300ms;
  opts.Logger = log.logger();
  auto col = Collector::newWith(opts, clock.AsClock(), std::move(src));

  const auto t0 = steady::now();
  const protocol::Metrics m = col->Metrics(Context::Background());
  const auto took = steady::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(maxRunning.load(), 2) << "sources should overlap";
  EXPECT_EQ(m.MemUsed, 5u);
  EXPECT_EQ(m.Uptime, 7u);
  EXPECT_FALSE(m.Net);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             R"(level=WARN msg="collection failed" collector=net reason="timed out")"});
  gate->Open();
}

TEST_F(CollectorTest, FilterNetDropsUnnamedAndExcludedInterfaces) {
  Options opts;
  opts.IfaceExclude = {"lo", "docker*"};
  auto col = Make(opts);
  const auto got = col->filterNet({{"lo", 1, 1},
                                   {"", 9, 9},
                                   {"eth0", 1, 2},
                                   {"docker0", 3, 3},
                                   {"wlan0", 3, 4},
                                   {"eth0", 5, 6}});  // a repeated name: the later one wins
  ASSERT_TRUE(got);
  const std::map<std::string, protocol::NetCounters> want = {{"eth0", {5, 6}},
                                                             {"wlan0", {3, 4}}};
  EXPECT_EQ(*got, want);

  EXPECT_FALSE(col->filterNet({{"lo", 1, 1}, {"docker1", 1, 1}})) << "all excluded";
  EXPECT_FALSE(col->filterNet({})) << "nothing read";
  EXPECT_FALSE(Make()->filterNet({{"", 1, 1}})) << "an empty name is never sent";
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CollectorTest, FilterNetKeepsTheSmallestNamesInByteOrderAboveTheCap) {
  auto col = Make();
  // 64 ASCII names plus one that starts with a byte above 0x7f, listed first: it sorts last
  // in byte order and is the one left out.
  std::vector<netStat> list = Interfaces(64, "if");
  list.insert(list.begin(), netStat{"\xc3\xa9th0", 1, 1});
  const auto got = col->filterNet(list);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 64u);
  EXPECT_FALSE(got->contains("\xc3\xa9th0"));
  EXPECT_TRUE(got->contains("if63"));
  EXPECT_EQ(log.Take(),
            std::vector<std::string>{
                R"(level=WARN msg="too many network interfaces, reporting only some" found=65 reported=64)"});

  // Later samples over the cap are capped the same way, without another line.
  const auto again = col->filterNet(Interfaces(100));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 64u);
  EXPECT_EQ(again->begin()->first, "eth0");
  EXPECT_TRUE(log.Take().empty());
}

TEST_F(CollectorTest, FilterNetAtTheCapKeepsEverythingSilently) {
  // Names that are not in byte order: all 64 must survive, whatever a sort would keep.
  std::vector<netStat> list = Interfaces(64, "z");
  std::reverse(list.begin(), list.end());
  const auto got = Make()->filterNet(list);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 64u);
  EXPECT_EQ(got->at("z63"), (protocol::NetCounters{63, 126}));
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(CollectorTest, MetricsCarriesTheFilteredInterfaces) {
  Options opts;
  opts.IfaceExclude = {"lo"};
  values.net = std::vector<netStat>{{"lo", 1, 1}, {"eth0", 10, 20}};
  auto m = Make(opts)->Metrics(Context::Background());
  ASSERT_TRUE(m.Net);
  EXPECT_EQ(m.Net->size(), 1u);
  EXPECT_EQ(m.Net->at("eth0"), (protocol::NetCounters{10, 20}));

  values.net = std::vector<netStat>{{"lo", 1, 1}};
  EXPECT_FALSE(Make(opts)->Metrics(Context::Background()).Net);
}

TEST_F(CollectorTest, HostInfoIsFilledAndCleaned) {
  values.host = hostStat{"web\t1\n", "linux", "debian", "12.4", "6.1.0", "x86_64", "Some CPU",
                         8};
  Options opts;
  opts.Interval = 5s;
  opts.Version = "1.2.3";
  const protocol::HostInfo h = Make(opts)->HostInfo(Context::Background());
  EXPECT_EQ(h.Type, "host_info");
  EXPECT_EQ(h.Hostname, "web1");
  EXPECT_EQ(h.OS, "linux");
  EXPECT_EQ(h.Platform, "debian");
  EXPECT_EQ(h.PlatformVersion, "12.4");
  EXPECT_EQ(h.Kernel, "6.1.0");
  EXPECT_EQ(h.Arch, "x86_64");
  EXPECT_EQ(h.CPUModel, "Some CPU");
  EXPECT_EQ(h.CPUCores, 8);
  EXPECT_EQ(h.AgentVersion, "1.2.3");
  EXPECT_EQ(h.IntervalMS, 5000);
}

TEST_F(CollectorTest, HostInfoWithAFailingHostSourceKeepsItsOwnFields) {
  values.host = base::Fail("uname failed");
  Options opts;
  opts.Interval = 3999999us;  // whole milliseconds, truncated
  opts.Version = "0.9";
  const protocol::HostInfo h = Make(opts)->HostInfo(Context::Background());
  EXPECT_EQ(h.Type, "host_info");
  EXPECT_EQ(h.AgentVersion, "0.9");
  EXPECT_EQ(h.IntervalMS, 3999);
  EXPECT_EQ(h.Hostname, "");
  EXPECT_EQ(h.CPUModel, "");
  EXPECT_EQ(h.CPUCores, 0);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             R"(level=WARN msg="collection failed" collector=host reason="uname failed")"});
}

// Run against the real steady clock, with an interval long enough to tell the ticks apart.
TEST_F(CollectorTest, RunSamplesOnTheGridAndDropsMissedTicks) {
  constexpr Duration interval = 200ms;
  Options opts;
  opts.Interval = interval;
  auto col = Make(opts);
  Context ctx = Context::WithCancel(Context::Background());
  std::vector<steady::time_point> at;
  const auto start = steady::now();
  col->Run(ctx, [&](protocol::Metrics m) {
    EXPECT_EQ(m.Type, "metrics");
    at.push_back(steady::now());
    // The first send takes over four intervals: the ticks due meanwhile give one sample at
    // once, then the grid resumes.
    if (at.size() == 1) std::this_thread::sleep_for(interval * 17 / 4);
    if (at.size() == 4) ctx.Cancel();
  });
  ASSERT_EQ(at.size(), 4u);
  EXPECT_GE(at[0] - start, interval) << "the first sample comes one interval after the start";
  // at[1] is the waiting tick (~1050ms), at[2] the grid point 1200ms, at[3] 1400ms. Made-up
  // ticks would come back to back instead.
  EXPECT_GE(at[2] - at[1], 50ms);
  EXPECT_GE(at[3] - at[2], 120ms);
  EXPECT_LT(at[3] - start, 3s);
}

TEST_F(CollectorTest, RunReturnsWhenTheContextEndsBeforeTheFirstTick) {
  Options opts;
  opts.Interval = 10s;
  auto col = Make(opts);
  Context ctx = Context::WithTimeout(Context::Background(), 50ms);
  int sends = 0;
  const auto t0 = steady::now();
  col->Run(ctx, [&](protocol::Metrics) { ++sends; });
  EXPECT_EQ(sends, 0);
  EXPECT_LT(steady::now() - t0, 2s);
}

}  // namespace
}  // namespace orwen::collect

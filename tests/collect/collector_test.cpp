#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collect/internal/sampler.hpp"
#include "collect_test_helpers.hpp"
#include "support/await.hpp"
#include "support/fake_clock.hpp"
#include "support/gate.hpp"

namespace orwen::collect {
namespace {

using base::Duration;
using base::MonoTime;
using base::Result;
using orwen::testing::Await;
using orwen::testing::AwaitCancelled;
using orwen::testing::FakeClock;
using orwen::testing::Gate;
using testing::CapturedLog;
using namespace std::chrono_literals;

using Steady = std::chrono::steady_clock;

// What each fake source returns next; an error text makes it fail.
struct FakeValues {
  Result<host::CpuTimesStat> cpu = host::CpuTimesStat{};
  Result<host::MemStat> mem = host::MemStat{};
  Result<host::SwapStat> swap = host::SwapStat{};
  Result<host::DiskStat> disk = host::DiskStat{};
  Result<std::vector<host::NetStat>> net = std::vector<host::NetStat>{};
  Result<host::LoadStat> load = host::LoadStat{};
  Result<std::uint64_t> uptime = std::uint64_t{0};
  Result<host::InfoStat> host = host::InfoStat{};

  // One error converts to every Result type here, so a single text fails all eight sources, the
  // host description included.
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
  // Without `sleep`, the sampler waits on its own timer of the loop, as in production.
  std::unique_ptr<Sampler> Make(Options opts = {}, SleepFor sleep = {}) {
    if (opts.interval == Duration::zero()) opts.interval = 5s;
    if (opts.logger == nullptr) opts.logger = log_.logger();
    return std::make_unique<Sampler>(std::move(opts), clock_.AsClock(), FakeSources(),
                                     std::move(sleep));
  }

  // FakeSources, but the disk source hangs until `gate` opens, as a read stuck in the kernel
  // does: nothing interrupts it.
  Sources SourcesWithStuckDisk(std::shared_ptr<Gate> gate) {
    Sources src = FakeSources();
    src.disk = [gate = std::move(gate)]() -> Result<host::DiskStat> {
      gate->Wait();
      return host::DiskStat{};
    };
    return src;
  }

  // Sources that return what `values_` holds. Tests change `values_` only between calls,
  // never while a source runs.
  Sources FakeSources() {
    Sources src;
    src.cpu_times = [this]() { return values_.cpu; };
    src.mem = [this]() { return values_.mem; };
    src.swap = [this]() { return values_.swap; };
    src.disk = [this]() { return values_.disk; };
    src.net = [this]() { return values_.net; };
    src.load = [this]() { return values_.load; };
    src.uptime = [this]() { return values_.uptime; };
    src.host = [this]() { return values_.host; };
    return src;
  }

  // Waits by moving the fake clock on by what was asked, at once.
  SleepFor FakeSleep() {
    return [this](Duration wait) -> boost::asio::awaitable<bool> {
      clock_.Advance(std::max(wait, Duration::zero()));
      co_return !stop_sampling_;
    };
  }

  FakeValues values_;
  FakeClock clock_;
  bool stop_sampling_ = false;  // FakeSleep then ends the sampling loop, as a cancel does
  CapturedLog log_;
};

host::CpuTimesStat Cpu(double user, double system, double idle, double iowait = 0) {
  host::CpuTimesStat t;
  t.user = user;
  t.system = system;
  t.idle = idle;
  t.iowait = iowait;
  return t;
}

// Entry i carries the counters i and 2i, so a surviving entry can be matched to the name it
// started with.
std::vector<host::NetStat> Interfaces(std::size_t n, const std::string& prefix = "eth") {
  std::vector<host::NetStat> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({prefix + std::to_string(i), i, i * 2});
  return out;
}

// 0.125 is exact in binary, so its half goes up to 0.13. 1.005 is stored slightly below its
// decimal value and therefore gives 1, not 1.01.
TEST(Round2, RoundsHalvesAwayFromZeroInBinaryFloatingPoint) {
  const struct {
    double in, want;
  } cases[] = {
      {0.125, 0.13}, {99.995, 100},   {1.005, 1},          {0.005, 0.01},
      {0, 0},        {12.344, 12.34}, {33.3333333, 33.33}, {100, 100},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Round2(c.in), c.want) << c.in;
}

// The eight counted states add up to 167, and taking off the idle 40 and the iowait 8 leaves 119
// busy. The guest figures 1000 and 2000 must stay out because Linux already counts guest time
// inside user time.
TEST(Split, CountsEightStatesAndLeavesGuestOut) {
  host::CpuTimesStat t{1, 2, 40, 4, 8, 16, 32, 64, 1000, 2000};
  const CpuSplit s = Split(t);
  EXPECT_DOUBLE_EQ(s.total, 1 + 2 + 40 + 4 + 8 + 16 + 32 + 64);
  EXPECT_DOUBLE_EQ(s.busy, s.total - 40 - 8);
}

// The next tick is the first grid point strictly after the previous one was taken. With a 3s
// interval, 5999ms still leads to 6s, exactly 3s also leads to 6s, and 10s skips ahead to 12s.
TEST(NextTick, StaysOnTheStartGridAndDropsMissedTicks) {
  const MonoTime start = MonoTime(100s);
  const struct {
    Duration taken;  // when the previous tick was taken, from start
    Duration want;   // when the next one is due, from start
  } cases[] = {
      {0s, 3s},                    // Run has just started: first sample one interval later
      {3s, 6s},                    // taken right on the grid
      {3s + 1ms, 6s},              // taken a little late: still the next grid point
      {5999ms, 6s},   {10s, 12s},  // a long sample: the missed points 6s and 9s are not made up
      {-1s, 3s},                   // a reading before the start cannot move the grid back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextTick(start, 3s, start + c.taken) - start, c.want) << c.taken.count();
  }
}

TEST_F(CollectorTest, DefaultsApplyToTimeoutAndLogger) {
  Options opts;
  opts.interval = 5s;
  opts.timeout = -1s;
  opts.logger = nullptr;
  // Empty sources are enough here because only the options are read and no sample is taken.
  auto c = std::make_unique<Sampler>(opts, clock_.AsClock(), Sources{});
  EXPECT_EQ(c->options().timeout, kDefaultTimeout);
  EXPECT_EQ(c->options().logger, &base::DefaultLogger());
  opts.timeout = 300ms;
  EXPECT_EQ(Sampler(opts, clock_.AsClock(), Sources{}).options().timeout, 300ms);
}

// With no limit configured, a source stuck in the kernel costs its sample two seconds, not
// more: the figure is written out here so that a changed default fails.
TEST_F(CollectorTest, AStuckSourceEndsItsSampleAfterTwoSecondsByDefault) {
  auto gate = std::make_shared<Gate>();
  Sources src = SourcesWithStuckDisk(gate);
  values_.uptime = std::uint64_t{77};
  Options opts;
  opts.interval = 5s;
  opts.logger = log_.logger();
  auto col = std::make_unique<Sampler>(opts, clock_.AsClock(), std::move(src));

  const auto t0 = Steady::now();
  const protocol::Metrics m = Await(col->Metrics());
  const auto took = Steady::now() - t0;
  gate->Open();
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3500ms) << "the wait should end at the two-second limit";
  EXPECT_FALSE(m.disk_total);
  EXPECT_EQ(m.uptime, 77u) << "the other sources are not held up";
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                R"(level=WARN msg="collection failed" collector=disk reason="timed out")"});
}

// Each percentage is the growth in busy time over the growth in total time, held within 0 to 100.
// For "half busy" the totals go from 100 to 140 and busy from 20 to 40, so 20/40 gives 50. For
// "busy grew more than total" the growth is 20 over 10, or 200 percent, which is cut to 100.
// Without growth in the total there is no value at all.
TEST_F(CollectorTest, CpuPercentComparesWithThePreviousSuccessfulReading) {
  const struct {
    const char* name;
    host::CpuTimesStat prev, cur;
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
    // A new Sampler for each case, since the previous reading is kept inside it and would
    // otherwise leak into the next case.
    auto col = Make();
    EXPECT_EQ(col->CpuPercent(c.prev), std::nullopt) << "the first reading has no reference";
    EXPECT_EQ(col->CpuPercent(c.cur), c.want);
  }
}

// The second total, 60, is below the first, 100, so it yields nothing but still replaces the
// reference. The third reading then compares 70 with 60 and busy 15 with 10, giving 5/10. Had the
// first reading stayed the reference, 70 against 100 would again give no value.
TEST_F(CollectorTest, CpuReadingWithoutValueStillBecomesTheReference) {
  auto col = Make();
  col->CpuPercent(Cpu(10, 10, 80));
  EXPECT_EQ(col->CpuPercent(Cpu(5, 5, 50)), std::nullopt);
  EXPECT_EQ(col->CpuPercent(Cpu(10, 5, 55)), 50);
}

TEST_F(CollectorTest, CpuPercentAcrossSamplesAndAFailedReading) {
  auto col = Make();
  values_.cpu = Cpu(10, 10, 80);
  EXPECT_FALSE(Await(col->Metrics()).cpu_percent) << "first sample";
  values_.cpu = base::Fail("no /proc/stat");
  EXPECT_FALSE(Await(col->Metrics()).cpu_percent);
  // The next success is measured against the last success, across the gap.
  values_.cpu = Cpu(40, 10, 110);
  EXPECT_EQ(Await(col->Metrics()).cpu_percent, 50);
}

TEST_F(CollectorTest, ContradictoryValuesAreClipped) {
  const struct {
    const char* name;
    host::MemStat mem;
    host::SwapStat swap;
    host::DiskStat disk;
    host::LoadStat load;
    std::uint64_t mem_used, swap_used, disk_used, disk_free;
    double load1, load5, load15;
  } cases[] = {
      {"plain",
       {100, 40},
       {50, 10},
       {1000, 600, 400},
       {0.5, 1.234, 2.345},
       60,
       10,
       600,
       400,
       0.5,
       1.23,
       2.35},
      {"available equals total",
       {100, 100},
       {50, 50},
       {1000, 1000, 0},
       {0, 0, 0},
       0,
       50,
       1000,
       0,
       0,
       0,
       0},
      {"above total",
       {100, 150},
       {50, 70},
       {1000, 1200, 1100},
       {0.005, -1, -0.001},
       0,
       50,
       1000,
       1000,
       0.01,
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    values_.mem = c.mem;
    values_.swap = c.swap;
    values_.disk = c.disk;
    values_.load = c.load;
    values_.uptime = std::uint64_t{12345};
    const protocol::Metrics m = Await(Make()->Metrics());
    EXPECT_EQ(m.mem_total, c.mem.total);
    EXPECT_EQ(m.mem_used, c.mem_used);
    EXPECT_EQ(m.swap_total, c.swap.total);
    EXPECT_EQ(m.swap_used, c.swap_used);
    EXPECT_EQ(m.disk_total, c.disk.total);
    EXPECT_EQ(m.disk_used, c.disk_used);
    EXPECT_EQ(m.disk_free, c.disk_free);
    EXPECT_EQ(m.load1, c.load1);
    EXPECT_EQ(m.load5, c.load5);
    EXPECT_EQ(m.load15, c.load15);
    EXPECT_EQ(m.uptime, 12345u);
  }
}

TEST_F(CollectorTest, LoadThatIsNotANumberIsLeftOut) {
  values_.load = host::LoadStat{1, NAN, 1};
  const protocol::Metrics m = Await(Make()->Metrics());
  EXPECT_FALSE(m.load1 || m.load5 || m.load15);
}

TEST_F(CollectorTest, EveryProbeFailingStillGivesAMessageWithTheTimes) {
  values_.FailAll("broken");
  auto col = Make();
  clock_.Advance(1234ms + 900us);
  // A wall clock step moves "ts" but not "mono_ms".
  clock_.SetWall(base::WallTime(std::chrono::milliseconds(1'600'000'000'999)));
  const protocol::Metrics m = Await(col->Metrics());
  EXPECT_EQ(m.ts, 1'600'000'000);
  EXPECT_EQ(m.mono_ms, 1234);
  EXPECT_FALSE(m.cpu_percent || m.mem_total || m.mem_used || m.swap_total || m.swap_used ||
               m.load1 || m.load5 || m.load15 || m.disk_total || m.disk_used || m.disk_free ||
               m.net || m.uptime);
  EXPECT_EQ(log_.Lines().size(), 7u) << "one failure line per metric probe";
}

TEST_F(CollectorTest, SourcesOfOneSampleRunAtOnceAndAHangingOneCostsOnlyItsLimit) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> running{0}, max_running{0};
  auto slow = [&](auto value) {
    return [&, value]() -> Result<decltype(value)> {
      const int r = ++running;
      int m = max_running.load();
      while (r > m && !max_running.compare_exchange_weak(m, r)) {
      }
      std::this_thread::sleep_for(60ms);
      --running;
      return value;
    };
  };
  Sources src;
  src.cpu_times = slow(host::CpuTimesStat{});
  src.mem = slow(host::MemStat{10, 5});
  src.swap = slow(host::SwapStat{});
  src.disk = slow(host::DiskStat{});
  src.net = [gate]() -> Result<std::vector<host::NetStat>> {
    gate->Wait();  // hangs, as a read stuck in the kernel
    return std::vector<host::NetStat>{{"eth0", 1, 2}};
  };
  src.load = slow(host::LoadStat{});
  src.uptime = slow(std::uint64_t{7});
  src.host = slow(host::InfoStat{});
  Options opts;
  opts.interval = 5s;
  opts.timeout = 300ms;
  opts.logger = log_.logger();
  auto col = std::make_unique<Sampler>(opts, clock_.AsClock(), std::move(src));

  const auto t0 = Steady::now();
  const protocol::Metrics m = Await(col->Metrics());
  const auto took = Steady::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_GE(max_running.load(), 2) << "sources should overlap";
  EXPECT_EQ(m.mem_used, 5u);
  EXPECT_EQ(m.uptime, 7u);
  EXPECT_FALSE(m.net);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                R"(level=WARN msg="collection failed" collector=net reason="timed out")"});
  gate->Open();
}

// A source that hangs across several samples, then returns: while it hangs, its own probe is
// refused without entering it again, every other field still arrives within the limit, and no
// thread piles up; once it returns, the next sample carries it again.
TEST_F(CollectorTest, ASourceHangingForSeveralSamplesCostsOnlyItsOwnField) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> net_calls{0};
  Sources src;
  src.cpu_times = []() -> Result<host::CpuTimesStat> { return host::CpuTimesStat{}; };
  src.mem = []() -> Result<host::MemStat> { return host::MemStat{10, 4}; };
  src.swap = []() -> Result<host::SwapStat> { return host::SwapStat{}; };
  src.disk = []() -> Result<host::DiskStat> { return host::DiskStat{}; };
  src.net = [gate, &net_calls]() -> Result<std::vector<host::NetStat>> {
    if (++net_calls == 1) gate->Wait();  // the first call hangs, as a read stuck in the kernel
    return std::vector<host::NetStat>{{"eth0", 1, 2}};
  };
  src.load = []() -> Result<host::LoadStat> { return host::LoadStat{}; };
  src.uptime = []() -> Result<std::uint64_t> { return std::uint64_t{9}; };
  src.host = []() -> Result<host::InfoStat> { return host::InfoStat{}; };
  Options opts;
  opts.interval = 5s;
  opts.timeout = 100ms;
  opts.logger = log_.logger();
  auto col = std::make_unique<Sampler>(opts, clock_.AsClock(), std::move(src));

  for (int sample = 0; sample < 5; ++sample) {
    SCOPED_TRACE(sample);
    const auto t0 = Steady::now();
    const protocol::Metrics m = Await(col->Metrics());
    EXPECT_LT(Steady::now() - t0, 1s);
    EXPECT_EQ(m.mem_used, 6u);
    EXPECT_EQ(m.uptime, 9u);
    EXPECT_FALSE(m.net);
    // The stuck call keeps one thread; the worker and at most one spare serve the rest.
    EXPECT_LE(col->runner().Threads(), 3u);
  }
  EXPECT_EQ(net_calls.load(), 1) << "a stuck source must not be entered again";
  EXPECT_EQ(log_.Take(),
            std::vector<std::string>{
                R"(level=WARN msg="collection failed" collector=net reason="timed out")"});

  gate->Open();
  std::optional<protocol::Metrics> m;
  const auto until = Steady::now() + 5s;
  while (Steady::now() < until) {
    m = Await(col->Metrics());
    if (m->net) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(m && m->net);
  EXPECT_EQ(m->net->at("eth0"), (protocol::NetCounters{1, 2}));
  EXPECT_EQ(net_calls.load(), 2);
  EXPECT_EQ(log_.Take(),
            std::vector<std::string>{R"(level=INFO msg="collection recovered" collector=net)"});
}

TEST_F(CollectorTest, FilterNetDropsUnnamedAndExcludedInterfaces) {
  Options opts;
  // "lo" is matched exactly, while the trailing star makes "docker*" cover docker0 here and
  // docker1 below.
  opts.iface_exclude = {"lo", "docker*"};
  auto col = Make(opts);
  const auto got = col->FilterNet({{"lo", 1, 1},
                                   {"", 9, 9},
                                   {"eth0", 1, 2},
                                   {"docker0", 3, 3},
                                   {"wlan0", 3, 4},
                                   {"eth0", 5, 6}});  // a repeated name: the later one wins
  ASSERT_TRUE(got);
  const std::map<std::string, protocol::NetCounters> want = {{"eth0", {5, 6}}, {"wlan0", {3, 4}}};
  EXPECT_EQ(*got, want);

  // When no interface is left the result is no value, not an empty map, so the field can be left
  // out of the message.
  EXPECT_FALSE(col->FilterNet({{"lo", 1, 1}, {"docker1", 1, 1}})) << "all excluded";
  EXPECT_FALSE(col->FilterNet({})) << "nothing read";
  EXPECT_FALSE(Make()->FilterNet({{"", 1, 1}})) << "an empty name is never sent";
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CollectorTest, FilterNetJudgesEachNameWhereverItIsListed) {
  Options opts;
  opts.iface_exclude = {"lo", "docker*"};
  auto col = Make(opts);
  using Want = std::map<std::string, protocol::NetCounters>;
  // One sampler, readings whose interfaces come and go and change places: a verdict belongs to
  // a name, not to the place it had in an earlier reading.
  const struct {
    std::vector<host::NetStat> list;
    std::optional<Want> want;
  } readings[] = {
      {{{"lo", 1, 1}, {"eth0", 2, 2}, {"docker0", 3, 3}}, Want{{"eth0", {2, 2}}}},
      {{{"docker0", 3, 3}, {"eth0", 2, 2}, {"lo", 1, 1}, {"wlan0", 4, 4}},
       Want{{"eth0", {2, 2}}, {"wlan0", {4, 4}}}},
      {{{"docker0", 3, 3}, {"", 5, 5}}, std::nullopt},
      {{{"docker0", 3, 3}, {"eth1", 5, 5}, {"lo", 1, 1}}, Want{{"eth1", {5, 5}}}},
      {{{"lo", 1, 1}}, std::nullopt},
      {{{"eth0", 2, 2}, {"eth1", 5, 5}, {"docker9", 6, 6}},
       Want{{"eth0", {2, 2}}, {"eth1", {5, 5}}}},
  };
  for (std::size_t i = 0; i < std::size(readings); ++i) {
    EXPECT_EQ(col->FilterNet(readings[i].list), readings[i].want) << "reading " << i;
  }
}

TEST_F(CollectorTest, FilterNetKeepsTheSmallestNamesInByteOrderAboveTheCap) {
  auto col = Make();
  // 64 ASCII names plus one that starts with a byte above 0x7f, listed first: it sorts last
  // in byte order and is the one left out.
  std::vector<host::NetStat> list = Interfaces(64, "if");
  // The first byte, 0xC3, is above every ASCII byte only when compared as unsigned. A signed
  // comparison would put this name first and drop one of the "if" names instead.
  list.insert(list.begin(), host::NetStat{"\xc3\xa9th0", 1, 1});
  const auto got = col->FilterNet(list);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 64u);
  EXPECT_FALSE(got->contains("\xc3\xa9th0"));
  EXPECT_TRUE(got->contains("if63"));
  EXPECT_EQ(
      log_.Take(),
      std::vector<std::string>{
          R"(level=WARN msg="too many network interfaces, reporting only some" found=65 reported=64)"});

  // Later samples over the cap are capped the same way, without another line.
  const auto again = col->FilterNet(Interfaces(100));
  // The notice is given once per Sampler, so this call with 100 interfaces reuses `col` to show
  // that the cap still applies in silence.
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 64u);
  EXPECT_EQ(again->begin()->first, "eth0");
  EXPECT_TRUE(log_.Take().empty());
}

TEST_F(CollectorTest, FilterNetAtTheCapKeepsEverythingSilently) {
  // Names that are not in byte order: all 64 must survive, whatever a sort would keep.
  std::vector<host::NetStat> list = Interfaces(64, "z");
  // Puts z63 first, so that neither the input order nor a sort explains the result: 64 entries are
  // at the cap, not above it, and nothing may be dropped.
  std::reverse(list.begin(), list.end());
  const auto got = Make()->FilterNet(list);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 64u);
  EXPECT_EQ(got->at("z63"), (protocol::NetCounters{63, 126}));
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(CollectorTest, MetricsCarriesTheFilteredInterfaces) {
  Options opts;
  opts.iface_exclude = {"lo"};
  values_.net = std::vector<host::NetStat>{{"lo", 1, 1}, {"eth0", 10, 20}};
  auto m = Await(Make(opts)->Metrics());
  ASSERT_TRUE(m.net);
  EXPECT_EQ(m.net->size(), 1u);
  EXPECT_EQ(m.net->at("eth0"), (protocol::NetCounters{10, 20}));

  values_.net = std::vector<host::NetStat>{{"lo", 1, 1}};
  EXPECT_FALSE(Await(Make(opts)->Metrics()).net);
}

TEST_F(CollectorTest, HostInfoIsFilledAndCleaned) {
  values_.host =
      host::InfoStat{"web\t1\n", "linux", "debian", "12.4", "6.1.0", "x86_64", "Some CPU", 8};
  Options opts;
  opts.interval = 5s;
  opts.version = "1.2.3";
  const protocol::HostInfo h = Await(Make(opts)->HostInfo());
  EXPECT_EQ(h.hostname, "web1");
  EXPECT_EQ(h.os, "linux");
  EXPECT_EQ(h.platform, "debian");
  EXPECT_EQ(h.platform_version, "12.4");
  EXPECT_EQ(h.kernel, "6.1.0");
  EXPECT_EQ(h.arch, "x86_64");
  EXPECT_EQ(h.cpu_model, "Some CPU");
  EXPECT_EQ(h.cpu_cores, 8);
  EXPECT_EQ(h.agent_version, "1.2.3");
  EXPECT_EQ(h.interval_ms, 5000);
}

TEST_F(CollectorTest, HostInfoWithAFailingHostSourceKeepsItsOwnFields) {
  values_.host = base::Fail("uname failed");
  Options opts;
  opts.interval = 3999999us;  // whole milliseconds, truncated
  opts.version = "0.9";
  const protocol::HostInfo h = Await(Make(opts)->HostInfo());
  EXPECT_EQ(h.agent_version, "0.9");
  EXPECT_EQ(h.interval_ms, 3999);
  EXPECT_EQ(h.hostname, "");
  EXPECT_EQ(h.cpu_model, "");
  EXPECT_EQ(h.cpu_cores, 0);
  EXPECT_EQ(log_.Lines(),
            std::vector<std::string>{
                R"(level=WARN msg="collection failed" collector=host reason="uname failed")"});
}

// Run on the fake clock: its waits move the clock, and so does a send that takes long.
TEST_F(CollectorTest, RunSamplesOnTheGridAndDropsMissedTicks) {
  constexpr Duration kInterval = 200ms;
  Options opts;
  opts.interval = kInterval;
  auto col = Make(opts, FakeSleep());
  std::vector<std::int64_t> taken_ms;  // "mono_ms" of each sample
  Await(col->Run([&](const protocol::Metrics& m) {
    taken_ms.push_back(m.mono_ms);
    // The first send takes over four intervals: the ticks due meanwhile give one sample at
    // once, then the grid resumes.
    if (taken_ms.size() == 1) clock_.Advance(kInterval * 17 / 4);
    if (taken_ms.size() == 4) stop_sampling_ = true;
  }));
  // One interval after the start; the waiting tick at once when the long send ends (1050);
  // then the grid points. Made-up ticks would repeat 1050, a grid restarted from the late
  // sample would give 1250 and 1450.
  EXPECT_EQ(taken_ms, (std::vector<std::int64_t>{200, 1050, 1200, 1400}));
}

TEST_F(CollectorTest, RunReturnsWhenCancelledBeforeTheFirstTick) {
  Options opts;
  opts.interval = 10s;
  auto col = Make(opts);
  int sends = 0;
  const auto t0 = Steady::now();
  AwaitCancelled(col->Run([&](const protocol::Metrics&) { ++sends; }), 50ms);
  EXPECT_EQ(sends, 0);
  EXPECT_LT(Steady::now() - t0, 2s);
}

// A sample the stop cuts short is dropped, not sent with the fields of the sources that had not
// returned missing, as if those had failed.
TEST_F(CollectorTest, ASampleCutShortByTheStopIsNotSent) {
  auto gate = std::make_shared<Gate>();
  Sources src = SourcesWithStuckDisk(gate);
  Options opts;
  opts.interval = 20ms;
  opts.logger = log_.logger();
  auto col = std::make_unique<Sampler>(opts, clock_.AsClock(), std::move(src));
  int sends = 0;
  const auto t0 = Steady::now();
  // The first tick comes at 20 ms; its sample then waits for the stuck source until the stop.
  AwaitCancelled(col->Run([&](const protocol::Metrics&) { ++sends; }), 300ms);
  const auto took = Steady::now() - t0;
  gate->Open();
  EXPECT_EQ(sends, 0);
  EXPECT_LT(took, 1500ms) << "the stop ends the sample's wait";
  EXPECT_TRUE(log_.Lines().empty()) << "a call the stop gave up on is no failure of its source";
}

}  // namespace
}  // namespace orwen::collect

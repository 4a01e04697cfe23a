#include "base/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

using namespace orwen::base;
using namespace std::chrono_literals;

namespace {

Time FixedTime() { return Time{WallTime{} + 1'700'000'000'123ms, MonoTime{}}; }

// A logger that collects its lines, at a fixed time.
struct CapturingLogger {
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view l) { lines.emplace_back(l); }, FixedTime};
};

class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // Makes the C library read the changed TZ.
    tzset();
  }
};

}  // namespace

TEST_F(UtcZone, LineHasTimeLevelMessageThenAttributesInOrder) {
  CapturingLogger c;
  c.logger.Info("starting", {{"version", "0.1.0-test"},
                             {"server", "wss://panel.example/agent"},
                             {"interval", Duration(5s)}});
  c.logger.Warn("too many network interfaces, reporting only some",
                {{"found", 65}, {"reported", 64}});
  // Below the logger's level: two lines are expected from three calls.
  c.logger.Debug("dropped");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0],
            "time=2023-11-14T22:13:20.123Z level=INFO msg=starting version=0.1.0-test "
            "server=wss://panel.example/agent interval=5s\n");
  EXPECT_EQ(c.lines[1],
            "time=2023-11-14T22:13:20.123Z level=WARN msg=\"too many network interfaces, reporting "
            "only some\" found=65 reported=64\n");
}

TEST(LogValueTest, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"cpu", "cpu"},
      {"", R"("")"},
      {"timed out", R"("timed out")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xFF", R"("\xff")"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogValue(c.in), c.want) << c.in;
}

TEST(LogTimeTest, LocalTimeWithOffset) {
  // POSIX zone strings count hours west of UTC, so the minus sign means east. 22:13:20 UTC plus
  // 5:30 is 03:43:20 on the next day.
  setenv("TZ", "XXX-05:30", 1);  // five and a half hours east of UTC
  tzset();
  EXPECT_EQ(FormatLogTime(WallTime{} + 1'700'000'000'007ms), "2023-11-15T03:43:20.007+05:30");
  // Three hours west: 22:13:20 becomes 19:13:20, printed with the opposite sign, -03:00.
  setenv("TZ", "XXX+03", 1);
  tzset();
  EXPECT_EQ(FormatLogTime(WallTime{} + 1'700'000'000'999ms), "2023-11-14T19:13:20.999-03:00");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  std::string all;
  // The sink appends without a lock of its own and relies on the logger to run one call at a time.
  Logger logger([&](std::string_view l) { all.append(l); }, Now);
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 500; ++i)
        logger.Warn("collection failed", {{"collector", "net"}, {"n", t * 1000 + i}});
    });
  }
  // The string is read without a lock below, so the writers must have finished.
  for (auto& th : threads) th.join();
  std::size_t lines = 0, pos = 0;
  while ((pos = all.find('\n')) != std::string::npos) {
    const std::string line = all.substr(0, pos);
    EXPECT_EQ(line.rfind("time=", 0), 0u) << line;
    EXPECT_NE(line.find(" level=WARN msg=\"collection failed\" collector=net n="),
              std::string::npos)
        << line;
    all.erase(0, pos + 1);
    ++lines;
  }
  // Four threads with 500 lines each.
  EXPECT_EQ(lines, 2000u);
}

// A credential save killed at any moment (SIGKILL, so no clean-up code runs) must leave the
// file either as it was (absent or the old credential) or as the complete new one: never empty,
// partial or mixed, never readable by others. A child process makes the save and the parent
// kills it after a random delay spread over the time a save takes on this file system.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "transport/internal/credential.hpp"

namespace orwen::transport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 200;
constexpr std::string_view kOld = "agent-old.old-secret-0123456789";
constexpr std::string_view kNew = "agent-new.new-secret-9876543210";

class CredentialCrashTest : public ::testing::Test {
 protected:
  // Typical time from a child's start signal to the end of its undisturbed save, measured
  // the way the test runs it (fork, copy-on-write faults and all), so that the kill points
  // cover the whole save.
  std::chrono::microseconds calibrate() const {
    constexpr int kRuns = 9;
    std::vector<std::chrono::microseconds> runs;
    for (int i = 0; i < kRuns; ++i) {
      const auto t = RunChild(dir_ + "/calibrate", std::nullopt);
      if (t) runs.push_back(*t);
    }
    if (runs.empty()) return std::chrono::milliseconds(1);
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
  }

  // Forks a child that signals, then saves kNew at `path`. With a delay, the child is killed
  // that long after its signal; returns how long an unkilled child took, if it finished.
  static std::optional<std::chrono::microseconds> RunChild(
      const std::string& path, std::optional<std::chrono::microseconds> kill_after) {
    int ready[2];
    if (::pipe(ready) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
      ::close(ready[0]);
      const char go = 1;
      if (::write(ready[1], &go, 1) != 1) ::_exit(3);
      ::_exit(SaveCredential(path, kNew).has_value() ? 0 : 2);
    }
    ::close(ready[1]);
    char go = 0;
    const bool started = ::read(ready[0], &go, 1) == 1;
    const auto start = Clock::now();
    ::close(ready[0]);
    if (kill_after) {
      std::this_thread::sleep_for(*kill_after);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    EXPECT_TRUE(started);
    // Either killed, or finished first; a finished save must have succeeded.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      return took;
    }
    return std::nullopt;
  }

  testing::TempDir tmp_{"orwen-cred-crash"};
  const std::string dir_ = tmp_.path().string();
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(CredentialCrashTest, KilledSaveLeavesOldOrCompleteNewCredential) {
  const auto save_time = calibrate();
  // Kills from right after the child starts to a little after an undisturbed save ends.
  const auto span = save_time * 3 / 2;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<long> delay_us(0, span.count());

  int kept_old = 0, got_new = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string sub = dir_ + "/r" + std::to_string(round);
    const std::string path = sub + "/credential";
    const bool had_old = round % 2 == 0;  // half the rounds replace a credential, half create one
    if (had_old) {
      ASSERT_TRUE(SaveCredential(path, kOld).has_value());
    }

    RunChild(path, std::chrono::microseconds(delay_us(rng)));

    const auto loaded = LoadCredential(path);
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().text();
    if (*loaded == kNew) {
      ++got_new;
      EXPECT_EQ(ReadAll(path), std::string(kNew) + "\n") << "round " << round;
    } else if (had_old) {
      EXPECT_EQ(*loaded, kOld) << "round " << round;
      ++kept_old;
    } else {
      EXPECT_EQ(*loaded, "") << "round " << round;
      EXPECT_FALSE(fs::exists(path)) << "round " << round << ": an empty file was left";
      ++kept_old;
    }
    if (fs::exists(path)) {
      struct stat st = {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, kCredentialMode) << "round " << round;
    }
    // A save after a killed one works, whatever temporary file the killed one left.
    ASSERT_TRUE(SaveCredential(path, kOld).has_value()) << "round " << round;
    EXPECT_EQ(*LoadCredential(path), kOld);
  }
  // The kill points must really have fallen both before and after the rename.
  EXPECT_GT(kept_old, 0);
  EXPECT_GT(got_new, 0);
  RecordProperty("kept_old", kept_old);
  RecordProperty("got_new", got_new);
}

}  // namespace
}  // namespace orwen::transport

#include "transport/internal/credential.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace orwen::transport {
namespace {

namespace fs = std::filesystem;

class CredentialFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  static void WriteFile(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string FileText(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode(const std::string& p) {
    struct stat st = {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  std::vector<std::string> entries(const std::string& d) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    return names;
  }

  testing::TempDir tmp_{"orwen-cred"};
  // Refers into tmp_, so it must stay declared after it.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(CredentialFileTest, LoadTrimsAndChecksTheContent) {
  // 128 characters is the longest agent id accepted: this one loads, and the same id with one more
  // letter is refused.
  const std::string id128(128, 'a');
  struct Case {
    std::string content;
    std::string want;  // the loaded value, when err is empty
    std::string err;   // the error after "<path>: "
  };
  // Some literals are split after a hex escape because the next letter would otherwise be read as
  // another hex digit. Trimming comes before the checks, so a file of blanks fails like an empty
  // one. In "agent.sec.ret" the second dot counts as part of the secret and makes it invalid.
  const Case cases[] = {
      {"agent-7.s3cret\n", "agent-7.s3cret", ""},
      {"agent-7.s3cret\r\n", "agent-7.s3cret", ""},
      {"  \tagent-7.s3cret  \n\n", "agent-7.s3cret", ""},
      {"\xC2\xA0"
       "agent-7.s3cret\xE3\x80\x80",
       "agent-7.s3cret", ""},  // Unicode spaces
      {id128 + ".x", id128 + ".x", ""},
      {"", "", "credential must be <agent_id>.<secret>"},
      {" \r\n\t", "", "credential must be <agent_id>.<secret>"},
      {"no-dot-here\n", "", "credential must be <agent_id>.<secret>"},
      {id128 + "a.x", "", "protocol: invalid agent_id"},
      {".secret", "", "protocol: invalid agent_id"},
      {"ag\x7f"
       "ent.secret",
       "", "protocol: invalid agent_id"},
      {"agent.", "", "protocol: invalid secret"},
      {"agent.sec.ret", "", "protocol: invalid secret"},
      {"agent.sec ret", "", "protocol: invalid secret"},
      {"agent.s\xC3\xA9"
       "cret",
       "", "protocol: invalid secret"},
  };
  const std::string p = path("credential");
  for (const Case& c : cases) {
    WriteFile(p, c.content);
    auto got = LoadCredential(p);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << c.content << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.content;
      EXPECT_EQ(got.error().text(), p + ": " + c.err);
    }
  }
}

// A missing file is a success with an empty value, so callers must test the string, not just the
// result.
TEST_F(CredentialFileTest, MissingFileOrDirectoryIsNoCredential) {
  for (const std::string& p : {path("credential"), path("no/such/dir/credential")}) {
    auto got = LoadCredential(p);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, "");
  }
}

TEST_F(CredentialFileTest, UnreadableFileIsAnError) {
  // A directory can be opened for reading but not read, so the error names "read". A regular file
  // used as a parent fails at "open", and that is not treated as a missing credential.
  fs::create_directory(path("credential"));
  WriteFile(path("file"), "x");
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {path("credential"), "read " + path("credential") + ": is a directory"},
      {path("file/credential"), "open " + path("file/credential") + ": not a directory"},
  };
  for (const Case& c : cases) {
    auto got = LoadCredential(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST_F(CredentialFileTest, SaveCreatesPrivateDirectoriesAndFile) {
  // With a zero umask the modes checked below come from SaveCredential alone. The umask belongs to
  // the whole process, so it is restored before an ASSERT can leave the test.
  const mode_t old = ::umask(0);
  const std::string p = path("state/orwen/credential");
  auto s = SaveCredential(p, "agent-7.s3cret");
  ::umask(old);
  ASSERT_TRUE(s.has_value()) << s.error().text();

  EXPECT_EQ(FileText(p), "agent-7.s3cret\n");
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_EQ(mode(path("state")), 0700u);
  EXPECT_EQ(mode(path("state/orwen")), 0700u);
  EXPECT_EQ(entries(path("state/orwen")), std::vector<std::string>{"credential"});
  auto back = LoadCredential(p);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "agent-7.s3cret");
}

TEST_F(CredentialFileTest, SaveReplacesTheOldFileWhole) {
  const std::string p = path("credential");
  // The old text is longer than the new, so overwriting in place without truncating would leave a
  // tail. The wider 0644 mode shows that the old permissions are not carried over.
  WriteFile(p, "old-agent.old-secret-that-is-longer\n");
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(SaveCredential(p, "new.s").has_value());
  EXPECT_EQ(FileText(p), "new.s\n");
  EXPECT_EQ(mode(p), 0600u);
  EXPECT_EQ(entries(dir_.string()), std::vector<std::string>{"credential"});
}

TEST_F(CredentialFileTest, ReadersSeeOldOrNewNeverAMix) {
  const std::string p = path("credential");
  const std::string a = "agent-a.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string b = "agent-b.b";
  // The file must exist before the reader starts, since a missing file reads as empty and would
  // count as bad.
  ASSERT_TRUE(SaveCredential(p, a).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string got = FileText(p);
      if (got != a + "\n" && got != b + "\n") ++bad;
    }
  });
  // Even rounds write b and odd rounds write a. The file starts as a, so each save changes both
  // content and length.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(SaveCredential(p, i % 2 ? a : b).has_value());
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(CredentialFileTest, SaveOfABadValueTouchesNothing) {
  const std::string p = path("state/credential");
  struct Case {
    std::string value, want;
  };
  // Saving does not trim as loading does, so a trailing line feed makes the secret invalid.
  const Case cases[] = {
      {"no-dot", "credential must be <agent_id>.<secret>"},
      {"a.b.c", "protocol: invalid secret"},
      {"a.b\n", "protocol: invalid secret"},
  };
  for (const Case& c : cases) {
    auto s = SaveCredential(p, c.value);
    ASSERT_FALSE(s.has_value()) << c.value;
    EXPECT_EQ(s.error().text(), c.want);
  }
  // The value is checked before any directory is made.
  EXPECT_FALSE(fs::exists(path("state")));
}

TEST_F(CredentialFileTest, SaveFailuresNameTheOperationAndLeaveNoTemporaryFile) {
  WriteFile(path("file"), "x");
  fs::create_directory(path("taken"));
  fs::create_directory(path("taken/credential"));
  // The file inside lets the test see that the directory blocking the rename keeps its contents.
  WriteFile(path("taken/credential/keep"), "x");
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {path("file/sub/credential"), "mkdir " + path("file") + ": not a directory"},
      {path("taken/credential"), "rename " + path("taken") + "/.credential-"},
  };
  for (const Case& c : cases) {
    auto s = SaveCredential(c.path, "agent.secret");
    ASSERT_FALSE(s.has_value()) << c.path;
    // rfind from position 0 is a prefix test; the message continues with the rest of the temporary
    // name.
    EXPECT_EQ(s.error().text().rfind(c.want, 0), 0u) << s.error().text();
  }
  // The failed rename left the directory in the way untouched and no temporary name behind.
  EXPECT_EQ(entries(path("taken")), std::vector<std::string>{"credential"});
  EXPECT_EQ(entries(path("taken/credential")), std::vector<std::string>{"keep"});
}

TEST_F(CredentialFileTest, WritableCheckCreatesTheDirectoryAndLeavesNothingBehind) {
  ASSERT_TRUE(CheckCredentialWritable(path("new/state/credential")));
  EXPECT_EQ(mode(path("new/state")), kCredentialDirMode);
  EXPECT_TRUE(entries(path("new/state")).empty());
  // A stored credential is left as it is.
  WriteFile(path("new/state/credential"), "agent.secret\n");
  ASSERT_TRUE(CheckCredentialWritable(path("new/state/credential")));
  EXPECT_EQ(entries(path("new/state")), std::vector<std::string>{"credential"});
  EXPECT_EQ(FileText(path("new/state/credential")), "agent.secret\n");
}

TEST_F(CredentialFileTest, WritableCheckNamesTheDirectoryAndTheReason) {
  WriteFile(path("file"), "x");
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {path("file/credential"), "transport: the state directory " + path("file") +
                                    " cannot hold the credential: mkdir " + path("file") +
                                    ": not a directory"},
      // A read-only file system refuses even root.
      {"/proc/credential",
       "transport: the state directory /proc cannot hold the credential: open /proc/.credential-*"},
  };
  for (const Case& c : cases) {
    auto s = CheckCredentialWritable(c.path);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().text().rfind(c.want, 0), 0u) << s.error().text();
  }
}

}  // namespace
}  // namespace orwen::transport

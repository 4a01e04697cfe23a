#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/time_limit.hpp"
#include "support/await.hpp"
#include "support/gate.hpp"
#include "support/temp_dir.hpp"
#include "transport/client.hpp"
#include "transport/fake_link.hpp"
#include "transport/internal/credential.hpp"

namespace orwen::transport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Error;

constexpr char kServer[] = "wss://panel.example.com/agent";
constexpr char kToken[] = "tok-123";
// Once accepted, the two fields end up in the credential file joined by a dot: agent-9.s3cret-9
// and a newline.
const std::string kRegistered = R"({"type":"registered","agent_id":"agent-9","secret":"s3cret-9"})";

// Joins the parts without escaping, so neither argument may contain a quote or a backslash. The
// client turns code "bye" and text "done" into the error "transport: the panel reported bye:
// done".
std::string PanelErrorJson(const std::string& code, const std::string& text) {
  return R"({"type":"error","code":")" + code + R"(","message":")" + text + R"("})";
}

class SessionTest : public ::testing::Test {
 protected:
  // Picks the path but creates no file: a test starts as a fresh install unless it calls
  // StoreCredential.
  void SetUp() override { cred_path_ = tmp_.File("credential"); }

  void StoreCredential() { ASSERT_TRUE(SaveCredential(cred_path_, kStoredCredential)); }
  // Returns the bytes as they are, trailing newline included. A missing file reads as an empty
  // string.
  std::string StoredFile() {
    std::ifstream in(cred_path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Overwrites the server, token, credential path and dialer in the given options; the timeouts
  // and a logger set by the caller are kept. The path is copied here, so a test that changes
  // cred_path_ must do so before this call.
  std::unique_ptr<Client> client(std::string token, Options o = {}) {
    o.server = kServer;
    o.token = std::move(token);
    o.credential_path = cred_path_;
    o.dialer = dialer_.dialer();
    if (o.logger == nullptr) o.logger = log_.logger();
    return Client::Create(o).value();
  }

  ClientTestAccess::SessionOutcome run(Client& c, StopSwitch* stop = nullptr) {
    const auto host_info = [this] {
      ++host_info_calls_;
      protocol::HostInfo h;
      h.hostname = "test-host";
      return h;
    };
    return ClientTestAccess::session(c, host_info, stop);
  }

  // An enrolling client whose credential write waits on `gate` for up to `hold` before it
  // stores, as a stuck disk would, under the file limit `file_timeout`.
  std::unique_ptr<Client> ClientWithSlowSave(std::shared_ptr<testing::Gate> gate,
                                             base::Duration hold, base::Duration file_timeout) {
    Options o;
    o.file_timeout = file_timeout;
    o.save_credential = [gate = std::move(gate), hold](const std::string& path,
                                                       std::string_view value) {
      gate->WaitFor(hold);
      return SaveCredential(path, value);
    };
    return client(kToken, o);
  }

  static HostInfoSource EmptyHostInfo() {
    return []() -> asio::awaitable<protocol::HostInfo> { co_return protocol::HostInfo{}; };
  }

  // A connection whose session ends, after `writes` writes, with a message from the panel.
  std::shared_ptr<FakeConnection> ConnEndingAfter(std::size_t writes) {
    // Host info counts as write 1, so ConnEndingAfter(2) lets one sample through before the
    // panel's message arrives. The connection is queued on the dialer here; the caller must not
    // add it again, but may push more messages before run().
    auto conn = std::make_shared<FakeConnection>();
    // The callback belongs to the connection, so it captures a raw pointer; a shared_ptr to its
    // own owner would form a cycle and keep the connection alive.
    conn->OnWrite([conn = conn.get(), writes](std::size_t n) {
      if (n == writes) conn->PushText(PanelErrorJson("bye", "done"));
    });
    dialer_.Add(conn);
    return conn;
  }

  static std::vector<std::string> types(const std::vector<std::string>& writes) {
    std::vector<std::string> out;
    out.reserve(writes.size());
    for (const auto& w : writes) out.push_back(MessageType(w));
    return out;
  }

  testing::TempDir tmp_{"orwen-session"};
  // Bound to a path inside tmp_, so it must stay declared after it: members are initialized in
  // declaration order.
  const fs::path& dir_ = tmp_.path();
  std::string cred_path_;
  FakeDialer dialer_;
  LogCapture log_;
  int host_info_calls_ = 0;
};

using Strings = std::vector<std::string>;
const std::string kBye = "transport: the panel reported bye: done";

// A stored credential wins over the token until the panel has rejected it and a token is there to
// replace it. A malformed file is an error and does not fall back to enrolling.
TEST_F(SessionTest, AuthorizationChoice) {
  struct Case {
    const char* name;
    const char* token;
    const char* file;  // nullptr: no credential file
    bool rejected;     // the panel refused the stored credential before
    std::string want;  // header, or the error
    bool enrolling;
  };
  // kStoredCredential has to match the text the cases write to the file; the newline at the end of
  // the file must not reach the header.
  const std::string agent = "Bearer agent:" + std::string(kStoredCredential);
  const Case cases[] = {
      {"fresh install", kToken, nullptr, false, "Bearer enroll:tok-123", true},
      {"stored, token ignored", kToken, "agent-7.s3cret\n", false, agent, false},
      {"stored, no token", "", "agent-7.s3cret\n", false, agent, false},
      {"rejected, token", kToken, "agent-7.s3cret\n", true, "Bearer enroll:tok-123", true},
      {"rejected, no token", "", "agent-7.s3cret\n", true, agent, false},
      {"nothing at all", "", nullptr, false,
       "transport: no stored credential and no TOKEN in the configuration", false},
      {"invalid file blocks enrolling", kToken, "garbage\n", false,
       cred_path_ + ": credential must be <agent_id>.<secret>", false},
  };
  for (const Case& c : cases) {
    fs::remove(cred_path_);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the client reads it.
    if (c.file != nullptr) std::ofstream(cred_path_) << c.file;
    // A rejection is remembered in the client object, so each case needs a new one.
    auto cl = client(c.token);
    if (c.rejected) ClientTestAccess::CredentialRejected(*cl);
    auto got = ClientTestAccess::authorization(*cl);
    if (got) {
      EXPECT_EQ(got->second, c.want) << c.name;
      EXPECT_EQ(got->first, c.enrolling) << c.name;
    } else {
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

TEST_F(SessionTest, RejectionIsNotedOnceAndOnlyWithAToken) {
  auto with_token = client(kToken);
  ClientTestAccess::CredentialRejected(*with_token);
  ClientTestAccess::CredentialRejected(*with_token);
  EXPECT_TRUE(ClientTestAccess::EnrollAgain(*with_token));
  EXPECT_EQ(log_.Count("the panel rejected the stored credential"), 1u);

  auto no_token = client("");
  ClientTestAccess::CredentialRejected(*no_token);
  EXPECT_FALSE(ClientTestAccess::EnrollAgain(*no_token));
  // Both clients log to log_, so a count that stays at 1 shows that the client without a token
  // added no warning.
  EXPECT_EQ(log_.Count("the panel rejected the stored credential"), 1u);
}

TEST_F(SessionTest, FreshInstallEnrollsStoresAndSendsHostInfoFirst) {
  Options o;
  o.handshake_timeout = 3s;
  auto c = client(kToken, o);
  auto conn = ConnEndingAfter(2);
  // Queued before the dial, so the answer is already there when the session starts waiting for its
  // registration.
  conn->PushText(kRegistered);
  // Handed over before any connection exists; the client keeps it and sends it as write 2, which
  // triggers the ending.
  c->Send(protocol::Metrics{});

  const auto out = run(*c);
  EXPECT_TRUE(out.established);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), kBye);

  EXPECT_EQ(StoredFile(), "agent-9.s3cret-9\n");
  EXPECT_EQ(types(conn->Writes()), (Strings{"host_info", "metrics"}));
  EXPECT_EQ(host_info_calls_, 1);
  EXPECT_EQ(conn->ReadLimit(), protocol::kMaxAgentRead);
  EXPECT_TRUE(conn->Closed());

  const auto calls = dialer_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].url, kServer);
  EXPECT_EQ(calls[0].options.authorization, "Bearer enroll:tok-123");
  EXPECT_EQ(calls[0].options.subprotocols, Strings{"orwen.v1"});
  EXPECT_TRUE(calls[0].options.compression);
  ASSERT_TRUE(calls[0].limit.has_value());
  // The dial gets what remains of the 3 s handshake timeout when it starts, a little under the
  // full value, hence a range and not an exact match.
  EXPECT_GT(*calls[0].limit, 2s);
  EXPECT_LE(*calls[0].limit, 3s);

  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"registered with the panel\" agent_id=agent-9"),
            std::string::npos)
      << lines[0];
  // The agent id may be logged, the secret must not be.
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos);
}

// Whatever fails up to and including the host info write leaves the session not established, the
// connection closed, the credential file as it was and the waiting sample untouched.
TEST_F(SessionTest, FailuresBeforeStreaming) {
  struct Case {
    const char* name;
    bool stored;              // a credential file exists (else: enrolling with the token)
    std::string subprotocol;  // what the panel selected
    std::vector<net::Message> incoming;
    bool fail_host_write;
    std::string want;  // the error text, or its start when it ends with '*'
  };
  const net::Message binary{net::MessageType::kBinary, kRegistered};
  // One byte above the read limit, the smallest size that must be refused.
  const net::Message big{net::MessageType::kText, std::string(protocol::kMaxAgentRead + 1, ' ')};
  const net::Message bad{net::MessageType::kText, R"({"type":"registered","agent_id":"a b"})"};
  const std::string waiting = "transport: waiting for the registration result: ";
  const Case cases[] = {
      {"no subprotocol",
       true,
       "",
       {},
       false,
       R"(transport: the panel agreed to no protocol version this agent speaks: "")"},
      {"subprotocol in other case",
       true,
       "ORWEN.V1",
       {},
       false,
       R"(transport: the panel agreed to no protocol version this agent speaks: "ORWEN.V1")"},
      {"binary registration",
       false,
       "orwen.v1",
       {binary},
       false,
       waiting + "transport: the panel sent a MessageBinary message"},
      {"oversized registration", false, "orwen.v1", {big}, false, waiting + "*"},
      {"invalid registration", false, "orwen.v1", {bad}, false, waiting + "protocol: *"},
      {"error instead of registration",
       false,
       "orwen.v1",
       {{net::MessageType::kText, PanelErrorJson("invalid_token", "unknown token")}},
       false,
       "transport: the panel reported invalid_token: unknown token"},
      {"host info write fails", true, "orwen.v1", {}, true, "fake: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cred_path_);
    if (c.stored) StoreCredential();
    auto conn = std::make_shared<FakeConnection>(c.subprotocol);
    for (const auto& m : c.incoming) conn->Push(m);
    // Write indexes start at 0 here, so this fails host info. The failed write is not recorded,
    // which is why Writes() is empty in this case too.
    if (c.fail_host_write) conn->FailWrite(0, Error("fake: broken pipe"));
    dialer_.Add(conn);
    auto cl = client(kToken);
    cl->Send(protocol::Metrics{});

    const auto out = run(*cl);
    EXPECT_FALSE(out.established);
    ASSERT_FALSE(out.status);
    if (c.want.back() == '*') {
      // rfind with position 0 can match only at the start, so this tests for a prefix once the '*'
      // is cut off.
      EXPECT_EQ(out.status.error().text().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << out.status.error().text();
    } else {
      EXPECT_EQ(out.status.error().text(), c.want);
    }
    EXPECT_TRUE(conn->Closed());
    EXPECT_TRUE(conn->Writes().empty());
    // A failed enrolment must not create a file, and a failed session must not remove an existing
    // one.
    EXPECT_EQ(fs::exists(cred_path_), c.stored);
    EXPECT_TRUE(ClientTestAccess::take(*cl).has_value());  // the sample waits for a later session
  }
}

TEST_F(SessionTest, RegistrationAndWritesAreTimeLimited) {
  Options o;
  o.register_timeout = 50ms;
  o.write_timeout = 40ms;
  {
    auto c = client(kToken, o);
    dialer_.Add(std::make_shared<FakeConnection>());  // the panel never answers
    const auto start = std::chrono::steady_clock::now();
    const auto out = run(*c);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(),
              "transport: waiting for the registration result: context deadline exceeded");
    EXPECT_FALSE(fs::exists(cred_path_));
  }
  {
    StoreCredential();
    auto c = client(kToken, o);
    auto conn = std::make_shared<FakeConnection>();
    conn->BlockWrites();
    dialer_.Add(conn);
    const auto start = std::chrono::steady_clock::now();
    const auto out = run(*c);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 40ms);
    EXPECT_LT(took, 5s);
    EXPECT_FALSE(out.established);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(), "transport: write: context deadline exceeded");
    EXPECT_TRUE(conn->Closed()) << "the cut-off write closes the connection";
  }
}

TEST_F(SessionTest, TokenIsNotPresentedWhenItsAnswerCouldNotBeStored) {
  // A dangling symbolic link in place of the state directory: loading finds no credential,
  // storing cannot create the directory. The session ends before dialing, so a single-use
  // token is never spent on an answer that would be lost.
  const std::string state = (dir_ / "state").string();
  ASSERT_EQ(::symlink((dir_ / "gone").c_str(), state.c_str()), 0);
  cred_path_ = state + "/credential";
  auto c = client(kToken);

  const auto out = run(*c);
  EXPECT_FALSE(out.established);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "transport: the state directory " + state +
                                           " cannot hold the credential: mkdir " + state +
                                           ": file exists");
  EXPECT_TRUE(dialer_.Calls().empty());
  EXPECT_EQ(log_.Count("registered with the panel"), 0u);

  // Once the directory can be written, the next session enrolls and keeps the answer.
  ASSERT_EQ(::unlink(state.c_str()), 0);
  auto conn = ConnEndingAfter(1);
  conn->PushText(kRegistered);
  const auto again = run(*c);
  EXPECT_TRUE(again.established);
  EXPECT_EQ(dialer_.Calls().size(), 1u);
  EXPECT_EQ(log_.Count("registered with the panel"), 1u);
  EXPECT_EQ(StoredFile(), "agent-9.s3cret-9\n");
  EXPECT_EQ(types(conn->Writes()).front(), "host_info");
}

// Only a 401 for a stored credential, with a token to fall back on, switches the client to
// enrolling. In the first case the second session already dials with the token, so its 401 adds no
// second warning.
TEST_F(SessionTest, UpgradeRefusals) {
  struct Case {
    const char* name;
    bool stored;
    const char* token;
    int status;
    bool noted;  // the next session enrolls, with one warning
  };
  const Case cases[] = {
      {"credential refused, token configured", true, kToken, 401, true},
      {"credential refused, no token", true, "", 401, false},
      {"token refused", false, kToken, 401, false},
      {"other status", true, kToken, 403, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cred_path_);
    if (c.stored) StoreCredential();
    // A log for each case, so the warning count starts at zero.
    LogCapture log;
    Options o;
    o.logger = log.logger();
    auto cl = client(c.token, o);
    // Each of the two sessions below uses up one queued failure.
    for (int i = 0; i < 2; ++i) dialer_.AddFailure("fake: upgrade refused", c.status);

    for (int i = 0; i < 2; ++i) {
      const auto out = run(*cl);
      EXPECT_FALSE(out.established);
      ASSERT_FALSE(out.status);
      EXPECT_EQ(out.status.error().text(), "fake: upgrade refused");
    }
    EXPECT_EQ(ClientTestAccess::EnrollAgain(*cl), c.noted);
    EXPECT_EQ(log.Count("the panel rejected the stored credential; registering again with the "
                        "configured token"),
              c.noted ? 1u : 0u);
    if (c.noted) {
      EXPECT_TRUE(ClientTestAccess::authorization(*cl)->first);
    }
  }
}

// While streaming, the agent expects nothing from the panel, so any message ends the session with
// an error. An unauthorized error leads to enrolling again only if the connection was opened with
// the stored credential, not right after enrolling.
TEST_F(SessionTest, AnythingFromThePanelEndsStreaming) {
  struct Case {
    const char* name;
    bool stored;  // else the session enrolls first
    net::MessageType type;
    std::string data;
    std::string want;  // the error, or its start when it ends with '*'
    bool noted;        // enrollAgain set afterwards
  };
  const std::string unauthorized = PanelErrorJson("unauthorized", "credential revoked");
  const Case cases[] = {
      {"unauthorized on a credential connection", true, net::MessageType::kText, unauthorized,
       "transport: the panel reported unauthorized: credential revoked", true},
      {"unauthorized right after enrolling", false, net::MessageType::kText, unauthorized,
       "transport: the panel reported unauthorized: credential revoked", false},
      {"other error code", true, net::MessageType::kText, PanelErrorJson("maintenance", "later"),
       "transport: the panel reported maintenance: later", false},
      {"registration result", true, net::MessageType::kText, kRegistered,
       "transport: the panel sent an unexpected registration result", false},
      {"binary message", true, net::MessageType::kBinary, "{}",
       "transport: the panel sent a MessageBinary message", false},
      {"oversized message", true, net::MessageType::kText,
       std::string(protocol::kMaxAgentRead + 1, 'x'), "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cred_path_);
    if (c.stored) StoreCredential();
    auto cl = client(kToken);
    auto conn = std::make_shared<FakeConnection>();
    if (!c.stored) conn->PushText(kRegistered);
    conn->OnWrite([conn = conn.get(), m = net::Message{c.type, c.data}](std::size_t n) {
      // Write 1 is host info, so the message arrives once streaming has begun.
      if (n == 1) conn->Push(m);
    });
    dialer_.Add(conn);
    const std::string before = c.stored ? StoredFile() : "";

    const auto out = run(*cl);
    EXPECT_TRUE(out.established);
    ASSERT_FALSE(out.status);
    if (c.want.back() == '*') {
      // For a want of just "*" the prefix is empty and matches any text; that case checks only
      // that there is an error.
      EXPECT_EQ(out.status.error().text().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u)
          << out.status.error().text();
    } else {
      EXPECT_EQ(out.status.error().text(), c.want);
    }
    EXPECT_EQ(ClientTestAccess::EnrollAgain(*cl), c.noted);
    EXPECT_TRUE(conn->Closed());
    if (c.stored) {
      // Even a rejected credential stays on disk; the rejection is held in the client alone.
      EXPECT_EQ(StoredFile(), before);
    }
    if (c.noted) {
      EXPECT_TRUE(ClientTestAccess::authorization(*cl)->first);
    }
  }
}

TEST_F(SessionTest, LostConnectionOrFailedSampleEndsStreaming) {
  StoreCredential();
  {
    auto c = client("");
    auto conn = std::make_shared<FakeConnection>();
    conn->OnWrite(
        [conn = conn.get()](std::size_t) { conn->FailRead(Error("fake: reset by peer")); });
    dialer_.Add(conn);
    const auto out = run(*c);
    EXPECT_TRUE(out.established);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(), "fake: reset by peer");
  }
  {
    auto c = client("");
    auto conn = std::make_shared<FakeConnection>();
    // Index 1 is the second write, the sample; host info at index 0 succeeds, so the session
    // counts as established.
    conn->FailWrite(1, Error("fake: broken pipe"));
    dialer_.Add(conn);
    c->Send(protocol::Metrics{});
    const auto out = run(*c);
    EXPECT_TRUE(out.established);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(), "fake: broken pipe");
    // The sample leaves the client before it is written and is not put back on failure, unlike one
    // the session never got to.
    EXPECT_FALSE(ClientTestAccess::take(*c).has_value());  // that sample is lost
  }
  {
    auto c = client("");
    auto conn = std::make_shared<FakeConnection>();
    dialer_.Add(conn);
    protocol::Metrics m;
    // JSON has no NaN, so encoding fails and the session ends with host info as its only write.
    m.cpu_percent = std::numeric_limits<double>::quiet_NaN();  // cannot be encoded
    c->Send(m);
    const auto out = run(*c);
    EXPECT_TRUE(out.established);
    EXPECT_FALSE(out.status);
    EXPECT_EQ(types(conn->Writes()), Strings{"host_info"});
  }
}

// The timestamp serves as a label by which a written message is traced back to its sample.
protocol::Metrics Sample(std::int64_t ts) {
  protocol::Metrics m;
  m.ts = ts;
  return m;
}

TEST_F(SessionTest, StreamsOnlyTheNewestSample) {
  StoreCredential();
  auto c = client("");
  c->Send(Sample(1));  // put while disconnected
  c->Send(Sample(2));
  auto conn = std::make_shared<FakeConnection>();
  conn->OnWrite([&, conn = conn.get()](std::size_t n) {
    // Samples handed over while the session streams.
    if (n == 2) c->Send(Sample(3));
    if (n == 3) {
      c->Send(Sample(4));
      c->Send(Sample(5));
    }
    if (n == 4) conn->PushText(PanelErrorJson("bye", "done"));
  });
  dialer_.Add(conn);

  const auto out = run(*c);
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), kBye);
  const auto writes = conn->Writes();
  ASSERT_EQ(types(writes), (Strings{"host_info", "metrics", "metrics", "metrics"}));
  EXPECT_EQ(MessageTs(writes[1]), 2);
  EXPECT_EQ(MessageTs(writes[2]), 3);
  EXPECT_EQ(MessageTs(writes[3]), 5);
}

TEST_F(SessionTest, ASampleTakenAlreadyIsNotWrittenAgain) {
  StoreCredential();
  auto c = client("");
  c->Send(Sample(1));
  // Empties the slot as a session would, so host info is the only write left, and the connection
  // ends after that one.
  ASSERT_TRUE(ClientTestAccess::take(*c).has_value());  // sent already
  auto conn = ConnEndingAfter(1);
  const auto out = run(*c);
  EXPECT_EQ(out.status.error().text(), kBye);
  EXPECT_EQ(types(conn->Writes()), Strings{"host_info"});
}

TEST_F(SessionTest, CancellationWhileStreamingEndsWithoutError) {
  StoreCredential();
  auto c = client("");
  StopSwitch stop;
  auto conn = std::make_shared<FakeConnection>();
  conn->OnWrite([&stop](std::size_t) { stop.Stop(); });
  dialer_.Add(conn);
  const auto out = run(*c, &stop);
  EXPECT_TRUE(out.established);
  EXPECT_TRUE(out.status) << out.status.error().text();
  EXPECT_TRUE(conn->Closed());
}

// A loop companion that wakes every few milliseconds, as the sample grid and the other timers
// do, and notes the longest time it waited beyond that.
asio::awaitable<void> Tick(base::Duration& longest, int& ticks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (auto last = std::chrono::steady_clock::now();;) {
    timer.expires_after(10ms);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto now = std::chrono::steady_clock::now();
    longest = std::max<base::Duration>(longest, now - last);
    last = now;
    ++ticks;
  }
}

// Storing the credential at enrolment (an fsync on a busy disk can take seconds) runs off the
// loop: meanwhile the loop's timers keep firing. Past the file time limit the session ends,
// not the agent, and while that write is still stuck the next session starts no other.
TEST_F(SessionTest, ASlowCredentialWriteDelaysNothingOnTheLoop) {
  struct Case {
    const char* name;
    base::Duration file_timeout;
    bool established;
    std::string error;
  } cases[] = {
      {"slow, within the limit", 10s, true, kBye},
      {"past the limit", 300ms, false,
       "transport: storing the credential: the file system did not answer within 300ms"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(cred_path_);  // each case enrols afresh
    auto gate = std::make_shared<testing::Gate>();
    auto c = ClientWithSlowSave(gate, 1500ms, tc.file_timeout);
    auto conn = ConnEndingAfter(1);
    conn->PushText(kRegistered);
    const HostInfoSource host_info = EmptyHostInfo();
    base::Duration longest{};
    int ticks = 0;
    const auto t0 = std::chrono::steady_clock::now();
    const Link::SessionResult r =
        testing::Await(ClientTestAccess::link(*c).Session(host_info), Tick(longest, ticks));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::min<base::Duration>(tc.file_timeout, 1s));
    EXPECT_LT(longest, 500ms) << "the loop stood still while the credential was written";
    EXPECT_GT(ticks, 10);
    EXPECT_EQ(r.established, tc.established);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), tc.error);
    if (!tc.established) {
      const Link::SessionResult again =
          testing::Await(ClientTestAccess::link(*c).Session(host_info));
      ASSERT_FALSE(again.status);
      EXPECT_EQ(again.status.error().text(),
                "transport: reading the credential: an earlier access to the credential file "
                "has not returned");
    }
    gate->Open();
  }
}

// The session's cancellation (the agent's stop) ends a wait for a stuck credential write at
// once; the write itself goes on off the loop.
TEST_F(SessionTest, CancellationEndsAWaitForAStuckCredentialWrite) {
  auto gate = std::make_shared<testing::Gate>();
  auto c = ClientWithSlowSave(gate, 5s, 10s);
  auto conn = ConnEndingAfter(1);
  conn->PushText(kRegistered);
  const HostInfoSource host_info = EmptyHostInfo();
  const auto t0 = std::chrono::steady_clock::now();
  const std::optional<Link::SessionResult> r =
      testing::Await(runtime::WithinLimit(200ms, ClientTestAccess::link(*c).Session(host_info)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(r.has_value()) << "the limit ends first";
  EXPECT_TRUE(conn->Writes().empty()) << "nothing is sent after the stop";
  gate->Open();
}

}  // namespace
}  // namespace orwen::transport

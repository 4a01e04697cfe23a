// Integration tests of the WebSocket client against the Python test panel and proxy
// (tests/support/serve.py) started per test on loopback ports.

#include "net/websocket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "runtime/errors.hpp"
#include "runtime/time_limit.hpp"
#include "support/await.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace orwen::base;
using namespace orwen::net;
using namespace std::chrono_literals;
using orwen::runtime::kErrCanceled;
using orwen::runtime::kErrDeadlineExceeded;
using orwen::testing::Await;
using orwen::testing::AwaitCancelled;
namespace asio = boost::asio;
namespace json = boost::json;

// The helpers' entry point, tests/support/serve.py, is found from this file's folder.
const std::string kScriptDir = std::filesystem::path(__FILE__).parent_path().string() + "/";
// Passed to ReadLine as the time a helper has to print its port line.
constexpr auto kStartupTimeout = 15s;

// A helper process whose first output line is "PORT <n>"; killed when this goes away.
class Helper {
 public:
  // The interpreter goes in front inside the initializer, because process_ takes the complete
  // command line when it is constructed. The result is python3, the script, its mode and then the
  // options.
  explicit Helper(std::vector<std::string> args)
      : process_([&] {
          args.insert(args.begin(), "/usr/bin/python3");
          return args;
        }()) {
    const std::string line = process_.ReadLine(kStartupTimeout);
    // Throwing here still destroys process_, which is already constructed, and the message carries
    // whatever the helper printed instead of its port.
    if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("helper did not start: " + line);
    // "PORT 41873" gives 41873, the text from the sixth character on.
    port_ = std::stoi(line.substr(5));
  }
  int port() const { return port_; }

 private:
  orwen::testing::ChildProcess process_;
  int port_ = 0;
};

// The caller's options end up behind the mode: {"--deflate", "off"} becomes serve.py panel
// --deflate off. The helper lives as long as the returned pointer, so a test must hold it while it
// uses the port.
std::unique_ptr<Helper> StartServer(std::vector<std::string> args = {}) {
  args.insert(args.begin(), {kScriptDir + "../support/serve.py", "panel"});
  return std::make_unique<Helper>(std::move(args));
}

// Dials, notes the selected subprotocol and closes again. A connection must not outlive the
// io_context it was made on, so none leaves Await.
// With `cancel_after`, the dial is cancelled then, as the agent's stop cancels it.
tl::expected<std::string, DialError> DialAndClose(
    std::string url, DialOptions opts, std::optional<std::chrono::milliseconds> cancel_after = {});

DialOptions Options(std::string auth = "Bearer agent:id.secret") {
  DialOptions o;
  o.authorization = std::move(auth);
  o.subprotocols = {"orwen.v1"};
  o.getenv = [](std::string_view) { return std::string(); };  // no proxies unless a test says
  return o;
}

std::string LocalUrl(int port, std::string_view path = "/", std::string_view scheme = "ws",
                     std::string_view host = "127.0.0.1") {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port) +
         std::string(path);
}

tl::expected<std::string, DialError> DialAndClose(
    std::string url, DialOptions opts, std::optional<std::chrono::milliseconds> cancel_after) {
  auto dial = [&]() -> asio::awaitable<tl::expected<std::string, DialError>> {
    auto c = co_await Dial(url, opts);
    if (!c) co_return tl::unexpected(c.error());
    std::string subprotocol = (*c)->Subprotocol();
    (*c)->CloseNow();
    co_return subprotocol;
  };
  if (cancel_after) return AwaitCancelled(dial(), *cancel_after);
  return Await(dial());
}

// One request/answer exchange on an open connection.
asio::awaitable<std::string> Ask(Connection& c, std::string request) {
  auto w = co_await c.Write(MessageType::kText, request);
  if (!w) co_return "write failed: " + w.error().text();
  auto r = co_await c.Read();
  if (!r) co_return "read failed: " + r.error().text();
  co_return r->data;
}

// The close codes the server saw on the connections that have ended (other than these probes),
// once there are at least `min` of them.
std::vector<std::int64_t> EndedCloseCodes(int port, std::size_t min) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto codes = Await([port]() -> asio::awaitable<std::vector<std::int64_t>> {
      std::vector<std::int64_t> out;
      auto c = co_await Dial(LocalUrl(port, "/probe"), Options());
      if (!c) co_return out;
      const std::string text = co_await Ask(**c, "closes");
      (*c)->CloseNow();
      const json::value answer = json::parse(text);
      if (!answer.is_array()) {
        ADD_FAILURE() << "closes: " << text;
        co_return out;
      }
      for (const auto& v : answer.as_array()) {
        const auto& entry = v.as_array();
        if (entry[0].as_string() == "/probe") continue;
        out.push_back(entry[1].is_null() ? -1 : entry[1].as_int64());
      }
      co_return out;
    }());
    if (codes.size() >= min) return codes;
    std::this_thread::sleep_for(50ms);
  }
  return {};
}

TEST(WebSocketTest, RoundTripAndOpeningHandshake) {
  auto server = StartServer();
  const int port = server->port();
  Await([port]() -> asio::awaitable<void> {
    auto dialled = co_await Dial(LocalUrl(port, "/agent/v1?id=7"), Options("Bearer enroll:tok"));
    if (!dialled) {
      ADD_FAILURE() << dialled.error().error.text();
      co_return;
    }
    Connection& c = **dialled;
    EXPECT_EQ(c.Subprotocol(), "orwen.v1");

    const std::string echoed = co_await Ask(c, "hello");
    EXPECT_EQ(echoed, "hello");
    auto w = co_await c.Write(MessageType::kBinary, std::string("\0b", 2));
    EXPECT_TRUE(w);
    auto bin = co_await c.Read();
    EXPECT_TRUE(bin && bin->type == MessageType::kBinary && bin->data == std::string("\0b", 2));

    const std::string stats_text = co_await Ask(c, "stats");
    const json::object stats = json::parse(stats_text).as_object();
    EXPECT_EQ(stats.at("path").as_string(), "/agent/v1?id=7");
    std::multimap<std::string, std::string> headers;
    for (const auto& h : stats.at("headers").as_array()) {
      std::string name(h.as_array()[0].as_string());
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      headers.emplace(name, std::string(h.as_array()[1].as_string()));
    }
    EXPECT_EQ(headers.count("authorization"), 1u);
    EXPECT_EQ(headers.find("authorization")->second, "Bearer enroll:tok");
    EXPECT_EQ(headers.count("sec-websocket-extensions"), 1u);
    EXPECT_EQ(headers.find("sec-websocket-extensions")->second, "permessage-deflate");
    EXPECT_EQ(headers.count("sec-websocket-protocol"), 1u);
    EXPECT_EQ(headers.find("sec-websocket-protocol")->second, "orwen.v1");
    EXPECT_EQ(headers.find("host")->second, "127.0.0.1:" + std::to_string(port));
    c.CloseNow();
  }());
}

TEST(WebSocketTest, RequestTargetAndHostForms) {
  auto server = StartServer();
  const int port = server->port();
  struct Case {
    std::string url;
    std::string want_path;
  };
  const Case cases[] = {
      {"WS://127.0.0.1:" + std::to_string(port), "/"},
      {"ws://127.0.0.1:" + std::to_string(port) + "?a=b", "/?a=b"},
      {"ws://localhost:" + std::to_string(port) + "/x%20y#frag", "/x%20y"},
  };
  for (const Case& tc : cases) {
    const std::string path = Await([&tc]() -> asio::awaitable<std::string> {
      auto c = co_await Dial(tc.url, Options());
      if (!c) co_return "dial failed: " + c.error().error.text();
      const std::string stats_text = co_await Ask(**c, "stats");
      auto stats = json::parse(stats_text);
      (*c)->CloseNow();
      co_return std::string(stats.at("path").as_string());
    }());
    EXPECT_EQ(path, tc.want_path) << tc.url;
  }
}

TEST(WebSocketTest, BadUrlsFailBeforeConnecting) {
  const std::string urls[] = {"http://127.0.0.1:1/", "ws://", "ws://h:0/", "ws://h:70000/",
                              "not a url"};
  for (const std::string& url : urls) {
    auto got = DialAndClose(url, Options());
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().error.text().rfind("websocket: ", 0), 0u) << got.error().error.text();
    EXPECT_EQ(got.error().http_status, 0);
  }
}

// Which outgoing messages go compressed: RSV1 as the server saw it on each data message.
TEST(WebSocketTest, CompressionFollowsNegotiation) {
  struct Case {
    std::string server_mode;
    bool client_offers;
    bool want_extension;
    std::vector<std::size_t> sizes;
    std::vector<bool> want_rsv1;
  };
  const Case cases[] = {
      {"on", true, true, {10, 127, 128, 600, 5000}, {false, false, true, true, true}},
      {"no-takeover", true, true, {128, 511, 512, 600}, {false, false, true, true}},
      {"off", true, false, {10, 600}, {}},
      {"on", false, false, {10, 600}, {}},
  };
  for (const Case& tc : cases) {
    auto server = StartServer({"--deflate", tc.server_mode});
    const int port = server->port();
    Await([&tc, port]() -> asio::awaitable<void> {
      DialOptions opts = Options();
      opts.compression = tc.client_offers;
      auto c = co_await Dial(LocalUrl(port), opts);
      if (!c) {
        ADD_FAILURE() << tc.server_mode << ": " << c.error().error.text();
        co_return;
      }
      for (std::size_t n : tc.sizes) {
        // Varied text, as real samples are: repeated 'a's would not test much.
        std::string msg;
        for (std::size_t i = 0; msg.size() < n; ++i) msg += std::to_string(i * 7919 % 1000) + ",";
        msg.resize(n);
        const std::string echoed = co_await Ask(**c, msg);
        EXPECT_EQ(echoed, msg) << tc.server_mode << " size " << n;
      }
      const std::string stats_text = co_await Ask(**c, "stats");
      auto stats = json::parse(stats_text).as_object();
      EXPECT_EQ(!stats.at("extensions").as_string().empty(), tc.want_extension) << tc.server_mode;
      std::vector<bool> rsv1;
      for (const auto& v : stats.at("rsv1").as_array()) rsv1.push_back(v.as_bool());
      EXPECT_EQ(rsv1, tc.want_rsv1) << tc.server_mode << " offer=" << tc.client_offers;
      (*c)->CloseNow();
    }());
  }
}

TEST(WebSocketTest, RefusedUpgradeCarriesStatus) {
  struct Case {
    int status;
    std::string want;
  };
  const Case cases[] = {
      {401, "websocket: bad handshake (HTTP 401 Unauthorized)"},
      {403, "websocket: bad handshake (HTTP 403 Forbidden)"},
      {503, "websocket: bad handshake (HTTP 503 Service Unavailable)"},
  };
  for (const Case& tc : cases) {
    auto server = StartServer({"--status", std::to_string(tc.status)});
    auto got = DialAndClose(LocalUrl(server->port()), Options());
    ASSERT_FALSE(got) << tc.status;
    EXPECT_EQ(got.error().http_status, tc.status);
    EXPECT_EQ(got.error().error.text(), tc.want);
  }
}

TEST(WebSocketTest, SubprotocolSelection) {
  struct Case {
    std::string select;
    bool want_ok;
    std::string want_subprotocol;
  };
  const Case cases[] = {
      {"first", true, "orwen.v1"},     {"none", true, ""},
      {"=ORWEN.V1", true, "ORWEN.V1"},  // accepted here, told apart by the caller
      {"=orwen.v2", false, ""},        {"=orwen.v1, orwen.v2", false, ""},
  };
  for (const Case& tc : cases) {
    auto server = StartServer({"--select", tc.select});
    auto got = DialAndClose(LocalUrl(server->port()), Options());
    ASSERT_EQ(got.has_value(), tc.want_ok)
        << tc.select << ": " << (got ? "" : got.error().error.text());
    if (got) {
      EXPECT_EQ(*got, tc.want_subprotocol) << tc.select;
    } else {
      EXPECT_NE(got.error().error.text().find("not offered"), std::string::npos)
          << got.error().error.text();
    }
  }
}

// A message over the limit fails the read, and the server is told 1009, compressed or not.
TEST(WebSocketTest, ReadLimitClosesWith1009) {
  for (const std::string mode : {"on", "off"}) {
    auto server = StartServer({"--deflate", mode});
    const int port = server->port();
    const std::string error = Await([port]() -> asio::awaitable<std::string> {
      auto c = co_await Dial(LocalUrl(port), Options());
      if (!c) co_return "dial failed";
      (*c)->SetReadLimit(4096);
      const std::string at_limit = co_await Ask(**c, "send:4096");
      if (at_limit.size() != 4096) co_return "4096 bytes refused: " + at_limit;
      auto w = co_await (*c)->Write(MessageType::kText, "send:5000");
      if (!w) co_return w.error().text();
      auto r = co_await (*c)->Read();
      if (r) co_return "read a message over the limit";
      co_return r.error().text();
    }());
    EXPECT_EQ(error, "websocket: read: message larger than 4096 bytes") << mode;
    const auto codes = EndedCloseCodes(port, 1);
    ASSERT_FALSE(codes.empty()) << mode;
    EXPECT_EQ(codes.front(), 1009) << mode;
  }
}

TEST(WebSocketTest, ServerCloseEndsRead) {
  auto server = StartServer();
  const int port = server->port();
  const std::string error = Await([port]() -> asio::awaitable<std::string> {
    auto c = co_await Dial(LocalUrl(port), Options());
    if (!c) co_return "dial failed";
    std::string answer = co_await Ask(**c, "close:4000");
    co_return answer;
  }());
  EXPECT_EQ(error,
            "read failed: websocket: the server closed the connection with status 4000: "
            "\"closing on request\"");
}

// A read waiting on a silent server ends as soon as it is cancelled, by a time limit or by a
// signal of its own, fails as cancelled and takes the connection down with it.
TEST(WebSocketTest, CancellationEndsPendingRead) {
  auto server = StartServer();
  const int port = server->port();
  for (const bool by_limit : {true, false}) {
    const std::string name = by_limit ? "time limit" : "signal";
    Await([&name, by_limit, port]() -> asio::awaitable<void> {
      auto c = co_await Dial(LocalUrl(port), Options());
      if (!c) {
        ADD_FAILURE() << "dial failed";
        co_return;
      }
      const std::shared_ptr<Connection> conn = *c;
      co_await conn->Write(MessageType::kText, "silence");
      const auto start = std::chrono::steady_clock::now();
      if (by_limit) {
        auto r = co_await orwen::runtime::WithinLimit(200ms, conn->Read());
        EXPECT_FALSE(r.has_value()) << name << ": the limit ends first";
      } else {
        asio::cancellation_signal stop;
        asio::steady_timer soon(co_await asio::this_coro::executor, 200ms);
        soon.async_wait([&stop](auto) { stop.emit(asio::cancellation_type::terminal); });
        auto r =
            co_await asio::co_spawn(co_await asio::this_coro::executor, conn->Read(),
                                    asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
        EXPECT_FALSE(r) << name;
        if (!r) {
          EXPECT_EQ(r.error().code(), std::errc::operation_canceled) << r.error().text();
          EXPECT_EQ(r.error().text(), "websocket: read: canceled");
        }
      }
      EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << name;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << name;
      auto w = co_await conn->Write(MessageType::kText, "after");
      EXPECT_FALSE(w) << name << ": the connection should be closed";
    }());
  }
}

// The write limit bounds each write on its own: writes that end in time leave nothing armed
// behind them (a read pending meanwhile, and later writes, outlast the limit), and a write the
// peer no longer takes in fails at the limit, closing the connection and the pending read.
TEST(WebSocketTest, WriteLimitEndsOnlyAStuckWrite) {
  constexpr auto kLimit = 300ms;
  auto server = StartServer();
  const int port = server->port();
  std::weak_ptr<Connection> watched;  // the connection lives and dies on the loop
  Await(
      [&watched, port, kLimit]() -> asio::awaitable<void> {
        DialOptions opts = Options();
        opts.compression = false;  // so that what is written fills the peer's buffers
        auto c = co_await Dial(LocalUrl(port), opts);
        if (!c) {
          ADD_FAILURE() << "dial failed: " << c.error().error.text();
          co_return;
        }
        const std::shared_ptr<Connection> conn = *c;
        watched = conn;
        conn->SetWriteLimit(kLimit);
        auto ex = co_await asio::this_coro::executor;
        using namespace asio::experimental::awaitable_operators;

        // A quiet spell of twice the limit after a write, with a read pending all along.
        auto later = [&]() -> asio::awaitable<Status> {
          if (auto w = co_await conn->Write(MessageType::kText, "silence"); !w) co_return w;
          asio::steady_timer quiet(ex, 2 * kLimit);
          co_await quiet.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return co_await conn->Write(MessageType::kText, "after the quiet spell");
        };
        auto [echo, wrote] = co_await (conn->Read() && later());
        EXPECT_TRUE(wrote) << wrote.error().text();
        EXPECT_TRUE(echo) << echo.error().text();
        if (echo) {
          EXPECT_EQ(echo->data, "after the quiet spell");
        }

        // The peer stops reading: writes go on until its buffers and ours are full.
        if (auto w = co_await conn->Write(MessageType::kText, "deaf"); !w) {
          ADD_FAILURE() << w.error().text();
          co_return;
        }
        const std::string chunk(1 << 20, 'x');
        auto flood = [&]() -> asio::awaitable<std::pair<Status, Duration>> {
          for (int i = 0; i < 256; ++i) {
            const auto start = std::chrono::steady_clock::now();
            Status w = co_await conn->Write(MessageType::kBinary, chunk);
            if (!w) co_return std::make_pair(w, std::chrono::steady_clock::now() - start);
          }
          co_return std::make_pair(Status{}, Duration{});
        };
        auto [read, stuck] = co_await (conn->Read() && flood());
        EXPECT_FALSE(stuck.first) << "256 MiB went into a peer that reads nothing";
        if (!stuck.first) {
          EXPECT_EQ(stuck.first.error().text(), "websocket: write: context deadline exceeded");
          EXPECT_TRUE(stuck.first.error().Is(kErrDeadlineExceeded));
          EXPECT_GE(stuck.second, kLimit);
        }
        EXPECT_FALSE(read) << "the limit closes the connection under a pending read";
        EXPECT_FALSE(co_await conn->Write(MessageType::kText, "after"))
            << "the connection is closed";
      }(),
      // Should the limit not end the stuck write, this does, so the test fails, not hangs.
      [&watched]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20s);
        auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        if (const auto conn = watched.lock(); !ec && conn) conn->CloseNow();
      }());
}

// CloseNow ends a pending read at once and sends no close frame (the server sees 1006).
TEST(WebSocketTest, CloseNowWithoutHandshake) {
  auto server = StartServer();
  const int port = server->port();
  Await([port]() -> asio::awaitable<void> {
    auto c = co_await Dial(LocalUrl(port), Options());
    if (!c) co_return;
    std::shared_ptr<Connection> conn = *c;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 100ms);
    timer.async_wait([conn](auto) { conn->CloseNow(); });
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await conn->Read();
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }());
  const auto codes = EndedCloseCodes(port, 1);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), 1006);
}

TEST(WebSocketTest, UnsafeHeaderValuesAreRefused) {
  auto server = StartServer();
  DialOptions opts = Options("Bearer agent:x\r\nX-Injected: 1");
  auto got = DialAndClose(LocalUrl(server->port()), opts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error.text().find("X-Injected"), std::string::npos);
  opts = Options();
  opts.subprotocols = {"orwen.v1, evil"};
  EXPECT_FALSE(DialAndClose(LocalUrl(server->port()), opts));
}

// Certificates made for the test run: a CA that signs a name certificate (localhost and
// panel.test) and an address certificate (127.0.0.1), and an unrelated CA.
class TlsTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one set of keys and certificates and must
  // not change the files.
  static void SetUpTestSuite() {
    tmp = std::make_unique<orwen::testing::TempDir>("orwen-ws-tls");
    dir = tmp->path().string();
    // "set -e" stops at the first failing command, so a broken openssl step shows as a non-zero
    // exit below. The names go into subjectAltName, where the host check looks them up. "openssl
    // rehash" makes the hash-named links by which OpenSSL finds roots in a directory.
    const std::string script = R"(set -e
cd ")" + dir + R"("
ca() { openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -keyout "$1.key" -out "$1.pem" -subj "/CN=$1" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null; }
leaf() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$1.key" \
  -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile "$1.ext" -out "$1.pem" 2>/dev/null; }
ca ca; ca other
leaf names DNS:localhost,DNS:panel.test
leaf address IP:127.0.0.1
for c in ca other; do mkdir "hashed-$c"; cp "$c.pem" "hashed-$c/"; openssl rehash "hashed-$c"; done
)";
    ASSERT_EQ(std::system(("/bin/sh -c '" + Escape(script) + "'").c_str()), 0);
  }
  static void TearDownTestSuite() { tmp.reset(); }

  void SetUp() override { TrustOnly("ca.pem"); }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

  static void TrustOnly(const std::string& file) {
    setenv("SSL_CERT_FILE", (dir + "/" + file).c_str(), 1);
  }
  static std::unique_ptr<Helper> TlsServer(const std::string& cert) {
    return StartServer({"--cert", dir + "/" + cert + ".pem", "--key", dir + "/" + cert + ".key"});
  }
  static std::string Escape(const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out;
  }

  static std::unique_ptr<orwen::testing::TempDir> tmp;
  static std::string dir;
};

// The dial gives up at its time limit, and at once when it is cancelled, whichever step it is
// in: here the server accepts the TCP connection but never answers (neither the TLS handshake
// nor the upgrade). The roots are the fixture's one CA, so that loading them takes no part of the
// limit however busy the machine is.
TEST_F(TlsTest, DialEndsAtItsTimeLimitOrWhenCancelled) {
  asio::io_context listener_io;
  asio::ip::tcp::acceptor silent(listener_io, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = silent.local_endpoint().port();
  for (const std::string scheme : {"ws", "wss"}) {
    for (const bool cancelled : {false, true}) {
      DialOptions opts = Options();
      opts.timeout = cancelled ? 10s : 300ms;
      const auto start = std::chrono::steady_clock::now();
      auto got = cancelled ? DialAndClose(LocalUrl(port, "/", scheme), opts, 300ms)
                           : DialAndClose(LocalUrl(port, "/", scheme), opts);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_GE(took, 250ms) << scheme << " " << cancelled;
      EXPECT_LT(took, 3s) << scheme << " " << cancelled;
      ASSERT_FALSE(got) << scheme;
      const Error& why = cancelled ? kErrCanceled : kErrDeadlineExceeded;
      EXPECT_TRUE(got.error().error.Is(why)) << got.error().error.text();
      const std::string step = scheme == "wss" ? "TLS handshake" : "handshake";
      EXPECT_EQ(got.error().error.text(), "websocket: " + step + " with 127.0.0.1:" +
                                              std::to_string(port) + ": " + why.text());
    }
  }
}
std::unique_ptr<orwen::testing::TempDir> TlsTest::tmp;
std::string TlsTest::dir;

TEST_F(TlsTest, VerifiesChainAndName) {
  auto names = TlsServer("names");
  auto address = TlsServer("address");
  struct Case {
    std::string name;
    int port;
    std::string host;
    std::string trust;
    bool want_ok;
  };
  const Case cases[] = {
      {"name, trusted", names->port(), "localhost", "ca.pem", true},
      {"address, trusted", address->port(), "127.0.0.1", "ca.pem", true},
      {"name, unknown CA", names->port(), "localhost", "other.pem", false},
      {"address, unknown CA", address->port(), "127.0.0.1", "other.pem", false},
      {"name cert, dialled by address", names->port(), "127.0.0.1", "ca.pem", false},
      {"address cert, dialled by name", address->port(), "localhost", "ca.pem", false},
  };
  for (const Case& tc : cases) {
    TrustOnly(tc.trust);
    auto got = Await([&tc]() -> asio::awaitable<tl::expected<void, DialError>> {
      auto c = co_await Dial(LocalUrl(tc.port, "/", "wss", tc.host), Options());
      if (!c) co_return tl::unexpected(c.error());
      const std::string echoed = co_await Ask(**c, "over tls");
      EXPECT_EQ(echoed, "over tls") << tc.name;
      (*c)->CloseNow();
      co_return tl::expected<void, DialError>{};
    }());
    EXPECT_EQ(got.has_value(), tc.want_ok)
        << tc.name << ": " << (got ? "" : got.error().error.text());
    if (!got) {
      EXPECT_NE(got.error().error.text().find("certificate verify failed"), std::string::npos)
          << got.error().error.text();
    }
  }
}

// Without SSL_CERT_FILE the roots come from a hashed directory, looked up as a chain needs
// them; each dial loads them afresh, since a connection drops its store after the handshake.
TEST_F(TlsTest, TrustsTheRootsOfAHashedDirectory) {
  unsetenv("SSL_CERT_FILE");
  auto names = TlsServer("names");
  const std::pair<std::string, bool> cases[] = {
      {"hashed-ca", true}, {"hashed-other", false}, {"hashed-ca", true}};
  for (const auto& [trust, want_ok] : cases) {
    setenv("SSL_CERT_DIR", (std::filesystem::path(dir) / trust).c_str(), 1);
    auto got = Await([&names]() -> asio::awaitable<std::string> {
      auto c = co_await Dial(LocalUrl(names->port(), "/", "wss", "localhost"), Options());
      if (!c) co_return c.error().error.text();
      const std::string echoed = co_await Ask(**c, "over tls");
      (*c)->CloseNow();
      co_return echoed;
    }());
    if (want_ok) {
      EXPECT_EQ(got, "over tls") << trust;
    } else {
      EXPECT_NE(got.find("certificate verify failed"), std::string::npos) << trust << ": " << got;
    }
  }
}

// A frame that breaks the protocol fails the read with the reason, after the closing handshake
// has waited a bounded time for a peer that never answers it (plain and over TLS).
TEST_F(TlsTest, ProtocolErrorEndsReadAgainstASilentPeer) {
  auto plain = StartServer();
  auto tls = TlsServer("names");
  const std::pair<std::string, std::string> cases[] = {
      {"ws", LocalUrl(plain->port())},
      {"wss", LocalUrl(tls->port(), "/", "wss", "localhost")},
  };
  for (const auto& c : cases) {
    const std::string& name = c.first;
    const std::string& url = c.second;
    Await([&name, &url]() -> asio::awaitable<void> {
      auto c = co_await Dial(url, Options());
      if (!c) {
        ADD_FAILURE() << name << ": dial failed: " << c.error().error.text();
        co_return;
      }
      co_await (*c)->Write(MessageType::kText, "garbage");
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await (*c)->Read();
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_LT(took, 6s) << name;
      if (r) {
        ADD_FAILURE() << name << ": read a message";
        co_return;
      }
      EXPECT_FALSE(r.error().Is(kErrDeadlineExceeded)) << name << ": " << r.error().text();
      EXPECT_EQ(r.error().text().rfind("websocket: read: ", 0), 0u) << r.error().text();
      EXPECT_EQ(r.error().text().find("timeout"), std::string::npos) << r.error().text();
    }());
  }
}

// A read cancelled the way Asio cancels an operation (here by `||` with a timer that ends
// first) ends at once, over TCP and over TLS: the cancellation reaches the socket through every
// layer. Should it not, the companion closes the connection after a few seconds, so the test
// fails rather than hangs.
TEST_F(TlsTest, AsioCancellationEndsAPendingReadThroughTheLayers) {
  auto plain = StartServer();
  auto tls = TlsServer("names");
  const std::pair<std::string, std::string> cases[] = {
      {"ws", LocalUrl(plain->port())},
      {"wss", LocalUrl(tls->port(), "/", "wss", "localhost")},
  };
  for (const auto& tc : cases) {
    // Named, not bound: clang 14 cannot capture a structured binding.
    const std::string& name = tc.first;
    const std::string& url = tc.second;
    std::weak_ptr<Connection> watched;  // the connection lives and dies on the loop
    Await(
        [&]() -> asio::awaitable<void> {
          auto c = co_await Dial(url, Options());
          if (!c) {
            ADD_FAILURE() << name << ": dial failed: " << c.error().error.text();
            co_return;
          }
          const std::shared_ptr<Connection> conn = *c;
          watched = conn;
          co_await conn->Write(MessageType::kText, "silence");
          asio::steady_timer soon(co_await asio::this_coro::executor, 100ms);
          const auto start = std::chrono::steady_clock::now();
          using namespace asio::experimental::awaitable_operators;
          const auto first =
              co_await (conn->Read() || soon.async_wait(asio::as_tuple(asio::use_awaitable)));
          EXPECT_EQ(first.index(), 1u) << name << ": the timer ends first";
          EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << name;
        }(),
        [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 5s);
          auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          if (const auto conn = watched.lock(); !ec && conn) conn->CloseNow();
        }());
  }
}

// Over TLS too, a server's close ends the read with the server's status and reason, however the
// server then ends the TLS stream.
TEST_F(TlsTest, ServerCloseEndsReadWithItsReason) {
  auto server = TlsServer("names");
  const int port = server->port();
  const std::string answer = Await([port]() -> asio::awaitable<std::string> {
    auto c = co_await Dial(LocalUrl(port, "/", "wss", "localhost"), Options());
    if (!c) co_return "dial failed: " + c.error().error.text();
    co_return co_await Ask(**c, "close:4000");
  }());
  EXPECT_EQ(answer,
            "read failed: websocket: the server closed the connection with status 4000: "
            "\"closing on request\"");
}

// The counterpart of StartServer for the script's "proxy" mode; here too the caller must keep the
// result for as long as the proxy is needed.
std::unique_ptr<Helper> StartProxy(std::vector<std::string> args) {
  args.insert(args.begin(), {kScriptDir + "../support/serve.py", "proxy"});
  return std::make_unique<Helper>(std::move(args));
}

// Names are matched exactly, letter case included, so a case that sets "https_proxy" checks that
// the client asks for the lower-case form as well.
EnvLookup Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

// Tunnels through CONNECT proxies. The proxy sends every tunnel to 127.0.0.1, so dialling
// "panel.test" only works through it.
TEST_F(TlsTest, ThroughProxies) {
  auto plain_server = StartServer();
  auto tls_server = TlsServer("names");
  auto proxy = StartProxy({"--user", "agent", "--password", "p@ss:word"});
  auto tls_proxy = StartProxy({"--cert", dir + "/names.pem", "--key", dir + "/names.key"});
  const std::string proxy_at = "127.0.0.1:" + std::to_string(proxy->port());
  const std::string tls_proxy_at = "localhost:" + std::to_string(tls_proxy->port());
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::string> env;
    std::string want_error;  // empty: must work
  };
  const Case cases[] = {
      {"ws via http proxy",
       LocalUrl(plain_server->port(), "/", "ws", "panel.test"),
       {{"HTTP_PROXY", "agent:p%40ss%3Aword@" + proxy_at}},
       ""},
      {"wss via http proxy",
       LocalUrl(tls_server->port(), "/", "wss", "panel.test"),
       {{"https_proxy", "http://agent:p%40ss%3Aword@" + proxy_at}},
       ""},
      {"ws via https proxy",
       LocalUrl(plain_server->port(), "/", "ws", "panel.test"),
       {{"HTTP_PROXY", "https://" + tls_proxy_at}},
       ""},
      {"wss via https proxy",
       LocalUrl(tls_server->port(), "/", "wss", "panel.test"),
       {{"HTTPS_PROXY", "https://" + tls_proxy_at}},
       ""},
      {"wrong password",
       LocalUrl(plain_server->port(), "/", "ws", "panel.test"),
       {{"HTTP_PROXY", "http://agent:guess@" + proxy_at}},
       "websocket: proxy http://agent:xxxxx@" + proxy_at +
           ": CONNECT answered with HTTP 407 Proxy Authentication Required"},
      {"loopback never proxied",
       LocalUrl(plain_server->port()),
       {{"HTTP_PROXY", "http://127.0.0.1:1"}},
       ""},
      {"NO_PROXY bypass",
       LocalUrl(plain_server->port(), "/", "ws", "panel.test"),
       {{"HTTP_PROXY", "http://agent:p%40ss%3Aword@" + proxy_at}, {"NO_PROXY", ".test"}},
       "websocket: connecting to panel.test:"},
  };
  for (const Case& tc : cases) {
    auto got = Await([&tc]() -> asio::awaitable<tl::expected<std::string, std::string>> {
      DialOptions opts = Options();
      opts.getenv = Env(tc.env);
      auto c = co_await Dial(tc.url, opts);
      if (!c) co_return tl::unexpected(c.error().error.text());
      const std::string stats_text = co_await Ask(**c, "stats");
      auto stats = json::parse(stats_text).as_object();
      (*c)->CloseNow();
      for (const auto& h : stats.at("headers").as_array()) {
        if (h.as_array()[0].as_string() == "Host")
          co_return std::string(h.as_array()[1].as_string());
      }
      co_return std::string("no Host header");
    }());
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got) << tc.name << ": " << got.error();
      const auto host_end = tc.url.find('/', tc.url.find("//") + 2);
      EXPECT_EQ(*got, tc.url.substr(tc.url.find("//") + 2, host_end - tc.url.find("//") - 2))
          << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_EQ(got.error().rfind(tc.want_error, 0), 0u) << tc.name << ": " << got.error();
      EXPECT_EQ(got.error().find("word"), std::string::npos) << got.error();
      EXPECT_EQ(got.error().find("guess"), std::string::npos) << got.error();
    }
  }
}

}  // namespace

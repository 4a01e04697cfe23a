// The resolver, really exercised without the outside network. Each test forks a child that
// enters mount, network and host-name namespaces of its own, brings its loopback up, puts the
// test's files over /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf, and answers DNS on its
// own 127.0.0.1:53 with a small responder of the test's, from a table. The child runs the
// lookups on an Asio loop and reports what it saw (endpoints or error, time taken, the names
// asked, the process's threads and sockets) through a pipe; the test checks the report.
// Making the namespaces needs root (CI runs as root); elsewhere the tests are skipped, saying
// why. They fork, so tests/CMakeLists.txt names them in FORKING.

#include "net/internal/resolve.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/format.hpp"
#include "runtime/errors.hpp"
#include "runtime/time_limit.hpp"
#include "support/await.hpp"
#include "support/temp_dir.hpp"

namespace orwen::net {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---- the DNS responder (runs in the child) --------------------------------------------------

constexpr int kServFail = 2;
constexpr int kNxDomain = 3;
constexpr int kRefused = 5;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;

// How the responder treats a name.
struct Zone {
  std::vector<std::string> a, aaaa;  // the addresses it answers with (none: "no data")
  int rcode = 0;                     // when not 0, answers with this code and no address
  bool silent = false;               // never answers
  std::chrono::milliseconds delay{0};
};

Zone Addresses(std::vector<std::string> a, std::vector<std::string> aaaa = {}) {
  Zone z;
  z.a = std::move(a);
  z.aaaa = std::move(aaaa);
  return z;
}
Zone Code(int rcode) {
  Zone z;
  z.rcode = rcode;
  return z;
}
Zone Silent() {
  Zone z;
  z.silent = true;
  return z;
}
Zone Delayed(Zone z, std::chrono::milliseconds delay) {
  z.delay = delay;
  return z;
}

struct Zones {
  std::map<std::string, Zone> names;  // lower case, without the final dot
  Zone others = Code(kNxDomain);
};

// Answers A and AAAA questions on 127.0.0.1:53 (UDP) from a table, on a thread of its own, and
// notes every question: "name A", "name AAAA".
class DnsResponder {
 public:
  explicit DnsResponder(Zones zones) : zones_(std::move(zones)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("DNS responder on 127.0.0.1:53: ") +
                               std::strerror(errno));
    }
    thread_ = std::thread([this] { Serve(); });
  }
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;
  ~DnsResponder() {
    const char stop = 1;
    (void)!::write(stop_[1], &stop, 1);
    thread_.join();
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::size_t QueryCount() const {
    std::lock_guard lock(mu_);
    return asked_.size();
  }

 private:
  void Serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      std::uint8_t query[512];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      const std::vector<std::uint8_t> answer = Answer({query, query + n});
      if (!answer.empty()) {
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 from_len);
      }
    }
  }

  // The reply to one query, or nothing (no reply at all).
  std::vector<std::uint8_t> Answer(const std::vector<std::uint8_t>& q) {
    constexpr std::size_t kHeader = 12;
    if (q.size() < kHeader) return {};
    // The question: labels from byte 12, then type and class.
    std::string name;
    std::size_t at = kHeader;
    while (at < q.size() && q[at] != 0) {
      const std::size_t len = q[at];
      if (len > 63 || at + 1 + len > q.size()) return {};
      if (!name.empty()) name += '.';
      for (std::size_t i = 0; i < len; ++i) {
        name += static_cast<char>(std::tolower(q[at + 1 + i]));
      }
      at += 1 + len;
    }
    const std::size_t question_end = at + 5;
    if (question_end > q.size()) return {};
    const auto type = static_cast<std::uint16_t>(q[at + 1] << 8 | q[at + 2]);
    const auto it = zones_.names.find(name);
    const Zone& zone = it != zones_.names.end() ? it->second : zones_.others;
    {
      std::lock_guard lock(mu_);
      asked_.push_back(name + (type == kTypeA ? " A" : type == kTypeAaaa ? " AAAA" : " other"));
    }
    if (zone.silent) return {};
    if (zone.delay.count() > 0) std::this_thread::sleep_for(zone.delay);

    std::vector<std::uint8_t> out(q.begin(), q.begin() + 2);  // the query's id
    out.resize(4);
    out[2] = static_cast<std::uint8_t>(0x84 | (q[2] & 0x01));  // a reply, authoritative, RD kept
    out[3] = static_cast<std::uint8_t>(0x80 | (zone.rcode & 0x0f));  // recursion available
    const std::vector<std::string> none;
    const std::vector<std::string>& addresses = zone.rcode != 0     ? none
                                                : type == kTypeA    ? zone.a
                                                : type == kTypeAaaa ? zone.aaaa
                                                                    : none;
    const auto put16 = [&](std::size_t v) {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    };
    put16(1);                 // one question
    put16(addresses.size());  // answers
    put16(0);                 // no authority
    put16(0);                 // nor additional records
    out.insert(out.end(), q.begin() + kHeader, q.begin() + static_cast<long>(question_end));
    for (const std::string& text : addresses) {
      std::uint8_t rdata[16];
      const std::size_t size = type == kTypeA ? 4 : 16;
      ::inet_pton(type == kTypeA ? AF_INET : AF_INET6, text.c_str(), rdata);
      put16(0xc00c);  // the question's name
      put16(type);
      put16(1);  // class IN
      put16(0);  // TTL: 60 s
      put16(60);
      put16(size);
      out.insert(out.end(), rdata, rdata + size);
    }
    return out;
  }

  const Zones zones_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

// ---- the child's namespaces ---------------------------------------------------------------

// The /etc files the child's lookups see.
struct Files {
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
  std::string resolv_conf = "nameserver 127.0.0.1\n";
};

struct SetupError {
  std::string text;
  bool skip;  // the namespaces cannot be made here at all
};

// `err` is the errno of the failed call, taken before anything else could change it.
std::optional<SetupError> Failed(int err, std::string_view what, bool skip = false) {
  return SetupError{std::string(what) + ": " + std::strerror(err), skip};
}

// Done in the child: new mount, network and host-name namespaces, private mounts, the loopback
// up, the files of `dir` bound over their /etc names, and no resolver settings from the
// environment. The host name has no dot, so no search domain comes from it.
std::optional<SetupError> EnterTestNetwork(const testing::TempDir& dir) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS) != 0) {
    return Failed(errno, "unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS)", true);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failed(errno, "making the mounts private", true);
  }
  constexpr std::string_view kHostName = "resolve-test";
  if (::sethostname(kHostName.data(), kHostName.size()) != 0) return Failed(errno, "sethostname");
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return Failed(errno, "reading the flags of lo");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return Failed(errno, "bringing lo up");
  ::close(s);
  for (const char* name : {"hosts", "resolv.conf", "nsswitch.conf"}) {
    const std::string target = std::string("/etc/") + name;
    if (std::string(name) == "nsswitch.conf" && !fs::exists(target)) continue;
    if (::mount(dir.File(name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      const int err = errno;
      return Failed(err, "binding " + dir.File(name) + " over " + target);
    }
  }
  ::unsetenv("LOCALDOMAIN");
  ::unsetenv("RES_OPTIONS");
  return std::nullopt;
}

// ---- one lookup, described (in the child) ----------------------------------------------------

int Threads() {
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

int Sockets() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

struct Lookup {
  explicit Lookup(std::string h, std::uint16_t p = 443) : host(std::move(h)), port(p) {}
  std::string host;
  std::uint16_t port;
  // A time limit raced with the lookup, as the dial races its own.
  std::optional<base::Duration> limit;
  // Cancel the lookup (terminal, as the agent's stop does) once the responder has seen its
  // first question, or before it starts.
  bool cancel_once_asked = false;
  bool cancel_before = false;
};

// Runs `lookup` on a loop of its own. The report: the endpoints or the error, the seconds it
// took (and since the cancel once asked), the questions asked, and the threads and sockets of the
// process before, while the question was out, and after.
json::object Describe(const Lookup& lookup, DnsResponder& dns) {
  json::object out;
  const std::size_t asked_before = dns.QueryCount();
  const int threads_before = Threads();
  const int sockets_before = Sockets();
  std::optional<Clock::time_point> acted;
  int threads_during = -1;
  asio::cancellation_signal stop;
  // The lookup as the caller sees it: under its time limit, if any; cancelled before it starts
  // when the lookup says so.
  const auto resolve =
      [&]() -> asio::awaitable<base::Result<std::vector<asio::ip::tcp::endpoint>>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    if (lookup.cancel_before) stop.emit(asio::cancellation_type::terminal);
    if (!lookup.limit) co_return co_await Resolve(lookup.host, lookup.port);
    auto limited = co_await runtime::WithinDeadline(Clock::now() + *lookup.limit,
                                                    Resolve(lookup.host, lookup.port));
    out["expired"] = limited.expired;
    co_return std::move(limited.value);
  };
  const auto start = Clock::now();
  testing::Await(
      [&]() -> asio::awaitable<void> {
        const auto got =
            co_await asio::co_spawn(co_await asio::this_coro::executor, resolve(),
                                    asio::bind_cancellation_slot(stop.slot(), asio::use_awaitable));
        out["seconds"] = SecondsSince(start);
        if (acted) out["seconds_after_action"] = SecondsSince(*acted);
        out["threads_on_loop_after"] = Threads();
        if (got) {
          json::array endpoints;
          for (const auto& e : *got) {
            std::ostringstream text;
            text << e;
            endpoints.emplace_back(text.str());
          }
          out["endpoints"] = std::move(endpoints);
        } else {
          out["error"] = got.error().text();
          out["canceled"] = got.error().Is(runtime::kErrCanceled);
        }
      }(),
      [&]() -> asio::awaitable<void> {
        if (!co_await testing::Eventually([&] { return dns.QueryCount() > asked_before; }, 30s)) {
          co_return;
        }
        threads_during = Threads();
        if (lookup.cancel_once_asked) {
          acted = Clock::now();
          stop.emit(asio::cancellation_type::terminal);
        }
      }());
  json::array asked;
  const std::vector<std::string> all = dns.Asked();
  for (std::size_t i = asked_before; i < all.size(); ++i) asked.emplace_back(all[i]);
  out["asked"] = std::move(asked);
  out["threads"] = json::array{threads_before, threads_during, Threads()};
  out["sockets"] = json::array{sockets_before, Sockets()};
  return out;
}

// Whether this namespace can reach ::1 (its loopback has IPv6), which decides where an IPv6
// loopback answer goes in the order of preference.
bool HasIpv6Loopback() {
  const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// ---- the test's side -----------------------------------------------------------------------

// What a child's body works with.
struct ChildScope {
  DnsResponder& dns;
  const testing::TempDir& dir;
  json::object& report;
  // Rewrites the file bound over /etc/resolv.conf; the next lookup reads it.
  void SetResolvConf(std::string_view text) const { dir.Write("resolv.conf", text); }
};

struct ChildResult {
  std::optional<std::string> skip;   // the namespaces cannot be made here
  std::optional<std::string> error;  // the child failed
  json::object report;
};

constexpr auto kChildLimit = 90s;

// Forks a child that enters its own network (see EnterTestNetwork) with `files` and a DNS
// responder for `zones`, runs `body` there and sends back its report.
ChildResult ForkChild(const Files& files, Zones zones,
                      const std::function<void(const ChildScope&)>& body) {
  const testing::TempDir dir("orwen-resolve");
  dir.Write("hosts", files.hosts);
  dir.Write("resolv.conf", files.resolv_conf);
  dir.Write("nsswitch.conf", "hosts: files dns\n");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {std::nullopt, "pipe failed", {}};
  const pid_t pid = ::fork();
  if (pid < 0) return {std::nullopt, "fork failed", {}};
  if (pid == 0) {
    ::close(pipe_fds[0]);
    json::object report;
    try {
      if (const auto failed = EnterTestNetwork(dir)) {
        report[failed->skip ? "skip" : "setup_error"] = failed->text;
      } else {
        DnsResponder dns(std::move(zones));
        body(ChildScope{dns, dir, report});
      }
    } catch (const std::exception& e) {
      report["exception"] = e.what();
    }
    const std::string text = json::serialize(report);
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::write(pipe_fds[1], text.data() + sent, text.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);  // no gtest, no atexit handlers, no destructors of the parent's objects
  }
  ::close(pipe_fds[1]);
  std::string text;
  const auto until = Clock::now() + kChildLimit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      timed_out = true;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) return {std::nullopt, "the child did not finish in time", {}};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {std::nullopt, "the child ended with status " + std::to_string(status), {}};
  }
  std::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {std::nullopt, "unreadable report: " + text, {}};
  json::object& report = v.as_object();
  if (const auto* s = report.if_contains("skip")) {
    return {std::string(s->as_string()), std::nullopt, {}};
  }
  for (const char* key : {"setup_error", "exception"}) {
    if (const auto* e = report.if_contains(key)) {
      return {std::nullopt, std::string(key) + ": " + std::string(e->as_string()), {}};
    }
  }
  return {std::nullopt, std::nullopt, std::move(report)};
}

// The child's report; nothing when the test was skipped (no namespaces here) or has failed.
std::optional<json::object> RunInTestNetwork(const Files& files, Zones zones,
                                             const std::function<void(const ChildScope&)>& body) {
  ChildResult child = ForkChild(files, std::move(zones), body);
  if (child.skip) {
    [&] { GTEST_SKIP() << "no namespaces for the test network: " << *child.skip; }();
    return std::nullopt;
  }
  if (child.error) {
    ADD_FAILURE() << *child.error;
    return std::nullopt;
  }
  return std::move(child.report);
}

// One lookup's report, read back.
struct Outcome {
  std::vector<std::string> endpoints;
  std::optional<std::string> error;
  bool canceled = false;
  bool expired = false;  // its time limit passed first
  double seconds = 0;
  std::optional<double> seconds_after_action;
  std::vector<std::string> asked;
  std::int64_t threads_before = 0, threads_during = 0, threads_on_loop_after = 0, threads_after = 0;
  std::int64_t sockets_before = 0, sockets_after = 0;
};

Outcome OutcomeOf(const json::value& v) {
  const json::object& o = v.as_object();
  Outcome r;
  if (const auto* e = o.if_contains("endpoints")) {
    for (const auto& s : e->as_array()) r.endpoints.emplace_back(s.as_string());
  }
  if (const auto* e = o.if_contains("error")) {
    r.error = std::string(e->as_string());
    r.canceled = o.at("canceled").as_bool();
  }
  if (const auto* e = o.if_contains("expired")) r.expired = e->as_bool();
  r.seconds = o.at("seconds").to_number<double>();
  if (const auto* s = o.if_contains("seconds_after_action"))
    r.seconds_after_action = s->to_number<double>();
  for (const auto& s : o.at("asked").as_array()) r.asked.emplace_back(s.as_string());
  const auto& threads = o.at("threads").as_array();
  r.threads_before = threads[0].as_int64();
  r.threads_during = threads[1].as_int64();
  r.threads_after = threads[2].as_int64();
  r.threads_on_loop_after = o.at("threads_on_loop_after").as_int64();
  r.sockets_before = o.at("sockets").as_array()[0].as_int64();
  r.sockets_after = o.at("sockets").as_array()[1].as_int64();
  return r;
}

// No lookup may leave a thread or a socket behind, nor make a thread while it runs.
void ExpectNothingLeft(const Outcome& r, const std::string& label) {
  if (r.threads_during >= 0) {
    EXPECT_EQ(r.threads_during, r.threads_before)
        << label << ": threads while the question was out";
  }
  EXPECT_EQ(r.threads_on_loop_after, r.threads_before) << label << ": threads after the lookup";
  EXPECT_EQ(r.threads_after, r.threads_before) << label << ": threads after the loop";
  EXPECT_EQ(r.sockets_after, r.sockets_before) << label << ": sockets left open";
}

// The names asked, each once, in the order they were first asked (A and AAAA go out together).
std::vector<std::string> NamesAsked(const Outcome& r) {
  std::vector<std::string> names;
  for (const std::string& q : r.asked) {
    const std::string name = q.substr(0, q.find(' '));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// ---- the tests -------------------------------------------------------------------------------

// The timeout and attempts the lookup hands to c-ares, read as the C library reads them.
TEST(DnsRetryTest, OptionsAsTheCLibraryReadsThem) {
  const struct {
    const char* resolv_conf;
    const char* res_options;
    std::optional<int> timeout_ms, attempts;
  } cases[] = {
      {"", "", std::nullopt, std::nullopt},
      {"nameserver 192.0.2.1\nsearch example.com\n", "", std::nullopt, std::nullopt},
      {"options timeout:2 attempts:3\n", "", 2000, 3},
      {"nameserver 192.0.2.1\noptions rotate ndots:2 timeout:7\n", "", 7000, std::nullopt},
      {"options timeout:1\noptions attempts:4\n", "", 1000, 4},            // lines add up
      {"options timeout:1\noptions timeout:9\n", "", 9000, std::nullopt},  // the last wins
      {"options\ttimeout:3", "", 3000, std::nullopt},  // a tab, no final line feed
      {"options timeout:2\r\n", "", 2000, std::nullopt},
      {"options  timeout:4s", "", 4000, std::nullopt},  // the leading number, as atoi reads it
      // Bounded as by the C library, and never below one second or one round.
      {"options timeout:99 attempts:9\n", "", 30000, 5},
      {"options timeout:0 attempts:0\n", "", 1000, 1},
      {"options timeout:abc attempts:\n", "", 1000, 1},
      {"options timeout:99999999999999999999\n", "", 30000, std::nullopt},
      // Not options lines, or options that are not these.
      {" options timeout:3\n", "", std::nullopt, std::nullopt},
      {"optionstimeout:3\n", "", std::nullopt, std::nullopt},
      {"# options timeout:3\n", "", std::nullopt, std::nullopt},
      {"options\n", "", std::nullopt, std::nullopt},
      {"options retrans:1000 retry:2 mytimeout:3\n", "", std::nullopt, std::nullopt},
      {"search timeout:3\n", "", std::nullopt, std::nullopt},
      // RES_OPTIONS comes after the file and wins.
      {"options timeout:2 attempts:3\n", "timeout:5", 5000, 3},
      {"", "attempts:2 timeout:1", 1000, 2},
      {"options timeout:2\n", "  rotate  ", 2000, std::nullopt},
  };
  for (const auto& c : cases) {
    const DnsRetry got = ParseDnsRetry(c.resolv_conf, c.res_options);
    const std::string label = base::Quote(c.resolv_conf) + " RES_OPTIONS=" + c.res_options;
    EXPECT_EQ(got.timeout_ms, c.timeout_ms) << label;
    EXPECT_EQ(got.attempts, c.attempts) << label;
  }
}

// Address literals are used as they are, and names /etc/hosts knows are found there: neither
// sends a question (the DNS server here never answers, so one would also take seconds). Nor
// does "localhost" when the hosts file lacks it: c-ares answers it with the loopback addresses.
TEST(ResolveTest, HostsFileAndAddressLiteralsNeedNoDns) {
  Files files;
  files.hosts =
      "# the test's hosts file, without localhost\n"
      "192.0.2.10 panel.hosts.test alias.hosts.test\n"
      "127.0.0.5\tloop.hosts.test # a comment\n"
      "2001:db8::10 v6.hosts.test\n";
  files.resolv_conf = "nameserver 127.0.0.1\noptions timeout:5 attempts:1\n";
  const struct {
    const char* host;
    std::uint16_t port;
    std::vector<std::string> want;  // "localhost": see below
  } cases[] = {
      {"panel.hosts.test", 443, {"192.0.2.10:443"}},
      {"Panel.Hosts.TEST", 443, {"192.0.2.10:443"}},
      {"alias.hosts.test", 8443, {"192.0.2.10:8443"}},
      {"loop.hosts.test", 9, {"127.0.0.5:9"}},
      {"v6.hosts.test", 443, {"[2001:db8::10]:443"}},
      {"localhost", 9, {}},
      {"192.0.2.7", 8443, {"192.0.2.7:8443"}},
      {"2001:db8::7", 443, {"[2001:db8::7]:443"}},
      {"127.0.0.1", 80, {"127.0.0.1:80"}},
      {"::1", 80, {"[::1]:80"}},
  };
  Zones zones;
  zones.others = Silent();
  const auto report = RunInTestNetwork(files, zones, [&](const ChildScope& c) {
    c.report["ipv6"] = HasIpv6Loopback();
    json::array results;
    for (const auto& tc : cases) results.push_back(Describe(Lookup(tc.host, tc.port), c.dns));
    c.report["results"] = std::move(results);
  });
  if (!report) return;
  // Both loopback addresses, IPv6 first where the namespace has it (see the next test).
  const std::vector<std::string> localhost =
      report->at("ipv6").as_bool() ? std::vector<std::string>{"[::1]:9", "127.0.0.1:9"}
                                   : std::vector<std::string>{"127.0.0.1:9", "[::1]:9"};
  const auto& results = report->at("results").as_array();
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Outcome r = OutcomeOf(results[i]);
    const std::string label = cases[i].host;
    EXPECT_EQ(r.error, std::nullopt) << label;
    EXPECT_EQ(r.endpoints, label == "localhost" ? localhost : cases[i].want) << label;
    EXPECT_EQ(r.asked, std::vector<std::string>{}) << label << ": no question may go out";
    EXPECT_LT(r.seconds, 1.0) << label;
    ExpectNothingLeft(r, label);
  }
}

// DNS answers of both families come back in the default order of RFC 6724: among destinations
// the host can reach IPv6 before IPv4, and any it cannot reach (no route to 2001:db8::/32 here)
// last; within one family, in the server's order.
TEST(ResolveTest, DnsAnswersComeInPreferenceOrder) {
  Zones zones;
  zones.names = {
      {"v4.test", Addresses({"127.0.0.2"})},
      {"v6.test", Addresses({}, {"::1"})},
      {"both.test", Addresses({"127.0.0.2"}, {"::1"})},
      {"far6.test", Addresses({"127.0.0.2"}, {"2001:db8::1"})},
      {"many.test", Addresses({"127.0.0.3", "127.0.0.2", "127.0.0.4"})},
  };
  const std::vector<std::string> hosts = {"v4.test", "v6.test", "both.test", "far6.test",
                                          "many.test"};
  const auto report = RunInTestNetwork(Files{}, zones, [&](const ChildScope& c) {
    c.report["ipv6"] = HasIpv6Loopback();
    json::array results;
    for (const auto& host : hosts) results.push_back(Describe(Lookup(host, 8443), c.dns));
    c.report["results"] = std::move(results);
  });
  if (!report) return;
  const bool ipv6 = report->at("ipv6").as_bool();
  const std::map<std::string, std::vector<std::string>> want = {
      {"v4.test", {"127.0.0.2:8443"}},
      {"v6.test", {"[::1]:8443"}},
      {"both.test", ipv6 ? std::vector<std::string>{"[::1]:8443", "127.0.0.2:8443"}
                         : std::vector<std::string>{"127.0.0.2:8443", "[::1]:8443"}},
      {"far6.test", {"127.0.0.2:8443", "[2001:db8::1]:8443"}},
      {"many.test", {"127.0.0.3:8443", "127.0.0.2:8443", "127.0.0.4:8443"}},
  };
  const auto& results = report->at("results").as_array();
  ASSERT_EQ(results.size(), hosts.size());
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    const Outcome r = OutcomeOf(results[i]);
    EXPECT_EQ(r.error, std::nullopt) << hosts[i];
    EXPECT_EQ(r.endpoints, want.at(hosts[i])) << hosts[i] << (ipv6 ? "" : " (no IPv6 loopback)");
    std::vector<std::string> asked = r.asked;
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{hosts[i] + " A", hosts[i] + " AAAA"})) << hosts[i];
    ExpectNothingLeft(r, hosts[i]);
  }
}

// resolv.conf's search list and ndots decide which names are asked, in which order; the
// environment's RES_OPTIONS and LOCALDOMAIN override the file, as for the C library.
TEST(ResolveTest, SearchListAndNdotsFromResolvConf) {
  Zones zones;
  zones.names = {
      {"panel.corp.test", Addresses({"127.0.0.7"})},
      {"db.sub", Addresses({"127.0.0.8"})},
      {"db.sub.corp.test", Addresses({"127.0.0.9"})},
      {"svc.b.test", Addresses({"127.0.0.10"})},
  };
  const struct {
    const char* name;
    const char* resolv_conf;
    const char* host;
    std::vector<std::pair<const char*, const char*>> env;
    const char* found;  // nullptr: not found
    std::vector<std::string> asked;
  } cases[] = {
      {"a short name through the search domain",
       "search corp.test\noptions ndots:1\n",
       "panel",
       {},
       "127.0.0.7:443",
       {"panel.corp.test"}},
      {"as written first when it has ndots dots",
       "search corp.test\noptions ndots:1\n",
       "db.sub",
       {},
       "127.0.0.8:443",
       {"db.sub"}},
      {"the search domain first below ndots dots",
       "search corp.test\noptions ndots:2\n",
       "db.sub",
       {},
       "127.0.0.9:443",
       {"db.sub.corp.test"}},
      {"the next search domain after a miss",
       "search a.test b.test\n",
       "svc",
       {},
       "127.0.0.10:443",
       {"svc.a.test", "svc.b.test"}},
      {"a domain line as a one-entry search list",
       "domain corp.test\n",
       "panel",
       {},
       "127.0.0.7:443",
       {"panel.corp.test"}},
      {"a final dot: the name as written only",
       "search corp.test\n",
       "panel.corp.test.",
       {},
       "127.0.0.7:443",
       {"panel.corp.test"}},
      {"a final dot keeps a short name short",
       "search corp.test\n",
       "panel.",
       {},
       nullptr,
       {"panel"}},
      {"every candidate missed",
       "search corp.test\n",
       "nowhere",
       {},
       nullptr,
       {"nowhere.corp.test", "nowhere"}},
      {"RES_OPTIONS overrides ndots",
       "search corp.test\noptions ndots:1\n",
       "db.sub",
       {{"RES_OPTIONS", "ndots:2"}},
       "127.0.0.9:443",
       {"db.sub.corp.test"}},
      {"LOCALDOMAIN overrides the search list",
       "search a.test\n",
       "svc",
       {{"LOCALDOMAIN", "b.test"}},
       "127.0.0.10:443",
       {"svc.b.test"}},
  };
  const auto report = RunInTestNetwork(Files{}, zones, [&](const ChildScope& c) {
    json::array results;
    for (const auto& tc : cases) {
      c.SetResolvConf(std::string("nameserver 127.0.0.1\n") + tc.resolv_conf);
      for (const auto& [k, v] : tc.env) ::setenv(k, v, 1);
      results.push_back(Describe(Lookup(tc.host), c.dns));
      for (const auto& [k, v] : tc.env) ::unsetenv(k);
    }
    c.report["results"] = std::move(results);
  });
  if (!report) return;
  const auto& results = report->at("results").as_array();
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    const Outcome r = OutcomeOf(results[i]);
    if (tc.found != nullptr) {
      EXPECT_EQ(r.error, std::nullopt) << tc.name;
      EXPECT_EQ(r.endpoints, std::vector<std::string>{tc.found}) << tc.name;
    } else {
      EXPECT_EQ(r.error, "looking up the name: Domain name not found") << tc.name;
    }
    EXPECT_EQ(NamesAsked(r), tc.asked) << tc.name;
    ExpectNothingLeft(r, tc.name);
  }
}

// A failed lookup says why in c-ares's words, and a server that is silent or absent ends it
// within the time resolv.conf (or RES_OPTIONS) allows: "timeout:N" seconds for the first round,
// doubled for each further one of "attempts:N". A server that fails or refuses the query counts
// as one that could not be reached.
TEST(ResolveTest, FailuresCarryTheResolversReason) {
  Zones zones;
  zones.names = {
      {"nodata.test", Addresses({})},
      {"servfail.test", Code(kServFail)},
      {"refused.test", Code(kRefused)},
      {"silent.test", Silent()},
  };
  const char* const quick = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  // c-ares 1.18 (Debian 12) gives a server's failure or refusal as not reaching any server;
  // later ones (1.34 on Debian 13) name the answer. Releases in between were not tried.
  constexpr bool kAresAfter118 = ARES_VERSION > 0x0112ff;
  const char* const servfail = kAresAfter118
                                   ? "looking up the name: DNS server returned general failure"
                                   : "looking up the name: Could not contact DNS servers";
  const char* const refused = kAresAfter118 ? "looking up the name: DNS server refused query"
                                            : "looking up the name: Could not contact DNS servers";
  // From the second round on, later c-ares shortens each round's doubled time-out by up to a
  // half at random, so two rounds of 1 s and 2 s may take from 2 s to 3 s.
  const double two_rounds_at_least = kAresAfter118 ? 1.9 : 2.9;
  const struct {
    const char* name;
    const char* resolv_conf;
    const char* res_options;  // RES_OPTIONS, when set
    const char* host;
    const char* error;
    double min_seconds, max_seconds;
  } cases[] = {
      {"no such name", quick, nullptr, "missing.test", "looking up the name: Domain name not found",
       0, 1},
      {"a name without addresses", quick, nullptr, "nodata.test",
       "looking up the name: DNS server returned answer with no data", 0, 1},
      {"server failure", quick, nullptr, "servfail.test", servfail, 0, 1},
      {"refused", quick, nullptr, "refused.test", refused, 0, 1},
      {"a server that never answers, one round of 1 s", quick, nullptr, "silent.test",
       "looking up the name: Timeout while contacting DNS servers", 0.9, 2.5},
      {"a server that never answers, rounds of 1 s and 2 s",
       "nameserver 127.0.0.1\noptions timeout:1 attempts:2\n", nullptr, "silent.test",
       "looking up the name: Timeout while contacting DNS servers", two_rounds_at_least, 4.5},
      {"RES_OPTIONS over the file", "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n",
       "attempts:1 timeout:1", "silent.test",
       "looking up the name: Timeout while contacting DNS servers", 0.9, 2.5},
      // Over c-ares's default rounds: with one round, the refusal can be taken by the second
      // query's send and leave the first to its time-out.
      {"no server listening", "nameserver 127.0.0.53\n", nullptr, "panel.test",
       "looking up the name: Could not contact DNS servers", 0, 2},
  };
  const auto report = RunInTestNetwork(Files{}, zones, [&](const ChildScope& c) {
    json::array results;
    for (const auto& tc : cases) {
      c.SetResolvConf(tc.resolv_conf);
      if (tc.res_options != nullptr) ::setenv("RES_OPTIONS", tc.res_options, 1);
      results.push_back(Describe(Lookup(tc.host), c.dns));
      ::unsetenv("RES_OPTIONS");
    }
    c.report["results"] = std::move(results);
  });
  if (!report) return;
  const auto& results = report->at("results").as_array();
  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    const Outcome r = OutcomeOf(results[i]);
    EXPECT_EQ(r.error, tc.error) << tc.name;
    EXPECT_FALSE(r.canceled || r.expired) << tc.name;
    EXPECT_GE(r.seconds, tc.min_seconds) << tc.name;
    EXPECT_LE(r.seconds, tc.max_seconds) << tc.name;
    ExpectNothingLeft(r, tc.name);
  }
}

// However it is cut short, a lookup returns at once as cancelled, and closes what it opened. The
// server never answers and would let the lookup run for 10 s.
TEST(ResolveTest, ACancelOrATimeLimitEndsTheLookupAtOnce) {
  Zones zones;
  zones.others = Silent();
  Files files;
  files.resolv_conf = "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n";
  constexpr auto kLimit = 300ms;
  const struct {
    const char* name;
    Lookup lookup;
    bool expired;  // else cancelled
    bool asked;
  } cases[] = {
      {"cancelled while the question is out",
       [] {
         Lookup l("panel.test");
         l.cancel_once_asked = true;
         return l;
       }(),
       false, true},
      {"cancelled under a time limit",
       [] {
         Lookup l("panel.test");
         l.limit = 60s;
         l.cancel_once_asked = true;
         return l;
       }(),
       false, true},
      {"its time limit passes meanwhile",
       [&] {
         Lookup l("panel.test");
         l.limit = kLimit;
         return l;
       }(),
       true, true},
      {"cancelled before the call",
       [] {
         Lookup l("panel.test");
         l.cancel_before = true;
         return l;
       }(),
       false, false},
  };
  const auto report = RunInTestNetwork(files, zones, [&](const ChildScope& c) {
    json::array results;
    for (const auto& tc : cases) results.push_back(Describe(tc.lookup, c.dns));
    c.report["results"] = std::move(results);
  });
  if (!report) return;
  const auto& results = report->at("results").as_array();
  ASSERT_EQ(results.size(), std::size(cases));
  const double limit = std::chrono::duration<double>(kLimit).count();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& tc = cases[i];
    const Outcome r = OutcomeOf(results[i]);
    EXPECT_EQ(r.error, "context canceled") << tc.name;
    EXPECT_TRUE(r.canceled) << tc.name;
    EXPECT_EQ(r.expired, tc.expired) << tc.name;
    EXPECT_EQ(!r.asked.empty(), tc.asked) << tc.name;
    if (tc.lookup.cancel_once_asked) {
      ASSERT_TRUE(r.seconds_after_action) << tc.name;
      EXPECT_LT(*r.seconds_after_action, 0.2) << tc.name << ": returned late after the cancel";
    } else if (tc.expired) {
      EXPECT_GE(r.seconds, limit) << tc.name;
      EXPECT_LT(r.seconds, limit + 0.5) << tc.name;
    } else {
      EXPECT_LT(r.seconds, 0.2) << tc.name;
    }
    ExpectNothingLeft(r, tc.name);
  }
}

// Lookups run on the loop: several at once, each waiting a while for its answer, and the process
// has no more threads while they run or after them than before.
TEST(ResolveTest, LookupsRunOnTheLoopWithoutAThread) {
  Zones zones;
  zones.names = {
      {"one.test", Delayed(Addresses({"127.0.0.11"}), 150ms)},
      {"two.test", Delayed(Addresses({"127.0.0.12"}), 150ms)},
      {"three.test", Delayed(Addresses({}, {"::1"}), 150ms)},
  };
  const auto report = RunInTestNetwork(Files{}, zones, [&](const ChildScope& c) {
    const int threads_before = Threads();
    const int sockets_before = Sockets();
    int most_threads = 0;
    std::size_t most_asked = 0;
    json::array found;
    testing::Await(
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          auto [a, b, d] = co_await (Resolve("one.test", 1) && Resolve("two.test", 2) &&
                                     Resolve("three.test", 3));
          for (const auto* r : {&a, &b, &d}) {
            std::ostringstream text;
            if (*r && r->value().size() == 1) {
              text << r->value().front();
            } else {
              text << (*r ? "several endpoints" : r->error().text());
            }
            found.emplace_back(text.str());
          }
        }(),
        [&]() -> asio::awaitable<void> {
          // Looks every few milliseconds while the questions are out.
          co_await testing::Eventually(
              [&] {
                most_threads = std::max(most_threads, Threads());
                most_asked = std::max(most_asked, c.dns.QueryCount());
                return false;
              },
              10s);
        }());
    c.report["found"] = std::move(found);
    c.report["threads"] = json::array{threads_before, most_threads, Threads()};
    c.report["sockets"] = json::array{sockets_before, Sockets()};
    c.report["most_asked"] = most_asked;
  });
  if (!report) return;
  EXPECT_EQ(json::serialize(report->at("found")), R"(["127.0.0.11:1","127.0.0.12:2","[::1]:3"])");
  const auto& threads = report->at("threads").as_array();
  EXPECT_EQ(threads[1], threads[0]) << "the most threads seen while the lookups ran";
  EXPECT_EQ(threads[2], threads[0]) << "threads after the lookups";
  const auto& sockets = report->at("sockets").as_array();
  EXPECT_EQ(sockets[1], sockets[0]) << "sockets left open";
  EXPECT_GT(report->at("most_asked").to_number<std::uint64_t>(), 0u)
      << "the lookups were never seen in flight";
}

}  // namespace
}  // namespace orwen::net

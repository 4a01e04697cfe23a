#include "net/internal/resolve.hpp"

#include <ares.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/env.hpp"
#include "base/file.hpp"
#include "base/ip.hpp"
#include "base/text.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/errors.hpp"
#include "runtime/wakeup.hpp"

namespace orwen::net {

namespace asio = boost::asio;
namespace ip = asio::ip;
using base::Fail;
using base::Result;
using Endpoints = std::vector<ip::tcp::endpoint>;

namespace {

constexpr const char* kResolvConf = "/etc/resolv.conf";
// The C library's bounds (RES_MAXRETRANS, RES_MAXRETRY); below 1 a lookup could not be made.
constexpr int kMaxTimeoutSeconds = 30;
constexpr int kMaxAttempts = 5;

// The number at the start of `s`, as atoi reads it there: 0 when there is none, saturating.
int LeadingNumber(std::string_view s) {
  int n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') break;
    n = std::min(n * 10 + (c - '0'), 1000000);
  }
  return n;
}

void ApplyRetryOptions(std::string_view words, DnsRetry& retry) {
  constexpr std::string_view kTimeout = "timeout:";
  constexpr std::string_view kAttempts = "attempts:";
  while (!words.empty()) {
    const std::size_t start = words.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) break;
    words.remove_prefix(start);
    const std::string_view word = words.substr(0, words.find_first_of(" \t\r"));
    words.remove_prefix(word.size());
    if (word.substr(0, kTimeout.size()) == kTimeout) {
      const int seconds =
          std::clamp(LeadingNumber(word.substr(kTimeout.size())), 1, kMaxTimeoutSeconds);
      retry.timeout_ms = seconds * 1000;
    } else if (word.substr(0, kAttempts.size()) == kAttempts) {
      retry.attempts = std::clamp(LeadingNumber(word.substr(kAttempts.size())), 1, kMaxAttempts);
    }
  }
}

// c-ares keeps process-wide state that must be set up once before the first channel.
int InitAres() {
  static const int kStatus = ares_library_init(ARES_LIB_INIT_ALL);
  return kStatus;
}

ip::tcp::endpoint EndpointOf(const base::IpAddress& a, std::uint16_t port) {
  if (a.v4) {
    ip::address_v4::bytes_type b;
    std::copy_n(a.bytes.begin(), b.size(), b.begin());
    return {ip::address_v4(b), port};
  }
  ip::address_v6::bytes_type b;
  std::copy_n(a.bytes.begin(), b.size(), b.begin());
  return {ip::address_v6(b), port};
}

// One lookup: a c-ares channel whose sockets and timeouts are driven by the loop. c-ares says
// which of its sockets it wants to read or write (SocketState); each is watched with an Asio
// descriptor that does not own it, and each readiness, like each of c-ares's timeouts, is handed
// back with ares_process_fd. Everything runs on the loop, inside the calls of this class.
class Lookup {
 public:
  explicit Lookup(const asio::any_io_executor& ex) : ex_(ex), timeouts_(ex), answered_(ex) {}
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  ~Lookup() {
    // Ends a query still running (its callback then reports ARES_EDESTRUCTION) and closes the
    // sockets, after telling SocketState so; no watch outlives this.
    if (channel_ != nullptr) ares_destroy(channel_);
    for (auto& [fd, w] : watches_) Forget(*w);
    *alive_ = false;
  }

  // Starts looking up `host`; false (with the status set) when no channel could be made.
  bool Start(const std::string& host, std::uint16_t port) {
    if (const int s = InitAres(); s != ARES_SUCCESS) return Finish(s);
    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    options.sock_state_cb = &Lookup::SocketState;
    options.sock_state_cb_data = this;
    // resolv.conf's timeout and attempts, which c-ares 1.18 does not read itself (a missing or
    // unreadable file says nothing, as for c-ares).
    const base::Result<std::string> conf = base::ReadFile(kResolvConf);
    const DnsRetry retry =
        ParseDnsRetry(conf ? std::string_view(*conf) : "", base::ProcessEnv("RES_OPTIONS"));
    if (retry.timeout_ms) {
      options.timeout = *retry.timeout_ms;
      mask |= ARES_OPT_TIMEOUTMS;
    }
    if (retry.attempts) {
      options.tries = *retry.attempts;
      mask |= ARES_OPT_TRIES;
    }
    if (const int s = ares_init_options(&channel_, &options, mask); s != ARES_SUCCESS) {
      channel_ = nullptr;
      return Finish(s);
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_NUMERICSERV;
    const std::string service = std::to_string(port);
    ares_getaddrinfo(channel_, host.c_str(), service.c_str(), &hints, &Lookup::Answered, this);
    ArmTimeouts();
    return true;
  }

  // Ends the lookup now: its callback runs at once with ARES_ECANCELLED.
  void Cancel() {
    if (channel_ != nullptr && !done_) ares_cancel(channel_);
  }

  bool done() const { return done_; }
  int status() const { return status_; }
  Endpoints TakeEndpoints() { return std::move(endpoints_); }

  // Sleeps until the lookup is done (answered or failed): true; or until the awaiting
  // coroutine is cancelled: false, with the lookup still running.
  asio::awaitable<bool> Wait() {
    if (done_) co_return true;
    // Completes when Finish notifies, or with operation_aborted on a cancellation.
    co_await answered_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return done_;
  }

 private:
  struct Watch {
    explicit Watch(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
    asio::posix::stream_descriptor descriptor;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;  // a wait is armed
    bool gone = false;                      // c-ares closed the socket, or the lookup ended
  };

  static void SocketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto& self = *static_cast<Lookup*>(data);
    const auto it = self.watches_.find(fd);
    if (readable == 0 && writable == 0) {
      if (it != self.watches_.end()) {
        self.Forget(*it->second);
        self.watches_.erase(it);
      }
      return;
    }
    std::shared_ptr<Watch> w;
    if (it == self.watches_.end()) {
      w = std::make_shared<Watch>(self.ex_, fd);
      self.watches_.emplace(fd, w);
    } else {
      w = it->second;
    }
    w->want_read = readable != 0;
    w->want_write = writable != 0;
    self.Arm(w);
  }

  // The descriptor does not own the socket: c-ares closes it, right after this.
  static void Forget(Watch& w) {
    w.gone = true;
    w.descriptor.release();  // its pending waits end with operation_aborted
  }

  void Arm(const std::shared_ptr<Watch>& w) {
    if (w->want_read && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                               [this, w, alive = alive_](const boost::system::error_code& ec) {
                                 w->reading = false;
                                 if (ec || w->gone || !*alive) return;
                                 Ready(w, true);
                               });
    }
    if (w->want_write && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                               [this, w, alive = alive_](const boost::system::error_code& ec) {
                                 w->writing = false;
                                 if (ec || w->gone || !*alive) return;
                                 Ready(w, false);
                               });
    }
  }

  void Ready(const std::shared_ptr<Watch>& w, bool readable) {
    const int fd = w->descriptor.native_handle();
    ares_process_fd(channel_, readable ? fd : ARES_SOCKET_BAD, readable ? ARES_SOCKET_BAD : fd);
    if (!w->gone) Arm(w);
    ArmTimeouts();
  }

  // c-ares's next timeout (a query to retry or give up on), as a timer of the loop.
  void ArmTimeouts() {
    if (done_ || channel_ == nullptr) return;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) return;
    timeouts_.expires_after(std::chrono::seconds(tv.tv_sec) +
                            std::chrono::microseconds(tv.tv_usec));
    timeouts_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
      if (ec || !*alive || done_) return;
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      ArmTimeouts();
    });
  }

  static void Answered(void* data, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto& self = *static_cast<Lookup*>(data);
    if (status == ARES_SUCCESS && result != nullptr) {
      for (const ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
        ip::tcp::endpoint e;
        if (n->ai_addr != nullptr && n->ai_addrlen <= e.capacity()) {
          std::memcpy(e.data(), n->ai_addr, n->ai_addrlen);
          e.resize(n->ai_addrlen);
          self.endpoints_.push_back(e);
        }
      }
    }
    if (result != nullptr) ares_freeaddrinfo(result);
    self.Finish(status);
  }

  bool Finish(int status) {
    done_ = true;
    status_ = status;
    timeouts_.cancel();
    answered_.Notify();
    return status == ARES_SUCCESS;
  }

  asio::any_io_executor ex_;
  ares_channel channel_ = nullptr;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  asio::steady_timer timeouts_;
  runtime::Wakeup answered_;
  // Handlers still queued when the lookup is gone find this false and touch nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool done_ = false;
  int status_ = ARES_SUCCESS;
  Endpoints endpoints_;
};

}  // namespace

DnsRetry ParseDnsRetry(std::string_view resolv_conf, std::string_view res_options) {
  DnsRetry retry;
  constexpr std::string_view kOptions = "options";
  for (const std::string_view line : base::SplitAll(resolv_conf, '\n')) {
    // As the C library matches it: the keyword at the start of the line, then a blank.
    if (line.size() > kOptions.size() && line.substr(0, kOptions.size()) == kOptions &&
        (line[kOptions.size()] == ' ' || line[kOptions.size()] == '\t')) {
      ApplyRetryOptions(line.substr(kOptions.size()), retry);
    }
  }
  ApplyRetryOptions(res_options, retry);
  return retry;
}

asio::awaitable<Result<Endpoints>> Resolve(std::string host, std::uint16_t port) {
  if (const Result<base::IpAddress> literal = base::ParseIp(host)) {
    co_return Endpoints{EndpointOf(*literal, port)};
  }
  co_await asio::this_coro::throw_if_cancelled(false);
  if (co_await runtime::Cancelled()) co_return Fail(runtime::kErrCanceled);
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  Lookup lookup(ex);
  if (lookup.Start(host, port)) {
    const bool answered = co_await lookup.Wait();
    if (!answered) {
      // Cancelled: the lookup ends here, and its sockets with it.
      lookup.Cancel();
      co_return Fail(runtime::kErrCanceled);
    }
  }
  if (lookup.status() != ARES_SUCCESS) {
    co_return Fail(std::string("looking up the name: ") + ares_strerror(lookup.status()));
  }
  Endpoints found = lookup.TakeEndpoints();
  if (found.empty()) co_return Fail("looking up the name: no address for the name");
  co_return found;
}

}  // namespace orwen::net

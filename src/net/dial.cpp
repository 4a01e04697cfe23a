#include "net/internal/dial.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orwen::net {

namespace asio = boost::asio;
namespace ip = asio::ip;
using base::Error;
using base::Fail;
using base::Result;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// "192.0.2.7:443", "[2001:db8::2]:443".
std::string AddressText(const ip::tcp::endpoint& e) {
  const bool v6 = e.address().is_v6();
  std::string text;
  if (v6) text += '[';
  text += e.address().to_string();
  if (v6) text += ']';
  text += ':';
  text += std::to_string(e.port());
  return text;
}

std::string Reason(const Attempt& a) { return a.error ? a.error->message() : "no answer"; }

// The attempts of one dial. Each runs as a coroutine of its own that keeps this alive, so an
// attempt ended by the race (or still finishing when the race is over) never outlives what it
// writes to. Everything happens on the loop of the dial.
class Race : public std::enable_shared_from_this<Race> {
 public:
  // Outcomes are handed over in a channel with room for every attempt, so an attempt that ends
  // after the race is over never waits.
  using Outcomes = asio::experimental::channel<void(error_code, std::size_t)>;

  Race(const asio::any_io_executor& ex, std::vector<ip::tcp::endpoint> endpoints,
       ConnectOne connect)
      : outcomes(ex, endpoints.size()), ex_(ex), connect_(std::move(connect)) {
    for (ip::tcp::endpoint& e : endpoints) {
      attempts.push_back(Attempt{std::move(e), std::nullopt});
      sockets_.emplace_back(ex);
      stops_.push_back(std::make_unique<asio::cancellation_signal>());
    }
  }

  std::size_t size() const { return attempts.size(); }
  std::size_t started() const { return started_; }

  // Starts the next attempt; its outcome lands in `attempts` and its index in `outcomes`.
  void StartNext() {
    const std::size_t i = started_++;
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), i]() -> asio::awaitable<error_code> {
          co_return co_await self->connect_(self->sockets_[i], self->attempts[i].endpoint);
        },
        asio::bind_cancellation_slot(
            stops_[i]->slot(),
            [self = shared_from_this(), i](const std::exception_ptr& e, error_code ec) {
              self->attempts[i].error = e ? error_code(asio::error::fault) : ec;
              self->outcomes.try_send(error_code{}, i);
            }));
  }

  // Ends every attempt still pending and closes every socket but the winner's (`keep`, or none).
  void StopAll(std::optional<std::size_t> keep) {
    for (std::size_t i = 0; i < started_; ++i) {
      if (i == keep) continue;
      if (!attempts[i].error) stops_[i]->emit(asio::cancellation_type::terminal);
      error_code ignored;
      sockets_[i].close(ignored);
    }
  }

  ip::tcp::socket TakeSocket(std::size_t i) { return std::move(sockets_[i]); }

  Outcomes outcomes;
  std::vector<Attempt> attempts;

 private:
  asio::any_io_executor ex_;
  ConnectOne connect_;
  std::vector<ip::tcp::socket> sockets_;
  // A signal must stay where its slot was handed out: these never move.
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops_;
  std::size_t started_ = 0;
};

bool Cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

std::vector<ip::tcp::endpoint> InterleaveFamilies(std::vector<ip::tcp::endpoint> sorted) {
  if (sorted.empty()) return sorted;
  const bool first_v6 = sorted.front().address().is_v6();
  std::vector<ip::tcp::endpoint> first_family, other_family;
  for (ip::tcp::endpoint& e : sorted) {
    (e.address().is_v6() == first_v6 ? first_family : other_family).push_back(std::move(e));
  }
  std::vector<ip::tcp::endpoint> order;
  order.reserve(first_family.size() + other_family.size());
  for (std::size_t i = 0; i < first_family.size() || i < other_family.size(); ++i) {
    if (i < first_family.size()) order.push_back(std::move(first_family[i]));
    if (i < other_family.size()) order.push_back(std::move(other_family[i]));
  }
  return order;
}

std::string DescribeAttempts(std::span<const Attempt> attempts) {
  if (attempts.size() == 1) return Reason(attempts.front());
  std::string text;
  for (const Attempt& a : attempts) {
    if (!text.empty()) text += "; ";
    text += AddressText(a.endpoint) + ": " + Reason(a);
  }
  return text;
}

asio::awaitable<error_code> ConnectSocket(ip::tcp::socket& socket, ip::tcp::endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, kAwait);
  co_return ec;
}

asio::awaitable<Result<Dialed>> ConnectFirst(std::vector<ip::tcp::endpoint> endpoints,
                                             ConnectOne connect,
                                             std::chrono::steady_clock::duration attempt_delay) {
  if (endpoints.empty()) co_return Fail("no address to connect to");
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
  auto race =
      std::make_shared<Race>(ex, InterleaveFamilies(std::move(endpoints)), std::move(connect));
  // When the next attempt starts unless one fails first.
  asio::steady_timer stagger(ex);
  std::size_t pending = 0;
  const auto start_next = [&] {
    race->StartNext();
    ++pending;
    stagger.expires_after(attempt_delay);
  };
  start_next();

  // Every wait below ends at once on the caller's cancellation, and nothing is awaited after
  // it has been seen (a coroutine throws when it awaits once it has been cancelled).
  while (true) {
    std::optional<std::size_t> finished;
    if (race->started() < race->size()) {
      // The group hands over the outcome even when the stagger's time came in the same turn of
      // the loop, so no outcome is ever dropped.
      auto [order, received, index, waited] =
          co_await asio::experimental::make_parallel_group(
              race->outcomes.async_receive(asio::deferred), stagger.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      std::ignore = order;
      if (Cancelled(cancel)) break;
      if (!received) {
        finished = index;
      } else if (!waited) {
        start_next();
        continue;
      }
    } else {
      auto [received, index] = co_await race->outcomes.async_receive(kAwait);
      if (Cancelled(cancel)) break;
      if (!received) finished = index;
    }
    if (!finished) continue;
    --pending;
    const Attempt& done = race->attempts[*finished];
    if (!*done.error) {
      race->StopAll(*finished);
      co_return Dialed{race->TakeSocket(*finished), done.endpoint};
    }
    if (race->started() < race->size()) {
      start_next();
    } else if (pending == 0) {
      const std::span<const Attempt> made(race->attempts);
      co_return Fail(Error(DescribeAttempts(made), std::error_code(*made.front().error)));
    }
  }
  race->StopAll(std::nullopt);
  const std::span<const Attempt> made(race->attempts.data(), race->started());
  co_return Fail(
      Error(DescribeAttempts(made), std::make_error_code(std::errc::operation_canceled)));
}

asio::awaitable<base::Status> ConnectFirstInto(ip::tcp::socket& socket,
                                               std::vector<ip::tcp::endpoint> endpoints) {
  // Made before it is awaited, so that no temporary of the call lives across the wait.
  asio::awaitable<Result<Dialed>> race =
      ConnectFirst(std::move(endpoints), ConnectSocket, kAttemptDelay);
  Result<Dialed> first = co_await std::move(race);
  if (!first) co_return Fail(first.error());
  socket = std::move(first->socket);
  co_return base::Status{};
}

}  // namespace orwen::net

#include "transport/internal/sample_slot.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/scope_exit.hpp"

namespace orwen::transport {

namespace asio = boost::asio;

void SampleSlot::Put(protocol::Metrics m) {
  item_ = std::move(m);
  if (waiter_ != nullptr) waiter_->cancel();
}

std::optional<protocol::Metrics> SampleSlot::Take() { return std::exchange(item_, std::nullopt); }

asio::awaitable<std::optional<protocol::Metrics>> SampleSlot::Next() {
  if (item_) co_return Take();
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  waiter_ = &timer;
  const base::ScopeExit forget([this] { waiter_ = nullptr; });
  // Ends when Put cancels the timer, or when the session cancels this wait; then a sample that
  // came meanwhile stays for the next session.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  co_return Take();
}

}  // namespace orwen::transport

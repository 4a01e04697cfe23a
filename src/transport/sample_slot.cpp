#include "transport/internal/sample_slot.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/scope_exit.hpp"

namespace orwen::transport {

namespace asio = boost::asio;

void SampleSlot::Put(protocol::Metrics m) {
  item_ = std::move(m);
  if (waiter_ != nullptr) waiter_->Notify();
}

std::optional<protocol::Metrics> SampleSlot::Take() { return std::exchange(item_, std::nullopt); }

asio::awaitable<std::optional<protocol::Metrics>> SampleSlot::Next() {
  if (item_) co_return Take();
  runtime::Wakeup put(co_await asio::this_coro::executor);
  waiter_ = &put;
  const base::ScopeExit forget([this] { waiter_ = nullptr; });
  // Ends when Put notifies, or when the session cancels this wait; then a sample that came
  // meanwhile stays for the next session.
  const auto [ec] = co_await put.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return Take();
}

}  // namespace orwen::transport

#pragma once
// How the runtime's waits learn that a context was cancelled: a callback registered on the
// context, run by the Cancel that ends it (on the loop, like every use of a context). Only the
// waits of this module use it; code above them awaits SleepUntil or holds a DoneWatch.

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/context.hpp"

namespace orwen::runtime::internal {

// Keeps a callback registered while it lives; destroying it unregisters the callback.
class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&&) noexcept;
  CancelHook& operator=(CancelHook&&) noexcept;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook();
  void Reset();

 private:
  friend struct ContextHooks;
  std::weak_ptr<Context::State> state_;
  std::uint64_t id_ = 0;
};

struct ContextHooks {
  // Runs `fn` once when `ctx` is cancelled (directly or through its parent), inside that
  // Cancel, or at once when that has already happened. A deadline passing does not run it.
  // `fn` must not block.
  [[nodiscard]] static CancelHook OnCancel(const Context& ctx, std::function<void()> fn);
};

}  // namespace orwen::runtime::internal

#include "runtime/source_runner.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/file.hpp"
#include "base/scope_exit.hpp"
#include "runtime/internal/context_hooks.hpp"

namespace orwen::runtime {

namespace asio = boost::asio;
using base::MonoTime;
using Steady = std::chrono::steady_clock;

struct SourceRunner::Worker {
  std::thread thread;
  bool busy = false;   // inside a call
  bool ended = false;  // has left Work(); its thread can be joined at once
};

struct SourceRunner::Batch {
  explicit Batch(std::vector<std::shared_ptr<BlockingCall>> c) : calls(std::move(c)) {}
  std::vector<std::shared_ptr<BlockingCall>> calls;
  std::size_t next = 0;      // the next call no thread has taken yet (under the lock)
  std::size_t returned = 0;  // calls that have returned (under the lock)
  // Set by the thread that returned the last call, before it rings the doorbell; read by the
  // waiting coroutine without the lock.
  std::atomic<bool> complete{false};
};

// The waiting coroutine's side of a batch, on the loop: the timer it sleeps on (its deadline,
// the next slow-call check), and its own watch on the doorbell, which ends that sleep when a
// batch completes. Handlers hold it weakly: one may run after the wait is over.
struct SourceRunner::LoopWake {
  LoopWake(const asio::any_io_executor& ex, int bell_fd) : timer(ex), bell(ex) {
    boost::system::error_code ignored;
    if (bell_fd >= 0) bell.assign(bell_fd, ignored);
  }
  asio::steady_timer timer;
  asio::posix::stream_descriptor bell;  // a duplicate of the doorbell, closed with this
  bool rang = false;                    // the doorbell rang since it was last emptied
};

struct SourceRunner::Shared {
  // How the runner's threads wake the loop: an eventfd the waiting coroutines watch, written
  // once a batch is complete. Writing it takes no lock and touches nothing of the loop's (an
  // Asio post would take the io_context's lock, which the loop thread, woken by it, would then
  // find held and sleep on once more). It lives as long as this state, which every thread
  // keeps, so a thread that rings it late rings nothing that has gone.
  base::UniqueFd bell{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  mutable std::mutex mu;                     // guards everything below and every batch
  std::condition_variable work;              // a call is waiting, or the runner stops
  std::condition_variable call_returned;     // a thread left a call (waited on at the stop)
  std::deque<std::shared_ptr<Batch>> queue;  // batches with calls no thread has taken yet
  std::vector<std::shared_ptr<Worker>> workers;
  std::size_t idle = 0;  // threads waiting for work
  bool stop = false;
};

SourceRunner::SourceRunner(base::Duration slow_call)
    : slow_call_(slow_call), shared_(std::make_shared<Shared>()) {}

SourceRunner::~SourceRunner() {
  std::unique_lock lock(shared_->mu);
  shared_->stop = true;
  shared_->queue.clear();
  shared_->work.notify_all();
  // A sample in progress at the stop returns within microseconds; give it that, so that the
  // normal stop joins every thread.
  const auto busy = [&] {
    return std::any_of(shared_->workers.begin(), shared_->workers.end(),
                       [](const auto& w) { return w->busy; });
  };
  shared_->call_returned.wait_for(lock, kStopGrace, [&] { return !busy(); });
  std::vector<std::thread> to_join;
  for (const auto& w : shared_->workers) {
    if (w->busy) {
      // Stuck inside its call, in the kernel most likely (a read of a hung file system), where
      // nothing can interrupt it. It runs on detached, keeps `shared_` (its doorbell included)
      // and its batch alive, rings a doorbell nobody watches any more, sees `stop` when the
      // call returns, and ends.
      w->thread.detach();
    } else {
      to_join.push_back(std::move(w->thread));
    }
  }
  shared_->workers.clear();
  lock.unlock();
  for (std::thread& t : to_join) t.join();
}

std::size_t SourceRunner::Threads() const {
  std::lock_guard lock(shared_->mu);
  return static_cast<std::size_t>(std::count_if(shared_->workers.begin(), shared_->workers.end(),
                                                [](const auto& w) { return !w->ended; }));
}

bool SourceRunner::AddThreadIfNoneIsFree() {
  // Free: waiting for work, or between two calls (it looks at the queue, under the lock,
  // before it waits again). A thread that has just rung the doorbell is such a thread: the
  // next batch, handed over at once, must not make another.
  const bool free = std::any_of(shared_->workers.begin(), shared_->workers.end(),
                                [](const auto& w) { return !w->busy && !w->ended; });
  if (free) return true;
  auto worker = std::make_shared<Worker>();
  worker->thread = std::thread(&SourceRunner::Work, shared_, worker);
  shared_->workers.push_back(std::move(worker));
  return false;
}

void SourceRunner::JoinEnded() {
  auto& workers = shared_->workers;
  for (auto it = workers.begin(); it != workers.end();) {
    if ((*it)->ended) {
      // It has left Work() and holds no lock: the join returns at once.
      (*it)->thread.join();
      it = workers.erase(it);
    } else {
      ++it;
    }
  }
}

// By value: the thread's own references keep the shared state and its record alive after the
// runner is gone, which a thread left stuck in a call needs.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
void SourceRunner::Work(std::shared_ptr<Shared> shared, std::shared_ptr<Worker> self) {
  std::unique_lock lock(shared->mu);
  for (;;) {
    while (!shared->stop && shared->queue.empty()) {
      if (shared->idle >= kMaxIdleThreads) {  // a worker and a spare wait already
        self->ended = true;
        return;
      }
      ++shared->idle;
      shared->work.wait(lock);
      --shared->idle;
    }
    if (shared->stop) {
      self->ended = true;
      return;
    }
    std::shared_ptr<Batch> batch = shared->queue.front();
    BlockingCall& call = *batch->calls[batch->next++];
    if (batch->next == batch->calls.size()) shared->queue.pop_front();
    self->busy = true;
    lock.unlock();
    try {
      call.fn_();
    } catch (...) {
      // A call keeps its own failures as results; nothing may escape the thread.
    }
    call.returned_.store(true, std::memory_order_release);
    lock.lock();
    self->busy = false;
    if (shared->stop) shared->call_returned.notify_all();
    const bool complete = ++batch->returned == batch->calls.size();
    lock.unlock();
    if (complete) {
      batch->complete.store(true, std::memory_order_release);
      // Rung outside the lock, so that the loop thread it wakes finds no lock held. Nobody may
      // be waiting any more (the wait ended at its deadline); the ring then wakes nobody.
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(shared->bell.get(), &one, sizeof one);
    }
    // The batch may be the last reference to the calls and their captures: let them go
    // outside the lock.
    batch.reset();
    lock.lock();
  }
}

asio::awaitable<void> SourceRunner::Run(std::vector<std::shared_ptr<BlockingCall>> calls,
                                        MonoTime deadline, Context ctx) {
  const std::size_t n = calls.size();
  if (n == 0) co_return;
  const auto batch = std::make_shared<Batch>(std::move(calls));
  // Its own view of the doorbell. Without one (no descriptor to be had right now) the wait
  // still ends: it looks at the batch at every slow-call check instead.
  const auto wake =
      std::make_shared<LoopWake>(co_await asio::this_coro::executor, ::dup(shared_->bell.get()));
  const internal::CancelHook on_cancel =
      internal::ContextHooks::OnCancel(ctx, [w = wake.get()] { w->timer.cancel(); });
  // Emptied of earlier batches' rings (every waiter looks at its own batch, so none depends on
  // a ring it did not see), then watched before the batch is handed over: a ring from then on
  // ends the sleep.
  EmptyBell(*wake);
  WatchBell(wake);
  const base::ScopeExit stop_watching([&wake] {
    boost::system::error_code ignored;
    wake->bell.cancel(ignored);
  });

  bool notify = false;
  {
    std::lock_guard lock(shared_->mu);
    JoinEnded();
    shared_->queue.push_back(batch);
    try {
      notify = AddThreadIfNoneIsFree();
    } catch (const std::system_error&) {
      // No thread can be had right now (resource exhaustion); a thread that is busy may still
      // take the calls, and the check below tries again.
    }
  }
  // After the unlock, so that the woken thread does not find the lock still held.
  if (notify) shared_->work.notify_one();

  MonoTime next_check = Steady::now() + slow_call_;
  for (;;) {
    if (batch->complete.load(std::memory_order_acquire)) co_return;
    if (wake->rang) {
      // Emptied, then watched again, before the sleep: a ring from now on ends it.
      EmptyBell(*wake);
      wake->rang = false;
      WatchBell(wake);
      continue;
    }
    const MonoTime now = Steady::now();
    // The calls still running, and those not taken yet, go on without a waiter: a call is
    // always made once it was handed over, and only its own return marks it returned.
    if (now >= deadline || ctx.Done()) co_return;
    if (now >= next_check) {
      notify = false;
      {
        // A call has been running for slow_call_ with calls waiting behind it: another thread
        // takes them over.
        std::lock_guard lock(shared_->mu);
        if (batch->next < n) {
          try {
            notify = AddThreadIfNoneIsFree();
          } catch (const std::system_error&) {
            // Tried again at the next check.
          }
        }
      }
      if (notify) shared_->work.notify_one();
      next_check = now + slow_call_;
    }
    MonoTime until = std::min(deadline, next_check);
    if (const auto d = ctx.Deadline()) until = std::min(until, *d);
    wake->timer.expires_at(until);
    co_await wake->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void SourceRunner::EmptyBell(LoopWake& wake) {
  if (!wake.bell.is_open()) return;
  std::uint64_t count = 0;  // the rings since the last read; none at all is no error here
  [[maybe_unused]] const ssize_t got = ::read(wake.bell.native_handle(), &count, sizeof count);
}

void SourceRunner::WatchBell(const std::shared_ptr<LoopWake>& wake) {
  if (!wake->bell.is_open()) return;
  wake->bell.async_wait(
      asio::posix::descriptor_base::wait_read,
      [weak = std::weak_ptr<LoopWake>(wake)](const boost::system::error_code& ec) {
        const auto w = weak.lock();
        if (ec || !w) return;
        w->rang = true;
        w->timer.cancel();
      });
}

}  // namespace orwen::runtime

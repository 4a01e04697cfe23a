#include "runtime/source_runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// The waiting coroutine's side of a batch, on the loop: the timer it sleeps on, and whether the
// wake-up that ended its sleep said the batch is complete.
struct SourceRunner::LoopWake {
  explicit LoopWake(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool complete = false;
};

struct SourceRunner::Batch {
  std::vector<std::shared_ptr<BlockingCall>> calls;
  std::size_t next = 0;      // the next call no thread has taken yet
  std::size_t returned = 0;  // calls that have returned
  // While true, the loop waits for this batch: the thread that returns its last call posts the
  // wake-up to `loop`. The waiter clears it when it stops waiting, and so does the runner's
  // destructor; after that nothing is posted, so no thread touches an io_context that may be
  // gone.
  bool waiting = true;
  asio::any_io_executor loop;
  std::weak_ptr<LoopWake> wake;
};

struct SourceRunner::Shared {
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
      // nothing can interrupt it. It runs on detached, keeps `shared_` and its batch alive,
      // posts nothing (no batch is waited for any more), sees `stop` when the call returns,
      // and ends.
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
  if (shared_->idle > 0) return true;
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
    if (++batch->returned == batch->calls.size() && batch->waiting) {
      batch->waiting = false;
      // Posted under the lock, so that the waiter, which clears `waiting` under it before its
      // io_context can go, never sees a post still under way. The handler takes no lock, so
      // the loop thread it wakes does not wait for this one.
      asio::post(batch->loop, [wake = batch->wake] {
        if (const auto w = wake.lock()) {
          w->complete = true;
          w->timer.cancel();
        }
      });
    }
    // The batch may be the last reference to the calls and their captures: let them go
    // outside the lock.
    lock.unlock();
    batch.reset();
    lock.lock();
  }
}

asio::awaitable<void> SourceRunner::Run(std::vector<std::shared_ptr<BlockingCall>> calls,
                                        MonoTime deadline, Context ctx) {
  const std::size_t n = calls.size();
  if (n == 0) co_return;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const auto wake = std::make_shared<LoopWake>(ex);
  auto batch = std::make_shared<Batch>();
  batch->calls = std::move(calls);
  batch->loop = ex;
  batch->wake = wake;

  const internal::CancelHook on_cancel =
      internal::ContextHooks::OnCancel(ctx, [w = wake.get()] { w->timer.cancel(); });
  // However this wait ends (the frame may even be destroyed with its io_context), the runner's
  // threads post nothing for it afterwards.
  const base::ScopeExit stop_waiting([shared = shared_, batch, wake] {
    if (wake->complete) return;  // the thread that completed it cleared `waiting` already
    std::lock_guard lock(shared->mu);
    batch->waiting = false;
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
    if (wake->complete) co_return;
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

}  // namespace orwen::runtime

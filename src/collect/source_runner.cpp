#include "collect/internal/source_runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "base/waker.hpp"

namespace orwen::collect {

namespace asio = boost::asio;
using base::MonoTime;
using Steady = std::chrono::steady_clock;

namespace {

// At the stop, how long threads that are inside a call are given to return before they are
// left to end by themselves. A healthy call returns in microseconds.
constexpr base::Duration kStopGrace = std::chrono::milliseconds(100);
constexpr base::Duration kStopPoll = std::chrono::milliseconds(1);

}  // namespace

struct SourceRunner::Worker {
  std::thread thread;
  bool busy = false;   // inside a call
  bool ended = false;  // has left Work(); its thread can be joined at once
};

struct SourceRunner::Batch {
  Batch(std::vector<Call> c, std::function<void()> w)
      : calls(std::move(c)), states(calls.size(), CallState::kNotStarted), wake(std::move(w)) {}

  std::vector<Call> calls;
  std::vector<CallState> states;
  std::size_t next = 0;      // the next call no thread has taken yet
  std::size_t returned = 0;  // calls that have returned
  bool abandoned = false;    // the waiter has stopped waiting
  std::function<void()> wake;
};

struct SourceRunner::Shared {
  mutable std::mutex mu;                     // guards everything below and every batch
  std::condition_variable work;              // a call is waiting, or the runner stops
  std::deque<std::shared_ptr<Batch>> queue;  // batches with calls no thread has taken yet
  std::vector<std::shared_ptr<Worker>> workers;
  std::size_t idle = 0;  // threads waiting for work
  bool stop = false;
};

SourceRunner::SourceRunner() : shared_(std::make_shared<Shared>()) {}

SourceRunner::~SourceRunner() {
  std::unique_lock lock(shared_->mu);
  shared_->stop = true;
  shared_->queue.clear();
  shared_->work.notify_all();
  // A sample in progress at the stop returns within microseconds; give it that, so that the
  // normal stop joins every thread.
  const MonoTime until = Steady::now() + kStopGrace;
  const auto any_busy = [&] {
    return std::any_of(shared_->workers.begin(), shared_->workers.end(),
                       [](const auto& w) { return w->busy; });
  };
  while (any_busy() && Steady::now() < until) {
    lock.unlock();
    std::this_thread::sleep_for(kStopPoll);
    lock.lock();
  }
  std::vector<std::thread> to_join;
  for (const auto& w : shared_->workers) {
    if (w->busy) {
      // Stuck inside its source, which nothing can interrupt: it runs on detached, keeps
      // `shared_` alive, sees `stop` when the source returns, and ends.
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
// runner is gone, which a thread left stuck in a source needs.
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
    const std::size_t i = batch->next++;
    if (batch->next == batch->calls.size()) shared->queue.pop_front();
    batch->states[i] = CallState::kRunning;
    self->busy = true;
    lock.unlock();
    try {
      batch->calls[i]();
    } catch (...) {
      // A call keeps its own failures as results; nothing may escape the thread.
    }
    lock.lock();
    self->busy = false;
    batch->states[i] = CallState::kReturned;
    const bool complete = ++batch->returned == batch->calls.size() && !batch->abandoned;
    lock.unlock();
    // Outside the lock, so that the loop, once woken, does not find it still held.
    if (complete) batch->wake();
    batch.reset();  // a call's captures may be heavy; they go outside the lock too
    lock.lock();
  }
}

asio::awaitable<std::vector<SourceRunner::CallState>> SourceRunner::Run(std::vector<Call> calls,
                                                                        MonoTime deadline,
                                                                        base::Context ctx) {
  const std::size_t n = calls.size();
  if (n == 0) co_return std::vector<CallState>{};
  base::Waker waker(co_await asio::this_coro::executor);
  auto batch = std::make_shared<Batch>(std::move(calls), waker.Handle());
  const auto watch = ctx.OnDone(waker.Handle());
  bool notify = false;
  {
    std::lock_guard lock(shared_->mu);
    JoinEnded();
    shared_->queue.push_back(batch);
    try {
      notify = AddThreadIfNoneIsFree();
    } catch (const std::system_error&) {
      // No thread can be had right now (resource exhaustion); a thread that is busy may still
      // take the calls, and the watch below tries again.
    }
  }
  // After the unlock, so that the woken thread does not find the lock still held.
  if (notify) shared_->work.notify_one();
  MonoTime next_check = Steady::now() + kSlowCall;
  for (;;) {
    notify = false;
    {
      std::lock_guard lock(shared_->mu);
      if (batch->returned == n) break;
      const MonoTime now = Steady::now();
      if (now >= deadline || ctx.Done()) {
        // The calls still running, and those not taken yet, go on without a waiter: a source
        // is always called once it was handed over, and only its own return lets it be
        // called again.
        batch->abandoned = true;
        break;
      }
      if (now >= next_check) {
        // A call has been running for kSlowCall with calls waiting behind it: another thread
        // takes them over.
        if (batch->next < n) {
          try {
            notify = AddThreadIfNoneIsFree();
          } catch (const std::system_error&) {
            // Tried again at the next check.
          }
        }
        next_check = now + kSlowCall;
      }
    }
    if (notify) shared_->work.notify_one();
    MonoTime until = std::min(deadline, next_check);
    if (const auto d = ctx.Deadline()) until = std::min(until, *d);
    co_await waker.Wait(until);
  }
  std::lock_guard lock(shared_->mu);
  co_return batch->states;
}

}  // namespace orwen::collect

#include "runtime/source_runner.hpp"

#include <semaphore.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/file.hpp"
#include "base/scope_exit.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/internal/cpu_binding.hpp"
#include "runtime/wakeup.hpp"

namespace orwen::runtime {

namespace asio = boost::asio;
using base::MonoTime;
using Steady = std::chrono::steady_clock;

namespace {

// How a thread waiting for work is woken: a counting semaphore, not a condition variable. A
// thread woken from a condition variable gets its mutex back marked as contended, so its next
// unlock makes a futex call that wakes nobody, once per sample; a semaphore's post and wait make
// a system call only when a thread sleeps on it. A post that finds no thread waiting is kept and
// lets the next wait return at once; that thread finds nothing to do and waits again, so no
// wake-up is lost and a spurious one costs a look at the queue.
class WorkSignal {
 public:
  WorkSignal() { ::sem_init(&sem_, 0, 0); }
  ~WorkSignal() { ::sem_destroy(&sem_); }
  WorkSignal(const WorkSignal&) = delete;
  WorkSignal& operator=(const WorkSignal&) = delete;

  void Post() { ::sem_post(&sem_); }
  // Returns after a post, or early when a signal interrupts it: the caller looks again anyway.
  void Wait() { ::sem_wait(&sem_); }

 private:
  sem_t sem_;
};

}  // namespace

struct SourceRunner::Worker {
  std::thread thread;
  std::atomic<pid_t> tid{0};  // the thread's id, once it has started
  bool busy = false;          // inside a call
  bool ended = false;         // has left Work(); its thread can be joined at once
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

struct SourceRunner::Shared {
  // How the runner's threads wake the loop: an eventfd the waiting coroutines watch, written
  // once a batch is complete. Writing it takes no lock and touches nothing of the loop's (an
  // Asio post would take the io_context's lock, which the loop thread, woken by it, would then
  // find held and sleep on once more). It lives as long as this state, which every thread
  // keeps, so a thread that rings it late rings nothing that has gone.
  base::UniqueFd bell{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  mutable std::mutex mu;                     // guards everything below and every batch
  WorkSignal work;                           // a call is waiting, or the runner stops
  std::condition_variable call_returned;     // a thread left a call (waited on at the stop)
  std::deque<std::shared_ptr<Batch>> queue;  // batches with calls no thread has taken yet
  std::vector<std::shared_ptr<Worker>> workers;
  std::size_t idle = 0;  // threads waiting for work
  bool stop = false;
  internal::CpuBinding binding;  // used by the loop, under the lock

  // Keeps a lone thread on the loop's CPU, or lets several run anywhere. Called by the loop
  // with the lock held, so that no thread named to the binding ends meanwhile.
  void BindThreads() {
    std::vector<pid_t> live;
    for (const auto& w : workers) {
      if (!w->ended) live.push_back(w->tid.load(std::memory_order_acquire));
    }
    binding.Apply(live);
  }
};

// The loop's side of the doorbell. While a batch waits, one read of the eventfd is pending;
// each ring it reads completes every waiting batch whose calls have all returned, so a ring
// that lands while two batches are in flight wakes both, and a ring that lands while no read
// is pending stays counted in the eventfd and is read by the next one. With nothing waiting,
// nothing is pending, and the loop can run out of work and return. The eventfd is registered
// with the loop once; the descriptor does not own it, as the runner's threads may ring it
// after the loop or the runner is gone.
//
// It also keeps the one timer of the waits' checks (the slow-call check, the deadline), made
// once per loop and armed for the earliest check any waiting batch asked for, rather than a
// timer made per batch. A doorbell whose eventfd cannot be watched still keeps the timer: its
// waits then see their batches at their checks.
class SourceRunner::Doorbell : public std::enable_shared_from_this<Doorbell> {
 public:
  Doorbell(DoorbellService& service, const asio::any_io_executor& ex)
      : service_(service), bell_(ex), timer_(ex) {}
  ~Doorbell() { Close(); }
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  DoorbellService& service() const { return service_; }
  bool Open(int fd) {
    if (fd < 0) return false;
    boost::system::error_code ec;
    bell_.assign(fd, ec);
    return !ec;
  }
  // Gives the eventfd back (it stays open for the threads) and ends a pending read and the
  // pending check.
  void Close() {
    if (bell_.is_open()) bell_.release();
    waiting_.clear();
    Disarm();
  }

  // From now until Remove, a ring that finds `batch` complete notifies `wake`, and so does the
  // timer at `check` (the wait looks at its batch again then). Called again by the same wait,
  // it only moves the check.
  void Watch(const std::shared_ptr<Batch>& batch, Wakeup* wake, MonoTime check) {
    const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                 [wake](const Waiting& w) { return w.wake == wake; });
    if (it != waiting_.end()) {
      it->check = check;
    } else {
      waiting_.push_back({batch, wake, check});
      if (!reading_) Read();
    }
    Arm();
  }
  void Remove(const Wakeup* wake) {
    std::erase_if(waiting_, [wake](const Waiting& w) { return w.wake == wake; });
    // The last wait ended without its ring (its deadline, a cancel): stop reading, so that
    // the loop does not wait for a ring nobody needs.
    if (waiting_.empty()) {
      if (reading_) {
        boost::system::error_code ignored;
        bell_.cancel(ignored);
      }
      Disarm();
    }
  }

 private:
  struct Waiting {
    std::shared_ptr<Batch> batch;
    Wakeup* wake;  // the waiting Run's, which removes this entry before it goes
    MonoTime check;
  };

  void Read() {
    if (!bell_.is_open()) return;
    reading_ = true;
    bell_.async_read_some(
        asio::buffer(&count_, sizeof count_),
        [weak = weak_from_this()](const boost::system::error_code& ec, std::size_t) {
          const auto self = weak.lock();
          if (!self) return;
          self->reading_ = false;
          if (!ec) self->Ring();
          // After a cancel too: a batch may have begun waiting since. After another failure
          // the waits see their batches at their slow-call checks instead.
          if ((!ec || ec == asio::error::operation_aborted) && !self->waiting_.empty()) {
            self->Read();
          }
        });
  }

  void Ring() {
    std::erase_if(waiting_, [](const Waiting& w) {
      if (!w.batch->complete.load(std::memory_order_acquire)) return false;
      w.wake->Notify();
      return true;
    });
    if (waiting_.empty()) Disarm();
  }

  // Arms the timer for the earliest check of the waiting batches, unless it is armed for it.
  void Arm() {
    if (waiting_.empty()) return;
    MonoTime first = MonoTime::max();
    for (const Waiting& w : waiting_) first = std::min(first, w.check);
    if (first == MonoTime::max()) {  // every wait is about to tell its next check
      Disarm();
      return;
    }
    if (armed_ == first) return;
    armed_ = first;
    // Each arming has its number: a handler of an earlier one that was already on its way when
    // the timer was armed again knows it is stale.
    const std::uint64_t arming = ++arming_;
    timer_.expires_at(first);
    timer_.async_wait([weak = weak_from_this(), arming](const boost::system::error_code& ec) {
      const auto self = weak.lock();
      if (ec || !self || self->arming_ != arming) return;
      self->armed_.reset();
      self->Expired();
    });
  }

  // Also on the way out (a destructor, the end of a wait), so it throws nothing: cancelling a
  // timer sets no error, but the overload without one is the only one not deprecated.
  void Disarm() noexcept {
    if (!armed_) return;
    armed_.reset();
    ++arming_;
    try {
      timer_.cancel();
    } catch (...) {
      // The handler then finds its arming stale.
    }
  }

  // Notifies every wait whose check is due; each tells the next one it wants through Watch.
  void Expired() {
    const MonoTime now = Steady::now();
    for (Waiting& w : waiting_) {
      if (w.check <= now) {
        w.check = MonoTime::max();
        w.wake->Notify();
      }
    }
    Arm();
  }

  DoorbellService& service_;
  asio::posix::stream_descriptor bell_;
  std::uint64_t count_ = 0;  // what a read takes: the rings since the last one
  bool reading_ = false;
  asio::steady_timer timer_;
  std::optional<MonoTime> armed_;  // when the timer's pending wait ends
  std::uint64_t arming_ = 0;
  std::vector<Waiting> waiting_;
};

// Keeps the doorbells watched on one loop and ends them with it: at the io_context's shutdown,
// before the descriptors' own service goes, so that a runner may outlive its loop.
class SourceRunner::DoorbellService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;  // NOLINT(readability-identifier-naming): Asio's name

  explicit DoorbellService(asio::execution_context& ctx) : service(ctx) {}

  // A doorbell on the loop of `ex`; when `fd` cannot be watched, one with the timer alone.
  std::shared_ptr<Doorbell> Watch(const asio::any_io_executor& ex, int fd) {
    auto bell = std::make_shared<Doorbell>(*this, ex);
    bell->Open(fd);
    bells_.push_back(bell);
    return bell;
  }
  void Forget(const Doorbell* bell) {
    std::erase_if(bells_, [bell](const auto& b) { return b.get() == bell; });
  }

 private:
  void shutdown() override {
    for (const auto& b : bells_) b->Close();
    bells_.clear();
  }

  std::vector<std::shared_ptr<Doorbell>> bells_;
};

asio::execution_context::id SourceRunner::DoorbellService::id;

SourceRunner::SourceRunner(base::Duration slow_call)
    : slow_call_(slow_call), shared_(std::make_shared<Shared>()) {}

SourceRunner::~SourceRunner() {
  if (const auto bell = doorbell_.lock()) bell->service().Forget(bell.get());
  std::unique_lock lock(shared_->mu);
  shared_->stop = true;
  shared_->queue.clear();
  for (std::size_t i = 0; i < shared_->workers.size(); ++i) shared_->work.Post();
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
  self->tid.store(::gettid(), std::memory_order_release);
  std::unique_lock lock(shared->mu);
  for (;;) {
    while (!shared->stop && shared->queue.empty()) {
      if (shared->idle >= kMaxIdleThreads) {  // a worker and a spare wait already
        self->ended = true;
        return;
      }
      ++shared->idle;
      lock.unlock();
      shared->work.Wait();
      lock.lock();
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
      call.Call();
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

SourceRunner::Doorbell& SourceRunner::DoorbellOn(const asio::any_io_executor& ex) {
  asio::execution_context& loop = asio::query(ex, asio::execution::context);
  if (const auto bell = doorbell_.lock()) {
    if (&bell->service().context() == &loop) return *bell;
    bell->service().Forget(bell.get());  // moved to another loop
  }
  {
    // Brings in the descriptors' and timers' services (and the reactor under them) before the
    // doorbells' own: services end in the reverse order of their arrival, so the doorbells then
    // end first, while their descriptors are still registered and their timers can still go.
    const asio::posix::stream_descriptor first(ex);
    const asio::steady_timer first_timer(ex);
  }
  const auto bell = asio::use_service<DoorbellService>(loop).Watch(ex, shared_->bell.get());
  doorbell_ = bell;
  return *bell;
}

asio::awaitable<void> SourceRunner::Run(std::vector<std::shared_ptr<BlockingCall>> calls,
                                        MonoTime deadline) {
  const std::size_t n = calls.size();
  if (n == 0) co_return;
  // Cancelled, the wait ends and returns; it does not throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto batch = std::make_shared<Batch>(std::move(calls));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // What ends each sleep of this wait: the doorbell once the batch is complete, or its timer at
  // the next check; the awaiting coroutine's cancellation ends it through its slot. The doorbell
  // refers to it until the wait removes it, before it goes.
  Wakeup wake(ex);
  MonoTime next_check = Steady::now() + slow_call_;
  DoorbellOn(ex).Watch(batch, &wake, std::min(deadline, next_check));
  const base::ScopeExit stop_watching([this, w = &wake] {
    if (const auto b = doorbell_.lock()) b->Remove(w);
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
    shared_->BindThreads();
  }
  // After the unlock, so that the woken thread does not find the lock still held.
  if (notify) shared_->work.Post();

  for (bool first = true;; first = false) {
    if (batch->complete.load(std::memory_order_acquire)) co_return;
    const MonoTime now = Steady::now();
    // The calls still running, and those not taken yet, go on without a waiter: a call is
    // always made once it was handed over, and only its own return marks it returned.
    if (now >= deadline) co_return;
    // The awaiting coroutine's cancellation (`||`, the session's end, the agent's stop) ends
    // the wait; one that came while the wait was not pending is seen here.
    if (IsCancelled(co_await asio::this_coro::cancellation_state)) co_return;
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
          shared_->BindThreads();
        }
      }
      if (notify) shared_->work.Post();
      next_check = now + slow_call_;
    }
    // The first check was asked for above. Looked up again: the loop may have ended the
    // doorbell meanwhile.
    if (!first) DoorbellOn(ex).Watch(batch, &wake, std::min(deadline, next_check));
    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace orwen::runtime

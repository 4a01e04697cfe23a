#pragma once
// probe: one metric source behind a guard, so the collector can call it on every sample and
// rely on three things: a call never waits longer than its time limit; the source never runs
// twice at once (a call made while an earlier one is still stuck in the source is refused, so
// stuck calls cannot pile up); and failures are logged without flooding the log.
//
// Each probe owns one long-lived worker thread that runs its source. A call hands the work to
// that thread and waits for the result, the time limit or the end of the caller's context,
// whichever comes first. No thread is created per call and no lock is held while the source
// runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "collect/internal/stats.hpp"

namespace orwen::collect {

// The least time between two lines about a probe that keeps failing.
inline constexpr base::Duration kLogInterval = std::chrono::minutes(5);

template <typename T>
class Probe {
 private:
  // The one-result queue of one call, shared by the call and the worker (under Shared::mu).
  // A call that gave up drops its share, so a late result is discarded with the slot and never
  // handed to a later call.
  struct Slot {
    std::optional<Result<T>> value;
  };

 public:
  // One call in progress: what begin() hands back and finish() waits on.
  class Call {
   public:
    Call() = default;

   private:
    friend class Probe;
    base::MonoTime deadline_{};
    std::shared_ptr<Slot> out_;         // none when the call was refused
    std::optional<base::Context> ctx_;  // the caller's context
  };

  Probe(std::string name, Source<T> fn, base::Duration timeout, base::Logger* log, base::Clock now)
      : name_(std::move(name)),
        timeout_(timeout),
        log_(log),
        now_(std::move(now)),
        shared_(std::make_shared<Shared>(std::move(fn))) {}

  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // Stops the worker. A worker that is idle is joined. A worker stuck in its source cannot be
  // joined without blocking the destructor for as long as the source hangs (possibly forever),
  // so it is detached instead: it owns a share of the state it touches, and it ends by itself
  // when the source returns. The source itself must therefore stay valid until it returns.
  ~Probe() {
    std::unique_lock lock(shared_->mu);
    shared_->stop = true;
    const bool busy = shared_->busy;
    lock.unlock();
    shared_->work.notify_one();
    if (!worker_.joinable()) return;
    if (busy) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  const std::string& name() const { return name_; }

  // Hands one call of the source to the worker, or refuses it at once (logged as a failure)
  // while an earlier call is still inside the source. The caller's context is not consulted
  // here: it only shortens the wait in finish() and bounds the source's own context.
  Call begin(const base::Context& ctx) {
    Call c;
    bool expected = false;
    if (!shared_->in_flight.compare_exchange_strong(expected, true)) {
      failed("previous collection has not returned");
      return c;
    }
    // Only the call that set the guard gets here, so the worker is started at most once.
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread(&Probe::work, shared_);
      } catch (const std::exception& e) {
        // No thread can be had (resource exhaustion): report it like any failed call.
        shared_->in_flight.store(false);
        failed(e.what());
        return c;
      }
    }
    c.deadline_ = std::chrono::steady_clock::now() + timeout_;
    c.out_ = std::make_shared<Slot>();
    Job j{base::Context::WithTimeout(ctx, timeout_), c.out_};
    {
      std::lock_guard lock(shared_->mu);
      shared_->pending = std::move(j);
    }
    shared_->work.notify_one();
    c.ctx_ = ctx;
    return c;
  }

  // Waits for the result of `c`, its time limit or the end of the caller's context, whichever
  // comes first, and records the outcome. Empty on any failure and when the context ended.
  std::optional<T> finish(Call c) {
    if (!c.out_) return std::nullopt;
    std::shared_ptr<Shared> s = shared_;
    // Wakes the wait below when the caller's context ends; takes the lock so that the wake-up
    // cannot slip in between the waiter's test of the context and its sleep.
    base::Context::Subscription sub = c.ctx_->OnDone([s] {
      { std::lock_guard lock(s->mu); }
      s->delivered.notify_all();
    });
    std::optional<Result<T>> got;
    bool timed_out = false;
    {
      std::unique_lock lock(s->mu);
      for (;;) {
        if (c.out_->value) {
          got = std::move(c.out_->value);
          break;
        }
        if (c.ctx_->Done()) break;
        if (std::chrono::steady_clock::now() >= c.deadline_) {
          timed_out = true;
          break;
        }
        s->delivered.wait_until(lock, c.deadline_);
      }
    }
    sub.Reset();
    if (got) {
      if (!*got) {
        failed(got->error().text());
        return std::nullopt;
      }
      succeeded();
      return std::move(**got);
    }
    if (timed_out) failed("timed out");
    return std::nullopt;  // the caller's context ended: not counted, nothing logged
  }

  // One guarded call: begin and finish together.
  std::optional<T> get(const base::Context& ctx) { return finish(begin(ctx)); }

 private:
  struct Job {
    base::Context ctx;  // the source's own context, ending at the time limit
    std::shared_ptr<Slot> out;
  };

  // What the caller and the worker share. The worker holds its own reference, so a detached
  // worker never touches freed memory.
  struct Shared {
    explicit Shared(Source<T> f) : fn(std::move(f)) {}

    const Source<T> fn;
    std::atomic<bool> in_flight{false};  // set by begin, cleared only by the worker
    std::mutex mu;                       // guards everything below
    std::condition_variable work;        // a job is pending, or the probe is going away
    std::condition_variable delivered;   // a result arrived, or a caller's context ended
    std::optional<Job> pending;
    bool busy = false;  // the worker is inside the source
    bool stop = false;
  };

  static void work(std::shared_ptr<Shared> s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      s->work.wait(lock, [&] { return s->stop || s->pending; });
      if (s->stop) return;
      std::optional<Job> j = std::move(s->pending);
      s->pending.reset();
      s->busy = true;
      lock.unlock();
      Result<T> r = run(s->fn, j->ctx);
      j->ctx.Cancel();  // releases the timer and the watch on the caller's context
      std::shared_ptr<Slot> out = std::move(j->out);
      j.reset();  // the context goes outside our lock
      lock.lock();
      s->busy = false;
      out->value = std::move(r);
      s->in_flight.store(false);
      s->delivered.notify_all();
    }
  }

  // A source that throws is reported like one that returned an error.
  static Result<T> run(const Source<T>& fn, const base::Context& ctx) {
    try {
      return fn(ctx);
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    } catch (...) {
      return base::Fail("unknown exception");
    }
  }

  // Records one failure; the first of a run is logged at once, repeats at most every
  // logInterval on the monotonic clock (the bound is inclusive).
  void failed(const std::string& reason) {
    std::lock_guard lock(mu_);
    const base::Time t = now_();
    if (!failing_) {
      failing_ = true;
      last_log_ = t;
      log_->Warn("collection failed", {{"collector", name_}, {"reason", reason}});
    } else if (base::Since(t, last_log_) >= kLogInterval) {
      last_log_ = t;
      log_->Warn("collection still failing", {{"collector", name_}, {"reason", reason}});
    }
  }

  // Records one success; the first after a failure is logged.
  void succeeded() {
    std::lock_guard lock(mu_);
    if (!failing_) return;
    failing_ = false;
    log_->Info("collection recovered", {{"collector", name_}});
  }

  const std::string name_;
  const base::Duration timeout_;
  base::Logger* const log_;
  const base::Clock now_;
  std::shared_ptr<Shared> shared_;
  std::thread worker_;  // started by the first call

  std::mutex mu_;  // guards failing_ and lastLog_
  bool failing_ = false;
  base::Time last_log_{};
};

}  // namespace orwen::collect

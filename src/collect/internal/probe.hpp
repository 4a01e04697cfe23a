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

#include "collect/internal/stats.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/log.hpp"

namespace orwen::collect {

// The least time between two lines about a probe that keeps failing.
inline constexpr base::Duration logInterval = std::chrono::minutes(5);

template <typename T>
class probe {
 private:
  // The one-result queue of one call, shared by the call and the worker (under shared::mu).
  // A call that gave up drops its share, so a late result is discarded with the slot and never
  // handed to a later call.
  struct slot {
    std::optional<Result<T>> value;
  };

 public:
  // One call in progress: what begin() hands back and finish() waits on.
  class call {
   public:
    call() = default;

   private:
    friend class probe;
    base::MonoTime deadline{};
    std::shared_ptr<slot> out;             // none when the call was refused
    std::optional<base::Context> ctx;  // the caller's context
  };

  probe(std::string name, Source<T> fn, base::Duration timeout, base::Logger* log,
        base::Clock now)
      : name_(std::move(name)),
        timeout_(timeout),
        log_(log),
        now_(std::move(now)),
        shared_(std::make_shared<shared>(std::move(fn))) {}

  probe(const probe&) = delete;
  probe& operator=(const probe&) = delete;

  // Stops the worker. A worker that is idle is joined. A worker stuck in its source cannot be
  // joined without blocking the destructor for as long as the source hangs (possibly forever),
  // so it is detached instead: it owns a share of the state it touches, and it ends by itself
  // when the source returns. The source itself must therefore stay valid until it returns.
  ~probe() {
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
  call begin(const base::Context& ctx) {
    call c;
    bool expected = false;
    if (!shared_->inFlight.compare_exchange_strong(expected, true)) {
      failed("previous collection has not returned");
      return c;
    }
    // Only the call that set the guard gets here, so the worker is started at most once.
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread(&probe::work, shared_);
      } catch (const std::exception& e) {
        // No thread can be had (resource exhaustion): report it like any failed call.
        shared_->inFlight.store(false);
        failed(e.what());
        return c;
      }
    }
    c.deadline = std::chrono::steady_clock::now() + timeout_;
    c.out = std::make_shared<slot>();
    job j{base::Context::WithTimeout(ctx, timeout_), c.out};
    {
      std::lock_guard lock(shared_->mu);
      shared_->pending = std::move(j);
    }
    shared_->work.notify_one();
    c.ctx = ctx;
    return c;
  }

  // Waits for the result of `c`, its time limit or the end of the caller's context, whichever
  // comes first, and records the outcome. Empty on any failure and when the context ended.
  std::optional<T> finish(call c) {
    if (!c.out) return std::nullopt;
    std::shared_ptr<shared> s = shared_;
    // Wakes the wait below when the caller's context ends; takes the lock so that the wake-up
    // cannot slip in between the waiter's test of the context and its sleep.
    base::Context::Subscription sub = c.ctx->OnDone([s] {
      { std::lock_guard lock(s->mu); }
      s->delivered.notify_all();
    });
    std::optional<Result<T>> got;
    bool timedOut = false;
    {
      std::unique_lock lock(s->mu);
      for (;;) {
        if (c.out->value) {
          got = std::move(c.out->value);
          break;
        }
        if (c.ctx->Done()) break;
        if (std::chrono::steady_clock::now() >= c.deadline) {
          timedOut = true;
          break;
        }
        s->delivered.wait_until(lock, c.deadline);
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
    if (timedOut) failed("timed out");
    return std::nullopt;  // the caller's context ended: not counted, nothing logged
  }

  // One guarded call: begin and finish together.
  std::optional<T> get(const base::Context& ctx) { return finish(begin(ctx)); }

 private:
  struct job {
    base::Context ctx;  // the source's own context, ending at the time limit
    std::shared_ptr<slot> out;
  };

  // What the caller and the worker share. The worker holds its own reference, so a detached
  // worker never touches freed memory.
  struct shared {
    explicit shared(Source<T> f) : fn(std::move(f)) {}

    const Source<T> fn;
    std::atomic<bool> inFlight{false};  // set by begin, cleared only by the worker
    std::mutex mu;                      // guards everything below
    std::condition_variable work;       // a job is pending, or the probe is going away
    std::condition_variable delivered;  // a result arrived, or a caller's context ended
    std::optional<job> pending;
    bool busy = false;  // the worker is inside the source
    bool stop = false;
  };

  static void work(std::shared_ptr<shared> s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      s->work.wait(lock, [&] { return s->stop || s->pending; });
      if (s->stop) return;
      std::optional<job> j = std::move(s->pending);
      s->pending.reset();
      s->busy = true;
      lock.unlock();
      Result<T> r = run(s->fn, j->ctx);
      j->ctx.Cancel();  // releases the timer and the watch on the caller's context
      std::shared_ptr<slot> out = std::move(j->out);
      j.reset();  // the context goes outside our lock
      lock.lock();
      s->busy = false;
      out->value = std::move(r);
      s->inFlight.store(false);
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
      lastLog_ = t;
      log_->Warn("collection failed", {{"collector", name_}, {"reason", reason}});
    } else if (base::Since(t, lastLog_) >= logInterval) {
      lastLog_ = t;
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
  std::shared_ptr<shared> shared_;
  std::thread worker_;  // started by the first call

  std::mutex mu_;  // guards failing_ and lastLog_
  bool failing_ = false;
  base::Time lastLog_{};
};

}  // namespace orwen::collect

#pragma once
// Probe: one metric source behind a guard, so the collector can call it on every sample and
// rely on three things: a call never waits longer than its time limit; the source never runs
// twice at once (a call made while an earlier one is still stuck in the source is refused, so
// stuck calls cannot pile up); and failures are logged without flooding the log.
//
// The source itself runs on a SourceRunner thread, never on the event loop. A probe's own
// state (the failure state, the log rate) lives on the loop; only the guard is shared with the
// thread that runs the source, which clears it when the source returns, in time or late. A
// late result is dropped with the call that gave up on it and never reaches a later call.
//
// A call is made in two steps so that the collector can hand the calls of all its probes to the
// runner together: Begin adds the call to a batch (or refuses it), Finish reads what became of
// it once the runner returned. Get does both for a call on its own.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/log.hpp"
#include "collect/internal/source_runner.hpp"
#include "collect/internal/stats.hpp"

namespace orwen::collect {

// The least time between two lines about a probe that keeps failing.
inline constexpr base::Duration kLogInterval = std::chrono::minutes(5);

template <typename T>
class Probe {
 public:
  // One call handed to the runner: where its result lands and its place in the batch. Empty
  // when the call was refused.
  class Call {
   public:
    bool Accepted() const { return result_ != nullptr; }

   private:
    friend class Probe;
    std::shared_ptr<std::optional<base::Result<T>>> result_;
    std::size_t index_ = 0;
  };

  Probe(std::string name, Source<T> fn, base::Duration timeout, base::Logger* log, base::Clock now)
      : name_(std::move(name)),
        fn_(std::make_shared<const Source<T>>(std::move(fn))),
        timeout_(timeout),
        log_(log),
        now_(std::move(now)) {}

  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  const std::string& name() const { return name_; }
  base::Duration timeout() const { return timeout_; }

  // Adds one call of the source to `calls`, which the caller hands to the runner with a
  // deadline; `source_ctx` is the context the source is given (ending at that deadline). While
  // an earlier call is still inside the source, the call is refused at once and logged as a
  // failure instead.
  Call Begin(std::vector<SourceRunner::Call>& calls, const base::Context& source_ctx) {
    Call call;
    bool expected = false;
    if (!in_flight_->compare_exchange_strong(expected, true)) {
      Failed("previous collection has not returned");
      return call;
    }
    call.result_ = std::make_shared<std::optional<base::Result<T>>>();
    call.index_ = calls.size();
    calls.push_back([fn = fn_, out = call.result_, in_flight = in_flight_, ctx = source_ctx] {
      *out = RunSource(*fn, ctx);
      in_flight->store(false);  // only now may the source be entered again
    });
    return call;
  }

  // What became of `call`, logged: the value on success; nothing when the source failed,
  // overran the time limit or the call was refused, and nothing (unlogged, uncounted) when the
  // caller's context ended first.
  std::optional<T> Finish(Call call, const std::vector<SourceRunner::CallState>& states,
                          const base::Context& caller_ctx) {
    if (!call.Accepted()) return std::nullopt;
    // A call that has not returned keeps the guard set until it does.
    if (states.at(call.index_) == SourceRunner::CallState::kReturned) {
      base::Result<T>& r = **call.result_;
      if (!r) {
        Failed(r.error().text());
        return std::nullopt;
      }
      Succeeded();
      return std::move(*r);
    }
    if (!caller_ctx.Done()) Failed("timed out");
    return std::nullopt;
  }

  // One guarded call on its own, on `runner`.
  boost::asio::awaitable<std::optional<T>> Get(SourceRunner& runner, base::Context ctx) {
    const base::MonoTime deadline = std::chrono::steady_clock::now() + timeout_;
    const base::Context source_ctx = base::Context::WithDeadline(ctx, deadline);
    std::vector<SourceRunner::Call> calls;
    Call call = Begin(calls, source_ctx);
    std::vector<SourceRunner::CallState> states;
    if (call.Accepted()) states = co_await runner.Run(std::move(calls), deadline, ctx);
    source_ctx.Cancel();  // stops it watching `ctx`; the source may still hold a copy
    co_return Finish(std::move(call), states, ctx);
  }

 private:
  // A source that throws is reported like one that returned an error.
  static base::Result<T> RunSource(const Source<T>& fn, const base::Context& ctx) {
    try {
      return fn(ctx);
    } catch (const std::exception& e) {
      return base::Fail(e.what());
    } catch (...) {
      return base::Fail("unknown exception");
    }
  }

  // Records one failure; the first of a run is logged at once, repeats at most every
  // kLogInterval on the monotonic clock (the bound is inclusive).
  void Failed(const std::string& reason) {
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
  void Succeeded() {
    if (!failing_) return;
    failing_ = false;
    log_->Info("collection recovered", {{"collector", name_}});
  }

  const std::string name_;
  // Shared with the calls, so that a call still running after the probe is gone has its source.
  const std::shared_ptr<const Source<T>> fn_;
  const base::Duration timeout_;
  base::Logger* const log_;
  const base::Clock now_;
  // Set by Begin, cleared by the thread that ran the source once it returned. Shared with that
  // thread, which may outlive the probe.
  const std::shared_ptr<std::atomic<bool>> in_flight_ = std::make_shared<std::atomic<bool>>(false);

  // On the loop only.
  bool failing_ = false;
  base::Time last_log_{};
};

}  // namespace orwen::collect

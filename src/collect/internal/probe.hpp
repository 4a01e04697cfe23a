#pragma once
// Probe: one metric source behind a guard, so the collector can call it on every sample and
// rely on three things: a call never waits longer than its time limit; the source never runs
// twice at once (a call made while an earlier one is still stuck in the source is refused, so
// stuck calls cannot pile up); and failures are logged without flooding the log.
//
// The source itself runs on the runtime's SourceRunner, never on the event loop. The probe lives
// on the loop; it keeps the runner's record of its last call, which says whether the source has
// returned from it, in time or late. A late result is dropped with the call that gave up on it
// and never reaches a later call.
//
// A call is made in two steps so that the collector can hand the calls of all its probes to the
// runner together: Begin adds the call to a batch (or refuses it), Finish reads what became of
// it once the runner returned. Get does both for a call on its own.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/log.hpp"
#include "collect/internal/stats.hpp"
#include "runtime/cancelled.hpp"
#include "runtime/source_runner.hpp"

namespace orwen::collect {

// The least time between two lines about a probe that keeps failing.
inline constexpr base::Duration kLogInterval = std::chrono::minutes(5);

template <typename T>
class Probe {
 public:
  // One call handed to the runner: the runner's record of it and where its result lands. Empty
  // when the call was refused.
  class Call;

 private:
  // The runner's record of one call with its source and the result it lands, in one object.
  class SourceCall final : public runtime::BlockingCall {
   public:
    explicit SourceCall(std::shared_ptr<const Source<T>> fn) : fn_(std::move(fn)) {}

   private:
    friend class Probe;
    void Call() override { result_ = RunSource(*fn_); }
    void Rearm() {
      BlockingCall::Rearm();
      result_.reset();
    }
    const std::shared_ptr<const Source<T>> fn_;
    std::optional<base::Result<T>> result_;
  };

 public:
  class Call {
   public:
    bool Accepted() const { return call_ != nullptr; }

   private:
    friend class Probe;
    std::shared_ptr<SourceCall> call_;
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
  // Whether the source is still inside the last call handed to the runner (in time or stuck),
  // so that the next call would be refused.
  bool Busy() const { return last_ && !last_->Returned(); }

  // Adds one call of the source to `calls`, which the caller hands to the runner with a
  // deadline. While an earlier call is still inside the source, the call is refused at once and
  // logged as a failure instead.
  Call Begin(std::vector<std::shared_ptr<runtime::BlockingCall>>& calls) {
    Call call;
    if (Busy()) {
      Failed("previous collection has not returned");
      return call;
    }
    // Only the return of this call lets the source be entered again. The last call's object
    // serves again once it has returned and nothing else holds it (its batch and the runner's
    // threads let it go when the wait ended): no allocation per call.
    if (last_ && last_.use_count() == 1) {
      last_->Rearm();
      call.call_ = last_;
    } else {
      call.call_ = std::make_shared<SourceCall>(fn_);
      last_ = call.call_;
    }
    calls.push_back(call.call_);
    return call;
  }

  // What became of `call` once the runner returned, logged: the value on success; nothing when
  // the source failed, overran the time limit or the call was refused, and nothing (unlogged,
  // uncounted) when the caller was cancelled first (`caller_cancelled`).
  std::optional<T> Finish(Call call, bool caller_cancelled) {
    if (!call.Accepted()) return std::nullopt;
    if (call.call_->Returned()) {
      base::Result<T>& r = *call.call_->result_;
      if (!r) {
        Failed(r.error().text());
        return std::nullopt;
      }
      Succeeded();
      return std::move(*r);
    }
    if (!caller_cancelled) Failed("timed out");
    return std::nullopt;
  }

  // One guarded call on its own, on `runner`; cancelled, it returns nothing at once.
  boost::asio::awaitable<std::optional<T>> Get(runtime::SourceRunner& runner) {
    const base::MonoTime deadline = std::chrono::steady_clock::now() + timeout_;
    std::vector<std::shared_ptr<runtime::BlockingCall>> calls;
    Call call = Begin(calls);
    if (call.Accepted()) co_await runner.Run(std::move(calls), deadline);
    co_return Finish(std::move(call), co_await runtime::Cancelled());
  }

 private:
  // A source that throws is reported like one that returned an error.
  static base::Result<T> RunSource(const Source<T>& fn) {
    try {
      return fn();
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
  // The last call handed to the runner; the guard against entering the source twice.
  std::shared_ptr<SourceCall> last_;
  bool failing_ = false;
  base::Time last_log_{};
};

}  // namespace orwen::collect

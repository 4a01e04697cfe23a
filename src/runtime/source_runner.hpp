#pragma once
// SourceRunner: runs blocking calls (proc reads, statfs, sysinfo, the host description with its
// subprocess) off the event loop, on as few threads as the probes' guarantees allow, and lets
// the loop await them. It is where the loop and the other threads meet: nothing else in the
// agent makes a thread.
//
// The calls of one batch (the seven of a sample) run one after the other on one worker thread,
// so a sample costs two thread hand-offs: the loop wakes the worker, the worker wakes the loop
// once the last call has returned (through a doorbell of the runner's own, an eventfd the loop
// keeps one read pending on for as long as the runner and the loop both live; each ring
// completes every waiting batch whose calls have all returned, so no batch depends on a ring
// of its own). No thread is made per call, and nothing is opened or registered per batch. Whenever
// a call has been running for kSlowCall while calls of the batch are still waiting, another thread
// takes them over: a parked spare, or a new thread when none is parked. A call stuck in its source
// thus keeps its thread and delays nothing else, and every call of the batch still ends by the
// batch's deadline. A thread that returns from a stuck call parks as the spare; threads beyond a
// worker and a spare end. How many threads a stuck source can hold is bounded by the probes, which
// never hand the runner a call of a source that is still stuck (one per source at most).
//
// Run is called on the event loop, one loop at a time (a later Run on another io_context moves
// the doorbell's watch there); the runner and that loop may end in either order. The calls run
// on the runner's threads and must not touch the loop's state. No lock is held while a call
// runs.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"

namespace orwen::runtime {

// How long a call may run before the calls waiting behind it move to another thread. A healthy
// read takes microseconds; a call this slow is stuck or about to be.
inline constexpr base::Duration kSlowCall = std::chrono::milliseconds(20);
// Threads kept waiting for work: the worker and one spare.
inline constexpr std::size_t kMaxIdleThreads = 2;
// At destruction, how long a thread still inside a call is given to return before it is left
// to end by itself. A healthy call returns in microseconds.
inline constexpr base::Duration kStopGrace = std::chrono::milliseconds(100);

// One blocking call handed to the runner. The caller keeps it to learn whether it has returned,
// then, or later: a call that outlives its batch's wait still runs to its end.
class BlockingCall {
 public:
  explicit BlockingCall(std::function<void()> fn) : fn_(std::move(fn)) {}
  virtual ~BlockingCall() = default;
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  // Whether the call has run and returned; once true, everything the call wrote is visible to
  // the caller. A call that threw counts as returned (it keeps its failures in its results).
  bool Returned() const { return returned_.load(std::memory_order_acquire); }

 protected:
  // For a call that carries its work and its result itself (overriding Call), so that one
  // allocation holds all of it.
  BlockingCall() = default;
  // The work, on one of the runner's threads.
  virtual void Call() { fn_(); }
  // Makes a call that has returned, and that nothing but its owner holds any more (no batch,
  // no thread), a call not yet made, so that it can be handed to the runner again.
  void Rearm() { returned_.store(false, std::memory_order_relaxed); }

 private:
  friend class SourceRunner;
  std::function<void()> fn_;
  std::atomic<bool> returned_{false};
};

class SourceRunner {
 public:
  // `slow_call`: how long a call may run before the calls behind it move to another thread.
  explicit SourceRunner(base::Duration slow_call = kSlowCall);
  // Joins the threads that wait for work, and those that return within kStopGrace. A thread
  // still inside a call then cannot be interrupted and is not waited for: it is detached and
  // ends by itself when its call returns, touching nothing but state it keeps alive.
  ~SourceRunner();
  SourceRunner(const SourceRunner&) = delete;
  SourceRunner& operator=(const SourceRunner&) = delete;

  // Runs `calls` and waits, without blocking the loop, until all of them have returned,
  // `deadline` has passed or the awaiting coroutine is cancelled. Each call's Returned() then
  // says whether it got there; one that has not goes on in the background (it still runs when a
  // thread is free, and returns, but nobody waits for it).
  boost::asio::awaitable<void> Run(std::vector<std::shared_ptr<BlockingCall>> calls,
                                   base::MonoTime deadline);

  // Threads that exist now: waiting for work, running a call, or stuck in one (for tests and
  // benchmarks).
  std::size_t Threads() const;

 private:
  struct Shared;
  struct Batch;
  struct Worker;
  class Doorbell;
  class DoorbellService;

  // Makes sure a thread will take the next waiting call: starts one when none waits for work.
  // Called with the lock held; returns true when a waiting thread is to be notified instead,
  // which the caller does once it has released the lock.
  bool AddThreadIfNoneIsFree();
  static void Work(std::shared_ptr<Shared> shared, std::shared_ptr<Worker> self);
  // Joins the threads that have ended. Called with the lock held.
  void JoinEnded();
  // The doorbell's watch on the loop of `ex`, made on the first Run there. When the eventfd
  // cannot be watched, it keeps only the timer: the waits then look at their batches at each
  // slow-call check.
  Doorbell& DoorbellOn(const boost::asio::any_io_executor& ex);

  const base::Duration slow_call_;
  std::shared_ptr<Shared> shared_;
  // Owned by the loop's DoorbellService, which ends it with the loop; on the loop's thread.
  std::weak_ptr<Doorbell> doorbell_;
};

// One blocking call of `fn` on `runner`, awaited like a batch of one: the call's record (to
// learn later whether it has returned) and, once it returned by `deadline` and before the
// awaiting coroutine was cancelled, its result. A call that has not returned by then still runs to
// its end and drops its result; `fn` must own what it uses.
template <typename T>
struct OneCall {
  std::shared_ptr<const BlockingCall> record;
  std::optional<T> result;
};

template <typename T>
boost::asio::awaitable<OneCall<T>> RunOne(SourceRunner& runner, std::function<T()> fn,
                                          base::MonoTime deadline) {
  auto out = std::make_shared<std::optional<T>>();
  auto call = std::make_shared<BlockingCall>([fn = std::move(fn), out] { out->emplace(fn()); });
  std::vector<std::shared_ptr<BlockingCall>> calls{call};
  co_await runner.Run(std::move(calls), deadline);
  OneCall<T> done{call, std::nullopt};
  if (call->Returned() && *out) done.result.emplace(std::move(**out));
  co_return done;
}

}  // namespace orwen::runtime

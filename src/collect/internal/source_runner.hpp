#pragma once
// SourceRunner: runs the blocking source calls (proc reads, statfs, sysinfo, the host
// description with its subprocess) off the event loop, on as few threads as the probes'
// guarantees allow.
//
// The calls of one batch (the seven of a sample) run one after the other on one worker thread,
// so a sample costs two thread hand-offs: the loop wakes the worker, the worker wakes the loop
// once the last call has returned. No thread is made per call. Whenever a call has been running
// for kSlowCall while calls of the batch are still waiting, another thread takes them over: a
// parked spare, or a new thread when none is parked. A call stuck in its source thus keeps its
// thread and delays nothing else, and every call of the batch still ends by the batch's
// deadline. A thread that returns from a stuck call parks as the spare; threads beyond a worker
// and a spare end. How many threads a stuck source can hold is bounded by the probes, which
// never hand the runner a call of a source that is still stuck (one per source at most).
//
// Run is called on the event loop; the calls run on the runner's threads and must not touch
// the loop's state. No lock is held while a call runs.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"

namespace orwen::collect {

// How long a call may run before the calls waiting behind it move to another thread. A healthy
// read takes microseconds; a call this slow is stuck or about to be.
inline constexpr base::Duration kSlowCall = std::chrono::milliseconds(20);
// Threads kept waiting for work: the worker and one spare.
inline constexpr std::size_t kMaxIdleThreads = 2;

class SourceRunner {
 public:
  // One source call: runs the source and keeps its result where its caller will look.
  using Call = std::function<void()>;

  // Where a call stood when Run returned. A call that has not returned goes on in the
  // background: it still runs (when a thread is free) and returns, but nobody waits for it.
  enum class CallState {
    kReturned,    // it ran and returned; its result is in place
    kRunning,     // it was still inside its source
    kNotStarted,  // no thread had reached it yet
  };

  SourceRunner();
  // Joins the threads that wait for work. A thread still inside a source cannot be interrupted
  // and is not waited for: it is detached and ends by itself when its source returns, touching
  // nothing but the runner's shared state, which it keeps alive.
  ~SourceRunner();
  SourceRunner(const SourceRunner&) = delete;
  SourceRunner& operator=(const SourceRunner&) = delete;

  // Runs `calls` and waits, without blocking the loop, until all of them have returned,
  // `deadline` has passed or `ctx` has ended. Returns the state of each call, in order.
  boost::asio::awaitable<std::vector<CallState>> Run(std::vector<Call> calls,
                                                     base::MonoTime deadline, base::Context ctx);

  // Threads that exist now: waiting for work, running a call, or stuck in one (for tests and
  // benchmarks).
  std::size_t Threads() const;

 private:
  struct Shared;
  struct Batch;
  struct Worker;

  // Makes sure a thread will take the next waiting call: starts one when none waits for work.
  // Called with the lock held; returns true when a waiting thread is to be notified instead,
  // which the caller does once it has released the lock.
  bool AddThreadIfNoneIsFree();
  static void Work(std::shared_ptr<Shared> shared, std::shared_ptr<Worker> self);
  // Joins the threads that have ended. Called with the lock held.
  void JoinEnded();

  std::shared_ptr<Shared> shared_;
};

}  // namespace orwen::collect

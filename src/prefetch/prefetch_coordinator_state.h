// The state a prefetch coordinator shares with its workers, all of it guarded by the
// coordination lock: the runtime, the sticky failure, the demand results awaiting
// their readers, the count of readers waiting for room, and the closed flag; plus
// the condition variable every waiter sleeps on, always notified to all.
//
// Demand results: a reader that is given a request id (new or joined) registers in
// that request's slot before it releases the lock; the worker that completes the
// request stores the result in the slot; every registered reader takes a copy and
// the last one removes the slot. A slot whose request will never deliver (its view
// was re-bound, or the page went to the page cache) is marked for planning again.
// So each reader of a request receives its page or an error, however many joined.
//
// Shared by the coordinator handle and every worker through shared_ptr; touched
// only with `lock` held, except the condition variable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/mutex.h"
#include "base/result.h"
#include "prefetch/prefetch_runtime.h"
#include "prefetch/prefetch_scheduler.h"

namespace quorvel::prefetch {

// The readers of one demand request and, once it came back, its result.
struct DemandSlot {
  std::uint64_t readers = 0;
  std::optional<FetchResult> result;
  bool replan = false;  // the request will not deliver: its readers plan again
};

struct PrefetchCoordinatorState {
  explicit PrefetchCoordinatorState(std::unique_ptr<PrefetchRuntime> runtime_in)
      : runtime(std::move(runtime_in)) {}

  base::PoisonableMutex lock{"native prefetch coordination"};
  std::condition_variable wake;

  // Guarded by lock.
  std::unique_ptr<PrefetchRuntime> runtime;
  std::optional<base::RuntimeError> sticky_failure;
  std::map<std::uint64_t, DemandSlot> demand_slots;
  std::uint64_t waiting_readers = 0;
  bool closed = false;

  // With the lock held: keeps `error` unless a sticky failure exists.
  void record_failure_locked(base::RuntimeError error) {
    if (!sticky_failure) sticky_failure = std::move(error);
  }
  // With the lock held: the sticky failure, or "native prefetch runtime is closed".
  base::Result<> check_open_locked() const;
  // Takes the lock, stores `error` as the sticky failure unless one exists or the
  // coordinator is closed (a poisoned lock drops it) and wakes every waiter.
  void record_failure(base::RuntimeError error);
  // With the lock held: slots that will not receive a result plan again.
  void replan_undelivered_locked();
  void notify_all() { wake.notify_all(); }
};

}  // namespace quorvel::prefetch

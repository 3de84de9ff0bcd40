// The worker thread of an automatic-sync driver: it waits for the delay that the
// last drive call returned (without one, until it is woken), runs one drive call,
// marks the call finished, hands a started step's status to the observer, and
// waits again, until a stop request, a Closed session or a failure ends it.
//
// Waiting. The worker waits on the driver's condition variable under the control
// lock, always re-checking its conditions after the wait returns: a wake-up that
// finds neither a stop, a wake request nor the delay's end (a spurious one, or a
// notification about something else) only waits again, so an idle driver makes
// exactly one drive call per returned delay. The delay counts from the instant the
// previous call returned, so the time an observer takes is part of it.
//
// Elapsed time. Each drive call receives the whole milliseconds since the previous
// call returned; the sub-millisecond rest is carried into the next interval by
// moving the base instant back by it, so repeated short intervals do not drift.
//
// Running out of memory. A failed allocation costs the cycle it happened in, not the
// driver: a std::bad_alloc that escapes a cycle (its wait, its drive call, reading
// the status, handing it to the observer) and a drive call that failed with the
// runtime's out-of-memory error end that cycle only. The locks the allocation
// unwound through are forgiven, a cycle still marked running is finished (pause
// and stop see it end), and the next drive call is due after kOutOfMemoryRetryMs or
// a wake, whichever comes first; that call reports the session's real delay. The
// driver's own fields are changed only under the control lock by steps that never
// allocate, so a failed allocation leaves them as they were. A status whose
// buffers the cycle had not yet given back when the allocation failed keeps them
// (a leak of that status only). Any other exception is still the worker's panic.
#include <algorithm>
#include <chrono>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/sync_point.h"
#include "sdk/auto_sync_driver_state.h"

namespace quorvel::sdk {
namespace {

using Clock = std::chrono::steady_clock;

// The driver whose worker runs on this thread, for the own-thread refusals.
thread_local const AutoSyncDriver* current_worker = nullptr;

// The delay before the drive call that follows a cycle which ran out of memory: the
// default sync policy's initial retry interval.
constexpr std::uint64_t kOutOfMemoryRetryMs = 250;

// The longest wait for one delay; a longer delay (up to the largest u64) ends in a
// drive call after this long, which the runtime counts down like any other.
constexpr std::uint64_t kLongestWaitMs = 100ull * 365 * 24 * 60 * 60 * 1000;

std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

// When the next drive call is due: the armed delay, counted from `base`.
struct Schedule {
  bool has_delay = false;
  std::uint64_t delay_ms = 0;
  Clock::time_point base;
};

enum class WaitEnd { cycle, stop };

// The real instant at which the schedule's delay ends. The delay's part already
// spent is read from the driver's clock; the wait itself runs on the real one.
Clock::time_point real_deadline(AutoSyncRuntime& runtime, const Schedule& schedule) {
  const auto delay = std::chrono::milliseconds(std::min(schedule.delay_ms, kLongestWaitMs));
  const auto spent = std::max(Clock::duration::zero(), runtime.now() - schedule.base);
  const auto remaining = std::max(Clock::duration::zero(), Clock::duration(delay) - spent);
  return Clock::now() + remaining;
}

// Waits under the control lock until a cycle is due or a stop is requested; a due
// cycle is marked running before the lock is released.
base::Result<WaitEnd> wait_for_cycle(AutoSyncDriver& driver, const Schedule& schedule) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, driver.control_mutex.lock());
  std::unique_lock<std::mutex>& lock = guard.unique_lock();
  std::optional<Clock::time_point> deadline;
  for (;;) {
    if (driver.control_mutex.poisoned()) return base::fail(driver.control_mutex.poisoned_error());
    if (driver.stop_requested) return WaitEnd::stop;
    if (!driver.paused) {
      if (driver.wake_requested) break;
      if (schedule.has_delay) {
        if (!deadline) deadline = real_deadline(*driver.runtime, schedule);
        if (Clock::now() >= *deadline) break;
      }
    }
    QV_SYNC_POINT("auto_sync_driver:waiting");
    if (!driver.paused && schedule.has_delay) {
      driver.changed.wait_until(lock, *deadline);
    } else {
      driver.changed.wait(lock);
    }
    QV_SYNC_POINT("auto_sync_driver:woke");
  }
  driver.cycle_running = true;
  driver.wake_requested = false;
  return WaitEnd::cycle;
}

// Clears cycle running and counts the call, waking every waiter (pause waits for it).
base::Result<> finish_cycle(AutoSyncDriver& driver) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, driver.control_mutex.lock());
  driver.cycle_running = false;
  driver.cycle_count = saturating_increment(driver.cycle_count);
  driver.changed.notify_all();
  return {};
}

// What one drive call left for the worker: the error that ends it, the runtime's
// out-of-memory error (which ends the cycle only), or the status.
struct CycleResult {
  std::optional<base::RuntimeError> error;
  bool out_of_memory = false;
  std::optional<ConvertedAutoSyncStatus> status;
  bool deliver = false;  // the observer takes the status and its buffers
};

CycleResult drive_once(AutoSyncDriver& driver, Schedule& schedule, std::uint64_t& steps_seen,
                       AutoSyncStatusV1& status) {
  AutoSyncRuntime& runtime = *driver.runtime;
  const Clock::duration elapsed = std::max(Clock::duration::zero(), runtime.now() - schedule.base);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  const Clock::duration carried = elapsed - whole;

  status = fresh_auto_sync_status();
  ErrorV1 error{};
  error.struct_size = 48;
  error.abi_version = 1;
  QV_SYNC_POINT("auto_sync_driver:drive");
  const std::uint32_t code = runtime.drive_auto_sync(driver.session, static_cast<std::uint64_t>(whole.count()),
                                                     &status, kAutoSyncStatusSize, &error);
  const Clock::time_point returned = runtime.now();
  // Moving the base back by the carried rest must stay representable.
  schedule.base =
      returned.time_since_epoch() >= Clock::duration::min() + carried ? returned - carried : returned;

  CycleResult result;
  if (code != 0) {
    base::RuntimeError failed = runtime_call_error(runtime, code, error, "automatic-sync drive");
    (void)release_auto_sync_status_buffers(runtime, status);  // the call's error wins
    if (failed.kind == base::ErrorKind::InternalFailure && failed.message == base::kOutOfMemoryMessage) {
      result.out_of_memory = true;
    } else {
      result.error = std::move(failed);
    }
    return result;
  }
  auto converted = convert_auto_sync_status(status);
  if (!converted) {
    (void)release_auto_sync_status_buffers(runtime, status);
    result.error = std::move(converted).error();
    return result;
  }
  result.status = *converted;
  if (converted->steps_started != steps_seen) {
    steps_seen = converted->steps_started;
    result.deliver = driver.observer.callback != nullptr && status.last_outcome != kAutoSyncOutcomeDeferred;
  }
  if (!result.deliver) {
    if (auto released = release_auto_sync_status_buffers(runtime, status); !released) {
      result.error = std::move(released).error();
    }
  }
  return result;
}

// What a cycle decided: another cycle with the schedule as it now stands, another
// after kOutOfMemoryRetryMs, or the worker's normal end.
enum class CycleEnd { next, retry, done };

// One cycle: the wait, the drive call, its finish and the observer. `running` is
// true while the cycle is marked running and not yet finished.
base::Result<CycleEnd> run_cycle(AutoSyncDriver& driver, Schedule& schedule, std::uint64_t& steps_seen,
                                 bool& running) {
  QV_ASSIGN_OR_RETURN(const WaitEnd end, wait_for_cycle(driver, schedule));
  if (end == WaitEnd::stop) return CycleEnd::done;
  running = true;

  AutoSyncStatusV1 status;
  CycleResult cycle = drive_once(driver, schedule, steps_seen, status);
  // The cycle is finished before the observer runs, so an observer that waits
  // for a pause of this driver from another thread cannot hold that pause up.
  if (auto finished = finish_cycle(driver); !finished) {
    if (cycle.deliver) (void)release_auto_sync_status_buffers(*driver.runtime, status);
    return std::unexpected(std::move(finished).error());
  }
  running = false;
  if (cycle.deliver) {
    QV_SYNC_POINT("auto_sync_driver:observer");
    driver.observer.callback(driver.observer.user_data, &status);
  }
  if (cycle.error) return base::fail(std::move(*cycle.error));
  if (cycle.out_of_memory) return CycleEnd::retry;
  if (cycle.status->state == kAutoSyncStateClosed) return CycleEnd::done;
  schedule.has_delay = cycle.status->has_delay;
  schedule.delay_ms = cycle.status->delay_ms;
  return CycleEnd::next;
}

// Arms the drive call after a cycle that ran out of memory: kOutOfMemoryRetryMs from
// now. The base stays where the last drive call left it, so that call still
// receives the whole time since then.
void schedule_retry(AutoSyncRuntime& runtime, Schedule& schedule) {
  const auto spent = std::max(Clock::duration::zero(), runtime.now() - schedule.base);
  const auto spent_ms = static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(spent).count());
  schedule.has_delay = true;
  schedule.delay_ms = std::min(spent_ms, kLongestWaitMs) + kOutOfMemoryRetryMs;
}

base::Result<> run_worker(AutoSyncDriver& driver, const ConvertedAutoSyncStatus& start) {
  if (start.state == kAutoSyncStateClosed) return {};
  Schedule schedule{start.has_delay, start.delay_ms, driver.runtime->now()};
  std::uint64_t steps_seen = start.steps_started;
  for (;;) {
    bool running = false;
    bool out_of_memory = false;
    base::Result<CycleEnd> end = CycleEnd::next;
    try {
      end = run_cycle(driver, schedule, steps_seen, running);
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    if (out_of_memory) {
      // Settled once the exception is gone: this thread's locks work again, and a
      // cycle the allocation cut short is finished.
      base::forgive_out_of_memory_poisoning();
      if (running) QV_TRY(finish_cycle(driver));
      end = CycleEnd::retry;
    }
    if (!end) return std::unexpected(std::move(end).error());
    if (*end == CycleEnd::done) return {};
    if (*end == CycleEnd::retry) schedule_retry(*driver.runtime, schedule);
  }
}

}  // namespace

bool on_auto_sync_worker_thread(const AutoSyncDriver& driver) { return current_worker == &driver; }

void auto_sync_worker_main(const AutoSyncDriverRef& driver, ConvertedAutoSyncStatus start) {
  current_worker = driver.get();
  std::optional<base::RuntimeError> failure;
  bool panicked = false;
  try {
    if (auto ended = run_worker(*driver, start); !ended) failure = std::move(ended).error();
  } catch (const std::bad_alloc&) {
    // The worker is the boundary of its own calls: the locks a failed allocation
    // unwound through work again; those any other exception left stay poisoned.
    base::forgive_out_of_memory_poisoning();
    panicked = true;
  } catch (...) {
    base::keep_poisoning();
    panicked = true;
  }
  if (panicked) {
    try {
      failure = base::make_error(base::ErrorKind::InternalFailure, "automatic-sync driver worker panicked");
    } catch (const std::bad_alloc&) {
      // Without memory for the text the driver still ends as failed, and its stop
      // reports the panic.
      failure = base::RuntimeError{};
      driver->worker_panicked.store(true, std::memory_order_release);
    }
  }
  try {
    base::PoisonGuard guard = driver->control_mutex.lock_ignoring_poison();
    if (failure) driver->failure = std::move(*failure);
    driver->exited = true;
    driver->cycle_running = false;
    driver->changed.notify_all();
  } catch (...) {
    driver->worker_panicked.store(true, std::memory_order_release);
  }
  current_worker = nullptr;
  QV_SYNC_POINT("auto_sync_driver:exited");
}

}  // namespace quorvel::sdk

// The automatic-sync driver registry and the bodies of the driver exports: start,
// pause, resume, wake, stop, release and status. The worker itself lives in
// auto_sync_driver_worker.cpp.
#include "sdk/auto_sync_driver.h"

#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "base/sync_point.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/runtime_buffers.h"
#include "sdk/auto_sync_driver_state.h"

namespace quorvel::sdk {
namespace {

// A status caller must pass exactly this size; owned_status refuses any other value before it
// writes to the record.
constexpr std::uint32_t kDriverStatusSize = 64;

// Every driver from its start to its release, by handle.
struct DriverRegistry {
  // Lock order: a driver's stop_mutex comes before this lock, and its control_mutex and
  // worker_mutex come after it. Start takes worker_mutex while holding this one, so code holding a
  // driver's control or worker lock must not wait for the registry. Release ends those two guards
  // before it comes here.
  base::PoisonableMutex mutex{"automatic-sync driver registry"};
  // An entry stays after a stop and goes only with a release or a failed start. Erasing it drops
  // just the registry's reference; a call that has already looked the driver up keeps its own.
  std::map<std::uint64_t, AutoSyncDriverRef> drivers;  // guarded by mutex
};

// The registry is allocated once and never destroyed, so calls made while static destructors run
// still find it.
DriverRegistry& driver_registry() {
  static auto* registry = new DriverRegistry();
  return *registry;
}

// Starts at 1 because 0 is refused as a handle and marks a failed start in the caller's output.
std::atomic<std::uint64_t> next_driver_handle{1};

// A failed exchange reloads `current`, so the limit is checked again on every attempt. The maximum
// itself is never handed out: with the counter at max - 1 this returns max - 1 and stores max, and
// the next draw fails instead of wrapping to 0. Relaxed order is enough, since only uniqueness
// matters here; the driver itself is published under the registry lock.
base::Result<std::uint64_t> draw_driver_handle() {
  std::uint64_t current = next_driver_handle.load(std::memory_order_relaxed);
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) {
      return base::fail(base::ErrorKind::InternalFailure, "automatic-sync driver handle space is exhausted");
    }
  } while (!next_driver_handle.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current;
}

base::RuntimeError contract_violation(std::string_view message) {
  return base::make_error(base::ErrorKind::ContractViolation, std::string(message));
}

base::Result<> refuse_nonzero(std::uint64_t handle) {
  if (handle == 0) return base::fail(contract_violation("automatic-sync driver handle must be nonzero"));
  return {};
}

base::RuntimeError unknown_driver() { return contract_violation("automatic-sync driver handle is invalid or released"); }

// A driver of another owner is as unknown as a released one: its handle was never
// given to the caller.
base::Result<AutoSyncDriverRef> lookup_auto_sync_driver(std::uint64_t handle, AutoSyncDriverOwner owner) {
  // Checked before the lock, so a zero handle gets its own message even when the registry is
  // poisoned.
  QV_TRY(refuse_nonzero(handle));
  DriverRegistry& registry = driver_registry();
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, registry.mutex.lock());
  const auto found = registry.drivers.find(handle);
  if (found == registry.drivers.end() || found->second->owner != owner) return base::fail(unknown_driver());
  // The returned reference outlives the registry guard: a release running meanwhile can remove the
  // entry but cannot destroy the driver under this caller.
  return found->second;
}

// Pause, stop and release wait for or join the worker: on the worker's own thread
// (inside the observer) they would wait for themselves.
base::Result<> refuse_on_own_thread(const AutoSyncDriver& driver) {
  if (on_auto_sync_worker_thread(driver)) return base::fail(contract_violation(kAutoSyncDriverOwnThread));
  return {};
}

// The caller must hold control_mutex. A stop sets stop_requested before it joins the worker, so
// pause, resume and wake are refused from the moment a stop begins, not only once it has finished.
base::Result<> refuse_stopped(const AutoSyncDriver& driver) {
  if (driver.exited || driver.stop_requested) return base::fail(contract_violation("automatic-sync driver is stopped"));
  return {};
}

// The caller must hold control_mutex. The order of the tests is the precedence: a driver that
// failed and was then stopped still reports FAILED, and one that was paused and then stopped
// reports STOPPED.
std::uint32_t driver_state(const AutoSyncDriver& driver) {
  if (driver.failure) return QUORVEL_AUTO_SYNC_DRIVER_FAILED_V1;
  if (driver.exited || driver.stop_requested) return QUORVEL_AUTO_SYNC_DRIVER_STOPPED_V1;
  if (driver.paused) return QUORVEL_AUTO_SYNC_DRIVER_PAUSED_V1;
  return QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1;
}

void reset_status_record(QuorvelAutoSyncDriverStatusV1* record) {
  *record = QuorvelAutoSyncDriverStatusV1{};
  record->struct_size = kDriverStatusSize;
  record->abi_version = 1;
}

// The export convention without its panic guard: reset, run, report.
template <class Work>
std::uint32_t run_body(ErrorV1* error, Work&& work) {
  // Reset first, so that a successful call does not leave an earlier error in the record.
  // Exceptions from the work pass through, so the caller has to provide the guard.
  runtime_abi::reset_error_record(error);
  base::Result<> result = std::forward<Work>(work)();
  if (result) return 0;
  return runtime_abi::report_runtime_error(error, result.error());
}

}  // namespace

// The bodies, reaching only the drivers of `owner`.
base::Result<> owned_start_into(std::uint64_t session, AutoSyncDriverObserver observer, std::uint64_t* out_driver,
                                 AutoSyncDriverOwner owner);
base::Result<> owned_pause(std::uint64_t handle, AutoSyncDriverOwner owner);
base::Result<> owned_resume(std::uint64_t handle, AutoSyncDriverOwner owner);
base::Result<> owned_wake(std::uint64_t handle, AutoSyncDriverOwner owner);
base::Result<> owned_stop(std::uint64_t handle, AutoSyncDriverOwner owner);
base::Result<> owned_release(std::uint64_t handle, AutoSyncDriverOwner owner);
base::Result<> owned_status(std::uint64_t handle, QuorvelAutoSyncDriverStatusV1* out, std::uint32_t out_size,
                             AutoSyncDriverOwner owner);

// Checks the session's policy and state before taking the registry lock, then registers the
// driver, launches its worker and stores the thread. The status read here is also handed to the
// worker as its starting status.
base::Result<std::uint64_t> auto_sync_driver_start(std::uint64_t session, AutoSyncDriverObserver observer,
                                                   std::shared_ptr<AutoSyncRuntime> runtime,
                                                   AutoSyncDriverOwner owner) {
  // The export path passes null and gets the exported runtime; another caller can supply its own.
  if (!runtime) runtime = exported_auto_sync_runtime();
  QV_ASSIGN_OR_RETURN(const ConvertedAutoSyncStatus status, read_session_auto_sync_status(*runtime, session));
  if (status.mode != kAutoSyncModeAutomatic) {
    return base::fail(contract_violation("automatic-sync driver requires automatic sync policy"));
  }
  if (status.state == kAutoSyncStateUnbound) {
    return base::fail(contract_violation("automatic-sync driver requires a remote-bound session"));
  }
  if (status.state == kAutoSyncStateClosed) {
    return base::fail(contract_violation("automatic-sync driver requires an open session"));
  }

  DriverRegistry& registry = driver_registry();
  // Held until the function returns. This makes the duplicate check and the registration one step,
  // so two starts for one session cannot both succeed. It also keeps lookups by other threads
  // waiting until the worker thread is stored, so a stop cannot find a driver whose thread is
  // still missing.
  QV_ASSIGN_OR_RETURN(base::PoisonGuard registry_guard, registry.mutex.lock());
  for (const auto& [handle, driver] : registry.drivers) {
    // Neither the owner nor the driver's state is considered: a stopped driver blocks a new start
    // for its session until it is released.
    if (driver->session == session) return base::fail(contract_violation("session already has an automatic-sync driver"));
  }
  // Drawn after the duplicate check, so a refused duplicate uses up no handle. A thread that fails
  // to start does, and its number is not reused.
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, draw_driver_handle());
  // Without a callback the pointer has no use, so the driver does not keep it.
  if (observer.callback == nullptr) observer.user_data = nullptr;
  auto driver = std::make_shared<AutoSyncDriver>(handle, session, observer, runtime, owner);
  // Everything the start allocates comes before the registration, so that a failed
  // allocation leaves no driver registered for the session.
  const std::string name = "quorvel-auto-sync-" + std::to_string(handle);
  // The closure holds its own reference to the driver, so the driver stays alive for as long as
  // the worker's body exists.
  platform::ThreadBody body = [driver, status] { auto_sync_worker_main(driver, status); };
  registry.drivers.emplace(handle, driver);

  // A placeholder error, needed because the result is declared outside the try block; the launch
  // overwrites it.
  platform::IoResult<std::thread> thread = std::unexpected(platform::IoError{});
  try {
    // The launch can fail by throwing or by returning an error. Both paths must remove the entry,
    // or the session could not start another driver.
    thread = runtime->start_thread(name, std::move(body));
  } catch (...) {
    registry.drivers.erase(handle);
    throw;
  }
  if (!thread) {
    registry.drivers.erase(handle);
    return base::fail(base::ErrorKind::Unavailable,
                      "automatic-sync driver worker could not start: " + thread.error().message);
  }
  auto worker_guard = driver->worker_mutex.lock();
  if (!worker_guard) {
    // Not reachable for a driver built just now; the thread must not outlive it unjoined.
    {
      // The stop request must get through even if this lock is poisoned. The guard ends before the
      // join, because a worker that needs the lock to see the request could not finish otherwise.
      base::PoisonGuard control = driver->control_mutex.lock_ignoring_poison();
      driver->stop_requested = true;
      driver->changed.notify_all();
    }
    thread->join();
    registry.drivers.erase(handle);
    return base::fail(std::move(worker_guard).error());
  }
  driver->worker = std::move(*thread);
  return handle;
}

// Sets the flag, then waits until no cycle is running. Pausing a paused driver is allowed and
// waits in the same way.
base::Result<> owned_pause(std::uint64_t handle, AutoSyncDriverOwner owner) {
  QV_ASSIGN_OR_RETURN(const AutoSyncDriverRef driver, lookup_auto_sync_driver(handle, owner));
  QV_TRY(refuse_on_own_thread(*driver));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, driver->control_mutex.lock());
  QV_TRY(refuse_stopped(*driver));
  driver->paused = true;
  driver->changed.notify_all();
  // The loop absorbs spurious wakeups. A stop that arrives during the wait clears cycle_running
  // and notifies, so this pause then returns success.
  while (driver->cycle_running) {
    QV_SYNC_POINT("auto_sync_driver:pause-waiting");
    driver->changed.wait(guard.unique_lock());
    // The wait takes the mutex again without going through lock(), so the poison check that lock()
    // makes has to be repeated by hand.
    if (driver->control_mutex.poisoned()) return base::fail(driver->control_mutex.poisoned_error());
  }
  return {};
}

// Waits for no cycle, so it needs no own-thread check. On a driver that is not paused it acts as a
// wake that wake_count does not record.
base::Result<> owned_resume(std::uint64_t handle, AutoSyncDriverOwner owner) {
  QV_ASSIGN_OR_RETURN(const AutoSyncDriverRef driver, lookup_auto_sync_driver(handle, owner));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, driver->control_mutex.lock());
  QV_TRY(refuse_stopped(*driver));
  driver->paused = false;
  driver->wake_requested = true;
  driver->changed.notify_all();
  return {};
}

base::Result<> owned_wake(std::uint64_t handle, AutoSyncDriverOwner owner) {
  QV_ASSIGN_OR_RETURN(const AutoSyncDriverRef driver, lookup_auto_sync_driver(handle, owner));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, driver->control_mutex.lock());
  QV_TRY(refuse_stopped(*driver));
  // The count saturates instead of wrapping. Three wakes in a row add 3 to it but leave just the
  // one wake_requested flag set. A wake does not lift a pause.
  if (driver->wake_count != std::numeric_limits<std::uint64_t>::max()) ++driver->wake_count;
  driver->wake_requested = true;
  driver->changed.notify_all();
  return {};
}

// Can be repeated: a second stop waits on stop_mutex for the first, finds no thread to join and
// succeeds.
base::Result<> owned_stop(std::uint64_t handle, AutoSyncDriverOwner owner) {
  QV_ASSIGN_OR_RETURN(const AutoSyncDriverRef driver, lookup_auto_sync_driver(handle, owner));
  QV_TRY(refuse_on_own_thread(*driver));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard stop_guard, driver->stop_mutex.lock());
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, driver->control_mutex.lock());
    // This guard ends before the join, so that the worker can take control_mutex on its way out.
    driver->stop_requested = true;
    driver->changed.notify_all();
  }
  std::optional<std::thread> worker;
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, driver->worker_mutex.lock());
    // Moving the thread out under the lock gives it to exactly one stop and leaves the slot empty,
    // which release requires.
    worker.swap(driver->worker);
  }
  if (worker && worker->joinable()) {
    QV_SYNC_POINT("auto_sync_driver:stop-joining");
    worker->join();
  }
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, driver->control_mutex.lock());
    // Set here whatever the worker left behind: release depends on both values, and a waiting
    // pause on cycle_running.
    driver->exited = true;
    driver->cycle_running = false;
    driver->changed.notify_all();
  }
  // Only the stop that took the thread reports the panic. The driver already counts as exited by
  // then, so it can still be released after this error.
  if (worker && driver->worker_panicked.load(std::memory_order_acquire)) {
    return base::fail(base::ErrorKind::InternalFailure, "automatic-sync driver worker panicked while stopping");
  }
  return {};
}

base::Result<> owned_release(std::uint64_t handle, AutoSyncDriverOwner owner) {
  QV_ASSIGN_OR_RETURN(const AutoSyncDriverRef driver, lookup_auto_sync_driver(handle, owner));
  DriverRegistry& registry = driver_registry();
  // Must come before the stop lock: a stop may be holding that lock while it joins this very
  // thread.
  QV_TRY(refuse_on_own_thread(*driver));
  // The registry lock is not held while the stop lock is awaited: a stop holds
  // that lock while it joins a worker whose observer may look a driver up.
  QV_ASSIGN_OR_RETURN(base::PoisonGuard stop_guard, driver->stop_mutex.lock());
  {
    QV_ASSIGN_OR_RETURN(base::PoisonGuard control, driver->control_mutex.lock());
    QV_ASSIGN_OR_RETURN(base::PoisonGuard worker, driver->worker_mutex.lock());
    // A worker that ended by itself still needs a stop first, because its unjoined thread is in
    // the slot and destroying a joinable std::thread terminates the process.
    if (!driver->exited || driver->cycle_running || driver->worker.has_value()) {
      return base::fail(contract_violation("automatic-sync driver must be stopped before release"));
    }
  }
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, registry.mutex.lock());
  const auto found = registry.drivers.find(handle);
  // Looked up again because the registry was unlocked in between. Of two concurrent releases, the
  // second passes the check above but finds the entry gone and reports an unknown driver.
  if (found == registry.drivers.end() || found->second != driver) return base::fail(unknown_driver());
  // The local `driver` reference was declared before stop_guard and so is dropped after it, which
  // keeps the mutex alive until it is unlocked.
  registry.drivers.erase(found);
  return {};
}

base::Result<> owned_status(std::uint64_t handle, QuorvelAutoSyncDriverStatusV1* out, std::uint32_t out_size,
                             AutoSyncDriverOwner owner) {
  if (out == nullptr) return base::fail(contract_violation("automatic-sync driver status output is null"));
  if (out_size != kDriverStatusSize) {
    return base::fail(contract_violation("automatic-sync driver status output has the wrong structure size"));
  }
  // Reset before the lookup, so a call that fails on the handle leaves a header and zeros rather
  // than old values.
  reset_status_record(out);
  QV_ASSIGN_OR_RETURN(const AutoSyncDriverRef driver, lookup_auto_sync_driver(handle, owner));
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, driver->control_mutex.lock());
  // Filled locally and copied at the end, so a failure to register the message text leaves the
  // caller's record reset, not half filled.
  QuorvelAutoSyncDriverStatusV1 status;
  reset_status_record(&status);
  status.state = driver_state(*driver);
  if (driver->failure) {
    status.error_code = base::error_kind_code(driver->failure->kind);
    QV_ASSIGN_OR_RETURN(status.failure_message, runtime_abi::register_runtime_text(driver->failure->message));
  }
  status.session = driver->session;
  status.wake_count = driver->wake_count;
  status.cycle_count = driver->cycle_count;
  *out = status;
  return {};
}

base::Result<> owned_start_into(std::uint64_t session, AutoSyncDriverObserver observer, std::uint64_t* out_driver,
                                 AutoSyncDriverOwner owner) {
  // Once the pointer is accepted the output is set to 0, so a failed start leaves a handle that
  // every other call refuses.
  if (out_driver == nullptr) return base::fail(contract_violation("automatic-sync driver output is null"));
  *out_driver = 0;
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, auto_sync_driver_start(session, observer, nullptr, owner));
  *out_driver = handle;
  return {};
}

// This form and the ones below are bound to the application's drivers; a handle started for
// another owner is unknown to them.
base::Result<> auto_sync_driver_start_into(std::uint64_t session, AutoSyncDriverObserver observer,
                                           std::uint64_t* out_driver) {
  return owned_start_into(session, observer, out_driver, AutoSyncDriverOwner::kApplication);
}
base::Result<> auto_sync_driver_pause(std::uint64_t driver) {
  return owned_pause(driver, AutoSyncDriverOwner::kApplication);
}
base::Result<> auto_sync_driver_resume(std::uint64_t driver) {
  return owned_resume(driver, AutoSyncDriverOwner::kApplication);
}
base::Result<> auto_sync_driver_wake(std::uint64_t driver) {
  return owned_wake(driver, AutoSyncDriverOwner::kApplication);
}
base::Result<> auto_sync_driver_stop(std::uint64_t driver) {
  return owned_stop(driver, AutoSyncDriverOwner::kApplication);
}
base::Result<> auto_sync_driver_release(std::uint64_t driver) {
  return owned_release(driver, AutoSyncDriverOwner::kApplication);
}
base::Result<> auto_sync_driver_status(std::uint64_t driver, QuorvelAutoSyncDriverStatusV1* out,
                                       std::uint32_t out_size) {
  return owned_status(driver, out, out_size, AutoSyncDriverOwner::kApplication);
}

// The `_call` forms take the owner from their caller and return a status code, 0 for success, with
// the details in `error`.
std::uint32_t auto_sync_driver_start_call(std::uint64_t session, QuorvelAutoSyncObserverV1 observer,
                                          void* user_data, std::uint64_t* out_driver, ErrorV1* error,
                                          AutoSyncDriverOwner owner) {
  return run_body(error, [&] {
    return owned_start_into(session, AutoSyncDriverObserver{observer, user_data}, out_driver, owner);
  });
}

std::uint32_t auto_sync_driver_pause_call(std::uint64_t driver, ErrorV1* error, AutoSyncDriverOwner owner) {
  return run_body(error, [&] { return owned_pause(driver, owner); });
}

std::uint32_t auto_sync_driver_resume_call(std::uint64_t driver, ErrorV1* error, AutoSyncDriverOwner owner) {
  return run_body(error, [&] { return owned_resume(driver, owner); });
}

std::uint32_t auto_sync_driver_wake_call(std::uint64_t driver, ErrorV1* error, AutoSyncDriverOwner owner) {
  return run_body(error, [&] { return owned_wake(driver, owner); });
}

std::uint32_t auto_sync_driver_stop_call(std::uint64_t driver, ErrorV1* error, AutoSyncDriverOwner owner) {
  return run_body(error, [&] { return owned_stop(driver, owner); });
}

std::uint32_t auto_sync_driver_release_call(std::uint64_t driver, ErrorV1* error, AutoSyncDriverOwner owner) {
  return run_body(error, [&] { return owned_release(driver, owner); });
}

std::uint32_t auto_sync_driver_status_call(std::uint64_t driver, QuorvelAutoSyncDriverStatusV1* out,
                                           std::uint32_t out_size, ErrorV1* error, AutoSyncDriverOwner owner) {
  return run_body(error, [&] { return owned_status(driver, out, out_size, owner); });
}

// Gives the next handle to be drawn, not the last one handed out.
std::uint64_t auto_sync_driver_handle_counter_for_testing() {
  return next_driver_handle.load(std::memory_order_relaxed);
}

// `next` must be nonzero and above every registered handle, since emplace in start keeps an
// existing entry. Setting the maximum makes the next draw fail as exhausted.
void set_auto_sync_driver_handle_counter_for_testing(std::uint64_t next) {
  next_driver_handle.store(next, std::memory_order_relaxed);
}

}  // namespace quorvel::sdk

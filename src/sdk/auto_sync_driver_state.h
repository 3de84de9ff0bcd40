// The inside of an automatic-sync driver, shared by its control bodies
// (auto_sync_driver.cpp), its worker (auto_sync_driver_worker.cpp) and its runtime
// helpers (auto_sync_driver_runtime.cpp). Nothing outside the driver includes it.
//
// An AutoSyncDriver is shared by its registry entry, its worker thread and every
// call in progress. Its fields are guarded as marked; `changed` is used with the
// control lock, and every change of a control field notifies all its waiters, so
// pause, stop and the worker each see every change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "sdk/auto_sync_driver.h"

namespace quorvel::sdk {

inline constexpr std::uint32_t kAutoSyncStatusSize = 304;
inline constexpr std::uint32_t kAutoSyncModeAutomatic = 1;
inline constexpr std::uint32_t kAutoSyncStateUnbound = 2;
inline constexpr std::uint32_t kAutoSyncStateClosed = 9;
inline constexpr std::uint32_t kAutoSyncOutcomeDeferred = 6;

struct AutoSyncDriver {
  AutoSyncDriver(std::uint64_t handle, std::uint64_t session, AutoSyncDriverObserver observer,
                 std::shared_ptr<AutoSyncRuntime> runtime, AutoSyncDriverOwner owner)
      : handle(handle), session(session), owner(owner), observer(observer), runtime(std::move(runtime)) {}

  const std::uint64_t handle;
  const std::uint64_t session;
  const AutoSyncDriverOwner owner;
  const AutoSyncDriverObserver observer;
  const std::shared_ptr<AutoSyncRuntime> runtime;

  // The worker thread's join handle: empty before it is stored and after a stop took it.
  base::PoisonableMutex worker_mutex{"automatic-sync driver worker"};
  std::optional<std::thread> worker;  // guarded by worker_mutex

  // Serialises stop and release; held across the join.
  base::PoisonableMutex stop_mutex{"automatic-sync driver stop"};

  base::PoisonableMutex control_mutex{"automatic-sync driver control"};
  std::condition_variable changed;
  // Guarded by control_mutex:
  std::optional<base::RuntimeError> failure;  // with which the worker ended
  std::uint64_t wake_count = 0;               // accepted wake requests, saturating
  std::uint64_t cycle_count = 0;              // drive calls completed, saturating
  bool paused = false;
  bool stop_requested = false;
  bool exited = false;
  bool cycle_running = false;
  bool wake_requested = false;

  // Set when the worker's own end could not be recorded (an exception escaped the
  // recording itself); the stop that joins the thread reports it.
  std::atomic<bool> worker_panicked{false};
};

using AutoSyncDriverRef = std::shared_ptr<AutoSyncDriver>;

// The fields of an AutoSyncStatusV1 the driver acts on.
struct ConvertedAutoSyncStatus {
  bool has_delay = false;
  std::uint64_t delay_ms = 0;
  std::uint64_t steps_started = 0;
  std::uint32_t mode = 0;
  std::uint32_t state = 0;
};

// {304, 1, zeros}.
AutoSyncStatusV1 fresh_auto_sync_status();

// The delay flag must be 0 or 1, then the state 1 to 9; internal_failure otherwise.
base::Result<ConvertedAutoSyncStatus> convert_auto_sync_status(const AutoSyncStatusV1& status);

// The error of a failed runtime call (`operation` names it in the messages), taking
// the message buffer of `error` and giving it back.
base::RuntimeError runtime_call_error(AutoSyncRuntime& runtime, std::uint32_t code, const ErrorV1& error,
                                      std::string_view operation);

// Gives back the status's three buffers; every one is attempted, the first failure
// is returned.
base::Result<> release_auto_sync_status_buffers(AutoSyncRuntime& runtime, const AutoSyncStatusV1& status);

// The session's automatic-sync status without a step, converted; its buffers given back.
base::Result<ConvertedAutoSyncStatus> read_session_auto_sync_status(AutoSyncRuntime& runtime,
                                                                   std::uint64_t session);

// The body of the worker thread; ends with the driver marked exited.
void auto_sync_worker_main(const AutoSyncDriverRef& driver, ConvertedAutoSyncStatus start);

// True on the worker thread of `driver`.
bool on_auto_sync_worker_thread(const AutoSyncDriver& driver);

}  // namespace quorvel::sdk

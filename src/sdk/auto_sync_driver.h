// The automatic-sync driver: one worker thread per remote-bound runtime session
// with an automatic policy, named "quorvel-auto-sync-<driver handle>", that calls
// quorvel_runtime_session_drive_auto_sync_v1 whenever the delay of the previous
// call has passed or it is woken, and hands the status of every call that started a
// step to an optional observer.
//
// Ownership: the process-wide driver registry owns each driver from its start to its
// release; the worker thread and every call in progress hold a shared reference, so
// a release never frees a driver under them. Driver handles come from a counter of
// the driver's own (not the Runtime ABI's), starting at 1.
//
// Threads: every function here may be called from any thread. The observer runs on
// the worker thread after the drive call is counted as finished and with no driver
// lock held; from that thread pause, stop and release of the same driver are refused
// (kAutoSyncDriverOwnThread), since each would wait for or join the thread that
// calls it. Wake, resume and status are allowed there.
//
// Lock order, outermost first: the stop lock, the registry lock, the control lock,
// the worker lock. A start holds the registry lock through the thread's start; the
// registry lock is never held while waiting for a stop lock or a worker.
//
// The functions below are the bodies of the exports of application_abi_v1.h. The
// *_call forms behave exactly as the exports, writing the caller's ErrorV1 and
// returning its code, but without the panic guard: the SDK core calls those.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "platform/threads.h"
#include "quorvel/application_abi_v1.h"
#include "quorvel/runtime_abi.h"

namespace quorvel::sdk {

inline constexpr std::string_view kAutoSyncDriverOwnThread =
    "automatic-sync driver cannot be paused or stopped from its own thread";

// The runtime calls, the clock and the thread start of a driver. Each default calls
// the Runtime ABI export of the same purpose (status, drive, buffer release), reads
// std::chrono::steady_clock, or starts a named platform thread. A test derives from
// it and overrides only what it injects into: hold a drive call until released,
// fail a buffer release, move a clock by hand, refuse the thread.
//
// One object may serve several drivers; its functions are called from the worker
// threads and from the threads that start drivers.
class AutoSyncRuntime {
 public:
  virtual ~AutoSyncRuntime() = default;

  virtual std::uint32_t auto_sync_status(std::uint64_t session, AutoSyncStatusV1* out, std::uint32_t out_size,
                                         ErrorV1* error);
  virtual std::uint32_t drive_auto_sync(std::uint64_t session, std::uint64_t elapsed_ms, AutoSyncStatusV1* out,
                                        std::uint32_t out_size, ErrorV1* error);
  virtual std::uint32_t release_buffer(std::uint64_t token, ErrorV1* error);
  // The instants from which the elapsed milliseconds of each drive call are
  // measured. The waits between calls always measure real time.
  virtual std::chrono::steady_clock::time_point now();
  virtual platform::IoResult<std::thread> start_thread(const std::string& name, platform::ThreadBody body);
};

// Who started a driver, and so who may reach it by its handle. The exports reach
// only the drivers the application started through them; a driver the SDK core
// starts for a Database or Snapshot belongs to that object alone, and to the
// exports its handle is unknown ("automatic-sync driver handle is invalid or
// released"), since the application never received it.
enum class AutoSyncDriverOwner : std::uint8_t { kApplication, kSdk };

// The shared object of defaults that the exports use.
std::shared_ptr<AutoSyncRuntime> exported_auto_sync_runtime();

struct AutoSyncDriverObserver {
  QuorvelAutoSyncObserverV1 callback = nullptr;  // null: no observer
  void* user_data = nullptr;
};

// Starts a driver for `session` and returns its handle. `runtime` null means
// exported_auto_sync_runtime().
base::Result<std::uint64_t> auto_sync_driver_start(std::uint64_t session, AutoSyncDriverObserver observer = {},
                                                   std::shared_ptr<AutoSyncRuntime> runtime = nullptr,
                                                   AutoSyncDriverOwner owner = AutoSyncDriverOwner::kApplication);
// The start export's body: a null output is refused, 0 is written to it first and
// the handle after a successful start.
// The bodies of the exports, which reach only the drivers the application started.
base::Result<> auto_sync_driver_start_into(std::uint64_t session, AutoSyncDriverObserver observer,
                                           std::uint64_t* out_driver);
base::Result<> auto_sync_driver_pause(std::uint64_t driver);
base::Result<> auto_sync_driver_resume(std::uint64_t driver);
base::Result<> auto_sync_driver_wake(std::uint64_t driver);
base::Result<> auto_sync_driver_stop(std::uint64_t driver);
base::Result<> auto_sync_driver_release(std::uint64_t driver);
// Checks the output and its size, resets it, then fills it.
base::Result<> auto_sync_driver_status(std::uint64_t driver, QuorvelAutoSyncDriverStatusV1* out,
                                       std::uint32_t out_size);

// The export bodies without their panic guard: the record is reset first; the
// return value is 0 or the runtime code written into the record. Each reaches only
// the drivers of `owner`; the SDK core calls them with AutoSyncDriverOwner::kSdk
// for the drivers of its Databases.
std::uint32_t auto_sync_driver_start_call(std::uint64_t session, QuorvelAutoSyncObserverV1 observer,
                                          void* user_data, std::uint64_t* out_driver, ErrorV1* error,
                                          AutoSyncDriverOwner owner = AutoSyncDriverOwner::kApplication);
std::uint32_t auto_sync_driver_pause_call(std::uint64_t driver, ErrorV1* error,
                                          AutoSyncDriverOwner owner = AutoSyncDriverOwner::kApplication);
std::uint32_t auto_sync_driver_resume_call(std::uint64_t driver, ErrorV1* error,
                                           AutoSyncDriverOwner owner = AutoSyncDriverOwner::kApplication);
std::uint32_t auto_sync_driver_wake_call(std::uint64_t driver, ErrorV1* error,
                                         AutoSyncDriverOwner owner = AutoSyncDriverOwner::kApplication);
std::uint32_t auto_sync_driver_stop_call(std::uint64_t driver, ErrorV1* error,
                                         AutoSyncDriverOwner owner = AutoSyncDriverOwner::kApplication);
std::uint32_t auto_sync_driver_release_call(std::uint64_t driver, ErrorV1* error,
                                            AutoSyncDriverOwner owner = AutoSyncDriverOwner::kApplication);
std::uint32_t auto_sync_driver_status_call(std::uint64_t driver, QuorvelAutoSyncDriverStatusV1* out,
                                           std::uint32_t out_size, ErrorV1* error,
                                           AutoSyncDriverOwner owner = AutoSyncDriverOwner::kApplication);

// Test support: the handle counter's next value, and a way to place it (to show
// exhaustion; a test restores the value it read).
std::uint64_t auto_sync_driver_handle_counter_for_testing();
void set_auto_sync_driver_handle_counter_for_testing(std::uint64_t next);

}  // namespace quorvel::sdk

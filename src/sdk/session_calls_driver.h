// The automatic-sync driver slot of a session holder: the SDK's calls that wake,
// pause, resume, start and retire the one driver of a session (the driver bodies of
// auto_sync_driver.h, called directly), and the observer bridge that hands each
// status the driver delivers to the application's observer, decoded.
//
// Every slot operation takes the slot's mutex for its whole run; a poisoned slot
// gives "automatic-sync driver lock is poisoned" (code 18). The driver's own thread
// never takes that mutex. A failed driver call leaves the slot as it was, but for
// a retirement, which empties the slot of every driver that can no longer run.
// The drivers started here are the SDK's own: the exports never reach them.
//
// Threads: any thread. From inside the observer (on the driver's own thread) every
// slot operation on the observed session that would wait for or join the driver
// (pause, retire, a policy that retires it) is refused at once, before the slot's
// mutex is taken, with the driver's own refusal ("automatic-sync driver cannot be
// paused or stopped from its own thread", code 18, which the application sees as
// invalid_state with a remediation that sends the work to another thread): another
// thread may hold that mutex while it joins the very
// thread that runs the observer. Wake and resume from the observer go to the
// driver directly, without the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "sdk/decode_status.h"
#include "sdk/runtime_client.h"
#include "sdk/statement_target.h"  // declares wake_auto_sync_driver

namespace quorvel::sdk {

inline constexpr std::string_view kDriverSlotPoisoned = "automatic-sync driver lock is poisoned";
// The driver's answer for a handle it does not know (released, or never started).
inline constexpr std::string_view kDriverGone = "automatic-sync driver handle is invalid or released";
// The driver's refusal of a call that would wait for or join it from its own thread.
inline constexpr std::string_view kDriverOwnThread =
    "automatic-sync driver cannot be paused or stopped from its own thread";
// What the application sees as that refusal's remediation (invalid_state): the
// observer runs on the driver's thread, so the work belongs on another thread.
inline constexpr std::string_view kDriverOwnThreadRemediation =
    "Resolve the conflict, sync, switch to manual sync or close the database from another thread, one the "
    "sync observer wakes, not from inside the observer.";

// What a started driver's observer reaches through its user data: the session it
// observes (compared, never dereferenced), the application's observer and the
// driver's handle once the start returned it. It lives until the driver's release
// succeeded, since the driver may call its observer until it is stopped.
struct AutoSyncObserverBridge {
  const SessionHolder* holder = nullptr;
  AutoSyncObserver observer;
  std::atomic<std::uint64_t> driver{0};
};

// With a driver installed, pauses it (returns once no step of it runs), resumes it
// (it runs a step at once) or wakes it; with none, nothing.
RuntimeCallResult<void> pause_auto_sync_driver(SessionHolder& holder);
RuntimeCallResult<void> resume_auto_sync_driver(SessionHolder& holder);

// Stops the installed driver, releases it and empties the slot. A stop that
// joined the worker but reports its failure, and a driver already gone, still
// empty the slot; a driver that may still run stays installed with the error.
// The holder's AutoSyncDriverRetirer.
RuntimeCallResult<void> retire_auto_sync_driver(SessionHolder& holder);

// Starts a driver for the holder's session, observed when the holder has an
// observer, and installs it; nothing when one is installed already. Refusals:
// "quorvel Runtime session is closed" (handle 0), "quorvel returned a zero
// automatic-sync driver handle".
RuntimeCallResult<void> start_auto_sync_driver_for_session(SessionHolder& holder);

// Brings the driver in line with an automatic-sync status read after a policy
// change: a manual mode or a Manual, Unbound or Closed state retires it; otherwise
// the installed driver is woken, or a driver is started when none is installed.
RuntimeCallResult<void> align_auto_sync_driver(SessionHolder& holder, const AutoSyncStatus& status);

// The observer the driver calls with each status: copies the record, decodes it
// (which gives its three buffers back) and, when it decodes, hands it to the
// observer of the AutoSyncObserverBridge behind `user_data`; a status that does not
// decode is dropped. Never lets an exception out. Exposed for tests.
void deliver_auto_sync_status(void* user_data, const AutoSyncStatusV1* status);

}  // namespace quorvel::sdk

/* quorvel Application ABI, version 1: the C functions an application calls.
 *
 * Only what is built today is declared here. */
#ifndef QUORVEL_APPLICATION_ABI_V1_H
#define QUORVEL_APPLICATION_ABI_V1_H

#include <stddef.h>
#include <stdint.h>

#include "quorvel/runtime_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Automatic-sync driver -------------------------------------------------
 *
 * A runtime session with an automatic sync policy publishes and pulls only when
 * quorvel_runtime_session_drive_auto_sync_v1 is called. An automatic-sync driver is
 * one thread per session, named "quorvel-auto-sync-<driver handle>", that makes
 * those calls: it waits the delay each call returns (without a delay, until it is
 * woken), can be woken early, paused and resumed, and is stopped with a join.
 *
 * These exports are named like the Application ABI's but follow the Runtime ABI's
 * convention: they take the runtime's 48-byte ErrorV1 as their last parameter,
 * reset it first, and return 0 or the runtime error code they also write into it
 * (the message buffer is the caller's, released with
 * quorvel_runtime_buffer_release_v1). Driver handles come from a counter of their
 * own, starting at 1.
 *
 * Order of use: start, then any number of wake, pause, resume and status calls,
 * then stop (which joins the thread; a second stop succeeds), then release. A
 * stopped driver still occupies its session until it is released.
 *
 * From the driver's own thread (inside the observer) pause, stop and release are
 * refused with contract_violation "automatic-sync driver cannot be paused or
 * stopped from its own thread"; wake, resume and status are allowed. */

/* Driver states, as QuorvelAutoSyncDriverStatusV1.state reports them. */
#define QUORVEL_AUTO_SYNC_DRIVER_RUNNING_V1 1u
#define QUORVEL_AUTO_SYNC_DRIVER_PAUSED_V1 2u
#define QUORVEL_AUTO_SYNC_DRIVER_STOPPED_V1 3u
#define QUORVEL_AUTO_SYNC_DRIVER_FAILED_V1 4u

/* Called on the driver's thread, with no lock of the driver held and after the
 * driver counted the drive call as finished, for every drive call that started an
 * automatic-sync step whose last outcome is not 6 (deferred). The three runtime
 * buffers of the status (last error message, conflict reason, pull details) become
 * the observer's, which releases each non-empty one with
 * quorvel_runtime_buffer_release_v1. */
typedef void (*QuorvelAutoSyncObserverV1)(void* user_data, const AutoSyncStatusV1* status);

/* A driver's state and counters. failure_message is non-empty only in state 4
 * (failed) and is the caller's to release. 64 bytes. */
typedef struct QuorvelAutoSyncDriverStatusV1 {
  uint32_t struct_size;          /* 64 */
  uint32_t abi_version;          /* 1 */
  uint32_t state;                /* QUORVEL_AUTO_SYNC_DRIVER_*_V1 */
  uint32_t error_code;           /* runtime code of the failure in state 4, else 0 */
  uint64_t session;              /* the runtime session handle */
  uint64_t wake_count;           /* accepted wake requests, saturating */
  uint64_t cycle_count;          /* drive calls completed, successful or not, saturating */
  RuntimeBuffer failure_message; /* UTF-8, state 4 only */
} QuorvelAutoSyncDriverStatusV1;

/* Starts a driver for an open, remote-bound session whose policy is automatic and
 * writes its handle (0 first, so a failure leaves 0). A session has at most one
 * registered driver. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_start_v1(uint64_t session, uint64_t* out_driver,
                                                         ErrorV1* error);
/* As start, with an observer of the statuses of the steps the driver starts; a
 * NULL observer observes nothing. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_start_observed_v1(uint64_t session,
                                                                  QuorvelAutoSyncObserverV1 observer,
                                                                  void* user_data,
                                                                  uint64_t* out_driver, ErrorV1* error);
/* Pauses the driver and returns once no drive call of it is in progress. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_pause_v1(uint64_t driver, ErrorV1* error);
/* Ends a pause and makes the driver run a drive call at once. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_resume_v1(uint64_t driver, ErrorV1* error);
/* Makes the driver run a drive call at once (on resume when it is paused). */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_wake_v1(uint64_t driver, ErrorV1* error);
/* Stops the driver and joins its thread, waiting for a drive call in progress. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_stop_v1(uint64_t driver, ErrorV1* error);
/* Removes a stopped driver; its handle becomes invalid. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_release_v1(uint64_t driver, ErrorV1* error);
/* Writes the driver's status; out_size must be 64. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_status_v1(uint64_t driver,
                                                          QuorvelAutoSyncDriverStatusV1* out,
                                                          uint32_t out_size, ErrorV1* error);
/* Writes {64, 1, zeros}; a NULL pointer is ignored. */
QUORVEL_EXPORT void quorvel_auto_sync_driver_status_init_v1(QuorvelAutoSyncDriverStatusV1* record);
/* Returns 64, the size of QuorvelAutoSyncDriverStatusV1. */
QUORVEL_EXPORT uint32_t quorvel_auto_sync_driver_status_size_v1(void);

/* Returns 1, the version of the C SDK. */
QUORVEL_EXPORT uint32_t quorvel_c_sdk_version_v1(void);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_APPLICATION_ABI_V1_H */

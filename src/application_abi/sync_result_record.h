// The result records that carry string lists and buffers: a synchronisation's
// QuorvelSyncResultV1 and a conflict resolution's QuorvelConflictResolutionV1,
// converted from the SDK's results, and the bridge that hands automatic
// synchronisation results to the application's sync observer.
//
// A converted record owns what it names (string lists in the string-list
// registry, runtime buffers) until its release function runs. A conversion that
// fails part way removes and releases what it had already registered, so a failed
// conversion leaves nothing behind.
//
// Any thread; the observer bridge runs on the automatic-sync thread.
#pragma once

#include "quorvel/application_abi_v1.h"
#include "sdk/conflict_resolution.h"
#include "sdk/database_sync.h"
#include "sdk/open_options.h"
#include "sdk/sdk_error.h"

namespace quorvel::application_abi {

// The whole 184-byte record of `result`: outcome 1 unchanged, 2 published, 3
// pulled (replayed and quarantined lists), 4 conflict (the details bytes in a
// runtime buffer), 5 failed (the embedded error filled as a caller's error record
// is). A failed registration is the call's failure: a buffer registry failure as
// internal_failure with the registry's message.
sdk::SdkResult<QuorvelSyncResultV1> sync_result_record(const sdk::SyncResult& result);

// The whole 72-byte record of a resolution: its revision and its four lists
// (published, replayed, quarantined, kept) registered in that order; an empty list
// is handle 0.
sdk::SdkResult<QuorvelConflictResolutionV1> conflict_resolution_record(const sdk::ConflictResolution& resolution);

// The SDK observer that converts each result and calls `observer` with
// `user_data` and the record by value. When the conversion fails the observer
// receives outcome 5 with the conversion's error and every other field 0. What the
// record names becomes the observer's to release.
sdk::SyncObserver wrap_application_sync_observer(QuorvelSyncObserverFnV1 observer, void* user_data);

}  // namespace quorvel::application_abi

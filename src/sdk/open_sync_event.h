// The bridge from the automatic-sync driver to the application's sync observer:
// each automatic-sync status the driver reports becomes one SDK synchronisation
// result for the observer. Runs on the driver's thread; the observer must be
// callable from there.
#pragma once

#include <optional>

#include "sdk/decode_status.h"
#include "sdk/open_options.h"
#include "sdk/runtime_client.h"

namespace quorvel::sdk {

// The synchronisation result of one automatic-sync status by its last outcome:
// 1 unchanged (with the attempt revision when present), 2 published and 3 pulled
// (each needs a revision, else a Failed result with invalid_state "published
// synchronization omitted its revision" or "pulled synchronization omitted its
// revision"), 4 conflict (the conflict reason's bytes and revision), 5 failed (the
// last error mapped as a synchronisation event); nullopt for 0 and 6.
std::optional<SyncResult> sync_event_result(const AutoSyncStatus& status);

// Hands the result of `status` to `observer` when there is one; the observer's
// outcome is ignored.
void deliver_sync_event(const SyncObserver& observer, const AutoSyncStatus& status);

// The observer the session hands to its automatic-sync driver.
AutoSyncObserver wrap_sync_observer(SyncObserver observer);

}  // namespace quorvel::sdk

/*
 * Carries a one-bit mark from whoever sets it to a later take, which turns it into one local
 * change through a recorder the caller supplies; the recorder runs inside the cell's lock.
 */
#include "owner/initialization_observation.h"

#include <utility>

namespace quorvel::owner {

void InitializationObservation::mark_pending() {
  auto guard = mutex_.lock();
  if (!guard) return;
  // A flag, not a count: three marks before one take still record a single change.
  pending_ = true;
}

bool InitializationObservation::pending() {
  auto guard = mutex_.lock();
  return guard && pending_;
}

base::Result<> owner_take_initialization_observation(InitializationObservation* observation,
                                                     std::uint64_t session_handle,
                                                     const LocalChangeRecorder& record_local_change) {
  if (observation == nullptr) return {};
  auto guard = observation->mutex_.lock();
  if (!guard)
    return base::fail(base::ErrorKind::InternalFailure, "initialization observation lock was poisoned");
  if (!observation->pending_) return {};
  // Recorded while the lock is held, so two takes of one mark record it once.
  QV_TRY(record_local_change(session_handle));
  observation->pending_ = false;
  return {};
}

base::Result<> note_local_change_for_auto_sync(std::uint64_t session_handle, const SessionAutoSyncLookup& lookup) {
  QV_ASSIGN_OR_RETURN(std::shared_ptr<AutoSyncNotes> session, lookup(session_handle));
  // `session` is declared before the guard and so destroyed after it, which keeps the lock's owner
  // alive until the unlock.
  auto guard = session->auto_sync_lock().lock();
  if (!guard) return base::fail(base::ErrorKind::InternalFailure, "automatic-sync state lock is poisoned");
  session->note_local_change_locked();
  return {};
}

}  // namespace quorvel::owner

// InitializationObservation is the small shared cell through which a connection
// owner reports that attaching its SQLite connection itself produced local commits
// (before any statement of the caller ran). The owner cannot record those changes
// for automatic synchronisation at that moment, so materialization marks the cell;
// the export that used the connection takes the mark after its owner call and
// records one local change on the session's automatic-sync state.
//
// Ownership: shared (std::shared_ptr) between the connection owner's state and the
// runtime connection (or, for the default connection, the session). Any thread may
// call it; the cell's "initialization observation" lock guards the flag. Lock order:
// the observation lock is taken after an owner call has returned, and the session's
// automatic-sync state lock is taken inside it.
//
// note_local_change_for_auto_sync is the one way every runtime export records a
// local change. The session registry and the automatic-sync state belong to layers
// above this one, so they are reached through `AutoSyncNotes` and a lookup given by
// the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/mutex.h"
#include "base/result.h"

namespace quorvel::owner {

class InitializationObservation {
 public:
  InitializationObservation() = default;
  InitializationObservation(const InitializationObservation&) = delete;
  InitializationObservation& operator=(const InitializationObservation&) = delete;

  // Called by materialization when attaching produced at least one local commit.
  // A poisoned lock is ignored: the mark is then not made (every later take fails
  // on the poisoned lock anyway).
  void mark_pending();

  // The pending flag, read under the lock (false when the lock is poisoned).
  bool pending();

 private:
  friend base::Result<> owner_take_initialization_observation(
      InitializationObservation* observation, std::uint64_t session_handle,
      const std::function<base::Result<>(std::uint64_t)>& record_local_change);

  base::PoisonableMutex mutex_{"initialization observation"};
  bool pending_ = false;  // guarded by mutex_
};

// Records one local change for `session_handle`; normally
// `note_local_change_for_auto_sync` bound to the session registry.
using LocalChangeRecorder = std::function<base::Result<>(std::uint64_t session_handle)>;

// Takes the mark: with no observation, or none pending, succeeds and records
// nothing. Otherwise, holding the observation lock, records one local change with
// `record_local_change`; on success the mark is cleared, on failure it stays set
// (the next take tries again) and the failure is returned. A poisoned lock fails
// with "initialization observation lock was poisoned" (internal_failure). Two takes
// racing on one mark record the change once.
base::Result<> owner_take_initialization_observation(InitializationObservation* observation,
                                                     std::uint64_t session_handle,
                                                     const LocalChangeRecorder& record_local_change);

// The session's automatic-sync state as a local-change note sees it. Implemented
// by the session object.
class AutoSyncNotes {
 public:
  virtual ~AutoSyncNotes() = default;
  // The automatic-sync state lock.
  virtual base::PoisonableMutex& auto_sync_lock() = 0;
  // Counts one local change and schedules a step when the policy says so
  // (auto_sync_note_local_change). Called with the lock held; never fails.
  virtual void note_local_change_locked() = 0;
};

// Looks a session handle up in the session registry; its failure (handle 0,
// unknown or released) is passed through unchanged.
using SessionAutoSyncLookup = std::function<base::Result<std::shared_ptr<AutoSyncNotes>>(std::uint64_t)>;

// Records one local change on the session's automatic-sync state: looks the
// session up, takes its automatic-sync state lock ("automatic-sync state lock is
// poisoned", internal_failure, when poisoned) and notes the change.
base::Result<> note_local_change_for_auto_sync(std::uint64_t session_handle, const SessionAutoSyncLookup& lookup);

}  // namespace quorvel::owner

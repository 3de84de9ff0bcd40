// Conflict resolution: after a synchronisation ended in Conflict (the bucket moved
// past the Database's base while local commits were waiting), resolve_conflict
// rebases the Database onto the bucket's current revision and replays the waiting
// local transactions there. A transaction whose replay fails is quarantined by the
// runtime, never lost, and reported; its quarantine record stays in the local
// branch until database_clear_quarantine_records.
//
// A rebase that an earlier attempt prepared and the runtime persisted (for example
// one whose process was killed before applying it) is always finished first, in
// place of preparing a new one: it was staged for the transactions that were
// waiting then, and the runtime refuses to stage another over it. A rebase whose
// replay was cut short is finished first as well (database_sync_frame.h).
//
// The Database's automatic-sync driver is paused for the call and resumed
// afterwards, with the rules of database_sync.h (a failed resume after a
// successful resolution is kept with the Database and tried again).
//
// Threads: any application thread; the Database's operation lock is held for the
// whole call.
#pragma once

#include <string>
#include <vector>

#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"
#include "sdk/session_calls.h"

namespace quorvel::sdk {

// What a resolution did, from the rebase details: the transactions found already
// published, those replayed on the new base, those quarantined, those kept in the
// outbox, and the revision the branch now stands on.
struct ConflictResolution {
  std::vector<std::string> published;
  std::vector<std::string> replayed;
  std::vector<std::string> quarantined;
  std::vector<std::string> kept;
  Revision revision{};
  bool operator==(const ConflictResolution&) const = default;
};

// Rebases the Database onto its bucket's current revision, finishing a persisted
// prepared rebase first. Refusals: database_closed "database is closed";
// remote_required "database has no remote" (remediation "Open the database with a
// Remote before resolving conflicts."); malformed rebase details and runtime
// failures mapped.
SdkResult<ConflictResolution> resolve_conflict(Database& database);

}  // namespace quorvel::sdk

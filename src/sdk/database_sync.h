// Manual synchronisation of a Database with its Remote: one call publishes the
// Database's pending local commits as a new revision of the bucket or, when there
// is nothing to publish and the bucket has moved on, pulls the newer revision by a
// resync rebase. A publication that loses the race for the bucket's head is
// reported as a Conflict and left for resolve_conflict (conflict_resolution.h).
//
// The Database's automatic-sync driver is paused for the whole call, so a manual
// and an automatic step never run at once, and resumed afterwards whatever
// happened; a rebase replay that a killed process cut short is finished before
// anything else (database_sync_frame.h). A resume that fails after a successful
// synchronisation does not undo or hide the synchronisation: its result is
// returned, the failure is kept with the Database (shown by its status) and the
// resume is tried again by the next synchronisation or resolution.
//
// Threads: any application thread; the Database's operation lock is held for the
// whole call, so no statement of the Database runs meanwhile. The exchange runs
// its transfer workers inside the runtime while the calling thread blocks.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"
#include "sdk/session_calls.h"
#include "sdk/sync_calls.h"

namespace quorvel::sdk {

// Nothing was published and the bucket has no newer revision: the branch's base
// revision (absent when the branch has none), and the quarantined transactions no
// earlier result named (a replay whose report reached nobody, as after a crash).
struct SyncUnchanged {
  std::optional<Revision> revision;
  std::vector<std::string> quarantined;
  bool operator==(const SyncUnchanged&) const = default;
};

// The pending commits were published as `revision` and applied; the quarantined
// transactions no earlier result named.
struct SyncPublished {
  Revision revision{};
  std::vector<std::string> quarantined;
  bool operator==(const SyncPublished&) const = default;
};

// Nothing was published, the bucket had a newer revision and the local branch was
// rebased onto it: the replayed transactions, the quarantined ones (with those no
// earlier result named), and the revision the branch now stands on.
struct SyncPulled {
  std::vector<std::string> replayed;
  std::vector<std::string> quarantined;
  Revision revision{};
  bool operator==(const SyncPulled&) const = default;
};

// The exchange refused the publication because the bucket moved: the outcome's
// details and the head it found, when it named one. Nothing was applied; the local
// commits stay queued until resolve_conflict.
struct SyncConflict {
  std::string details;
  std::optional<Revision> revision;
  bool operator==(const SyncConflict&) const = default;
};

// A failed synchronisation, as reported to an observer of automatic
// synchronisation; the manual call fails instead of producing it.
struct SyncFailed {
  SdkError error;
  bool operator==(const SyncFailed&) const = default;
};

// The outcome of one synchronisation. The Application ABI numbers the variants
// 1 to 5 in this order.
using SyncResult = std::variant<SyncUnchanged, SyncPublished, SyncPulled, SyncConflict, SyncFailed>;

// The result of a pass that exchanged its prepared sync: Published with the
// outcome's published revision, or Conflict with its details and third revision.
// A published outcome without its revision is refused with invalid_state
// "published synchronization omitted its revision" (remediation "Report this
// runtime failure.").
SdkResult<SyncResult> sync_result_of(const SyncOutcome& outcome);

// Synchronises the Database with its Remote once. Refusals: database_closed
// "database is closed"; remote_required "database has no remote" (remediation
// "Open the database with a Remote before synchronizing."); invalid_state
// "published synchronization omitted its revision" for a publication without its
// revision; runtime failures mapped. A failure of the synchronisation whose driver
// resume failed too carries " (automatic synchronization resume also failed:
// <message>)" after its message.
SdkResult<SyncResult> synchronize_database(Database& database);

}  // namespace quorvel::sdk

// One automatic-sync step of a bound session: the unit of work behind the drive
// export. A step does the first of these that applies:
//   1. settles a publication whose local application is still owed (the held
//      publication that a manual sync left when a further connection was inside a
//      transaction);
//   2. finishes a rebase replay that a crash or an environmental stop cut short
//      (its report is kept for the next rebase report), then publishes the frozen
//      outbox prefix through the bound exchange and applies the outcome, or
//      reports the exchange's conflict (never rebases user work);
//   3. with nothing to publish and the remote head moved on, resyncs the session
//      onto the head (prepare resync, then the rebase application) when no local
//      work is pending, and reports a conflict when some is.
// Pending work that is settings only (a fresh WAL database's bootstrap) has nothing
// to replay and never blocks: a lost publication of it, or a head that moved while
// it waited, is followed by the resync, which completes it without a commit.
//   4. otherwise reports that nothing changed.
//
// Threads: the drive export's caller, any application thread outside the session's
// owners. Locks: at most one of the engine lifecycle lock and the exchange
// lifecycle lock at a time, never one inside the other (the exchange lock spans the
// whole bucket call; the engine lock spans each session call, which takes the
// publication lock and waits on the database owner). The resync runs on the leased
// runtime with neither lock held; the lease keeps other session work out meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"
#include "runtime_abi/status_records.h"
#include "session/session_runtime.h"

namespace quorvel::auto_sync {

// What a successful step returns: the outcome, the revision the step ended on and,
// for a resync only, the replayed and quarantined transaction IDs.
using AutoSyncStepResult = runtime_abi::AutoSyncStepReport;

// drive_auto_sync_step: runs one step for `session`. Its own refusals:
// read_only_revision "automatic synchronization is unavailable for an
// exact-revision session", contract_violation "automatic synchronization requires a
// bound exchange", the engine and exchange lock refusals ("engine lifecycle lock is
// poisoned", "session handle is closed", "session handle has an active local
// operation", "open engine has no session runtime", "exchange lifecycle lock is
// poisoned", "exchange handle is closed", "session-runtime lease is empty"); every
// failure of the operations it calls passes through unchanged, except a resync
// refused with history_retired, which becomes a retryable outcome.
base::Result<AutoSyncStepResult> drive_auto_sync_step(std::uint64_t session);

// settle_held_publication: acquires the publication lock without a hold and
// releases it at once; the acquisition applies a held publication first, which is
// the whole effect. True when a held publication was applied.
base::Result<bool> settle_held_publication(session::SessionRuntime& runtime);

// Test support: runs at the named points of every step, on the stepping thread with
// no lock held: "start" (before anything) and "before lease" (a resync's remote
// reader is built; the runtime is not leased yet). It may throw, standing for a
// panic inside the step. An empty function removes it.
void set_step_hook_for_testing(std::function<void(std::string_view point)> hook);

}  // namespace quorvel::auto_sync

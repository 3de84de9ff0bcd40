/*
 * Prepares and applies a session's syncs, doing the branch work as jobs on the database owner
 * under the publication lock. Preparing leaves the locking to run_publication_step, while applying
 * takes the lock itself because the acquisition needs the outcome and reports whether it applied a
 * held one. The auto_sync functions start from a session handle and reach the runtime through
 * run_on_session_runtime.
 */
#include "session/session_sync.h"

#include <utility>

#include "owner/local_piece_reader.h"
#include "owner/owner_sync_jobs.h"
#include "session/publication_lock.h"
#include "session/session_status.h"

namespace quorvel::session {

base::Result<std::optional<branch::PreparedSync>> session_prepare_sync(SessionRuntime& runtime,
                                                                       std::optional<std::uint64_t> limit) {
  // The reader holds the owner's queue only: a prepared sync kept past the session
  // keeps no thread alive.
  branch::SharedPieceReader reader = owner::make_local_piece_reader(runtime.database_owner());
  // The step gives the reader away, so it can run only once per call.
  return run_publication_step(runtime, [&] {
    return owner::owner_submit_prepare_sync(runtime.database_owner(), limit, std::move(reader));
  });
}

base::Result<bool> session_apply_sync_outcome(SessionRuntime& runtime,
                                              std::shared_ptr<const branch::Published> outcome) {
  QV_TRY(refuse_publication_step_in_storage_callback());
  bool same_held = false;
  {
    // Compared before the acquisition, which may apply the held outcome. `held` refers to state
    // under this mutex, so only the bool leaves the block.
    base::PoisonGuard guard = runtime.held_publication_mutex().lock_ignoring_poison();
    const std::shared_ptr<const HeldPublicationOutcome>& held = runtime.held_publication();
    same_held = held && branch::same_published_outcome(*held, *outcome);
  }
  QV_ASSIGN_OR_RETURN(PublicationLock lock, publication_lock_acquire(runtime, outcome));
  if (runtime.exact_revision()) {
    return base::fail(base::ErrorKind::ReadOnlyRevision, std::string(kExactRevisionMutation));
  }
  // The acquisition has just acknowledged this very outcome.
  if (same_held && lock.applied_held()) return true;
  // With A held, applying A returns above, since a second job would find the branch already on
  // that revision and answer false; applying B still needs this job.
  return owner::owner_submit_apply_publication(runtime.database_owner(), std::move(outcome));
}

base::Result<branch::BranchSummary> auto_sync_read_branch_status(std::uint64_t session) {
  return run_on_session_runtime(session, [](SessionRuntime& runtime) { return session_read_branch_status(runtime); });
}

base::Result<bool> auto_sync_apply_sync(std::uint64_t session, std::shared_ptr<const branch::Published> outcome) {
  return run_on_session_runtime(
      session,
      [&](SessionRuntime& runtime) { return session_apply_sync_outcome(runtime, std::move(outcome)); },
      /*keep_on_success=*/true);
}

}  // namespace quorvel::session

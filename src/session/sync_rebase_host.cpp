/*
 * Carries out the steps of a rebase preparation, each in its own run_publication_step around work
 * on the database owner. The two reading steps first record the branch's count of marked head
 * swaps, and commit_rebase_stage hands that count back with the state. Between calls no lock is
 * held, so the count is what ties the staging to the first read.
 */
#include "session/sync_rebase_host.h"

#include <utility>

namespace quorvel::session {

base::Result<std::optional<branch::RebaseState>> SessionSyncRebaseHost::confirm_frozen_sync(
    const values::Digest& sync_identifier, const std::optional<values::Digest>& base_revision) {
  return run_publication_step(runtime_, [&]() -> base::Result<std::optional<branch::RebaseState>> {
    // Counted before the record is read: a swap marked in between then shows up as a newer count
    // at staging instead of going unnoticed.
    QV_TRY(note_publication_swaps());
    return owner::owner_submit_confirm_frozen_sync(runtime_.database_owner(), sync_identifier, base_revision);
  });
}

base::Result<RebaseContext> SessionSyncRebaseHost::read_rebase_context() {
  return run_publication_step(runtime_, [&]() -> base::Result<RebaseContext> {
    QV_TRY(note_publication_swaps());
    return owner::owner_submit_remote_winner_snapshot(runtime_.database_owner());
  });
}

// Keeps the first count for the host's lifetime. If it was 2 and a third swap is marked later,
// staging still receives 2 and can tell the difference; reading again would hide the change. A
// failed read leaves it unset, so the next reading step tries again.
base::Result<> SessionSyncRebaseHost::note_publication_swaps() {
  if (swaps_marked_seen_) return {};
  QV_ASSIGN_OR_RETURN(swaps_marked_seen_, owner::owner_submit_publication_swaps_marked(runtime_.database_owner()));
  return {};
}

base::Result<std::uint64_t> SessionSyncRebaseHost::retire_quarantines(
    const std::set<values::Digest>& retained_history) {
  return run_publication_step(runtime_, [&] {
    return owner::owner_submit_retire_quarantines(runtime_.database_owner(), retained_history);
  });
}

base::Result<std::vector<values::Digest>> SessionSyncRebaseHost::stage_rebase_inbox(
    const values::Digest& inbox, const std::vector<values::Digest>& digests) {
  return run_publication_step(runtime_, [&] {
    return owner::owner_submit_stage_rebase_inbox(runtime_.database_owner(), inbox, digests);
  });
}

// The pieces are moved into the job, so a caller that wants to repeat a failed batch needs its own
// copy.
base::Result<bool> SessionSyncRebaseHost::store_rebase_pieces(const values::Digest& inbox,
                                                              std::uint64_t batch_ordinal,
                                                              branch::PieceBytes pieces) {
  return run_publication_step(runtime_, [&] {
    return owner::owner_submit_store_rebase_pieces(runtime_.database_owner(), inbox, batch_ordinal,
                                                   std::move(pieces));
  });
}

base::Result<bool> SessionSyncRebaseHost::abandon_rebase_inbox(const values::Digest& inbox) {
  return run_publication_step(
      runtime_, [&] { return owner::owner_submit_discard_staged_inbox(runtime_.database_owner(), inbox); });
}

base::Result<bool> SessionSyncRebaseHost::commit_rebase_stage(branch::RebaseState state) {
  return run_publication_step(runtime_, [&] {
    // The count is empty, not zero, if neither reading step succeeded before this call.
    return owner::owner_submit_commit_rebase_stage(runtime_.database_owner(), std::move(state), swaps_marked_seen_);
  });
}

}  // namespace quorvel::session

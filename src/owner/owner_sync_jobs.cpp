/*
 * Runs the branch side of synchronising and rebasing as single jobs on the database owner. Two
 * checks read a LocalBranch directly and decide whether a recorded rebase state belongs to the
 * sync at hand. The submit functions wrap those checks, or a step of the branch layer, in a lambda
 * and hand it to run_on_open_branch or read_open_branch. A caller spreads a rebase over several
 * jobs, and the branch can change between them, so later jobs check again what earlier ones saw.
 */
#include "owner/owner_sync_jobs.h"

#include <string>
#include <utility>

#include "branch/base_ancestry.h"
#include "branch/publication_attempts.h"
#include "branch/quarantine.h"
#include "branch/rebase_branch.h"
#include "owner/owner_branch_operations.h"
#include "owner/publication_journal.h"

namespace quorvel::owner {
namespace {

// Builds the failure as an unexpected value, so a check can return it directly whatever type its
// Result carries.
std::unexpected<base::RuntimeError> contract(std::string_view message) {
  return base::fail(base::ErrorKind::ContractViolation, std::string(message));
}


}  // namespace

bool rebase_state_is_other_winner(const branch::RebaseState& state, const values::Digest& sync_identifier,
                                  const std::optional<values::Digest>& base_revision) {
  // One mismatch is enough. Bases compare as optionals: two absent bases match, but an absent base
  // against a present one makes the state another winner.
  return state.kind != values::RebaseKind::Conflict || state.phase != values::RebasePhase::Staged ||
         state.sync_identifier != sync_identifier || state.previous_base != base_revision;
}

base::Result<std::optional<branch::RebaseState>> branch_confirm_frozen_sync(
    const branch::LocalBranch& branch, const values::Digest& sync_identifier,
    const std::optional<values::Digest>& base_revision) {
  QV_TRY(branch::branch_check_open(branch));
  const std::shared_ptr<const branch::FrozenPrefix>& frozen = branch.frozen_prefix;
  // The null test must stay first, since the other two comparisons dereference the prefix. The
  // base is compared as well as the identifier, so a job prepared on a different base is refused.
  if (!frozen || frozen->identifier != sync_identifier || frozen->base_revision != base_revision) {
    return contract(kNoLongerFrozen);
  }
  // An empty optional is a success here: the sync is still frozen and no rebase has been recorded.
  // Callers must keep it apart from an error.
  if (!branch.rebase_state) return std::optional<branch::RebaseState>();
  if (rebase_state_is_other_winner(*branch.rebase_state, sync_identifier, base_revision)) {
    return contract(kAnotherRemoteWinner);
  }
  return std::optional<branch::RebaseState>(*branch.rebase_state);
}

base::Result<RemoteWinnerSnapshot> branch_remote_winner_snapshot(const branch::LocalBranch& branch) {
  QV_TRY(branch::branch_check_open(branch));
  RemoteWinnerSnapshot snapshot;
  snapshot.encryption_key_identity = branch.encryption_key_identity;
  snapshot.engine_profile = branch.engine_profile;
  snapshot.base_revision = branch.base_revision;
  snapshot.base_ancestors = branch::branch_known_base_ancestors(branch);
  if (branch.rebase_state) {
    const branch::RebaseState& state = *branch.rebase_state;
    // The previous base must equal the branch's present base, so a resync staged from an earlier
    // base is refused even though its kind and phase fit.
    const bool own_resync = state.kind == values::RebaseKind::Resync &&
                            state.phase == values::RebasePhase::Staged &&
                            state.previous_base == branch.base_revision;
    if (!own_resync) return contract(kAnotherRemoteWinner);
    snapshot.staged = state;
  }
  // Read last, so a foreign rebase state is reported before any refusal from the frozen
  // publication.
  QV_ASSIGN_OR_RETURN(snapshot.frozen, branch::branch_frozen_publication(branch));
  return snapshot;
}

base::Result<std::optional<branch::PreparedSync>> owner_submit_prepare_sync(
    const std::shared_ptr<DatabaseOwner>& owner, std::optional<std::uint64_t> limit,
    branch::SharedPieceReader piece_reader) {
  // The reader is moved into the closure and then out of it into the branch call, which is why the
  // lambda is mutable and can serve only one run.
  QV_ASSIGN_OR_RETURN(std::optional<branch::PreparedSync> prepared,
                      run_on_open_branch(owner, [limit, piece_reader = std::move(piece_reader)](
                                                    branch::LocalBranch& branch) mutable {
                        return branch::branch_prepare_publication(branch, limit, std::move(piece_reader));
                      }));
  // The journal is attached after the job has replied, and only when there is something to
  // publish; an empty result has no object to hold it.
  if (prepared) prepared->attempt_journal = make_publication_journal(owner);
  return prepared;
}

base::Result<bool> owner_submit_apply_publication(const std::shared_ptr<DatabaseOwner>& owner,
                                                  std::shared_ptr<const branch::Published> outcome) {
  // Capturing by reference works because the call returns only with the job's reply, so the
  // parameter outlives the lambda. The outcome must not be null, as it is dereferenced on the
  // owner.
  return run_on_open_branch(owner, [&outcome](branch::LocalBranch& branch) {
    return branch::apply_publication_outcome(branch, *outcome);
  });
}

base::Result<std::optional<branch::RebaseState>> owner_submit_confirm_frozen_sync(
    const std::shared_ptr<DatabaseOwner>& owner, values::Digest sync_identifier,
    std::optional<values::Digest> base_revision) {
  return read_open_branch(owner, [&](const branch::LocalBranch& branch) {
    return branch_confirm_frozen_sync(branch, sync_identifier, base_revision);
  });
}

base::Result<RemoteWinnerSnapshot> owner_submit_remote_winner_snapshot(const std::shared_ptr<DatabaseOwner>& owner) {
  return read_open_branch(owner, [](const branch::LocalBranch& branch) { return branch_remote_winner_snapshot(branch); });
}

base::Result<std::uint64_t> owner_submit_retire_quarantines(const std::shared_ptr<DatabaseOwner>& owner,
                                                            std::set<values::Digest> retained) {
  return run_on_open_branch(owner, [&](branch::LocalBranch& branch) {
    return branch::branch_retire_tombstones(branch, retained);
  });
}

base::Result<std::vector<values::Digest>> owner_submit_stage_rebase_inbox(
    const std::shared_ptr<DatabaseOwner>& owner, values::Digest inbox, std::vector<values::Digest> digests) {
  return run_on_open_branch(owner, [&](branch::LocalBranch& branch) {
    return branch::branch_stage_rebase_inbox(branch, inbox, digests);
  });
}

base::Result<bool> owner_submit_store_rebase_pieces(const std::shared_ptr<DatabaseOwner>& owner,
                                                    values::Digest inbox, std::uint64_t batch_ordinal,
                                                    branch::PieceBytes pieces) {
  return run_on_open_branch(owner, [&](branch::LocalBranch& branch) {
    return branch::branch_stage_rebase_pieces(branch, inbox, batch_ordinal, pieces);
  });
}

base::Result<bool> owner_submit_discard_staged_inbox(const std::shared_ptr<DatabaseOwner>& owner,
                                                     values::Digest inbox) {
  return run_on_open_branch(owner, [&](branch::LocalBranch& branch) {
    return branch::branch_release_rebase_inbox(branch, inbox);
  });
}

base::Result<bool> owner_submit_commit_rebase_stage(const std::shared_ptr<DatabaseOwner>& owner,
                                                    branch::RebaseState state,
                                                    std::optional<std::uint64_t> swaps_marked_seen) {
  return run_on_open_branch(owner, [&](branch::LocalBranch& branch) -> base::Result<bool> {
    // Check and staging share one job, so no other owner job can run between them. The test is for
    // presence, not value: a count of 0 is still checked, and only nullopt skips it. If the caller
    // saw 4 and a further swap has been marked since, the job fails here and nothing is staged.
    if (swaps_marked_seen) QV_TRY(branch::branch_check_publication_quiet(branch, *swaps_marked_seen));
    return branch::branch_stage_rebase(branch, state);
  });
}

// Take this count before reading the branch for a rebase plan. Taken afterwards, it would already
// include a swap marked during the reading, and the later comparison could not notice it.
base::Result<std::uint64_t> owner_submit_publication_swaps_marked(const std::shared_ptr<DatabaseOwner>& owner) {
  return run_on_open_branch(owner, [](branch::LocalBranch& branch) -> base::Result<std::uint64_t> {
    return branch::branch_publication_swaps_marked(branch);
  });
}

}  // namespace quorvel::owner

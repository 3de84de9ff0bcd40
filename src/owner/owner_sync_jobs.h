// Synchronisation jobs on the database owner: the sync preparation and the
// acknowledgement of a publication, and the seven jobs behind the session's
// sync-and-rebase host (confirm the frozen sync, read the remote-winner snapshot,
// retire quarantine tombstones, stage a rebase inbox, store a batch of its pieces,
// discard a staged inbox, commit the rebase stage), with the three checks the first
// two run on the branch.
//
// Each owner_submit_* function submits one caller job to the database owner, runs
// its branch step on the owner's LocalBranch and returns the reply unchanged. Every
// step first fails with storage_unavailable "local branch is closed" on a closed
// branch. The session serialises these jobs with its publication lock; the jobs
// themselves take no lock. Submissions fail with the owner's errors ("recursive
// local-owner entry is refused" on the database owner's own thread, "local owner is
// closed", "local owner stopped before completing the submitted operation", "local
// owner operation panicked").
//
// The branch checks run on the database-owner thread that owns the branch (the
// jobs call them there; tests call them on a branch of their own). Any thread but
// the database owner's may submit.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/result.h"
#include "branch/local_branch.h"
#include "branch/piece_store.h"
#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "branch/publication_plan.h"
#include "branch/rebase_state.h"
#include "branch/sync_prefix.h"
#include "owner/database_owner.h"
#include "values/domain.h"

namespace quorvel::owner {

inline constexpr std::string_view kNoLongerFrozen = "prepared sync job is no longer frozen locally";
inline constexpr std::string_view kAnotherRemoteWinner = "another remote winner is already staged";

// ---------------------------------------------------------------------------
// Checks on the branch.

// True unless `state` is a staged conflict rebase of this very sync job: a resync,
// a replaying rebase, a missing or other sync identifier, or another previous base
// (both absent counts as equal) make it another winner.
bool rebase_state_is_other_winner(const branch::RebaseState& state, const values::Digest& sync_identifier,
                                  const std::optional<values::Digest>& base_revision);

// The sync identifier these checks take is the frozen prefix's identifier (a
// prepared sync carries it as its binding's identifier), the one a conflict
// rebase records as its sync identifier.
//
// branch_confirm_frozen_sync, in order: "local branch is closed"; contract_violation
// "prepared sync job is no longer frozen locally" without a frozen prefix, for
// another identifier or another base; none without a rebase state; a copy of the
// rebase state unless it is another winner (contract_violation "another remote
// winner is already staged").
base::Result<std::optional<branch::RebaseState>> branch_confirm_frozen_sync(
    const branch::LocalBranch& branch, const values::Digest& sync_identifier,
    const std::optional<values::Digest>& base_revision);

// What a resync preparation reads of the branch before it looks at the remote.
struct RemoteWinnerSnapshot {
  // A staged resync from the branch's own base, the only rebase state accepted.
  std::optional<branch::RebaseState> staged;
  std::optional<values::Digest> base_revision;
  // The base's ancestors the branch itself saw published or pulled, oldest first.
  std::vector<values::Digest> base_ancestors;
  values::EngineProfile engine_profile = values::EngineProfile::RollbackV1;
  std::optional<values::Digest> encryption_key_identity;
  // The publication of the branch's frozen sync prefix; none without one.
  std::optional<branch::FrozenPublication> frozen;
  bool operator==(const RemoteWinnerSnapshot&) const = default;
};

// branch_remote_winner_snapshot: "local branch is closed"; a rebase state other
// than a staged resync whose previous base is the branch's base fails with
// contract_violation "another remote winner is already staged"; the refusals of
// branch_frozen_publication.
base::Result<RemoteWinnerSnapshot> branch_remote_winner_snapshot(const branch::LocalBranch& branch);

// ---------------------------------------------------------------------------
// Jobs.

// The sync preparation: freezes (or reuses) the sync prefix of the first `limit`
// outbox commits (all of them without a limit) and binds its publication plan into
// the prepared sync, with `piece_reader`; none when there is nothing to publish.
// The refusals of the branch pass through ("another immutable sync prefix is
// already frozen", "prefix count is outside the pending outbox", "a prepared
// transaction blocks sync preparation", "a rebase inbox blocks sync preparation",
// "active replay blocks sync preparation").
base::Result<std::optional<branch::PreparedSync>> owner_submit_prepare_sync(
    const std::shared_ptr<DatabaseOwner>& owner, std::optional<std::uint64_t> limit,
    branch::SharedPieceReader piece_reader);

// The acknowledgement of a Published outcome (apply_publication_outcome): true when
// acknowledged now, false when the branch already stood on its revision; "no
// immutable sync prefix awaits publication", "publication outcome is not for the
// frozen sync job".
base::Result<bool> owner_submit_apply_publication(const std::shared_ptr<DatabaseOwner>& owner,
                                                  std::shared_ptr<const branch::Published> outcome);

base::Result<std::optional<branch::RebaseState>> owner_submit_confirm_frozen_sync(
    const std::shared_ptr<DatabaseOwner>& owner, values::Digest sync_identifier,
    std::optional<values::Digest> base_revision);

base::Result<RemoteWinnerSnapshot> owner_submit_remote_winner_snapshot(const std::shared_ptr<DatabaseOwner>& owner);

// Retires the quarantine tombstones whose horizon revision is not in `retained`
// (an empty set retires every tombstone) and answers how many. Quarantine records
// themselves are never touched here: a quarantined transaction stays until the
// application clears it.
base::Result<std::uint64_t> owner_submit_retire_quarantines(const std::shared_ptr<DatabaseOwner>& owner,
                                                            std::set<values::Digest> retained);

// Starts or extends the rebase inbox and answers the digests still to fetch.
base::Result<std::vector<values::Digest>> owner_submit_stage_rebase_inbox(
    const std::shared_ptr<DatabaseOwner>& owner, values::Digest inbox, std::vector<values::Digest> digests);

// Stores one fetched batch of the inbox's pieces.
base::Result<bool> owner_submit_store_rebase_pieces(const std::shared_ptr<DatabaseOwner>& owner,
                                                    values::Digest inbox, std::uint64_t batch_ordinal,
                                                    branch::PieceBytes pieces);

// Drops the staged inbox of `inbox` when no rebase state was staged; true when it
// was dropped, false (nothing changed) otherwise.
base::Result<bool> owner_submit_discard_staged_inbox(const std::shared_ptr<DatabaseOwner>& owner,
                                                     values::Digest inbox);

// Records the rebase state in phase staged: true when staged now, false when the
// same state was already staged. With `swaps_marked_seen` (what
// owner_submit_publication_swaps_marked answered before the preparation read the
// branch), a frozen sync job sent for publication since, or still awaiting a swap's
// answer, refuses the stale plan first (branch_check_publication_quiet).
base::Result<bool> owner_submit_commit_rebase_stage(const std::shared_ptr<DatabaseOwner>& owner,
                                                    branch::RebaseState state,
                                                    std::optional<std::uint64_t> swaps_marked_seen = std::nullopt);

// The count of head swaps of frozen sync jobs marked since the branch was opened.
base::Result<std::uint64_t> owner_submit_publication_swaps_marked(const std::shared_ptr<DatabaseOwner>& owner);

}  // namespace quorvel::owner

// The rebase of the local branch onto a newer remote revision, as the branch sees
// it: the remote revision's pieces are staged within the local budget (the rebase
// inbox and its pins, in memory), the rebase state is recorded durably in phase
// staged, the base is swapped and the outbox turned into a replay queue in one step
// (phase replaying), and the queue is then retired one transaction at a time, as
// completed or as quarantined. The last retirement removes the rebase state.
//
// Every durable step is one group write whose identifier names the change itself
// (the rebase identifier with the operation number, the queue head, or the content
// of a piece batch with the operation number it consumes), so that writing the
// same change twice meets a group the store already holds and is refused as not
// visible instead of being applied twice.
// Memory changes only after the store reported the group applied; a failed write
// poisons the branch (branch_mutation.h).
//
// Tombstone retirement lives with the other quarantine operations (quarantine.h).
//
// Called only on the database-owner thread that owns the LocalBranch: the staging
// steps through owner jobs of the session's sync and rebase steps, the replay steps
// through the branch access front.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "branch/local_branch.h"
#include "branch/piece_store.h"
#include "branch/quarantine_record.h"
#include "branch/rebase_state.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::branch {

// ---------------------------------------------------------------------------
// Checks of the rebase inputs.

// The outbox classified against a rebase's remote recipes.
struct RemoteRecipeCollection {
  // Every outbox commit whose transaction is not in the remote history, in outbox
  // order: its recipe and outbox sequence.
  std::vector<ReplayEntry> queue;
  // The outbox transactions the remote history already holds with the same recipe.
  std::vector<values::TransactionId> already_remote;
};

// integrity_error "remote recipes repeat a transaction ID" when the remote recipes
// name one transaction twice; identity_collision "identity collision: <id>" when an
// outbox transaction is in the remote history with another recipe digest; a recipe
// that cannot be encoded is internal_failure.
base::Result<RemoteRecipeCollection> collect_remote_recipes(
    std::span<const values::LocalCommit> outbox, std::span<const RemoteRecipe> remote_recipes);

// contract_violation "rebase piece batch must be non-empty"; integrity_error "rebase
// piece bytes disagree with their name" when some bytes are not one 65,536-byte page
// (stored, such a piece would fail every later open) or do not hash to their digest.
base::Result<> validate_rebase_piece_batch(const PieceBytes& pieces);

// ---------------------------------------------------------------------------
// Staging (nothing durable but pieces until branch_stage_rebase).

// Starts or extends the rebase inbox of `identifier` with the candidate digests and
// answers the ones the caller still has to fetch, in candidate order without
// repeats. Pieces already resident and verified are pinned at once. Writes nothing.
base::Result<std::vector<values::Digest>> branch_stage_rebase_inbox(
    LocalBranch& branch, const values::Digest& identifier,
    std::span<const values::Digest> candidates);

// Stores one fetched batch (evicting unrequired pieces when needed) and pins it:
// true when a group was written, false when nothing had to be. A written batch
// advances the operation clock, so staging the same batch again after its pieces
// were evicted writes them again.
base::Result<bool> branch_stage_rebase_pieces(LocalBranch& branch, const values::Digest& identifier,
                                              std::uint64_t batch_ordinal,
                                              const PieceBytes& pieces);

// Drops the inbox of `identifier` and its pins when no rebase state was staged; the
// pieces stay resident and become evictable. True when released. Writes nothing.
base::Result<bool> branch_release_rebase_inbox(LocalBranch& branch,
                                               const values::Digest& identifier);

// Records `state` (phase staged) under "branch/rebase/state.json": true when staged
// now, false when the same state was already staged.
base::Result<bool> branch_stage_rebase(LocalBranch& branch, const RebaseState& state);

// ---------------------------------------------------------------------------
// The transition and the replay.

struct RebaseBeginOutcome {
  std::vector<values::TransactionId> queued;          // queue order
  std::vector<values::TransactionId> already_remote;  // outbox order
  bool operator==(const RebaseBeginOutcome&) const = default;
};

// Installs the staged rebase: the remote revision becomes the base, the outbox
// becomes the replay queue (minus what the remote history already holds), the frozen
// prefix and every capture name are deleted, the outbox floor of the new base is the
// clock's next commit (outbox_floor.h), and the state moves to phase replaying
// (or goes away when nothing is left to replay).
base::Result<RebaseBeginOutcome> branch_begin_rebase(LocalBranch& branch, const RebaseState& state);

// Retires the queue head as replayed. With `produced` the replay must have written
// exactly the head's commit; without, it must have written none. Answers the head's
// transaction ID. The access front makes the closed test.
base::Result<values::TransactionId> branch_complete_replay(LocalBranch& branch, bool produced);

// Why a replay failed.
struct ReplayFailure {
  std::optional<std::int32_t> error_code;
  std::string error_name;  // must not be empty
  std::string error_message;
};

// Retires the queue head as quarantined: a quarantine record (kept within the
// quarantine limit) and a tombstone at the rebase's remote revision. Answers the
// new record.
base::Result<QuarantineRecord> branch_quarantine_replay(LocalBranch& branch,
                                                        const ReplayFailure& failure);

}  // namespace quorvel::branch

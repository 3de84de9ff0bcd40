// The branch operations around one publication: selecting and freezing an immutable
// prefix of the outbox as the sync prefix, turning it into a prepared sync plan for
// the exchange, acknowledging a successful publication (the published revision
// becomes the base, the published commits leave the outbox, the prefix is dropped),
// and installing a base revision (the first remote base of a pristine branch, or
// the base of a session opened read-only at a retained revision).
//
// Every change is one group write through the mutation protocol
// (branch_mutation.h); memory changes only after the store reports the group
// applied, and every refusal happens before anything is written. The
// acknowledgement writes under the receipt "publish-<revision digest>" and leaves
// the clock alone; every other write here uses "branch-op-<next_operation>" and
// advances the operation clock. Every write that sets the base also writes the
// outbox floor of the new base (outbox_floor.h).
//
// Called only on the database-owner thread that owns the LocalBranch. The frozen
// prefix handed out is shared immutable data that other threads may read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "branch/frozen_prefix.h"
#include "branch/local_branch.h"
#include "branch/publication_plan.h"
#include "branch/rebase_state.h"
#include "values/domain.h"

namespace quorvel::branch {

// The prefix of the first `requested_count` outbox commits (all of them when no count
// is given): copies of the commits, the image after them and the base revision.
// With every commit the image is the live manifest's; with fewer it is rebuilt from
// the base piece digests (chain failures returned as they are). Fails with
// storage_unavailable "local branch is closed" and contract_violation "prefix count
// is outside the pending outbox". Changes nothing; also used by open to check the
// stored frozen prefix against the outbox.
base::Result<SyncPrefixSelection> branch_select_sync_prefix(
    const LocalBranch& branch, std::optional<std::uint64_t> requested_count);

// Freezes the selected prefix under "branch/sync/frozen.json" and returns it; absent
// when nothing is selected (nothing written). An existing frozen prefix is returned
// as it is when no count, or its own count, is requested.
base::Result<std::shared_ptr<const FrozenPrefix>> branch_freeze_sync_prefix(
    LocalBranch& branch, std::optional<std::uint64_t> requested_count);

// The result of a sync preparation: the prepared sync plan, and, when it was
// prepared while a rebase is staged, that rebase's remote revision and epoch.
struct PreparedSyncJob {
  SharedPreparedSyncPlan plan;
  std::optional<values::Digest> rebase_remote_revision;
  std::optional<std::uint64_t> rebase_remote_epoch;
};

// Freezes (or reuses) the sync prefix and builds its prepared sync plan with the
// branch's client ID, engine profile and key, passing `piece_reader` through
// untouched; absent when there is nothing to publish.
base::Result<std::optional<PreparedSyncJob>> branch_prepare_sync_job(
    LocalBranch& branch, std::optional<std::uint64_t> requested_count,
    SharedPieceReader piece_reader);

// What the branch knows of the publication of its frozen prefix, for a resync that
// must tell whether that publication reached the remote before its outcome was
// applied locally.
struct FrozenPublication {
  // The revision publishing the prefix makes (a prepared sync's identifier): the
  // same for every preparation of the prefix under the branch's identity, since the
  // revision record, sealed recipes included, is built deterministically.
  values::Digest revision;
  // The base the prefix was frozen on; none for a first publication.
  std::optional<values::Digest> base_revision;
  // Each frozen commit's transaction ID and recipe digest, in commit order.
  std::vector<RemoteRecipe> recipes;
  // True when no head swap of the prefix ever moved the head (its attempt record says
  // so, publication_attempts.h): its commits replay whatever the remote history
  // retained. False when a swap may have moved it, or the branch has no record.
  bool known_unpublished = false;
  bool operator==(const FrozenPublication&) const = default;
};

// None without a frozen prefix. Fails with "local branch is closed", the errors of
// build_publication_plan, and internal_failure for a recipe that cannot be encoded.
// Changes nothing.
base::Result<std::optional<FrozenPublication>> branch_frozen_publication(const LocalBranch& branch);

// Acknowledges the publication of `snapshot` (the frozen prefix the finished sync
// job was prepared from) as `published_revision`: true when this call acknowledged
// it, false when it had already been acknowledged (nothing written).
base::Result<bool> branch_apply_publication(LocalBranch& branch, const FrozenPrefix& snapshot,
                                            const values::Digest& published_revision);

// Installs the first remote base of a pristine branch: true when installed, false
// when the same base was already in place.
base::Result<bool> branch_install_base(LocalBranch& branch, const values::Digest& revision,
                                       const std::vector<values::Digest>& piece_digests);

// Selects the base of a session opened read-only at a retained revision, deleting
// every capture name under "vfs/": true when selected, false when already selected.
base::Result<bool> branch_select_read_only_base(LocalBranch& branch, const values::Digest& revision,
                                                const std::vector<values::Digest>& piece_digests);

}  // namespace quorvel::branch

// PreparedSync is what a sync preparation hands to the remote exchange: the frozen
// prefix bound to its publication plan and to the publication identity (client ID,
// engine profile, encryption key) the branch had when it was frozen, the piece
// reader the upload reads local pieces through, and, when the branch was prepared
// while a conflict resolution stood staged, that resolution's remote revision and
// epoch.
//
// Its identifier is the digest of the revision the plan builds: binding refuses a
// plan of another prefix or identity, so a remote head that names the identifier
// proves the prefix published.
//
// The preparation runs on the database-owner thread that owns the LocalBranch. A
// PreparedSync is immutable once built and shares its plan, prefix and reader by
// reference count; any thread may copy or read it (the exchange reads it while the
// owner may still hold the same plan).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/frozen_prefix.h"
#include "branch/local_branch.h"
#include "branch/prepared_sync_plan_checks.h"
#include "branch/publication_attempts.h"
#include "branch/publication_plan.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::branch {

// A conflict resolution that was begun and not completed: the remote head it was
// prepared against.
struct InterruptedResolution {
  values::Digest remote_revision;
  std::uint64_t remote_epoch = 0;  // below 2^63, as every head epoch
  bool operator==(const InterruptedResolution&) const = default;
};

struct PreparedSync {
  BoundPublication binding;
  std::optional<InterruptedResolution> interrupted_resolution;
  // Where the exchange reports its calls of this prefix and their head swaps, so
  // the branch knows whether a publication may have moved the head; none for a
  // prepared sync made without a branch owner (the exchange then records nothing).
  SharedAttemptJournal attempt_journal;

  // The digest of the revision this sync publishes.
  const values::Digest& identifier() const { return binding.plan->revision_digest(); }
  // The remote revision the prefix was built on; none for a first publication.
  const std::optional<values::Digest>& base() const { return binding.plan->base_revision(); }
  // The frozen commits, oldest first.
  const std::vector<values::LocalCommit>& commits() const { return binding.plan->commits(); }
  // The image after the last frozen commit: entry i names page i.
  const std::vector<values::Digest>& snapshot_pieces() const {
    return binding.plan->piece_digests();
  }
  values::EngineProfile engine_profile() const { return binding.engine_profile; }
  const std::optional<EncryptionKey>& encryption_key() const { return binding.encryption_key; }
  const PreparedSyncPlan& plan() const { return *binding.plan; }
  const SharedPreparedSyncPlan& shared_plan() const { return binding.plan; }
  // The frozen commits' transaction IDs in commit order.
  std::vector<values::TransactionId> transaction_ids() const;
};

// Builds the plan of a frozen prefix for the given identity and binds it.
// Failures: those of build_publication_pieces and bind_prepared_sync_publication.
base::Result<PreparedSync> prepare_publication(std::shared_ptr<const FrozenPrefix> prefix,
                                               const values::ClientId& client_id,
                                               values::EngineProfile engine_profile,
                                               std::optional<values::EncryptionKeyView> key,
                                               SharedPieceReader piece_reader);

// The sync preparation of the branch (on its owner thread): freezes or reuses the
// prefix (branch_prepare_sync_job, whose refusals pass through), binds its plan to
// the branch's client ID, engine profile and key, and carries a staged rebase's
// remote revision and epoch as the interrupted resolution. Nothing when there is
// nothing to publish.
base::Result<std::optional<PreparedSync>> branch_prepare_publication(
    LocalBranch& branch, std::optional<std::uint64_t> requested_count,
    SharedPieceReader piece_reader);

// read_prepared_sync_piece of the binding: the piece's bytes checked against the
// digest, nothing when the reader does not hold it; contract_violation "piece is
// outside the immutable sync snapshot" for a digest the image does not use.
base::Result<std::optional<base::Bytes>> read_prepared_sync_piece(const PreparedSync& prepared,
                                                                  const values::Digest& digest);

}  // namespace quorvel::branch

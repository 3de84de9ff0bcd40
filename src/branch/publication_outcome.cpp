// Acknowledging a published outcome in the local branch.
#include "branch/publication_outcome.h"

#include <algorithm>
#include <memory>

#include "branch/sync_prefix.h"

namespace quorvel::branch {
namespace {

using base::ErrorKind;

// A branch without a key yields nullopt, which matches_encryption_key_id accepts only for a
// revision that records no key identity.
std::optional<values::EncryptionKeyView> branch_key(const LocalBranch& branch) {
  if (!branch.encryption_key) return std::nullopt;
  return values::EncryptionKeyView(*branch.encryption_key);
}

// True when the plan was built for this frozen prefix and the branch's identity.
bool plan_fits(const PreparedSyncPlan& plan, const FrozenPrefix& frozen,
               const LocalBranch& branch) {
  const PublicationPlan& publication = plan.publication;
  // The client ID is taken from the revision itself, and the engine profile must agree both on the
  // plan and inside its revision. One mismatch makes the whole plan unusable here.
  return plan.frozen_prefix_identifier == frozen.identifier &&
         publication.base == frozen.base_revision && publication.commits == frozen.commits &&
         publication.snapshot_pieces == frozen.piece_digests &&
         publication.revision.client_id() == branch.client_id.str() &&
         plan.engine_profile == branch.engine_profile &&
         publication.revision.engine_profile() == branch.engine_profile &&
         matches_encryption_key_id(publication.revision, branch_key(branch));
}

bool same_transactions(const std::vector<values::TransactionId>& ids,
                       const std::vector<values::LocalCommit>& commits) {
  // Length and order both count: IDs {a, b} do not match commits {b, a}, nor commits {a, b, c}.
  return std::ranges::equal(ids, commits, [](const auto& id, const auto& commit) {
    return id == commit.transaction_id();
  });
}

}  // namespace

bool same_published_outcome(const Published& a, const Published& b) {
  return a.transaction_ids == b.transaction_ids && a.identifier == b.identifier &&
         a.revision == b.revision && a.base == b.base && a.epoch == b.epoch;
}

base::Result<bool> apply_publication_outcome(LocalBranch& branch, const Published& outcome) {
  QV_TRY(branch_check_open(branch));
  // Holding a shared_ptr of its own keeps the prefix alive through the final call, even if
  // branch.frozen_prefix is reset meanwhile.
  const std::shared_ptr<const FrozenPrefix> frozen = branch.frozen_prefix;
  if (!frozen) {
    if (branch.base_revision == outcome.revision) return false;
    return base::fail(ErrorKind::ContractViolation, "no immutable sync prefix awaits publication");
  }

  // Both branches below overwrite this starting value, so the outcome's own claim is never what it
  // gets checked against.
  values::Digest revision_digest = outcome.revision;
  // A missing or ill-fitting plan is not an error in itself. It costs a rebuild, which encodes and
  // hashes the revision and each chunk again.
  if (outcome.plan != nullptr && plan_fits(*outcome.plan, *frozen, branch)) {
    revision_digest = outcome.plan->revision_digest();
  } else {
    QV_ASSIGN_OR_RETURN(PublicationPlan rebuilt,
                        build_publication_plan(frozen->commits, frozen->piece_digests,
                                               frozen->base_revision, frozen->chunk_digests,
                                               frozen->chunks, branch.client_id,
                                               branch.engine_profile, branch_key(branch)));
    revision_digest = rebuilt.revision_digest;
  }

  // Identifier and revision must both equal the one digest computed locally, so an outcome that is
  // merely consistent with itself is still refused.
  if (outcome.identifier != revision_digest || outcome.base != frozen->base_revision ||
      outcome.revision != revision_digest ||
      !same_transactions(outcome.transaction_ids, frozen->commits)) {
    return base::fail(ErrorKind::ContractViolation,
                      "publication outcome is not for the frozen sync job");
  }
  return branch_apply_publication(branch, *frozen, outcome.revision);
}

}  // namespace quorvel::branch

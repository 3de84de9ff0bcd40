// PublicationOutcome is what one publication of a prepared sync ends with, short of
// an error: Published (the bucket's head now names the prefix's revision) or
// NotPublished (another writer's head, an exhausted retry budget, or an interrupted
// conflict resolution stood in the way; nothing local changes). Only a Published
// outcome is ever applied to the branch: apply_publication_outcome checks that it
// publishes exactly the branch's frozen prefix and then acknowledges it (the
// revision becomes the base, the published commits leave the outbox).
//
// Outcomes are plain values that any thread may copy; a Published outcome shares
// the plan it was published from. apply_publication_outcome runs on the
// database-owner thread that owns the LocalBranch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "branch/local_branch.h"
#include "branch/publication_plan.h"
#include "values/domain.h"

namespace quorvel::branch {

// Epochs are those of head records, below 2^63.
struct Published {
  std::vector<values::TransactionId> transaction_ids;  // the frozen commits', in order
  values::Digest identifier;                           // the prepared sync's
  values::Digest revision;                             // the published revision (= identifier)
  std::optional<values::Digest> base;                  // the prepared sync's
  std::uint64_t epoch = 0;                             // of the head naming the revision
  SharedPreparedSyncPlan plan;                         // the plan that was published
};

struct NotPublished {
  std::optional<std::uint64_t> remote_epoch;       // of the head last seen, if any
  std::string reason;
  values::Digest identifier;                       // the prepared sync's
  std::optional<values::Digest> base;              // the prepared sync's
  std::optional<values::Digest> remote_revision;   // of the head last seen, if any
  bool operator==(const NotPublished&) const = default;
};

using PublicationOutcome = std::variant<Published, NotPublished>;

// Two Published outcomes are the same when every member but the shared plan is
// equal (the plan may be a copy built elsewhere for the same prefix).
bool same_published_outcome(const Published& a, const Published& b);

// Acknowledges a Published outcome in the branch, in this order:
// storage_unavailable "local branch is closed"; without a frozen prefix, false when
// the branch's base already is the outcome's revision (acknowledged before), else
// contract_violation "no immutable sync prefix awaits publication"; the outcome's
// plan is used when it was built for the frozen prefix and the branch's identity,
// else the plan is rebuilt from the frozen prefix (build errors returned); an
// outcome whose identifier, base, revision or transaction IDs are not the frozen
// prefix's is contract_violation "publication outcome is not for the frozen sync
// job"; then branch_apply_publication, whose result (true) or refusal is returned.
// A failure leaves the branch and its frozen prefix unchanged.
base::Result<bool> apply_publication_outcome(LocalBranch& branch, const Published& outcome);

}  // namespace quorvel::branch

// The identifiers and gates that govern branch writes while a rebase replays the
// queued transactions: the group identifier of a commit (which changes while a replay
// runs, so that a replayed commit never reuses the receipt of its original), and the
// checks that only the head of the replay queue may be written or prepared.
//
// Pure functions over the branch's staged rebase state and replay queue; they change
// nothing. Called on the database-owner thread with the branch's fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "branch/local_branch.h"
#include "branch/rebase_state.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::branch {

// The replay queue as the gates see it: its head recipe (absent when empty) and its
// length.
struct ReplayQueueView {
  const values::Recipe* head = nullptr;
  std::uint64_t length = 0;
};

// The branch's replay queue as the gates see it.
ReplayQueueView replay_queue_view(const LocalBranch& branch);

// The group identifier of a commit. Without a replaying rebase state:
// prefix + ":" + transaction ID. Replaying: "replay-" + prefix + ":" + the hex
// SHA-256 of (prefix, 0, rebase identifier text, 0, transaction ID). internal_failure
// "local group_id is not a portable token" when the result is not a GroupId.
base::Result<values::GroupId> branch_commit_group_id(const std::optional<RebaseState>& rebase_state,
                                                     std::string_view prefix,
                                                     std::string_view transaction_id);

// Passes unless a rebase replays; then the queue's head must be this transaction with
// exactly this recipe.
base::Result<> check_replay_write_gate(const std::optional<RebaseState>& rebase_state,
                                       const ReplayQueueView& queue,
                                       std::string_view transaction_id,
                                       const values::Recipe& recipe);

// Passes unless a rebase replays; then the recipe must be a prefix of the queue's
// head recipe (same transaction, statements and bindings equal so far, same context,
// predicates equal but for the last given statement's).
base::Result<> check_replay_prepare_gate(const std::optional<RebaseState>& rebase_state,
                                         const ReplayQueueView& queue,
                                         std::string_view transaction_id,
                                         const values::Recipe& recipe);

}  // namespace quorvel::branch

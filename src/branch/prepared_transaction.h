// The prepared transaction of the rollback-journal profile. When SQLite syncs the
// main file the capture prepares the transaction: a complete local commit with its
// pieces is written durably under "branch/prepared/<seq>-<txhex>.json", outside the
// outbox. When SQLite invalidates the journal the capture promotes it into the
// outbox; on a rollback it aborts it. At most one transaction is prepared at a time,
// and while one is prepared no local commit, sync freeze or base install is allowed.
// Its sequence is next_commit, which only the promotion advances.
//
// Open loads and checks a prepared record that storage still holds
// (branch_recover_prepared) and later in the same open rolls it back
// (branch_discard_prepared_at_open), so a prepared transaction never outlives the
// opening that follows it.
//
// Every write is one group (branch_mutation.h). Called only on the database-owner
// thread that owns the LocalBranch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "branch/local_branch.h"
#include "branch/local_commit.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::branch {

// Prepares a transaction (same arguments as branch_commit_local; the rollback
// capture passes CommitProfile::Rollback). True when the prepared record was
// written now, false when the same transaction was already prepared with equal
// content. A transaction that grows the database across 16,385 pages gets the zero
// lock-byte page at index 16,384, exactly as a local commit does. The page bytes
// move into the group write (pass `after_images` by std::move to spare the copies).
base::Result<bool> branch_prepare_transaction(
    LocalBranch& branch, const values::TransactionId& transaction_id, values::CommitProfile profile,
    const values::Recipe& recipe, AfterImageBytes after_images, std::uint64_t piece_count);

// Promotes the prepared transaction of that ID into the outbox, deleting the given
// "vfs/" names in the same group. Returns the promoted commit.
base::Result<values::LocalCommit> branch_commit_prepared(LocalBranch& branch,
                                                         std::string_view transaction_id,
                                                         std::span<const std::string> names);

// Removes the prepared transaction of that ID, deleting the given "vfs/" names in
// the same group. True when it removed one, false when nothing was prepared.
base::Result<bool> branch_abort_prepared(LocalBranch& branch, std::string_view transaction_id,
                                         std::span<const std::string> names);

// Open, after the outbox scan and the frozen-prefix check: loads the prepared record
// from storage (if any) into branch.prepared, checked against the branch.
base::Result<> branch_recover_prepared(LocalBranch& branch);

// Open, after the required pieces were computed and found resident, only when
// branch_recover_prepared set a prepared transaction: deletes its record under a
// "branch-op-" receipt and clears it. Called without one it aborts (broken
// invariant of the caller).
base::Result<> branch_discard_prepared_at_open(LocalBranch& branch);

}  // namespace quorvel::branch

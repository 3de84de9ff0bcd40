/*
 * Reads and changes the local branch through jobs on the database owner. The status path builds a
 * summary and corrects its outbox length inside a single job, while both quarantine calls take the
 * publication lock before they submit theirs.
 */
#include "session/session_status.h"

#include <set>
#include <string_view>

#include "base/checked.h"
#include "owner/local_owner.h"
#include "owner/owner_branch_operations.h"
#include "session/publication_lock.h"

namespace quorvel::session {

base::Result<std::uint64_t> pending_transaction_count(const branch::LocalBranch& branch) {
  std::uint64_t pending = branch.outbox.size();
  if (branch.replay_queue.empty()) return pending;
  std::set<std::string_view> outbox;
  // The set holds views, not copies, so the ID text must outlive the loop below.
  for (const values::LocalCommit& commit : branch.outbox) outbox.insert(commit.transaction_id().text());
  for (const branch::ReplayEntry& entry : branch.replay_queue) {
    // With outbox IDs A, B and replay IDs B, C, the count starts at 2, skips B and ends at 3.
    if (outbox.contains(entry.recipe.transaction_id())) continue;
    QV_ASSIGN_OR_RETURN(pending, base::checked_add(pending, std::uint64_t{1}, "pending transaction count"));
  }
  return pending;
}

base::Result<branch::BranchSummary> session_read_branch_status(SessionRuntime& runtime) {
  return runtime.database_owner()->run(
      owner::Lane::kCaller, [](owner::DatabaseOwnerState& state) -> base::Result<branch::BranchSummary> {
        const branch::LocalBranch& branch = state.local_branch();
        QV_ASSIGN_OR_RETURN(branch::BranchSummary summary, branch::branch_metadata_summary(branch));
        // Counted in the same job as the summary, so both describe one state of the branch.
        QV_ASSIGN_OR_RETURN(summary.outbox_length, pending_transaction_count(branch));
        return summary;
      });
}

base::Result<std::uint64_t> session_clear_quarantines(SessionRuntime& runtime) {
  // Taken before the revision check, so a lock error wins over the read-only refusal.
  QV_ASSIGN_OR_RETURN(PublicationLock lock, publication_lock_acquire(runtime));
  if (runtime.exact_revision()) {
    return base::fail(base::ErrorKind::ReadOnlyRevision,
                      "exact-revision session cannot mutate local publication state");
  }
  // The lock is released when it goes out of scope, on every path.
  return owner::owner_submit_clear_quarantines(runtime.database_owner());
}

base::Result<std::vector<std::string>> session_take_unnamed_quarantines(SessionRuntime& runtime) {
  QV_ASSIGN_OR_RETURN(PublicationLock lock, publication_lock_acquire(runtime));
  if (runtime.exact_revision()) {
    return base::fail(base::ErrorKind::ReadOnlyRevision,
                      "exact-revision session cannot mutate local publication state");
  }
  // The result is complete before the lock's destructor runs, so the lock covers the whole job.
  return owner::owner_submit_take_unnamed_quarantines(runtime.database_owner());
}

}  // namespace quorvel::session

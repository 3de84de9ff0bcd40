// Session-side operations on the session's local branch that run as one job on the
// database owner: the branch status summary, the clearing of quarantine records and
// the naming of quarantined transactions no result named.
//
// session_read_branch_status submits the branch-status job (the branch summary with
// the outbox length raised by the replay-queue transactions that are not in the
// outbox). session_clear_quarantines takes the publication lock for exactly the
// discard job and refuses an exact-revision session.
//
// Threads: any thread but the database owner's (its own submissions are refused
// with "recursive local-owner entry is refused"); both block until the owner
// replies. The caller holds the engine lifecycle lock of the engine holding the
// runtime.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "branch/local_branch.h"
#include "session/session_runtime.h"

namespace quorvel::session {

// The branch summary of the branch-status job. "local branch is closed", "local
// piece bytes overflowed", the owner's submission errors.
base::Result<branch::BranchSummary> session_read_branch_status(SessionRuntime& runtime);

// The pending-transaction count of a summary: the outbox length plus the replay-
// queue transactions whose ID is not in the outbox. Database-owner thread only.
base::Result<std::uint64_t> pending_transaction_count(const branch::LocalBranch& branch);

// Deletes every quarantine record of the branch under the publication lock and
// returns how many it deleted. read_only_revision "exact-revision session cannot
// mutate local publication state" for an exact-revision session; the publication
// lock's and the discard job's errors unchanged.
base::Result<std::uint64_t> session_clear_quarantines(SessionRuntime& runtime);

// The quarantined transactions that no result has named yet, in quarantine order,
// under the publication lock; they count as named once this returns. The same
// refusals as session_clear_quarantines.
base::Result<std::vector<std::string>> session_take_unnamed_quarantines(SessionRuntime& runtime);

}  // namespace quorvel::session

// Branch operations on the database owner: each submits one caller job to the
// session's database owner, runs one branch step on its `LocalBranch` and hands the
// reply back unchanged. The front operations (branch_access.h) reach the same steps
// when their access is in the owner form; these functions are the way for callers
// that hold the database owner's handle itself (session code, the connection
// owners' own jobs, attachment steps).
//
// Every call blocks its thread until the owner replies, and fails with the owner's
// submission errors: "recursive local-owner entry is refused" on the database
// owner's own thread, "local owner is closed", "local owner stopped before completing
// the submitted operation", "local owner operation panicked". Every job that reads
// the branch first fails with "local branch is closed" (storage_unavailable) on a
// closed branch, except the two WAL piece-reference updates, and a prefetch install
// whose binding moved on (answered stale without looking at the branch). Database-
// owner jobs never submit to another owner, so these waits cannot form a cycle.
//
// Any thread but the database owner's may call.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/out_of_memory.h"
#include "base/result.h"
#include "branch/branch_access.h"
#include "branch/local_branch.h"
#include "branch/local_commit.h"
#include "branch/rebase_branch.h"
#include "owner/database_owner.h"

namespace quorvel::owner {

using DatabaseOwnerRef = std::shared_ptr<DatabaseOwner>;

// Runs `step` (LocalBranch& -> base::Result<T>) as one caller job on the database
// owner, after refusing a closed branch with the branch's own error.
template <class Step>
auto run_on_open_branch(const DatabaseOwnerRef& owner, Step step) {
  using Answer = std::invoke_result_t<Step&, branch::LocalBranch&>;
  return owner->run(Lane::kCaller, [step = std::move(step)](DatabaseOwnerState& state) mutable -> Answer {
    branch::LocalBranch& branch = state.local_branch();
    QV_TRY(branch::branch_check_open(branch));
    return step(branch);
  });
}

// Runs `step` (const LocalBranch& -> base::Result<T>) like run_on_open_branch. The
// step only reads the branch, so a failed allocation in it answers this call with
// the runtime's out-of-memory error and the owner goes on serving.
template <class Step>
auto read_open_branch(const DatabaseOwnerRef& owner, Step step) {
  using Answer = std::invoke_result_t<Step&, const branch::LocalBranch&>;
  return owner->run(Lane::kCaller, [step = std::move(step)](DatabaseOwnerState& state) mutable -> Answer {
    const branch::LocalBranch& branch = state.local_branch();
    QV_TRY(branch::branch_check_open(branch));
    return base::out_of_memory_as_error([&]() -> Answer { return step(branch); });
  });
}

// Changes made by captures.
base::Result<bool> owner_submit_branch_commit(const DatabaseOwnerRef& owner, branch::CapturedTransaction transaction);
base::Result<bool> owner_submit_branch_prepare(const DatabaseOwnerRef& owner, branch::CapturedTransaction transaction);
base::Result<values::LocalCommit> owner_submit_branch_commit_prepared(const DatabaseOwnerRef& owner,
                                                                      std::string transaction_id);
base::Result<bool> owner_submit_branch_abort_prepared(const DatabaseOwnerRef& owner, std::string transaction_id);

// Pieces and pages.
base::Result<base::Bytes> owner_submit_read_piece(const DatabaseOwnerRef& owner, std::uint64_t page_index,
                                                  values::Digest digest);
// The live page at `page_index` ("piece index <n>", missing, past the page count).
base::Result<base::Bytes> owner_submit_read_page_piece(const DatabaseOwnerRef& owner, std::uint64_t page_index);
base::Result<std::uint64_t> owner_submit_page_count(const DatabaseOwnerRef& owner);
// True for "wal-exclusive-v1".
base::Result<bool> owner_submit_engine_is_wal(const DatabaseOwnerRef& owner);
base::Result<branch::SharedDigests> owner_submit_manifest_digests(const DatabaseOwnerRef& owner);
// Replace (or clear) the WAL's piece references; no closed test.
base::Result<> owner_submit_set_wal_pieces(const DatabaseOwnerRef& owner, branch::CapturePins pieces);
base::Result<> owner_submit_clear_wal_pieces(const DatabaseOwnerRef& owner);
// Deletes the auxiliary name when it exists; success without a write otherwise.
base::Result<> owner_submit_aux_access(const DatabaseOwnerRef& owner, std::string name);
base::Result<bool> owner_submit_aux_delete(const DatabaseOwnerRef& owner, std::array<std::string, 2> names);
// Installs one fetched base page; true when the page is resident afterwards.
base::Result<bool> owner_submit_piece_cache_install(const DatabaseOwnerRef& owner, std::uint64_t page_index,
                                                    base::Bytes bytes);
// integrity_error "missing local page has no pinned remote base" without a base.
base::Result<branch::BasePieces> owner_submit_sparse_base(const DatabaseOwnerRef& owner);
// internal_failure "bound prefetch statement has no local base" without a base.
base::Result<branch::ResidentPieces> owner_submit_prefetch_piece_map(const DatabaseOwnerRef& owner);
// Which generation numbers an install compares with the live binding: all three
// (scheduled from a prefetch worker) or the first two (scheduled on the owner).
enum class PrefetchInstallForm : std::uint8_t { kWorker, kOwner };
base::Result<branch::PrefetchInstallOutcome> owner_submit_prefetch_install(const DatabaseOwnerRef& owner,
                                                                           branch::SharedPrefetchBatch batch,
                                                                           branch::PrefetchBinding current,
                                                                           PrefetchInstallForm form);
// The piece when the branch holds it locally (verified), none otherwise.
base::Result<std::optional<base::Bytes>> owner_read_resident_piece(const DatabaseOwnerRef& owner,
                                                                  values::Digest digest);

// The outbox and the replay queue.
base::Result<std::uint64_t> owner_submit_outbox_length(const DatabaseOwnerRef& owner);
// True at the first outbox commit whose transaction ID equals `transaction_id`.
base::Result<bool> owner_submit_outbox_contains(const DatabaseOwnerRef& owner, std::string transaction_id);
base::Result<std::optional<branch::ReplayEntry>> owner_submit_replay_head(const DatabaseOwnerRef& owner);
base::Result<std::optional<branch::RebaseState>> owner_submit_rebase_state(const DatabaseOwnerRef& owner);
// True exactly when a rebase state exists and its phase is replaying.
base::Result<bool> owner_submit_rebase_replaying(const DatabaseOwnerRef& owner);
// Completes the replay-queue head; `expect_commit` requires the replay's commit.
base::Result<values::TransactionId> owner_submit_replay_done(const DatabaseOwnerRef& owner, bool expect_commit);
base::Result<branch::QuarantineRecord> owner_submit_quarantine_failed_replay(const DatabaseOwnerRef& owner,
                                                                             branch::ReplayFailure failure);
// The number of quarantine records discarded.
base::Result<std::uint64_t> owner_submit_clear_quarantines(const DatabaseOwnerRef& owner);
// Names the quarantines of a report (branch/unnamed_quarantines.h): of
// `quarantined`, only those still listed as unnamed stay (the others were named
// already); in front of them go the unnamed transactions whose records the branch
// still holds and `quarantined` lacks, in quarantine order. Every transaction of the
// list so built then leaves the unnamed list, durably. Answers that list.
base::Result<std::vector<branch::QuarantineRecord>> owner_submit_name_quarantines(
    const DatabaseOwnerRef& owner, std::vector<branch::QuarantineRecord> quarantined);
// The unnamed quarantined transactions, in quarantine order; this call names them
// (they leave the list durably before it answers).
base::Result<std::vector<std::string>> owner_submit_take_unnamed_quarantines(const DatabaseOwnerRef& owner);

// Tests of the branch's state.
// True when the branch has no pinned remote base, an empty base piece list, an empty
// outbox, no prepared transaction, no frozen sync prefix, no rebase state and an
// empty replay queue.
base::Result<bool> owner_submit_branch_is_initial(const DatabaseOwnerRef& owner);
// The attachment branch probe: the branch's live page list is empty.
base::Result<bool> owner_submit_page_list_empty(const DatabaseOwnerRef& owner);
// A rebase is under way (a rebase state exists).
base::Result<bool> owner_submit_replay_pending(const DatabaseOwnerRef& owner);
// A replayed transaction awaits completion: the rebase is replaying and its queue
// is not empty.
base::Result<bool> owner_submit_replay_under_way(const DatabaseOwnerRef& owner);

}  // namespace quorvel::owner

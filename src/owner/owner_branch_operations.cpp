/*
 * Gives other threads plain function calls for reading and changing the local branch, which is
 * touched only on the database owner's thread. Most calls build a one-shot access and pass it to
 * one branch front; the rest run a lambda on the owner, either through run() or through
 * run_on_open_branch. No state is kept here between calls. Jobs of other callers can run between
 * two calls, so an answer that depends on several branch fields reads them all inside one job.
 */
#include "owner/owner_branch_operations.h"

#include <algorithm>
#include <utility>

#include "branch/local_commit.h"
#include "branch/quarantine.h"
#include "branch/unnamed_quarantines.h"

namespace quorvel::owner {
namespace {

// A one-shot owner-form access over the database owner: the front runs its step as
// one caller job there.
branch::BranchAccess via(const DatabaseOwnerRef& owner) { return database_owner_access(owner); }


}  // namespace

base::Result<bool> owner_submit_branch_commit(const DatabaseOwnerRef& owner, branch::CapturedTransaction transaction) {
  // The access is a named local because the front takes it as an lvalue; it lasts for this one
  // call, and the transaction is moved on rather than copied.
  auto access = via(owner);
  return branch::branch_front_commit_local(access, std::move(transaction));
}

base::Result<bool> owner_submit_branch_prepare(const DatabaseOwnerRef& owner, branch::CapturedTransaction transaction) {
  auto access = via(owner);
  return branch::branch_front_prepare_rollback_commit(access, std::move(transaction));
}

// Takes only the id: the captured transaction itself was handed over earlier through
// owner_submit_branch_prepare. The same holds for owner_submit_branch_abort_prepared, the other
// way to settle a prepared transaction.
base::Result<values::LocalCommit> owner_submit_branch_commit_prepared(const DatabaseOwnerRef& owner,
                                                                      std::string transaction_id) {
  auto access = via(owner);
  return branch::branch_front_promote_prepared(access, std::move(transaction_id));
}

base::Result<bool> owner_submit_branch_abort_prepared(const DatabaseOwnerRef& owner, std::string transaction_id) {
  auto access = via(owner);
  return branch::branch_front_abort_prepared(access, std::move(transaction_id));
}

base::Result<base::Bytes> owner_submit_read_piece(const DatabaseOwnerRef& owner, std::uint64_t page_index,
                                                  values::Digest digest) {
  auto access = via(owner);
  return branch::branch_front_read_piece(access, page_index, std::move(digest));
}

base::Result<base::Bytes> owner_submit_read_page_piece(const DatabaseOwnerRef& owner, std::uint64_t page_index) {
  // Looks the piece up by page index alone, where owner_submit_read_piece also passes a digest.
  // The lambda goes to the branch function directly instead of through an access front.
  return owner->run(Lane::kCaller, [page_index](DatabaseOwnerState& state) {
    return branch::branch_read_piece_checked(state.local_branch(), page_index);
  });
}

base::Result<std::uint64_t> owner_submit_page_count(const DatabaseOwnerRef& owner) {
  auto access = via(owner);
  return branch::branch_front_page_count(access);
}

base::Result<bool> owner_submit_engine_is_wal(const DatabaseOwnerRef& owner) {
  auto access = via(owner);
  // A failed profile read is returned as an error, so false means that the profile was read and is
  // some other one, not that it is unknown.
  QV_ASSIGN_OR_RETURN(const values::EngineProfile profile, branch::branch_front_engine_profile(access));
  return profile == values::EngineProfile::WalExclusiveV1;
}

base::Result<branch::SharedDigests> owner_submit_manifest_digests(const DatabaseOwnerRef& owner) {
  auto access = via(owner);
  return branch::branch_front_manifest_digests(access);
}

base::Result<> owner_submit_set_wal_pieces(const DatabaseOwnerRef& owner, branch::CapturePins pieces) {
  auto access = via(owner);
  return branch::branch_front_pin_capture_pieces(access, std::move(pieces));
}

base::Result<> owner_submit_clear_wal_pieces(const DatabaseOwnerRef& owner) {
  auto access = via(owner);
  return branch::branch_front_unpin_capture_pieces(access);
}

base::Result<> owner_submit_aux_access(const DatabaseOwnerRef& owner, std::string name) {
  auto access = via(owner);
  return branch::branch_front_remove_auxiliary_if_present(access, std::move(name));
}

base::Result<bool> owner_submit_aux_delete(const DatabaseOwnerRef& owner, std::array<std::string, 2> names) {
  auto access = via(owner);
  return branch::branch_front_remove_auxiliary_names(access, std::move(names));
}

base::Result<bool> owner_submit_piece_cache_install(const DatabaseOwnerRef& owner, std::uint64_t page_index,
                                                    base::Bytes bytes) {
  auto access = via(owner);
  return branch::branch_front_install_remote_piece(access, page_index, std::move(bytes));
}

base::Result<branch::BasePieces> owner_submit_sparse_base(const DatabaseOwnerRef& owner) {
  auto access = via(owner);
  return branch::branch_front_base_pieces(access);
}

base::Result<branch::ResidentPieces> owner_submit_prefetch_piece_map(const DatabaseOwnerRef& owner) {
  auto access = via(owner);
  return branch::branch_front_resident_pieces(access);
}

base::Result<branch::PrefetchInstallOutcome> owner_submit_prefetch_install(const DatabaseOwnerRef& owner,
                                                                           branch::SharedPrefetchBatch batch,
                                                                           branch::PrefetchBinding current,
                                                                           PrefetchInstallForm form) {
  auto access = via(owner);
  // Both forms take the same batch and binding and differ only in the front that installs them;
  // every form other than kWorker goes to the second front.
  if (form == PrefetchInstallForm::kWorker)
    return branch::branch_front_install_prefetch_batch(access, std::move(batch), std::move(current));
  return branch::branch_front_install_fetched_pieces(access, std::move(batch), std::move(current));
}

base::Result<std::optional<base::Bytes>> owner_read_resident_piece(const DatabaseOwnerRef& owner,
                                                                  values::Digest digest) {
  return owner->run(Lane::kCaller, [digest = std::move(digest)](DatabaseOwnerState& state) {
    // The same branch read that LocalPieceReader makes. No resident piece gives an empty optional,
    // which callers must keep apart from an error.
    return branch::branch_read_piece_if_resident(state.local_branch(), digest);
  });
}

base::Result<std::uint64_t> owner_submit_outbox_length(const DatabaseOwnerRef& owner) {
  auto access = via(owner);
  return branch::branch_front_outbox_length(access);
}

base::Result<bool> owner_submit_outbox_contains(const DatabaseOwnerRef& owner, std::string transaction_id) {
  auto access = via(owner);
  return branch::branch_front_outbox_contains(access, std::move(transaction_id));
}

base::Result<std::optional<branch::ReplayEntry>> owner_submit_replay_head(const DatabaseOwnerRef& owner) {
  auto access = via(owner);
  return branch::branch_front_replay_head(access);
}

base::Result<std::optional<branch::RebaseState>> owner_submit_rebase_state(const DatabaseOwnerRef& owner) {
  auto access = via(owner);
  return branch::branch_front_rebase_state(access);
}

base::Result<bool> owner_submit_rebase_replaying(const DatabaseOwnerRef& owner) {
  auto access = via(owner);
  return branch::branch_front_rebase_replaying(access);
}

base::Result<values::TransactionId> owner_submit_replay_done(const DatabaseOwnerRef& owner, bool expect_commit) {
  auto access = via(owner);
  // The flag only selects the checked or the unchecked front; either way the caller gets a
  // transaction id back.
  if (expect_commit) return branch::branch_front_finish_replay_checked(access);
  return branch::branch_front_finish_replay(access);
}

base::Result<branch::QuarantineRecord> owner_submit_quarantine_failed_replay(const DatabaseOwnerRef& owner,
                                                                             branch::ReplayFailure failure) {
  auto access = via(owner);
  return branch::branch_front_quarantine_replay(access, std::move(failure));
}

base::Result<std::uint64_t> owner_submit_clear_quarantines(const DatabaseOwnerRef& owner) {
  return owner->run(Lane::kCaller, [](DatabaseOwnerState& state) {
    return branch::branch_discard_quarantine_job(state.local_branch());
  });
}

// Builds the full list of quarantines to report and marks exactly those as named, in one job. With
// unnamed ids [a, b, c], a report of [c, d] and a held record for a but not b, the first loop adds
// a, skips b for want of a record and skips c as reported; the second adds c and drops d. The
// result is [a, c], and b is not passed on for naming.
base::Result<std::vector<branch::QuarantineRecord>> owner_submit_name_quarantines(
    const DatabaseOwnerRef& owner, std::vector<branch::QuarantineRecord> quarantined) {
  return run_on_open_branch(
      owner, [&](branch::LocalBranch& branch) -> base::Result<std::vector<branch::QuarantineRecord>> {
        // Scans `quarantined`, so it may be used only before the second loop starts moving records
        // out of that list.
        const auto reported = [&](const std::string& id) {
          return std::any_of(quarantined.begin(), quarantined.end(),
                             [&](const branch::QuarantineRecord& record) { return record.transaction_id() == id; });
        };
        std::vector<branch::QuarantineRecord> named;
        for (const std::string& id : branch.unnamed_quarantines) {
          if (reported(id)) continue;
          const auto held = std::find_if(
              branch.quarantine_records.begin(), branch.quarantine_records.end(),
              [&](const branch::QuarantineRecord& record) { return record.transaction_id() == id; });
          // An unnamed id without a held record is passed over, since there is no record to return
          // for it.
          if (held != branch.quarantine_records.end()) named.push_back(*held);
        }
        // A report's own quarantine that the list no longer holds was named already
        // (a replay kept in memory whose transaction a synchronisation named since).
        for (branch::QuarantineRecord& record : quarantined) {
          const auto& unnamed = branch.unnamed_quarantines;
          if (std::find(unnamed.begin(), unnamed.end(), record.transaction_id()) != unnamed.end()) {
            named.push_back(std::move(record));
          }
        }
        std::vector<std::string> ids;
        ids.reserve(named.size());
        for (const branch::QuarantineRecord& record : named) ids.push_back(record.transaction_id());
        // Naming comes last, once the result is complete. If it fails, the caller gets the error
        // and no list.
        QV_TRY(branch::branch_name_quarantines(branch, ids));
        return named;
      });
}

base::Result<std::vector<std::string>> owner_submit_take_unnamed_quarantines(const DatabaseOwnerRef& owner) {
  return run_on_open_branch(owner, [](branch::LocalBranch& branch) -> base::Result<std::vector<std::string>> {
    // A copy taken before the naming call, so the ids returned are those that were unnamed when
    // the job started. Unlike owner_submit_name_quarantines, this returns bare ids and includes
    // those for which no record is held.
    std::vector<std::string> unnamed = branch.unnamed_quarantines;
    QV_TRY(branch::branch_name_quarantines(branch, unnamed));
    return unnamed;
  });
}

base::Result<bool> owner_submit_branch_is_initial(const DatabaseOwnerRef& owner) {
  return run_on_open_branch(owner, [](branch::LocalBranch& branch) -> base::Result<bool> {
    // One base revision, base piece, outbox entry, prepared transaction, frozen prefix, rebase
    // state or queued replay is enough to make this false. The manifest's page count is not
    // consulted; owner_submit_page_list_empty answers that separately.
    return !branch.base_revision && branch.base_piece_digests.empty() && branch.outbox.empty() && !branch.prepared &&
           !branch.frozen_prefix && !branch.rebase_state && branch.replay_queue.empty();
  });
}

base::Result<bool> owner_submit_page_list_empty(const DatabaseOwnerRef& owner) {
  return run_on_open_branch(owner, [](branch::LocalBranch& branch) -> base::Result<bool> {
    return branch.manifest.page_count() == 0;
  });
}

base::Result<bool> owner_submit_replay_pending(const DatabaseOwnerRef& owner) {
  return run_on_open_branch(owner, [](branch::LocalBranch& branch) -> base::Result<bool> {
    // True in whatever phase the rebase is, even with an empty replay queue.
    return branch.rebase_state.has_value();
  });
}

base::Result<bool> owner_submit_replay_under_way(const DatabaseOwnerRef& owner) {
  return run_on_open_branch(owner, [](branch::LocalBranch& branch) -> base::Result<bool> {
    // Narrower than owner_submit_replay_pending: a rebase in the Replaying phase whose queue has
    // run empty is pending there but not under way here. The presence test must stay first,
    // because the phase is read through the optional.
    return branch.rebase_state && branch.rebase_state->phase == values::RebasePhase::Replaying &&
           !branch.replay_queue.empty();
  });
}

}  // namespace quorvel::owner

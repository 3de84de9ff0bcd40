// The rollback capture's commit protocol: the transaction ID, the preparation at the
// main-file sync, the promotion at the journal's invalidation, and the abort.
//
// SQLite commits a rollback-journal transaction by syncing the journal, writing the
// changed pages into the main file, syncing the main file and then invalidating the
// journal. The capture follows: the main-file sync stores the transaction as the
// branch's one prepared transaction (durable, but not in the outbox), and the
// invalidation moves it into the outbox. Whatever fails in between leaves a prepared
// transaction that the bracket's end, the capture's close or the branch's next open
// rolls back, never a half-published commit.
#include <utility>

#include "capture/rollback_capture.h"
#include "capture/rollback_capture_internal.h"
#include "capture/rollback_journal.h"
#include "values/domain.h"

namespace quorvel::capture {

using base::ErrorKind;

base::Result<> rollback_assign_transaction_id(RollbackCapture& capture) {
  if (capture.transaction_id_) return {};
  QV_ASSIGN_OR_RETURN(capture.page_count_, branch::branch_front_page_count(capture.branch_));
  std::string id;
  if (capture.armed_transaction_id_) {
    id = *capture.armed_transaction_id_;
  } else {
    QV_ASSIGN_OR_RETURN(id, capture.transaction_id_source_());
  }
  QV_TRY(rollback_checked_increment(capture.counters_.transaction_id, "transaction ID counter"));
  capture.transaction_id_ = std::move(id);
  return {};
}

base::Result<> RollbackInternals::prepare_commit(RollbackCapture& capture) {
  // The main file changed after the prepared state was synced: that state is no
  // longer what SQLite will commit, so the transaction may only roll back.
  if (capture.prepared_ && (!capture.main_synced_ ||
                            capture.main_dirty_generation_ != capture.main_synced_generation_)) {
    capture.rollback_only_ = true;
  }
  if (commit_refused(capture)) return {};
  if (!capture.transaction_id_) {
    capture.main_synced_ = true;
    capture.main_synced_generation_ = capture.main_dirty_generation_;
    return {};
  }

  // SQLite's own size of the database, from a header it wrote in this transaction.
  if (auto page = capture.dirty_pages_.find(0); page != capture.dirty_pages_.end()) {
    if (auto header = parse_database_header(page->second);
        header && database_header_size_is_valid(*header)) {
      if (header->database_size > capture.page_count_) {
        return base::fail(
            rollback_contract_error("database header size exceeds the written main file"));
      }
      capture.page_count_ = header->database_size;
      capture.dirty_pages_.erase(capture.dirty_pages_.lower_bound(capture.page_count_),
                                 capture.dirty_pages_.end());
    }
  }

  if (capture.statements_.empty()) {
    return base::fail(rollback_contract_error("write transaction has no recorded statement"));
  }
  QV_ASSIGN_OR_RETURN(values::Recipe recipe,
                      recipe_observe_physical_commit(capture.recorder_, *capture.transaction_id_,
                                                     capture.statements_));
  QV_ASSIGN_OR_RETURN(values::TransactionId id,
                      values::validation_to_runtime(
                          values::parse_transaction_id(*capture.transaction_id_),
                          ErrorKind::ContractViolation));
  branch::CapturedTransaction transaction{std::move(id), std::move(recipe), capture.dirty_pages_,
                                          capture.page_count_};
  QV_ASSIGN_OR_RETURN(bool stored, branch::branch_front_prepare_rollback_commit(
                                       capture.branch_, std::move(transaction)));
  if (stored) {
    QV_TRY(rollback_checked_increment(capture.counters_.prepared_commit, "prepared commit counter"));
  }
  capture.prepared_ = true;
  capture.recorder_events_at_prepare_ = capture.recorder_.events();
  capture.main_synced_ = true;
  capture.main_synced_generation_ = capture.main_dirty_generation_;
  return {};
}

base::Result<> rollback_main_sync(RollbackCapture& capture) {
  QV_TRY(RollbackInternals::check_open(capture));
  QV_TRY(RollbackInternals::check_bracket(capture));
  QV_TRY(rollback_checked_increment(capture.counters_.main_sync, "main sync counter"));
  return RollbackInternals::prepare_commit(capture);
}

base::Result<> rollback_journal_invalidated(RollbackCapture& capture) {
  if (RollbackInternals::commit_refused(capture)) {
    return base::fail(rollback_contract_error("rollback-only transaction cannot be promoted"));
  }
  if (capture.promoted_) return {};
  if (!capture.transaction_id_) {
    return base::fail(rollback_contract_error("journal invalidation has no prepared write"));
  }
  if (!capture.main_synced_ || capture.main_dirty_generation_ != capture.main_synced_generation_) {
    return base::fail(rollback_contract_error("journal invalidation follows unsynchronized writes"));
  }
  if (!capture.prepared_) {
    return base::fail(rollback_contract_error("journal invalidation has no prepared write"));
  }
  if (capture.replay_prefix_) {
    return base::fail(rollback_contract_error("replay prefix cannot publish"));
  }
  if (capture.recorder_.events() != capture.recorder_events_at_prepare_) {
    QV_TRY(RollbackInternals::prepare_commit(capture));
  }
  QV_TRY(branch::branch_front_promote_prepared(capture.branch_, *capture.transaction_id_));
  // The commit is in the outbox now: the capture's state says so before anything
  // else can fail, so the bracket's end never tries to abort a promoted commit.
  capture.prepared_ = false;
  capture.promoted_ = true;
  base::Bytes().swap(capture.journal_);
  QV_TRY(rollback_checked_increment(capture.counters_.commit_signal, "commit signal counter"));
  return rollback_checked_increment(capture.counters_.promoted_commit, "promoted commit counter");
}

base::Result<> rollback_abort_prepared(RollbackCapture& capture) {
  if (!capture.transaction_id_) {
    return base::fail(ErrorKind::InternalFailure, "prepared transaction has no identity");
  }
  QV_ASSIGN_OR_RETURN(bool removed,
                      branch::branch_front_abort_prepared(capture.branch_, *capture.transaction_id_));
  capture.prepared_ = false;
  if (removed) {
    return rollback_checked_increment(capture.counters_.aborted_commit, "aborted commit counter");
  }
  return {};
}

}  // namespace quorvel::capture

// The rollback capture's CaptureBracket operations and the reset and release of its
// bracket state.
#include <utility>

#include "capture/bracket_verdict.h"
#include "capture/rollback_capture.h"
#include "capture/rollback_capture_internal.h"

namespace quorvel::capture {
namespace {

// The rollback capture's words for the shared verdict's refusals.
base::Result<> rollback_refusal(BracketRefusal refusal) {
  // Each refusal gets its own message, while `none` gives success, so end_bracket can pass this
  // result straight to its finishing step.
  switch (refusal) {
    case BracketRefusal::none:
      return {};
    case BracketRefusal::rollback_after_durable:
      return base::fail(rollback_contract_error("engine reported rollback after durable commit signal"));
    case BracketRefusal::rollback_only_commit:
      return base::fail(rollback_contract_error(kRollbackOnlyCommitMessage));
    case BracketRefusal::commit_without_durable:
      return base::fail(rollback_contract_error("engine reported commit without journal invalidation"));
  }
  return {};
}

}  // namespace

// Puts every per-transaction field back to idle. It leaves page_count_ and the armed ID alone:
// begin_transaction_bracket calls it while an ID may be armed for the very bracket it opens, and
// sets page_count_ itself afterwards.
void RollbackInternals::reset_bracket(RollbackCapture& capture) {
  capture.bracket_active_ = false;
  capture.transaction_id_.reset();
  capture.statements_.clear();
  // A commit seen in this transaction must never count for the next one.
  if (capture.commit_signal_) capture.commit_signal_->store(false);
  capture.recorder_ = CheckedRecipeRecorder{};
  capture.rollback_signal_.reset();
  // The pointer may go only now, because lowering the shared flag above still needs it.
  capture.commit_signal_.reset();
  capture.replay_prefix_ = false;
  capture.recorder_events_at_prepare_ = 0;
  capture.dirty_pages_.clear();
  capture.main_dirty_generation_ = 0;
  capture.main_synced_ = false;
  capture.main_synced_generation_ = 0;
  capture.prepared_ = false;
  capture.promoted_ = false;
  capture.rollback_only_ = false;
  // Swapping with an empty temporary gives the buffer's memory back, where clear() would keep its
  // capacity between transactions.
  base::Bytes().swap(capture.journal_);
}

base::Result<> RollbackInternals::release_bracket(RollbackCapture& capture) {
  // The count is read before the reset, so a failing branch leaves the bracket fields as they
  // were; only the armed ID is dropped on both paths.
  auto page_count = branch::branch_front_page_count(capture.branch_);
  capture.armed_transaction_id_.reset();
  if (!page_count) return base::fail(std::move(page_count).error());
  reset_bracket(capture);
  // Pages added or cut by a discarded transaction must not survive in the count: if the branch has
  // 10 pages and the bracket had grown the file to 12, the capture returns to 10.
  capture.page_count_ = *page_count;
  return {};
}

base::Result<> RollbackCapture::arm_replay_transaction_id(std::string transaction_id) {
  QV_TRY(RollbackInternals::check_open(*this));
  // Arming has to come before the bracket opens, and a second arming is refused so that it cannot
  // replace an ID still waiting to be used.
  if (bracket_active_ || transaction_id_ || armed_transaction_id_) {
    return base::fail(
        rollback_contract_error("replay transaction ID requires an idle unarmed capture"));
  }
  armed_transaction_id_ = std::move(transaction_id);
  return {};
}

base::Result<> RollbackCapture::begin_transaction_bracket() {
  QV_TRY(RollbackInternals::check_open(*this));
  if (bracket_active_) {
    return base::fail(rollback_contract_error("a transaction bracket is already active"));
  }
  // Everything that can fail comes before the reset, so an error here leaves the capture idle and
  // unchanged.
  QV_ASSIGN_OR_RETURN(std::uint64_t page_count, branch::branch_front_page_count(branch_));
  RollbackInternals::reset_bracket(*this);
  page_count_ = page_count;
  bracket_active_ = true;
  return {};
}

base::Result<> RollbackCapture::record_statement(CapturedStatement statement) {
  QV_TRY(RollbackInternals::check_open(*this));
  QV_TRY(RollbackInternals::check_bracket(*this));
  // No recorder slot is opened for a plain statement, and the recorder refuses a checked statement
  // that follows one in the same transaction.
  statements_.push_back(std::move(statement));
  return {};
}

base::Result<> RollbackCapture::record_checked_statement(CapturedStatement statement,
                                                         std::optional<std::string> context) {
  return record_checked_statement(std::move(statement), std::move(context), {});
}

base::Result<> RollbackCapture::record_checked_statement(CapturedStatement statement,
                                                         std::optional<std::string> context,
                                                         std::vector<std::string> settings) {
  QV_TRY(RollbackInternals::check_open(*this));
  QV_TRY(RollbackInternals::check_bracket(*this));
  // The recorder goes first and is told the count before the append, so a refusal leaves both
  // lists unchanged and slot i keeps matching statement i. With two statements held it receives 2,
  // and the new statement then lands at index 2.
  QV_TRY(recipe_record_checked_statement(recorder_, statements_.size(), std::move(context),
                                         std::move(settings)));
  statements_.push_back(std::move(statement));
  return {};
}

base::Result<> RollbackCapture::complete_checked_statement(values::StatementPredicate outcome) {
  QV_TRY(RollbackInternals::check_open(*this));
  QV_TRY(RollbackInternals::check_bracket(*this));
  return recipe_complete_checked_statement(recorder_, std::move(outcome));
}

void RollbackCapture::set_rollback_signal(CaptureSignal signal) {
  // Neither signal setter checks for a bracket, but reset_bracket drops both signals, so they take
  // effect only when set after begin_transaction_bracket.
  rollback_signal_ = std::move(signal);
}

void RollbackCapture::set_commit_signal(CaptureSignal signal) { commit_signal_ = std::move(signal); }

void RollbackCapture::set_replay_prefix(bool replay_prefix) { replay_prefix_ = replay_prefix; }

base::Result<> RollbackCapture::drop_failed_statement(const CapturedStatement& statement) {
  QV_TRY(RollbackInternals::check_open(*this));
  QV_TRY(RollbackInternals::check_bracket(*this));
  // Only the latest entry may go, compared by value; removing an earlier one would shift the
  // statements against the recorder's slots.
  if (statements_.empty() || statements_.back() != statement) {
    return base::fail(rollback_contract_error("failed statement is not the latest recipe entry"));
  }
  statements_.pop_back();
  recipe_drop_last_statement(recorder_);
  return {};
}

base::Result<> RollbackCapture::mark_rollback_only() {
  QV_TRY(RollbackInternals::check_open(*this));
  // Outside a bracket this succeeds without effect. Inside one the flag stays up until the reset,
  // and commit_refused then keeps a journal invalidation from promoting.
  if (bracket_active_) rollback_only_ = true;
  return {};
}

base::Result<> RollbackCapture::end_bracket(bool committed) {
  QV_TRY(RollbackInternals::check_open(*this));
  QV_TRY(RollbackInternals::check_bracket(*this));

  // Discarding aborts a prepared commit first; the bracket is released whatever the
  // abort answered. The abort's error wins, then the release's, then `outcome`.
  auto finish = [this](bool discard, base::Result<> outcome) -> base::Result<> {
    base::Result<> aborted;
    // The abort must run before release_bracket, whose reset clears prepared_ and the transaction
    // ID.
    if (discard && prepared_) aborted = rollback_abort_prepared(*this);
    base::Result<> released = RollbackInternals::release_bracket(*this);
    if (!aborted) return aborted;
    if (!released) return released;
    return outcome;
  };

  // The flags and signals are read into plain values here, because finishing the bracket resets
  // them.
  const bool refused = rollback_only_ || (rollback_signal_ && rollback_signal_->load());
  // A transaction ID exists only once the main file has changed, so a bracket that only read
  // reports no pending write.
  const BracketVerdict verdict = bracket_verdict(BracketFacts{.committed = committed,
                                                              .durable = promoted_,
                                                              .refused = refused,
                                                              .pending_write = transaction_id_.has_value()});
  return finish(verdict.ending == BracketEnding::discard, rollback_refusal(verdict.refusal));
}

}  // namespace quorvel::capture

// The replay host over a captured attachment and the replay driver.
#include "owner/replay_host.h"

#include <utility>
#include <vector>

#include "owner/attachment_internal.h"
#include "owner/attachment_replay.h"
#include "sqlite/sqlite_statement.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;

// None means that no connection is open, which is different from an empty list: an open connection
// without changed settings. The difference counts when two results are compared around a replay.
std::optional<std::vector<std::string>> live_settings(const CapturedAttachment& attachment) {
  if (!attachment.sqlite) return std::nullopt;
  std::vector<std::string> texts;
  for (sqlite::SettingChange& change : sqlite::sqlite_connection_setting_changes(*attachment.sqlite))
    texts.push_back(std::move(change.text));
  return texts;
}

}  // namespace

base::Result<branch::BranchAccess*> AttachmentReplayHost::branch() {
  branch::BranchAccess* access = detail::branch_route(attachment_.capture);
  // A missing route becomes an error here, so the operations below can dereference the pointer
  // without a check of their own.
  if (access == nullptr) return base::fail(ErrorKind::InternalFailure, "capture has released its local branch");
  return access;
}

base::Result<std::optional<branch::RebaseState>> AttachmentReplayHost::read_replay_rebase_state() {
  QV_ASSIGN_OR_RETURN(branch::BranchAccess* access, branch());
  return branch::branch_front_rebase_state(*access);
}

base::Result<std::optional<branch::ReplayEntry>> AttachmentReplayHost::peek_replay_queue_head() {
  QV_ASSIGN_OR_RETURN(branch::BranchAccess* access, branch());
  return branch::branch_front_replay_head(*access);
}

base::Result<bool> AttachmentReplayHost::outbox_contains_transaction(const std::string& transaction_id) {
  QV_ASSIGN_OR_RETURN(branch::BranchAccess* access, branch());
  return branch::branch_front_outbox_contains(*access, transaction_id);
}

base::Result<bool> AttachmentReplayHost::replay_connection_idle() {
  // Without an open connection there is no SQLite transaction to ask about, and the capture's
  // bracket alone decides. With one, both the transaction and the bracket must be inactive.
  if (attachment_.sqlite) {
    QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite::sqlite_connection_in_transaction(*attachment_.sqlite));
    if (in_transaction) return false;
  }
  return !attachment_bracket_active(attachment_.capture);
}

base::Result<bool> AttachmentReplayHost::replay_recipe_on_connection(const branch::ReplayEntry& entry) {
  return attachment_replay_recipe(attachment_, entry.recipe);
}

base::Result<bool> AttachmentReplayHost::replay_schema_already_present(const branch::ReplayEntry& entry) {
  return attachment_recipe_schema_in_place(attachment_, entry.recipe);
}

base::Result<values::TransactionId> AttachmentReplayHost::complete_replay_with_commit() {
  QV_ASSIGN_OR_RETURN(branch::BranchAccess* access, branch());
  return branch::branch_front_finish_replay_checked(*access);
}

base::Result<values::TransactionId> AttachmentReplayHost::complete_replay_without_commit() {
  QV_ASSIGN_OR_RETURN(branch::BranchAccess* access, branch());
  return branch::branch_front_finish_replay(*access);
}

base::Result<branch::QuarantineRecord> AttachmentReplayHost::quarantine_replay_head(
    std::optional<std::int32_t> error_code, std::string error_name, std::string error_message) {
  QV_ASSIGN_OR_RETURN(branch::BranchAccess* access, branch());
  return branch::branch_front_quarantine_replay(
      *access, branch::ReplayFailure{error_code, std::move(error_name), std::move(error_message)});
}

ReplayProgress owner_run_replay(CapturedAttachment& attachment) {
  std::optional<std::vector<std::string>> before;
  // The settings are captured only while they still count as the application's. After a run that
  // left a recipe's settings behind, reading them here would overwrite the saved list with the
  // recipe's.
  if (attachment.settings_current) before = live_settings(attachment);

  AttachmentReplayHost host(attachment);
  ReplayProgress progress = run_replay_queue(host);

  if (before) {
    // If the list was {A} before the run and is {A, B} after it, the flag is cleared and {A} is
    // saved below. A connection closed during the run reads as none, which also differs from {A}.
    // The flag is tested first because the run may have cleared it already.
    if (attachment.settings_current && live_settings(attachment) != before) attachment.settings_current = false;
    // The move has to follow the comparison above, which still reads the list. It happens even
    // when nothing changed, so the saved list is refreshed by each run that captured one.
    attachment.saved_settings = std::move(*before);
  }
  // Once the rebase has finished, a connection that runs with a recipe's settings
  // goes back to the application's. A failed run, or a rebase still replaying,
  // leaves it as it is; failures here are dropped and never change the run's answer.
  if (!attachment.settings_current && attachment.sqlite && !progress.stop) {
    // The order matters: the bracket is settled only once the rebase is known to have finished,
    // and the connection is replaced only if settling succeeded. A failed query counts like a
    // rebase still replaying, so the connection stays and the flag stays clear for a later run to
    // try again.
    base::Result<bool> replaying = attachment_rebase_replaying(attachment.capture);
    if (replaying && !*replaying && attachment_settle_bracket(attachment))
      (void)attachment_take_replacement_connection(attachment);
  }
  return progress;
}

base::Result<> owner_resume_durable_replay(CapturedAttachment& attachment) {
  ReplayProgress progress = owner_run_replay(attachment);
  // Nobody asked for this run: what it did waits for the next rebase report.
  if (attachment.kept_replay_report) attachment.kept_replay_report->keep(progress);
  // The stop is moved out only after the report was given the progress, so the report receives the
  // answer whole.
  if (progress.stop) return base::fail(std::move(*progress.stop));
  return {};
}

base::Result<ReplayProgress> owner_submit_durable_replay(ConnectionOwner& owner) {
  // A replay that stops still gives a successful result with the stop inside it, so callers must
  // look at both the result and its stop.
  return owner.run(Lane::kCaller, [](ConnectionOwnerState& state) -> base::Result<ReplayProgress> {
    return owner_run_replay(state->attachment);
  });
}

}  // namespace quorvel::owner

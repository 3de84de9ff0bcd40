/*
 * Decides when a connection's WAL is checkpointed and keeps the account of each attempt in the
 * policy state. Manual, forced and soft requests meet in owner_policy_checkpoint, which measures
 * the WAL, runs the step through the host, measures again and books a completion or a failure.
 * Manual and forced requests advance the generation first, so a soft job queued earlier no longer
 * matches when it runs. Host calls may change the owner state, so the functions fetch the policy
 * pointer again after such calls instead of trusting the old one.
 */
#include "owner/checkpoint_policy.h"

#include <limits>
#include <utility>

#include "base/checked.h"
#include "base/debug_text.h"
#include "base/sync_point.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {

namespace {

using base::ErrorKind;
using base::Result;

constexpr std::string_view kSoftScheduledName = "checkpoint soft-scheduled counter";
constexpr std::string_view kForcedAttemptName = "forced checkpoint attempt counter";
constexpr std::string_view kManualName = "checkpoint manual counter";
constexpr std::string_view kCompletedName = "checkpoint completed counter";
constexpr std::string_view kFailureName = "checkpoint failure counter";
constexpr std::string_view kStaleName = "checkpoint stale-command counter";
constexpr std::string_view kVerifiedPageName = "checkpoint verified-page counter";
constexpr std::string_view kReclaimedByteName = "checkpoint reclaimed-byte counter";

// The primary result code SQLITE_BUSY. SQLite's extended busy codes carry it in their low byte,
// for example 517 = 2 * 256 + 5.
constexpr int kSqliteBusy = 5;

std::unexpected<base::RuntimeError> sqlite_not_attached() {
  return base::fail(ErrorKind::ContractViolation, "SQLite is not attached");
}

std::unexpected<base::RuntimeError> only_in_wal_mode() {
  return base::fail(ErrorKind::ContractViolation, "checkpoint is available only in WAL mode");
}

std::unexpected<base::RuntimeError> no_open_transaction() {
  return base::fail(ErrorKind::ContractViolation, "checkpoint requires no open transaction");
}

// The policy must outlive the forced attempt and the soft submission; a host that
// drops it meanwhile has broken the owner state.
Result<CheckpointPolicy*> retained_policy(CheckpointHost& host) {
  CheckpointPolicy* policy = host.checkpoint_policy();
  if (policy == nullptr)
    return base::fail(ErrorKind::InternalFailure, "checkpoint runtime remains attached");
  return policy;
}

// Generation + 1, due := true, submission := idle; the overflow changes nothing.
Result<> advance_and_arm(CheckpointPolicyState& state) {
  // The increment comes first because it is the one step that can fail. Arming due here means that
  // a checkpoint which then fails or is busy still leaves work for a soft job; a completion
  // recomputes the flag from the WAL length.
  QV_TRY(base::checked_increment<std::uint64_t>(state.generation, 1, kCheckpointGenerationName));
  state.due = true;
  state.submission = SoftSubmission::kIdle;
  return {};
}

bool is_busy(const base::RuntimeError& error) {
  return error.kind == ErrorKind::Sqlite && error.sqlite_primary() == kSqliteBusy;
}

struct MetricAndIdle {
  std::uint64_t metric = 0;
  bool idle = false;
};

// The metric is read first, so its failure is reported ahead of a detached connection.
Result<MetricAndIdle> read_metric_and_idle(CheckpointHost& host) {
  QV_ASSIGN_OR_RETURN(std::uint64_t metric, host.wal_checkpoint_metric());
  QV_ASSIGN_OR_RETURN(bool idle, owner_connection_idle(host));
  return MetricAndIdle{metric, idle};
}

}  // namespace

Result<CheckpointThresholds> validate_checkpoint_options(std::uint64_t soft_limit,
                                                         std::uint64_t forced_threshold) {
  if (soft_limit == 0)
    return base::fail(ErrorKind::ContractViolation, "checkpoint soft limit must be a positive integer");
  if (forced_threshold == 0)
    return base::fail(ErrorKind::ContractViolation, "forced checkpoint threshold must be a positive integer");
  if (forced_threshold < soft_limit)
    return base::fail(ErrorKind::ContractViolation, "forced checkpoint threshold must not be below the soft limit");
  return CheckpointThresholds{soft_limit, forced_threshold};
}

Result<> CheckpointPolicyState::invalidate_soft_checkpoints() {
  // Unlike advance_and_arm, this leaves nothing due: the WAL length that made a checkpoint due no
  // longer counts for the caller.
  QV_TRY(base::checked_increment<std::uint64_t>(generation, 1, kCheckpointGenerationName));
  due = false;
  submission = SoftSubmission::kIdle;
  return {};
}

Result<> checkpoint_count_manual(CheckpointPolicy& policy) {
  QV_TRY(advance_and_arm(policy.state));
  return base::checked_increment<std::uint64_t>(policy.counters.manual, 1, kManualName);
}

Result<> checkpoint_count_soft_scheduled(CheckpointPolicy& policy, std::uint64_t generation) {
  // The caller read the generation before submitting the job. A mismatch or an idle submission
  // here means that the state moved while the host was queueing it.
  if (generation != policy.state.generation || policy.state.submission == SoftSubmission::kIdle)
    return base::fail(ErrorKind::InternalFailure, "checkpoint soft submission state disagrees");
  return base::checked_increment<std::uint64_t>(policy.counters.soft_scheduled, 1, kSoftScheduledName);
}

Result<bool> checkpoint_count_forced_attempt(CheckpointPolicy& policy, std::uint64_t metric, bool arm) {
  // The threshold itself counts as reached: with the default of 134217728 bytes, a metric of
  // 134217728 makes an attempt and 134217727 does not.
  if (!arm || metric < policy.thresholds.forced_threshold) return false;
  QV_TRY(advance_and_arm(policy.state));
  QV_TRY(base::checked_increment<std::uint64_t>(policy.counters.forced_attempts, 1, kForcedAttemptName));
  return true;
}

Result<> checkpoint_count_completion(CheckpointPolicy& policy, std::uint64_t wal_before,
                                     std::uint64_t wal_after, std::uint64_t pages) {
  CheckpointCounters& counters = policy.counters;
  // The values are unsigned, so a WAL that grew must give 0 instead of wrapping. From 5000 to 0
  // reclaims 5000 bytes; from 0 to 4096 reclaims none.
  const std::uint64_t reclaimed = wal_before >= wal_after ? wal_before - wal_after : 0;
  // The three sums go into locals first and are stored only once all have succeeded, so an
  // overflow in the last one leaves the earlier counters untouched.
  QV_ASSIGN_OR_RETURN(std::uint64_t completed,
                      base::checked_add<std::uint64_t>(counters.completed, 1, kCompletedName));
  QV_ASSIGN_OR_RETURN(std::uint64_t verified,
                      base::checked_add<std::uint64_t>(counters.verified_pages, pages, kVerifiedPageName));
  QV_ASSIGN_OR_RETURN(std::uint64_t reclaimed_total,
                      base::checked_add<std::uint64_t>(counters.reclaimed_bytes, reclaimed, kReclaimedByteName));
  counters.completed = completed;
  counters.verified_pages = verified;
  counters.reclaimed_bytes = reclaimed_total;
  policy.state.due = wal_after >= policy.thresholds.soft_limit;
  return {};
}

void checkpoint_count_failure(CheckpointPolicy& policy) {
  if (!base::checked_increment<std::uint64_t>(policy.counters.failures, 1, kFailureName)) return;
  policy.state.due = true;
}

Result<CheckpointStepResult> wal_truncate_checkpoint_step(WalCheckpointTarget& target) {
  QV_ASSIGN_OR_RETURN(bool autocommit, target.sqlite_in_autocommit());
  // An active capture bracket is refused with the same error as an open transaction, before the
  // bracket below is begun.
  if (!autocommit || target.capture_bracket_active()) return no_open_transaction();
  if (target.capture_exact_revision())
    return base::fail(ErrorKind::ReadOnlyRevision, "exact-revision session cannot write the main database");
  const std::uint64_t verified_before = target.capture_verified_pages();
  QV_TRY(target.begin_checkpoint_bracket());
  // Drops an error stored by earlier work, so that whatever is taken out after the checkpoint
  // belongs to this checkpoint.
  target.clear_capture_error();
  Result<CheckpointFrames> checkpoint = target.truncate_checkpoint();
  std::optional<base::RuntimeError> stored = target.take_capture_error();
  // The bracket is ended on failure too, so no return below leaves it open. It is told of success
  // only when SQLite reported none of its own errors and the file layer stored none.
  Result<> ended = target.end_checkpoint_bracket(checkpoint.has_value() && !stored.has_value());
  if (stored) return base::fail(std::move(*stored));
  if (!checkpoint) return base::fail(std::move(checkpoint).error());
  if (!ended) return base::fail(std::move(ended).error());
  const std::uint64_t verified_after = target.capture_verified_pages();
  // Guards the unsigned subtraction below. A counter going from 40 to 52 reports 12 pages; one
  // going backwards would wrap to a huge count.
  if (verified_after < verified_before)
    return base::fail(ErrorKind::InternalFailure, "checkpoint verified-page counter regressed");
  return CheckpointStepResult{*checkpoint, verified_after - verified_before};
}

Result<bool> owner_connection_idle(CheckpointHost& host) {
  // Must come first, because the host allows the autocommit query only while SQLite is attached.
  if (!host.sqlite_attached()) return sqlite_not_attached();
  QV_ASSIGN_OR_RETURN(bool autocommit, host.sqlite_in_autocommit());
  return autocommit && !host.capture_bracket_active();
}

Result<CheckpointStepResult> owner_run_checkpoint_step(CheckpointHost& host) {
  if (!host.sqlite_attached()) return sqlite_not_attached();
  if (host.capture_kind() != CheckpointCapture::kWal) return only_in_wal_mode();
  return host.run_checkpoint_step();
}

Result<CheckpointFrames> owner_policy_checkpoint(CheckpointHost& host) {
  // Read before the step, since a TRUNCATE checkpoint empties the WAL and the old length is needed
  // to work out the reclaimed bytes.
  QV_ASSIGN_OR_RETURN(std::uint64_t before, host.wal_checkpoint_metric());
  Result<CheckpointStepResult> step = owner_run_checkpoint_step(host);
  if (!step) {
    if (CheckpointPolicy* policy = host.checkpoint_policy()) checkpoint_count_failure(*policy);
    return base::fail(std::move(step).error());
  }
  QV_ASSIGN_OR_RETURN(std::uint64_t after, host.wal_checkpoint_metric());
  CheckpointPolicy* policy = host.checkpoint_policy();
  if (policy == nullptr) return base::fail(ErrorKind::InternalFailure, "policy checkpoint has no runtime");
  QV_TRY(checkpoint_count_completion(*policy, before, after, step->verified_pages));
  return step->frames;
}

Result<> owner_statement_forced_checkpoint(CheckpointHost& host, std::string_view sql,
                                           const values::SqlBindings& bindings) {
  CheckpointPolicy* policy = host.checkpoint_policy();
  if (policy == nullptr) return {};
  QV_ASSIGN_OR_RETURN(MetricAndIdle now, read_metric_and_idle(host));
  // Tested before the statement is prepared, so the cost of preparation is paid only on an idle
  // connection whose WAL is long enough.
  if (!now.idle || now.metric < policy->thresholds.forced_threshold) return {};
  QV_ASSIGN_OR_RETURN(bool read_only, host.statement_read_only(sql, bindings));
  // SQLite reports a plain BEGIN as read-only, yet it must checkpoint now: once the transaction is
  // open the connection is no longer idle.
  if (read_only && sqlite::classify_transaction_statement(sql) != sqlite::TransactionStatementKind::Begin)
    return {};
  QV_ASSIGN_OR_RETURN(policy, retained_policy(host));
  // Advances the generation before the checkpoint runs, so a queued soft job becomes stale even if
  // this attempt ends busy.
  QV_TRY(checkpoint_count_forced_attempt(*policy, now.metric, true));
  QV_SYNC_POINT("CheckpointPolicy::forced:before-checkpoint");
  Result<CheckpointFrames> checkpoint = owner_policy_checkpoint(host);
  // Only checks that the policy is still there; a host that dropped it is reported ahead of the
  // checkpoint's own error.
  QV_TRY(retained_policy(host));
  // When the step was busy, owner_policy_checkpoint has already counted the failure and left due
  // set, so a later soft checkpoint can retry while the statement goes ahead.
  if (checkpoint || is_busy(checkpoint.error())) return {};
  if (!host.sqlite_attached()) return base::fail(ErrorKind::InternalFailure, "checkpoint retains connection");
  std::optional<std::string>& fault = host.connection_context_fault();
  // An earlier fault is kept. The message is copied here, before the error is moved into the
  // result below.
  if (!fault)
    fault = "checkpoint failed after preparing " + quoted_statement_text(sql) + ": " + checkpoint.error().message;
  return base::fail(std::move(checkpoint).error());
}

namespace {

// The scheduling itself; its failures are counted by the caller.
Result<> schedule_soft_checkpoint(CheckpointHost& host, CheckpointPolicy*& policy, bool arm) {
  QV_ASSIGN_OR_RETURN(MetricAndIdle now, read_metric_and_idle(host));
  CheckpointPolicyState& state = policy->state;
  const bool reached = now.metric >= policy->thresholds.soft_limit;
  // A short WAL clears due even on an armed call. Above the limit an unarmed call keeps the flag
  // as it was, so a checkpoint left due by an earlier failure can still be queued. With the
  // default limit of 67108864, a metric of 70000000 sets due only when armed.
  if (!reached)
    state.due = false;
  else if (arm)
    state.due = true;
  if (state.submission == SoftSubmission::kScheduled || !now.idle || !state.due) return {};
  // Marked before submitting, because checkpoint_count_soft_scheduled rejects an idle submission.
  // The generation is copied for the same call, as `state` must not be used once the host has had
  // a chance to replace the policy.
  state.submission = SoftSubmission::kScheduled;
  const std::uint64_t generation = state.generation;
  Result<> submitted = host.submit_soft_checkpoint_job(generation);
  QV_ASSIGN_OR_RETURN(policy, retained_policy(host));
  if (submitted) {
    QV_SYNC_POINT("CheckpointPolicy::soft:submitted");
    return checkpoint_count_soft_scheduled(*policy, generation);
  }
  // No job is left behind: free the submission state unless a newer generation
  // has already done so.
  if (policy->state.generation == generation) policy->state.submission = SoftSubmission::kIdle;
  // Both kind and text must match, since StorageUnavailable also reports other conditions.
  // Changing the message where it is raised would turn a closed owner into a counted failure.
  const base::RuntimeError& error = submitted.error();
  if (error.kind == ErrorKind::StorageUnavailable && error.message == "local owner is closed") return {};
  return base::fail(std::move(submitted).error());
}

}  // namespace

Result<> owner_schedule_soft_checkpoint(CheckpointHost& host, bool arm) {
  CheckpointPolicy* policy = host.checkpoint_policy();
  if (policy == nullptr) return {};
  Result<> scheduled = schedule_soft_checkpoint(host, policy, arm);
  if (!scheduled) {
    // Counted like a failed checkpoint and left due, so the next armed call or
    // soft job tries again.
    if (CheckpointPolicy* current = host.checkpoint_policy()) checkpoint_count_failure(*current);
  }
  return scheduled;
}

void run_soft_checkpoint_job(CheckpointHost& host, std::uint64_t generation) {
  QV_SYNC_POINT("CheckpointPolicy::soft-job:begin");
  CheckpointPolicy* policy = host.checkpoint_policy();
  if (policy == nullptr) return;
  // Say a job was queued at generation 7 and a manual checkpoint moved it to 8. The job counts
  // itself and leaves the submission state alone, as that may now describe a newer job queued at
  // 8.
  if (generation != policy->state.generation) {
    (void)base::checked_increment<std::uint64_t>(policy->counters.stale_commands, 1, kStaleName);
    return;
  }
  // The job of the current generation frees the submission state before anything
  // can fail, so a failed read never leaves soft checkpoints stuck as scheduled.
  policy->state.submission = SoftSubmission::kIdle;
  Result<MetricAndIdle> now = read_metric_and_idle(host);
  policy = host.checkpoint_policy();
  if (policy == nullptr) return;
  if (!now) {
    checkpoint_count_failure(*policy);
    return;
  }
  // A busy connection leaves due set, so a later scheduling call can queue another job.
  if (!now->idle || !policy->state.due) return;
  if (now->metric < policy->thresholds.soft_limit) {
    policy->state.due = false;
    return;
  }
  (void)owner_policy_checkpoint(host);
}

Result<CheckpointFrames> owner_manual_checkpoint(CheckpointHost& host) {
  auto ambiguous = [] {
    return base::fail(ErrorKind::StorageUnavailable,
                      "ambiguous local prefetch installation requires close and reopen");
  };
  if (host.prefetch_install_ambiguous()) return ambiguous();
  QV_TRY(host.materialize());
  const bool captured = host.capture_kind() != CheckpointCapture::kNone;
  if (captured) QV_TRY(host.prefetch_wake());
  // Wrapped in a lambda so that each refusal inside it still reaches the flush below. The
  // ambiguity test is repeated because materializing and waking prefetch ran since the first one.
  auto compute = [&]() -> Result<CheckpointFrames> {
    if (host.prefetch_install_ambiguous()) return ambiguous();
    if (host.exact_revision())
      return base::fail(ErrorKind::ReadOnlyRevision, "exact-revision session cannot mutate local publication state");
    if (host.capture_kind() != CheckpointCapture::kWal) return only_in_wal_mode();
    QV_ASSIGN_OR_RETURN(bool idle, owner_connection_idle(host));
    if (!idle) return no_open_transaction();
    CheckpointPolicy* policy = host.checkpoint_policy();
    if (policy == nullptr) {
      QV_ASSIGN_OR_RETURN(CheckpointStepResult step, owner_run_checkpoint_step(host));
      return step.frames;
    }
    // Counted before the checkpoint, so the count covers attempts that fail, and any queued soft
    // job is already stale.
    QV_TRY(checkpoint_count_manual(*policy));
    return owner_policy_checkpoint(host);
  };
  Result<CheckpointFrames> result = compute();
  if (host.capture_kind() != CheckpointCapture::kNone) {
    Result<> flushed = host.prefetch_flush();
    // The checkpoint's own error wins; a flush error is returned only when the checkpoint
    // succeeded.
    if (result && !flushed) return base::fail(std::move(flushed).error());
  }
  return result;
}

Result<> owner_reset_checkpoint_for_rebase(CheckpointHost& host) {
  // Done before detaching, so an overflow returns with the connection still attached, and a job
  // queued before the rebase cannot match the generation afterwards.
  if (CheckpointPolicy* policy = host.checkpoint_policy()) QV_TRY(policy->state.invalidate_soft_checkpoints());
  return host.detach();
}

std::string quoted_statement_text(std::string_view sql) { return base::debug_quoted(sql); }

}  // namespace quorvel::owner

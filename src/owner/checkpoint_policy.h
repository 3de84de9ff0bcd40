// The checkpoint policy of a WAL-captured connection: when a connection owner runs
// a TRUNCATE checkpoint that copies the WAL's pages into the main database and
// empties the WAL.
//
// Three triggers: manual (the checkpoint export's owner job), forced (before a
// statement that would write or begin a transaction, on an idle connection whose
// WAL has reached the forced threshold) and soft (after a call that made a local
// commit, once the WAL has reached the soft limit, one `SoftCheckpointJob` is queued
// on the owner's maintenance lane). A command generation ties them together: a
// manual checkpoint, a forced attempt, a rebase operation and a full close of the
// attachment advance it, so a soft job queued before any of them finds itself stale
// and only counts itself.
//
// Ownership and threads: one `CheckpointPolicy` lives in a connection owner's state
// (absent when automatic checkpointing is off, for non-WAL profiles, for exact-
// revision sessions and for analytical readers). Only the owner thread touches it,
// so nothing here takes a lock. The operations that act on the connection reach it
// through `CheckpointHost`, which the owner's attachment implements; every function
// below runs on the owner thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "values/sql_codec.h"

namespace quorvel::owner {

// Defaults of the attachment options.
inline constexpr std::uint64_t kDefaultCheckpointSoftLimit = 67'108'864;         // 64 MiB
inline constexpr std::uint64_t kDefaultForcedCheckpointThreshold = 134'217'728;  // 128 MiB

// The two WAL lengths, in bytes, that the policy compares with the WAL metric.
// Invariant (after `validate_checkpoint_options`): 0 < soft_limit <= forced_threshold.
struct CheckpointThresholds {
  std::uint64_t soft_limit = kDefaultCheckpointSoftLimit;
  std::uint64_t forced_threshold = kDefaultForcedCheckpointThreshold;
  bool operator==(const CheckpointThresholds&) const = default;
};

// Checks the limits of attachment options whose checkpoint flag is set, in this
// order, each contract_violation: "checkpoint soft limit must be a positive
// integer", "forced checkpoint threshold must be a positive integer", "forced
// checkpoint threshold must not be below the soft limit" (equal is accepted).
base::Result<CheckpointThresholds> validate_checkpoint_options(std::uint64_t soft_limit,
                                                               std::uint64_t forced_threshold);

// The counters the checkpoint status reports. None wraps: an increment past the
// maximum fails with "<name> overflowed" (internal_failure), the names below.
struct CheckpointCounters {
  std::uint64_t soft_scheduled = 0;   // "checkpoint soft-scheduled counter"
  std::uint64_t forced_attempts = 0;  // "forced checkpoint attempt counter"
  std::uint64_t manual = 0;           // "checkpoint manual counter"
  std::uint64_t completed = 0;        // "checkpoint completed counter"
  std::uint64_t failures = 0;         // "checkpoint failure counter"
  std::uint64_t stale_commands = 0;   // "checkpoint stale-command counter"
  std::uint64_t verified_pages = 0;   // "checkpoint verified-page counter"
  std::uint64_t reclaimed_bytes = 0;  // "checkpoint reclaimed-byte counter"
  bool operator==(const CheckpointCounters&) const = default;
};

inline constexpr std::string_view kCheckpointGenerationName = "checkpoint command generation";

// Whether a `SoftCheckpointJob` of the current generation is queued.
enum class SoftSubmission : std::uint8_t { kIdle = 0, kScheduled = 1 };

// The part of the policy the attachment itself advances and clears: the command
// generation and the soft-checkpoint flags.
struct CheckpointPolicyState {
  std::uint64_t generation = 0;  // only grows
  bool due = false;              // a soft checkpoint is due
  SoftSubmission submission = SoftSubmission::kIdle;

  // Advances the generation, so every queued soft job is stale, and clears due and
  // the submission state. At the maximum generation it fails with "checkpoint
  // command generation overflowed" (internal_failure) and changes nothing. Used by
  // the rebase operations and by a full close of the attachment.
  base::Result<> invalidate_soft_checkpoints();

  bool operator==(const CheckpointPolicyState&) const = default;
};

// One per connection owner with automatic checkpointing.
struct CheckpointPolicy {
  CheckpointCounters counters;
  CheckpointThresholds thresholds;
  CheckpointPolicyState state;

  explicit CheckpointPolicy(CheckpointThresholds limits) : thresholds(limits) {}
  bool operator==(const CheckpointPolicy&) const = default;
};

// The counter operations. Each changes the policy only as documented.
//
// Generation + 1, then due := true and submission := idle, then manual + 1. Fails
// naming "checkpoint command generation" (nothing changed) or "checkpoint manual
// counter" (the generation step is kept).
base::Result<> checkpoint_count_manual(CheckpointPolicy& policy);
// Soft-scheduled + 1 after a job of `generation` was queued. "checkpoint soft
// submission state disagrees" (internal_failure) when `generation` is not current
// or the submission state is idle.
base::Result<> checkpoint_count_soft_scheduled(CheckpointPolicy& policy, std::uint64_t generation);
// Only when `arm` and `metric` >= forced threshold: generation + 1, due := true,
// submission := idle, forced attempts + 1, answering true; otherwise changes nothing
// and answers false. Failures as for the manual count ("forced checkpoint attempt
// counter").
base::Result<bool> checkpoint_count_forced_attempt(CheckpointPolicy& policy, std::uint64_t metric, bool arm);
// A successful checkpoint: completed + 1, verified pages + `pages`, reclaimed bytes
// + (before - after, or 0 when the WAL grew); all or nothing, the first overflow in
// that order reported. Then due := after >= soft limit.
base::Result<> checkpoint_count_completion(CheckpointPolicy& policy, std::uint64_t wal_before,
                                           std::uint64_t wal_after, std::uint64_t pages);
// A failed policy checkpoint (or failed soft scheduling): failures + 1 and
// due := true, both or neither; at the maximum nothing changes.
void checkpoint_count_failure(CheckpointPolicy& policy);

// What a checkpoint step reports.
struct CheckpointFrames {
  std::int32_t log_frames = 0;           // frames in the WAL
  std::int32_t checkpointed_frames = 0;  // frames copied into the main database
  bool operator==(const CheckpointFrames&) const = default;
};
struct CheckpointStepResult {
  CheckpointFrames frames;
  std::uint64_t verified_pages = 0;
  bool operator==(const CheckpointStepResult&) const = default;
};

// What the TRUNCATE checkpoint step needs of a SQLite connection and its WAL
// capture. Implemented over the owner's connection; owner thread only.
class WalCheckpointTarget {
 public:
  virtual ~WalCheckpointTarget() = default;
  // sqlite3_get_autocommit, or the connection's failure.
  virtual base::Result<bool> sqlite_in_autocommit() = 0;
  virtual bool capture_bracket_active() = 0;
  // The capture is pinned to one exact revision.
  virtual bool capture_exact_revision() = 0;
  virtual std::uint64_t capture_verified_pages() = 0;
  virtual base::Result<> begin_checkpoint_bracket() = 0;
  virtual void clear_capture_error() = 0;
  // SQLite's WAL checkpoint in TRUNCATE mode.
  virtual base::Result<CheckpointFrames> truncate_checkpoint() = 0;
  // Takes the file layer's stored error out, leaving none.
  virtual std::optional<base::RuntimeError> take_capture_error() = 0;
  // Ends the checkpoint bracket; `succeeded` tells the capture how it went.
  virtual base::Result<> end_checkpoint_bracket(bool succeeded) = 0;
};

// The one checkpoint step: refuses an open transaction ("checkpoint requires no
// open transaction") and an exact revision ("exact-revision session cannot write
// the main database"), runs the TRUNCATE checkpoint inside a checkpoint bracket and
// reports the frames and the pages the capture verified meanwhile. Error
// precedence: the stored file-layer error, the checkpoint's, the bracket end's.
base::Result<CheckpointStepResult> wal_truncate_checkpoint_step(WalCheckpointTarget& target);

// How the attachment reaches its local branch, as far as checkpoints care.
enum class CheckpointCapture : std::uint8_t {
  kNone = 0,      // direct or owner-routed: no capture
  kRollback = 1,  // rollback capture
  kWal = 2,       // WAL capture
};

// What the policy operations need of a connection owner's state. The attachment
// implements it; every call is on the owner thread.
class CheckpointHost {
 public:
  virtual ~CheckpointHost() = default;

  // The policy in the owner state, or null when there is none. Re-read after every
  // call below that may change the state.
  virtual CheckpointPolicy* checkpoint_policy() = 0;
  // The WAL length in bytes as the WAL capture tracks it: 0 while the attachment
  // was never materialized, "checkpoint runtime requires WAL capture"
  // (internal_failure) with another capture kind.
  virtual base::Result<std::uint64_t> wal_checkpoint_metric() = 0;
  virtual bool sqlite_attached() = 0;
  // Only called while SQLite is attached.
  virtual base::Result<bool> sqlite_in_autocommit() = 0;
  // False without a capture.
  virtual bool capture_bracket_active() = 0;
  virtual CheckpointCapture capture_kind() = 0;
  // Runs the owner's checkpoint step (`wal_truncate_checkpoint_step` over the
  // connection and its WAL capture). Called only with SQLite attached and a WAL
  // capture.
  virtual base::Result<CheckpointStepResult> run_checkpoint_step() = 0;
  // Prepares the statement (nothing is executed) to learn whether it is read-only:
  // plain inspection without a capture, the capture's bracketed policy-path
  // preparation with one.
  virtual base::Result<bool> statement_read_only(std::string_view sql, const values::SqlBindings& bindings) = 0;
  // Queues a `SoftCheckpointJob` carrying `generation` on this owner's maintenance
  // lane (`LocalOwner::submit_maintenance`); the job calls
  // `run_soft_checkpoint_job(host, generation)` on the owner thread. Returns the
  // submission's failure unchanged.
  virtual base::Result<> submit_soft_checkpoint_job(std::uint64_t generation) = 0;
  // The owner state's connection-context fault (the first forced-checkpoint failure).
  virtual std::optional<std::string>& connection_context_fault() = 0;

  // Used by the manual checkpoint only.
  virtual bool prefetch_install_ambiguous() = 0;
  virtual bool exact_revision() = 0;
  virtual base::Result<> materialize() = 0;
  // Called only with a rollback or WAL capture.
  virtual base::Result<> prefetch_wake() = 0;
  virtual base::Result<> prefetch_flush() = 0;

  // Used by the rebase reset: closes the SQLite connection and the capture; the
  // attachment becomes detached.
  virtual base::Result<> detach() = 0;
};

// True when the connection may start a checkpoint now: SQLite is in autocommit mode
// and no capture bracket is active. "SQLite is not attached" (contract_violation)
// when SQLite is detached.
base::Result<bool> owner_connection_idle(CheckpointHost& host);

// The checkpoint step after its two checks: "SQLite is not attached" and
// "checkpoint is available only in WAL mode" (both contract_violation).
base::Result<CheckpointStepResult> owner_run_checkpoint_step(CheckpointHost& host);

// A checkpoint under the policy: counts a completion (with the WAL lengths before
// and after) or a failure (due re-armed).
base::Result<CheckpointFrames> owner_policy_checkpoint(CheckpointHost& host);

// Before a statement (or "BEGIN <mode>" of a managed transaction, no bindings):
// checkpoints first when the connection is idle, the WAL has reached the forced
// threshold and the statement writes or begins a transaction. A SQLITE_BUSY
// checkpoint failure lets the statement run; any other failure is returned and
// the statement must not run (the first one is kept as the connection-context
// fault). The policy must survive the attempt, and SQLite a failed checkpoint:
// "checkpoint runtime remains attached" and "checkpoint retains connection"
// (internal_failure) report a host that broke either.
base::Result<> owner_statement_forced_checkpoint(CheckpointHost& host, std::string_view sql,
                                                 const values::SqlBindings& bindings);

// After a statement or managed transaction, whether or not it succeeded; `arm` is
// true when the call made a local commit on the WAL capture. Updates due from the
// WAL metric and queues at most one soft job per generation. "local owner is
// closed" is dropped. Any other failure is counted as a policy failure (due stays
// set, so a later call or job tries again) and returned: after a statement that
// committed, the caller reports the statement's success and drops this error.
base::Result<> owner_schedule_soft_checkpoint(CheckpointHost& host, bool arm);

// The maintenance job queued by the soft scheduling. Every failure is dropped: a
// job whose generation has moved on only counts itself as stale; a current one
// frees the submission state and checkpoints when still due, idle and past the
// soft limit.
void run_soft_checkpoint_job(CheckpointHost& host, std::uint64_t generation);

// The manual checkpoint job (the checkpoint export). With a policy it advances the
// generation and is counted; without one it runs the step and counts nothing.
base::Result<CheckpointFrames> owner_manual_checkpoint(CheckpointHost& host);

// The rebase application's reset: with a policy, advances the generation and clears
// the soft flags (its overflow is the result and nothing else happens); then
// detaches the attachment.
base::Result<> owner_reset_checkpoint_for_rebase(CheckpointHost& host);

// `sql` as a double-quoted string literal with quotes, backslashes and control
// characters escaped, as the connection-context fault names a statement.
std::string quoted_statement_text(std::string_view sql);

}  // namespace quorvel::owner

// The automatic-sync state of one session: the sync policy the application chose,
// the small state machine that says whether and when the next automatic-sync step
// is due, the step counters, and the last error and the last conflict. Beside it
// the session keeps the summary of the last finished step.
//
// AutoSyncState is plain data; the auto_sync_* operations below are its
// transitions. They cannot fail and must be called with the state lock held.
// SessionAutoSync is what a SessionEngine holds: the state behind its own mutex
// ("automatic-sync state") and the last-step summary behind a second one
// ("automatic-sync outcome"). The two locks are never held at the same time, and
// neither is held across a step, an owner call or the engine lifecycle lock: a
// caller that needs the engine lifecycle lock releases it before it takes the
// state lock (the only exception is the report of an initialization observation,
// which notes a local change under the engine lifecycle lock).
//
// Threads: any. The exports, the local-change notes of the statement paths, the
// sync application paths and the automatic-sync driver all share one state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/mutex.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/option_records.h"
#include "runtime_abi/status_records.h"

namespace quorvel::runtime_abi {

// ---------------------------------------------------------------------------
// Policy

// The ABI numbering of SyncPolicyV1.mode; the status record reports the same
// numbers (1 automatic, 2 manual).
inline constexpr std::uint32_t kSyncPolicyRecordAutomatic = QUORVEL_SYNC_MODE_AUTOMATIC_V1;
inline constexpr std::uint32_t kSyncPolicyRecordManual = QUORVEL_SYNC_MODE_MANUAL_V1;

// Automatic; 30, 200, 1000, 250 and 30000 milliseconds.
SyncPolicy default_sync_policy();

// Checks the five timers in SyncPolicy order and returns the policy with the given
// mode. All refusals are contract_violation: "sync <timer> must be between 1 and
// 86400000 milliseconds", "sync idle pull interval must be at least the active pull
// interval", "sync maximum retry interval must be at least the initial retry
// interval".
base::Result<SyncPolicy> validate_sync_policy_values(bool manual,
                                                     std::uint64_t outbound_debounce_ms,
                                                     std::uint64_t active_pull_interval_ms,
                                                     std::uint64_t idle_pull_interval_ms,
                                                     std::uint64_t retry_initial_ms,
                                                     std::uint64_t retry_max_ms);

// The record checks of the set-policy export, in order: "sync policy is null",
// "sync policy has the wrong structure size", "sync policy has an unsupported ABI
// version", "sync policy reserved field must be zero", "sync policy mode is
// unknown" (mode 1 automatic, 2 manual), then validate_sync_policy_values.
base::Result<SyncPolicy> check_sync_policy_record(const SyncPolicyV1* record);

// Returns the bounds unchanged, or contract_violation "retention bounds must be
// positive" (either is 0) or "retention high watermark must exceed its target".
base::Result<RetentionBounds> validate_retention_bounds(std::uint64_t target,
                                                        std::uint64_t high_watermark);

// ---------------------------------------------------------------------------
// State

// Contention pacing. A session that lost a race for the head (a recorded
// conflict) counts as contended for kContentionMemoryMs of driven time. While it
// is, a publication is followed by a pause of the policy's idle pull interval
// before its next publication, whatever the debounce: the writers that lost to it
// then have the time to rebase and publish in between, instead of the writer that
// just won publishing again one debounce later, round after round. A session that
// never conflicts keeps the debounce alone.
inline constexpr std::uint64_t kContentionMemoryMs = 30'000;

struct AutoSyncState {
  bool due = false;                      // a next step is armed
  std::uint64_t remaining_delay_ms = 0;  // until the armed step; meaningful only while due
  std::optional<std::string> last_error_message;
  std::optional<std::string> conflict_revision;  // lowercase hexadecimal digest
  std::optional<std::string> conflict_message;
  SyncPolicy policy = default_sync_policy();
  std::uint64_t local_changes = 0;                // saturating
  std::uint64_t local_changes_at_step_start = 0;  // local_changes when the last step started
  AutoSyncCounters counters;                      // saturating
  std::uint32_t consecutive_failures = 0;         // retryable failures in a row, saturating
  bool bound = false;   // has an exchange and is not an exact-revision session; fixed
  bool closed = false;  // set by session close
  // A step started by auto_sync_start_step has not been finished yet. It is the
  // in-flight marker even when a manual conflict, a reset or close has moved the
  // state away from Synchronizing meanwhile, so a second step never starts while
  // the first still runs.
  bool step_running = false;
  AutoSyncStateKind state = AutoSyncStateKind::Unbound;
  std::optional<base::ErrorKind> last_error_kind;  // none: no error
  // Driven milliseconds left in which the session counts as contended, and before
  // its next publication may start; both count down with every drive call.
  std::uint64_t contention_left_ms = 0;
  std::uint64_t publication_pause_ms = 0;
};

// A new session's state: the default policy; Scheduled and due now when bound,
// Unbound otherwise.
AutoSyncState new_auto_sync_state(bool bound);

// Installs a validated policy, clears the errors and, unless closed or a step is
// running (whose finish then applies the new mode), moves to the rest position:
// Unbound when unbound, Manual for a manual policy, else Scheduled and due now.
void auto_sync_set_policy(AutoSyncState& state, const SyncPolicy& policy);

// Leaves Backoff, Conflict or Failed for the rest position; otherwise nothing.
void auto_sync_reset_after_failure(AutoSyncState& state);

// Counts one local change; on a bound automatic session in Scheduled or Idle it
// arms a debounced step.
void auto_sync_note_local_change(AutoSyncState& state);

// Records a conflict (dropped when closed or manual): the conflict count, the
// texts, state Conflict with nothing due. An empty revision counts as unknown.
void auto_sync_record_conflict(AutoSyncState& state, std::optional<std::string> remote_revision,
                               std::string message);

// The drive export's count-down and start: subtracts `elapsed_ms` from an armed
// delay (never below 0) and, when a step is due now on an open, bound, automatic
// session in Scheduled, Idle or Backoff with no step running, starts it
// (Synchronizing, steps_started + 1) and returns true.
bool auto_sync_start_step(AutoSyncState& state, std::uint64_t elapsed_ms);

// Applies the outcome of the step that auto_sync_start_step started. When the
// state has left Synchronizing meanwhile the outcome is dropped.
void auto_sync_finish_step(AutoSyncState& state, AutoSyncStepOutcome outcome);

// Session close: Closed, nothing due. Nothing leaves Closed.
void auto_sync_close(AutoSyncState& state);

// The copy that the status record is built from.
AutoSyncSnapshot auto_sync_snapshot(const AutoSyncState& state);

// min(retry_max_ms, retry_initial_ms * 2^min(failures - 1, 63)), the product
// saturating; failures 0 counts as 1.
std::uint64_t auto_sync_backoff_delay(const SyncPolicy& policy, std::uint32_t failures);

// A Published outcome carrying whether the branch still holds local commits.
inline AutoSyncPublished auto_sync_published(bool more_pending) {
  return AutoSyncPublished{more_pending};
}
inline bool auto_sync_more_pending(const AutoSyncPublished& published) {
  return published.more_pending;
}

// ---------------------------------------------------------------------------
// The session's holder

class SessionAutoSync {
 public:
  explicit SessionAutoSync(bool bound) : state_(new_auto_sync_state(bound)) {}
  SessionAutoSync(const SessionAutoSync&) = delete;
  SessionAutoSync& operator=(const SessionAutoSync&) = delete;

  // Runs `operation` on the state under the state lock and returns its result.
  // Poisoned: internal_failure "automatic-sync state lock is poisoned", and the
  // state is left as it was.
  template <class Operation>
  auto with_state(Operation&& operation)
      -> base::Result<std::invoke_result_t<Operation, AutoSyncState&>> {
    using Value = std::invoke_result_t<Operation, AutoSyncState&>;
    auto guard = state_mutex_.lock();
    if (!guard) return base::fail(std::move(guard).error());
    if constexpr (std::is_void_v<Value>) {
      std::forward<Operation>(operation)(state_);
      return {};
    } else {
      return std::forward<Operation>(operation)(state_);
    }
  }

  base::Result<> set_policy(const SyncPolicy& policy);
  base::Result<> reset_after_failure();
  base::Result<> note_local_change();
  base::Result<> record_conflict(std::optional<std::string> remote_revision, std::string message);
  base::Result<bool> start_step(std::uint64_t elapsed_ms);
  base::Result<> finish_step(AutoSyncStepOutcome outcome);
  base::Result<> close();

  // snapshot_auto_sync_state: a copy of the state under its lock.
  base::Result<AutoSyncSnapshot> snapshot();
  // snapshot_auto_sync_outcome: a copy of the last step summary ("automatic-sync
  // outcome lock is poisoned").
  base::Result<AutoSyncOutcomeSummary> outcome_snapshot() { return outcome_.snapshot(); }
  base::Result<> replace_outcome(AutoSyncOutcomeSummary summary) {
    return outcome_.replace(std::move(summary));
  }

  base::PoisonableMutex& state_mutex() { return state_mutex_; }
  base::PoisonableMutex& outcome_mutex() { return outcome_.mutex(); }

  // How many local changes were noted (note_local_change), counted before the
  // state is updated and never reset; shared, so a reader may keep it past the
  // session. A caller that reads it before and after a statement of the session
  // knows, without a call, whether that statement noted a local commit (a write,
  // or a read's WAL bootstrap or resumed replay): each is noted before the
  // statement's call returns.
  std::shared_ptr<const std::atomic<std::uint64_t>> noted_changes() const { return noted_changes_; }

 private:
  const std::shared_ptr<std::atomic<std::uint64_t>> noted_changes_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  base::PoisonableMutex state_mutex_{"automatic-sync state"};
  AutoSyncState state_;  // guarded by state_mutex_
  AutoSyncOutcomeSlot outcome_;
};

// note_local_change_for_auto_sync: looks the session up and counts one local
// change under its state lock.
base::Result<> note_local_change_for_auto_sync(std::uint64_t session);

// The noted-changes count of a session (SessionAutoSync::noted_changes); fails as
// the session lookup does.
base::Result<std::shared_ptr<const std::atomic<std::uint64_t>>> noted_local_changes_of(std::uint64_t session);

}  // namespace quorvel::runtime_abi

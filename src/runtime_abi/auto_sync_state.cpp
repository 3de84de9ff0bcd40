/*
 * Decides when a session's next automatic sync step is due and what its outcome leads to. A drive
 * call counts the delay down in auto_sync_start_step, which moves a due state to Synchronizing;
 * the step then runs outside the state lock, and auto_sync_finish_step hands its outcome to
 * FinishStep, which arms the next delay or stops. Local changes are tied to steps by comparing
 * local_changes with its value at the step's start. The SessionAutoSync methods wrap these
 * transitions in the state lock, and the two functions at the end reach them by session handle.
 */
#include "runtime_abi/auto_sync_state.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <variant>

#include "runtime_abi/record_support.h"
#include "runtime_abi/session_engine.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;

constexpr std::uint32_t kSyncPolicyRecordSize = 56;

// Stays at the type's maximum instead of wrapping, so a long-lived counter never falls back to 0.
template <class T>
void saturating_increment(T& counter) {
  if (counter != std::numeric_limits<T>::max()) counter += 1;
}

// Conflict and Failed arm nothing, so a reset or a new policy is what lets such a session step
// again; a reset also cuts a Backoff wait short.
bool leaves_on_reset(AutoSyncStateKind kind) {
  return kind == AutoSyncStateKind::Backoff || kind == AutoSyncStateKind::Conflict ||
         kind == AutoSyncStateKind::Failed;
}

bool manual(const AutoSyncState& state) { return state.policy.mode == SyncMode::Manual; }

// Unbound when unbound, Manual for a manual policy, else Scheduled and due now.
void move_to_rest_position(AutoSyncState& state) {
  // Bound is tested before the mode, so an unbound session with a manual policy still reports
  // Unbound.
  if (!state.bound) {
    state.state = AutoSyncStateKind::Unbound;
    state.due = false;
  } else if (manual(state)) {
    state.state = AutoSyncStateKind::Manual;
    state.due = false;
  } else {
    state.state = AutoSyncStateKind::Scheduled;
    state.due = true;
  }
  // With no delay left, a Scheduled state can start at the next drive call, even one with 0
  // elapsed milliseconds.
  state.remaining_delay_ms = 0;
}

// The delay before a step that publishes local changes: the debounce, or what is
// left of a contended session's pause after its last publication when longer.
std::uint64_t outbound_delay(const AutoSyncState& state) {
  // With a debounce of 30 and a pause of 1000 the delay is 1000; once 980 of the pause has run
  // off, 20 is left and the debounce of 30 wins.
  return std::max(state.policy.outbound_debounce_ms, state.publication_pause_ms);
}

// The counters and the contention timers are kept: forgetting an error does not end the pacing
// after a lost race.
void clear_errors(AutoSyncState& state) {
  state.consecutive_failures = 0;
  state.last_error_kind.reset();
  state.last_error_message.reset();
  state.conflict_revision.reset();
  state.conflict_message.reset();
}

// Conflict texts need no clearing here, because a state leaves Conflict for a new step through
// clear_errors.
void record_success(AutoSyncState& state) {
  state.consecutive_failures = 0;
  state.last_error_kind.reset();
  state.last_error_message.reset();
}

// Sets due for Idle and Backoff as well as Scheduled; all three can start a step, and the kind
// mainly tells the status reader why the session waits.
void schedule(AutoSyncState& state, AutoSyncStateKind kind, std::uint64_t delay_ms) {
  state.state = kind;
  state.due = true;
  state.remaining_delay_ms = delay_ms;
}

// Applies one step outcome to a state that is Synchronizing.
struct FinishStep {
  AutoSyncState& state;
  // True when a local change was noted after the step began, so the step may not have covered it
  // and the next one should come soon.
  bool new_changes;

  void operator()(AutoSyncPublished& published) const {
    record_success(state);
    saturating_increment(state.counters.published);
    // Must be set before schedule, since outbound_delay reads it. With the default policy and
    // commits still pending, a contended session waits 1000 ms and an uncontended one 30 ms; with
    // nothing pending both pull again after 200 ms.
    if (state.contention_left_ms > 0) state.publication_pause_ms = state.policy.idle_pull_interval_ms;
    const bool soon = auto_sync_more_pending(published) || new_changes;
    schedule(state, AutoSyncStateKind::Scheduled, soon ? outbound_delay(state) : state.policy.active_pull_interval_ms);
  }
  void operator()(AutoSyncPulled&) const {
    record_success(state);
    saturating_increment(state.counters.pulled);
    schedule(state, AutoSyncStateKind::Scheduled,
             new_changes ? outbound_delay(state) : state.policy.active_pull_interval_ms);
  }
  void operator()(AutoSyncUnchanged&) const {
    record_success(state);
    saturating_increment(state.counters.unchanged);
    if (new_changes) {
      schedule(state, AutoSyncStateKind::Scheduled, outbound_delay(state));
    } else {
      // Nothing moved on either side, so the pull slows from the active to the idle interval.
      schedule(state, AutoSyncStateKind::Idle, state.policy.idle_pull_interval_ms);
    }
  }
  // A deferred step counts as neither success nor failure: counters, failure streak and last error
  // stay, and it is tried again after the plain debounce.
  void operator()(AutoSyncDeferred&) const {
    schedule(state, AutoSyncStateKind::Scheduled, state.policy.outbound_debounce_ms);
  }
  void operator()(AutoSyncRetryableFailure& failure) const {
    saturating_increment(state.counters.retryable_failures);
    // Raised before the delay is computed, so the first failure waits the initial interval and the
    // second twice that, up to the maximum.
    saturating_increment(state.consecutive_failures);
    state.last_error_kind = failure.kind;
    state.last_error_message = std::move(failure.message);
    schedule(state, AutoSyncStateKind::Backoff,
             auto_sync_backoff_delay(state.policy, state.consecutive_failures));
  }
  void operator()(AutoSyncConflict& conflict) const {
    // Under a policy that turned manual during the step this records nothing and leaves
    // Synchronizing in place; auto_sync_finish_step then moves the state to Manual.
    auto_sync_record_conflict(state, std::move(conflict.conflict_revision),
                              std::move(conflict.reason));
  }
  void operator()(AutoSyncFatalFailure& failure) const {
    saturating_increment(state.counters.fatal_failures);
    state.consecutive_failures = 0;
    state.last_error_kind = failure.kind;
    state.last_error_message = std::move(failure.message);
    state.state = AutoSyncStateKind::Failed;
    // Nothing is armed, so a fatal failure is not retried by the passing of time.
    state.due = false;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Policy

SyncPolicy default_sync_policy() {
  // Built without validation, so edited values must keep the rules of validate_sync_policy_values,
  // as 1000 >= 200 and 30000 >= 250 do now.
  SyncPolicy policy;
  policy.mode = SyncMode::Automatic;
  policy.outbound_debounce_ms = 30;
  policy.active_pull_interval_ms = 200;
  policy.idle_pull_interval_ms = 1000;
  policy.initial_retry_interval_ms = 250;
  policy.maximum_retry_interval_ms = 30000;
  return policy;
}

base::Result<SyncPolicy> validate_sync_policy_values(bool manual,
                                                     std::uint64_t outbound_debounce_ms,
                                                     std::uint64_t active_pull_interval_ms,
                                                     std::uint64_t idle_pull_interval_ms,
                                                     std::uint64_t retry_initial_ms,
                                                     std::uint64_t retry_max_ms) {
  struct Timer {
    std::string_view name;
    std::uint64_t value;
  };
  const Timer timers[] = {
      {"outbound debounce", outbound_debounce_ms},
      {"active pull interval", active_pull_interval_ms},
      {"idle pull interval", idle_pull_interval_ms},
      {"initial retry interval", retry_initial_ms},
      {"maximum retry interval", retry_max_ms},
  };
  // The range checks run in table order and before the pair checks, so the first bad timer decides
  // the message.
  for (const Timer& timer : timers) {
    if (timer.value < 1 || timer.value > kMaxSyncIntervalMs) {
      return violation("sync " + std::string(timer.name) + " must be between 1 and " +
                       std::to_string(kMaxSyncIntervalMs) + " milliseconds");
    }
  }
  // Equal intervals pass: active 200 with idle 200 is accepted, idle 199 is refused.
  if (idle_pull_interval_ms < active_pull_interval_ms) {
    return violation("sync idle pull interval must be at least the active pull interval");
  }
  if (retry_max_ms < retry_initial_ms) {
    return violation("sync maximum retry interval must be at least the initial retry interval");
  }
  SyncPolicy policy;
  policy.mode = manual ? SyncMode::Manual : SyncMode::Automatic;
  policy.outbound_debounce_ms = outbound_debounce_ms;
  policy.active_pull_interval_ms = active_pull_interval_ms;
  policy.idle_pull_interval_ms = idle_pull_interval_ms;
  policy.initial_retry_interval_ms = retry_initial_ms;
  policy.maximum_retry_interval_ms = retry_max_ms;
  return policy;
}

base::Result<SyncPolicy> check_sync_policy_record(const SyncPolicyV1* record) {
  return validate_sync_policy(record);
}

base::Result<RetentionBounds> validate_retention_bounds(std::uint64_t target,
                                                        std::uint64_t high_watermark) {
  if (target == 0 || high_watermark == 0) return violation("retention bounds must be positive");
  // Strictly greater: target 10 with high watermark 10 is refused, 11 is accepted.
  if (high_watermark <= target) {
    return violation("retention high watermark must exceed its target");
  }
  return RetentionBounds{target, high_watermark};
}

// ---------------------------------------------------------------------------
// State

AutoSyncState new_auto_sync_state(bool bound) {
  AutoSyncState state;
  state.bound = bound;
  move_to_rest_position(state);  // the default policy is automatic
  return state;
}

void auto_sync_set_policy(AutoSyncState& state, const SyncPolicy& policy) {
  // Stored first, because the move to the rest position below reads the new mode.
  state.policy = policy;
  clear_errors(state);
  if (state.closed || state.state == AutoSyncStateKind::Synchronizing) return;
  // This may arm a step while an older one still runs, for example after a conflict recorded
  // meanwhile; step_running then holds the new start back until the old one finishes.
  move_to_rest_position(state);
}

void auto_sync_reset_after_failure(AutoSyncState& state) {
  if (!leaves_on_reset(state.state)) return;
  clear_errors(state);
  if (state.closed) return;
  move_to_rest_position(state);
}

void auto_sync_note_local_change(AutoSyncState& state) {
  // Kept from before the increment to tell whether this is the first change since the last step
  // started.
  const std::uint64_t old_changes = state.local_changes;
  saturating_increment(state.local_changes);
  if (state.closed || !state.bound || manual(state)) return;
  if (state.state != AutoSyncStateKind::Scheduled && state.state != AutoSyncStateKind::Idle) {
    return;  // a running or failed step sees the change through local_changes
  }
  const std::uint64_t debounce = outbound_delay(state);
  std::uint64_t delay = debounce;
  // The first change replaces the pull timer with the debounce, say 200 left becomes 30. Later
  // changes keep the shorter wait: with 10 left, min(10, 30) stays 10, so a stream of writes
  // cannot push the step back forever.
  if (old_changes != state.local_changes_at_step_start && state.due) {
    delay = std::min(state.remaining_delay_ms, debounce);
  }
  schedule(state, AutoSyncStateKind::Scheduled, delay);
}

void auto_sync_record_conflict(AutoSyncState& state, std::optional<std::string> remote_revision,
                               std::string message) {
  if (state.closed || manual(state)) return;
  saturating_increment(state.counters.conflicts);
  state.consecutive_failures = 0;
  state.last_error_kind.reset();
  state.last_error_message.reset();
  if (remote_revision && remote_revision->empty()) remote_revision.reset();
  // Restarts the contended period rather than adding to it, so two quick conflicts do not last
  // twice as long.
  state.contention_left_ms = kContentionMemoryMs;
  state.conflict_revision = std::move(remote_revision);
  state.conflict_message = std::move(message);
  // step_running is left as it is: if a step is in flight, auto_sync_finish_step sees that the
  // state is no longer Synchronizing and drops its outcome.
  state.state = AutoSyncStateKind::Conflict;
  state.due = false;
}

bool auto_sync_start_step(AutoSyncState& state, std::uint64_t elapsed_ms) {
  // Both timers run down before the start tests, so a call that starts nothing still uses up its
  // time. Taking the smaller value stops at 0: 20 left and 50 elapsed gives 0, not a huge unsigned
  // number.
  state.contention_left_ms -= std::min(state.contention_left_ms, elapsed_ms);
  state.publication_pause_ms -= std::min(state.publication_pause_ms, elapsed_ms);
  if (state.due) {
    // A delay of 30 with 20 elapsed leaves 10 and starts nothing; another 15 brings it to 0 and
    // the step can start. The surplus 5 is not carried over.
    state.remaining_delay_ms =
        state.remaining_delay_ms > elapsed_ms ? state.remaining_delay_ms - elapsed_ms : 0;
  }
  const bool startable_kind = state.state == AutoSyncStateKind::Scheduled ||
                              state.state == AutoSyncStateKind::Idle ||
                              state.state == AutoSyncStateKind::Backoff;
  if (state.closed || !state.bound || !state.due || manual(state) ||
      state.remaining_delay_ms != 0 || !startable_kind || state.step_running) {
    return false;
  }
  // Changes noted up to here are taken as seen by this step; later ones make the counts differ at
  // the finish.
  state.local_changes_at_step_start = state.local_changes;
  state.due = false;
  state.state = AutoSyncStateKind::Synchronizing;
  saturating_increment(state.counters.steps_started);
  state.step_running = true;
  return true;
}

void auto_sync_finish_step(AutoSyncState& state, AutoSyncStepOutcome outcome) {
  // Cleared before the state test, so a step whose outcome is dropped still lets the next one
  // start.
  state.step_running = false;
  if (state.state != AutoSyncStateKind::Synchronizing) return;
  const bool new_changes = state.local_changes != state.local_changes_at_step_start;
  // The outcome is this function's own copy, so the visitor may move its strings into the state.
  std::visit(FinishStep{state, new_changes}, outcome);
  if (state.closed) return;
  if (state.bound && !manual(state)) return;
  // The policy became manual during the step: this undoes the delay FinishStep armed, but keeps
  // the counts and any error it recorded.
  move_to_rest_position(state);
}

void auto_sync_close(AutoSyncState& state) {
  // step_running and the last error stay, so a step still in flight can finish and the snapshot
  // can still show what went wrong.
  state.closed = true;
  state.state = AutoSyncStateKind::Closed;
  state.due = false;
}

AutoSyncSnapshot auto_sync_snapshot(const AutoSyncState& state) {
  AutoSyncSnapshot snapshot;
  snapshot.next_step_scheduled = state.due;
  // Copied even when nothing is armed, so it has meaning only together with next_step_scheduled.
  snapshot.next_delay_ms = state.remaining_delay_ms;
  snapshot.last_error_message = state.last_error_message;
  snapshot.conflict_revision = state.conflict_revision;
  snapshot.conflict_reason = state.conflict_message;
  snapshot.policy = state.policy;
  snapshot.counters = state.counters;
  snapshot.consecutive_failures = state.consecutive_failures;
  snapshot.state = state.state;
  snapshot.last_error_kind = state.last_error_kind;
  return snapshot;
}

std::uint64_t auto_sync_backoff_delay(const SyncPolicy& policy, std::uint32_t failures) {
  // The cap of 63 keeps the shift below the 64-bit width, beyond which it would be undefined.
  const std::uint32_t exponent = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 63);
  const std::uint64_t initial = policy.initial_retry_interval_ms;
  std::uint64_t product = std::numeric_limits<std::uint64_t>::max();
  // Tests for overflow before shifting. By default failure 1 gives 250 and failure 7 gives 16000;
  // failure 8 gives 32000, cut to 30000. At exponent 63 the limit is 1, so 250 does not fit and
  // the maximum interval applies.
  if (initial <= (std::numeric_limits<std::uint64_t>::max() >> exponent)) {
    product = initial << exponent;
  }
  return std::min(policy.maximum_retry_interval_ms, product);
}

// ---------------------------------------------------------------------------
// SessionAutoSync

base::Result<> SessionAutoSync::set_policy(const SyncPolicy& policy) {
  return with_state([&](AutoSyncState& state) { auto_sync_set_policy(state, policy); });
}

base::Result<> SessionAutoSync::reset_after_failure() {
  return with_state([](AutoSyncState& state) { auto_sync_reset_after_failure(state); });
}

base::Result<> SessionAutoSync::note_local_change() {
  // Counted even when the state lock is poisoned: the statement's caller then
  // wakes the driver, which reports the failure.
  noted_changes_->fetch_add(1, std::memory_order_seq_cst);
  return with_state([](AutoSyncState& state) { auto_sync_note_local_change(state); });
}

base::Result<> SessionAutoSync::record_conflict(std::optional<std::string> remote_revision,
                                                std::string message) {
  // Capturing by reference is enough, as the operation runs before with_state returns.
  return with_state([&](AutoSyncState& state) {
    auto_sync_record_conflict(state, std::move(remote_revision), std::move(message));
  });
}

base::Result<bool> SessionAutoSync::start_step(std::uint64_t elapsed_ms) {
  // A failed result means the lock was refused; a false value means the lock was taken but no step
  // started.
  return with_state([&](AutoSyncState& state) { return auto_sync_start_step(state, elapsed_ms); });
}

base::Result<> SessionAutoSync::finish_step(AutoSyncStepOutcome outcome) {
  return with_state(
      [&](AutoSyncState& state) { auto_sync_finish_step(state, std::move(outcome)); });
}

base::Result<> SessionAutoSync::close() {
  return with_state([](AutoSyncState& state) { auto_sync_close(state); });
}

base::Result<AutoSyncSnapshot> SessionAutoSync::snapshot() {
  return snapshot_auto_sync_state(state_mutex_, [this] { return auto_sync_snapshot(state_); });
}

base::Result<> note_local_change_for_auto_sync(std::uint64_t session) {
  // An unknown session returns here, before any counter is touched.
  QV_ASSIGN_OR_RETURN(SessionEngineRef engine, lookup_session_handle(session));
  return engine->auto_sync.note_local_change();
}

base::Result<std::shared_ptr<const std::atomic<std::uint64_t>>> noted_local_changes_of(std::uint64_t session) {
  QV_ASSIGN_OR_RETURN(SessionEngineRef engine, lookup_session_handle(session));
  return engine->auto_sync.noted_changes();
}

}  // namespace quorvel::runtime_abi

/*
 * Checks the automatic-sync state machine of a session, first as plain functions over an
 * AutoSyncState value, then through SessionAutoSync, which guards that value and a separate
 * outcome summary with two locks. A step has two halves: auto_sync_start_step counts driven time
 * down and moves a due state to Synchronizing, and auto_sync_finish_step turns the outcome into
 * the next state, delay and counters. Time enters only as the elapsed milliseconds passed to the
 * start call, so the tests need no clock. Local changes, recorded conflicts, policy changes and
 * closing may fall between the two halves, and many cases pin what the finish call then does.
 */
#include "runtime_abi/auto_sync_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime_abi/session_engine.h"
#include "runtime_abi_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using Kind = AutoSyncStateKind;
using test::placeholder_runtime;

// Serves in three roles: as elapsed time it outlasts whatever delay is armed, as a counter value
// it sits at the saturation limit, and as a timer it is far out of range.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
const std::string kRevision(64, 'a');

// Only the mode varies. The timers stay at the defaults, which is why the tests below expect
// delays of 30 (debounce), 200 (active pull), 1000 (idle pull) and 250 (first retry).
SyncPolicy policy_with(bool manual) {
  SyncPolicy policy = default_sync_policy();
  policy.mode = manual ? SyncMode::Manual : SyncMode::Automatic;
  return policy;
}

// Runs one step on `state` (which must be able to start one now) to `outcome`.
void run_step(AutoSyncState& state, AutoSyncStepOutcome outcome) {
  // The start has to come first, because a finish on a state that is not Synchronizing is dropped.
  // A failed ASSERT here leaves only this helper, so the calling test would go on with a state
  // that was never stepped.
  ASSERT_TRUE(auto_sync_start_step(state, kU64Max));
  auto_sync_finish_step(state, std::move(outcome));
}

// A bound automatic state moved into `kind` through its ordinary transitions.
AutoSyncState bound_state_in(Kind kind) {
  // The route taken also sets the counters that callers later compare: Idle, Backoff and Failed
  // have one started step behind them, while Conflict is recorded without a step and leaves
  // steps_started at 0.
  AutoSyncState state = new_auto_sync_state(true);
  switch (kind) {
    case Kind::Manual:
      auto_sync_set_policy(state, policy_with(true));
      break;
    case Kind::Unbound:
      // Being bound is decided at creation and no transition used here changes it, so this kind
      // needs a fresh state and returns before the common check below.
      return new_auto_sync_state(false);
    case Kind::Scheduled:
      break;
    case Kind::Synchronizing:
      // An elapsed time of 0 is enough, since a new bound state is due with no delay. The step is
      // left unfinished on purpose: the state stays Synchronizing until a caller finishes it.
      EXPECT_TRUE(auto_sync_start_step(state, 0));
      break;
    case Kind::Idle:
      run_step(state, AutoSyncUnchanged{});
      break;
    case Kind::Backoff:
      run_step(state, AutoSyncRetryableFailure{ErrorKind::Unavailable, "remote is down"});
      break;
    case Kind::Conflict:
      auto_sync_record_conflict(state, kRevision, "remote head is not the prepared base");
      break;
    case Kind::Failed:
      run_step(state, AutoSyncFatalFailure{ErrorKind::Integrity, "manifest is corrupt"});
      break;
    case Kind::Closed:
      auto_sync_close(state);
      break;
  }
  // Checks the fixture itself, so that a changed transition shows up here and not as a puzzling
  // failure in the test that asked for this kind.
  EXPECT_EQ(state.state, kind);
  return state;
}

// ---------------------------------------------------------------------------
// Policy values and records

TEST(SyncPolicyValuesTest, DefaultsAreAutomaticWithTheDocumentedTimers) {
  const SyncPolicy policy = default_sync_policy();
  EXPECT_EQ(policy.mode, SyncMode::Automatic);
  EXPECT_EQ(policy.outbound_debounce_ms, 30u);
  EXPECT_EQ(policy.active_pull_interval_ms, 200u);
  EXPECT_EQ(policy.idle_pull_interval_ms, 1000u);
  EXPECT_EQ(policy.initial_retry_interval_ms, 250u);
  EXPECT_EQ(policy.maximum_retry_interval_ms, 30000u);
}

// The timers stand in the argument order of validate_sync_policy_values: outbound debounce, active
// pull, idle pull, initial retry, maximum retry. Swapping two of them would still compile, as they
// share one type.
struct ValuesCase {
  std::uint64_t timers[5];
  const char* message;  // null: accepted
};

TEST(SyncPolicyValuesTest, RefusesTimersInOrderWithExactMessages) {
  // One day in milliseconds, 24 * 60 * 60 * 1000, is the largest accepted timer. The table takes
  // it as valid for the five timers at once and refuses kDay + 1. Rows with two faults show which
  // check speaks first: with idle 199 below active 200 and maximum 249 below initial 250, the pull
  // rule is reported.
  constexpr std::uint64_t kDay = 86'400'000;
  const ValuesCase cases[] = {
      {{30, 200, 1000, 250, 30000}, nullptr},
      {{1, 1, 1, 1, 1}, nullptr},
      {{kDay, kDay, kDay, kDay, kDay}, nullptr},
      {{0, 200, 1000, 250, 30000},
       "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {{30, kDay + 1, 1000, 250, 30000},
       "sync active pull interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 0, 250, 30000},
       "sync idle pull interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 1000, kU64Max, 30000},
       "sync initial retry interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 1000, 250, 0},
       "sync maximum retry interval must be between 1 and 86400000 milliseconds"},
      // The range of every timer is checked before the pairwise rules.
      {{0, 200, 100, 250, 1}, "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {{30, 200, 0, 250, 1}, "sync idle pull interval must be between 1 and 86400000 milliseconds"},
      {{30, 200, 199, 250, 30000},
       "sync idle pull interval must be at least the active pull interval"},
      {{30, 200, 199, 250, 249},
       "sync idle pull interval must be at least the active pull interval"},
      {{30, 200, 200, 250, 249},
       "sync maximum retry interval must be at least the initial retry interval"},
  };
  for (const ValuesCase& c : cases) {
    SCOPED_TRACE(c.message == nullptr ? "accepted" : c.message);
    // The timers are checked in manual mode too, although a manual session arms no steps; a later
    // switch to automatic thus finds values that were already validated.
    for (const bool manual : {false, true}) {
      auto policy = validate_sync_policy_values(manual, c.timers[0], c.timers[1], c.timers[2],
                                                c.timers[3], c.timers[4]);
      if (c.message != nullptr) {
        EXPECT_THAT(policy, FailsWith(ErrorKind::ContractViolation, c.message));
        continue;
      }
      ASSERT_THAT(policy, IsOk());
      EXPECT_EQ(policy->mode, manual ? SyncMode::Manual : SyncMode::Automatic);
      EXPECT_EQ(policy->outbound_debounce_ms, c.timers[0]);
      EXPECT_EQ(policy->active_pull_interval_ms, c.timers[1]);
      EXPECT_EQ(policy->idle_pull_interval_ms, c.timers[2]);
      EXPECT_EQ(policy->initial_retry_interval_ms, c.timers[3]);
      EXPECT_EQ(policy->maximum_retry_interval_ms, c.timers[4]);
    }
  }
}

// Builds a record that passes the checks, so a test case spoils just the fields it is about. The
// braces zero the record first, which matters for the reserved field: it must be zero and is not
// set here.
SyncPolicyV1 policy_record(std::uint32_t mode) {
  SyncPolicyV1 record{};
  record.struct_size = 56;
  record.abi_version = 1;
  record.mode = mode;
  record.outbound_debounce_ms = 30;
  record.active_pull_interval_ms = 200;
  record.idle_pull_interval_ms = 1000;
  record.initial_retry_interval_ms = 250;
  record.maximum_retry_interval_ms = 30000;
  return record;
}

// The order of checks is size, version, reserved field, mode, then timer values. Rows that break
// two of them pin this order: a size of 57 together with version 2 must report the size. A size
// larger than expected is refused just like a smaller one.
TEST(SyncPolicyRecordTest, ChecksTheHeaderInOrderThenTheValues) {
  struct Case {
    void (*edit)(SyncPolicyV1&);
    const char* message;
  };
  const Case cases[] = {
      {[](SyncPolicyV1& r) { r.struct_size = 48; }, "sync policy has the wrong structure size"},
      {[](SyncPolicyV1& r) {
         r.struct_size = 57;
         r.abi_version = 2;
       },
       "sync policy has the wrong structure size"},
      {[](SyncPolicyV1& r) { r.abi_version = 0; }, "sync policy has an unsupported ABI version"},
      {[](SyncPolicyV1& r) {
         r.abi_version = 2;
         r.reserved = 1;
       },
       "sync policy has an unsupported ABI version"},
      {[](SyncPolicyV1& r) {
         r.reserved = 1;
         r.mode = 0;
       },
       "sync policy reserved field must be zero"},
      {[](SyncPolicyV1& r) { r.mode = 0; }, "sync policy mode is unknown"},
      {[](SyncPolicyV1& r) {
         r.mode = 3;
         r.outbound_debounce_ms = 0;
       },
       "sync policy mode is unknown"},
      {[](SyncPolicyV1& r) { r.outbound_debounce_ms = 0; },
       "sync outbound debounce must be between 1 and 86400000 milliseconds"},
      {[](SyncPolicyV1& r) { r.maximum_retry_interval_ms = 1; },
       "sync maximum retry interval must be at least the initial retry interval"},
  };
  EXPECT_THAT(check_sync_policy_record(nullptr),
              FailsWith(ErrorKind::ContractViolation, "sync policy is null"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new record for each row, because the edits write into it; sharing one record would let the
    // fault of an earlier row hide the one under test.
    SyncPolicyV1 record = policy_record(kSyncPolicyRecordAutomatic);
    c.edit(record);
    EXPECT_THAT(check_sync_policy_record(&record),
                FailsWith(ErrorKind::ContractViolation, c.message));
  }
}

// Uses the bare numbers 1 and 2 instead of the named constants, so the test fails if the constants
// and the accepted record values are ever renumbered together. Callers across the ABI depend on
// the numbers.
TEST(SyncPolicyRecordTest, ModeOneIsAutomaticAndModeTwoIsManual) {
  SyncPolicyV1 record = policy_record(1);
  record.outbound_debounce_ms = 7;
  QV_ASSERT_OK_AND_ASSIGN(SyncPolicy automatic, check_sync_policy_record(&record));
  EXPECT_EQ(automatic.mode, SyncMode::Automatic);
  EXPECT_EQ(automatic.outbound_debounce_ms, 7u);
  // Only the mode is changed on the same record, so the manual check also runs with the debounce
  // of 7 set above.
  record.mode = 2;
  QV_ASSERT_OK_AND_ASSIGN(SyncPolicy manual, check_sync_policy_record(&record));
  EXPECT_EQ(manual.mode, SyncMode::Manual);
}

// The zero check comes before the comparison: target 10 with watermark 0 is reported as not
// positive, not as a watermark that fails to exceed its target. Equal bounds are refused, and a
// gap of one (10 and 11) is the smallest accepted.
TEST(RetentionBoundsTest, RefusesZeroAndANonIncreasingWatermark) {
  struct Case {
    std::uint64_t target, watermark;
    const char* message;
  };
  const Case cases[] = {
      {0, 10, "retention bounds must be positive"},
      {10, 0, "retention bounds must be positive"},
      {0, 0, "retention bounds must be positive"},
      {10, 10, "retention high watermark must exceed its target"},
      {10, 9, "retention high watermark must exceed its target"},
      {10, 11, nullptr},
      {1, kU64Max, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.target) + " " + std::to_string(c.watermark));
    auto bounds = validate_retention_bounds(c.target, c.watermark);
    if (c.message != nullptr) {
      EXPECT_THAT(bounds, FailsWith(ErrorKind::ContractViolation, c.message));
    } else {
      ASSERT_THAT(bounds, IsOk());
      EXPECT_EQ(*bounds, (RetentionBounds{c.target, c.watermark}));
    }
  }
}

// ---------------------------------------------------------------------------
// Creation, set policy, reset

TEST(AutoSyncStateTest, NewStateIsScheduledNowWhenBoundAndUnboundOtherwise) {
  const AutoSyncState bound = new_auto_sync_state(true);
  EXPECT_EQ(bound.state, Kind::Scheduled);
  EXPECT_TRUE(bound.due);
  EXPECT_EQ(bound.remaining_delay_ms, 0u);
  EXPECT_EQ(bound.policy, default_sync_policy());
  EXPECT_FALSE(bound.last_error_kind.has_value());

  const AutoSyncState unbound = new_auto_sync_state(false);
  EXPECT_EQ(unbound.state, Kind::Unbound);
  EXPECT_FALSE(unbound.due);
  EXPECT_FALSE(unbound.closed);
}

// One row reads: a state in `from` is given a policy of the stated mode and must end in `to`, with
// a step armed or not as `due` says.
struct SetPolicyCase {
  Kind from;
  bool manual;
  Kind to;
  bool due;
};

// The rest position is Unbound without a binding, else Manual or Scheduled by mode. Two kinds do
// not move: Closed is final, and Synchronizing waits for its step to finish, which then applies
// the new mode. The new policy is stored in those two cases as well.
TEST(AutoSyncStateTest, SetPolicyMovesToTheRestPositionAndClearsErrors) {
  const SetPolicyCase cases[] = {
      {Kind::Scheduled, false, Kind::Scheduled, true},
      {Kind::Scheduled, true, Kind::Manual, false},
      {Kind::Idle, false, Kind::Scheduled, true},
      {Kind::Idle, true, Kind::Manual, false},
      {Kind::Backoff, false, Kind::Scheduled, true},
      {Kind::Backoff, true, Kind::Manual, false},
      {Kind::Conflict, false, Kind::Scheduled, true},
      {Kind::Conflict, true, Kind::Manual, false},
      {Kind::Failed, false, Kind::Scheduled, true},
      {Kind::Failed, true, Kind::Manual, false},
      {Kind::Manual, false, Kind::Scheduled, true},
      {Kind::Manual, true, Kind::Manual, false},
      {Kind::Unbound, false, Kind::Unbound, false},
      {Kind::Unbound, true, Kind::Unbound, false},
      {Kind::Synchronizing, true, Kind::Synchronizing, false},
      {Kind::Closed, false, Kind::Closed, false},
  };
  for (const SetPolicyCase& c : cases) {
    // Packs both inputs of the row into one number for the failure trace: the kind is in the tens
    // and the last digit is 1 for a manual policy.
    SCOPED_TRACE(static_cast<int>(c.from) * 10 + c.manual);
    AutoSyncState state = bound_state_in(c.from);
    // Planted so that the reset of the delay can be seen. Several kinds already have a delay of 0,
    // and for them the check below would pass even if the delay were left alone.
    state.remaining_delay_ms = 77;
    SyncPolicy policy = policy_with(c.manual);
    policy.outbound_debounce_ms = 5;
    auto_sync_set_policy(state, policy);
    EXPECT_EQ(state.state, c.to);
    EXPECT_EQ(state.due, c.due);
    // The delay is not pinned for these two kinds, since nothing is armed in them and the number
    // has no effect there.
    if (c.to != Kind::Synchronizing && c.to != Kind::Closed) {
      EXPECT_EQ(state.remaining_delay_ms, 0u);
    }
    EXPECT_EQ(state.policy, policy);
    EXPECT_EQ(state.consecutive_failures, 0u);
    EXPECT_FALSE(state.last_error_kind.has_value());
    EXPECT_FALSE(state.last_error_message.has_value());
    EXPECT_FALSE(state.conflict_revision.has_value());
    EXPECT_FALSE(state.conflict_message.has_value());
  }
}

// The reset is a way out of the three states that stop or slow the session after trouble. In the
// other six it must do nothing, so calling it at the wrong moment neither restarts a manual
// session nor disturbs a running step.
TEST(AutoSyncStateTest, ResetAfterFailureLeavesOnlyBackoffConflictAndFailed) {
  const Kind all[] = {Kind::Manual,        Kind::Unbound, Kind::Scheduled,
                      Kind::Synchronizing, Kind::Idle,    Kind::Backoff,
                      Kind::Conflict,      Kind::Failed,  Kind::Closed};
  for (const Kind from : all) {
    SCOPED_TRACE(static_cast<int>(from));
    AutoSyncState state = bound_state_in(from);
    // A full copy taken before the call, because the expected values for the untouched kinds and
    // for the counters depend on the route by which bound_state_in reached them.
    const AutoSyncState before = state;
    auto_sync_reset_after_failure(state);
    const bool leaves = from == Kind::Backoff || from == Kind::Conflict || from == Kind::Failed;
    if (!leaves) {
      EXPECT_EQ(state.state, before.state);
      EXPECT_EQ(state.due, before.due);
      EXPECT_EQ(state.last_error_message, before.last_error_message);
      continue;
    }
    EXPECT_EQ(state.state, Kind::Scheduled);
    EXPECT_TRUE(state.due);
    EXPECT_EQ(state.remaining_delay_ms, 0u);
    EXPECT_EQ(state.consecutive_failures, 0u);
    EXPECT_FALSE(state.last_error_kind.has_value());
    EXPECT_FALSE(state.last_error_message.has_value());
    EXPECT_FALSE(state.conflict_revision.has_value());
    EXPECT_FALSE(state.conflict_message.has_value());
    // Counters are history; a reset keeps them.
    EXPECT_EQ(state.counters.conflicts, before.counters.conflicts);
    EXPECT_EQ(state.counters.fatal_failures, before.counters.fatal_failures);
  }
}

TEST(AutoSyncStateTest, ResetOfAManualSessionGoesToManual) {
  // The rest position follows the current mode.
  AutoSyncState state = bound_state_in(Kind::Backoff);
  // Written straight into the state, because auto_sync_set_policy would itself leave Backoff and
  // clear the failure, and the reset would have nothing left to do.
  state.policy.mode = SyncMode::Manual;
  auto_sync_reset_after_failure(state);
  EXPECT_EQ(state.state, Kind::Manual);
  EXPECT_FALSE(state.due);
}

// Without a binding no call here can arm a step, yet local changes are still counted. The start is
// tried with the longest possible elapsed time, so the refusal cannot come from a delay that is
// still running.
TEST(AutoSyncStateTest, UnboundStaysUnboundThroughPolicyResetAndChanges) {
  AutoSyncState state = new_auto_sync_state(false);
  auto_sync_set_policy(state, policy_with(false));
  auto_sync_reset_after_failure(state);
  auto_sync_note_local_change(state);
  auto_sync_note_local_change(state);
  EXPECT_EQ(state.state, Kind::Unbound);
  EXPECT_FALSE(state.due);
  EXPECT_EQ(state.local_changes, 2u);
  EXPECT_FALSE(auto_sync_start_step(state, kU64Max));
  EXPECT_EQ(state.counters.steps_started, 0u);
}

// ---------------------------------------------------------------------------
// Local changes

TEST(AutoSyncStateTest, FirstChangeAfterAStepStartArmsTheDebounceEvenOverAShorterDelay) {
  AutoSyncState state = new_auto_sync_state(true);  // due now, delay 0
  // The first change since the last step start sets the delay to the debounce outright, so here it
  // grows from 0 to 30. That gives a burst of writes time to gather before the step runs.
  auto_sync_note_local_change(state);
  EXPECT_EQ(state.state, Kind::Scheduled);
  EXPECT_TRUE(state.due);
  EXPECT_EQ(state.remaining_delay_ms, 30u);
  // A second change keeps the shorter of the armed delay and the debounce.
  state.remaining_delay_ms = 12;
  auto_sync_note_local_change(state);
  // From the second change on the smaller value wins: min(12, 30) stays 12, and below min(40, 30)
  // drops to 30. A steady stream of writes can therefore not push the step back again and again.
  EXPECT_EQ(state.remaining_delay_ms, 12u);
  state.remaining_delay_ms = 40;
  auto_sync_note_local_change(state);
  EXPECT_EQ(state.remaining_delay_ms, 30u);
  EXPECT_EQ(state.local_changes, 3u);
}

// An idle session waits 1000 ms for its next pull. A local change must not wait that long to be
// published, so it moves the state back to Scheduled and cuts the delay to 30.
TEST(AutoSyncStateTest, ChangeInIdleArmsTheDebounce) {
  AutoSyncState state = bound_state_in(Kind::Idle);
  EXPECT_EQ(state.remaining_delay_ms, 1000u);
  auto_sync_note_local_change(state);  // first change since the step started
  EXPECT_EQ(state.state, Kind::Scheduled);
  EXPECT_EQ(state.remaining_delay_ms, 30u);
  auto_sync_note_local_change(state);
  EXPECT_EQ(state.remaining_delay_ms, 30u);
}

TEST(AutoSyncStateTest, LaterChangeWithNothingDueArmsTheDebounce) {
  AutoSyncState state = new_auto_sync_state(true);
  auto_sync_note_local_change(state);
  state.due = false;  // as after a finished step that left nothing armed
  // A leftover delay that belongs to no armed step. It must not be taken as the shorter delay, so
  // the result is the full debounce of 30 and not 3.
  state.remaining_delay_ms = 3;
  auto_sync_note_local_change(state);
  EXPECT_TRUE(state.due);
  EXPECT_EQ(state.remaining_delay_ms, 30u);
}

// In Backoff the delay stays as it is, so a busy writer cannot hurry the retries against a failing
// remote. In Synchronizing the raised count is the signal: the finish compares it with the count
// saved at the step start and then arms the debounce.
TEST(AutoSyncStateTest, ChangesOnlyCountOutsideScheduledAndIdle) {
  const Kind kinds[] = {Kind::Synchronizing, Kind::Backoff, Kind::Conflict, Kind::Failed,
                        Kind::Manual,        Kind::Unbound, Kind::Closed};
  for (const Kind kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    AutoSyncState state = bound_state_in(kind);
    const AutoSyncState before = state;
    auto_sync_note_local_change(state);
    EXPECT_EQ(state.local_changes, before.local_changes + 1);
    EXPECT_EQ(state.state, before.state);
    EXPECT_EQ(state.due, before.due);
    EXPECT_EQ(state.remaining_delay_ms, before.remaining_delay_ms);
  }
}

// At the limit the count stays put. Wrapping to 0 would make the number of changes appear to fall.
TEST(AutoSyncStateTest, LocalChangesSaturate) {
  AutoSyncState state = new_auto_sync_state(true);
  state.local_changes = kU64Max;
  auto_sync_note_local_change(state);
  EXPECT_EQ(state.local_changes, kU64Max);
}

// ---------------------------------------------------------------------------
// Conflicts

TEST(AutoSyncStateTest, RecordedConflictStopsStepsAndKeepsItsTexts) {
  // Starting from Backoff shows that the conflict replaces the failure: the run of one failure and
  // its error texts go, and the conflict texts take their place. Nothing is armed afterwards, so
  // time alone does not restart the session; a reset or a new policy is needed.
  AutoSyncState state = bound_state_in(Kind::Backoff);
  ASSERT_EQ(state.consecutive_failures, 1u);
  auto_sync_record_conflict(state, kRevision, "remote head is not the prepared base");
  EXPECT_EQ(state.state, Kind::Conflict);
  EXPECT_FALSE(state.due);
  EXPECT_EQ(state.counters.conflicts, 1u);
  EXPECT_EQ(state.consecutive_failures, 0u);
  EXPECT_FALSE(state.last_error_kind.has_value());
  EXPECT_FALSE(state.last_error_message.has_value());
  EXPECT_EQ(state.conflict_revision, kRevision);
  EXPECT_EQ(state.conflict_message, "remote head is not the prepared base");
  EXPECT_FALSE(auto_sync_start_step(state, kU64Max));
}

// A conflict may carry no revision and still stops the session. Code that asks whether there is a
// conflict must look at the state, not at conflict_revision.
TEST(AutoSyncStateTest, ConflictWithoutARevisionKeepsNone) {
  for (std::optional<std::string> revision :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    AutoSyncState state = new_auto_sync_state(true);
    auto_sync_record_conflict(state, revision, "publication retry limit was exhausted");
    EXPECT_EQ(state.state, Kind::Conflict);
    EXPECT_FALSE(state.conflict_revision.has_value());
  }
}

// A manual or closed session drops the conflict entirely: neither the counter nor the text
// changes, so no trace is left to be reported later.
TEST(AutoSyncStateTest, ConflictIsDroppedWhenManualOrClosed) {
  for (const Kind kind : {Kind::Manual, Kind::Closed}) {
    AutoSyncState state = bound_state_in(kind);
    auto_sync_record_conflict(state, kRevision, "remote head is not the prepared base");
    EXPECT_EQ(state.state, kind);
    EXPECT_EQ(state.counters.conflicts, 0u);
    EXPECT_FALSE(state.conflict_message.has_value());
  }
}

// ---------------------------------------------------------------------------
// Finishing a step

struct FinishCase {
  const char* name;
  AutoSyncStepOutcome outcome;
  // Whether a local change is noted between the start and the finish of the step.
  bool new_changes;
  Kind to;
  bool due;
  // Compared only when a step is due; the rows that arm nothing hold a 0 that is not checked.
  std::uint64_t delay;
  // The values in a row stand in this order: steps started, published, pulled, unchanged,
  // conflicts, retryable failures, fatal failures.
  AutoSyncCounters counters;  // steps_started is always 1
  std::optional<ErrorKind> error_kind;
  std::optional<std::string> error_message;
};

TEST(AutoSyncStateTest, FinishAppliesEachOutcome) {
  // Published and pulled arm the active pull (200), unchanged arms the idle pull (1000), and a
  // change noted during the step shortens either to the debounce (30). Deferred also arms 30 but
  // raises no outcome counter. Conflict and fatal arm nothing, and the fatal row has a new change
  // to show that pending work does not revive it. AutoSyncConflict takes its message before the
  // revision, the reverse of auto_sync_record_conflict.
  const FinishCase cases[] = {
      {"published",
       auto_sync_published(false),
       false,
       Kind::Scheduled,
       true,
       200,
       {1, 1, 0, 0, 0, 0, 0},
       {},
       {}},
      {"published, new changes",
       auto_sync_published(false),
       true,
       Kind::Scheduled,
       true,
       30,
       {1, 1, 0, 0, 0, 0, 0},
       {},
       {}},
      {"pulled",
       AutoSyncPulled{},
       false,
       Kind::Scheduled,
       true,
       200,
       {1, 0, 1, 0, 0, 0, 0},
       {},
       {}},
      {"pulled, new changes",
       AutoSyncPulled{},
       true,
       Kind::Scheduled,
       true,
       30,
       {1, 0, 1, 0, 0, 0, 0},
       {},
       {}},
      {"unchanged",
       AutoSyncUnchanged{},
       false,
       Kind::Idle,
       true,
       1000,
       {1, 0, 0, 1, 0, 0, 0},
       {},
       {}},
      {"unchanged, new changes",
       AutoSyncUnchanged{},
       true,
       Kind::Scheduled,
       true,
       30,
       {1, 0, 0, 1, 0, 0, 0},
       {},
       {}},
      {"deferred",
       AutoSyncDeferred{},
       false,
       Kind::Scheduled,
       true,
       30,
       {1, 0, 0, 0, 0, 0, 0},
       {},
       {}},
      {"retryable",
       AutoSyncRetryableFailure{ErrorKind::StorageUnavailable, "bucket is offline"},
       false,
       Kind::Backoff,
       true,
       250,
       {1, 0, 0, 0, 0, 1, 0},
       ErrorKind::StorageUnavailable,
       "bucket is offline"},
      {"conflict",
       AutoSyncConflict{"remote advanced while local changes were pending", kRevision},
       false,
       Kind::Conflict,
       false,
       0,
       {1, 0, 0, 0, 1, 0, 0},
       {},
       {}},
      {"fatal",
       AutoSyncFatalFailure{ErrorKind::Integrity, "manifest is corrupt"},
       true,
       Kind::Failed,
       false,
       0,
       {1, 0, 0, 0, 0, 0, 1},
       ErrorKind::Integrity,
       "manifest is corrupt"},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.name);
    AutoSyncState state = new_auto_sync_state(true);
    ASSERT_TRUE(auto_sync_start_step(state, 0));
    // At this point the change only raises the count, because the state is Synchronizing. Its
    // effect on the delay appears in the finish call that follows.
    if (c.new_changes) auto_sync_note_local_change(state);
    auto_sync_finish_step(state, c.outcome);
    EXPECT_EQ(state.state, c.to);
    EXPECT_EQ(state.due, c.due);
    if (c.due) {
      EXPECT_EQ(state.remaining_delay_ms, c.delay);
    }
    EXPECT_EQ(state.counters.steps_started, c.counters.steps_started);
    EXPECT_EQ(state.counters.published, c.counters.published);
    EXPECT_EQ(state.counters.pulled, c.counters.pulled);
    EXPECT_EQ(state.counters.unchanged, c.counters.unchanged);
    EXPECT_EQ(state.counters.conflicts, c.counters.conflicts);
    EXPECT_EQ(state.counters.retryable_failures, c.counters.retryable_failures);
    EXPECT_EQ(state.counters.fatal_failures, c.counters.fatal_failures);
    EXPECT_EQ(state.last_error_kind, c.error_kind);
    EXPECT_EQ(state.last_error_message, c.error_message);
    EXPECT_FALSE(state.step_running);
  }
}

// The flag says that the step left work unpublished. It has the same effect as a change noted
// during the step: 30 instead of the 200 of the active pull.
TEST(AutoSyncStateTest, PublishedWithMorePendingArmsTheDebounce) {
  AutoSyncState state = new_auto_sync_state(true);
  run_step(state, auto_sync_published(true));
  EXPECT_EQ(state.state, Kind::Scheduled);
  EXPECT_EQ(state.remaining_delay_ms, 30u);
}

TEST(AutoSyncStateTest, PublishedWithoutMorePendingArmsTheActivePull) {
  AutoSyncState state = new_auto_sync_state(true);
  run_step(state, auto_sync_published(false));
  EXPECT_EQ(state.state, Kind::Scheduled);
  EXPECT_EQ(state.remaining_delay_ms, 200u);
}

// A session that lost a race lets the others publish between its publications:
// after each of its publications the next one waits the idle pull interval (1000
// ms), not the debounce, for as long as the last conflict is recent (30 s of
// driven time); a local change cannot shorten the pause.
TEST(AutoSyncStateTest, AContendedSessionPausesAfterItsPublicationsWhileTheConflictIsRecent) {
  AutoSyncState state = bound_state_in(Kind::Conflict);
  // Clears the conflict texts and schedules a step, but the state still remembers how recent the
  // conflict is; otherwise the next publication would arm 30 and not 1000.
  auto_sync_reset_after_failure(state);  // the application resolved it
  ASSERT_TRUE(auto_sync_start_step(state, 0));
  auto_sync_finish_step(state, auto_sync_published(true));
  EXPECT_EQ(state.state, Kind::Scheduled);
  EXPECT_EQ(state.remaining_delay_ms, 1000u);

  EXPECT_FALSE(auto_sync_start_step(state, 999));
  // The 999 ms before left 1 ms, so the step starts exactly at the end of the pause, with 1000 ms
  // driven since the conflict.
  ASSERT_TRUE(auto_sync_start_step(state, 1));
  auto_sync_finish_step(state, auto_sync_published(false));
  EXPECT_EQ(state.remaining_delay_ms, 200u);  // nothing pending: the active pull
  EXPECT_FALSE(auto_sync_start_step(state, 100));
  // The publication began a new pause of 1000 ms, of which 100 have passed. The change asks for 30
  // but is held to the remaining 900.
  auto_sync_note_local_change(state);  // 900 ms of the pause are left
  EXPECT_EQ(state.remaining_delay_ms, 900u);

  // 30 s after the conflict the session is no longer contended: the debounce again.
  EXPECT_FALSE(auto_sync_start_step(state, 899));
  // Driven time now adds up to 999 + 1 + 100 + 899 + 28001 = 30000 ms since the conflict. Reaching
  // 30 s exactly already ends the contended time, so the pending work arms 30 again.
  ASSERT_TRUE(auto_sync_start_step(state, 28'001));
  auto_sync_finish_step(state, auto_sync_published(true));
  EXPECT_EQ(state.remaining_delay_ms, 30u);
}

// A successful step ends the run of failures and removes the error from the status, while the
// counter of retryable failures keeps its 1 as history.
TEST(AutoSyncStateTest, SuccessClearsTheLastFailure) {
  AutoSyncState state = bound_state_in(Kind::Backoff);
  ASSERT_TRUE(auto_sync_start_step(state, kU64Max));
  auto_sync_finish_step(state, AutoSyncPulled{});
  EXPECT_EQ(state.consecutive_failures, 0u);
  EXPECT_FALSE(state.last_error_kind.has_value());
  EXPECT_FALSE(state.last_error_message.has_value());
  EXPECT_EQ(state.counters.retryable_failures, 1u);
}

// A deferred step proves nothing about the remote, so the run stays at 1 and the error remains
// visible, even though the state leaves Backoff for Scheduled.
TEST(AutoSyncStateTest, DeferredKeepsTheLastFailure) {
  AutoSyncState state = bound_state_in(Kind::Backoff);
  run_step(state, AutoSyncDeferred{});
  EXPECT_EQ(state.state, Kind::Scheduled);
  EXPECT_EQ(state.consecutive_failures, 1u);
  EXPECT_EQ(state.last_error_kind, ErrorKind::Unavailable);
  EXPECT_EQ(state.last_error_message, "remote is down");
}

TEST(AutoSyncStateTest, BackoffDoublesUpToTheMaximum) {
  AutoSyncState state = new_auto_sync_state(true);
  // The nth delay is 250 * 2^(n-1), capped at the maximum. The eighth would be 250 * 128 = 32000
  // and is cut to 30000, where later ones stay.
  const std::uint64_t expected[] = {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    run_step(state, AutoSyncRetryableFailure{ErrorKind::Unavailable, "remote is down"});
    EXPECT_EQ(state.state, Kind::Backoff);
    EXPECT_EQ(state.consecutive_failures, i + 1);
    EXPECT_EQ(state.remaining_delay_ms, expected[i]) << "failure " << i + 1;
  }
  // A fatal failure clears the run but keeps the kind and message.
  run_step(state, AutoSyncFatalFailure{ErrorKind::Integrity, "manifest is corrupt"});
  EXPECT_EQ(state.consecutive_failures, 0u);
  EXPECT_EQ(state.last_error_message, "manifest is corrupt");
  // A failed state starts no steps, so the reset is needed before the next one can run. The delay
  // of 250 afterwards shows that the doubling began anew.
  auto_sync_reset_after_failure(state);
  run_step(state, AutoSyncRetryableFailure{ErrorKind::Unavailable, "remote is down"});
  EXPECT_EQ(state.remaining_delay_ms, 250u);
}

TEST(AutoSyncStateTest, BackoffProductSaturatesInsteadOfWrapping) {
  SyncPolicy policy = default_sync_policy();
  policy.initial_retry_interval_ms = 86'400'000;
  policy.maximum_retry_interval_ms = 86'400'000;
  // The counts sit around the width of the arithmetic. With 64 failures a plain 64-bit product,
  // 86400000 * 2^63, would wrap to 0 and retry without a pause; with 65 the shift would be by 64
  // bits, which C++ leaves undefined for a 64-bit value.
  for (const std::uint32_t failures : {1u, 2u, 40u, 64u, 65u, 1000u, kU32Max}) {
    EXPECT_EQ(auto_sync_backoff_delay(policy, failures), 86'400'000u) << failures;
  }
  policy.initial_retry_interval_ms = 3;
  policy.maximum_retry_interval_ms = 86'400'000;
  // A count of 0 gives the same delay as a count of 1, so the exponent must not go below zero. For
  // 4 failures the delay is 3 * 2^3 = 24.
  EXPECT_EQ(auto_sync_backoff_delay(policy, 0), 3u);
  EXPECT_EQ(auto_sync_backoff_delay(policy, 4), 24u);
  EXPECT_EQ(auto_sync_backoff_delay(policy, 64), 86'400'000u);

  AutoSyncState state = new_auto_sync_state(true);
  // The failure count must saturate as well: wrapping to 0 would drop the delay back to the
  // initial interval in the middle of an outage.
  state.consecutive_failures = kU32Max;
  run_step(state, AutoSyncRetryableFailure{ErrorKind::Unavailable, "remote is down"});
  EXPECT_EQ(state.consecutive_failures, kU32Max);
  EXPECT_EQ(state.remaining_delay_ms, 30000u);
}

TEST(AutoSyncStateTest, OutcomeCountersSaturate) {
  AutoSyncState state = new_auto_sync_state(true);
  state.counters = {kU64Max, kU64Max, kU64Max, kU64Max, kU64Max, kU64Max, kU64Max};
  run_step(state, AutoSyncUnchanged{});
  run_step(state, AutoSyncRetryableFailure{ErrorKind::Unavailable, "remote is down"});
  EXPECT_EQ(state.counters.steps_started, kU64Max);
  EXPECT_EQ(state.counters.unchanged, kU64Max);
  EXPECT_EQ(state.counters.retryable_failures, kU64Max);
}

// Switching to manual does not cancel a running step. The state stays Synchronizing until the
// finish, which then goes to Manual instead of the place the outcome would choose, so neither a
// retry nor a pull is armed.
TEST(AutoSyncStateTest, StepFinishingAfterAManualPolicyEndsInManualWhateverTheOutcome) {
  const AutoSyncStepOutcome outcomes[] = {
      auto_sync_published(true),
      AutoSyncPulled{},
      AutoSyncUnchanged{},
      AutoSyncDeferred{},
      AutoSyncRetryableFailure{ErrorKind::Unavailable, "remote is down"},
      AutoSyncConflict{"remote head is not the prepared base", kRevision},
      AutoSyncFatalFailure{ErrorKind::Integrity, "manifest is corrupt"},
  };
  for (const AutoSyncStepOutcome& outcome : outcomes) {
    SCOPED_TRACE(outcome.index());
    AutoSyncState state = new_auto_sync_state(true);
    ASSERT_TRUE(auto_sync_start_step(state, 0));
    auto_sync_set_policy(state, policy_with(true));
    EXPECT_EQ(state.state, Kind::Synchronizing);
    auto_sync_finish_step(state, outcome);
    EXPECT_EQ(state.state, Kind::Manual);
    EXPECT_FALSE(state.due);
    EXPECT_EQ(state.counters.conflicts, 0u);  // a manual session records no conflict
  }
}

TEST(AutoSyncStateTest, StepFinishingOnAnUnboundStateEndsUnbound) {
  // Only a bound state starts steps; force the flag to check the rest position.
  AutoSyncState state = new_auto_sync_state(true);
  ASSERT_TRUE(auto_sync_start_step(state, 0));
  state.bound = false;
  auto_sync_finish_step(state, AutoSyncUnchanged{});
  EXPECT_EQ(state.state, Kind::Unbound);
  EXPECT_FALSE(state.due);
  // The outcome is still counted although the state goes to Unbound rather than Idle. This differs
  // from a closed session, where the whole outcome is dropped.
  EXPECT_EQ(state.counters.unchanged, 1u);
}

// Closing or recording a conflict during a step takes the state out of Synchronizing, and the late
// outcome must not undo that. It is not counted either: the published step leaves published at 0
// and the recorded conflict stays the only one.
TEST(AutoSyncStateTest, FinishIsDroppedWhenTheStateLeftSynchronizing) {
  AutoSyncState closed = new_auto_sync_state(true);
  ASSERT_TRUE(auto_sync_start_step(closed, 0));
  auto_sync_close(closed);
  auto_sync_finish_step(closed, AutoSyncUnchanged{});
  EXPECT_EQ(closed.state, Kind::Closed);
  EXPECT_EQ(closed.counters.unchanged, 0u);

  AutoSyncState conflicted = new_auto_sync_state(true);
  ASSERT_TRUE(auto_sync_start_step(conflicted, 0));
  auto_sync_record_conflict(conflicted, kRevision, "remote head is not the prepared base");
  auto_sync_finish_step(conflicted, auto_sync_published(false));
  EXPECT_EQ(conflicted.state, Kind::Conflict);
  EXPECT_EQ(conflicted.counters.published, 0u);
  EXPECT_EQ(conflicted.counters.conflicts, 1u);
}

// ---------------------------------------------------------------------------
// Starting a step

TEST(AutoSyncStateTest, StartCountsDownAndStartsOnlyWhenDueNow) {
  AutoSyncState state = bound_state_in(Kind::Idle);  // due in 1000
  // Elapsed time is subtracted even when the call starts nothing: 1000 - 400 = 600, then 600 - 599
  // = 1. Drivers must therefore pass the time since their previous call, not the time since the
  // step was armed.
  EXPECT_FALSE(auto_sync_start_step(state, 400));
  EXPECT_EQ(state.remaining_delay_ms, 600u);
  EXPECT_FALSE(auto_sync_start_step(state, 599));
  EXPECT_EQ(state.remaining_delay_ms, 1u);
  auto_sync_note_local_change(state);  // the first change since the step: the debounce
  EXPECT_EQ(state.remaining_delay_ms, 30u);
  EXPECT_FALSE(auto_sync_start_step(state, 29));
  ASSERT_TRUE(auto_sync_start_step(state, 1));
  EXPECT_EQ(state.state, Kind::Synchronizing);
  EXPECT_FALSE(state.due);
  // Two, because bound_state_in already ran one step to reach Idle.
  EXPECT_EQ(state.counters.steps_started, 2u);
  // This saved count is the mark against which later changes are judged new, both while the step
  // runs and after it.
  EXPECT_EQ(state.local_changes_at_step_start, state.local_changes);
  // A second start finds the step in flight.
  EXPECT_FALSE(auto_sync_start_step(state, kU64Max));
  EXPECT_EQ(state.counters.steps_started, 2u);
}

TEST(AutoSyncStateTest, ElapsedZeroStartsAStepDueNow) {
  AutoSyncState state = new_auto_sync_state(true);
  EXPECT_TRUE(auto_sync_start_step(state, 0));
}

TEST(AutoSyncStateTest, NothingCountsDownOrStartsWithoutAnArmedStep) {
  for (const Kind kind :
       {Kind::Manual, Kind::Unbound, Kind::Conflict, Kind::Failed, Kind::Closed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    AutoSyncState state = bound_state_in(kind);
    // A delay with no step armed. It must stay at 9, which shows that the countdown depends on
    // `due` and not on the delay being above zero.
    state.remaining_delay_ms = 9;
    const std::uint64_t started = state.counters.steps_started;
    EXPECT_FALSE(auto_sync_start_step(state, kU64Max));
    EXPECT_EQ(state.state, kind);
    EXPECT_EQ(state.remaining_delay_ms, 9u);
    EXPECT_EQ(state.counters.steps_started, started);
  }
}

TEST(AutoSyncStateTest, BackoffRunsAStepOnceItsDelayHasRunOut) {
  AutoSyncState state = bound_state_in(Kind::Backoff);
  EXPECT_FALSE(auto_sync_start_step(state, 249));
  EXPECT_TRUE(auto_sync_start_step(state, 1));
}

TEST(AutoSyncStateTest, NoSecondStepStartsWhileTheFirstStillRuns) {
  // A manual synchronization records a conflict while a step runs and the host
  // then sets a policy: the state is Scheduled and due again, but the first step
  // has not finished, so none may start until it has.
  AutoSyncState state = new_auto_sync_state(true);
  // This first step stays open through the next two calls. The refusal further down thus rests on
  // step_running, as the state and `due` alone would allow a start.
  ASSERT_TRUE(auto_sync_start_step(state, 0));
  auto_sync_record_conflict(state, kRevision, "remote head is not the prepared base");
  auto_sync_set_policy(state, policy_with(false));
  ASSERT_EQ(state.state, Kind::Scheduled);
  ASSERT_TRUE(state.due);
  EXPECT_FALSE(auto_sync_start_step(state, kU64Max));
  EXPECT_EQ(state.counters.steps_started, 1u);

  // The outcome is thrown away, but the call still ends the running step, so a driver has to
  // finish every step it started even when the state has moved on. Without this call the start
  // below would be refused.
  auto_sync_finish_step(state, AutoSyncUnchanged{});  // dropped: the state moved on
  EXPECT_EQ(state.state, Kind::Scheduled);
  EXPECT_EQ(state.counters.unchanged, 0u);
  EXPECT_TRUE(auto_sync_start_step(state, 0));
}

// ---------------------------------------------------------------------------
// Close and snapshot

TEST(AutoSyncStateTest, NothingLeavesClosed) {
  AutoSyncState state = bound_state_in(Kind::Closed);
  auto_sync_set_policy(state, policy_with(false));
  auto_sync_reset_after_failure(state);
  auto_sync_note_local_change(state);
  auto_sync_record_conflict(state, kRevision, "remote head is not the prepared base");
  EXPECT_FALSE(auto_sync_start_step(state, kU64Max));
  auto_sync_finish_step(state, AutoSyncPulled{});
  EXPECT_EQ(state.state, Kind::Closed);
  EXPECT_FALSE(state.due);
  // Changes are counted even after closing; it is the one value in this test that moves.
  EXPECT_EQ(state.local_changes, 1u);
}

TEST(AutoSyncStateTest, SnapshotCopiesWhatTheStatusReports) {
  AutoSyncState state = bound_state_in(Kind::Backoff);
  // The conflict texts are set by hand because auto_sync_record_conflict would clear the failure.
  // This way a single snapshot holds both groups of optional fields, and a field copied from the
  // wrong source shows up.
  state.conflict_revision = kRevision;
  state.conflict_message = "remote head is not the prepared base";
  const AutoSyncSnapshot snapshot = auto_sync_snapshot(state);
  EXPECT_TRUE(snapshot.next_step_scheduled);
  EXPECT_EQ(snapshot.next_delay_ms, 250u);
  EXPECT_EQ(snapshot.last_error_message, "remote is down");
  EXPECT_EQ(snapshot.conflict_revision, kRevision);
  // The snapshot reports the state's conflict_message under the name conflict_reason.
  EXPECT_EQ(snapshot.conflict_reason, "remote head is not the prepared base");
  EXPECT_EQ(snapshot.policy, default_sync_policy());
  EXPECT_EQ(snapshot.counters.steps_started, 1u);
  EXPECT_EQ(snapshot.counters.retryable_failures, 1u);
  EXPECT_EQ(snapshot.consecutive_failures, 1u);
  EXPECT_EQ(snapshot.state, Kind::Backoff);
  EXPECT_EQ(snapshot.last_error_kind, ErrorKind::Unavailable);
}

// ---------------------------------------------------------------------------
// The session's holder and its locks

TEST(SessionAutoSyncTest, PoisonedStateLockFailsAndChangesNothing) {
  SessionAutoSync auto_sync(true);
  // Marks the lock as if a holder had failed while changing the state. From then on the calls
  // return an error instead of working on a state that may be half updated.
  auto_sync.state_mutex().mark_poisoned();
  const auto poisoned =
      FailsWith(ErrorKind::InternalFailure, "automatic-sync state lock is poisoned");
  EXPECT_THAT(auto_sync.set_policy(policy_with(true)), poisoned);
  EXPECT_THAT(auto_sync.reset_after_failure(), poisoned);
  EXPECT_THAT(auto_sync.note_local_change(), poisoned);
  EXPECT_THAT(auto_sync.record_conflict(kRevision, "remote head is not the prepared base"),
              poisoned);
  EXPECT_THAT(auto_sync.start_step(0), poisoned);
  EXPECT_THAT(auto_sync.finish_step(AutoSyncUnchanged{}), poisoned);
  EXPECT_THAT(auto_sync.close(), poisoned);
  EXPECT_THAT(auto_sync.snapshot(), poisoned);
  // The summary has its own lock and still answers.
  EXPECT_THAT(auto_sync.outcome_snapshot(), IsOk());
}

// The reverse of the test above: a poisoned summary lock must not stop the state from being read.
// The two locks are independent, so neither kind of call may come to need both.
TEST(SessionAutoSyncTest, PoisonedOutcomeLockFailsOnlyTheSummary) {
  SessionAutoSync auto_sync(false);
  auto_sync.outcome_mutex().mark_poisoned();
  const auto poisoned =
      FailsWith(ErrorKind::InternalFailure, "automatic-sync outcome lock is poisoned");
  EXPECT_THAT(auto_sync.outcome_snapshot(), poisoned);
  EXPECT_THAT(auto_sync.replace_outcome(AutoSyncOutcomeSummary{}), poisoned);
  QV_ASSERT_OK_AND_ASSIGN(AutoSyncSnapshot snapshot, auto_sync.snapshot());
  EXPECT_EQ(snapshot.state, Kind::Unbound);
}

TEST(SessionAutoSyncTest, NewSummaryIsEmpty) {
  SessionAutoSync auto_sync(true);
  QV_ASSERT_OK_AND_ASSIGN(AutoSyncOutcomeSummary summary, auto_sync.outcome_snapshot());
  EXPECT_EQ(summary.outcome, AutoSyncOutcomeCode::None);
  EXPECT_TRUE(summary.pulled.empty());
  EXPECT_TRUE(summary.quarantined.empty());
  EXPECT_FALSE(summary.attempt_revision.has_value());
}

TEST(SessionAutoSyncTest, NoteLocalChangeByHandle) {
  auto engine = std::make_shared<SessionEngine>(placeholder_runtime(), true);
  auto handle = engine_registry().register_entry(engine);
  ASSERT_TRUE(handle.has_value());
  EXPECT_THAT(note_local_change_for_auto_sync(*handle), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(std::uint64_t changes, engine->auto_sync.with_state([](AutoSyncState& s) {
    return s.local_changes;
  }));
  // The test still owns the engine through its shared pointer, so the refusal after the entry is
  // taken comes from the registry lookup and not from the engine being gone. Handle 0 has a
  // message of its own, distinct from that of a released handle.
  EXPECT_EQ(changes, 1u);
  (void)engine_registry().take(*handle);
  EXPECT_THAT(note_local_change_for_auto_sync(*handle),
              FailsWith(ErrorKind::ContractViolation, "session handle is invalid or released"));
  EXPECT_THAT(note_local_change_for_auto_sync(0),
              FailsWith(ErrorKind::ContractViolation, "session handle must be nonzero"));
}

TEST(SessionAutoSyncTest, ConcurrentDriversRunOneStepAtATimeAndLoseNoChange) {
  SessionAutoSync auto_sync(true);
  // With the five timers at 1 ms, a start call that passes 1 ms uses up the delay the state has
  // armed. Default timers would have most calls merely count down, leaving few steps to collide.
  ASSERT_THAT(auto_sync.set_policy([] {
    SyncPolicy policy = default_sync_policy();
    policy.outbound_debounce_ms = 1;
    policy.active_pull_interval_ms = 1;
    policy.idle_pull_interval_ms = 1;
    policy.initial_retry_interval_ms = 1;
    policy.maximum_retry_interval_ms = 1;
    return policy;
  }()),
              IsOk());
  constexpr int kDrivers = 4;
  constexpr int kWriters = 2;
  constexpr int kRounds = 2000;
  std::atomic<int> in_flight{0};
  std::atomic<int> overlaps{0};
  std::atomic<std::uint64_t> started{0};
  std::vector<std::thread> threads;
  for (int d = 0; d < kDrivers; ++d) {
    threads.emplace_back([&, d] {
      for (int i = 0; i < kRounds; ++i) {
        auto start = auto_sync.start_step(1);
        ASSERT_TRUE(start.has_value());
        // A refused start began no step, so it must not be followed by a finish; that could end
        // the step of another driver.
        if (!*start) continue;
        started.fetch_add(1);
        // fetch_add returns the value before the addition, so anything but 0 means another driver
        // was still inside its step.
        if (in_flight.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        // Must come before finish_step, because from that call on another driver may start.
        // Lowering the count afterwards would report overlaps that did not happen.
        in_flight.fetch_sub(1);
        AutoSyncStepOutcome outcome = AutoSyncUnchanged{};
        // A third of the rounds end in a retryable failure, and adding d shifts the pattern
        // between drivers, so Idle and Backoff alternate while the threads compete.
        if ((i + d) % 3 == 0) {
          outcome = AutoSyncRetryableFailure{ErrorKind::Unavailable, "remote is down"};
        }
        ASSERT_TRUE(auto_sync.finish_step(std::move(outcome)).has_value());
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        ASSERT_TRUE(auto_sync.note_local_change().has_value());
        ASSERT_TRUE(auto_sync.snapshot().has_value());
      }
    });
  }
  // Knocks the state out of Synchronizing while steps are running, the case in which only
  // step_running prevents a second start. The reset follows at once, since the drivers could start
  // nothing while the state stayed in Conflict.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      ASSERT_TRUE(
          auto_sync.record_conflict(kRevision, "remote head is not the prepared base").has_value());
      ASSERT_TRUE(auto_sync.reset_after_failure().has_value());
    }
  });
  // The threads hold references to the locals above, and the totals below are final only once they
  // have ended.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  QV_ASSERT_OK_AND_ASSIGN(auto totals, auto_sync.with_state([](AutoSyncState& s) {
    return std::pair{s.local_changes, s.counters.steps_started};
  }));
  // Local changes are counted in whatever state they arrive, so the total must be exactly 2 * 2000
  // = 4000. In the same way steps_started must equal the number of starts the drivers saw succeed.
  EXPECT_EQ(totals.first, static_cast<std::uint64_t>(kWriters * kRounds));
  EXPECT_EQ(totals.second, started.load());
}

}  // namespace
}  // namespace quorvel::runtime_abi

/*
 * Checks the checkpoint policy in three layers, on one thread: counter functions on a plain policy
 * value, the truncating step over a scripted WAL target, and the owner operations over a scripted
 * host. The layers meet in the policy state. A generation number ties a queued soft job to the
 * moment it was queued, `due` remembers that the WAL needs a checkpoint, and `submission` holds
 * the single job slot. Manual and forced checkpoints advance the generation, which turns older
 * soft jobs stale. The host tests record submitted generations and run the jobs by hand, so the
 * order of events is fixed by the test body.
 */
#include "owner/checkpoint_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <latch>
#include <map>
#include <semaphore>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/sync_point.h"
#include "owner/local_owner.h"
#include "checkpoint_policy_fake_host.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using base::Result;
using base::SyncPoints;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using ::testing::ElementsAre;
using checkpoint_fakes::default_policy;
using checkpoint_fakes::FakeHost;
using checkpoint_fakes::kForced;
using checkpoint_fakes::kMax;
using checkpoint_fakes::kSoft;


// Builds a bare error value for `FakeWalTarget::stored`, which holds an optional error and not a
// `Result`; where a `Result` is scripted, `base::fail` is used instead.
base::RuntimeError error(ErrorKind kind, std::string message) { return base::make_error(kind, std::move(message)); }


// ---------------------------------------------------------------------------
// Options and counter operations.

TEST(CheckpointOptionsTest, ChecksLimitsInOrder) {
  struct Case {
    std::uint64_t soft, forced;
    const char* message;  // null: accepted
  };
  // {0, 0} breaks both positivity rules and must report the soft limit, which fixes the order of
  // the checks. {10, 9} and {10, 10} sit on either side of the last rule: the forced threshold may
  // equal the soft limit but not fall below it.
  const Case cases[] = {
      {0, 0, "checkpoint soft limit must be a positive integer"},
      {0, 10, "checkpoint soft limit must be a positive integer"},
      {10, 0, "forced checkpoint threshold must be a positive integer"},
      {10, 9, "forced checkpoint threshold must not be below the soft limit"},
      {10, 10, nullptr},
      {kSoft, kForced, nullptr},
      {1, kMax, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.soft << " / " << c.forced);
    auto checked = validate_checkpoint_options(c.soft, c.forced);
    if (c.message == nullptr) {
      ASSERT_THAT(checked, IsOk());
      EXPECT_EQ(*checked, (CheckpointThresholds{c.soft, c.forced}));
    } else {
      EXPECT_THAT(checked, FailsWith(ErrorKind::ContractViolation, c.message));
    }
  }
}

// Starts with a job marked as scheduled, because counting a manual checkpoint has to free that
// slot as well. The generation goes from 0 to 1, so the queued job is outdated and a job for
// generation 1 can be queued. `due` is set until a completion shows that the WAL is below the soft
// limit again.
TEST(CheckpointCountersTest, ManualAdvancesGenerationArmsAndCounts) {
  CheckpointPolicy policy = default_policy();
  policy.state.submission = SoftSubmission::kScheduled;
  ASSERT_THAT(checkpoint_count_manual(policy), IsOk());
  EXPECT_EQ(policy.state, (CheckpointPolicyState{1, true, SoftSubmission::kIdle}));
  EXPECT_EQ(policy.counters.manual, 1u);
}

// A generation that wrapped around could match the number of a job queued earlier, so the step is
// refused at the maximum. One comparison at the end covers all three calls, since none of them may
// leave a trace, not even a freed submission slot.
TEST(CheckpointCountersTest, GenerationOverflowChangesNothing) {
  CheckpointPolicy policy = default_policy();
  policy.state = {kMax, false, SoftSubmission::kScheduled};
  const CheckpointPolicy before = policy;
  EXPECT_THAT(checkpoint_count_manual(policy),
              FailsWith(ErrorKind::InternalFailure, "checkpoint command generation overflowed"));
  EXPECT_THAT(checkpoint_count_forced_attempt(policy, kForced, true),
              FailsWith(ErrorKind::InternalFailure, "checkpoint command generation overflowed"));
  EXPECT_THAT(policy.state.invalidate_soft_checkpoints(),
              FailsWith(ErrorKind::InternalFailure, "checkpoint command generation overflowed"));
  EXPECT_EQ(policy, before);
}

// The generation advances before the counter is checked, so a full counter fails the call but
// still outdates queued soft jobs. The two failing calls take the generation from 0 to 1 and then
// to 2, while the counters stay at their maximum.
TEST(CheckpointCountersTest, CounterOverflowKeepsTheGenerationStep) {
  CheckpointPolicy policy = default_policy();
  policy.counters.manual = kMax;
  policy.counters.forced_attempts = kMax;
  EXPECT_THAT(checkpoint_count_manual(policy),
              FailsWith(ErrorKind::InternalFailure, "checkpoint manual counter overflowed"));
  EXPECT_EQ(policy.state.generation, 1u);
  EXPECT_THAT(checkpoint_count_forced_attempt(policy, kForced, true),
              FailsWith(ErrorKind::InternalFailure, "forced checkpoint attempt counter overflowed"));
  EXPECT_EQ(policy.state.generation, 2u);
  EXPECT_EQ(policy.counters.manual, kMax);
}

TEST(CheckpointCountersTest, ForcedAttemptCountsOnlyWhenArmedAtTheThreshold) {
  struct Case {
    std::uint64_t metric;
    bool arm;
    bool counted;
  };
  // The threshold itself counts: `kForced` is an attempt and `kForced - 1` is not. The unarmed row
  // has enough WAL but must still be ignored. An uncounted call has to leave the whole policy
  // equal to its snapshot, so a soft job that is already scheduled remains valid.
  const Case cases[] = {
      {kForced - 1, true, false}, {kForced, true, true}, {kMax, true, true}, {kForced, false, false}, {0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.metric << " arm " << c.arm);
    CheckpointPolicy policy = default_policy();
    policy.state.submission = SoftSubmission::kScheduled;
    const CheckpointPolicy before = policy;
    QV_ASSERT_OK_AND_ASSIGN(bool counted, checkpoint_count_forced_attempt(policy, c.metric, c.arm));
    EXPECT_EQ(counted, c.counted);
    if (c.counted) {
      EXPECT_EQ(policy.state, (CheckpointPolicyState{1, true, SoftSubmission::kIdle}));
      EXPECT_EQ(policy.counters.forced_attempts, 1u);
    } else {
      EXPECT_EQ(policy, before);
    }
  }
}

// Two conditions are broken one at a time. Generation 3 is first refused because no job is marked
// as scheduled, then generation 2 is refused because the current one is 3. Only a scheduled job of
// the current generation is counted, and after that the counter has its own overflow error.
TEST(CheckpointCountersTest, SoftScheduledRequiresTheCurrentScheduledGeneration) {
  CheckpointPolicy policy = default_policy();
  policy.state.generation = 3;
  EXPECT_THAT(checkpoint_count_soft_scheduled(policy, 3),
              FailsWith(ErrorKind::InternalFailure, "checkpoint soft submission state disagrees"));
  policy.state.submission = SoftSubmission::kScheduled;
  EXPECT_THAT(checkpoint_count_soft_scheduled(policy, 2),
              FailsWith(ErrorKind::InternalFailure, "checkpoint soft submission state disagrees"));
  ASSERT_THAT(checkpoint_count_soft_scheduled(policy, 3), IsOk());
  EXPECT_EQ(policy.counters.soft_scheduled, 1u);
  policy.counters.soft_scheduled = kMax;
  EXPECT_THAT(checkpoint_count_soft_scheduled(policy, 3),
              FailsWith(ErrorKind::InternalFailure, "checkpoint soft-scheduled counter overflowed"));
}

TEST(CheckpointCountersTest, CompletionSumsAndSetsDueFromTheWalLeft) {
  struct Case {
    std::uint64_t before, after, pages;
    std::uint64_t reclaimed;
    bool due;
  };
  // Reclaimed bytes are the size before minus the size after, held at zero when the WAL grew: 100
  // to 250 gives 0 and not a wrapped unsigned number. `due` depends on the size left, not on how
  // much was reclaimed, so a large reclaim that ends exactly at the soft limit still leaves it
  // set.
  const Case cases[] = {
      {kSoft + 100, 0, 7, kSoft + 100, false},
      {kForced, kSoft, 1, kForced - kSoft, true},  // left at the limit: still due
      {100, 250, 0, 0, false},                     // the WAL grew: nothing reclaimed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before << " -> " << c.after);
    CheckpointPolicy policy = default_policy();
    // Starts from the opposite of the expected value, so a completion that forgot to write `due`
    // would fail every row.
    policy.state.due = !c.due;
    ASSERT_THAT(checkpoint_count_completion(policy, c.before, c.after, c.pages), IsOk());
    EXPECT_EQ(policy.counters.completed, 1u);
    EXPECT_EQ(policy.counters.verified_pages, c.pages);
    EXPECT_EQ(policy.counters.reclaimed_bytes, c.reclaimed);
    EXPECT_EQ(policy.state.due, c.due);
  }
}

// A completion updates three counters and `due` together, so each sum must be checked before the
// first one is stored. Otherwise an overflow in the byte counter, the last to be checked, would
// leave the completed and page counters already raised.
TEST(CheckpointCountersTest, CompletionOverflowChangesNothing) {
  struct Case {
    CheckpointCounters counters;
    const char* message;
  };
  CheckpointCounters completed, pages, bytes, all;
  completed.completed = kMax;
  pages.verified_pages = kMax;
  bytes.reclaimed_bytes = kMax;
  all.completed = all.verified_pages = all.reclaimed_bytes = kMax;
  const Case cases[] = {
      {completed, "checkpoint completed counter overflowed"},
      {pages, "checkpoint verified-page counter overflowed"},
      {bytes, "checkpoint reclaimed-byte counter overflowed"},
      {all, "checkpoint completed counter overflowed"},  // the first in order
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    CheckpointPolicy policy = default_policy();
    policy.counters = c.counters;
    // A completion with 0 bytes left would clear this flag, so setting it first lets the final
    // comparison catch a `due` written ahead of the overflow checks.
    policy.state.due = true;
    const CheckpointPolicy before = policy;
    EXPECT_THAT(checkpoint_count_completion(policy, 10, 0, 1), FailsWith(ErrorKind::InternalFailure, c.message));
    EXPECT_EQ(policy, before);
  }
}

// A failure normally raises the counter and arms the next checkpoint. With the counter at its
// maximum neither happens, and `due` is cleared by hand before the second call so that arming
// without counting would show.
TEST(CheckpointCountersTest, FailureCountsAndArmsBothOrNeither) {
  CheckpointPolicy policy = default_policy();
  checkpoint_count_failure(policy);
  EXPECT_EQ(policy.counters.failures, 1u);
  EXPECT_TRUE(policy.state.due);
  policy.counters.failures = kMax;
  policy.state.due = false;
  checkpoint_count_failure(policy);
  EXPECT_EQ(policy.counters.failures, kMax);
  EXPECT_FALSE(policy.state.due);
}

// Unlike counting a manual or forced checkpoint, which arms `due`, invalidation clears it:
// generation 4 becomes 5 with nothing owed and no job scheduled.
TEST(CheckpointCountersTest, InvalidateAdvancesAndClearsFlags) {
  CheckpointPolicyState state{4, true, SoftSubmission::kScheduled};
  ASSERT_THAT(state.invalidate_soft_checkpoints(), IsOk());
  EXPECT_EQ(state, (CheckpointPolicyState{5, false, SoftSubmission::kIdle}));
}

TEST(CheckpointTextTest, QuotesStatementsAsStringLiterals) {
  const std::pair<std::string, std::string> cases[] = {
      {"INSERT INTO t VALUES (1)", R"q("INSERT INTO t VALUES (1)")q"},
      {"SELECT \"a\\b\"", R"q("SELECT \"a\\b\"")q"},
      {"a\nb\tc\rd", R"q("a\nb\tc\rd")q"},
      {std::string("x\0y\x01\x7f", 5), R"q("x\0y\u{1}\u{7f}")q"},
      {"'é'", R"q("'é'")q"},
  };
  for (const auto& [sql, quoted] : cases) EXPECT_EQ(quoted_statement_text(sql), quoted);
}

// ---------------------------------------------------------------------------
// The checkpoint step over a scripted connection and WAL capture.

class FakeWalTarget : public WalCheckpointTarget {
 public:
  // The defaults script a checkpoint that succeeds on an idle connection; each test overrides only
  // the answers it is about.
  Result<bool> autocommit = true;
  bool bracket = false;
  bool exact = false;
  // The page count seen before the checkpoint; `verified_after` replaces it when the checkpoint
  // runs. The defaults 10 and 13 therefore give a step result of 3 verified pages.
  std::uint64_t verified = 10;
  std::uint64_t verified_after = 13;
  Result<> begin = {};
  Result<CheckpointFrames> checkpoint = CheckpointFrames{8, 8};
  // An error the WAL capture kept during the checkpoint. It is separate from the result of
  // `truncate_checkpoint`, so a checkpoint can report success while the capture has failed.
  std::optional<base::RuntimeError> stored;
  Result<> end = {};
  // Logs the bracket, checkpoint and capture-error calls in order. The plain queries above them
  // are not logged, so tests do not depend on how often the step asks.
  std::vector<std::string> calls;
  // Stays empty until the bracket is ended, which separates "never ended" from "ended as failed".
  std::optional<bool> end_verdict;

  Result<bool> sqlite_in_autocommit() override { return autocommit; }
  bool capture_bracket_active() override { return bracket; }
  bool capture_exact_revision() override { return exact; }
  std::uint64_t capture_verified_pages() override { return verified; }
  Result<> begin_checkpoint_bracket() override {
    calls.push_back("begin");
    return begin;
  }
  void clear_capture_error() override { calls.push_back("clear"); }
  Result<CheckpointFrames> truncate_checkpoint() override {
    calls.push_back("checkpoint");
    // Switches the page count even when the checkpoint is scripted to fail, so what the step reads
    // depends only on whether it reads before or after this call.
    verified = verified_after;
    return checkpoint;
  }
  std::optional<base::RuntimeError> take_capture_error() override {
    calls.push_back("take");
    // Hands the error over and empties the slot, so a second take would find nothing.
    return std::exchange(stored, std::nullopt);
  }
  Result<> end_checkpoint_bracket(bool succeeded) override {
    calls.push_back("end");
    end_verdict = succeeded;
    return end;
  }
};

// The order matters. The capture error is cleared before the checkpoint so that an older one is
// not blamed on it, and it is taken before the bracket ends because the verdict passed to `end`
// depends on it. The page count is the difference across the checkpoint, 13 - 10 = 3.
TEST(WalTruncateCheckpointStepTest, ReportsFramesAndVerifiedPagesInsideABracket) {
  FakeWalTarget target;
  QV_ASSERT_OK_AND_ASSIGN(CheckpointStepResult step, wal_truncate_checkpoint_step(target));
  EXPECT_EQ(step, (CheckpointStepResult{{8, 8}, 3}));
  EXPECT_THAT(target.calls, ElementsAre("begin", "clear", "checkpoint", "take", "end"));
  EXPECT_EQ(target.end_verdict, true);
}

// Each refusal has to come before a bracket is open, so there is none to close and `end` must not
// be called. The last case is the narrow one: `begin` is called but fails, and a bracket that
// never opened must not be ended either.
TEST(WalTruncateCheckpointStepTest, RefusesBeforeOpeningABracket) {
  struct Case {
    const char* name;
    std::function<void(FakeWalTarget&)> setup;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {"open transaction", [](FakeWalTarget& t) { t.autocommit = false; }, ErrorKind::ContractViolation,
       "checkpoint requires no open transaction"},
      {"active bracket", [](FakeWalTarget& t) { t.bracket = true; }, ErrorKind::ContractViolation,
       "checkpoint requires no open transaction"},
      {"autocommit query fails",
       [](FakeWalTarget& t) { t.autocommit = base::fail(ErrorKind::Sqlite, "connection is closed"); },
       ErrorKind::Sqlite, "connection is closed"},
      {"exact revision", [](FakeWalTarget& t) { t.exact = true; }, ErrorKind::ReadOnlyRevision,
       "exact-revision session cannot write the main database"},
      {"bracket refused", [](FakeWalTarget& t) { t.begin = base::fail(ErrorKind::StorageUnavailable, "WAL capture is closed"); },
       ErrorKind::StorageUnavailable, "WAL capture is closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWalTarget target;
    c.setup(target);
    EXPECT_THAT(wal_truncate_checkpoint_step(target), FailsWith(c.kind, c.message));
    EXPECT_FALSE(target.end_verdict.has_value());
    EXPECT_EQ(std::count(target.calls.begin(), target.calls.end(), "checkpoint"), 0);
  }
}

TEST(WalTruncateCheckpointStepTest, StoredErrorThenCheckpointThenBracketEnd) {
  struct Case {
    bool stored, checkpoint_fails, end_fails;
    const char* message;
    bool verdict;
  };
  // The first row makes all three sources fail and expects "stored", so a capture error outranks a
  // checkpoint error, which outranks a bracket-end error. The verdict describes only what happened
  // before the end: it is false if either of the first two failed, and true in the last row, where
  // ending the bracket is the only failure.
  const Case cases[] = {
      {true, true, true, "stored", false},
      {true, false, false, "stored", false},
      {false, true, true, "checkpoint", false},
      {false, false, true, "end", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeWalTarget target;
    if (c.stored) target.stored = error(ErrorKind::Integrity, "stored");
    if (c.checkpoint_fails) target.checkpoint = base::fail(ErrorKind::Sqlite, "checkpoint");
    if (c.end_fails) target.end = base::fail(ErrorKind::Integrity, "end");
    auto step = wal_truncate_checkpoint_step(target);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().message, c.message);
    EXPECT_EQ(target.end_verdict, c.verdict);
  }
}

// The count drops from 10 to 9. Subtracting these unsigned values would give a huge page total, so
// the step reports an error instead of a result.
TEST(WalTruncateCheckpointStepTest, VerifiedPageRegressionIsAnInternalFailure) {
  FakeWalTarget target;
  target.verified_after = 9;
  EXPECT_THAT(wal_truncate_checkpoint_step(target),
              FailsWith(ErrorKind::InternalFailure, "checkpoint verified-page counter regressed"));
}

// ---------------------------------------------------------------------------
// The policy operations over a scripted connection owner state.

TEST(CheckpointIdleTest, IdleMeansAutocommitAndNoBracket) {
  FakeHost host;
  EXPECT_EQ(owner_connection_idle(host), Result<bool>(true));
  host.bracket = true;
  EXPECT_EQ(owner_connection_idle(host), Result<bool>(false));
  host.bracket = false;
  host.autocommit = false;
  EXPECT_EQ(owner_connection_idle(host), Result<bool>(false));
  // `autocommit` is still false here, so the error also shows that attachment is checked first: a
  // detached connection is a failure and not merely "not idle".
  host.attached = false;
  EXPECT_THAT(owner_connection_idle(host), FailsWith(ErrorKind::ContractViolation, "SQLite is not attached"));
}

TEST(SoftCheckpointSchedulingTest, DueFollowsMetricArmAndPriorDue) {
  struct Case {
    std::uint64_t metric;
    bool arm, due_before, idle;
    bool due_after;
    bool queued;
  };
  // Below the soft limit `due` is always cleared. At or above it, `due` becomes true if the call
  // arms or if it was already set. A job is queued only when the result is due and the connection
  // is idle; in the last row the slot stays free, so a later call outside the transaction can
  // still queue one.
  const Case cases[] = {
      {kSoft - 1, true, false, true, false, false},  // below the limit
      {kSoft - 1, true, true, true, false, false},   // below the limit clears due
      {kSoft - 1, false, true, true, false, false},  // cleared even unarmed
      {kSoft, true, false, true, true, true},        // exactly at the limit
      {kForced + 1, true, false, true, true, true},
      {kSoft, false, false, true, false, false},  // unarmed past the limit: not due
      {kSoft, false, true, true, true, true},     // unarmed keeps an earlier due
      {kSoft, true, false, false, true, false},   // due but inside a transaction
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "metric " << c.metric << " arm " << c.arm << " due " << c.due_before
                                      << " idle " << c.idle);
    FakeHost host;
    host.metric = c.metric;
    host.autocommit = c.idle;
    host.state().due = c.due_before;
    ASSERT_THAT(owner_schedule_soft_checkpoint(host, c.arm), IsOk());
    EXPECT_EQ(host.state().due, c.due_after);
    EXPECT_EQ(host.submitted.size(), c.queued ? 1u : 0u);
    EXPECT_EQ(host.state().submission, c.queued ? SoftSubmission::kScheduled : SoftSubmission::kIdle);
    EXPECT_EQ(host.counters().soft_scheduled, c.queued ? 1u : 0u);
  }
}

// The first of the five calls takes the slot for generation 0 and the other four find it taken, so
// a burst of commits cannot pile up jobs on the maintenance lane. Freeing the slot and moving to
// generation 1 is what lets the next call queue again.
TEST(SoftCheckpointSchedulingTest, OneJobPerGenerationWhileItIsPending) {
  FakeHost host;
  host.metric = kSoft;
  for (int i = 0; i < 5; ++i) ASSERT_THAT(owner_schedule_soft_checkpoint(host, true), IsOk());
  EXPECT_THAT(host.submitted, ElementsAre(0u));
  // A manual checkpoint advances the generation; the next commit queues again.
  ASSERT_THAT(checkpoint_count_manual(*host.policy), IsOk());
  ASSERT_THAT(owner_schedule_soft_checkpoint(host, true), IsOk());
  EXPECT_THAT(host.submitted, ElementsAre(0u, 1u));
  EXPECT_EQ(host.counters().soft_scheduled, 2u);
}

TEST(SoftCheckpointSchedulingTest, WithoutPolicyDoesNothing) {
  FakeHost host;
  host.policy.reset();
  // The metric is scripted to fail, so success below proves that both operations look for a policy
  // before they read the WAL size.
  host.metric = base::fail(ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture");
  EXPECT_THAT(owner_schedule_soft_checkpoint(host, true), IsOk());
  EXPECT_THAT(owner_statement_forced_checkpoint(host, "INSERT", {}), IsOk());
  EXPECT_TRUE(host.submitted.empty());
}

// A closed owner is an expected end and not a failure: the call succeeds, the slot is freed again,
// and neither the scheduled nor the failure counter moves. Other submission errors are returned
// and counted.
TEST(SoftCheckpointSchedulingTest, ClosedOwnerIsDroppedAndLeavesNoJobBehind) {
  FakeHost host;
  host.metric = kSoft;
  host.submit = [](std::uint64_t) -> Result<> { return base::fail(ErrorKind::StorageUnavailable, "local owner is closed"); };
  ASSERT_THAT(owner_schedule_soft_checkpoint(host, true), IsOk());
  EXPECT_EQ(host.state().submission, SoftSubmission::kIdle);
  EXPECT_EQ(host.counters(), CheckpointCounters{});
}

TEST(SoftCheckpointSchedulingTest, FailuresAreCountedAndLeaveTheCheckpointDue) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> setup;
    ErrorKind kind;
    const char* message;
  };
  // Whichever step fails, the caller gets the original error, one failure is counted and `due`
  // ends up true. In the metric row the size is never known, so it is the failure itself that arms
  // the checkpoint.
  const Case cases[] = {
      {"submission off the owner thread",
       [](FakeHost& h) {
         h.submit = [](std::uint64_t) -> Result<> {
           return base::fail(ErrorKind::ContractViolation, "internal maintenance submission requires the local owner");
         };
       },
       ErrorKind::ContractViolation, "internal maintenance submission requires the local owner"},
      {"metric", [](FakeHost& h) { h.metric = base::fail(ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture"); },
       ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture"},
      {"autocommit", [](FakeHost& h) { h.autocommit = base::fail(ErrorKind::Sqlite, "connection is closed"); },
       ErrorKind::Sqlite, "connection is closed"},
      {"detached", [](FakeHost& h) { h.attached = false; }, ErrorKind::ContractViolation, "SQLite is not attached"},
      {"scheduled counter", [](FakeHost& h) { h.counters().soft_scheduled = kMax; }, ErrorKind::InternalFailure,
       "checkpoint soft-scheduled counter overflowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.metric = kSoft;
    // Runs after the metric is set to the soft limit, so the metric case can replace that value
    // with its error.
    c.setup(host);
    EXPECT_THAT(owner_schedule_soft_checkpoint(host, true), FailsWith(c.kind, c.message));
    EXPECT_EQ(host.counters().failures, 1u);
    EXPECT_TRUE(host.state().due);
  }
}

TEST(SoftCheckpointSchedulingTest, FailedSubmissionFreesOnlyItsOwnGeneration) {
  FakeHost host;
  host.metric = kSoft;
  // The submission fails after something advanced the generation meanwhile: the
  // scheduled state now belongs to nobody, and it is left alone.
  host.submit = [&host](std::uint64_t) -> Result<> {
    // The submission was for generation 0, but the state moves to 1 and is marked as scheduled
    // before the error comes back. Cleanup has to compare generations: freeing the slot without
    // that check would drop a mark that is not its own.
    host.state().generation += 1;
    host.state().submission = SoftSubmission::kScheduled;
    return base::fail(ErrorKind::ContractViolation, "internal maintenance submission requires the local owner");
  };
  EXPECT_FALSE(owner_schedule_soft_checkpoint(host, true).has_value());
  EXPECT_EQ(host.state().submission, SoftSubmission::kScheduled);
}

// The job was queued as generation 0 and the manual checkpoint moved the policy to 1. A stale job
// may touch neither `due` nor the submission slot, because both now describe the newer generation.
// The whole policy is compared, with the stale counter as its only difference.
TEST(SoftCheckpointJobTest, StaleJobOnlyCountsItself) {
  FakeHost host;
  host.metric = kSoft;
  ASSERT_THAT(owner_schedule_soft_checkpoint(host, true), IsOk());
  ASSERT_THAT(owner_manual_checkpoint(host), IsOk());
  const CheckpointPolicy after_manual = *host.policy;
  host.calls.clear();
  // Puts the WAL well past the soft limit, so a small WAL cannot be the reason the stale job does
  // nothing.
  host.metric = kForced;
  run_soft_checkpoint_job(host, host.submitted.at(0));
  CheckpointPolicy expected = after_manual;
  expected.counters.stale_commands = 1;
  EXPECT_EQ(*host.policy, expected);
  EXPECT_TRUE(host.calls.empty());
}

// Job 1 is stale against generation 2, but the counter is full, so it stays at its maximum instead
// of wrapping to zero.
TEST(SoftCheckpointJobTest, StaleCounterStaysAtItsMaximum) {
  FakeHost host;
  host.state().generation = 2;
  host.counters().stale_commands = kMax;
  run_soft_checkpoint_job(host, 1);
  EXPECT_EQ(host.counters().stale_commands, kMax);
}

TEST(SoftCheckpointJobTest, CurrentJobChecksIdleDueAndLimit) {
  struct Case {
    const char* name;
    bool idle, due;
    std::uint64_t metric;
    bool checkpointed;
    bool due_after;
  };
  // A current job frees its slot whatever it decides, and a soft checkpoint does not advance the
  // generation. An open transaction leaves `due` set, so the work is only postponed. A WAL that
  // shrank below the limit clears it, because nothing is owed any more.
  const Case cases[] = {
      {"transaction open", false, true, kSoft, false, true},
      {"not due", true, false, kSoft, false, false},
      {"shrunk below the limit", true, true, kSoft - 1, false, false},
      {"due", true, true, kSoft, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.state() = {7, c.due, SoftSubmission::kScheduled};
    host.bracket = !c.idle;
    host.metric = c.metric;
    run_soft_checkpoint_job(host, 7);
    EXPECT_EQ(host.state().submission, SoftSubmission::kIdle);
    EXPECT_EQ(host.state().generation, 7u);
    EXPECT_EQ(host.state().due, c.due_after);
    EXPECT_EQ(host.counters().completed, c.checkpointed ? 1u : 0u);
    EXPECT_EQ(host.calls.size(), c.checkpointed ? 1u : 0u);
  }
}

// The failed job must keep `due` and release the slot; if the slot stayed taken, later commits
// could not queue another job for this generation. The first job was set up by hand and not
// submitted, so the single recorded 0 is the retry.
TEST(SoftCheckpointJobTest, FailedCheckpointIsCountedAndStaysDue) {
  FakeHost host;
  host.state() = {0, true, SoftSubmission::kScheduled};
  host.metric = kSoft;
  host.step = base::fail(ErrorKind::Integrity, "capture refused the checkpoint");
  run_soft_checkpoint_job(host, 0);
  EXPECT_EQ(host.counters().failures, 1u);
  EXPECT_EQ(host.state(), (CheckpointPolicyState{0, true, SoftSubmission::kIdle}));
  // The next committing statement queues another job.
  ASSERT_THAT(owner_schedule_soft_checkpoint(host, true), IsOk());
  EXPECT_THAT(host.submitted, ElementsAre(0u));
}

TEST(SoftCheckpointJobTest, FailedMetricReadDoesNotLeaveSoftCheckpointsStuck) {
  FakeHost host;
  host.state() = {0, true, SoftSubmission::kScheduled};
  host.metric = base::fail(ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture");
  run_soft_checkpoint_job(host, 0);
  EXPECT_EQ(host.state(), (CheckpointPolicyState{0, true, SoftSubmission::kIdle}));
  EXPECT_EQ(host.counters().failures, 1u);
  host.metric = kSoft;
  // Called unarmed, so the job can only come from the `due` flag that the failed run kept. It also
  // needs the freed slot, which makes this one call check both halves of the recovery.
  ASSERT_THAT(owner_schedule_soft_checkpoint(host, false), IsOk());
  EXPECT_THAT(host.submitted, ElementsAre(0u));
}

// The WAL size is read on both sides of the step: (kSoft + 4096) - 0 bytes are reclaimed, and
// `due` is cleared because nothing is left. The frames and the 2 verified pages come from the
// host's scripted step.
TEST(PolicyCheckpointTest, CountsCompletionWithTheWalReclaimed) {
  FakeHost host;
  host.metric = kSoft + 4096;
  host.metric_after_checkpoint = 0;
  QV_ASSERT_OK_AND_ASSIGN(CheckpointFrames frames, owner_policy_checkpoint(host));
  EXPECT_EQ(frames, (CheckpointFrames{5, 5}));
  EXPECT_EQ(host.counters().completed, 1u);
  EXPECT_EQ(host.counters().verified_pages, 2u);
  EXPECT_EQ(host.counters().reclaimed_bytes, kSoft + 4096);
  EXPECT_FALSE(host.state().due);
}

TEST(PolicyCheckpointTest, RequiresAttachedWalConnectionAndAPolicy) {
  FakeHost host;
  host.kind = CheckpointCapture::kRollback;
  EXPECT_THAT(owner_policy_checkpoint(host),
              FailsWith(ErrorKind::ContractViolation, "checkpoint is available only in WAL mode"));
  // The refusal is counted as a failure even though no checkpoint was attempted.
  EXPECT_EQ(host.counters().failures, 1u);
  // The capture is still of the rollback kind here, so getting the attachment error shows that
  // this check comes before the WAL mode check.
  host.attached = false;
  EXPECT_THAT(owner_policy_checkpoint(host), FailsWith(ErrorKind::ContractViolation, "SQLite is not attached"));
  host.attached = true;
  host.kind = CheckpointCapture::kWal;
  host.policy.reset();
  EXPECT_THAT(owner_policy_checkpoint(host), FailsWith(ErrorKind::InternalFailure, "policy checkpoint has no runtime"));
}

TEST(ForcedCheckpointTest, RunsOnlyForWritesAndBeginsOnAnIdleConnectionPastTheThreshold) {
  struct Case {
    const char* sql;
    bool read_only;
    std::uint64_t metric;
    bool idle;
    bool inspected, checkpointed;
  };
  // The size and idle checks come first, so the last two rows do not even inspect the statement.
  // After inspection, writes go on to the checkpoint and plain reads do not. The `BEGIN` and
  // savepoint rows are scripted as read-only yet still checkpoint, so they are recognised by their
  // text, with leading spaces and lower case accepted.
  const Case cases[] = {
      {"INSERT INTO t VALUES (1)", false, kForced, true, true, true},
      {"SELECT * FROM t", true, kForced, true, true, false},
      {"BEGIN IMMEDIATE", true, kForced, true, true, true},
      {"  savepoint s1", true, kForced + 1, true, true, true},
      {"INSERT INTO t VALUES (1)", false, kForced - 1, true, false, false},
      {"INSERT INTO t VALUES (1)", false, kForced, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sql << " metric " << c.metric << " idle " << c.idle);
    FakeHost host;
    host.metric = c.metric;
    host.read_only = c.read_only;
    host.autocommit = c.idle;
    ASSERT_THAT(owner_statement_forced_checkpoint(host, c.sql, {}), IsOk());
    std::vector<std::string> expected;
    if (c.inspected) expected.push_back(std::string("inspect ") + c.sql);
    if (c.checkpointed) expected.push_back("checkpoint");
    EXPECT_EQ(host.calls, expected);
    EXPECT_EQ(host.counters().forced_attempts, c.checkpointed ? 1u : 0u);
    EXPECT_EQ(host.counters().completed, c.checkpointed ? 1u : 0u);
    EXPECT_EQ(host.state().generation, c.checkpointed ? 1u : 0u);
  }
}

// A busy database (SQLite code 5) may clear by itself, so the statement is allowed to run and no
// fault is recorded. The attempt and the failure are still counted, and `due` stays set so that a
// later checkpoint can catch up.
TEST(ForcedCheckpointTest, BusyLetsTheStatementRunButIsCounted) {
  FakeHost host;
  host.metric = kForced;
  host.step = base::fail(base::sqlite_error("truncate SQLite WAL checkpoint failed with SQLite code 5: database is locked", 5, 5));
  ASSERT_THAT(owner_statement_forced_checkpoint(host, "DELETE FROM t", {}), IsOk());
  EXPECT_EQ(host.counters().forced_attempts, 1u);
  EXPECT_EQ(host.counters().failures, 1u);
  EXPECT_TRUE(host.state().due);
  EXPECT_FALSE(host.fault.has_value());
}

TEST(ForcedCheckpointTest, OtherFailureFailsTheStatementAndKeepsTheFirstFault) {
  FakeHost host;
  host.metric = kForced;
  // The extended code 266 carries the primary code 10 in its low byte (256 + 10). Both are
  // scripted so the test can check that the detailed code survives on its way to the caller.
  host.step = base::fail(base::sqlite_error("truncate SQLite WAL checkpoint failed with SQLite code 10: disk I/O error", 10, 266));
  auto failed = owner_statement_forced_checkpoint(host, "UPDATE t SET a = \"x\"", {});
  EXPECT_THAT(failed, FailsWith(ErrorKind::Sqlite, "truncate SQLite WAL checkpoint failed with SQLite code 10: disk I/O error"));
  EXPECT_EQ(failed.error().sqlite_extended(), 266);
  // The fault text embeds the statement through the same quoting as `quoted_statement_text`, so
  // the quotes around `x` appear escaped in it.
  EXPECT_EQ(host.fault, "checkpoint failed after preparing \"UPDATE t SET a = \\\"x\\\"\": truncate SQLite WAL "
                        "checkpoint failed with SQLite code 10: disk I/O error");
  const std::string first = *host.fault;
  host.step = base::fail(ErrorKind::Integrity, "second");
  EXPECT_THAT(owner_statement_forced_checkpoint(host, "INSERT", {}), FailsWith(ErrorKind::Integrity, "second"));
  // The second error is returned to its own caller, but the recorded fault keeps the first cause.
  // Both attempts are counted.
  EXPECT_EQ(host.fault, first);
  EXPECT_EQ(host.counters().forced_attempts, 2u);
  EXPECT_EQ(host.counters().failures, 2u);
}

TEST(ForcedCheckpointTest, HostThatDropsPolicyOrConnectionIsAnInternalFailure) {
  FakeHost host;
  host.metric = kForced;
  // The hook removes the policy while the checkpoint runs, so the operation has to look it up
  // again afterwards and cannot rely on what it found at the start.
  host.during_checkpoint = [&host] { host.policy.reset(); };
  EXPECT_THAT(owner_statement_forced_checkpoint(host, "INSERT", {}),
              FailsWith(ErrorKind::InternalFailure, "checkpoint runtime remains attached"));

  FakeHost detached;
  detached.metric = kForced;
  // The step fails as well, yet the lost connection is what gets reported: it takes precedence
  // over the checkpoint's own error.
  detached.step = base::fail(ErrorKind::Integrity, "broken");
  detached.during_checkpoint = [&detached] { detached.attached = false; };
  EXPECT_THAT(owner_statement_forced_checkpoint(detached, "INSERT", {}),
              FailsWith(ErrorKind::InternalFailure, "checkpoint retains connection"));
}

// Both errors come before an attempt is counted, so the generation and all counters stay
// untouched. This differs from soft scheduling, where an unreadable metric counts as a failure. A
// statement that cannot be prepared therefore does not cost a checkpoint.
TEST(ForcedCheckpointTest, MetricAndInspectionFailuresAreReturned) {
  FakeHost host;
  host.metric = base::fail(ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture");
  EXPECT_THAT(owner_statement_forced_checkpoint(host, "INSERT", {}),
              FailsWith(ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture"));
  // Repairs the metric at the threshold so that the second call gets as far as inspecting the
  // statement.
  host.metric = kForced;
  host.read_only = base::fail(ErrorKind::Sqlite, "near \"INSERTT\": syntax error");
  EXPECT_THAT(owner_statement_forced_checkpoint(host, "INSERTT", {}), FailsWith(ErrorKind::Sqlite, "near \"INSERTT\": syntax error"));
  EXPECT_EQ(host.counters(), CheckpointCounters{});
  EXPECT_EQ(host.state().generation, 0u);
}

TEST(ManualCheckpointTest, WithPolicyAdvancesGenerationAndCounts) {
  FakeHost host;
  host.metric = 4096;
  QV_ASSERT_OK_AND_ASSIGN(CheckpointFrames frames, owner_manual_checkpoint(host));
  EXPECT_EQ(frames, (CheckpointFrames{5, 5}));
  EXPECT_THAT(host.calls, ElementsAre("materialize", "wake", "checkpoint", "flush"));
  EXPECT_EQ(host.counters().manual, 1u);
  EXPECT_EQ(host.counters().completed, 1u);
  EXPECT_EQ(host.counters().reclaimed_bytes, 4096u);
  // Counting the manual checkpoint set `due`, and the completion cleared it again because no WAL
  // is left.
  EXPECT_EQ(host.state(), (CheckpointPolicyState{1, false, SoftSubmission::kIdle}));
}

// Without a policy the surrounding calls and their order stay the same; only the counting drops
// out.
TEST(ManualCheckpointTest, WithoutPolicyRunsTheStepOnly) {
  FakeHost host;
  host.policy.reset();
  QV_ASSERT_OK_AND_ASSIGN(CheckpointFrames frames, owner_manual_checkpoint(host));
  EXPECT_EQ(frames, (CheckpointFrames{5, 5}));
  EXPECT_THAT(host.calls, ElementsAre("materialize", "wake", "checkpoint", "flush"));
}

TEST(ManualCheckpointTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&)> setup;
    ErrorKind kind;
    const char* message;
    // The exact calls expected, which show how far the operation got before it refused.
    std::vector<std::string> calls;
  };
  // Once `wake` has succeeded, `flush` runs on every path, including refusals. An ambiguous
  // installation stops before the first call, and a missing capture stops before `wake`, so
  // neither flushes. When checkpoint and flush both fail, the checkpoint error is returned,
  // because it came first.
  const Case cases[] = {
      {"ambiguous", [](FakeHost& h) { h.ambiguous = true; }, ErrorKind::StorageUnavailable,
       "ambiguous local prefetch installation requires close and reopen", {}},
      {"materialize", [](FakeHost& h) { h.materialized = base::fail(ErrorKind::StorageUnavailable, "SQLite attachment requires close and reopen"); },
       ErrorKind::StorageUnavailable, "SQLite attachment requires close and reopen", {"materialize"}},
      {"wake", [](FakeHost& h) { h.wake = base::fail(ErrorKind::StorageUnavailable, "woken"); },
       ErrorKind::StorageUnavailable, "woken", {"materialize", "wake"}},
      {"exact revision", [](FakeHost& h) { h.exact = true; }, ErrorKind::ReadOnlyRevision,
       "exact-revision session cannot mutate local publication state", {"materialize", "wake", "flush"}},
      {"rollback profile", [](FakeHost& h) { h.kind = CheckpointCapture::kRollback; }, ErrorKind::ContractViolation,
       "checkpoint is available only in WAL mode", {"materialize", "wake", "flush"}},
      {"no capture", [](FakeHost& h) { h.kind = CheckpointCapture::kNone; }, ErrorKind::ContractViolation,
       "checkpoint is available only in WAL mode", {"materialize"}},
      {"open transaction", [](FakeHost& h) { h.autocommit = false; }, ErrorKind::ContractViolation,
       "checkpoint requires no open transaction", {"materialize", "wake", "flush"}},
      {"flush after success", [](FakeHost& h) { h.flush = base::fail(ErrorKind::StorageUnavailable, "flushed"); },
       ErrorKind::StorageUnavailable, "flushed", {"materialize", "wake", "checkpoint", "flush"}},
      {"checkpoint and flush fail",
       [](FakeHost& h) {
         h.step = base::fail(ErrorKind::Integrity, "checkpoint broke");
         h.flush = base::fail(ErrorKind::StorageUnavailable, "flushed");
       },
       ErrorKind::Integrity, "checkpoint broke", {"materialize", "wake", "checkpoint", "flush"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    c.setup(host);
    EXPECT_THAT(owner_manual_checkpoint(host), FailsWith(c.kind, c.message));
    EXPECT_EQ(host.calls, c.calls);
    // A manual checkpoint is counted only if the step was reached. Refusals leave the counter at
    // 0, while a failed step or a failed flush after it still counts as 1.
    const bool ran = std::count(c.calls.begin(), c.calls.end(), "checkpoint") > 0;
    EXPECT_EQ(host.counters().manual, ran ? 1u : 0u);
  }
}

// The counter is raised before the step, so an overflow stops the checkpoint from running, but the
// flush that pairs with `wake` still happens.
TEST(ManualCheckpointTest, ManualCounterOverflowSkipsTheCheckpoint) {
  FakeHost host;
  host.counters().manual = kMax;
  EXPECT_THAT(owner_manual_checkpoint(host), FailsWith(ErrorKind::InternalFailure, "checkpoint manual counter overflowed"));
  EXPECT_THAT(host.calls, ElementsAre("materialize", "wake", "flush"));
}

// Invalidation comes before the detach, so a soft job queued as generation 3 is already stale
// against 4 when the connection goes away.
TEST(RebaseResetTest, InvalidatesSoftCheckpointsThenDetaches) {
  FakeHost host;
  host.state() = {3, true, SoftSubmission::kScheduled};
  ASSERT_THAT(owner_reset_checkpoint_for_rebase(host), IsOk());
  EXPECT_EQ(host.state(), (CheckpointPolicyState{4, false, SoftSubmission::kIdle}));
  EXPECT_THAT(host.calls, ElementsAre("detach"));

  host.calls.clear();
  // If the generation cannot advance, old jobs cannot be made stale, so the reset stops and the
  // connection is not detached.
  host.state().generation = kMax;
  EXPECT_THAT(owner_reset_checkpoint_for_rebase(host),
              FailsWith(ErrorKind::InternalFailure, "checkpoint command generation overflowed"));
  EXPECT_TRUE(host.calls.empty());

  // With no policy there is nothing to invalidate, but the detach still runs and its error reaches
  // the caller.
  host.policy.reset();
  host.detached = base::fail(ErrorKind::Sqlite, "close failed");
  EXPECT_THAT(owner_reset_checkpoint_for_rebase(host), FailsWith(ErrorKind::Sqlite, "close failed"));
}

}  // namespace
}  // namespace quorvel::owner

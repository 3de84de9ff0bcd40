// The drive export with real bound sessions: the state and delay after each call
// as the policy's timers and the step's outcomes move them, publication, pull by
// resync, conflicts that wait for the application, deferral while a connection is
// inside a transaction, a held publication settled without the bucket, failures,
// failed allocations and panics turned into outcomes, and concurrent drive calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auto_sync/auto_sync_step.h"
#include "auto_sync/auto_sync_support.h"
#include "base/sync_point.h"
#include "session/connection_test_support.h"
#include "support/allocation_faults.h"
#include "support/remote_memory_bucket.h"

namespace quorvel::auto_sync::test {
namespace {

using session::test::kWalProfile;

constexpr std::uint32_t kUnavailableCode = 7;
constexpr std::uint32_t kInternalFailureCode = 1;

class StepHook {
 public:
  explicit StepHook(std::function<void(std::string_view)> hook) { set_step_hook_for_testing(std::move(hook)); }
  ~StepHook() { set_step_hook_for_testing(nullptr); }
};

void insert(std::uint64_t session, int key) {
  execute_ok(session, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v TEXT)");
  execute_ok(session, "INSERT INTO t (k, v) VALUES (" + std::to_string(key) + ", 'row')");
}

// ---------------------------------------------------------------------------
// The transitions of one session on a host bucket whose calls can be made to fail.

struct Transition {
  enum Action { Status, Drive, Insert, FailHeadReads, ClearFault };
  Action action;
  std::uint64_t elapsed_ms;
  std::uint32_t state;
  bool has_delay;
  std::uint64_t delay;
  std::uint32_t last_outcome;
};

TEST(AutoSyncDriveTest, TransitionsFollowThePolicyAndTheOutcomes) {
  testing::MemoryBucket bucket;
  const auto opened = exchange_abi::test::open_host(bucket);
  ASSERT_THAT(opened.call, Succeeds());
  {
    BoundSession session(opened.handle, kWalProfile, "writer-a");
    using T = Transition;
    const std::vector<Transition> script = {
        {T::Status, 0, kScheduled, true, 0, kNoOutcome},  // due at once after open
        {T::Drive, 0, kIdle, true, 1000, kUnchanged},     // the empty bucket: idle pull interval
        {T::Insert, 0, kScheduled, true, 30, kUnchanged},  // the debounce
        {T::Drive, 10, kScheduled, true, 20, kUnchanged},  // counting down, no step
        {T::Drive, 20, kScheduled, true, 200, kPublished},  // published: active pull interval
        {T::FailHeadReads, 0, kScheduled, true, 200, kPublished},
        {T::Drive, 200, kBackoff, true, 250, kFailure},
        {T::Drive, 100, kBackoff, true, 150, kFailure},  // Backoff counts down too
        {T::Drive, 150, kBackoff, true, 500, kFailure},
        {T::Drive, 500, kBackoff, true, 1000, kFailure},
        {T::Drive, 1000, kBackoff, true, 2000, kFailure},
        {T::Drive, 2000, kBackoff, true, 4000, kFailure},
        {T::Drive, 4000, kBackoff, true, 8000, kFailure},
        {T::Drive, 8000, kBackoff, true, 16000, kFailure},
        {T::Drive, 16000, kBackoff, true, 30000, kFailure},  // capped
        {T::Drive, 30000, kBackoff, true, 30000, kFailure},
        {T::ClearFault, 0, kBackoff, true, 30000, kFailure},
        {T::Drive, 99999, kIdle, true, 1000, kUnchanged},  // recovered; a larger elapsed time starts at once
    };
    for (std::size_t i = 0; i < script.size(); ++i) {
      const Transition& t = script[i];
      SCOPED_TRACE("script line " + std::to_string(i));
      Status s;
      switch (t.action) {
        case T::Drive: s = drive(session.handle(), t.elapsed_ms); break;
        case T::Insert: insert(session.handle(), static_cast<int>(i)); s = status(session.handle()); break;
        case T::FailHeadReads: bucket.fail("head_get", kUnavailableCode, "remote is down"); s = status(session.handle()); break;
        case T::ClearFault: bucket.clear_fault(); s = status(session.handle()); break;
        case T::Status: s = status(session.handle()); break;
      }
      ASSERT_THAT(s.call, Succeeds());
      EXPECT_EQ(s.state, t.state);
      EXPECT_EQ(s.has_delay, t.has_delay);
      EXPECT_EQ(s.delay, t.delay);
      EXPECT_EQ(s.last_outcome, t.last_outcome);
      if (t.last_outcome == kFailure) {
        EXPECT_EQ(s.last_error_code, kUnavailableCode);
        EXPECT_THAT(s.last_error, ::testing::HasSubstr("remote is down"));
      }
    }
    const Status end = status(session.handle());
    EXPECT_EQ(end.consecutive_failures, 0u);
    EXPECT_TRUE(end.last_error.empty());
    // Steps ran on lines 1, 4, 6, 8 to 15 and 17: twelve of them.
    EXPECT_EQ(end.steps_started, 12u);
    EXPECT_EQ(query_integer(session.handle(), "SELECT count(*) FROM t"), 1);
  }
  exchange_abi::test::close_and_release(opened.handle);
}

// ---------------------------------------------------------------------------
// Two writers A and B, each a bound session with an exchange of its own over one
// filesystem bucket.

class TwoBoundWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint64_t* exchange : {&exchange_a_, &exchange_b_}) {
      const auto opened = exchange_abi::test::open_filesystem(bucket_root());
      ASSERT_THAT(opened.call, Succeeds());
      *exchange = opened.handle;
    }
    a_.emplace(exchange_a_, kWalProfile, "writer-a");
    b_.emplace(exchange_b_, kWalProfile, "writer-b");
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    for (const std::uint64_t exchange : {exchange_a_, exchange_b_}) {
      if (exchange != 0) exchange_abi::test::close_and_release(exchange);
    }
  }
  std::string bucket_root() const { return bucket_dir_.path() + "/bucket"; }
  std::uint64_t a() const { return a_->handle(); }
  std::uint64_t b() const { return b_->handle(); }

  void sweep_step_out_of_memory(bool pull);

  // Drives until the step's outcome is reported (the delay counted down at once).
  static Status step(std::uint64_t session) {
    const Status before = status(session);
    return drive(session, before.has_delay ? before.delay : 0);
  }

  quorvel::testing::TempDir bucket_dir_;
  std::uint64_t exchange_a_ = 0;
  std::uint64_t exchange_b_ = 0;
  std::optional<BoundSession> a_;
  std::optional<BoundSession> b_;
};

TEST_F(TwoBoundWriters, AnIdleWriterPullsThePublicationByResync) {
  insert(a(), 1);
  ASSERT_EQ(step(a()).last_outcome, kPublished);
  const Status pulled = step(b());
  ASSERT_THAT(pulled.call, Succeeds());
  EXPECT_EQ(pulled.last_outcome, kPulled) << pulled.last_error;
  EXPECT_EQ(pulled.state, kScheduled);
  EXPECT_EQ(pulled.delay, 200u);
  EXPECT_TRUE(pulled.has_attempt_revision);
  EXPECT_EQ(query_integer(b(), "SELECT count(*) FROM t WHERE k = 1"), 1);
  // Both now stand on the same head: the next steps change nothing.
  EXPECT_EQ(step(b()).last_outcome, kUnchanged);
  EXPECT_EQ(step(a()).last_outcome, kUnchanged);
}

TEST_F(TwoBoundWriters, AConflictWaitsForTheApplicationAndTheRebaseResolvesIt) {
  insert(a(), 1);
  insert(b(), 2);
  ASSERT_EQ(step(a()).last_outcome, kPublished);
  const Status conflict = step(b());
  EXPECT_EQ(conflict.state, kConflict);
  EXPECT_EQ(conflict.last_outcome, kConflicted);
  EXPECT_FALSE(conflict.has_delay);
  EXPECT_TRUE(conflict.has_conflict_revision);
  EXPECT_FALSE(conflict.conflict_reason.empty());
  // No step runs in Conflict, whatever time passes.
  const Status waiting = drive(b(), 1'000'000);
  EXPECT_EQ(waiting.state, kConflict);
  EXPECT_EQ(waiting.steps_started, conflict.steps_started);

  // The application resolves through the rebase exports.
  const auto prepared = session::test::prepare_sync(b());
  ASSERT_THAT(prepared.call, Succeeds());
  const auto lost = exchange_abi::test::execute(exchange_b_, prepared.token);
  ASSERT_THAT(lost.call, Succeeds());
  ASSERT_EQ(lost.outcome.kind, QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1);
  std::uint64_t rebase = 0;
  ASSERT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_prepare_rebase_v1(b(), exchange_b_, prepared.token,
                                                                 lost.outcome.outcome_token, &rebase, error);
              }),
              Succeeds());
  RebaseResultV1 result;
  quorvel_runtime_rebase_result_init_v1(&result);
  ASSERT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_apply_rebase_v1(b(), rebase, &result, sizeof result, error);
              }),
              Succeeds());
  if (result.details.token != 0) session::test::release_buffer(result.details);
  // The WAL bootstrap, B's CREATE TABLE IF NOT EXISTS (A's identical table is
  // already there, so it completes without a commit) and its insert.
  EXPECT_EQ(result.replayed_count, 3u);
  EXPECT_EQ(result.quarantined_count, 0u);
  for (const std::uint64_t token : {rebase}) {
    EXPECT_THAT(call_export([&](ErrorV1* error) { return quorvel_runtime_rebase_release_v1(token, error); }),
                Succeeds());
  }
  session::test::release_outcome(lost.outcome.outcome_token);
  session::test::release_prepared(prepared.token);

  // Out of Conflict: the next step publishes the replayed transaction.
  const Status resumed = status(b());
  EXPECT_EQ(resumed.state, kScheduled);
  EXPECT_EQ(step(b()).last_outcome, kPublished);
  EXPECT_EQ(step(a()).last_outcome, kPulled);
  EXPECT_EQ(query_integer(a(), "SELECT count(*) FROM t"), 2);
}

TEST_F(TwoBoundWriters, ALocalCommitBeforeTheResyncIsReportedAsAConflict) {
  insert(a(), 1);
  ASSERT_EQ(step(a()).last_outcome, kPublished);
  // The commit lands after the step decided to resync, before it leases the runtime.
  StepHook hook([&](std::string_view point) {
    if (point == "before lease") insert(b(), 2);
  });
  const Status conflict = step(b());
  EXPECT_EQ(conflict.state, kConflict);
  EXPECT_EQ(conflict.conflict_reason, "remote advanced while local changes were pending");
  EXPECT_TRUE(conflict.has_conflict_revision);
  EXPECT_EQ(query_integer(b(), "SELECT count(*) FROM t"), 1);  // only its own row: nothing was pulled
}

TEST_F(TwoBoundWriters, AConnectionInsideATransactionDefersTheStep) {
  insert(b(), 1);
  ASSERT_EQ(step(b()).last_outcome, kPublished);
  ASSERT_EQ(step(a()).last_outcome, kPulled);
  const std::uint64_t connection = session::test::connect(b(), kWalProfile);
  session::test::connection_execute_ok(connection, "BEGIN");
  session::test::connection_execute_ok(connection, "INSERT INTO t (k, v) VALUES (5, 'open')");
  insert(a(), 3);
  ASSERT_EQ(step(a()).last_outcome, kPublished);
  const Status deferred = step(b());
  EXPECT_EQ(deferred.last_outcome, kDeferred) << deferred.last_error;
  EXPECT_EQ(deferred.state, kScheduled);
  EXPECT_EQ(deferred.delay, 30u);
  session::test::connection_execute_ok(connection, "COMMIT");
  EXPECT_THAT(session::test::close_connection(connection), Succeeds());
  EXPECT_THAT(session::test::release_connection(connection), Succeeds());
  // Now with a local commit and a moved remote: the exchange reports the conflict.
  EXPECT_EQ(step(b()).state, kConflict);
}

TEST_F(TwoBoundWriters, AHeldPublicationIsSettledWithoutTheBucket) {
  insert(a(), 1);
  const auto prepared = session::test::prepare_sync(a());
  ASSERT_THAT(prepared.call, Succeeds());
  const auto executed = exchange_abi::test::execute(exchange_a_, prepared.token);
  ASSERT_EQ(executed.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  const std::uint64_t connection = session::test::connect(a(), kWalProfile);
  session::test::connection_execute_ok(connection, "BEGIN");
  session::test::connection_execute_ok(connection, "SELECT count(*) FROM t");
  // The application cannot run while the connection is inside its transaction: the
  // session keeps the outcome.
  EXPECT_NE(session::test::apply_sync(a(), executed.outcome.outcome_token).call.returned, 0u);
  session::test::connection_execute_ok(connection, "COMMIT");
  const BucketCounterSnapshotV1 before = exchange_abi::test::bucket_counters(exchange_a_);
  const Status settled = step(a());
  EXPECT_EQ(settled.last_outcome, kPublished) << settled.last_error;
  const BucketCounterSnapshotV1 after = exchange_abi::test::bucket_counters(exchange_a_);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "the step contacted the bucket";
  EXPECT_EQ(session::test::read_branch_status(a()).pending_transactions, 0u);
  EXPECT_THAT(session::test::close_connection(connection), Succeeds());
  EXPECT_THAT(session::test::release_connection(connection), Succeeds());
  session::test::release_outcome(executed.outcome.outcome_token);
  session::test::release_prepared(prepared.token);
}

TEST_F(TwoBoundWriters, APanicInsideTheStepEndsInFailed) {
  StepHook hook([](std::string_view point) {
    if (point == "start") throw std::runtime_error("boom");
  });
  const Status failed = drive(a(), 0);
  ASSERT_THAT(failed.call, Succeeds());
  EXPECT_EQ(failed.state, kFailed);
  EXPECT_EQ(failed.last_error_code, kInternalFailureCode);
  EXPECT_EQ(failed.last_error, "automatic synchronization panicked");
  EXPECT_FALSE(failed.has_delay);
  EXPECT_EQ(drive(a(), 1'000'000).steps_started, failed.steps_started);  // Failed never steps
}

// The allocations a sweep fails in turn: the first 32 and then a spread of the later
// ones; with QV_LONG_TESTS=1 the first 256 and a denser spread. (Every later one
// would cost a publication each, and the bucket's history grows with every one.)
std::uint64_t next_allocation_to_fail(std::uint64_t nth) {
  const char* long_tests = std::getenv("QV_LONG_TESTS");
  const bool thorough = long_tests != nullptr && std::string(long_tests) == "1";
  if (nth < (thorough ? 256u : 32u)) return nth + 1;
  return nth + nth / (thorough ? 32 : 8);
}

// Each allocation of one step fails once in turn, for a step that publishes A's new
// commit (`pull` false) or one that pulls it into B by resync: the step ends as a
// retryable out-of-memory failure (or the drive call itself fails for want of
// memory), automatic sync stays alive, and the next drive without the fault
// completes it.
void TwoBoundWriters::sweep_step_out_of_memory(bool pull) {
  const std::uint64_t stepped = pull ? b() : a();
  for (std::uint64_t nth = 1;; nth = next_allocation_to_fail(nth)) {
    SCOPED_TRACE(nth);
    ASSERT_LT(nth, 1'000'000u) << "the step never stopped allocating";
    insert(a(), static_cast<int>(nth) + (pull ? 1'000'000 : 0));
    if (pull) {
      ASSERT_EQ(step(a()).last_outcome, kPublished);
    }
    const Status before = status(stepped);
    ASSERT_TRUE(before.state == kScheduled || before.state == kBackoff || before.state == kIdle) << before.state;
    bool fired = false;
    AutoSyncStatusV1 record{};
    const CallOutcome call = call_export([&](ErrorV1* error) {
      quorvel::testing::FailingAllocation fault(nth);
      const std::uint32_t code =
          quorvel_runtime_session_drive_auto_sync_v1(stepped, before.delay, &record, sizeof record, error);
      fired = fault.fired();
      return code;
    });
    const Status driven = read_status_record(call, record);
    if (call.returned != 0) {
      EXPECT_EQ(call.message, base::kOutOfMemoryMessage);
    } else if (driven.last_outcome == kFailure) {
      EXPECT_EQ(driven.state, kBackoff);
      EXPECT_EQ(driven.last_error_code, kInternalFailureCode);
      EXPECT_EQ(driven.last_error, base::kOutOfMemoryMessage);
    }
    const Status after = status(stepped);
    ASSERT_THAT(after.call, Succeeds());
    ASSERT_NE(after.state, kFailed) << after.last_error;
    ASSERT_NE(after.state, kSynchronizing);
    const Status clean = step(stepped);
    ASSERT_THAT(clean.call, Succeeds());
    // Unchanged when the faulted call had completed the step before it failed.
    ASSERT_TRUE(clean.last_outcome == (pull ? kPulled : kPublished) || clean.last_outcome == kUnchanged)
        << clean.last_outcome << " " << clean.last_error;
    if (pull) {
      ASSERT_EQ(query_integer(b(), "SELECT count(*) FROM t"), query_integer(a(), "SELECT count(*) FROM t"));
    } else {
      ASSERT_EQ(session::test::read_branch_status(a()).pending_transactions, 0u);
    }
    if (!fired) break;
  }
}

// Each allocation of the first bucket put of a publishing step fails once in turn,
// on the write worker that makes it: the step ends as a retryable out-of-memory
// failure (never "bucket immutable put panicked", never Failed) or publishes, and
// the next drive publishes. (The other-threads mode of the test allocator would
// also reach the sessions' owner threads.)
TEST_F(TwoBoundWriters, APublishingStepWhosePutRunsOutOfMemoryIsRetriedAndPublishesLater) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  static std::atomic<std::uint64_t> fail_at{0};
  static std::atomic<bool> fired{false};
  static thread_local std::optional<quorvel::testing::FailingAllocation> fault;
  base::SyncPoints& points = base::SyncPoints::instance();
  points.set_callback("ImmutableWritePool::worker:before-put", [] {
    // The first put of the step only.
    if (const std::uint64_t nth = fail_at.exchange(0); nth != 0) fault.emplace(nth);
  });
  points.set_callback("ImmutableWritePool::worker:after-put", [] {
    if (!fault) return;
    if (fault->fired()) fired = true;
    fault.reset();
  });
  points.enable();
  std::uint64_t rounds = 0;
  for (std::uint64_t nth = 1;; nth = next_allocation_to_fail(nth)) {
    SCOPED_TRACE(nth);
    ASSERT_LT(nth, 1'000'000u) << "the put never stopped allocating";
    ++rounds;
    insert(a(), static_cast<int>(nth) + 2'000'000);
    fired = false;
    fail_at = nth;
    const Status driven = step(a());
    fail_at = 0;
    ASSERT_THAT(driven.call, Succeeds());
    if (driven.last_outcome == kFailure) {
      EXPECT_EQ(driven.state, kBackoff);
      EXPECT_EQ(driven.last_error_code, kInternalFailureCode);
      EXPECT_EQ(driven.last_error, base::kOutOfMemoryMessage);
    } else {
      EXPECT_EQ(driven.last_outcome, kPublished) << driven.last_error;
    }
    ASSERT_NE(driven.state, kFailed) << driven.last_error;
    const Status clean = step(a());
    ASSERT_THAT(clean.call, Succeeds());
    ASSERT_TRUE(clean.last_outcome == kPublished || clean.last_outcome == kUnchanged)
        << clean.last_outcome << " " << clean.last_error;
    ASSERT_EQ(session::test::read_branch_status(a()).pending_transactions, 0u);
    if (!fired) break;
  }
  points.reset();
  EXPECT_GT(rounds, 1u);  // the put allocates: some rounds did fail it
  EXPECT_EQ(step(b()).last_outcome, kPulled);
  EXPECT_EQ(query_integer(b(), "SELECT count(*) FROM t"), query_integer(a(), "SELECT count(*) FROM t"));
}

TEST_F(TwoBoundWriters, APublishingStepThatRunsOutOfMemoryIsRetriedAndPublishesLater) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  sweep_step_out_of_memory(false);
  // The other writer sees every commit.
  EXPECT_EQ(step(b()).last_outcome, kPulled);
  EXPECT_EQ(query_integer(b(), "SELECT count(*) FROM t"), query_integer(a(), "SELECT count(*) FROM t"));
}

TEST_F(TwoBoundWriters, APullingStepThatRunsOutOfMemoryIsRetriedAndPullsLater) {
  if (!quorvel::testing::allocation_faults_available()) GTEST_SKIP() << "needs the failing test allocator";
  sweep_step_out_of_memory(true);
}

// A failed allocation while the session's connections are settled for the rebase,
// before it begins: the connections are restored as for a failed begin, and the
// next step pulls.
TEST_F(TwoBoundWriters, AFailedAllocationBeforeTheRebaseBeginsLeavesTheConnectionsUsable) {
  insert(b(), 1);
  ASSERT_EQ(step(b()).last_outcome, kPublished);
  ASSERT_EQ(step(a()).last_outcome, kPulled);
  insert(a(), 2);
  ASSERT_EQ(step(a()).last_outcome, kPublished);
  base::SyncPoints& points = base::SyncPoints::instance();
  points.set_callback("rebase_application:before-begin", [] { throw std::bad_alloc(); });
  points.enable();
  const Status failed = step(b());
  points.reset();
  ASSERT_THAT(failed.call, Succeeds());
  EXPECT_EQ(failed.last_outcome, kFailure);
  EXPECT_EQ(failed.last_error, base::kOutOfMemoryMessage);
  const Status pulled = step(b());
  EXPECT_EQ(pulled.last_outcome, kPulled) << pulled.last_error;
  EXPECT_EQ(query_integer(b(), "SELECT count(*) FROM t"), 2);
}

TEST_F(TwoBoundWriters, OnlyOneOfTwoConcurrentDriveCallsRunsAStep) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  StepHook hook([&](std::string_view point) {
    if (point != "start") return;
    entered.set_value();
    released.wait();
  });
  std::future<Status> first = std::async(std::launch::async, [&] { return drive(a(), 0); });
  entered.get_future().wait();
  const Status second = drive(a(), 0);
  EXPECT_EQ(second.state, kSynchronizing);
  release.set_value();
  const Status finished = first.get();
  EXPECT_EQ(finished.state, kIdle);
  EXPECT_EQ(finished.steps_started, 1u);
}

// Sessions on which a drive call only reports.
TEST(AutoSyncDriveReportOnly, ManualAndExactRevisionSessionsNeverStep) {
  quorvel::testing::TempDir bucket_dir;
  const auto opened = exchange_abi::test::open_filesystem(bucket_dir.path() + "/bucket");
  ASSERT_THAT(opened.call, Succeeds());
  {
    BoundSession writer(opened.handle, kWalProfile, "writer");
    insert(writer.handle(), 1);
    ASSERT_EQ(drive(writer.handle(), 30).last_outcome, kPublished);
    const BranchStatusV1 branch = session::test::read_branch_status(writer.handle());
    BoundSession exact(opened.handle, kWalProfile, "reader",
                       session::test::exact_revision_options(session::test::raw_digest(branch.base_revision)));
    const Status reader = drive(exact.handle(), 1000);
    ASSERT_THAT(reader.call, Succeeds());
    EXPECT_EQ(reader.state, kUnbound);
    EXPECT_FALSE(reader.has_delay);
    EXPECT_EQ(reader.steps_started, 0u);

    SyncPolicyV1 manual;
    quorvel_runtime_sync_policy_init_v1(&manual);
    manual.mode = QUORVEL_SYNC_MODE_MANUAL_V1;
    ASSERT_THAT(set_policy(writer.handle(), manual), Succeeds());
    insert(writer.handle(), 2);
    const Status paused = drive(writer.handle(), 1'000'000);
    EXPECT_EQ(paused.state, kManual);
    EXPECT_FALSE(paused.has_delay);
    EXPECT_EQ(session::test::read_branch_status(writer.handle()).pending_transactions, 1u);
  }
  exchange_abi::test::close_and_release(opened.handle);
}

TEST(AutoSyncDriveReportOnly, OutputAndHandleChecks) {
  AutoSyncStatusV1 record{};
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_drive_auto_sync_v1(1, 0, nullptr, sizeof record, error);
              }),
              FailsWithCode(18u, "automatic-sync status output is null"));
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_drive_auto_sync_v1(1, 0, &record, sizeof record - 8, error);
              }),
              FailsWithCode(18u, "automatic-sync status output has the wrong structure size"));
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_drive_auto_sync_v1(0, 0, &record, sizeof record, error);
              }),
              FailsWithCode(18u, "session handle must be nonzero"));
}

}  // namespace
}  // namespace quorvel::auto_sync::test

/*
 * Checks what statement calls on a connection owner report, and what they leave behind. Statements
 * run on the connection owner while their commits appear in the database owner's outbox, so many
 * tests read the outbox length first and compare its growth with the local_commit_created flag.
 * Other tests cover inspections that must not run their SQL, refusals on recursive, closed or
 * stopped owners, and many threads sharing one connection. The session's call guard should count
 * no active calls once they have returned, and the last test drives its drain step by step through
 * sync points.
 */
#include "owner/owner_statement_calls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync_point.h"
#include "owner/owner_branch_operations.h"
#include "owner_session_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::OwnerSession;
using test::decoded;
using values::EngineProfile;
using test::no_bindings;

// Returns -1 when the call failed or did not give exactly one row, a value none of the callers
// expects. Decoding finishes the rows writer inside the execution, so a result can be read this
// way only once, and its other fields should be checked before it is moved in here.
std::int64_t single_integer(base::Result<StatementExecution> execution) {
  EXPECT_THAT(execution, IsOk());
  if (!execution) return -1;
  const values::SqlRows rows = decoded(execution->rows);
  if (rows.rows.size() != 1) return -1;
  return std::get<std::int64_t>(rows.rows[0][0].value);
}

// A commit counts as the statement's when the outbox grew by more than the attachment commits made
// meanwhile. With {0, 3, 0, 2} the growth is 3 and attaching explains 2, so one is left and the
// answer is true; with {0, 2, 0, 2} nothing is left. In {0, 1, 4, 4} the earlier attachment
// commits cancel out, since only their difference matters.
TEST(LocalCommitCreatedTest, ComparesOutboxGrowthWithAttachmentCommits) {
  struct Case {
    std::uint64_t before, after, commits_before, commits_now;
    bool created;
  };
  const Case cases[] = {
      {0, 1, 0, 0, true},  {3, 3, 0, 0, false}, {0, 2, 0, 2, false}, {0, 3, 0, 2, true},
      {5, 2, 0, 0, false},  // the outbox shrank (a publication): nothing created
      {0, 1, 4, 4, true},
      // A count that went down (a later attachment) attributes nothing to attaching,
      // instead of wrapping around and hiding the statement's commit.
      {0, 1, 5, 2, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(local_commit_created(c.before, c.after, c.commits_before, c.commits_now), c.created)
        << c.before << " " << c.after << " " << c.commits_before << " " << c.commits_now;
}

class OwnerStatementCallsTest : public ::testing::TestWithParam<EngineProfile> {};

TEST_P(OwnerStatementCallsTest, ExecuteTellsWhetherALocalCommitWasMade) {
  OwnerSession session(GetParam());
  // Deferring leaves the attachment to the first statement, which is the case where its commits
  // could be mistaken for the statement's.
  SpawnedConnectionOwner spawned = session.spawn(/*defer=*/true);
  ASSERT_NE(spawned.owner, nullptr);
  ConnectionOwner& owner = *spawned.owner;

  // The first call materializes; attaching a WAL database writes its configuration
  // as local commits of its own, which do not count as the statement's.
  auto first = owner_submit_statement_execute(owner, "SELECT 1", no_bindings());
  ASSERT_THAT(first, IsOk());
  EXPECT_FALSE(first->local_commit_created);
  // Baseline for the rest of the test: it holds whatever attaching wrote, so later checks need not
  // know how many commits that was.
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t attached, owner_submit_outbox_length(session.database_owner()));
  // The observation is pending exactly when attaching left commits in the outbox, so it is
  // expected under WAL and not under rollback.
  EXPECT_EQ(spawned.initialization_observation->pending(), attached > 0);
  if (session.wal()) {
    EXPECT_GT(attached, 0u);
  } else {
    EXPECT_EQ(attached, 0u);
  }

  auto created = owner_submit_statement_execute(owner, "CREATE TABLE t(x INTEGER)", no_bindings());
  ASSERT_THAT(created, IsOk());
  EXPECT_TRUE(created->local_commit_created);
  auto bound = values::SqlBindings::positional({values::SqlValue::integer(42)});
  auto inserted = owner_submit_statement_execute(owner, "INSERT INTO t VALUES (?1)", std::move(bound));
  ASSERT_THAT(inserted, IsOk());
  EXPECT_TRUE(inserted->local_commit_created);
  auto selected = owner_submit_statement_execute(owner, "SELECT x FROM t", no_bindings());
  ASSERT_THAT(selected, IsOk());
  EXPECT_FALSE(selected->local_commit_created);
  // Comes after the flag check because the move gives up the result.
  EXPECT_EQ(single_integer(std::move(selected)), 42);
  // CREATE TABLE and INSERT add one entry each, the two SELECTs none.
  EXPECT_THAT(owner_submit_outbox_length(session.database_owner()), ::testing::Optional(attached + 2));

  // A statement error comes back unchanged and commits nothing.
  auto failed = owner_submit_statement_execute(owner, "INSERT INTO missing VALUES (1)", no_bindings());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, ErrorKind::Sqlite);
  EXPECT_THAT(owner_submit_outbox_length(session.database_owner()), ::testing::Optional(attached + 2));
}

TEST_P(OwnerStatementCallsTest, InspectionsPrepareWithoutRunning) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  ConnectionOwner& owner = *spawned.owner;
  ASSERT_THAT(owner_submit_statement_execute(owner, "CREATE TABLE t(a INTEGER, b TEXT)", no_bindings()), IsOk());
  // Read after the table exists, so any growth seen at the end could only come from the
  // inspections or the final count.
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t outbox, owner_submit_outbox_length(session.database_owner()));

  auto info = owner_submit_statement_info(owner, "INSERT INTO t VALUES (?1, ?2)");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->parameter_count, 2u);
  EXPECT_FALSE(info->readonly);
  auto metadata = owner_submit_statement_metadata(owner, "SELECT a, b FROM t");
  ASSERT_THAT(metadata, IsOk());
  EXPECT_THAT(metadata->columns.columns, ::testing::ElementsAre("a", "b"));
  EXPECT_TRUE(metadata->readonly);
  EXPECT_THAT(owner_submit_statement_readonly(owner, "DELETE FROM t"), ::testing::Optional(false));
  EXPECT_THAT(owner_submit_statement_readonly(owner, "SELECT * FROM t"), ::testing::Optional(true));
  EXPECT_THAT(owner_submit_statement_pragma(owner, "SELECT 1"), ::testing::Optional(std::nullopt));
  auto pragma = owner_submit_statement_pragma(owner, "PRAGMA user_version");
  ASSERT_THAT(pragma, IsOk());
  ASSERT_TRUE(pragma->has_value());
  EXPECT_EQ((*pragma)->name, "user_version");
  EXPECT_FALSE((*pragma)->has_value);
  // Nothing ran: the table is empty and the outbox unchanged.
  EXPECT_EQ(single_integer(owner_submit_statement_execute(owner, "SELECT count(*) FROM t", no_bindings())), 0);
  EXPECT_THAT(owner_submit_outbox_length(session.database_owner()), ::testing::Optional(outbox));
}

TEST_P(OwnerStatementCallsTest, RefusalsLeaveTheGuardCountAsItWas) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  ConnectionOwner& owner = *spawned.owner;
  // The lambda already runs as a call on this owner, so an inner call that waited for the same
  // owner would wait for itself. It is refused instead, and the error travels back through the
  // outer call.
  auto nested = connection_owner_call(owner, [&](ConnectionState&) {
    return owner_submit_statement_execute(owner, "SELECT 1", values::SqlBindings::positional());
  });
  EXPECT_THAT(nested, FailsWith(ErrorKind::ContractViolation, "recursive local-owner entry is refused"));
  // Both the outer call and the refused inner one have given back their count.
  EXPECT_EQ(session.guard()->active_calls(), 0u);

  ASSERT_THAT(close_connection_runtime(owner), IsOk());
  EXPECT_THAT(owner_submit_statement_execute(owner, "SELECT 1", no_bindings()),
              FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  EXPECT_THAT(owner_submit_statement_info(owner, "SELECT 1"),
              FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  EXPECT_EQ(session.guard()->active_calls(), 0u);
}

TEST_P(OwnerStatementCallsTest, AClosedBranchStopsTheExecuteBeforeTheStatement) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  ASSERT_THAT(owner_submit_statement_execute(*spawned.owner, "CREATE TABLE t(x INTEGER)", no_bindings()), IsOk());
  // Closes only the branch, as a job on the database owner, which itself keeps running. That is
  // why the next error names the branch and the later one, after close(), names the owner.
  ASSERT_THAT(session.database_owner()->run(Lane::kCaller,
                                            [](DatabaseOwnerState& state) { return database_owner_close_branch(state); }),
              IsOk());
  EXPECT_THAT(owner_submit_statement_execute(*spawned.owner, "INSERT INTO t VALUES (1)", no_bindings()),
              FailsWith(ErrorKind::StorageUnavailable, "local branch is closed"));
  ASSERT_THAT(session.database_owner()->close(), IsOk());
  // The connection owner was not closed here; the error comes from the database owner that the
  // execute depends on.
  EXPECT_THAT(owner_submit_statement_execute(*spawned.owner, "INSERT INTO t VALUES (1)", no_bindings()),
              FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
}

// Callers on many threads share one connection owner: their statements run one at
// a time, each a local commit of its own.
TEST_P(OwnerStatementCallsTest, ManyCallersShareOneConnection) {
  constexpr int kThreads = 8;
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  ASSERT_THAT(owner_submit_statement_execute(*spawned.owner, "CREATE TABLE t(x INTEGER)", no_bindings()), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t before, owner_submit_outbox_length(session.database_owner()));
  // Atomic because the caller threads raise it concurrently.
  std::atomic<int> created{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, since the loop changes it while the threads run. The rest is
    // captured by reference and stays valid because the threads are joined below.
    callers.emplace_back([&, i] {
      auto bindings = values::SqlBindings::positional({values::SqlValue::integer(i)});
      auto result = owner_submit_statement_execute(*spawned.owner, "INSERT INTO t VALUES (?1)", std::move(bindings));
      EXPECT_THAT(result, IsOk());
      if (result && result->local_commit_created) ++created;
    });
  }
  for (auto& caller : callers) caller.join();
  // With 8 callers, 8 flags, 8 rows and 8 new outbox entries must agree. A call that claimed a
  // neighbour's commit, or missed its own, would break the match.
  EXPECT_EQ(created.load(), kThreads);
  EXPECT_EQ(single_integer(owner_submit_statement_execute(*spawned.owner, "SELECT count(*) FROM t", no_bindings())),
            kThreads);
  EXPECT_THAT(owner_submit_outbox_length(session.database_owner()),
              ::testing::Optional(before + static_cast<std::uint64_t>(kThreads)));
  EXPECT_EQ(session.guard()->active_calls(), 0u);
}

// Covers the parameterized suite only; the plain TEST cases in this file run once.
INSTANTIATE_TEST_SUITE_P(Profiles, OwnerStatementCallsTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_test_name);

}  // namespace
}  // namespace quorvel::owner

namespace quorvel::owner {
namespace {

// A drain waits for the statement call in flight; a call that arrives during the
// drain waits until it is over. Forced with sync points, no sleeps.
TEST(SessionCallGuardTest, DrainWaitsForCallsInFlightAndHoldsNewOnes) {
  test::OwnerSession session(values::EngineProfile::RollbackV1);
  SpawnedConnectionOwner spawned = session.spawn(/*defer=*/true);
  ASSERT_NE(spawned.owner, nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  // All four flags are guarded by the mutex and, once set, stay set.
  bool started = false, drain_waiting = false, entry_waiting = false, drained = false;
  auto signal = [&](bool& flag) {
    std::lock_guard lock(mutex);
    flag = true;
    changed.notify_all();
  };
  // Testing the flag under the lock means a signal sent before the wait began is not lost.
  auto await = [&](bool& flag) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return flag; });
  };
  base::SyncPoints::instance().set_callback("SessionCallGuard::drain:waiting", [&] { signal(drain_waiting); });
  base::SyncPoints::instance().set_callback("SessionCallGuard::enter:waiting", [&] { signal(entry_waiting); });
  base::SyncPoints::instance().enable();

  // Holds a call open on the owner until the drain reports that it is waiting, then reads the flag
  // under the lock because the drainer thread writes it.
  std::thread in_flight([&] {
    auto seen = connection_owner_call(*spawned.owner, [&](ConnectionState&) -> base::Result<bool> {
      signal(started);
      await(drain_waiting);
      std::lock_guard lock(mutex);
      return drained;  // the drain cannot have finished while this call runs
    });
    EXPECT_THAT(seen, ::testing::Optional(false));
  });
  // The drain must start only once the call is in flight, or it would have nothing to wait for.
  await(started);
  std::thread drainer([&] {
    session.guard()->begin_drain();
    signal(drained);
  });
  // begin_drain() has returned here, but the drain stays in force until end_drain(), so the late
  // call below finds it active.
  await(drained);
  in_flight.join();
  drainer.join();

  std::thread late([&] {
    EXPECT_THAT(owner_submit_statement_execute(*spawned.owner, "SELECT 1", values::SqlBindings::positional()),
                quorvel::testing::IsOk());
  });
  await(entry_waiting);
  // Checked while the late call is held at the entry: a waiting call does not count as active.
  EXPECT_EQ(session.guard()->active_calls(), 0u);
  // Lets the held call go on; without this the join below would never return.
  session.guard()->end_drain();
  late.join();
  // The callbacks refer to locals of this test, so they are removed before those go out of scope.
  base::SyncPoints::instance().reset();
  EXPECT_EQ(session.guard()->active_calls(), 0u);
}

}  // namespace
}  // namespace quorvel::owner

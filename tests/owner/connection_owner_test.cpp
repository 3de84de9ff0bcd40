/*
 * Checks a connection owner: a dedicated thread that holds one SQLite connection's state and runs
 * submitted jobs against it. A test builds a session, spawns owners from it, sends statements or
 * lambdas that run on the owner's thread, and compares the returned results. The session supplies
 * two shared pieces: a database owner that keeps the branch the connections commit to, and a call
 * guard that counts calls in progress. Several tests cover how an owner ends, be it by close,
 * through its slot, or by an exception in a job.
 */
#include "owner/connection_owner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "owner/owner_branch_operations.h"
#include "owner/owner_statement_calls.h"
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

class ConnectionOwnerTest : public ::testing::TestWithParam<EngineProfile> {};

TEST_P(ConnectionOwnerTest, SpawnMaterializesOnItsOwnNamedThread) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  ASSERT_NE(spawned.initialization_observation, nullptr);
  auto seen = connection_owner_call(*spawned.owner, [](ConnectionState& state) -> base::Result<std::string> {
    // Linux limits a thread name to 15 characters plus the terminating NUL, hence 16 bytes.
    // "quorvel_runtime" is exactly 15 characters, so the kernel shows just that much of
    // "quorvel_runtime-connection-owner", while current_thread_name() returns the full text.
    char kernel_name[16] = {};
    pthread_getname_np(pthread_self(), kernel_name, sizeof kernel_name);
    const bool attached = state.attachment.state() == MaterializationState::materialized;
    return std::string(current_thread_name()) + "|" + kernel_name + "|" + (attached ? "attached" : "pending");
  });
  EXPECT_THAT(seen, ::testing::Optional(std::string("quorvel_runtime-connection-owner|quorvel_runtime|attached")));
  EXPECT_THAT(owner_writable_check(*spawned.owner), ::testing::Optional(true));
  EXPECT_THAT(owner_transaction_state(*spawned.owner), ::testing::Optional(false));
  EXPECT_THAT(owner_barrier(*spawned.owner), IsOk());
  EXPECT_THAT(owner_local_sync_ready(*spawned.owner), IsOk());
  // Only a writable WAL connection gets a checkpoint policy.
  auto has_policy = connection_owner_call(*spawned.owner, [](ConnectionState& state) -> base::Result<bool> {
    // The job reduces the pointer to a bool, so nothing owned by the connection state leaves the
    // owner's thread.
    return state.checkpoint_policy() != nullptr;
  });
  EXPECT_THAT(has_policy, ::testing::Optional(session.wal()));
}

TEST_P(ConnectionOwnerTest, DeferredAttachmentWaitsForTheFirstSqliteJob) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn(/*defer=*/true);
  ASSERT_NE(spawned.owner, nullptr);
  // Neither read materializes.
  EXPECT_THAT(owner_transaction_state(*spawned.owner), ::testing::Optional(false));
  EXPECT_THAT(owner_writable_check(*spawned.owner), ::testing::Optional(false));
  // Asking for the last insert needs the SQLite connection, so this call materializes the
  // attachment; that is why the same writable check gives false before it and true after it.
  EXPECT_THAT(owner_last_insert(*spawned.owner), ::testing::Optional(LastInsert{}));
  EXPECT_THAT(owner_writable_check(*spawned.owner), ::testing::Optional(true));

  ASSERT_THAT(owner_submit_statement_execute(*spawned.owner, "CREATE TABLE t(x INTEGER)", no_bindings()), IsOk());
  ASSERT_THAT(owner_submit_statement_execute(*spawned.owner, "INSERT INTO t VALUES (7)", no_bindings()), IsOk());
  auto last = owner_last_insert(*spawned.owner);
  ASSERT_THAT(last, IsOk());
  EXPECT_TRUE(last->present);
  // x is a plain INTEGER column, not the primary key, so the inserted 7 does not become the rowid;
  // the first row of a new table gets rowid 1.
  EXPECT_EQ(last->rowid, 1);
  // BEGIN turns autocommit off, which flips the transaction state to true and makes the sync check
  // refuse until the transaction ends.
  ASSERT_THAT(owner_submit_statement_execute(*spawned.owner, "BEGIN", no_bindings()), IsOk());
  EXPECT_THAT(owner_transaction_state(*spawned.owner), ::testing::Optional(true));
  EXPECT_THAT(owner_local_sync_ready(*spawned.owner),
              FailsWith(ErrorKind::ContractViolation, "local synchronization requires SQLite autocommit mode"));
  ASSERT_THAT(owner_submit_statement_execute(*spawned.owner, "ROLLBACK", no_bindings()), IsOk());
}

TEST_P(ConnectionOwnerTest, OwnedBusyTimeoutIsSetOnce) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn(/*defer=*/true);
  ASSERT_NE(spawned.owner, nullptr);
  EXPECT_THAT(owner_initialize_busy_timeout(*spawned.owner, 250), IsOk());
  // Repeating the stored value is accepted; a different one, 500 against 250, is refused and
  // leaves the first in place.
  EXPECT_THAT(owner_initialize_busy_timeout(*spawned.owner, 250), IsOk());
  EXPECT_THAT(owner_initialize_busy_timeout(*spawned.owner, 500),
              FailsWith(ErrorKind::ContractViolation, "connection already has a different owned busy timeout"));
  auto kept = connection_owner_call(*spawned.owner, [](ConnectionState& state) -> base::Result<std::uint32_t> {
    // A timeout that was stored but not applied would yield 0 here, so the expected 250 confirms
    // both the flag and the value.
    if (!state.attachment.busy_timeout_applied) return std::uint32_t{0};
    return *state.attachment.busy_timeout;
  });
  EXPECT_THAT(kept, ::testing::Optional(250u));
}

TEST(BusyTimeoutTest, AtMostOneDay) {
  EXPECT_THAT(busy_timeout_exceeds_one_day_error(0), ::testing::Optional(0u));
  // One day is 24 * 60 * 60 * 1000 = 86,400,000 milliseconds. The limit is inclusive: that value
  // is returned as accepted, and one millisecond more fails.
  EXPECT_THAT(busy_timeout_exceeds_one_day_error(86'400'000), ::testing::Optional(86'400'000u));
  EXPECT_THAT(busy_timeout_exceeds_one_day_error(86'400'001),
              FailsWith(ErrorKind::ContractViolation, "owned busy timeout exceeds one day"));
}

TEST_P(ConnectionOwnerTest, AFailedMaterializationIsTheSpawnsError) {
  OwnerSession session(GetParam());
  // With the database owner closed, a new connection cannot reach the branch. The spawn below
  // waits for its materialization and returns that refusal as its own error.
  ASSERT_THAT(session.database_owner()->close(), IsOk());
  EXPECT_THAT(spawn_connection_owner(session.connection()),
              FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
}

TEST_P(ConnectionOwnerTest, EachConnectionHasItsOwnOwnerOverOneBranch) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner first = session.spawn();
  SpawnedConnectionOwner second = session.spawn();
  ASSERT_NE(first.owner, nullptr);
  ASSERT_NE(second.owner, nullptr);
  // Reads the identity inside a job, so the number belongs to the owner's thread and not to the
  // test's.
  auto thread_of = [](ConnectionOwner& owner) {
    return connection_owner_call(owner, [](ConnectionState&) -> base::Result<std::uint64_t> {
      return current_thread_identity();
    });
  };
  auto a = thread_of(*first.owner);
  auto b = thread_of(*second.owner);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_NE(*a, *b);

  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t before, owner_submit_outbox_length(session.database_owner()));
  ASSERT_THAT(owner_submit_statement_execute(*first.owner, "CREATE TABLE t(x INTEGER)", no_bindings()), IsOk());
  // Outside BEGIN, a statement is its own transaction: CREATE TABLE is one commit and this INSERT
  // is another, although it writes two rows. The outbox therefore grows by 2, not 3.
  ASSERT_THAT(owner_submit_statement_execute(*first.owner, "INSERT INTO t VALUES (1), (2)", no_bindings()), IsOk());
  // The local commits reached the branch on the database owner.
  EXPECT_THAT(owner_submit_outbox_length(session.database_owner()), ::testing::Optional(before + 2));
  // Reads through the other connection, so a count of 2 shows that the first one's commits are
  // visible through the shared branch.
  auto rows = owner_submit_statement_execute(*second.owner, "SELECT count(*) FROM t", no_bindings());
  ASSERT_THAT(rows, IsOk());
  const values::SqlRows values = decoded(rows->rows);
  ASSERT_EQ(values.rows.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(values.rows[0][0].value), 2);
}

TEST_P(ConnectionOwnerTest, SessionCallGuardAdmitsEveryCall) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  auto inner = connection_owner_call(*spawned.owner, [&](ConnectionState&) -> base::Result<std::uint64_t> {
    // Inside the job this call holds one active call; the nested one is refused.
    const std::uint64_t active = session.guard()->active_calls();
    // This job already occupies the owner's thread, so a nested call waiting for its turn would
    // wait forever; the owner refuses it instead. QV_TRY returns that error from the job, which
    // makes it the result of the outer call.
    QV_TRY(owner_barrier(*spawned.owner));
    return active;
  });
  EXPECT_THAT(inner, FailsWith(ErrorKind::ContractViolation, "recursive local-owner entry is refused"));
  EXPECT_EQ(session.guard()->active_calls(), 0u);

  session.guard()->close();
  EXPECT_THAT(owner_barrier(*spawned.owner), FailsWith(ErrorKind::StorageUnavailable, "quorvel session is closed"));
  // Closing a connection passes the same guard as the barrier, so once the session is closed it
  // gets the session's error, not the owner's.
  EXPECT_THAT(close_connection_runtime(*spawned.owner),
              FailsWith(ErrorKind::StorageUnavailable, "quorvel session is closed"));
  EXPECT_EQ(session.guard()->active_calls(), 0u);
}

TEST_P(ConnectionOwnerTest, CloseRunsTheAttachmentCloseOnce) {
  OwnerSession session(GetParam());
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  // Puts pages into the branch, so that the page list can be checked as non-empty after the
  // connection is gone.
  ASSERT_THAT(owner_submit_statement_execute(*spawned.owner, "CREATE TABLE t(x INTEGER)", no_bindings()), IsOk());
  EXPECT_THAT(close_connection_runtime(*spawned.owner), IsOk());
  EXPECT_THAT(close_connection_runtime(*spawned.owner), IsOk());
  EXPECT_THAT(owner_barrier(*spawned.owner), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  EXPECT_EQ(session.guard()->active_calls(), 0u);
  // The branch stays with the database owner, open.
  EXPECT_THAT(owner_submit_page_list_empty(session.database_owner()), ::testing::Optional(false));
}

// Without this instantiation the TEST_P cases above would have no parameters to run with; with it
// they run once per profile.
INSTANTIATE_TEST_SUITE_P(Profiles, ConnectionOwnerTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_test_name);

}  // namespace
}  // namespace quorvel::owner

namespace quorvel::owner {
namespace {

TEST(ConnectionOwnerSlotTest, TakeClosesTheOwnerEvenFromAPoisonedSlot) {
  test::OwnerSession session(values::EngineProfile::RollbackV1);
  ConnectionOwnerSlot slot;
  EXPECT_THAT(owner_take_locked_slot(slot), quorvel::testing::IsOk());
  slot.owner = session.spawn(/*defer=*/true).owner;
  ASSERT_NE(slot.owner, nullptr);
  // A second reference keeps the owner object alive after the slot lets go, so the test can tell
  // an owner that was closed from one that was merely released.
  std::shared_ptr<ConnectionOwner> kept = slot.owner;
  EXPECT_THAT(owner_submit_connection_flags(*kept), ::testing::Optional(ConnectionFlags{false, true}));
  // The take must close the owner and clear the slot despite this mark; stopping at it could leave
  // the owner's thread running.
  slot.mutex.mark_poisoned();
  EXPECT_THAT(owner_take_locked_slot(slot), quorvel::testing::IsOk());
  EXPECT_EQ(slot.owner, nullptr);
  EXPECT_THAT(owner_submit_connection_flags(*kept),
              quorvel::testing::FailsWith(base::ErrorKind::StorageUnavailable, "local owner is closed"));
}

}  // namespace
}  // namespace quorvel::owner

namespace quorvel::owner {
namespace {

// A panicking job ends its connection owner only: the caller gets the panic
// error, the close reports it, and the session's branch goes on serving.
TEST(ConnectionOwnerPanicTest, APanickingJobEndsOnlyItsOwner) {
  test::OwnerSession session(values::EngineProfile::WalExclusiveV1);
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  ASSERT_THAT(owner_submit_statement_execute(*spawned.owner, "CREATE TABLE t(x INTEGER)",
                                             values::SqlBindings::positional()),
              quorvel::testing::IsOk());
  // The exception is turned into an error for the caller on the owner's side; the expected message
  // is a fixed one that does not include "boom".
  auto panicked = connection_owner_call(*spawned.owner, [](ConnectionState&) -> base::Result<> {
    throw std::runtime_error("boom");
  });
  EXPECT_THAT(panicked, quorvel::testing::FailsWith(base::ErrorKind::InternalFailure, "local owner operation panicked"));
  // The panic's reply may overtake the owner's shutdown: a call queued in between is
  // dropped unrun instead of refused.
  EXPECT_THAT(owner_barrier(*spawned.owner),
              ::testing::AnyOf(quorvel::testing::FailsWith(base::ErrorKind::StorageUnavailable, "local owner is closed"),
                               quorvel::testing::FailsWith(base::ErrorKind::StorageUnavailable,
                                                           "local owner stopped before completing the submitted operation")));
  // Close reports how the owner ended, so unlike the repeated close of a healthy owner it returns
  // an error here.
  EXPECT_THAT(close_connection_runtime(*spawned.owner),
              quorvel::testing::FailsWith(base::ErrorKind::InternalFailure,
                                          "local owner terminated after an internal panic"));
  EXPECT_EQ(session.guard()->active_calls(), 0u);
  // The committed table survives in the branch; a new connection reads it.
  SpawnedConnectionOwner again = session.spawn();
  ASSERT_NE(again.owner, nullptr);
  // The query names t, so it would fail if the table had been lost with the first owner.
  EXPECT_THAT(owner_submit_statement_execute(*again.owner, "SELECT count(*) FROM t", values::SqlBindings::positional()),
              quorvel::testing::IsOk());
}

}  // namespace
}  // namespace quorvel::owner

namespace quorvel::owner {
namespace {

TEST(ConnectionOwnerResetTest, CheckpointResetAdvancesTheGenerationAndDetaches) {
  test::OwnerSession session(values::EngineProfile::WalExclusiveV1);
  SpawnedConnectionOwner spawned = session.spawn();
  ASSERT_NE(spawned.owner, nullptr);
  auto generation = [&] {
    return connection_owner_call(*spawned.owner, [](ConnectionState& state) -> base::Result<std::uint64_t> {
      // The policy pointer is set because the session uses the WAL profile and its connection is
      // writable; under the rollback profile it would be null.
      return state.checkpoint_policy()->state.generation;
    });
  };
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t before, generation());
  EXPECT_THAT(owner_submit_apply_checkpoint_reset(*spawned.owner), quorvel::testing::IsOk());
  // One reset moves the generation by exactly one. The policy outlives the reset, since this job
  // still reads through it.
  EXPECT_THAT(generation(), ::testing::Optional(before + 1));
  EXPECT_THAT(owner_submit_connection_flags(*spawned.owner), ::testing::Optional(ConnectionFlags{false, true}));
  EXPECT_THAT(close_connection_runtime(*spawned.owner), quorvel::testing::IsOk());
}

}  // namespace
}  // namespace quorvel::owner

// Opening, reusing and shutting down pools of analytical readers on real sessions.
#include "analytics/readers/analytical_reader_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "branch/rebase_state.h"
#include "owner/owner_branch_operations.h"
#include "reader_pool_test_support.h"

namespace quorvel::analytics::test {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using session::test::execute_ok;
using values::SqlBindings;
using values::SqlValue;

// Opens pools of readers on a session that holds a ten-row table, and checks which readers a pool
// gets and what becomes of them afterwards. Shutting a pool down parks its healthy readers in an
// idle list of the session, and the next open draws on that list before it spawns more. The tests
// follow this by comparing reader owners across pools and by counting the entries in the
// connection registry. Refused opens are checked for their message and for leaving no reader
// behind. The suite runs once per journal profile.
class AnalyticalReaderPoolTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    execute_ok(session_, "CREATE TABLE t(x INTEGER)");
    execute_ok(session_,
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 10) "
               "INSERT INTO t(x) SELECT i FROM c");
  }

  // The live entries of the session's connection registry that are analytical
  // readers (the session's own connections are entered with flag 0).
  std::size_t registered_readers() {
    // The registry lock is held for the whole walk, since owners may enter or leave the registry
    // on other threads. Entries whose owner has already gone are skipped, so a stale entry does
    // not count as a live reader.
    std::size_t count = 0;
    session::SessionConnectionRegistry& registry = runtime_of(session_)->connections();
    auto guard = session::lock_connection_registry(registry);
    EXPECT_TRUE(guard.has_value());
    for (const auto& [identity, entry] : registry.entries) {
      if (!entry.owner.expired() && entry.reader == 1) ++count;
    }
    return count;
  }

  std::uint64_t connection_count() {
    // The start value stays in place if the call fails without writing, so it cannot pass for a
    // count of zero.
    std::uint64_t connections = 99;
    EXPECT_THAT(session::test::call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_connection_count_v1(session_, &connections, error);
                }),
                session::test::Succeeds());
    return connections;
  }

  // The returned pointers share ownership, so the owners outlive their pool. That makes comparing
  // them with a later pool's readers sound: an address cannot be taken by a new owner while the
  // old one is still held.
  std::vector<std::shared_ptr<owner::ConnectionOwner>> readers(const AnalyticalReaderPool& pool) {
    std::vector<std::shared_ptr<owner::ConnectionOwner>> owners;
    for (std::uint64_t i = 0; i < pool.reader_count(); ++i) owners.push_back(reader_of(pool, i));
    return owners;
  }
};

TEST_P(AnalyticalReaderPoolTest, ReaderCountIsCheckedBeforeAnythingElse) {
  const char* kCount = "analytical reader count must be between 1 and 64";
  // 0 and 65 lie just outside the accepted range on either side. Neither may leave a reader in the
  // registry.
  EXPECT_THAT(open_analytical_readers_on_session(session_, 0), FailsWith(ErrorKind::ContractViolation, kCount));
  EXPECT_THAT(open_analytical_readers_on_session(session_, 65), FailsWith(ErrorKind::ContractViolation, kCount));
  EXPECT_EQ(registered_readers(), 0u);
  AnalyticalReaderPoolRef one = open_pool(session_, 1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->reader_count(), 1u);
  EXPECT_EQ(reader_integer(*one, 0, "SELECT count(*) FROM t"), 10);
}

TEST_P(AnalyticalReaderPoolTest, SessionHandleRefusals) {
  EXPECT_THAT(open_analytical_readers_on_session(0, 1),
              FailsWith(ErrorKind::ContractViolation, "session handle must be nonzero"));
  EXPECT_THAT(open_analytical_readers_on_session(session_ + 1'000'000, 1),
              FailsWith(ErrorKind::ContractViolation, "session handle is invalid or released"));
  {
    // The operation is held only within this block. It has to end before the later steps, which
    // need the session free again.
    session::test::HeldLocalOperation held(session_);
    auto refused = open_analytical_readers_on_session(session_, 1);
    EXPECT_THAT(refused, FailsWith(ErrorKind::Sqlite, "session handle has an active local operation"));
  }
  {
    // Takes the runtime out of the engine to produce an open engine without one. The inner block
    // drops the lifecycle lock before the open is tried, and the runtime is put back afterwards,
    // because the registry count and the close below both need it.
    runtime_abi::SessionEngineRef engine = session::test::engine_of(session_);
    std::shared_ptr<session::SessionRuntime> lent;
    {
      auto guard = runtime_abi::lock_engine_lifecycle(*engine);
      lent = std::move(engine->runtime);
    }
    EXPECT_THAT(open_analytical_readers_on_session(session_, 1),
                FailsWith(ErrorKind::InternalFailure, "open engine has no session runtime"));
    auto guard = runtime_abi::lock_engine_lifecycle(*engine);
    engine->runtime = std::move(lent);
  }
  EXPECT_EQ(registered_readers(), 0u);
  // A session that is closed but not yet released is told apart from an unknown handle: the
  // message says closed, not invalid or released.
  ASSERT_THAT(session::test::close_session(session_), session::test::Succeeds());
  EXPECT_THAT(open_analytical_readers_on_session(session_, 1),
              FailsWith(ErrorKind::ContractViolation, "session handle is closed"));
}

TEST_P(AnalyticalReaderPoolTest, APendingReplayRefusesTheOpenAndSpawnsNothing) {
  std::shared_ptr<session::SessionRuntime> runtime = runtime_of(session_);
  // A resync rebase under way, as its preparation leaves it in the branch.
  auto nonce = values::parse_transaction_id("nonce-1");
  ASSERT_TRUE(nonce.has_value());
  auto rebase = branch::new_rebase_state(branch::RebaseInputs{values::RebaseKind::Resync, std::nullopt, std::nullopt,
                                                              values::digest_of_bytes(base::ByteView()), 7, {}, {},
                                                              *nonce});
  ASSERT_TRUE(rebase.has_value());
  // The branch state belongs to the database owner, so it is changed inside a call that the owner
  // runs and not directly from the test's thread. The same helper sets and clears the pending
  // rebase.
  auto set_rebase = [&](bool present) {
    return runtime->database_owner()->run(owner::Lane::kCaller, [&, present](owner::DatabaseOwnerState& state) {
      if (present) {
        state.local_branch().rebase_state = *rebase;
      } else {
        state.local_branch().rebase_state.reset();
      }
      return base::Result<>();
    });
  };
  ASSERT_THAT(set_rebase(true), IsOk());
  EXPECT_THAT(open_analytical_readers_on_session(session_, 2),
              FailsWith(ErrorKind::ContractViolation, "analytical reads require completed local replay"));
  // The rebase has to be cleared before the last check, which expects the same open to succeed.
  ASSERT_THAT(set_rebase(false), IsOk());
  EXPECT_EQ(registered_readers(), 0u);
  // Asks the idle list for as many as 64 readers and gets none. Together with the empty registry
  // this shows that the refused open neither kept nor parked a reader.
  EXPECT_THAT(runtime->reader_pool()->take(64), ::testing::Optional(::testing::IsEmpty()));
  EXPECT_NE(open_pool(session_, 2), nullptr);
}

TEST_P(AnalyticalReaderPoolTest, ReadersAreRegisteredAndReusedMostRecentFirst) {
  const std::uint64_t connections = connection_count();
  AnalyticalReaderPoolRef first = open_pool(session_, 3);
  ASSERT_NE(first, nullptr);
  const auto first_readers = readers(*first);
  EXPECT_EQ(registered_readers(), 3u);
  // Readers are no connections of the session's count.
  EXPECT_EQ(connection_count(), connections);
  // Each reader is an owner thread of its own.
  for (std::size_t i = 0; i < first_readers.size(); ++i) {
    // Compares each pair once, so two indexes of the pool cannot share an owner unnoticed.
    for (std::size_t j = i + 1; j < first_readers.size(); ++j) EXPECT_NE(first_readers[i], first_readers[j]);
  }

  // Dropping the last reference shuts the pool down; the next pool takes the idle
  // readers (from the end of the list) and spawns the rest.
  first.reset();
  AnalyticalReaderPoolRef second = open_pool(session_, 5);
  ASSERT_NE(second, nullptr);
  const auto second_readers = readers(*second);
  // Three readers were idle and five were wanted, so the three come first in their old order and
  // the two new ones follow at indexes 3 and 4.
  EXPECT_EQ(second_readers[0], first_readers[0]);
  EXPECT_EQ(second_readers[1], first_readers[1]);
  EXPECT_EQ(second_readers[2], first_readers[2]);
  EXPECT_EQ(registered_readers(), 5u);

  // Shuts the pool down explicitly while its reference is still held; the readers go to the idle
  // list all the same.
  ASSERT_THAT(analytical_reader_shutdown(*second), IsOk());
  AnalyticalReaderPoolRef third = open_pool(session_, 2);
  ASSERT_NE(third, nullptr);
  // Five readers are idle and two are wanted. The pool gets the last two of the list, and they
  // keep their order: index 3 comes before index 4.
  EXPECT_EQ(reader_of(*third, 0), second_readers[3]);
  EXPECT_EQ(reader_of(*third, 1), second_readers[4]);

  // Session close closes the idle readers and the ones still in use alike.
  ASSERT_THAT(session::test::close_session(session_), session::test::Succeeds());
  // At this point readers 0 to 2 are idle and readers 3 and 4 belong to the third pool. None of
  // the five may still have a thread.
  for (const auto& reader : second_readers) EXPECT_FALSE(reader->has_thread());
  EXPECT_THAT(analytical_reader_shutdown(*third), IsOk());
}

TEST_P(AnalyticalReaderPoolTest, APoisonedRemoteReaderTemplateRefusesTheOpen) {
  // Marks the mutex as poisoned, which stands for a holder that failed while it had the lock. The
  // open must refuse rather than use the template.
  runtime_of(session_)->remote_reader_template_mutex().mark_poisoned();
  EXPECT_THAT(open_analytical_readers_on_session(session_, 2),
              FailsWith(ErrorKind::InternalFailure, "session remote-reader template was poisoned"));
  EXPECT_EQ(registered_readers(), 0u);
}

TEST_P(AnalyticalReaderPoolTest, CursorIdentitiesContinueOnAReusedReader) {
  AnalyticalReaderPoolRef first = open_pool(session_, 1);
  ASSERT_NE(first, nullptr);
  auto a = request_analytical_cursor(*first, 0, "SELECT x FROM t", SqlBindings::positional());
  auto b = request_analytical_cursor(*first, 0, "SELECT x FROM t", SqlBindings::positional());
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // Identities are counted per reader and not per pool. This reader hands out 1 and 2 here and
  // goes on with 3 in the second pool, where the newly spawned reader starts at 1.
  EXPECT_EQ(a->identity(), 1u);
  EXPECT_EQ(b->identity(), 2u);
  // The shutdown finalizes cursors still open; closing them afterwards is harmless.
  ASSERT_THAT(analytical_reader_shutdown(*first), IsOk());
  EXPECT_THAT(analytical_cursor_close(*a), IsOk());

  AnalyticalReaderPoolRef second = open_pool(session_, 2);
  ASSERT_NE(second, nullptr);
  auto reused = request_analytical_cursor(*second, 0, "SELECT x FROM t", SqlBindings::positional());
  auto fresh = request_analytical_cursor(*second, 1, "SELECT x FROM t", SqlBindings::positional());
  ASSERT_THAT(reused, IsOk());
  ASSERT_THAT(fresh, IsOk());
  EXPECT_EQ(reused->identity(), 3u);
  EXPECT_EQ(fresh->identity(), 1u);
  // The ten is a number of rows, read in batches of at most four; the sum of x would be 55. The
  // reused reader therefore serves a full scan after its earlier cursors were dropped.
  EXPECT_EQ(drain(*reused, 4), 10);
}

TEST_P(AnalyticalReaderPoolTest, IndexesOutsideThePoolOrAfterItsShutdown) {
  AnalyticalReaderPoolRef pool = open_pool(session_, 4);
  ASSERT_NE(pool, nullptr);
  const char* kOutside = "analytical reader is outside the snapshot";
  const char* kClosed = "analytical read snapshot is closed";
  // Four readers have indexes 0 to 3, so 4 is the first one outside.
  EXPECT_THAT(analytical_reader_at(*pool, 4), FailsWith(ErrorKind::ContractViolation, kOutside));
  EXPECT_THAT(request_analytical_rows(*pool, 4, "SELECT 1", SqlBindings::positional()),
              FailsWith(ErrorKind::ContractViolation, kOutside));
  EXPECT_THAT(analytical_reader_at(*pool, 3), IsOk());
  ASSERT_THAT(analytical_reader_shutdown(*pool), IsOk());
  ASSERT_THAT(analytical_reader_shutdown(*pool), IsOk());  // a second shutdown has nothing to do
  for (std::uint64_t index : {0u, 3u}) {
    EXPECT_THAT(analytical_reader_at(*pool, index), FailsWith(ErrorKind::StorageUnavailable, kClosed));
    EXPECT_THAT(request_analytical_cursor(*pool, index, "SELECT 1", SqlBindings::positional()),
                FailsWith(ErrorKind::StorageUnavailable, kClosed));
  }
  // The index is checked before the closed state, so a wrong index gives the same answer before
  // and after the shutdown.
  EXPECT_THAT(analytical_reader_at(*pool, 4), FailsWith(ErrorKind::ContractViolation, kOutside));
}

TEST_P(AnalyticalReaderPoolTest, TheIdleListKeepsAtMost64Readers) {
  // The limit of 64 applies to one pool, not to the session: a second pool opens while the first
  // holds 64 readers.
  AnalyticalReaderPoolRef full = open_pool(session_, 64);
  AnalyticalReaderPoolRef extra = open_pool(session_, 1);
  ASSERT_NE(full, nullptr);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(reader_integer(*full, 63, "SELECT count(*) FROM t"), 10);
  const auto kept = readers(*full);
  const std::shared_ptr<owner::ConnectionOwner> surplus = reader_of(*extra, 0);
  // The order matters. The full pool goes first and fills the idle list with its 64 readers, so
  // the extra one is the reader that finds no room.
  ASSERT_THAT(analytical_reader_shutdown(*full), IsOk());
  ASSERT_THAT(analytical_reader_shutdown(*extra), IsOk());
  // The 65th clean reader found the list full and was closed.
  EXPECT_FALSE(surplus->has_thread());
  for (const auto& reader : kept) EXPECT_TRUE(reader->has_thread());
  AnalyticalReaderPoolRef again = open_pool(session_, 64);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(readers(*again), kept);
}

TEST_P(AnalyticalReaderPoolTest, ARequestFromAReadersOwnThreadIsRefused) {
  AnalyticalReaderPoolRef pool = open_pool(session_, 1);
  ASSERT_NE(pool, nullptr);
  // The lambda runs on the reader's own thread. A request made there would wait for work that only
  // this same thread could do, so it is refused instead of hanging. The query below shows that the
  // reader stays usable.
  auto nested = owner::connection_owner_call(*reader_of(*pool, 0), [&](owner::ConnectionState&) {
    return request_analytical_rows(*pool, 0, "SELECT 1", SqlBindings::positional());
  });
  EXPECT_THAT(nested, FailsWith(ErrorKind::ContractViolation, "recursive local-owner entry is refused"));
  EXPECT_EQ(reader_integer(*pool, 0, "SELECT count(*) FROM t"), 10);
}

TEST_P(AnalyticalReaderPoolTest, ReadersOfAFreshDatabaseReportTheirAttachCommits) {
  // A reader that is the first connection of a fresh WAL database writes the WAL
  // configuration as local commits; the open reports them to automatic sync once.
  quorvel::testing::TempDir fresh_dir;
  const std::uint64_t fresh = session::test::open_session(fresh_dir.path(), GetParam());
  ASSERT_NE(fresh, 0u);
  // Taken before the pool opens, so the later difference covers only what the open reported.
  const std::uint64_t before = session::test::local_changes(fresh);
  {
    AnalyticalReaderPoolRef pool = open_pool(fresh, 2);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(reader_integer(*pool, 1, "SELECT count(*) FROM sqlite_schema"), 0);
  }
  // Two readers were opened, yet the WAL profile adds just 1 and the rollback profile adds
  // nothing.
  EXPECT_EQ(session::test::local_changes(fresh), before + (wal() ? 1u : 0u));
  // This session was opened by the test itself, so the test closes and releases it while its
  // directory still exists.
  EXPECT_THAT(session::test::close_session(fresh), session::test::Succeeds());
  EXPECT_THAT(session::test::release_session(fresh), session::test::Succeeds());
}

// Each test above runs twice, with a rollback-journal session and with a WAL session. wal() tells
// them apart where the expected numbers differ.
INSTANTIATE_TEST_SUITE_P(Profiles, AnalyticalReaderPoolTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::analytics::test

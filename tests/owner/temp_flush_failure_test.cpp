// A transaction that writes the main database and a large TEMP table, whose TEMP
// flush fails at COMMIT. SQLite commits the main database first and only then
// writes the TEMP pages, so it reports the COMMIT as failed (and fires its rollback
// hook) although the main database's part may already be durable: in the WAL
// profile it is (the WAL sync came first), in the rollback profile it is not (the
// journal is still there and SQLite rolls the main database back).
//
// A durable local commit must stand: the call says it was committed, the
// connection and the others of the session keep working, close succeeds and a
// reopened session sees the same rows, with the commit in the outbox exactly once.
// The TEMP write failure comes from a fault-injecting VFS under the capture VFS of
// one connection, narrowed to the writes of SQLite's TEMP database file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../capture/fault_vfs.h"
#include "owner/owner_branch_operations.h"
#include "owner/owner_session_jobs.h"
#include "owner/owner_statement_calls.h"
#include "owner_session_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using quorvel::testing::IsOk;
using test::OwnerSession;
using test::decoded;
using values::EngineProfile;
using test::no_bindings;

// TEMP rows of 8 KiB: `count` of them into the TEMP table.
std::string fill_temp(int count) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO scratch SELECT zeroblob(8192) FROM n";
}

// The rows `sql` answers, as "value;value;...", or the error.
std::string rows_of(ConnectionOwner& owner, const std::string& sql) {
  auto executed = owner_submit_statement_execute(owner, sql, no_bindings());
  if (!executed) return "error: " + base::to_string(executed.error());
  std::string text;
  for (const auto& row : decoded(executed->rows).rows) {
    for (const auto& value : row) {
      if (const auto* integer = std::get_if<std::int64_t>(&value.value)) text += std::to_string(*integer);
      if (const auto* string = std::get_if<std::string>(&value.value)) text += *string;
      text += ";";
    }
  }
  return text;
}

struct Case {
  const char* what;  // how the failing COMMIT is reached and how the error names it
  bool transact;     // a managed transaction, else statements up to an explicit COMMIT
};

class TempFlushFailureTest : public ::testing::TestWithParam<EngineProfile> {};

TEST_P(TempFlushFailureTest, DurableCommitStandsWhenTheTempFlushFails) {
  for (const Case c : {Case{"statement", false}, Case{"transaction", true}}) {
    SCOPED_TRACE(c.what);
    OwnerSession session(GetParam());
    capture::test::FaultVfs fault(std::string("quorvel-temp-fault-") + (session.wal() ? "wal-" : "rollback-") +
                                  c.what);
    fault.only_files(SQLITE_OPEN_TEMP_DB);
    fault.only_writes();
    ConnectionOwnerSpawn spawn = session.connection();
    spawn.attachment.parent_vfs = fault.vfs();
    QV_ASSERT_OK_AND_ASSIGN(SpawnedConnectionOwner writer, spawn_connection_owner(std::move(spawn)));
    SpawnedConnectionOwner reader = session.spawn();
    ASSERT_NE(reader.owner, nullptr);

    // A small TEMP page cache: the first fill spills the TEMP table to its file; the
    // failing transaction's TEMP rows then stay in the cache until COMMIT writes them.
    for (const std::string& sql : {std::string("CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)"),
                                   std::string("CREATE TEMP TABLE scratch(v BLOB)"),
                                   std::string("PRAGMA temp.cache_size = 16"), fill_temp(256)}) {
      ASSERT_THAT(owner_submit_statement_execute(*writer.owner, sql, no_bindings()), IsOk()) << sql;
    }
    QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t before, owner_submit_outbox_length(session.database_owner()));

    fault.arm(1);  // the first TEMP write from now on fails
    base::Result<StatementExecution> failed = base::fail(base::ErrorKind::InternalFailure, "not run");
    if (c.transact) {
      failed = owner_transact(*writer.owner,
                              {{"INSERT INTO t VALUES (1, 'kept')", no_bindings()}, {fill_temp(64), no_bindings()}},
                              sqlite::TransactionMode::Deferred);
    } else {
      for (const std::string& sql : {std::string("BEGIN"), std::string("INSERT INTO t VALUES (1, 'kept')"),
                                     fill_temp(64)}) {
        ASSERT_THAT(owner_submit_statement_execute(*writer.owner, sql, no_bindings()), IsOk()) << sql;
      }
      ASSERT_FALSE(fault.fired()) << "the TEMP table was written before COMMIT";
      failed = owner_submit_statement_execute(*writer.owner, "COMMIT", no_bindings());
    }
    ASSERT_TRUE(fault.fired()) << "the TEMP flush at COMMIT wrote nothing";
    fault.disarm();

    // SQLite reports the COMMIT as failed; when the main database's part had become
    // a local commit first, the error says that it was committed.
    QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t after, owner_submit_outbox_length(session.database_owner()));
    const bool durable = after == before + 1;
    EXPECT_EQ(durable, session.wal()) << "outbox " << before << " -> " << after;
    ASSERT_TRUE(durable || after == before) << "outbox " << before << " -> " << after;
    ASSERT_FALSE(failed.has_value());
    const std::string sqlite_failure = "execute SQLite statement failed with SQLite code 778: disk I/O error";
    EXPECT_EQ(failed.error().kind, base::ErrorKind::Sqlite);
    EXPECT_EQ(failed.error().sqlite_extended(), SQLITE_IOERR_WRITE);
    EXPECT_EQ(failed.error().message,
              durable ? std::string(c.what) + " was committed but SQLite reported an error: " + sqlite_failure
                      : sqlite_failure);
    const std::string expected = durable ? "1;kept;2;next;" : "2;next;";

    // The writer keeps working, and neither it nor another connection reads damage.
    ASSERT_THAT(owner_submit_statement_execute(*writer.owner, "INSERT INTO t VALUES (2, 'next')", no_bindings()),
                IsOk());
    EXPECT_EQ(rows_of(*writer.owner, "SELECT x, v FROM t ORDER BY x"), expected);
    EXPECT_EQ(rows_of(*reader.owner, "SELECT x, v FROM t ORDER BY x"), expected);
    EXPECT_EQ(rows_of(*writer.owner, "PRAGMA quick_check"), "ok;");
    EXPECT_THAT(owner_submit_outbox_length(session.database_owner()), ::testing::Optional(after + 1));

    ASSERT_THAT(close_connection_runtime(*writer.owner), IsOk());
    ASSERT_THAT(close_connection_runtime(*reader.owner), IsOk());

    session.reopen();
    SpawnedConnectionOwner reopened = session.spawn();
    ASSERT_NE(reopened.owner, nullptr);
    EXPECT_EQ(rows_of(*reopened.owner, "SELECT x, v FROM t ORDER BY x"), expected);
    EXPECT_EQ(rows_of(*reopened.owner, "PRAGMA quick_check"), "ok;");
    EXPECT_THAT(owner_submit_outbox_length(session.database_owner()), ::testing::Optional(after + 1));
    ASSERT_THAT(close_connection_runtime(*reopened.owner), IsOk());
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, TempFlushFailureTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_test_name);

}  // namespace
}  // namespace quorvel::owner

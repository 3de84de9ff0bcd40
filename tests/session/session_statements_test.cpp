// Statement execution on a session's default connection through the C exports:
// execute, execute mutation, transact and last insert, with their argument checks,
// the session-level call path and the recording of local changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_block.h"
#include "owner/initialization_observation.h"
#include "session/session_runtime.h"
#include "session/session_statements.h"
#include "support/result_matchers.h"
#include "connection_test_support.h"
#include "session_statement_support.h"
#include "session_test_fixture.h"
#include "values/sql_codec.h"

namespace quorvel::session::test {
namespace {

using values::SqlValue;

// Rows whose column name is not UTF-8: such rows cannot be encoded for the caller.
values::SqlRowsWriter rows_that_cannot_be_encoded() {
  values::SqlRowsWriter rows;
  rows.begin_row(1);
  rows.write_integer(1);
  // The byte 0xff occurs in no valid UTF-8 text. The integer row is ordinary, so a refusal of
  // these rows comes from the column name, and the tests can expect the exact message about it.
  rows.set_columns({std::string("\xff")});
  return rows;
}

// The tests run once per journal profile on session_, a session without a default connection until
// the first statement opens it. The helpers call the C exports and hand back the outcome without
// requiring success, so the same helper serves tests that expect a failure. execute_ok, by
// contrast, demands success and is used for the setup statements.
class SessionStatementsTest : public SessionTest {
 protected:
  // The CREATE is a committed change of its own, so a test that counts local changes must call
  // this before it takes its baseline. The id column is the rowid in SQLite, which is why the
  // tests can compare inserted ids with the reported last-insert rowid.
  void create_table() { execute_ok(session_, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)"); }

  // Everything one mutation call hands back. The outcome has to be checked first: after a failure
  // the rows are empty because nothing was decoded, which looks the same as a statement that
  // returned no rows.
  struct Mutation {
    CallOutcome outcome;
    values::SqlRows rows;
    std::uint64_t changes = 0;
    std::uint32_t has_last = 0;
    std::int64_t rowid = 0;
  };
  // Empty bindings reach the export with length zero, which stands for no bindings at all, so a
  // plain statement needs no encoded record.
  Mutation mutate(std::string_view sql, const base::Bytes& bindings = {}) {
    Mutation result;
    RuntimeBuffer rows{};
    result.outcome = call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_execute_mutation_v1(session_, text_bytes(sql), sql.size(),
                                                         bindings.data(), bindings.size(), &rows,
                                                         &result.changes, &result.has_last, &result.rowid,
                                                         error);
    });
    // take_rows expects a nonzero token and would add a second, misleading test failure if it were
    // called after a refused statement. On success it has to run, because it also releases the
    // buffer.
    if (result.outcome.returned == 0) result.rows = take_rows(rows);
    return result;
  }

  // The mode has no default here, so that a test on the fixture's session states which one it
  // exercises. The work is done by transact_on.
  CallOutcome transact(std::vector<std::string> sql, std::uint32_t mode, values::SqlRows* rows_out = nullptr) {
    return transact_on(session_, std::move(sql), mode, rows_out);
  }
  // Static and given a handle, so that tests which damage the state of a session can run it on one
  // of their own instead of session_. A caller that passes no rows_out still gets the result
  // buffer checked and released.
  static CallOutcome transact_on(std::uint64_t session, std::vector<std::string> sql, std::uint32_t mode = 1,
                                 values::SqlRows* rows_out = nullptr) {
    std::vector<StatementCallV1> calls(sql.size());
    for (std::size_t i = 0; i < sql.size(); ++i) {
      // The initializer has to run before the SQL is filled in: it writes the record's header, and
      // the export refuses a record whose struct_size is wrong.
      quorvel_runtime_statement_call_init_v1(&calls[i]);
      // The record borrows the characters and copies nothing. They stay valid through the call
      // because the strings belong to this function's by-value parameter, which must not be
      // changed or moved from before the export returns.
      calls[i].sql = text_bytes(sql[i]);
      calls[i].sql_len = sql[i].size();
    }
    RuntimeBuffer rows{};
    const CallOutcome outcome = call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_transact_v1(session, calls.data(), calls.size(), mode, &rows, error);
    });
    if (outcome.returned == 0) {
      // Decoding happens even when the caller wants no rows, since take_rows is also what gives
      // the buffer back to the runtime.
      values::SqlRows decoded = take_rows(rows);
      if (rows_out != nullptr) *rows_out = std::move(decoded);
    } else {
      // A failed transaction must not leave a registered buffer behind, as nobody on this path
      // would release it.
      EXPECT_TRUE(is_zero(rows));
    }
    return outcome;
  }
};

TEST_P(SessionStatementsTest, ExecuteReturnsTheRowsOfAQuery) {
  create_table();
  execute_ok(session_, "INSERT INTO t(v) VALUES ('a'), ('b')");
  const values::SqlRows rows = execute_ok(session_, "SELECT id, v FROM t ORDER BY id");
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"id", "v"}));
  ASSERT_EQ(rows.rows.size(), 2u);
  // SQLite numbers the two rows 1 and 2 in insertion order, so 'b' sits in the second row, and v
  // is the second column.
  EXPECT_EQ(rows.rows[1][1], SqlValue::text("b"));
}

TEST_P(SessionStatementsTest, ExecuteRunsWithPositionalBindingsAndWithoutThem) {
  create_table();
  auto bindings = values::encode_sql_bindings(
      values::SqlBindings::positional({SqlValue::integer(7), SqlValue::text("seven")}));
  // The bindings are dereferenced below, so the test has to stop here if encoding them failed.
  ASSERT_TRUE(bindings.has_value());
  const std::string_view sql = "INSERT INTO t(id, v) VALUES (?1, ?2)";
  RuntimeBuffer rows{};
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_execute_v1(session_, text_bytes(sql), sql.size(), bindings->data(),
                                                          bindings->size(), &rows, error);
              }),
              Succeeds());
  // The rows of the INSERT are of no interest, but the buffer must be released before the variable
  // is cleared and used again, or its token would be lost and the buffer leaked.
  release_buffer(rows);
  // A zero bindings length means no bindings, whatever the pointer.
  const std::string_view count = "SELECT count(*) FROM t WHERE v = 'seven'";
  rows = {};
  // Address 16 is not readable memory, so an export that looked at the bindings before their
  // length would crash here instead of succeeding.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_execute_v1(session_, text_bytes(count), count.size(),
                                                          reinterpret_cast<const std::uint8_t*>(16), 0, &rows, error);
              }),
              Succeeds());
  // A count of 1 also proves that the first call bound both values: the text 'seven' reached the
  // row through parameter ?2.
  EXPECT_EQ(take_rows(rows).rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(1)}}));
}

TEST_P(SessionStatementsTest, ArgumentRefusalsLeaveTheOutputsZero) {
  const std::uint8_t bad_utf8[] = {'S', 0xff};
  const std::string_view select = "SELECT 1";
  struct Case {
    const char* name;
    const std::uint8_t* sql;
    std::size_t sql_len;
    const std::uint8_t* bindings;
    std::size_t bindings_len;
    const char* message;
  };
  // Five bytes that do not start like an encoded bindings record. The slice itself is valid, so
  // the refusal comes from the decoder and not from the null check.
  const std::uint8_t garbage[] = {'X', 'X', 'X', 'X', 'X'};
  const Case cases[] = {
      {"null sql", nullptr, 3, nullptr, 0, "sql data is null for a nonempty slice"},
      {"sql not utf-8", bad_utf8, sizeof bad_utf8, nullptr, 0, "sql is not UTF-8"},
      {"null bindings", text_bytes(select), select.size(), nullptr, 5, "bindings data is null for a nonempty slice"},
      {"bad bindings", text_bytes(select), select.size(), garbage, sizeof garbage,
       "encoded SQLite bindings have invalid magic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outputs start out nonzero, with token 7 and length 9, so the check below passes because
    // the export cleared them and not because they were zero from the start.
    RuntimeBuffer rows{7, garbage, 9};
    const CallOutcome executed = call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_execute_v1(session_, c.sql, c.sql_len, c.bindings, c.bindings_len, &rows, error);
    });
    EXPECT_EQ(executed.code, kContractViolationCode);
    EXPECT_EQ(executed.message, c.message);
    EXPECT_TRUE(is_zero(rows));
    std::uint64_t changes = 9;
    std::uint32_t has_last = 9;
    std::int64_t rowid = 9;
    // The execute call has just zeroed this buffer. It is filled again so that the mutation export
    // has to clear it by itself.
    rows = {7, garbage, 9};
    const CallOutcome mutated = call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_execute_mutation_v1(session_, c.sql, c.sql_len, c.bindings, c.bindings_len,
                                                         &rows, &changes, &has_last, &rowid, error);
    });
    // Both exports are expected to word the refusal alike, so the mutation's message is compared
    // with the one execute gave for the same arguments.
    EXPECT_EQ(mutated.message, executed.message);
    EXPECT_TRUE(is_zero(rows));
    // Both counters started at 9, so an export that cleared one and forgot the other would give a
    // sum of 9 here.
    EXPECT_EQ(changes + has_last, 0u);
    EXPECT_EQ(rowid, 0);
  }
}

TEST_P(SessionStatementsTest, NullOutputsAreRefusedBeforeAnyOutputIsWritten) {
  const std::string_view sql = "SELECT 1";
  std::uint64_t changes = 9;
  std::uint32_t has_last = 9;
  std::int64_t rowid = 9;
  RuntimeBuffer rows{};
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_execute_v1(session_, text_bytes(sql), sql.size(), nullptr, 0, nullptr,
                                                          error);
              }),
              FailsWithCode(kContractViolationCode, "row output is null"));
  // The null output is has_last, which lies between two valid ones. An export that cleared its
  // outputs one by one as it checked them would already have written to changes when it met the
  // null.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_execute_mutation_v1(session_, text_bytes(sql), sql.size(), nullptr, 0,
                                                                   &rows, &changes, nullptr, &rowid, error);
              }),
              FailsWithCode(kContractViolationCode, "mutation output is null"));
  // This is the opposite of an argument refusal, where the outputs are zeroed. With a null among
  // them the call stops before that step, and the initial 9 is still in place.
  EXPECT_EQ(changes, 9u);
  EXPECT_EQ(rowid, 9);
  // An empty list of statements is legal and would succeed with a valid output, so the missing row
  // output is what is left to refuse.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_transact_v1(session_, nullptr, 0, 1, nullptr, error);
              }),
              FailsWithCode(kContractViolationCode, "row output is null"));
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_last_insert_v1(session_, &has_last, nullptr, error);
              }),
              FailsWithCode(kContractViolationCode, "last-insert output is null"));
  EXPECT_EQ(has_last, 9u);
}

TEST_P(SessionStatementsTest, ExecuteMutationReportsTheChangeSummary) {
  create_table();
  Mutation inserted = mutate("INSERT INTO t(v) VALUES ('x')");
  ASSERT_THAT(inserted.outcome, Succeeds());
  // An INSERT without RETURNING gives neither rows nor column names, hence the comparison with a
  // default-constructed value rather than a check of the row count alone.
  EXPECT_EQ(inserted.rows, values::SqlRows{});
  EXPECT_EQ(inserted.changes, 1u);
  EXPECT_EQ(inserted.has_last, 1u);
  EXPECT_EQ(inserted.rowid, 1);

  Mutation returning = mutate("INSERT INTO t(v) VALUES ('y') RETURNING id");
  ASSERT_THAT(returning.outcome, Succeeds());
  EXPECT_EQ(returning.rows.columns, std::vector<std::string>{"id"});
  // The second insert into the table gets id 2, and the same number has to appear both in the
  // returned row and in the reported rowid.
  EXPECT_EQ(returning.rows.rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(2)}}));
  EXPECT_EQ(returning.changes, 1u);
  EXPECT_EQ(returning.rowid, 2);

  // changes() still reports the INSERT, but this statement changed nothing.
  Mutation created = mutate("CREATE TABLE u(x)");
  ASSERT_THAT(created.outcome, Succeeds());
  EXPECT_EQ(created.changes, 0u);
  EXPECT_EQ(created.has_last, 0u);
  EXPECT_EQ(created.rowid, 0);

  execute_ok(session_, "INSERT INTO t(v) VALUES ('z')");
  Mutation updated = mutate("UPDATE t SET v = 'w'");
  ASSERT_THAT(updated.outcome, Succeeds());
  // The table holds three rows by now: 'x' and 'y' from the mutation calls and 'z' from the plain
  // execute. An UPDATE without WHERE changes all of them, yet inserts nothing, so has_last stays 0
  // although the connection has inserted before.
  EXPECT_EQ(updated.changes, 3u);
  EXPECT_EQ(updated.has_last, 0u);

  Mutation selected = mutate("SELECT count(*) AS n FROM t");
  ASSERT_THAT(selected.outcome, Succeeds());
  EXPECT_EQ(selected.rows.rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(3)}}));
  // The query follows an UPDATE of three rows. A summary taken straight from SQLite's changes()
  // would still say 3, so the zero shows that the summary belongs to this statement.
  EXPECT_EQ(selected.changes, 0u);
}

TEST_P(SessionStatementsTest, StatementFailuresKeepTheirSqliteCodes) {
  const Mutation failed = mutate("INSERT INTO missing VALUES (1)");
  EXPECT_EQ(failed.outcome.code, kSqliteErrorCode);
  // 1 is SQLite's generic SQL error, which it gives for an unknown table. It travels beside the
  // runtime's own error code, so a caller can tell it from a busy database, for example, which is
  // 5.
  EXPECT_EQ(failed.outcome.sqlite_primary, 1);
}

TEST_P(SessionStatementsTest, TransactModeIsCheckedBeforeTheStatementCalls) {
  // The values 0 and 4 lie just outside the modes 1 to 3 that the other transact tests use.
  for (const std::uint32_t mode : {0u, 4u}) {
    RuntimeBuffer rows{};
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  // A null array with a count of 3 is itself an invalid argument. Getting the
                  // message about the mode therefore shows that the mode is examined first.
                  return quorvel_runtime_session_transact_v1(session_, nullptr, 3, mode, &rows, error);
                }),
                FailsWithCode(kContractViolationCode, "transaction mode is invalid"));
    EXPECT_TRUE(is_zero(rows));
  }
}

TEST_P(SessionStatementsTest, TransactAccumulatesRowsAndRollsBackOnFailure) {
  values::SqlRows rows;
  // Opening the default connection may itself report a local change (the WAL
  // profile's bootstrap of an empty database).
  execute_ok(session_, "SELECT 1");
  const std::uint64_t changes_before = local_changes(session_);
  // An empty transaction is a success with an empty result, and because it commits no change it
  // must not count as one for automatic sync.
  EXPECT_THAT(transact({}, 1, &rows), Succeeds());
  EXPECT_EQ(rows, values::SqlRows{});
  EXPECT_EQ(local_changes(session_), changes_before);

  EXPECT_THAT(transact({"SELECT 1 AS a", "SELECT 2 AS b, 3 AS c"}, 2, &rows), Succeeds());
  // Rows pile up over the statements, but the column names are those of the last one. The result
  // here is one row of one value and one row of two values under the names b and c, so a row's
  // width need not match the number of columns.
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(rows.rows.size(), 2u);

  create_table();
  // The first two inserts succeed on their own and the third names a table that does not exist.
  // The count of 0 afterwards shows that the two finished inserts were undone along with it.
  const CallOutcome failed = transact(
      {"INSERT INTO t(v) VALUES ('a')", "INSERT INTO t(v) VALUES ('b')", "INSERT INTO missing VALUES (1)"}, 3);
  EXPECT_EQ(failed.code, kSqliteErrorCode);
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t"), 0);

  EXPECT_THAT(transact({"INSERT INTO t(v) VALUES ('a')", "INSERT INTO t(v) VALUES ('b')"}, 1), Succeeds());
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t"), 2);
}

TEST_P(SessionStatementsTest, TransactRefusesABadRecordAndRunsNothing) {
  create_table();
  const std::string insert = "INSERT INTO t(v) VALUES ('a')";
  std::vector<StatementCallV1> calls(3);
  for (StatementCallV1& call : calls) {
    quorvel_runtime_statement_call_init_v1(&call);
    call.sql = text_bytes(insert);
    call.sql_len = insert.size();
  }
  // The bad record comes last, behind two that are valid. Were the records checked one at a time
  // just before they run, two inserts would have been executed by then.
  calls[2].struct_size = 32;
  RuntimeBuffer rows{};
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_transact_v1(session_, calls.data(), calls.size(), 1, &rows, error);
              }),
              FailsWithCode(kContractViolationCode, "statement call 2 has the wrong structure size"));
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t"), 0);
}

TEST_P(SessionStatementsTest, AnOpenTransactionBlocksTransactUntilCommit) {
  create_table();
  execute_ok(session_, "BEGIN");
  execute_ok(session_, "INSERT INTO t(v) VALUES ('a')");
  // BEGIN has turned autocommit off, and a managed transaction cannot be started inside one that
  // the caller already has open.
  EXPECT_THAT(transact({"SELECT 1"}, 1),
              FailsWithCode(kContractViolationCode, "managed transact requires SQLite autocommit mode"));
  execute_ok(session_, "COMMIT");
  EXPECT_THAT(transact({"SELECT 1"}, 1), Succeeds());
  // The one row is the insert made before the refused call, which shows that the refusal neither
  // rolled back nor committed the caller's transaction.
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t"), 1);
}

TEST_P(SessionStatementsTest, LastInsertFollowsTheConnectionsLatestStatement) {
  std::uint32_t has_last = 9;
  std::int64_t rowid = 9;
  // The lambda writes to the same two variables on each call and does not reset them. They start
  // at 9, so the first check proves that the zeros were written by the export.
  auto last_insert = [&] {
    return call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_last_insert_v1(session_, &has_last, &rowid, error);
    });
  };
  // No statement has run on this session yet. Asking is still not an error, and the answer is that
  // there is no last insert.
  EXPECT_THAT(last_insert(), Succeeds());
  EXPECT_EQ(has_last, 0u);
  EXPECT_EQ(rowid, 0);
  create_table();
  // The explicit id 41 becomes the rowid, a value that could not come from default numbering in an
  // empty table, which would start at 1.
  execute_ok(session_, "INSERT INTO t(id, v) VALUES (41, 'a')");
  EXPECT_THAT(last_insert(), Succeeds());
  EXPECT_EQ(has_last, 1u);
  EXPECT_EQ(rowid, 41);
}

TEST_P(SessionStatementsTest, CommittedStatementsCountOneLocalChangeEach) {
  create_table();
  // The baseline comes after the CREATE, which is a counted change too. From here the count goes
  // up by one for the insert, stays for the query, and goes up by one each for the update and the
  // transaction.
  const std::uint64_t before = local_changes(session_);
  execute_ok(session_, "INSERT INTO t(v) VALUES ('a')");
  EXPECT_EQ(local_changes(session_), before + 1);
  execute_ok(session_, "SELECT * FROM t");
  EXPECT_EQ(local_changes(session_), before + 1);
  ASSERT_THAT(mutate("UPDATE t SET v = 'b'").outcome, Succeeds());
  EXPECT_EQ(local_changes(session_), before + 2);
  EXPECT_THAT(transact({"INSERT INTO t(v) VALUES ('c')"}, 1), Succeeds());
  EXPECT_EQ(local_changes(session_), before + 3);
}

TEST_P(SessionStatementsTest, APendingInitializationObservationIsReportedOnceEvenByAFailedCall) {
  auto engine = engine_of(session_);
  // The mark stands in for an initialization that has not been reported yet. It belongs to the
  // session's runtime, so the next call on the session finds it whatever its statement is.
  engine->runtime->initialization_observation()->mark_pending();
  const std::uint64_t before = local_changes(session_);
  // The table does not exist, so the statement itself can change nothing, and the one local change
  // counted below has to come from the pending observation.
  const std::string_view sql = "SELECT * FROM missing";
  RuntimeBuffer rows{};
  const CallOutcome failed = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_execute_v1(session_, text_bytes(sql), sql.size(), nullptr, 0, &rows, error);
  });
  EXPECT_EQ(failed.code, kSqliteErrorCode);
  EXPECT_EQ(local_changes(session_), before + 1);
  // Reporting has to clear the mark. If it stayed set, the successful SELECT that follows would
  // count the same initialization a second time.
  EXPECT_FALSE(engine->runtime->initialization_observation()->pending());
  execute_ok(session_, "SELECT 1");
  EXPECT_EQ(local_changes(session_), before + 1);
}

// The exports refuse a closed session and a session held by a local operation on
// another thread without waiting, and leave their outputs zero.
TEST_P(SessionStatementsTest, ClosedAndHeldSessionsAreRefusedWithZeroOutputs) {
  const std::string_view sql = "SELECT 1";
  // Runs the four exports against one handle and expects the same refusal from each. The outputs
  // are shared by the calls and checked once at the end.
  auto run_all = [&](std::uint64_t handle, auto matcher) {
    RuntimeBuffer rows{};
    std::uint64_t changes = 9;
    std::uint32_t has_last = 9;
    std::int64_t rowid = 9;
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_execute_v1(handle, text_bytes(sql), sql.size(), nullptr, 0, &rows,
                                                            error);
                }),
                matcher);
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_execute_mutation_v1(handle, text_bytes(sql), sql.size(), nullptr, 0,
                                                                     &rows, &changes, &has_last, &rowid, error);
                }),
                matcher);
    // An empty transaction would succeed on a usable session, so a refusal here is about the
    // handle and not about the statements.
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_transact_v1(handle, nullptr, 0, 1, &rows, error);
                }),
                matcher);
    // The mutation call has already zeroed these two. They are set again so that the last-insert
    // export has to clear them by itself.
    has_last = 9;
    rowid = 9;
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_last_insert_v1(handle, &has_last, &rowid, error);
                }),
                matcher);
    EXPECT_TRUE(is_zero(rows));
    EXPECT_EQ(changes + has_last, 0u);
    EXPECT_EQ(rowid, 0);
  };
  {
    // The holder's identity matches no real thread, so calls made from this thread also see the
    // session as held by somebody else. The hold ends at the closing brace, on this same thread,
    // so an export that waited for it would hang the test.
    HeldLocalOperation held(session_);
    run_all(session_, FailsBusyWith("session handle has an active local operation"));
  }
  run_all(0, FailsWithCode(kContractViolationCode, "session handle must be nonzero"));

  quorvel::testing::TempDir other_dir;
  const std::uint64_t other = open_session(other_dir.path(), GetParam());
  // Closed but not yet released: the handle is still known to the runtime, which can therefore
  // answer that it is closed. The release follows once the refusals have been seen.
  ASSERT_THAT(close_session(other), Succeeds());
  run_all(other, FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_THAT(release_session(other), Succeeds());
}

// Once a statement has committed, a failure of the follow-up work does not turn
// the call into a failure (the caller would retry a committed statement), and a
// result that cannot be returned says that the statement was committed.
TEST_P(SessionStatementsTest, CommittedStatementsNeverReportFollowUpFailures) {
  // A session of its own: its automatic-sync state lock stays poisoned.
  quorvel::testing::TempDir poisoned_dir;
  const std::uint64_t poisoned = open_session(poisoned_dir.path(), GetParam());
  // The table is created while the lock is still intact, so the setup does not depend on the
  // behaviour under test.
  execute_ok(poisoned, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  auto engine = engine_of(poisoned);
  // Recording the local change for automatic sync now fails.
  engine->auto_sync.state_mutex().mark_poisoned();
  RuntimeBuffer rows{};
  const std::string_view insert = "INSERT INTO t(v) VALUES ('kept') RETURNING v";
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_execute_v1(poisoned, text_bytes(insert), insert.size(), nullptr, 0,
                                                          &rows, error);
              }),
              Succeeds());
  // The failed recording must not cost the caller the rows either: the RETURNING value arrives as
  // it would on a healthy session.
  EXPECT_EQ(take_rows(rows).rows, (std::vector<std::vector<SqlValue>>{{SqlValue::text("kept")}}));
  EXPECT_EQ(query_integer(poisoned, "SELECT count(*) FROM t WHERE v = 'kept'"), 1);

  // So does reporting a pending initialization observation, which a committed
  // statement does not turn into a failure either.
  engine->runtime->initialization_observation()->mark_pending();
  const std::string_view update = "UPDATE t SET v = 'changed'";
  std::uint64_t changes = 0;
  std::uint32_t has_last = 0;
  std::int64_t rowid = 0;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_execute_mutation_v1(poisoned, text_bytes(update), update.size(),
                                                                   nullptr, 0, &rows, &changes, &has_last, &rowid,
                                                                   error);
              }),
              Succeeds());
  // One row matches the UPDATE, the 'kept' row from before, so the change summary is delivered
  // intact too.
  EXPECT_EQ(changes, 1u);
  release_buffer(rows);
  EXPECT_THAT(transact_on(poisoned, {"INSERT INTO t(v) VALUES ('more')"}), Succeeds());

  // A call that committed nothing reports the failure.
  const std::string_view select = "SELECT 1";
  // release_buffer leaves the released token in the variable, so it is cleared here before the
  // next call and the zero check after it.
  rows = {};
  // The earlier count query succeeded on the same poisoned session because it had nothing to
  // report. This one meets the pending observation, cannot report it, and has no committed change
  // that a retry could repeat, so the failure is passed on.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_execute_v1(poisoned, text_bytes(select), select.size(), nullptr, 0,
                                                          &rows, error);
              }),
              FailsWithCode(kInternalFailureCode, "automatic-sync state lock is poisoned"));
  EXPECT_TRUE(is_zero(rows));
  (void)close_session(poisoned);
  (void)release_session(poisoned);
}

// A statement that changed the open transaction is not reported as failed because
// of follow-up housekeeping either: its change stays and the COMMIT would keep it.
TEST_P(SessionStatementsTest, OpenTransactionChangesNeverReportFollowUpFailures) {
  quorvel::testing::TempDir poisoned_dir;
  const std::uint64_t poisoned = open_session(poisoned_dir.path(), GetParam());
  execute_ok(poisoned, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
  // The transaction is opened before the lock is poisoned, so the INSERT is the first statement
  // that meets the failing housekeeping.
  execute_ok(poisoned, "BEGIN");
  auto engine = engine_of(poisoned);
  // Reporting a pending initialization observation now fails.
  engine->auto_sync.state_mutex().mark_poisoned();
  engine->runtime->initialization_observation()->mark_pending();
  const std::string_view insert = "INSERT INTO t(v) VALUES ('kept')";
  RuntimeBuffer rows{};
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_execute_v1(poisoned, text_bytes(insert), insert.size(), nullptr, 0,
                                                          &rows, error);
              }),
              Succeeds());
  release_buffer(rows);
  // The commit has to succeed on the poisoned session as well, or the insert that was reported as
  // successful would be lost.
  execute_ok(poisoned, "COMMIT");
  (void)close_session(poisoned);
  (void)release_session(poisoned);
  // Reading through a new session over the same directory shows that the row reached the database,
  // and does so without the poisoned state, which belonged to the closed session's engine.
  const std::uint64_t reopened = open_session(poisoned_dir.path(), GetParam());
  EXPECT_EQ(query_integer(reopened, "SELECT count(*) FROM t WHERE v = 'kept'"), 1);
  EXPECT_THAT(close_session(reopened), Succeeds());
  EXPECT_THAT(release_session(reopened), Succeeds());
}

// The rows of a committed statement that cannot be returned fail the call with a
// message that says that the statement was committed; an uncommitted statement's
// error stays as it is. (A column name that is not UTF-8 cannot be encoded.)
TEST_P(SessionStatementsTest, RowsThatCannotBeReturnedAfterACommitSayItWasCommitted) {
  execute_ok(session_, "SELECT 1");  // the default connection is open
  // Opening the default connection can count as a local change of its own, so the baseline must
  // follow the first statement for the later difference of one to be exact.
  const std::uint64_t before = local_changes(session_);
  RuntimeBuffer out{};
  // The function is called directly with prepared rows and flags, which separates the failure to
  // encode from the failure to read a row that a real statement would produce.
  EXPECT_THAT(write_statement_rows(session_, rows_that_cannot_be_encoded(), /*local_commit=*/true, "statement", out),
              ::quorvel::testing::FailsWith(base::ErrorKind::ContractViolation,
                                            "statement was committed but its rows could not be returned: "
                                            "SQLite column name is not UTF-8"));
  EXPECT_EQ(local_changes(session_), before + 1) << "the committed change still reaches automatic sync";
  // With nothing committed there is nothing to warn about, so the encoder's message comes through
  // without a prefix.
  EXPECT_THAT(write_statement_rows(session_, rows_that_cannot_be_encoded(), /*local_commit=*/false, "transaction", out),
              ::quorvel::testing::FailsWith(base::ErrorKind::ContractViolation, "SQLite column name is not UTF-8"));
  EXPECT_TRUE(is_zero(out));
}

// The rows or the change summary of a statement that changed the open transaction
// cannot be returned: the message says where the change is, and no local change is
// recorded (nothing was committed).
TEST_P(SessionStatementsTest, ResultsThatCannotBeReturnedAfterAnOpenTransactionChangeSaySo) {
  execute_ok(session_, "SELECT 1");  // the default connection is open
  const std::uint64_t before = local_changes(session_);
  RuntimeBuffer out{};
  // The flag for an open-transaction change replaces the commit wording: the caller learns that
  // the change exists but still depends on the transaction's COMMIT or ROLLBACK.
  EXPECT_THAT(write_statement_rows(session_, rows_that_cannot_be_encoded(), /*local_commit=*/false, "statement", out,
                                   /*open_transaction_change=*/true),
              ::quorvel::testing::FailsWith(base::ErrorKind::ContractViolation,
                                            "statement was executed in the open transaction but its rows could not "
                                            "be returned: SQLite column name is not UTF-8"));
  // The empty rows can be encoded, so the failure stored in place of the change summary is the one
  // thing that can go wrong. The expected message accordingly names the summary and not the rows.
  MutationReply reply{values::SqlRowsWriter{}, /*local_commit_created=*/false, /*open_transaction_change=*/true,
                      base::fail(base::ErrorKind::ContractViolation, "quorvel returned an invalid change summary")};
  std::uint64_t changes = 0;
  std::uint32_t has_last = 0;
  std::int64_t rowid = 0;
  EXPECT_THAT(write_mutation_outputs(session_, reply, out, changes, has_last, rowid),
              ::quorvel::testing::FailsWith(base::ErrorKind::ContractViolation,
                                            "statement was executed in the open transaction but its change summary "
                                            "could not be returned: quorvel returned an invalid change summary"));
  EXPECT_TRUE(is_zero(out));
  // Neither call may count a change for automatic sync, since the transaction could still be
  // rolled back.
  EXPECT_EQ(local_changes(session_), before);
}

// A statement whose returned text is not UTF-8 commits its insert, but the row read
// fails on the owner, whose error does not say that the statement committed.
TEST_P(SessionStatementsTest, ReturnedRowsThatCannotBeReadAfterACommitSayItWasCommitted) {
  create_table();
  // The cast turns the single byte ff into a text value without converting it, so the returned
  // text is invalid while the inserted value 'kept' is ordinary.
  const std::string_view insert = "INSERT INTO t(v) VALUES ('kept') RETURNING CAST(x'ff' AS TEXT)";
  RuntimeBuffer rows{};
  const CallOutcome outcome = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_execute_v1(session_, text_bytes(insert), insert.size(), nullptr, 0, &rows, error);
  });
  EXPECT_EQ(outcome.code, 5u);  // integrity_error: the row's text is not UTF-8
  EXPECT_EQ(outcome.message,
            "statement was committed but its rows could not be returned: SQLite returned invalid "
            "UTF-8 text");
  EXPECT_EQ(rows.token, 0u);
  // The insert survived although the call failed, so a caller that simply repeated the statement
  // would add the row twice.
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t WHERE v = 'kept'"), 1);
}

// A further connection that holds an exclusive transaction makes the first
// session-level statement's open of the default connection fail busy (rollback
// profile; in the WAL profile the open does not need that lock). The failure is
// not final: once the holder commits, the next session-level statement opens the
// default connection and runs.
TEST_P(SessionStatementsTest, ABusyDefaultConnectionOpenIsTriedAgainByTheNextCall) {
  // The further connection is opened before any session-level statement has run, so the default
  // connection does not exist yet when the exclusive lock is taken.
  const std::uint64_t connection = connect(session_, GetParam());
  ASSERT_NE(connection, 0u);
  connection_execute_ok(connection, "CREATE TABLE t(x INTEGER)");
  connection_execute_ok(connection, "BEGIN EXCLUSIVE");
  connection_execute_ok(connection, "INSERT INTO t VALUES (1)");

  const std::string_view sql = "SELECT count(*) FROM t";
  RuntimeBuffer rows{};
  const CallOutcome blocked = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_execute_v1(session_, text_bytes(sql), sql.size(), nullptr, 0, &rows, error);
  });
  if (wal()) {
    EXPECT_THAT(blocked, Succeeds());
    // In WAL mode a reader sees the last committed state even while another connection writes. The
    // table exists, but the uncommitted row does not show, hence a count of 0.
    EXPECT_EQ(take_rows(rows).rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(0)}}));
  } else {
    // With a rollback journal an exclusive transaction shuts out readers too, so the call ends
    // with SQLite's busy code 5 and returns no rows.
    EXPECT_THAT(blocked, FailsWithCode(kSqliteErrorCode,
                                       "prepare SQLite statement failed with SQLite code 5: database is locked"));
    EXPECT_EQ(blocked.sqlite_primary, 5);
    EXPECT_TRUE(is_zero(rows));
  }

  connection_execute_ok(connection, "COMMIT");
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t"), 1);
  execute_ok(session_, "INSERT INTO t VALUES (2)");
  // The two connections see each other's commits: the row with 1 came from the further connection
  // and the row with 2 from the session's own.
  EXPECT_EQ(connection_query_integer(connection, "SELECT count(*) FROM t"), 2);
  EXPECT_THAT(close_connection(connection), Succeeds());
  EXPECT_THAT(release_connection(connection), Succeeds());
}

// Inside an open transaction a statement whose result fails after it changed rows
// keeps its change in that transaction, and the COMMIT commits it: the message says
// so. A statement that changed nothing, or whose change SQLite undid, fails as it
// would in autocommit mode.
TEST_P(SessionStatementsTest, AResultFailureAfterAChangeInTheOpenTransactionSaysSo) {
  create_table();
  execute_ok(session_, "INSERT INTO t(id, v) VALUES (1, 'first')");
  // Runs a statement that is expected to fail, through either export, and checks that no rows and
  // no summary were handed out. It suits no successful call, whose rows buffer would not be zero.
  auto run = [&](std::string_view sql, bool mutation) {
    RuntimeBuffer rows{};
    std::uint64_t changes = 0;
    std::uint32_t has_last = 0;
    std::int64_t rowid = 0;
    const CallOutcome outcome = call_export([&](ErrorV1* error) {
      return mutation ? quorvel_runtime_session_execute_mutation_v1(session_, text_bytes(sql), sql.size(), nullptr,
                                                                    0, &rows, &changes, &has_last, &rowid, error)
                      : quorvel_runtime_session_execute_v1(session_, text_bytes(sql), sql.size(), nullptr, 0, &rows,
                                                           error);
    });
    EXPECT_TRUE(is_zero(rows)) << sql;
    EXPECT_EQ(changes + has_last, 0u) << sql;
    return outcome;
  };
  const std::string_view duplicate = "INSERT INTO t(id, v) VALUES (1, 'undone')";
  // The same failure is recorded outside a transaction first and later serves as the expected
  // outcome inside one, so the two cannot drift apart.
  const CallOutcome duplicate_in_autocommit = run(duplicate, false);
  ASSERT_EQ(duplicate_in_autocommit.code, kSqliteErrorCode);

  constexpr std::uint32_t kIntegrityErrorCode = 5;
  const std::string kept = "statement was executed in the open transaction but its rows could not be returned: "
                           "SQLite returned invalid UTF-8 text";
  struct Case {
    const char* name;
    std::string_view sql;
    bool mutation;
    CallOutcome expected;
  };
  // Each expected outcome lists the returned value, the error code and the message. The first two
  // cases change a row before their result fails and need the longer message. The plain query
  // changes nothing, and SQLite undoes the duplicate insert by itself while leaving the
  // transaction open, so those two keep their ordinary messages.
  const Case cases[] = {
      {"execute", "INSERT INTO t(v) VALUES ('kept') RETURNING CAST(x'ff' AS TEXT)", false,
       {kIntegrityErrorCode, kIntegrityErrorCode, kept}},
      {"execute mutation", "UPDATE t SET v = 'updated' WHERE id = 1 RETURNING CAST(x'ff' AS TEXT)", true,
       {kIntegrityErrorCode, kIntegrityErrorCode, kept}},
      {"query", "SELECT CAST(x'ff' AS TEXT)", false,
       {kIntegrityErrorCode, kIntegrityErrorCode, "SQLite returned invalid UTF-8 text"}},
      {"undone by SQLite", duplicate, false, duplicate_in_autocommit},
  };
  execute_ok(session_, "BEGIN");
  for (const Case& c : cases) {
    const CallOutcome outcome = run(c.sql, c.mutation);
    EXPECT_EQ(outcome.returned, c.expected.returned) << c.name;
    EXPECT_EQ(outcome.code, c.expected.code) << c.name;
    EXPECT_EQ(outcome.message, c.expected.message) << c.name;
  }
  // The count is read before the COMMIT, after all four failures. One more afterwards means that
  // the whole transaction counts once, however many statements in it changed rows.
  const std::uint64_t pending_before = pending_transactions(session_);
  execute_ok(session_, "COMMIT");
  EXPECT_EQ(pending_transactions(session_), pending_before + 1);
  // The two rows are the new 'kept' one and the row with id 1, which went from 'first' to
  // 'updated'. Both belong to calls that reported a failure.
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t WHERE v IN ('kept', 'updated')"), 2);
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t WHERE v = 'undone'"), 0);
}

// The SDK's in-library execute hands the rows over as their block instead of
// registering them: for every argument it must answer exactly as the export does
// (return code, error code, message, SQLite code) and, on success, give the bytes
// the export registers. A session handle that is unknown, a refused output, SQL
// and bindings refused before the statement, and a statement SQLite refuses.
TEST_P(SessionStatementsTest, ExecuteToBlockAnswersAsTheExecuteExport) {
  create_table();
  execute_ok(session_, "INSERT INTO t VALUES (1, 'one'), (2, 'two')");
  // The bound value is 2, so the lookup by id finds the row 'two'. The record after it is a valid
  // encoding of no values, which is different from passing no record at all.
  const base::Bytes one = *values::encode_sql_bindings(values::SqlBindings::positional({SqlValue::integer(2)}));
  const base::Bytes none = *values::encode_sql_bindings(values::SqlBindings::positional());
  // Three bytes are too few for a whole record, so the decoder has to refuse it before the
  // statement runs.
  const base::Bytes truncated(one.begin(), one.begin() + 3);
  const std::string not_utf8 = "SELECT '\xff'";
  struct Case {
    std::string name;
    std::uint64_t session;
    const std::uint8_t* sql;
    std::size_t sql_len;
    const base::Bytes* bindings;
    bool null_output;
  };
  const std::string select = "SELECT id, v FROM t WHERE id = ?";
  // The columns cover integer, text, NULL, real and blob, so the byte comparison takes in each of
  // SQLite's five kinds of value. The blob holds a zero byte, which a length taken from a
  // terminator would cut short.
  const std::string all = "SELECT id, v, NULL, 1.5, x'00ff' FROM t ORDER BY id";
  const std::string broken = "SELEC nothing";
  const std::string missing = "SELECT * FROM missing_table";
  const std::vector<Case> cases = {
      {"point lookup", session_, text_bytes(select), select.size(), &one, false},
      {"several rows and kinds", session_, text_bytes(all), all.size(), &none, false},
      {"no bindings record", session_, text_bytes(all), all.size(), nullptr, false},
      {"unknown session", 987654321, text_bytes(select), select.size(), &one, false},
      {"session zero", 0, text_bytes(select), select.size(), &one, false},
      {"null output", session_, text_bytes(select), select.size(), &one, true},
      {"null SQL with a length", session_, nullptr, 5, &one, false},
      {"SQL not UTF-8", session_, text_bytes(not_utf8), not_utf8.size(), &none, false},
      {"bindings truncated", session_, text_bytes(select), select.size(), &truncated, false},
      {"bindings missing for a parameter", session_, text_bytes(select), select.size(), &none, false},
      {"syntax error", session_, text_bytes(broken), broken.size(), &none, false},
      {"missing table", session_, text_bytes(missing), missing.size(), &none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint8_t* bindings = c.bindings == nullptr ? nullptr : c.bindings->data();
    const std::size_t bindings_len = c.bindings == nullptr ? 0 : c.bindings->size();
    RuntimeBuffer registered{};
    const CallOutcome via_export = call_export([&](ErrorV1* error) {
      return quorvel_runtime_session_execute_v1(c.session, c.sql, c.sql_len, bindings, bindings_len,
                                                c.null_output ? nullptr : &registered, error);
    });
    // The block starts with four bytes in it rather than empty. A success has to replace them, and
    // a failure has to drop them, or the caller could take old content for rows.
    base::ByteBlock block = base::ByteBlock::adopt(static_cast<std::uint8_t*>(std::malloc(4)), 4);
    // The in-library function reports errors through the same record as the export, so one helper
    // captures both outcomes and the fields can be compared directly.
    const CallOutcome via_block = call_export([&](ErrorV1* error) {
      return session_execute_to_block(c.session, c.sql, c.sql_len, bindings, bindings_len,
                                      c.null_output ? nullptr : &block, error);
    });
    EXPECT_EQ(via_block.returned, via_export.returned);
    EXPECT_EQ(via_block.code, via_export.code);
    EXPECT_EQ(via_block.message, via_export.message);
    EXPECT_EQ(via_block.sqlite_primary, via_export.sqlite_primary);
    if (via_export.returned == 0) {
      // The buffer is read on the next line, so the test stops here if the export claimed success
      // without registering anything.
      ASSERT_NE(registered.token, 0u);
      EXPECT_EQ(base::Bytes(block.data(), block.data() + block.size()),
                base::Bytes(registered.data, registered.data + registered.length));
    } else if (!c.null_output) {
      EXPECT_TRUE(block.empty()) << "a failed call leaves no rows behind";
    }
    release_buffer(registered);
  }
}

// finish_statement_rows refuses rows as write_statement_rows does, and notes a
// committed change all the same.
TEST_P(SessionStatementsTest, FinishedRowsThatCannotBeReturnedSayWhatHappened) {
  execute_ok(session_, "SELECT 1");  // the default connection is open
  const std::uint64_t before = local_changes(session_);
  // There is no output buffer in this variant: the rows come back as the function's result, so a
  // refusal leaves nothing to release.
  EXPECT_THAT(finish_statement_rows(session_, rows_that_cannot_be_encoded(), /*local_commit=*/true, "statement"),
              ::quorvel::testing::FailsWith(base::ErrorKind::ContractViolation,
                                            "statement was committed but its rows could not be returned: "
                                            "SQLite column name is not UTF-8"));
  EXPECT_EQ(local_changes(session_), before + 1) << "the committed change still reaches automatic sync";
  EXPECT_THAT(finish_statement_rows(session_, rows_that_cannot_be_encoded(), /*local_commit=*/false, "statement",
                                    /*open_transaction_change=*/true),
              ::quorvel::testing::FailsWith(base::ErrorKind::ContractViolation,
                                            "statement was executed in the open transaction but its rows could not "
                                            "be returned: SQLite column name is not UTF-8"));
  EXPECT_THAT(finish_statement_rows(session_, rows_that_cannot_be_encoded(), /*local_commit=*/false, "transaction"),
              ::quorvel::testing::FailsWith(base::ErrorKind::ContractViolation, "SQLite column name is not UTF-8"));
  // The total is still one above the baseline, so the open-transaction change and the uncommitted
  // transaction added nothing to the count.
  EXPECT_EQ(local_changes(session_), before + 1);
}

// Each test runs under both journal profiles. Where locking makes the outcome differ, the test
// asks wal() and states both expectations.
INSTANTIATE_TEST_SUITE_P(Profiles, SessionStatementsTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test

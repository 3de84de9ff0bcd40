/*
 * Runs statements through the connection's execute calls and checks both the answer and the state
 * left on the connection: the observation with its phase and codes, the failure texts by phase,
 * the commit and rollback signals and the last-insert rowid. The next statement replaces that
 * state, so it has to be read right after the call in question. Later tests pass in a fake capture
 * or recorder that logs what the execution asks of it and in what order.
 */
#include "sqlite/sqlite_execution.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/sqlite_hooks.h"
#include "sqlite/transaction_statements.h"
#include "sqlite3.h"
#include "statement_test_support.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing_support::named;
using testing_support::positional;
using testing_support::StatementTest;
using values::SqlValue;

// The observation a step call leaves, field by field.
ExecutionObservation step_observation(std::int32_t primary, std::int32_t extended, bool readonly,
                                      bool in_transaction) {
  // Fields not set here keep their defaults. Comparing a whole observation with this one therefore
  // also demands that SQLite was stepped and that nothing else was recorded.
  ExecutionObservation observation;
  observation.phase = ExecutionPhase::Step;
  observation.primary = primary;
  observation.extended = extended;
  observation.readonly = readonly;
  observation.step_entered = true;
  observation.in_transaction = in_transaction;
  return observation;
}

class ExecutionTest : public StatementTest {
 protected:
  // Two layers are folded into one: the result says whether the question could be asked, the inner
  // optional whether the last statement inserted a row. A failed question is recorded as a test
  // failure and then looks like no rowid.
  std::optional<std::int64_t> last_rowid() {
    auto rowid = sqlite_connection_last_insert_rowid(conn());
    EXPECT_THAT(rowid, IsOk());
    return rowid ? *rowid : std::nullopt;
  }
  // The phase's numeric value is the index into the array. The reference points into the
  // connection's own state, so it shows whatever the latest statement left there.
  const std::optional<std::string>& failure_text(FailurePhase phase) {
    return conn().statement().failure_texts[static_cast<std::size_t>(phase)];
  }
};

TEST_F(ExecutionTest, LastInsertRowidOnlyForTopLevelInserts) {
  must("CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT)");
  must("CREATE TABLE log(x)");
  // An UPDATE on items thus inserts a row into log, which must not count as an insert made by the
  // statement itself.
  must("CREATE TRIGGER items_log AFTER UPDATE ON items BEGIN INSERT INTO log VALUES (new.id); END");
  struct Step {
    const char* sql;
    bool ok;
    std::optional<std::int64_t> rowid;
  };
  // The steps share one table and depend on their order. Deleting row 2 frees that id, the
  // explicit insert takes it again, and both 'dup' inserts then collide with it. The table ends
  // with ids 1 and 2, so the last insert gets 3.
  const Step steps[] = {
      {"INSERT INTO items(v) VALUES ('a')", true, 1},
      {"INSERT INTO items(v) VALUES ('b')", true, 2},
      {"DELETE FROM items WHERE id = 2", true, std::nullopt},
      // Reuses the previous last-insert rowid, and still reports it.
      {"INSERT INTO items(id, v) VALUES (2, 'c')", true, 2},
      {"INSERT INTO items SELECT * FROM items WHERE 0", true, std::nullopt},
      {"INSERT OR IGNORE INTO items(id, v) VALUES (2, 'dup')", true, std::nullopt},
      {"INSERT INTO items(id, v) VALUES (2, 'dup')", false, std::nullopt},
      // The trigger inserts into log; the UPDATE itself inserts nothing.
      {"UPDATE items SET v = 'd' WHERE id = 1", true, std::nullopt},
      {"SELECT * FROM items", true, std::nullopt},
      {"insert into ITEMS(v) values ('e')", true, 3},
  };
  for (const Step& step : steps) {
    auto result = exec(step.sql);
    EXPECT_EQ(result.has_value(), step.ok) << step.sql;
    EXPECT_EQ(last_rowid(), step.rowid) << step.sql;
  }
  // One row in log proves that the trigger did fire, so the missing rowid after the UPDATE was not
  // due to an idle trigger.
  EXPECT_EQ(scalar("SELECT count(*) FROM log"), SqlValue::integer(1));
}

TEST_F(ExecutionTest, NamedBindings) {
  struct Case {
    const char* label;
    const char* sql;
    values::SqlNamedBindings bindings;
    std::optional<std::string> error;
    std::vector<SqlValue> row;
  };
  // A key without a prefix fits every parameter of that name, so one "a" fills both :a and $a,
  // while "@b" fits only the full name. Giving "a" and ":a" together is refused rather than
  // letting one win. A numbered parameter such as ?3 counts as nameless, so the key "3" does not
  // reach it.
  const std::vector<Case> cases = {
      {"one key, two prefixes", "SELECT :a, $a", {{"a", SqlValue::integer(7)}}, std::nullopt,
       {SqlValue::integer(7), SqlValue::integer(7)}},
      {"full name", "SELECT @b", {{"@b", SqlValue::text("x")}}, std::nullopt, {SqlValue::text("x")}},
      {"both forms", "SELECT :a", {{"a", SqlValue::integer(1)}, {":a", SqlValue::integer(2)}},
       "named binding :a is supplied with and without its prefix", {}},
      {"extra key", "SELECT :a", {{"a", SqlValue::integer(1)}, {"b", SqlValue::integer(2)}},
       "named bindings contain unused values", {}},
      {"missing key", "SELECT :a, :b", {{"a", SqlValue::integer(1)}}, "missing named binding :b", {}},
      {"anonymous parameter", "SELECT ?", {{"a", SqlValue::integer(1)}},
       "named bindings require every SQL parameter to have a name", {}},
      {"numbered parameter", "SELECT ?3", {{"3", SqlValue::integer(1)}},
       "named bindings require every SQL parameter to have a name", {}},
  };
  for (const Case& c : cases) {
    auto rows = exec(c.sql, named(c.bindings));
    if (c.error) {
      EXPECT_THAT(rows, FailsWith(ErrorKind::InvalidArgument, *c.error)) << c.label;
      // The flag is raised only once binding has succeeded, so a refused set of bindings leaves it
      // false.
      EXPECT_FALSE(conn().statement().bound) << c.label;
    } else {
      // These checks are fatal because the comparison below reads row 0, which exists only if the
      // query succeeded with one row.
      ASSERT_THAT(rows, IsOk()) << c.label;
      ASSERT_EQ(rows->rows.size(), 1u) << c.label;
      EXPECT_EQ(rows->rows[0], c.row) << c.label;
    }
  }
}

TEST_F(ExecutionTest, PositionalBindingCountMustMatch) {
  EXPECT_THAT(exec("SELECT ?, ?", positional({SqlValue::integer(1)})),
              FailsWith(ErrorKind::InvalidArgument,
                        "SQLite statement requires 2 positional bindings, received 1"));
  EXPECT_THAT(exec("SELECT ?", positional({SqlValue::integer(1), SqlValue::integer(2)})),
              FailsWith(ErrorKind::InvalidArgument,
                        "SQLite statement requires 1 positional bindings, received 2"));
  // This describes the second call. The count is compared before SQLite is given a value, hence
  // the code 0, but after the statement was prepared, hence the known readonly flag.
  const ExecutionObservation& observation = conn().statement().observation;
  EXPECT_EQ(observation.phase, ExecutionPhase::Bind);
  EXPECT_EQ(observation.extended, 0);
  EXPECT_EQ(observation.readonly, true);
  EXPECT_FALSE(conn().statement().bound);
}

TEST_F(ExecutionTest, SqliteBindFailureIsObservedInTheBindPhase) {
  // The limit is lowered on the open connection, so the short SQL text still passes while the
  // 64-character value is too long to bind.
  sqlite3_limit(conn().handle(), SQLITE_LIMIT_LENGTH, 30);  // SQLite's smallest limit
  auto result = exec("SELECT ?", positional({SqlValue::text(std::string(64, 'x'))}));
  ASSERT_THAT(result, FailsWith(ErrorKind::Sqlite,
                                "bind SQLite value failed with SQLite code 18: string or blob too big"));
  const ExecutionObservation& observation = conn().statement().observation;
  EXPECT_EQ(observation.phase, ExecutionPhase::Bind);
  EXPECT_EQ(observation.primary, 18);
  EXPECT_EQ(observation.extended, 18);
  // The failure ends the execution before the statement runs at all.
  EXPECT_FALSE(observation.step_entered);
}

TEST_F(ExecutionTest, SuccessfulStatementObservation) {
  must("CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT)");
  // RETURNING makes the INSERT yield a row, so this one call covers column names, result values
  // and a write.
  auto rows = exec("INSERT INTO items(v) VALUES (?) RETURNING id, v", positional({SqlValue::text("a")}));
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(*rows, (values::SqlRows{{"id", "v"}, {{SqlValue::integer(1), SqlValue::text("a")}}}));
  const SqliteStatementState& state = conn().statement();
  // The last argument is false although the INSERT wrote: outside BEGIN its transaction has
  // already ended when the observation is taken.
  EXPECT_EQ(state.observation,
            step_observation(0, 0, false, false));
  EXPECT_EQ(state.readonly, false);
  EXPECT_TRUE(state.bound);
  EXPECT_EQ(describe_callback_failure(state.failure_texts), std::nullopt);
  // An INSERT outside BEGIN commits as part of its own execution, which is what raises this
  // signal.
  EXPECT_TRUE(conn().hooks().commit_signal->load());
  EXPECT_FALSE(conn().hooks().rollback_signal->load());

  // An explicit BEGIN keeps the transaction open across the SELECT, so this observation differs in
  // both readonly and in_transaction.
  must("BEGIN");
  must("SELECT * FROM items");
  EXPECT_EQ(conn().statement().observation,
            step_observation(0, 0, true, true));
  must("ROLLBACK");
}

TEST_F(ExecutionTest, ConstraintFailureReportsTheStepNotTheFinalize) {
  must("CREATE TABLE items(id INTEGER PRIMARY KEY)");
  must("INSERT INTO items VALUES (1)");
  auto result = exec("INSERT INTO items VALUES (1)");
  ASSERT_THAT(result, FailsWith(ErrorKind::Sqlite,
                                "execute SQLite statement failed with SQLite code 1555: UNIQUE "
                                "constraint failed: items.id"));
  // The low byte of an extended code is the primary one: 1555 is 6 * 256 + 19, so the primary code
  // is 19.
  EXPECT_EQ(result.error().detail, base::ErrorDetail(base::SqliteDetail{19, 1555}));
  EXPECT_EQ(conn().statement().observation,
            step_observation(19, 1555, false, false));
  // SQLite's finalize returns the error of the failed step once more. An empty cleanup text shows
  // that this repeat is not taken for a second failure.
  EXPECT_EQ(failure_text(FailurePhase::Cleanup), std::nullopt);
  EXPECT_EQ(last_rowid(), std::nullopt);
}

TEST_F(ExecutionTest, BusyDatabaseIsObservedAtTheStep) {
  must("CREATE TABLE items(x)");
  auto other = open_second();
  ASSERT_THAT(other, IsOk());
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a write. The INSERT on the
  // first connection can still be prepared and meets the lock only when it steps.
  ASSERT_THAT(sqlite_connection_execute(*other, "BEGIN IMMEDIATE", values::SqlBindings{}), IsOk());
  auto result = exec("INSERT INTO items VALUES (1)");
  ASSERT_THAT(result, FailsWith(ErrorKind::Sqlite,
                                "execute SQLite statement failed with SQLite code 5: database is locked"));
  EXPECT_EQ(conn().statement().observation,
            step_observation(5, 5, false, false));
  ASSERT_THAT(sqlite_connection_execute(*other, "ROLLBACK", values::SqlBindings{}), IsOk());
  // The same statement succeeds once the lock is gone, so the busy failure left nothing behind
  // that blocks a retry.
  EXPECT_THAT(exec("INSERT INTO items VALUES (1)"), IsOk());
}

TEST_F(ExecutionTest, InvalidUtf8RowFailsAfterEarlierRows) {
  must("CREATE TABLE raw(x BLOB)");
  // The bad row sits between two good ones, so the query has already produced a row when it fails.
  // The caller still gets only the error, with no partial result.
  must("INSERT INTO raw VALUES (CAST('fine' AS BLOB)), (x'FF'), (CAST('later' AS BLOB))");
  auto result = exec("SELECT CAST(x AS TEXT) FROM raw ORDER BY rowid");
  ASSERT_THAT(result, FailsWith(ErrorKind::Integrity, "SQLite returned invalid UTF-8 text"));
  // The text is stored bare under its phase, and the description adds the phase's label in front.
  EXPECT_EQ(failure_text(FailurePhase::ResultConversion), "SQLite returned invalid UTF-8 text");
  EXPECT_EQ(describe_callback_failure(conn().statement().failure_texts),
            "result conversion: SQLite returned invalid UTF-8 text");
  // The conversion works on a row that a step has delivered, so the step counts as entered even
  // though SQLite reported no error.
  EXPECT_TRUE(conn().statement().observation.step_entered);
  // The next statement starts with clean texts.
  must("SELECT 1");
  EXPECT_EQ(describe_callback_failure(conn().statement().failure_texts), std::nullopt);
}

TEST_F(ExecutionTest, ApplicationHookFailureWinsOverTheStepFailure) {
  must("CREATE TABLE items(x)");
  // The exception must not travel through SQLite's C code. It is caught around the hook and turned
  // into a refused commit plus a stored error, and that error is returned in place of SQLite's own
  // code for the refusal.
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(
                  conn(), []() -> bool { throw std::runtime_error("boom"); }),
              IsOk());
  EXPECT_THAT(exec("INSERT INTO items VALUES (1)"),
              FailsWith(ErrorKind::InternalFailure, "application SQLite commit hook panicked"));
  EXPECT_EQ(failure_text(FailurePhase::Callback), "application SQLite commit hook panicked");
  EXPECT_TRUE(conn().hooks().rollback_signal->load());
  // The throwing hook is taken out before the count, which then shows that the refused commit
  // undid the insert.
  ASSERT_THAT(sqlite_connection_set_application_commit_hook(conn(), nullptr), IsOk());
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), SqlValue::integer(0));
}

TEST_F(ExecutionTest, ChecksOwnerAndOpenState) {
  base::Result<values::SqlRows> foreign;
  // The join lets the main thread read the result without a race. The lambda may use the fixture
  // because the test waits for it.
  std::thread([&] { foreign = exec("SELECT 1"); }).join();
  EXPECT_THAT(foreign, FailsWith(ErrorKind::ContractViolation,
                                 "SQLite connection accessed outside its local owner"));
  // The connection object outlives its close, so a later call gets an error instead of reaching a
  // closed handle.
  ASSERT_THAT(sqlite_connection_close(conn()), IsOk());
  EXPECT_THAT(exec("SELECT 1"), FailsWith(ErrorKind::StorageUnavailable, "SQLite connection is closed"));
}

// A capture that logs what the captured execution asks of it.
class FakeCapture : public StatementCapture {
 public:
  // The handle is borrowed: it is never closed here and must stay open as long as the capture is
  // used.
  explicit FakeCapture(sqlite3* handle) : handle_(handle) {}
  void clear_capture_error() override { calls.push_back("clear"); }
  // The call and its record are logged before the chosen failure is returned, so a test can
  // inspect them in either case.
  base::Result<> bind_prefetch_statement(StatementPrefetchRecord record) override {
    calls.push_back("prefetch");
    records.push_back(std::move(record));
    if (fail_prefetch) return base::fail(ErrorKind::Unavailable, "prefetch runtime is gone");
    return {};
  }
  base::Result<> mark_rollback_only() override {
    // SQLite reports autocommit as 0 while an explicit transaction is open. The logged word
    // therefore tells whether the mark came before or after the transaction ended.
    calls.push_back(sqlite3_get_autocommit(handle_) == 0 ? "mark in transaction" : "mark idle");
    return {};
  }

  std::vector<std::string> calls;
  std::vector<StatementPrefetchRecord> records;
  bool fail_prefetch = false;

 private:
  sqlite3* handle_;
};

class CapturedWalExecutionTest : public ExecutionTest {
 protected:
  base::Result<values::SqlRows> captured(std::string_view sql, CaptureExecutionContext& context,
                                         values::SqlBindings bindings = {}) {
    // The kind is derived from the same text that is executed, so the two cannot disagree. The
    // execution writes its findings back into the context, which is why the tests read it
    // afterwards.
    context.kind = classify_transaction_statement(sql);
    return sqlite_connection_execute_wal(conn(), sql, bindings, context);
  }
};

TEST_F(CapturedWalExecutionTest, HandsTrimmedSqlQueryPlanAndReadOnlyFlag) {
  must("CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT)");
  FakeCapture capture(conn().handle());
  CaptureExecutionContext context{&capture, true};
  // Spaces, the line break, the tab and the three-byte character at the ends are cut off, even
  // though the trailing ones stand inside the SQL comment. The words of that comment stay.
  auto rows = captured(" \n SELECT v FROM items WHERE id = ? -- note\xE3\x80\x80\t", context,
                       positional({SqlValue::integer(1)}));
  ASSERT_THAT(rows, IsOk());
  // The old capture error is cleared first, so it cannot be mistaken for one raised by this
  // statement.
  EXPECT_EQ(capture.calls, (std::vector<std::string>{"clear", "prefetch"}));
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].sql, "SELECT v FROM items WHERE id = ? -- note");
  EXPECT_EQ(capture.records[0].query_plan,
            (std::vector<std::string>{"SEARCH items USING INTEGER PRIMARY KEY (rowid=?)"}));
  EXPECT_TRUE(capture.records[0].readonly);
  EXPECT_TRUE(context.record_handed);
  EXPECT_EQ(context.statement_readonly, true);
  EXPECT_EQ(conn().statement().observation.phase, ExecutionPhase::Step);

  // A new capture keeps the two logs apart. BEGIN has no query plan, yet its record is handed over
  // all the same, with an empty plan.
  FakeCapture begin_capture(conn().handle());
  CaptureExecutionContext begin_context{&begin_capture, true};
  ASSERT_THAT(captured("BEGIN", begin_context), IsOk());
  ASSERT_EQ(begin_capture.records.size(), 1u);
  EXPECT_TRUE(begin_capture.records[0].query_plan.empty());
  must("ROLLBACK");
}

TEST_F(CapturedWalExecutionTest, WithoutPrefetchNothingIsHanded) {
  FakeCapture capture(conn().handle());
  CaptureExecutionContext context{&capture, false};
  ASSERT_THAT(captured("SELECT 1", context), IsOk());
  EXPECT_EQ(capture.calls, (std::vector<std::string>{"clear"}));
  EXPECT_FALSE(context.record_handed);
  // The flag is filled in only along with a record, so without prefetch it stays unset instead of
  // false.
  EXPECT_EQ(context.statement_readonly, std::nullopt);
}

TEST_F(CapturedWalExecutionTest, RollbackMarksTheBracketBeforeItSteps) {
  must("CREATE TABLE items(x)");
  must("BEGIN");
  must("INSERT INTO items VALUES (1)");
  FakeCapture capture(conn().handle());
  CaptureExecutionContext context{&capture, false};
  ASSERT_THAT(captured("ROLLBACK", context), IsOk());
  // After the ROLLBACK the log would read "mark idle". "mark in transaction" thus proves that the
  // mark was made while the transaction was still open.
  EXPECT_EQ(capture.calls, (std::vector<std::string>{"clear", "mark in transaction"}));
  EXPECT_TRUE(conn().hooks().rollback_signal->load());
  EXPECT_EQ(scalar("SELECT count(*) FROM items"), SqlValue::integer(0));
}

TEST_F(CapturedWalExecutionTest, RollbackOnlyCommitFailsBeforeAnyStep) {
  must("CREATE TABLE items(x)");
  must("BEGIN");
  must("INSERT INTO items VALUES (1)");
  FakeCapture capture(conn().handle());
  CaptureExecutionContext context{&capture, false};
  // The context carries the earlier decision that this transaction may only roll back. The COMMIT
  // is then refused under the host phase, before SQLite is asked to run it.
  context.rollback_only = true;
  EXPECT_THAT(captured("COMMIT", context),
              FailsWith(ErrorKind::ContractViolation, "rollback-only transaction cannot commit"));
  EXPECT_EQ(failure_text(FailurePhase::Host), "rollback-only transaction cannot commit");
  EXPECT_FALSE(conn().statement().observation.step_entered);
  // Refusing the COMMIT does not end the transaction, so the caller still has to roll it back, as
  // the last line does.
  EXPECT_THAT(sqlite_connection_in_transaction(conn()), ::testing::Optional(true));
  must("ROLLBACK");
}

TEST_F(CapturedWalExecutionTest, CaptureFailureIsTheHostFailure) {
  FakeCapture capture(conn().handle());
  capture.fail_prefetch = true;
  CaptureExecutionContext context{&capture, true};
  EXPECT_THAT(captured("SELECT 1", context),
              FailsWith(ErrorKind::Unavailable, "prefetch runtime is gone"));
  // An error returned by the capture is filed under the host phase, not under the callback phase
  // that SQLite hooks use.
  EXPECT_EQ(describe_callback_failure(conn().statement().failure_texts),
            "host: prefetch runtime is gone");

  // A default context holds no capture. That is refused with an internal failure, even for a
  // harmless SELECT.
  CaptureExecutionContext missing;
  EXPECT_THAT(sqlite_connection_execute_rollback(conn(), "SELECT 1", values::SqlBindings{}, missing),
              FailsWith(ErrorKind::InternalFailure, "captured execution has no capture"));
}

// Keeps the statements in the order they arrive, each with its parameter bytes, and never refuses
// one.
class FakeRecorder : public RollbackStatementRecorder {
 public:
  base::Result<> record_statement(std::string sql, base::Bytes parameters) override {
    recorded.emplace_back(std::move(sql), std::move(parameters));
    return {};
  }
  std::vector<std::pair<std::string, base::Bytes>> recorded;
};

TEST_F(ExecutionTest, RollbackRecordAndExecuteRecordsFirst) {
  FakeRecorder recorder;
  auto rows = rollback_record_and_execute(conn(), "SELECT 42", base::to_bytes("TRB1"), &recorder);
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(rows->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(42)}}));
  ASSERT_EQ(recorder.recorded.size(), 1u);
  EXPECT_EQ(recorder.recorded[0].first, "SELECT 42");
  // The bytes reach the recorder unchanged. The SELECT takes no parameters, so they have no effect
  // on its result.
  EXPECT_EQ(recorder.recorded[0].second, base::to_bytes("TRB1"));
  // Without a recorder the statement fails, so nothing can run here without being recorded.
  EXPECT_THAT(rollback_record_and_execute(conn(), "SELECT 1", {}, nullptr),
              FailsWith(ErrorKind::InternalFailure, "rollback capture is missing"));
}

TEST_F(ExecutionTest, QueryPlanIsEmptyWhenItCannotBeRead) {
  // A missing binding and a syntax error both give an empty plan rather than an error. A caller
  // therefore cannot tell these from a statement that has no plan.
  EXPECT_TRUE(collect_query_plan(conn(), "SELECT ?", positional({})).empty());
  EXPECT_TRUE(collect_query_plan(conn(), "SELEC 1", {}).empty());
  EXPECT_EQ(collect_query_plan(conn(), "SELECT * FROM sqlite_schema", {}),
            (std::vector<std::string>{"SCAN sqlite_schema"}));
}

}  // namespace
}  // namespace quorvel::sqlite

// The statement targets over the real runtime: a local session's default
// connection and an explicit runtime connection of it, both through the exports.
#include "sdk/statement_target.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/session_calls_driver_bodies.h"
#include "sdk/sql_classification_rules.h"
#include "statement_test_support.h"

namespace quorvel::sdk {
namespace {

using test::LocalSession;

// Runs one set of statement checks twice, against a session's default connection and against an
// explicit runtime connection, through the StatementTarget interface they share. The fixture opens
// a fresh local session, picks the target by the test parameter and hands it to the bodies as
// target_, so what those bodies expect must hold for both kinds. The plain tests further down
// build their own sessions: they count driver wakes in the session's slot, run one shared table of
// operations over closed handles, and make the calls that need the concrete connection type.
// Errors are mostly compared whole or by code, so a changed code or wording shows up here.
enum class TargetKind { Session, Connection };

// Gives the suffix GoogleTest appends to each instantiated test name, which must be unique and
// made of letters, digits or underscores. A value other than Session is named Connection, so a
// third kind needs its own branch here or two tests would share a name.
std::string kind_name(const ::testing::TestParamInfo<TargetKind>& info) {
  return info.param == TargetKind::Session ? "Session" : "Connection";
}

// GoogleTest builds a new fixture for each test, so each has its own directory and session and can
// create a table t without a clash. session_ is declared first and therefore destroyed last, after
// the targets that refer to its holder.
class StatementTargetTest : public ::testing::TestWithParam<TargetKind> {
 protected:
  void SetUp() override {
    // LocalSession reports a failed open with a non-fatal check and still builds a holder, so the
    // handle is tested again here. A fatal failure in SetUp keeps the test body from running on a
    // dead session.
    ASSERT_NE(session_.holder->session(), 0u);
    if (GetParam() == TargetKind::Session) {
      target_ = std::make_shared<SessionStatementTarget>(session_.holder);
    } else {
      // connection_ holds the concrete type and target_ shares ownership of the same object. For
      // the Session kind connection_ stays null.
      connection_ = session_.connect();
      ASSERT_NE(connection_->connection(), 0u);
      target_ = connection_;
    }
  }

  // Executes a statement whose result the test does not need. The fatal check returns from this
  // helper only: a failure is recorded with its SQL, but the calling test goes on.
  void run(std::string_view sql, SdkBindings bindings = {}) {
    const auto result = target_->execute_mutation(sql, bindings);
    ASSERT_TRUE(result.has_value()) << sql << ": " << result.error().message;
  }

  LocalSession session_;
  std::shared_ptr<ConnectionStatementTarget> connection_;
  std::shared_ptr<StatementTarget> target_;
};

TEST_P(StatementTargetTest, ExecutesWithBindingsAndReadsBack) {
  run("CREATE TABLE t(a INTEGER PRIMARY KEY, b, c)");
  // Column a is left out and is the table's INTEGER PRIMARY KEY, so SQLite assigns the rowid
  // itself: 1 in the empty table, then 2 for the next insert.
  const auto inserted = target_->execute_mutation(
      "INSERT INTO t(b, c) VALUES (?, ?)",
      SdkBindings::positional({SdkValue::text("one"), SdkValue::blob(base::Bytes{1, 2})}));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  EXPECT_EQ(inserted->changes, 1u);
  EXPECT_TRUE(inserted->has_last_insert_rowid);
  EXPECT_EQ(inserted->last_insert_rowid, 1);
  // Without a RETURNING clause a successful mutation still carries a row set, just an empty one.
  EXPECT_EQ(inserted->rows.row_count(), 0u);

  // The names are bound in the opposite order to the placeholders. Binding by position would store
  // null in b and 2.5 in c, and RETURNING would then answer (2, null) instead of (2, 2.5).
  const auto returning = target_->execute_mutation(
      "INSERT INTO t(b, c) VALUES (:b, :c) RETURNING a, b",
      SdkBindings::named({{":c", SdkValue::null()}, {":b", SdkValue::real(2.5)}}));
  ASSERT_TRUE(returning.has_value()) << returning.error().message;
  EXPECT_EQ(returning->last_insert_rowid, 2);
  EXPECT_EQ(returning->rows.columns(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(returning->rows.to_value_rows(),
            (std::vector<std::vector<SdkValue>>{{SdkValue::integer(2), SdkValue::real(2.5)}}));

  // Reads both inserts back. Columns b and c have no declared type, so SQLite converts nothing and
  // text, blob, real and null return as they were bound; ORDER BY makes the row order certain.
  const auto rows = target_->execute("SELECT a, b, c FROM t WHERE a >= ? ORDER BY a",
                                     SdkBindings::positional({SdkValue::integer(1)}));
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(rows->columns(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(rows->to_value_rows(),
            (std::vector<std::vector<SdkValue>>{
                {SdkValue::integer(1), SdkValue::text("one"), SdkValue::blob(base::Bytes{1, 2})},
                {SdkValue::integer(2), SdkValue::real(2.5), SdkValue::null()},
            }));
}

TEST_P(StatementTargetTest, TransactionState) {
  run("CREATE TABLE t(a)");
  // The result is compared directly with a bool. A result that holds an error equals neither true
  // nor false, so a failed call fails the check as well.
  EXPECT_EQ(target_->transaction_state(), false);
  // The transaction must stay open between calls for the next check to see it, so BEGIN and
  // ROLLBACK have to reach the same underlying connection as transaction_state.
  ASSERT_TRUE(target_->execute("BEGIN", {}).has_value());
  EXPECT_EQ(target_->transaction_state(), true);
  ASSERT_TRUE(target_->execute("ROLLBACK", {}).has_value());
  EXPECT_EQ(target_->transaction_state(), false);
}

TEST_P(StatementTargetTest, Inspection) {
  run("CREATE TABLE t(a, b)");
  // Two separately numbered parameters count as 2, and a SELECT without a table is still
  // read-only.
  const auto info = target_->statement_info("SELECT ?1, ?2");
  ASSERT_TRUE(info.has_value()) << info.error().message;
  EXPECT_TRUE(info->read_only);
  EXPECT_EQ(info->parameter_count, 2u);

  EXPECT_EQ(target_->statement_readonly("DELETE FROM t"), false);
  EXPECT_EQ(target_->statement_readonly("SELECT * FROM t"), true);

  EXPECT_EQ(target_->statement_pragma("PRAGMA user_version=3").value(),
            (std::optional<StatementPragma>(StatementPragma{"user_version", true})));
  EXPECT_EQ(target_->statement_pragma("PRAGMA table_info(t)").value(),
            (std::optional<StatementPragma>(StatementPragma{"table_info", true})));
  EXPECT_EQ(target_->statement_pragma("PRAGMA main.user_version").value(),
            (std::optional<StatementPragma>(StatementPragma{"user_version", false})));
  EXPECT_EQ(target_->statement_pragma("SELECT 1").value(), std::optional<StatementPragma>());

  // Column names come from the prepared statement, so the alias bee is reported and not b. The
  // parameter is left unbound and there are no rows, since the statement is only described.
  const auto metadata = target_->statement_metadata("SELECT a, b AS bee FROM t WHERE a = ?");
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message;
  EXPECT_EQ(metadata->parameter_count, 1u);
  EXPECT_TRUE(metadata->read_only);
  EXPECT_EQ(metadata->columns.columns(), (std::vector<std::string>{"a", "bee"}));
  EXPECT_EQ(metadata->columns.row_count(), 0u);

  // Inspection runs nothing.
  EXPECT_EQ(target_->statement_info("INSERT INTO t VALUES (1, 2)").value().read_only, false);
  // The INSERT inspected just above would have left a count of 1 had it been executed.
  EXPECT_EQ(target_->execute("SELECT count(*) FROM t", {}).value().to_value_rows(),
            (std::vector<std::vector<SdkValue>>{{SdkValue::integer(0)}}));
}

TEST_P(StatementTargetTest, RuntimeFailuresKeepTheRuntimeCodes) {
  run("CREATE TABLE t(a PRIMARY KEY)");
  run("INSERT INTO t VALUES (1)");

  const auto syntax = target_->execute("SELEC 1", {});
  ASSERT_FALSE(syntax.has_value());
  // The runtime code is the same 20 for the syntax error and for the constraint failure below;
  // sqlite_primary tells them apart, with SQLite's generic SQLITE_ERROR being 1.
  EXPECT_EQ(syntax.error().code, 20u);
  EXPECT_EQ(syntax.error().sqlite_primary, 1u);
  EXPECT_NE(syntax.error().message.find("syntax error"), std::string::npos) << syntax.error().message;

  // The value 1 is already in the primary key column from the setup, so SQLite refuses the
  // duplicate with SQLITE_CONSTRAINT, which is 19.
  const auto constraint = target_->execute_mutation("INSERT INTO t VALUES (1)", {});
  ASSERT_FALSE(constraint.has_value());
  EXPECT_EQ(constraint.error().code, 20u);
  EXPECT_EQ(constraint.error().sqlite_primary, 19u);

  // Two statements in one string are refused by the runtime's own rule, not by SQLite, so the code
  // is 18 and both remaining fields are 0. The whole error is compared.
  const auto two = target_->execute_mutation("INSERT INTO t VALUES (2); INSERT INTO t VALUES (3)", {});
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error(), (RuntimeCallError{"execute accepts exactly one SQL statement", 18, 0, 0}));
}

TEST_P(StatementTargetTest, BusyTimeoutIsFixedOnce) {
  // The first call fixes the value. Repeating the same 1000 is accepted, so callers may initialize
  // again, while a different value is refused and not silently ignored.
  EXPECT_TRUE(target_->initialize_busy_timeout(1000).has_value());
  EXPECT_TRUE(target_->initialize_busy_timeout(1000).has_value());
  const auto changed = target_->initialize_busy_timeout(2000);
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().code, 0u);
}

// The SDK's classification over what the real runtime says about statements.
TEST_P(StatementTargetTest, ClassificationWithTheRuntime) {
  run("CREATE TABLE t(a)");
  struct Case {
    std::string sql;
    bool read_only;
  };
  // EXPLAIN makes a DELETE read-only because the plan is described and nothing is deleted. Reading
  // user_version is read-only and assigning it is not, and a leading UTF-8 byte order mark must
  // not hide the SELECT behind it.
  const std::vector<Case> cases = {
      {"SELECT a FROM t", true},
      {"DELETE FROM t", false},
      {"EXPLAIN DELETE FROM t", true},
      {"EXPLAIN QUERY PLAN DELETE FROM t", true},
      {"PRAGMA table_info(t)", true},
      {"PRAGMA user_version", true},
      {"PRAGMA user_version=3", false},
      {"PRAGMA data_version", true},
      {"PRAGMA integrity_check(1)", true},
      {"\xEF\xBB\xBFSELECT 1", true},
  };
  // Both the kind rule and the info rule are asked about each statement and must agree with the
  // table; the SQL is appended to a failure to tell the cases apart.
  for (const auto& c : cases) {
    const auto kind = classify_statement_readonly(*target_, c.sql);
    ASSERT_TRUE(kind.has_value()) << c.sql << ": " << kind.error().message;
    EXPECT_EQ(*kind, c.read_only) << c.sql;
    const auto info = classify_statement_info(*target_, c.sql);
    ASSERT_TRUE(info.has_value()) << c.sql << ": " << info.error().message;
    EXPECT_EQ(info->read_only, c.read_only) << c.sql;
  }

  // The runtime refuses to prepare what it owns or cannot capture; the kind rule
  // never asks it about a state-changing statement, the info rule does and
  // reports the refusal.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"PRAGMA wal_checkpoint", "library-owned PRAGMA wal_checkpoint cannot be invoked"},
      {"ATTACH ':memory:' AS other", "ATTACH is outside the single-main-database profile"},
  };
  for (const auto& [sql, message] : refused) {
    // This false is a real answer, not a swallowed refusal: an error result would not compare
    // equal to it.
    EXPECT_EQ(classify_statement_readonly(*target_, sql), false) << sql;
    const auto info = classify_statement_info(*target_, sql);
    ASSERT_FALSE(info.has_value()) << sql;
    EXPECT_EQ(info.error().message, message);
  }

  const auto columns = classify_statement_metadata(*target_, "SELECT a AS x FROM t");
  ASSERT_TRUE(columns.has_value()) << columns.error().message;
  EXPECT_EQ(*columns->columns.columns, (std::vector<std::string>{"x"}));
  // A DELETE with RETURNING would yield a column when run, yet its metadata is expected to list no
  // columns, in contrast to the SELECT above.
  const auto returning = classify_statement_metadata(*target_, "DELETE FROM t RETURNING a");
  ASSERT_TRUE(returning.has_value()) << returning.error().message;
  EXPECT_FALSE(returning->read_only);
  EXPECT_TRUE(returning->columns.columns->empty());

  const auto attach = classify_statement_admission(*target_, "ATTACH ':memory:' AS other");  // no runtime call
  ASSERT_TRUE(attach.has_value()) << attach.error().message;
  EXPECT_TRUE(attach->state_changing);

  // Text that cannot be parsed has to give an error here. Answering false would make a mistyped
  // query look like a write.
  const auto syntax = classify_statement_readonly(*target_, "SELEC 1");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().code, error_code::kSqliteError);
}

// The TEST_P bodies run only through this instantiation: one run per listed kind, named by
// kind_name.
INSTANTIATE_TEST_SUITE_P(Targets, StatementTargetTest,
                         ::testing::Values(TargetKind::Session, TargetKind::Connection), kind_name);

// ---------------------------------------------------------------------------
// Closed handles

using Operation = std::function<RuntimeCallResult<void>(StatementTarget&)>;

// Drops a successful value and moves an error through unchanged, so operations with different
// result types fit the one Operation signature. An operation that already answers void needs no
// wrapping.
template <class T>
RuntimeCallResult<void> discard(RuntimeCallResult<T> result) {
  if (!result) return std::unexpected(std::move(result).error());
  return {};
}

// One table for both closed-handle tests, so the session and connection targets are held to the
// same list. A new StatementTarget operation is covered there only once it has an entry here.
std::vector<std::pair<std::string, Operation>> every_operation() {
  return {
      {"initialize_busy_timeout", [](StatementTarget& t) { return t.initialize_busy_timeout(10); }},
      {"transaction_state", [](StatementTarget& t) { return discard(t.transaction_state()); }},
      {"execute", [](StatementTarget& t) { return discard(t.execute("SELECT 1", {})); }},
      {"execute_mutation", [](StatementTarget& t) { return discard(t.execute_mutation("CREATE TABLE x(a)", {})); }},
      {"statement_readonly", [](StatementTarget& t) { return discard(t.statement_readonly("SELECT 1")); }},
      {"statement_info", [](StatementTarget& t) { return discard(t.statement_info("SELECT 1")); }},
      {"statement_pragma", [](StatementTarget& t) { return discard(t.statement_pragma("PRAGMA user_version")); }},
      {"statement_metadata", [](StatementTarget& t) { return discard(t.statement_metadata("SELECT 1")); }},
  };
}

// Once a driver was started, a statement wakes it only when the runtime noted a
// local commit of it: the read that opens the fresh database's default connection
// commits its WAL bootstrap and wakes; a later read does not; a write does, one
// that changes nothing does not, and a further connection's statements follow the
// same rule (the count is the session's). The slot holds a handle that is no driver, so each wake shows as
// a recorded failure, which a successful record clears between the steps.
TEST(StatementTargetDriverWakeTest, OnlyAStatementThatNotedALocalCommitWakesTheDriver) {
  LocalSession session;
  AutoSyncDriverSlot& slot = session.holder->driver_slot();
  {
    // The slot is filled under its mutex in a block of its own, so the lock is gone before the
    // first statement runs. The counter comes first, since the loop below reads it around each
    // step.
    auto lock = slot.mutex.lock();
    ASSERT_TRUE(lock.has_value());
    slot.noted_changes = driver_bodies::noted_local_changes(session.holder->session());
    ASSERT_NE(slot.noted_changes, nullptr);
    slot.driver = 1ull << 61;  // no such driver
    slot.driver_started.store(true);
  }
  SessionStatementTarget target(session.holder);
  std::shared_ptr<ConnectionStatementTarget> connection;
  struct Step {
    const char* name;
    std::function<bool()> run;
    bool wakes;
  };
  // The order matters, because steps build on earlier ones: the first read uses up the bootstrap
  // commit, the table must exist before it is read or written, and the later connection steps use
  // the connection that the seventh step opens.
  const Step steps[] = {
      {"first read: bootstrap", [&] { return target.execute("SELECT 1", {}).has_value(); }, true},
      {"second read", [&] { return target.execute("SELECT 2", {}).has_value(); }, false},
      {"create", [&] { return target.execute_mutation("CREATE TABLE t(a)", {}).has_value(); }, true},
      {"read of the table", [&] { return target.execute("SELECT count(*) FROM t", {}).has_value(); }, false},
      {"insert", [&] { return target.execute_mutation("INSERT INTO t VALUES (1)", {}).has_value(); }, true},
      {"delete of nothing", [&] { return target.execute_mutation("DELETE FROM t WHERE a = 7", {}).has_value(); },
       false},
      {"connect, then the connection's write",
       [&] {
         connection = session.connect();
         return connection->execute_mutation("INSERT INTO t VALUES (2)", {}).has_value();
       },
       true},
      {"the connection's read", [&] { return connection->execute("SELECT a FROM t", {}).has_value(); }, false},
      {"the session's read after it", [&] { return target.execute("SELECT a FROM t", {}).has_value(); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    slot.record_wake({});
    // Taken before the step runs, so a change is measured per step and commits of earlier steps do
    // not count.
    const std::uint64_t noted_before = slot.noted_changes->load();
    ASSERT_TRUE(step.run());
    // Two independent signs must agree: a failure recorded by the attempted wake, and a counter
    // that moved. The insert shows both; the delete that matches no row shows neither.
    EXPECT_EQ(slot.last_wake_failure().has_value(), step.wakes);
    EXPECT_EQ(slot.noted_changes->load() != noted_before, step.wakes);
  }
  {
    auto lock = slot.mutex.lock();
    // Takes the made-up handle out again before the session holder is destroyed at the end of the
    // test.
    slot.driver = 0;
  }
}

TEST(StatementTargetClosedTest, ClosedConnectionAnswersEveryOperationWithoutTheRuntime) {
  LocalSession session;
  const auto connection = session.connect();
  ASSERT_TRUE(connection->close().has_value());
  EXPECT_EQ(connection->connection(), 0u);
  EXPECT_TRUE(connection->close().has_value());  // a second close is a no-op
  for (const auto& [name, operation] : every_operation()) {
    // The whole error is compared, so an operation that got past the closed check and failed
    // elsewhere would not match.
    EXPECT_EQ(operation(*connection), std::unexpected(RuntimeCallError{"quorvel Runtime connection is closed", 18, 0, 0}))
        << name;
  }
  // These calls belong to the connection type and not to StatementTarget, so the shared table
  // cannot hold them and they are checked one by one.
  EXPECT_EQ(connection->checkpoint_connection().error().message, "quorvel Runtime connection is closed");
  EXPECT_EQ(connection->read_checkpoint_status().error().message, "quorvel Runtime connection is closed");
  EXPECT_EQ(connection->read_prefetch_status().error().message, "quorvel Runtime connection is closed");
  // The session and its default connection are untouched.
  SessionStatementTarget default_connection(session.holder);
  EXPECT_TRUE(default_connection.execute("SELECT 1", {}).has_value());
}

TEST(StatementTargetClosedTest, ClosedSessionIsRefusedBeforeTheConnection) {
  // A zero handle makes the holder closed from the start, so no runtime session has to be opened
  // for this test.
  const auto closed = std::make_shared<SessionHolder>(0, SessionHolder::Settings{});
  SessionStatementTarget session_target(closed);
  // The connection handle is zero too, so both checks could refuse. Expecting the session's
  // message fixes their order: the session is looked at first.
  ConnectionStatementTarget connection_target(closed, 0);
  for (const auto& [name, operation] : every_operation()) {
    const auto expected = std::unexpected(RuntimeCallError{"quorvel Runtime session is closed", 18, 0, 0});
    EXPECT_EQ(operation(session_target), expected) << name;
    EXPECT_EQ(operation(connection_target), expected) << name;
  }
  EXPECT_EQ(connection_target.checkpoint_connection().error().message, "quorvel Runtime session is closed");
}

// ---------------------------------------------------------------------------
// Connection-only calls

TEST(ConnectionCallsTest, CheckpointAndStatus) {
  LocalSession session;
  const auto connection = session.connect();
  ASSERT_TRUE(connection->execute_mutation("CREATE TABLE t(a)", {}).has_value());
  ASSERT_TRUE(connection->execute_mutation("INSERT INTO t VALUES (1)", {}).has_value());

  const auto checkpoint = connection->checkpoint_connection();
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message;
  // Equal counts mean that the checkpoint left no frame of the WAL uncopied.
  EXPECT_EQ(checkpoint->wal_frames, checkpoint->checkpointed_frames);

  // The default attachment options carry a checkpoint policy with its limits.
  const auto status = connection->read_checkpoint_status();
  ASSERT_TRUE(status.has_value()) << status.error().message;
  // Two levels are unwrapped: the outer one says that the call worked, the inner one that a policy
  // is there to report.
  ASSERT_TRUE(status->has_value());
  // The soft limit is 64 * 1024 * 1024 and the forced threshold is twice that.
  EXPECT_EQ((*status)->values[0], 67108864u);   // soft limit
  EXPECT_EQ((*status)->values[1], 134217728u);  // forced threshold

  // A local session has no prefetch.
  const auto prefetch = connection->read_prefetch_status();
  ASSERT_TRUE(prefetch.has_value()) << prefetch.error().message;
  EXPECT_FALSE(prefetch->has_value());
}

TEST(ConnectionCallsTest, LastReferenceClosesAndReleasesTheConnection) {
  LocalSession session;
  std::uint64_t handle = 0;
  {
    const auto connection = session.connect();
    // The bare number is copied out because the target that owns the connection ends with this
    // block.
    handle = connection->connection();
    ASSERT_NE(handle, 0u);
  }
  // Closes the old handle through the export itself, as no target is left. Had the last reference
  // not released it, this call would succeed and the comparison would fail.
  const auto released = call_runtime([&](ErrorV1* error) { return quorvel_runtime_connection_close_v1(handle, error); });
  EXPECT_EQ(released, std::unexpected(RuntimeCallError{"connection handle is invalid or released", 18, 0, 0}));
}

}  // namespace
}  // namespace quorvel::sdk

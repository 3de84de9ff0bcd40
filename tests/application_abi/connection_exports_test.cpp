// The Connection exports over a real local Database: statements with bindings,
// inspection, checkpoint, status, transaction modes, close and release, the
// connection gate's refusals with their exact texts, and the order in which the
// outputs and arguments are checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "application_abi/connection_exports_test_support.h"
#include "storage/host_errors.h"

namespace quorvel::application_abi::conn_tx_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Comparisons against this constant cover the category, the code, the message and the remediation,
// so a changed word in the export's text fails the tests that use it.
const CallResult kActiveTransaction = invalid_state_result("connection has an active transaction",
                                                           "Finish or release the transaction before this operation.");
// Written out field by field because the result helpers fix the code to invalid_argument,
// invalid_state or internal_failure, while a closed connection has a code of its own.
const CallResult kConnectionClosed{1, "connection_closed", "connection is closed", "Open another connection and retry."};

// Gives a test a fresh local Database with one open Connection and an empty table t. The helpers
// send their calls through run(), which also checks the error record, and hand the outcome back so
// that a test can expect a refusal as easily as a success. A test may end with the Connection
// still open: database_ remembers the handle and releases it on destruction.
class ConnectionExportsTest : public ::testing::Test {
 protected:
  // The connect has to come first, since execute() works on connection_. A failed ASSERT here
  // makes GoogleTest skip the test body, so the tests can rely on a nonzero handle and an existing
  // table.
  void SetUp() override {
    connection_ = database_.connect();
    ASSERT_NE(connection_, 0u);
    ASSERT_EQ(execute("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)"), kOk);
  }

  // Returns the outcome without judging it, which lets refusal tests compare it with an exact
  // CallResult. The result record goes to `out` when the caller wants to read it, otherwise to a
  // local one that is dropped; in both cases the size passed is that of the record type, as the
  // export demands.
  CallResult execute(std::string_view sql, const QuorvelBindingsV1* bindings = nullptr,
                     QuorvelExecuteResultV1* out = nullptr) {
    QuorvelExecuteResultV1 local;
    QuorvelExecuteResultV1* result = out != nullptr ? out : &local;
    const Sql text(sql);
    return run([&](QuorvelErrorV1* error) {
      return quorvel_connection_execute_v1(connection_, text.data, text.length, bindings, result, sizeof *result,
                                           error);
    });
  }

  // The rows of a successful query, or nothing (the failure is reported).
  sdk::SdkRows query(std::string_view sql, const QuorvelBindingsV1* bindings = nullptr,
                     std::uint32_t engine = QUORVEL_QUERY_SQLITE_V1) {
    // Starts at 0 so that a failed query can be told from a registered result: 0 means there is no
    // handle to read or release. A nonzero handle goes to take_rows(), which copies the rows out
    // and removes the handle from the registry, so callers own a plain value.
    std::uint64_t rows = 0;
    const Sql text(sql);
    EXPECT_EQ(run([&](QuorvelErrorV1* error) {
                return quorvel_connection_query_with_engine_v1(connection_, text.data, text.length, bindings, engine,
                                                               &rows, error);
              }),
              kOk);
    if (rows == 0) return {};
    return take_rows(rows);
  }

  // Fills the record with 0xEE before the call, so a byte the export does not write stays visible.
  // Tests that compare the returned record with memcmp depend on this.
  QuorvelConnectionStatusV1 status() {
    QuorvelConnectionStatusV1 record;
    std::memset(&record, 0xEE, sizeof record);
    EXPECT_EQ(run([&](QuorvelErrorV1* error) {
                return quorvel_connection_status_v1(connection_, &record, sizeof record, error);
              }),
              kOk);
    return record;
  }

  CallResult close() {
    return run([&](QuorvelErrorV1* error) { return quorvel_connection_close_v1(connection_, error); });
  }
  CallResult release() {
    return run([&](QuorvelErrorV1* error) { return quorvel_connection_release_v1(connection_, error); });
  }

  // With an expected refusal the caller gets whatever the export left in the output. A nonzero
  // handle is not passed to remember_transaction(), so the test that receives it has to release it
  // through quorvel_transaction_release_v1.
  std::uint64_t begin(std::uint32_t mode, CallResult expected = kOk) {
    std::uint64_t transaction = 0;
    EXPECT_EQ(run([&](QuorvelErrorV1* error) {
                return quorvel_connection_transaction_begin_v1(connection_, mode, &transaction, error);
              }),
              expected);
    return transaction;
  }

  // Owns the cleanup of connection_, which is just a number. Its destructor closes and releases
  // the handle again even if the test already did, and ignores the result of those calls.
  AbiDatabase database_;
  std::uint64_t connection_ = 0;
};

TEST_F(ConnectionExportsTest, ExecuteAndQueryRunWithBindings) {
  const std::string name = "alpha";
  // The binding borrows memory: value.data points into `name` and bindings.items points at `item`,
  // so both must outlive the calls that use `bindings`.
  QuorvelBindingV1 item;
  quorvel_binding_init_v1(&item);
  item.value.kind = QUORVEL_VALUE_TEXT_V1;
  item.value.data = reinterpret_cast<const std::uint8_t*>(name.data());
  item.value.length = name.size();
  QuorvelBindingsV1 bindings;
  quorvel_bindings_init_v1(&bindings);
  bindings.items = &item;
  bindings.count = 1;

  // Garbage in the record ensures that the values checked below were written by the export,
  // including the struct_size of 24.
  QuorvelExecuteResultV1 result;
  std::memset(&result, 0xEE, sizeof result);
  ASSERT_EQ(execute("INSERT INTO t(name) VALUES (?1)", &bindings, &result), kOk);
  EXPECT_EQ(result.struct_size, 24u);
  EXPECT_EQ(result.has_last_insert_rowid, 1u);
  EXPECT_EQ(result.changes, 1u);
  // The table is empty and id, an INTEGER PRIMARY KEY, is SQLite's rowid, so the first insert
  // without an id gets 1. The query below looks up that same id.
  EXPECT_EQ(result.last_insert_rowid, 1);

  // Replacing the whole value switches the parameter from text to integer. `bindings` needs no
  // change, because it still points at `item` with a count of 1.
  item.value = integer_value(1);
  const sdk::SdkRows rows = query("SELECT id, name FROM t WHERE id = ?1", &bindings);
  EXPECT_THAT(column_names(rows), ElementsAre("id", "name"));
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][1], sdk::SdkValue::text("alpha"));

  // The statement rules of the SDK hold at this layer too.
  EXPECT_EQ(execute("SELECT 1"), (CallResult{1, "read_in_execute", "execute accepts only mutating SQL",
                                             "Use query for this statement."}));
}

TEST_F(ConnectionExportsTest, DuckDbQueriesRunOnTheConnectionsSession) {
  ASSERT_EQ(execute("INSERT INTO t(name) VALUES ('a'), ('b'), ('c')"), kOk);
  // first_column_integers() keeps just the values of kind Integer. A count that came back from
  // DuckDB as another kind would give an empty list and fail, so this checks the type as well as
  // the 3 inserted rows being visible to the other engine.
  const sdk::SdkRows rows = query("SELECT count(*) FROM t", nullptr, QUORVEL_QUERY_DUCKDB_V1);
  EXPECT_THAT(first_column_integers(rows), ElementsAre(3));
}

// Outputs first, then the engine or mode, then the SQL text, then the handle: each
// row fails at its own step even with handle 0.
TEST_F(ConnectionExportsTest, OutputsAndArgumentsAreCheckedBeforeTheHandle) {
  // The lambdas in `cases` capture these outputs by reference, so they are declared first and stay
  // alive through both loops.
  QuorvelCheckpointResultV1 checkpoint{};
  QuorvelExecuteResultV1 result{};
  QuorvelStatementAdmissionV1 admission{};
  QuorvelConnectionStatusV1 status{};
  std::uint64_t handle_out = 0;
  std::uint32_t kind = 0;
  std::uint32_t count = 0;
  const Sql sql("SELECT 1");
  const std::string wrong_size = "Use the matching Application ABI header and retry.";
  const std::string writable_record = "Pass a writable output structure and retry.";
  const std::string metadata_outputs = "Pass writable statement kind and parameter-count outputs.";
  // std::function gives the differently typed lambdas one type, so that a single loop can run
  // them. `name` serves as the trace label and as the key by which the second loop finds its rows.
  struct Case {
    const char* name;
    std::function<std::uint32_t(QuorvelErrorV1*)> call;
    CallResult expected;
  };
  // The wrong sizes are one byte short: 15 for 16, 23 for 24, 327 for 328. A null SQL pointer is
  // refused with length 3 because the slice claims to hold bytes. In the UTF-8 row, 0xC3 opens a
  // two-byte sequence but "(" is no continuation byte. The last rows pass valid outputs and text
  // where the export takes them, so that the handle itself is what fails.
  const std::vector<Case> cases = {
      {"checkpoint null", [&](auto* e) { return quorvel_connection_checkpoint_v1(0, nullptr, 16, e); },
       invalid_argument_result("checkpoint result output is null", writable_record)},
      {"checkpoint size", [&](auto* e) { return quorvel_connection_checkpoint_v1(0, &checkpoint, 15, e); },
       invalid_argument_result("checkpoint result output has the wrong structure size", wrong_size)},
      {"execute size",
       [&](auto* e) { return quorvel_connection_execute_v1(0, sql.data, sql.length, nullptr, &result, 23, e); },
       invalid_argument_result("execute result output has the wrong structure size", wrong_size)},
      {"admission size",
       [&](auto* e) { return quorvel_connection_statement_admission_v1(0, sql.data, sql.length, &admission, 15, e); },
       invalid_argument_result("statement admission output has the wrong structure size", wrong_size)},
      {"status size", [&](auto* e) { return quorvel_connection_status_v1(0, &status, 327, e); },
       invalid_argument_result("connection status output has the wrong structure size", wrong_size)},
      {"rows null",
       [&](auto* e) { return quorvel_connection_query_v1(0, sql.data, sql.length, nullptr, nullptr, e); },
       invalid_argument_result("rows output is null", "Pass a writable rows output and retry.")},
      {"info null",
       [&](auto* e) { return quorvel_connection_statement_info_v1(0, sql.data, sql.length, nullptr, &count, e); },
       invalid_argument_result("statement metadata output is null", metadata_outputs)},
      {"kind null",
       [&](auto* e) { return quorvel_connection_statement_kind_v1(0, sql.data, sql.length, nullptr, e); },
       invalid_argument_result("statement kind output is null", "Pass a writable statement kind output.")},
      {"metadata null",
       [&](auto* e) {
         // Kind and count are valid here, which leaves the null columns output as the reason for
         // the refusal. The text is the same as for a null kind in statement_info.
         return quorvel_connection_statement_metadata_v1(0, sql.data, sql.length, &kind, &count, nullptr, e);
       },
       invalid_argument_result("statement metadata output is null", metadata_outputs)},
      {"transaction null", [&](auto* e) { return quorvel_connection_transaction_begin_v1(0, 1, nullptr, e); },
       invalid_argument_result("transaction output is null", "Pass a writable transaction output and retry.")},
      {"mode 0", [&](auto* e) { return quorvel_connection_transaction_begin_v1(0, 0, &handle_out, e); },
       invalid_argument_result("transaction mode is invalid",
                               "Use deferred, immediate, or exclusive transaction mode.")},
      {"mode 4", [&](auto* e) { return quorvel_connection_transaction_begin_v1(0, 4, &handle_out, e); },
       invalid_argument_result("transaction mode is invalid",
                               "Use deferred, immediate, or exclusive transaction mode.")},
      {"engine 2",
       [&](auto* e) {
         // Both the engine and the handle are bad in this call. Getting the engine's message shows
         // which of the two is checked first.
         return quorvel_connection_query_with_engine_v1(0, sql.data, sql.length, nullptr, 2, &handle_out, e);
       },
       invalid_argument_result("query engine is unknown",
                               "Select QUORVEL_QUERY_SQLITE_V1 or QUORVEL_QUERY_DUCKDB_V1 and retry.")},
      {"SQL null", [&](auto* e) { return quorvel_connection_statement_kind_v1(0, nullptr, 3, &kind, e); },
       invalid_argument_result("SQL data is null for a nonempty slice", "Pass readable bytes and retry.")},
      {"SQL not UTF-8", [&](auto* e) { return quorvel_connection_statement_kind_v1(0, "\xC3(", 2, &kind, e); },
       invalid_argument_result("SQL is not valid UTF-8", "Pass valid UTF-8 and retry.")},
      {"handle 0", [&](auto* e) { return quorvel_connection_statement_kind_v1(0, sql.data, sql.length, &kind, e); },
       live_handle_result("connection handle must be nonzero")},
      {"unknown handle",
       [&](auto* e) { return quorvel_connection_statement_kind_v1(kUnknownHandle, sql.data, sql.length, &kind, e); },
       live_handle_result("connection handle is invalid or released")},
      {"close handle 0", [&](auto* e) { return quorvel_connection_close_v1(0, e); },
       live_handle_result("connection handle must be nonzero")},
      {"release unknown", [&](auto* e) { return quorvel_connection_release_v1(kUnknownHandle, e); },
       live_handle_result("connection handle is invalid or released")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    handle_out = 99;
    EXPECT_EQ(run(c.call), c.expected);
  }
  // A handle output is cleared before the mode or the engine is looked at.
  for (const char* name : {"mode 0", "engine 2"}) {
    SCOPED_TRACE(name);
    // 99 is a nonzero marker: if it turns into 0, the export wrote it. It would also survive if no
    // row matched `name`, so a renamed case fails the check below and cannot slip through
    // unnoticed.
    handle_out = 99;
    for (const Case& c : cases) {
      if (std::string_view(c.name) == name) (void)run(c.call);
    }
    EXPECT_EQ(handle_out, 0u);
  }
}

TEST_F(ConnectionExportsTest, FailedCallsLeaveTheirOutputsCleared) {
  // The size is right and the handle is 0, so the call passes the output check and fails later. By
  // then the record must have been reset: struct_size holds 24 again and the other fields read 0,
  // with no 0xEE left in them.
  QuorvelExecuteResultV1 result;
  std::memset(&result, 0xEE, sizeof result);
  const Sql insert("INSERT INTO t(name) VALUES ('x')");
  EXPECT_EQ(run([&](auto* e) {
              return quorvel_connection_execute_v1(0, insert.data, insert.length, nullptr, &result, sizeof result, e);
            }),
            live_handle_result("connection handle must be nonzero"));
  EXPECT_EQ(result.struct_size, 24u);
  EXPECT_EQ(result.has_last_insert_rowid, 0u);
  EXPECT_EQ(result.changes, 0u);
  EXPECT_EQ(result.last_insert_rowid, 0);

  // Info with one output missing still clears the other.
  std::uint32_t count = 7;
  // The connection is live and the SQL is valid, so the null kind output is the one thing wrong.
  // The 7 in `count` must still become 0, which means clearing does not stop at the first bad
  // output.
  EXPECT_EQ(run([&](auto* e) {
              return quorvel_connection_statement_info_v1(connection_, insert.data, insert.length, nullptr, &count, e);
            })
                .message,
            "statement metadata output is null");
  EXPECT_EQ(count, 0u);

  // A statement the SDK refuses leaves the kind and count at 0 and registers nothing.
  std::uint32_t kind = 5;
  count = 5;
  // The columns output is a rows handle. When it is back at 0 there is nothing to take from the
  // rows registry, so this test has no handle to release.
  std::uint64_t columns = 5;
  const Sql begin("BEGIN");
  EXPECT_EQ(run([&](auto* e) {
              return quorvel_connection_statement_metadata_v1(connection_, begin.data, begin.length, &kind, &count,
                                                              &columns, e);
            })
                .code,
            "transaction_control_sql");
  EXPECT_EQ(kind, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(columns, 0u);

  QuorvelConnectionStatusV1 status;
  std::memset(&status, 0xEE, sizeof status);
  EXPECT_EQ(run([&](auto* e) { return quorvel_connection_status_v1(kUnknownHandle, &status, sizeof status, e); }),
            live_handle_result("connection handle is invalid or released"));
  // A failed status call must leave the same bytes as the init function. Comparing whole records
  // also catches fields that the other tests do not name.
  QuorvelConnectionStatusV1 initial;
  quorvel_connection_status_init_v1(&initial);
  EXPECT_EQ(std::memcmp(&status, &initial, sizeof status), 0);
}

TEST_F(ConnectionExportsTest, StatusInitAndSize) {
  EXPECT_EQ(quorvel_connection_status_size_v1(), 328u);
  QuorvelConnectionStatusV1 record;
  std::memset(&record, 0xEE, sizeof record);
  quorvel_connection_status_init_v1(&record);
  // Init accepts null and does nothing. The check is that the call returns and that the record set
  // just before keeps its contents.
  quorvel_connection_status_init_v1(nullptr);
  std::uint8_t expected[328] = {};
  // Pairs of byte offset and 32-bit value; the other bytes must be 0. The outer record has size
  // 328 at offset 0. The checkpoint record starts at 24 with size 112 and version 1, and 24 + 112
  // = 136 is where the prefetch record starts with size 192 and version 1. 136 + 192 = 328 closes
  // the layout, so a moved or resized field fails here.
  const std::uint32_t headers[][2] = {{0, 328}, {24, 112}, {28, 1}, {136, 192}, {140, 1}};
  // memcpy writes the value in the machine's own byte order, as the record holds it, and needs no
  // aligned pointer into the byte array.
  for (const auto& [offset, value] : headers) std::memcpy(expected + offset, &value, sizeof value);
  EXPECT_EQ(std::memcmp(&record, expected, sizeof expected), 0);
}

TEST_F(ConnectionExportsTest, StatusOfAnOpenConnection) {
  const QuorvelConnectionStatusV1 record = status();
  EXPECT_EQ(record.struct_size, 328u);
  EXPECT_EQ(record.in_transaction, 0u);
  EXPECT_EQ(record.closed, 0u);
  EXPECT_EQ(record.reserved, 0u);
  // The WAL profile's automatic checkpoint policy with the default limits.
  EXPECT_EQ(record.checkpoint_available, 1u);
  EXPECT_EQ(record.checkpoint.struct_size, 112u);
  EXPECT_EQ(record.checkpoint.abi_version, 1u);
  EXPECT_EQ(record.checkpoint.present, 1u);
  EXPECT_EQ(record.checkpoint.reserved, 0u);
  // 64 << 20 is 67108864, and the forced threshold in the next line is twice that, 134217728. A
  // change to the default limits has to be matched here.
  EXPECT_EQ(record.checkpoint.soft_limit, 64ull << 20);
  EXPECT_EQ(record.checkpoint.forced_threshold, 128ull << 20);
  // A local Database prefetches nothing.
  EXPECT_EQ(record.prefetch_available, 0u);
  // The nested record carries its size and version even when there is nothing to report. Readers
  // must therefore look at `present` or prefetch_available, not at struct_size, to learn whether
  // it holds data.
  EXPECT_EQ(record.prefetch.struct_size, 192u);
  EXPECT_EQ(record.prefetch.abi_version, 1u);
  EXPECT_EQ(record.prefetch.present, 0u);
}

TEST_F(ConnectionExportsTest, ClosedConnectionIsReportedAndRefused) {
  ASSERT_EQ(database_.explicit_connections(), 1u);
  ASSERT_EQ(close(), kOk);
  // Closing again succeeds and must not lower the count a second time. It goes from 1 to 0 on the
  // first close and stays there, where another decrement would be an underflow.
  EXPECT_EQ(close(), kOk);
  EXPECT_EQ(database_.explicit_connections(), 0u);

  // Status still succeeds on a closed Connection, because the handle stays registered until
  // release. The record falls back to its initial bytes with `closed` set to 1, so the checkpoint
  // data that an open Connection reports is gone too.
  const QuorvelConnectionStatusV1 record = status();
  QuorvelConnectionStatusV1 expected;
  quorvel_connection_status_init_v1(&expected);
  expected.closed = 1;
  EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0);

  // The handle is still known, so the refusal says that the connection is closed and not that the
  // handle is invalid. Starting a transaction goes through the same gate and gets the same texts.
  EXPECT_EQ(execute("INSERT INTO t(name) VALUES ('x')"), kConnectionClosed);
  begin(QUORVEL_TRANSACTION_DEFERRED_V1, kConnectionClosed);
}

TEST_F(ConnectionExportsTest, ReleaseRequiresAClosedConnection) {
  EXPECT_EQ(release(), invalid_state_result("connection must be closed before release",
                                            "Finish its transaction and close the Connection, then retry."));
  // A refused release must change nothing: the handle still resolves and the Connection still
  // writes.
  EXPECT_EQ(execute("INSERT INTO t(name) VALUES ('still usable')"), kOk);
  ASSERT_EQ(close(), kOk);
  EXPECT_EQ(release(), kOk);
  // After a successful release the handle names nothing. Close, which may be repeated while the
  // handle is registered, is now refused as well.
  EXPECT_EQ(release(), live_handle_result("connection handle is invalid or released"));
  EXPECT_EQ(close(), live_handle_result("connection handle is invalid or released"));
}

TEST_F(ConnectionExportsTest, CloseIsRefusedInsideAStorageCallback) {
  {
    // The refusal lasts as long as this object lives. The enclosing braces end it before the final
    // close, which has to succeed.
    const storage::StorageCallbackScope scope;
    EXPECT_EQ(close(), invalid_state_result("recursive close from a storage callback is refused",
                                            "Close the owner after the storage callback returns."));
    // Refused before the handle is looked at.
    EXPECT_EQ(run([](auto* e) { return quorvel_connection_close_v1(0, e); }).message,
              "recursive close from a storage callback is refused");
  }
  // The refused closes did not touch the Database's count; the close after this line is the one
  // that ends the Connection.
  EXPECT_EQ(database_.explicit_connections(), 1u);
  EXPECT_EQ(close(), kOk);
}

TEST_F(ConnectionExportsTest, CountUnderflowAtCloseLeavesTheConnectionClosed) {
  {
    // Sets the count to 0 while one Connection is open, so that the coming close has nothing to
    // subtract from. The lock is given up at the closing brace, before close() needs the same
    // entry.
    auto locked = lock_entry(database_.entry());
    ASSERT_TRUE(locked.has_value());
    (*locked)->explicit_connections = 0;
  }
  // The failure is reported, yet the Connection counts as closed afterwards. That is why the
  // repeated close below returns success: it finds a closed Connection and does not try the count
  // again.
  EXPECT_EQ(close(), internal_failure_result("database connection count underflow"));
  EXPECT_EQ(status().closed, 1u);
  EXPECT_EQ(close(), kOk);
}

TEST_F(ConnectionExportsTest, StatementInspection) {
  struct Case {
    const char* sql;
    std::uint32_t kind;
    std::uint32_t parameters;
    QuorvelStatementAdmissionV1 admission;
    std::vector<std::string> columns;
  };
  const std::vector<Case> cases = {
      {"SELECT id, name AS label FROM t WHERE id = ?1", 1, 1, {16, 1, 1, 1}, {"id", "label"}},
      {"INSERT INTO t(name) VALUES (?1), (?2)", 2, 2, {16, 2, 1, 2}, {}},
      {"EXPLAIN SELECT * FROM t", 1, 0, {16, 1, 1, 0}, {"addr", "opcode", "p1", "p2", "p3", "p4", "p5", "comment"}},
      {"PRAGMA cache_size = 100", 2, 0, {16, 2, 2, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const Sql sql(c.sql);
    std::uint32_t kind = 0;
    std::uint32_t count = 0;
    std::uint64_t columns = 0;
    QuorvelStatementAdmissionV1 admission{};
    EXPECT_EQ(run([&](auto* e) {
                return quorvel_connection_statement_info_v1(connection_, sql.data, sql.length, &kind, &count, e);
              }),
              kOk);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(count, c.parameters);
    // Reset so that the value left by statement_info cannot satisfy the check on statement_kind.
    kind = 0;
    EXPECT_EQ(run([&](auto* e) {
                return quorvel_connection_statement_kind_v1(connection_, sql.data, sql.length, &kind, e);
              }),
              kOk);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(run([&](auto* e) {
                return quorvel_connection_statement_admission_v1(connection_, sql.data, sql.length, &admission,
                                                                 sizeof admission, e);
              }),
              kOk);
    // Compares the full record at once; the streamed fields show which one differs when it fails.
    EXPECT_EQ(std::memcmp(&admission, &c.admission, sizeof admission), 0)
        << admission.route << " " << admission.state_effect << " " << admission.parameter_count;
    EXPECT_EQ(run([&](auto* e) {
                return quorvel_connection_statement_metadata_v1(connection_, sql.data, sql.length, &kind, &count,
                                                                &columns, e);
              }),
              kOk);
    EXPECT_EQ(kind, c.kind);
    // Metadata returns the column names as a registered result without rows, and does so even for
    // INSERT, where the name list is empty. EXPLAIN would yield rows if it were run, so the empty
    // row set shows that the statement was just described. take_rows() also releases the handle
    // before the next case.
    const sdk::SdkRows rows = take_rows(columns);
    EXPECT_EQ(column_names(rows), c.columns);
    EXPECT_THAT(rows.rows, IsEmpty());
  }
}

TEST_F(ConnectionExportsTest, CheckpointReportsTheTruncatedLog) {
  ASSERT_EQ(execute("INSERT INTO t(name) VALUES ('a'), ('b')"), kOk);
  QuorvelCheckpointResultV1 result;
  std::memset(&result, 0xEE, sizeof result);
  ASSERT_EQ(run([&](auto* e) { return quorvel_connection_checkpoint_v1(connection_, &result, sizeof result, e); }),
            kOk);
  EXPECT_EQ(result.struct_size, 16u);
  EXPECT_EQ(result.reserved, 0u);
  // Equal numbers mean that no frame of the log was left out. The number itself is not fixed here,
  // since it depends on how the earlier writes were logged.
  EXPECT_EQ(result.log_frames, result.checkpointed_frames);
  // Nothing is written between the two checkpoints, so this one finds an empty log and reports 0
  // for both numbers.
  ASSERT_EQ(run([&](auto* e) { return quorvel_connection_checkpoint_v1(connection_, &result, sizeof result, e); }),
            kOk);
  EXPECT_EQ(result.log_frames, 0u);
  EXPECT_EQ(result.checkpointed_frames, 0u);
}

// Deferred takes no lock until the first write; immediate and exclusive take the
// write lock at once, so another connection's write finds the database busy.
TEST_F(ConnectionExportsTest, TransactionModesBeginTheirKindOfTransaction) {
  QuorvelConnectionOptionsV1 impatient;
  quorvel_connection_options_init_v1(&impatient);
  // Without a wait, a locked database is reported at once. The lock is held by a transaction that
  // this same thread releases later, so waiting could not help and would just delay the test.
  impatient.timeout_ms = 0;
  const std::uint64_t other = database_.connect(&impatient);
  ASSERT_NE(other, 0u);
  const Sql insert("INSERT INTO t(name) VALUES ('other')");
  // Returns the outcome unchecked because it depends on the mode of the transaction that is open
  // on the first Connection.
  const auto write_elsewhere = [&] {
    QuorvelExecuteResultV1 result{};
    return run([&](auto* e) {
      return quorvel_connection_execute_v1(other, insert.data, insert.length, nullptr, &result, sizeof result, e);
    });
  };
  for (const std::uint32_t mode : {QUORVEL_TRANSACTION_DEFERRED_V1, QUORVEL_TRANSACTION_IMMEDIATE_V1,
                                   QUORVEL_TRANSACTION_EXCLUSIVE_V1}) {
    SCOPED_TRACE(mode);
    const std::uint64_t transaction = begin(mode);
    ASSERT_NE(transaction, 0u);
    EXPECT_EQ(status().in_transaction, 1u);
    if (mode == QUORVEL_TRANSACTION_DEFERRED_V1) {
      EXPECT_EQ(write_elsewhere(), kOk);
    } else {
      EXPECT_EQ(write_elsewhere().code, "database_busy");
    }
    // Releasing without a commit ends the transaction and frees its lock. The next mode begins on
    // the same Connection, which refuses a second transaction while one is active.
    EXPECT_EQ(run([&](auto* e) { return quorvel_transaction_release_v1(transaction, e); }), kOk);
    EXPECT_EQ(status().in_transaction, 0u);
  }
}

TEST_F(ConnectionExportsTest, AnActiveTransactionRefusesTheConnectionsOwnExports) {
  const std::uint64_t transaction = begin(QUORVEL_TRANSACTION_IMMEDIATE_V1);
  ASSERT_NE(transaction, 0u);
  const Sql sql("SELECT 1");
  std::uint64_t handle_out = 0;
  std::uint32_t kind = 0;
  std::uint32_t count = 0;
  QuorvelCheckpointResultV1 checkpoint{};
  QuorvelStatementAdmissionV1 admission{};
  // Arguments and outputs are valid in these calls, and the mode is 1, so the active transaction
  // is the reason left for a refusal. The lambdas write to the locals above, which must outlive
  // the loop.
  const std::vector<std::function<std::uint32_t(QuorvelErrorV1*)>> calls = {
      [&](auto* e) { return quorvel_connection_query_v1(connection_, sql.data, sql.length, nullptr, &handle_out, e); },
      [&](auto* e) { return quorvel_connection_statement_kind_v1(connection_, sql.data, sql.length, &kind, e); },
      [&](auto* e) {
        return quorvel_connection_statement_info_v1(connection_, sql.data, sql.length, &kind, &count, e);
      },
      [&](auto* e) {
        return quorvel_connection_statement_metadata_v1(connection_, sql.data, sql.length, &kind, &count,
                                                        &handle_out, e);
      },
      [&](auto* e) {
        return quorvel_connection_statement_admission_v1(connection_, sql.data, sql.length, &admission,
                                                         sizeof admission, e);
      },
      [&](auto* e) { return quorvel_connection_checkpoint_v1(connection_, &checkpoint, sizeof checkpoint, e); },
      [&](auto* e) { return quorvel_connection_transaction_begin_v1(connection_, 1, &handle_out, e); },
      [&](auto* e) { return quorvel_connection_close_v1(connection_, e); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The trace is the position in the list, counted from 0: a failure at 0 is the query and one
    // at 7 is the close.
    SCOPED_TRACE(i);
    EXPECT_EQ(run(calls[i]), kActiveTransaction);
  }
  EXPECT_EQ(execute("INSERT INTO t(name) VALUES ('x')"), kActiveTransaction);
  // Release asks whether the Connection is closed, so it answers with its own text and not with
  // the active-transaction one.
  EXPECT_EQ(release(), invalid_state_result("connection must be closed before release",
                                            "Finish its transaction and close the Connection, then retry."));
  // Status still answers, with SQLite inside the transaction.
  EXPECT_EQ(status().in_transaction, 1u);

  // The commit alone reopens the Connection: the insert below works while the transaction handle
  // is still registered. Releasing that handle afterwards is still required, and succeeds on a
  // finished transaction.
  EXPECT_EQ(run([&](auto* e) { return quorvel_transaction_commit_v1(transaction, e); }), kOk);
  EXPECT_EQ(execute("INSERT INTO t(name) VALUES ('after')"), kOk);
  EXPECT_EQ(run([&](auto* e) { return quorvel_transaction_release_v1(transaction, e); }), kOk);
}

TEST_F(ConnectionExportsTest, PoisonedEntryLockIsReported) {
  auto entry = connection_registry_lookup(connection_);
  ASSERT_TRUE(entry.has_value());
  // The helper throws while it holds the entry's lock and catches the exception itself, so the
  // test continues with a lock that remembers the failure. The execute below must then be refused
  // with an internal failure, category 4.
  poison_entry(*entry);
  EXPECT_EQ(execute("INSERT INTO t(name) VALUES ('x')"), internal_failure_result("connection lock is poisoned"));
  // A poisoned Connection still closes (and releases), so its Database can close.
  EXPECT_EQ(close(), kOk);
  // Works because the close before it marked the Connection closed in spite of the poisoned lock;
  // release refuses a Connection that is still open.
  EXPECT_EQ(release(), kOk);
}

}  // namespace
}  // namespace quorvel::application_abi::conn_tx_test

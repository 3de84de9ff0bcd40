// Execution of one SQL statement on an owned connection, with a precise account of
// what happened: the observation of every prepare, bind and step call, the failure
// texts by phase ("host", "callback", "result conversion", "cleanup"), the
// statement's read-only state, whether its parameters were bound, and the rowid it
// inserted at top level. Captured statement execution reads that account to build
// each recorded statement's observed outcome, so the order in which the fields are
// written is part of the contract.
//
// Error precedence within one statement: a stored application-hook error, then a
// finalize failure that does not merely repeat the step's code, then the bind,
// column-name, step or row failure. A prepared statement is finalized on every path,
// or, when it is cacheable, reset with its bindings cleared and kept in the
// connection's statement cache for the next execution of the same text.
//
// Everything here runs on the connection's owner thread only. Bindings are bound
// without copying: they must stay alive and unchanged for the whole call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "sqlite/row_sink.h"
#include "sqlite/sqlite_statement.h"
#include "sqlite/transaction_statements.h"
#include "values/sql_codec.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::sqlite {

class SqliteConnection;

// Runs one statement to completion and returns its column names and rows; with
// `rows`, they go there instead and the returned result is empty.
base::Result<values::SqlRows> sqlite_connection_execute(SqliteConnection& connection,
                                                        std::string_view sql,
                                                        const values::SqlBindings& bindings,
                                                        RowSink* rows = nullptr);

// The plain execution without the owner, open and VACUUM checks and without the
// per-statement reset (only the last-insert rowid is cleared). For the library's
// own configuration statements.
base::Result<values::SqlRows> sqlite_connection_execute_unchecked(
    SqliteConnection& connection, std::string_view sql, const values::SqlBindings& bindings);

// What statement prefetch of a sparse session learns about one statement.
struct StatementPrefetchRecord {
  // The statement text without leading and trailing Unicode white space.
  std::string sql;
  // Each bound parameter as its encoded bytes (a named one preceded by its name), so
  // the same text with other values is another statement.
  std::vector<base::Bytes> parameters;
  // EXPLAIN QUERY PLAN detail texts; empty for begin statements and whenever the
  // plan could not be read whole.
  std::vector<std::string> query_plan;
  bool readonly = false;
  bool operator==(const StatementPrefetchRecord&) const = default;
};

// The capture a captured execution acts on: implemented by the WAL and rollback
// captures' registered VFS contexts. Called on the owner thread, inside the call.
class StatementCapture {
 public:
  virtual ~StatementCapture() = default;
  // Drops the error the capture's file methods stored for an earlier statement,
  // with its capture-fault flag, so a later error belongs to this statement.
  virtual void clear_capture_error() = 0;
  // Hands the record to the prefetch runtime of the capture's sparse remote
  // reader, or drops it when none is installed.
  virtual base::Result<> bind_prefetch_statement(StatementPrefetchRecord record) = 0;
  // The open bracket's transaction must not commit.
  virtual base::Result<> mark_rollback_only() = 0;
};

// The capture context of one captured execution, filled in by its caller.
struct CaptureExecutionContext {
  // Required; a missing capture is a broken invariant (internal_failure).
  StatementCapture* capture = nullptr;
  // The capture takes statement prefetch records.
  bool prefetch_available = false;
  // The transaction statement kind of the SQL, classified by the caller.
  TransactionStatementKind kind = TransactionStatementKind::Other;
  // For a commit statement: the capture's bracket is rollback-only.
  bool rollback_only = false;
  // Outputs: a prefetch record was handed, and the statement's read-only flag then.
  bool record_handed = false;
  std::optional<bool> statement_readonly;
};

// The plain execution plus, between binding and stepping: the query plan for
// prefetch, the capture error reset, the prefetch record, marking the bracket
// rollback-only for a ROLLBACK, and refusing a COMMIT of a rollback-only bracket
// ("rollback-only transaction cannot commit"). The WAL and rollback variants differ
// only in the capture they act on. Rows go to `rows` when given, as above.
base::Result<values::SqlRows> sqlite_connection_execute_wal(SqliteConnection& connection,
                                                            std::string_view sql,
                                                            const values::SqlBindings& bindings,
                                                            CaptureExecutionContext& context,
                                                            RowSink* rows = nullptr);
base::Result<values::SqlRows> sqlite_connection_execute_rollback(SqliteConnection& connection,
                                                                 std::string_view sql,
                                                                 const values::SqlBindings& bindings,
                                                                 CaptureExecutionContext& context,
                                                                 RowSink* rows = nullptr);

// The rollback capture's statement recorder, for configuring a connection through
// an open rollback capture.
class RollbackStatementRecorder {
 public:
  virtual ~RollbackStatementRecorder() = default;
  // Appends {sql, encoded parameters} to the open bracket's recipe.
  virtual base::Result<> record_statement(std::string sql, base::Bytes parameters) = 0;
};

// Records the statement in the rollback capture, then runs it unchecked with no
// bindings. A null recorder is an internal failure.
base::Result<values::SqlRows> rollback_record_and_execute(SqliteConnection& connection,
                                                          std::string_view sql,
                                                          base::ByteView parameters,
                                                          RollbackStatementRecorder* capture);

// Binds positional or named bindings to every parameter of the statement.
base::Result<> bind_statement_parameters(sqlite3* handle, sqlite3_stmt* statement,
                                         const values::SqlBindings& bindings);

// The EXPLAIN QUERY PLAN detail texts of the statement with its bindings; the empty
// list whenever they cannot all be read. Never fails.
std::vector<std::string> collect_query_plan(SqliteConnection& connection, std::string_view sql,
                                            const values::SqlBindings& bindings);

// Finalizes the statement (or returns a cacheable one to the statement cache) and
// checks the transaction state did not change during clean-up. A finalize failure
// that repeats the step's code is dropped.
base::Result<> sqlite_connection_finalize_statement(SqliteConnection& connection,
                                                    PreparedStatement& statement);

}  // namespace quorvel::sqlite

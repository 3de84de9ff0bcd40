// Operations that drive a captured connection through more than one SQLite step
// while keeping the capture's transaction bracket consistent with SQLite:
//
// - rolling back whatever SQLite transaction is open and bringing the bracket to
//   its terminal state (after a refused COMMIT, when an attachment is settled or
//   closed, and by replay);
// - managed transactions: "BEGIN <mode>", a list of statements and "COMMIT", each
//   through captured execution, with a ROLLBACK when one of them fails.
//
// Each exists once per engine profile; the members differ only in the captured
// execution they call and in the text of the missing-context failure. Everything
// runs on the connection's owner thread only.
#pragma once

#include <vector>

#include "base/result.h"
#include "sqlite/captured_execution.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/transaction_statements.h"
#include "values/sql_codec.h"

namespace quorvel::sqlite {

// Begins a bracket when none is open, marks it rollback-only, runs "ROLLBACK"
// without capture and ends the bracket with the rollback verdict once SQLite has
// left its transaction. Error precedence: the error a VFS callback stored during
// the ROLLBACK, the ROLLBACK's own error, then the in-transaction query's or
// end_bracket's error. Errors of beginning and marking the bracket are returned at
// once.
base::Result<> wal_rollback_open_transaction(SqliteConnection& connection, CaptureVfsAccess* context);
base::Result<> rollback_rollback_open_transaction(SqliteConnection& connection, CaptureVfsAccess* context);

// Runs "BEGIN <mode>", the statements and "COMMIT" through captured execution and
// returns the rows of all statements in order. Refused before anything runs:
// inside a transaction, "managed transact requires SQLite autocommit mode"; a list
// holding a COMMIT, END or ROLLBACK (not ROLLBACK TO), "managed transact statements
// must not commit or roll back" (both contract_violation). A failing statement or
// COMMIT is rolled back when SQLite still holds a transaction, and its own error is
// returned, never the ROLLBACK's. With `rows`, the rows go there and the returned
// result is empty.
base::Result<values::SqlRows> wal_managed_transaction(SqliteConnection& connection, CaptureVfsAccess* context,
                                                      const std::vector<ManagedStatement>& statements,
                                                      TransactionMode mode, RowSink* rows = nullptr);
base::Result<values::SqlRows> rollback_managed_transaction(SqliteConnection& connection,
                                                           CaptureVfsAccess* context,
                                                           const std::vector<ManagedStatement>& statements,
                                                           TransactionMode mode, RowSink* rows = nullptr);

}  // namespace quorvel::sqlite

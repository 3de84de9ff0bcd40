// Connection controls beside statement execution: the classifier that recognises
// transaction-control SQL by its leading keywords, managed transactions (a list of
// statements between BEGIN <mode> and COMMIT), the truncating WAL checkpoint, the
// busy timeout, the in-transaction query and the connection-initializer flag.
//
// The classifier is a pure function any thread may call. Everything else acts on a
// SqliteConnection and runs on its owner thread only (owner and open checks first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sqlite/row_sink.h"
#include "sqlite/sqlite_connection.h"
#include "values/sql_codec.h"

namespace quorvel::sqlite {

enum class TransactionStatementKind : std::uint8_t {
  Other = 0,     // everything else, including ROLLBACK TO and RELEASE
  Begin = 1,     // first keyword BEGIN or SAVEPOINT
  Commit = 2,    // first keyword COMMIT or END
  Rollback = 3,  // first keyword ROLLBACK, unless followed by TO or TRANSACTION TO
};

// Classifies by up to three leading keywords (whitespace, byte-order mark,
// comments and leading semicolons skipped; case-insensitive). Never fails.
TransactionStatementKind classify_transaction_statement(std::string_view sql);

enum class TransactionMode : std::uint8_t { Deferred = 0, Immediate = 1, Exclusive = 2 };
// "DEFERRED", "IMMEDIATE" or "EXCLUSIVE".
std::string_view transaction_mode_keyword(TransactionMode mode);

struct ManagedStatement {
  std::string sql;
  values::SqlBindings bindings;
};

// Runs the statements in order between "BEGIN <mode>" and "COMMIT" and returns
// their accumulated rows. A failed statement is rolled back and its failure
// returned; a failed COMMIT is rolled back when SQLite still holds a transaction.
// A list holding a COMMIT, END or ROLLBACK (not ROLLBACK TO) is refused before
// anything runs: it would end the transaction part way through.
// The admission of a managed transaction: SQLite must be in autocommit mode
// ("managed transact requires SQLite autocommit mode") and no statement may commit
// or roll back ("managed transact statements must not commit or roll back"); both
// contract_violation. Runs nothing.
base::Result<> check_managed_transaction_start(SqliteConnection& connection,
                                              const std::vector<ManagedStatement>& statements);

// With `rows`, the rows go there and the returned result is empty.
base::Result<values::SqlRows> sqlite_connection_managed_transaction(SqliteConnection& connection,
                                                                    const std::vector<ManagedStatement>& statements,
                                                                    TransactionMode mode, RowSink* rows = nullptr);

// The counts sqlite3_wal_checkpoint_v2 reports.
struct CheckpointResult {
  std::int32_t wal_frames = 0;
  std::int32_t checkpointed_frames = 0;
  bool operator==(const CheckpointResult&) const = default;
};

// SQLITE_CHECKPOINT_TRUNCATE over all databases; refused inside a transaction.
base::Result<CheckpointResult> sqlite_connection_truncate_checkpoint(SqliteConnection& connection);

// sqlite3_busy_timeout; 0 removes the busy handler.
base::Result<> sqlite_connection_set_busy_timeout(SqliteConnection& connection, std::uint32_t milliseconds);

// True exactly when sqlite3_get_autocommit answers 0.
base::Result<bool> sqlite_connection_in_transaction(const SqliteConnection& connection);

// sqlite3_total_changes64: the rows inserted, updated or deleted through the
// connection since it opened (trigger changes included; a statement SQLite undid
// adds nothing).
base::Result<std::int64_t> sqlite_connection_total_changes(const SqliteConnection& connection);

// Sets the authorizer's initializer flag; refused while it is already set. The
// connection initializer's caller clears the flag when the initializer ends.
base::Result<> sqlite_connection_begin_initializer(SqliteConnection& connection);

}  // namespace quorvel::sqlite

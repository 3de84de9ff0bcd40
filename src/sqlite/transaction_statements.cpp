// Transaction-statement classification, managed transactions, the truncating WAL
// checkpoint and the connection controls; see transaction_statements.h.
#include "sqlite/transaction_statements.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "sqlite/sqlite_execution.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel::sqlite {

namespace {

// Whether `word` is the upper-case `keyword`, ASCII letters of `word` compared
// without case (other bytes exactly).
bool is_keyword(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

}  // namespace

TransactionStatementKind classify_transaction_statement(std::string_view sql) {
  std::size_t pos = 0;
  const std::string_view first = next_sql_keyword(sql, pos, true);
  if (first.empty()) return TransactionStatementKind::Other;
  if (is_keyword(first, "BEGIN") || is_keyword(first, "SAVEPOINT")) {
    return TransactionStatementKind::Begin;
  }
  if (is_keyword(first, "COMMIT") || is_keyword(first, "END")) return TransactionStatementKind::Commit;
  if (!is_keyword(first, "ROLLBACK")) return TransactionStatementKind::Other;
  // ROLLBACK TO and ROLLBACK TRANSACTION TO undo to a savepoint and keep the
  // transaction open.
  const std::string_view second = next_sql_keyword(sql, pos, false);
  if (is_keyword(second, "TO")) return TransactionStatementKind::Other;
  if (is_keyword(second, "TRANSACTION") && is_keyword(next_sql_keyword(sql, pos, false), "TO")) {
    return TransactionStatementKind::Other;
  }
  return TransactionStatementKind::Rollback;
}

std::string_view transaction_mode_keyword(TransactionMode mode) {
  switch (mode) {
    case TransactionMode::Deferred:
      return "DEFERRED";
    case TransactionMode::Immediate:
      return "IMMEDIATE";
    case TransactionMode::Exclusive:
      return "EXCLUSIVE";
  }
  return "DEFERRED";
}

base::Result<> check_managed_transaction_start(SqliteConnection& connection,
                                              const std::vector<ManagedStatement>& statements) {
  QV_ASSIGN_OR_RETURN(const bool open, sqlite_connection_in_transaction(connection));
  if (open) {
    return base::fail(base::ErrorKind::ContractViolation, "managed transact requires SQLite autocommit mode");
  }
  // A COMMIT, END or ROLLBACK among the statements would end the transaction
  // early: the statements after it would run in autocommit mode and the final
  // COMMIT would then fail although data was already committed (or discarded).
  // Such a list is refused before anything runs. SAVEPOINT, RELEASE and
  // ROLLBACK TO stay inside the transaction and are allowed.
  for (const ManagedStatement& statement : statements) {
    const TransactionStatementKind kind = classify_transaction_statement(statement.sql);
    if (kind == TransactionStatementKind::Commit || kind == TransactionStatementKind::Rollback) {
      return base::fail(base::ErrorKind::ContractViolation,
                        "managed transact statements must not commit or roll back");
    }
  }
  return {};
}

namespace {

// The managed transaction with its rows accumulating in `rows`.
base::Result<> managed_transaction_into(SqliteConnection& connection, const std::vector<ManagedStatement>& statements,
                                        TransactionMode mode, RowSink& rows) {
  QV_TRY(connection.check_owner());
  QV_TRY(check_managed_transaction_start(connection, statements));
  QV_TRY(sqlite_connection_execute(connection, "BEGIN " + std::string(transaction_mode_keyword(mode)),
                                   values::SqlBindings::positional()));
  for (const ManagedStatement& statement : statements) {
    auto executed = sqlite_connection_execute(connection, statement.sql, statement.bindings, &rows);
    if (!executed) {
      (void)sqlite_connection_execute(connection, "ROLLBACK", values::SqlBindings::positional());
      return base::fail(std::move(executed).error());
    }
  }
  auto committed = sqlite_connection_execute(connection, "COMMIT", values::SqlBindings::positional());
  if (!committed) {
    auto still_open = sqlite_connection_in_transaction(connection);
    if (still_open && *still_open) {
      (void)sqlite_connection_execute(connection, "ROLLBACK", values::SqlBindings::positional());
    }
    return base::fail(std::move(committed).error());
  }
  return {};
}

}  // namespace

base::Result<values::SqlRows> sqlite_connection_managed_transaction(SqliteConnection& connection,
                                                                    const std::vector<ManagedStatement>& statements,
                                                                    TransactionMode mode, RowSink* rows) {
  return run_into(rows, [&](RowSink& sink) { return managed_transaction_into(connection, statements, mode, sink); });
}

base::Result<CheckpointResult> sqlite_connection_truncate_checkpoint(SqliteConnection& connection) {
  QV_TRY(connection.check_owner_and_open());
  QV_ASSIGN_OR_RETURN(const bool open, sqlite_connection_in_transaction(connection));
  if (open) return base::fail(base::ErrorKind::ContractViolation, "checkpoint requires no open transaction");
  int wal_frames = 0;
  int checkpointed_frames = 0;
  const int result = sqlite3_wal_checkpoint_v2(connection.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &wal_frames,
                                               &checkpointed_frames);
  if (result != SQLITE_OK) {
    return base::fail(runtime_error_from_sqlite(connection.handle(), "truncate SQLite WAL checkpoint", result));
  }
  return CheckpointResult{wal_frames, checkpointed_frames};
}

base::Result<> sqlite_connection_set_busy_timeout(SqliteConnection& connection, std::uint32_t milliseconds) {
  QV_TRY(connection.check_owner_and_open());
  // SQLite takes a signed count and treats a negative one as "no busy handler";
  // a value past its range is kept as the longest wait rather than turned into none.
  const int timeout = static_cast<int>(
      std::min<std::uint32_t>(milliseconds, static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
  const int result = sqlite3_busy_timeout(connection.handle(), timeout);
  if (result != SQLITE_OK) {
    return base::fail(runtime_error_from_sqlite(connection.handle(), "configure busy timeout", result));
  }
  return {};
}

base::Result<bool> sqlite_connection_in_transaction(const SqliteConnection& connection) {
  QV_TRY(connection.check_owner_and_open());
  return sqlite3_get_autocommit(connection.handle()) == 0;
}

base::Result<std::int64_t> sqlite_connection_total_changes(const SqliteConnection& connection) {
  QV_TRY(connection.check_owner_and_open());
  return sqlite3_total_changes64(connection.handle());
}

base::Result<> sqlite_connection_begin_initializer(SqliteConnection& connection) {
  QV_TRY(connection.check_owner_and_open());
  SqliteAuthorizerState& authorizer = connection.authorizer();
  if (authorizer.initializer) {
    return base::fail(base::ErrorKind::ContractViolation, "connection initializer is already active");
  }
  authorizer.initializer = true;
  return {};
}

}  // namespace quorvel::sqlite

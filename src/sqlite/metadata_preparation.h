// Metadata preparation: answers questions about a statement (read-only flag,
// parameter count, result column names) by preparing it and finalizing it without
// a step, on a captured connection. Even that has effects there: preparing can read
// the main database file, which the capture accepts only inside a transaction
// bracket, and it can change a connection setting, which inside a transaction must
// show in that transaction's recipe. So the inspection runs inside a bracket:
//
// 1. the SQL text is recorded in the recipe as a checked statement first;
// 2. the inspection runs;
// 3. when nothing happened the recorded statement is taken back again; when the
//    preparation failed, or changed a connection setting inside an open
//    transaction, it stays in the recipe as NonReplayable and replay refuses that
//    transaction. A failed preparation that changed the connection's context, or
//    that met a faulted file-layer error, also marks the connection itself as
//    unreplayable (its context-change reason).
//
// One routine serves every member: per capture profile, one per kind of answer, and
// the bracketed inspection that the forced-checkpoint policy runs before a
// statement on an idle connection. Everything runs on the connection's owner
// thread only.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "sqlite/captured_execution.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_statement.h"
#include "values/sql_codec.h"

namespace quorvel::sqlite {

// Read-only flag; the caller's bindings are recorded.
base::Result<bool> metadata_preparation_readonly_wal(SqliteConnection& connection, CaptureVfsAccess* context,
                                                     std::string_view sql, const values::SqlBindings& bindings);
base::Result<bool> metadata_preparation_readonly_rollback(SqliteConnection& connection,
                                                          CaptureVfsAccess* context, std::string_view sql,
                                                          const values::SqlBindings& bindings);

// Parameter count and read-only flag (no columns); empty positional bindings are
// recorded.
base::Result<StatementInspection> metadata_preparation_info_wal(SqliteConnection& connection,
                                                                CaptureVfsAccess* context, std::string_view sql);
base::Result<StatementInspection> metadata_preparation_info_rollback(SqliteConnection& connection,
                                                                     CaptureVfsAccess* context,
                                                                     std::string_view sql);

// Parameter count, read-only flag and result column names; empty positional
// bindings are recorded.
base::Result<StatementInspection> metadata_preparation_metadata_wal(SqliteConnection& connection,
                                                                    CaptureVfsAccess* context,
                                                                    std::string_view sql);
base::Result<StatementInspection> metadata_preparation_metadata_rollback(SqliteConnection& connection,
                                                                         CaptureVfsAccess* context,
                                                                         std::string_view sql);

// The read-only flag of the statement, inspected inside a bracket before the
// statement runs on an idle connection (forced checkpoint policy); the caller's
// bindings are recorded.
base::Result<bool> wal_inspect_statement_in_bracket(SqliteConnection& connection, CaptureVfsAccess* context,
                                                    std::string_view sql, const values::SqlBindings& bindings);
base::Result<bool> rollback_inspect_statement_in_bracket(SqliteConnection& connection,
                                                         CaptureVfsAccess* context, std::string_view sql,
                                                         const values::SqlBindings& bindings);

// The SQL text as a quoted literal for recorded reasons: between double quotes, a
// backslash before each double quote and backslash, \t \r \n \0 for tab, carriage
// return, line feed and NUL, and \u{hex} for other non-printable characters
// (controls, format and separator characters, private use). Bytes that are not
// UTF-8 appear as U+FFFD.
std::string quote_sql_literal(std::string_view sql);

}  // namespace quorvel::sqlite

// Idempotent schema statements and their stored definitions.
//
// Applications run `CREATE TABLE IF NOT EXISTS ...` (and the same for indexes and
// views) at every start. Replayed on a base that already holds the object, such a
// statement does nothing, so a transaction made of such statements writes nothing.
// Replay asks here whether that no-op is what the statement would have done
// anyway: whether the object the base holds has exactly the definition the
// statement would store.
//
// "The same definition" is SQLite's own: the statement runs on a scratch
// in-memory database that lacks the object (for an index, holding only the stored
// definition of its table), and the sqlite_schema row it writes there (type, name,
// tbl_name and sql) must equal the stored row byte for byte. SQLite stores
// "CREATE TABLE ", "CREATE INDEX ", "CREATE UNIQUE INDEX " or "CREATE VIEW "
// followed by the statement's own text from the object's name on, so IF NOT
// EXISTS, a "main." prefix, the case of the leading keywords and the blanks and
// comments before the name and after the last token do not count; any other
// difference does (spacing, comments, quoting of names, column types, order).
//
// Recognised, conservatively: CREATE TABLE, CREATE [UNIQUE] INDEX and CREATE VIEW,
// each with IF NOT EXISTS, on the main schema, one statement per text. Not
// recognised (so never taken for a no-op): TEMP objects, virtual tables, triggers
// (SQLite reports an existing trigger's no-op as read-only, which replay sees as a
// divergence anyway), CREATE TABLE ... AS SELECT (it also inserts rows), another
// schema than main, and anything else.
//
// Pure functions; the scratch database lives for one call on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvel::sqlite {

enum class SchemaObjectKind : std::uint8_t { Table = 0, Index = 1, View = 2 };

// "table", "index" or "view": the type sqlite_schema stores for the kind.
std::string_view schema_object_type(SchemaObjectKind kind);

// A recognised idempotent CREATE: the kind and the object's name as SQLite reads
// it (quotes removed, doubled quote characters made single).
struct IdempotentCreate {
  SchemaObjectKind kind = SchemaObjectKind::Table;
  std::string name;
  bool operator==(const IdempotentCreate&) const = default;
};

// The kind and name of a CREATE ... IF NOT EXISTS statement recognised above;
// none for every other text.
std::optional<IdempotentCreate> parse_idempotent_create(std::string_view sql);

// One row of sqlite_schema.
struct StoredSchemaObject {
  std::string type;
  std::string name;
  std::string tbl_name;
  std::optional<std::string> sql;
  bool operator==(const StoredSchemaObject&) const = default;
};

// Whether `statement` (recognised as `create`) stores exactly `existing` when it
// runs on a scratch database without the object; for an index the scratch
// database first receives `table`, the stored definition of the index's table. A
// statement the scratch database refuses, an `existing` of another type than the
// kind, or a missing `table` for an index answers false. Fails only when SQLite
// runs out of memory for the scratch database (sqlite_error, code 7).
base::Result<bool> schema_definition_matches(std::string_view statement, const IdempotentCreate& create,
                                             const StoredSchemaObject& existing,
                                             const std::optional<StoredSchemaObject>& table);

// Whether `sql` is one statement without parameters that SQLite prepares on an
// empty scratch database and reports read-only (sqlite3_stmt_readonly). Fails only
// when SQLite runs out of memory for the scratch database.
base::Result<bool> statement_readonly_on_empty_database(std::string_view sql);

}  // namespace quorvel::sqlite

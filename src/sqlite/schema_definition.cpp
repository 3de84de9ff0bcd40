// Idempotent schema statements and their stored definitions; see schema_definition.h.
#include "sqlite/schema_definition.h"

#include <utility>

#include "sqlite/sqlite_errors.h"
#include "sqlite/sqlite_statement.h"
#include "sqlite3.h"

namespace quorvel::sqlite {
// A named namespace of its own: this library compiles in unity batches, where the
// file-local helpers of other sources share the translation unit.
namespace schema_text {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_keyword(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (upper(word[i]) != keyword[i]) return false;
  return true;
}

// Reads the next keyword and compares it without case.
bool expect_keyword(std::string_view sql, std::size_t& pos, std::string_view keyword) {
  return is_keyword(next_sql_keyword(sql, pos, false), keyword);
}

// The position of the next byte that is not blank (whitespace or comment).
std::size_t skip_blanks(std::string_view sql, std::size_t pos) {
  const std::string_view word = next_sql_keyword(sql, pos, false);
  return pos - word.size();
}

// One identifier: a bare word not starting with a digit, or a name between double
// quotes, backticks (both with the quote doubled inside) or square brackets.
std::optional<std::string> read_identifier(std::string_view sql, std::size_t& pos) {
  pos = skip_blanks(sql, pos);
  if (pos >= sql.size()) return std::nullopt;
  const char open = sql[pos];
  if (open == '"' || open == '`' || open == '[') {
    const char close = open == '[' ? ']' : open;
    std::string name;
    for (std::size_t i = pos + 1; i < sql.size(); ++i) {
      if (sql[i] != close) {
        name.push_back(sql[i]);
        continue;
      }
      if (close != ']' && i + 1 < sql.size() && sql[i + 1] == close) {
        name.push_back(close);
        ++i;
        continue;
      }
      pos = i + 1;
      return name;
    }
    return std::nullopt;
  }
  std::size_t end = pos;
  const std::string_view word = next_sql_keyword(sql, end, false);
  if (word.empty() || (word.front() >= '0' && word.front() <= '9')) return std::nullopt;
  pos = end;
  return std::string(word);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// A scratch in-memory database, closed when it goes.
class ScratchDatabase {
 public:
  // SQLite takes text lengths as int; a longer text is refused as SQLite would.
  static constexpr std::size_t kLongestText = 0x7fffffff;

  ScratchDatabase() = default;
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
  ~ScratchDatabase() { sqlite3_close_v2(handle_); }

  base::Result<> open() {
    const int opened = sqlite3_open_v2(":memory:", &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (opened != SQLITE_OK) return base::fail(runtime_error_from_sqlite(handle_, "schema scratch open", opened));
    return {};
  }

  // Runs one statement with no parameters. False when SQLite refuses it, when it
  // is followed by another statement, or when it has parameters.
  base::Result<bool> run(std::string_view sql) {
    if (sql.size() > kLongestText) return false;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
    if (prepared != SQLITE_OK) return refused(prepared);
    const std::size_t used = static_cast<std::size_t>(tail - sql.data());
    bool accepted =
        statement != nullptr && sql_tail_is_blank(sql.substr(used)) && sqlite3_bind_parameter_count(statement) == 0;
    int stepped = SQLITE_DONE;
    if (accepted) {
      while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
      }
    }
    sqlite3_finalize(statement);
    if (accepted && stepped != SQLITE_DONE) return refused(stepped);
    return accepted;
  }

  // Prepares one statement without parameters; true when SQLite reports it
  // read-only. False when SQLite refuses it or it is followed by another statement.
  base::Result<bool> readonly(std::string_view sql) {
    if (sql.size() > kLongestText) return false;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int prepared = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &statement, &tail);
    if (prepared != SQLITE_OK) return refused(prepared);
    const std::size_t used = static_cast<std::size_t>(tail - sql.data());
    const bool readonly = statement != nullptr && sql_tail_is_blank(sql.substr(used)) &&
                          sqlite3_bind_parameter_count(statement) == 0 && sqlite3_stmt_readonly(statement) != 0;
    sqlite3_finalize(statement);
    return readonly;
  }

  // The sqlite_schema rows (not of triggers) whose name is `name` without regard
  // to ASCII case, as SQLite compares names.
  base::Result<std::vector<StoredSchemaObject>> objects_named(std::string_view name) {
    if (name.size() > kLongestText) return std::vector<StoredSchemaObject>();
    constexpr std::string_view kQuery =
        "SELECT type, name, tbl_name, sql FROM main.sqlite_schema WHERE type <> 'trigger' AND name = ?1 "
        "COLLATE NOCASE";
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(handle_, kQuery.data(), static_cast<int>(kQuery.size()), &statement, nullptr);
    if (result != SQLITE_OK) return base::fail(runtime_error_from_sqlite(handle_, "schema scratch query", result));
    std::vector<StoredSchemaObject> objects;
    result = sqlite3_bind_text(statement, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    while (result == SQLITE_OK || result == SQLITE_ROW) {
      result = sqlite3_step(statement);
      if (result != SQLITE_ROW) break;
      StoredSchemaObject object{column_text(statement, 0), column_text(statement, 1), column_text(statement, 2), {}};
      if (sqlite3_column_type(statement, 3) != SQLITE_NULL) object.sql = column_text(statement, 3);
      objects.push_back(std::move(object));
    }
    sqlite3_finalize(statement);
    if (result != SQLITE_DONE) return base::fail(runtime_error_from_sqlite(handle_, "schema scratch query", result));
    return objects;
  }

 private:
  static std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text == nullptr ? std::string()
                           : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
  }

  // A refusal answers false; running out of memory is a failure of its own.
  base::Result<bool> refused(int result) {
    if ((result & 0xff) == SQLITE_NOMEM)
      return base::fail(runtime_error_from_sqlite(handle_, "schema scratch statement", result));
    return false;
  }

  sqlite3* handle_ = nullptr;
};

}  // namespace
}  // namespace schema_text

std::string_view schema_object_type(SchemaObjectKind kind) {
  switch (kind) {
    case SchemaObjectKind::Table: return "table";
    case SchemaObjectKind::Index: return "index";
    case SchemaObjectKind::View: return "view";
  }
  return "table";
}

std::optional<IdempotentCreate> parse_idempotent_create(std::string_view sql) {
  std::size_t pos = 0;
  if (!schema_text::is_keyword(next_sql_keyword(sql, pos, true), "CREATE")) return std::nullopt;
  IdempotentCreate create;
  std::string_view word = next_sql_keyword(sql, pos, false);
  if (schema_text::is_keyword(word, "UNIQUE")) {
    if (!schema_text::expect_keyword(sql, pos, "INDEX")) return std::nullopt;
    create.kind = SchemaObjectKind::Index;
  } else if (schema_text::is_keyword(word, "INDEX")) {
    create.kind = SchemaObjectKind::Index;
  } else if (schema_text::is_keyword(word, "TABLE")) {
    create.kind = SchemaObjectKind::Table;
  } else if (schema_text::is_keyword(word, "VIEW")) {
    create.kind = SchemaObjectKind::View;
  } else {
    return std::nullopt;
  }
  if (!schema_text::expect_keyword(sql, pos, "IF") || !schema_text::expect_keyword(sql, pos, "NOT") ||
      !schema_text::expect_keyword(sql, pos, "EXISTS"))
    return std::nullopt;

  std::optional<std::string> name = schema_text::read_identifier(sql, pos);
  if (!name) return std::nullopt;
  pos = schema_text::skip_blanks(sql, pos);
  if (pos < sql.size() && sql[pos] == '.') {
    if (!schema_text::equals_ignoring_case(*name, "main")) return std::nullopt;
    ++pos;
    name = schema_text::read_identifier(sql, pos);
    if (!name) return std::nullopt;
    pos = schema_text::skip_blanks(sql, pos);
  }
  create.name = std::move(*name);

  // What follows the name: a column list for a table (never AS SELECT), a column
  // list or AS for a view, ON for an index.
  const bool paren = pos < sql.size() && sql[pos] == '(';
  switch (create.kind) {
    case SchemaObjectKind::Table:
      if (!paren) return std::nullopt;
      break;
    case SchemaObjectKind::View:
      if (!paren && !schema_text::expect_keyword(sql, pos, "AS")) return std::nullopt;
      break;
    case SchemaObjectKind::Index:
      if (!schema_text::expect_keyword(sql, pos, "ON")) return std::nullopt;
      break;
  }
  return create;
}

base::Result<bool> schema_definition_matches(std::string_view statement, const IdempotentCreate& create,
                                             const StoredSchemaObject& existing,
                                             const std::optional<StoredSchemaObject>& table) {
  if (existing.type != schema_object_type(create.kind) || !existing.sql) return false;
  schema_text::ScratchDatabase scratch;
  QV_TRY(scratch.open());
  if (create.kind == SchemaObjectKind::Index) {
    if (!table || table->type != "table" || !table->sql || table->name != existing.tbl_name) return false;
    QV_ASSIGN_OR_RETURN(const bool seeded, scratch.run(*table->sql));
    if (!seeded) return false;
  }
  QV_ASSIGN_OR_RETURN(const bool ran, scratch.run(statement));
  if (!ran) return false;
  QV_ASSIGN_OR_RETURN(std::vector<StoredSchemaObject> created, scratch.objects_named(create.name));
  return created.size() == 1 && created.front() == existing;
}

base::Result<bool> statement_readonly_on_empty_database(std::string_view sql) {
  schema_text::ScratchDatabase scratch;
  QV_TRY(scratch.open());
  return scratch.readonly(sql);
}

}  // namespace quorvel::sqlite

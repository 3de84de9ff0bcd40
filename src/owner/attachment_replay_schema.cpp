// Whether a replayed recipe that wrote nothing found its schema in place; see
// attachment_replay.h.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "owner/attachment_replay.h"
#include "sqlite/schema_definition.h"
#include "sqlite/sqlite_statement.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {
// A named namespace of its own: this library compiles in unity batches.
namespace schema_in_place {
namespace {

struct SchemaStatement {
  std::string_view sql;
  sqlite::IdempotentCreate create;
};

// BEGIN (not SAVEPOINT), COMMIT or END.
bool is_transaction_frame(std::string_view sql) {
  switch (sqlite::classify_transaction_statement(sql)) {
    case sqlite::TransactionStatementKind::Begin: return sqlite::leading_keywords(sql, 1).front() == "BEGIN";
    case sqlite::TransactionStatementKind::Commit: return true;
    default: return false;
  }
}

// A query that only reads: its first keyword is SELECT, VALUES or WITH, and SQLite
// called it read-only when it ran (the outcome the recipe recorded) or calls it so
// on an empty scratch database. Such statements are what the application layer
// runs around each statement of a transaction (the change counters).
base::Result<bool> is_readonly_query(std::string_view sql, const std::optional<values::StatementPredicate>& outcome) {
  const std::vector<std::string> keyword = sqlite::leading_keywords(sql, 1);
  if (keyword.empty() || (keyword.front() != "SELECT" && keyword.front() != "VALUES" && keyword.front() != "WITH"))
    return false;
  if (outcome) {
    const auto* observed = std::get_if<values::StatementPredicate::Observed>(&outcome->value);
    if (observed != nullptr && observed->observation.readonly == std::optional<bool>(true)) return true;
  }
  return sqlite::statement_readonly_on_empty_database(sql);
}

std::optional<std::string> text_of(const values::SqlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) return *text;
  return std::nullopt;
}

// The main schema's rows as the connection reads them, through its capture.
base::Result<std::vector<sqlite::StoredSchemaObject>> read_main_schema(CapturedAttachment& attachment) {
  QV_ASSIGN_OR_RETURN(values::SqlRows rows, attachment_dispatch_execute(
                                                attachment, "SELECT type, name, tbl_name, sql FROM main.sqlite_schema",
                                                values::SqlBindings::positional()));
  std::vector<sqlite::StoredSchemaObject> objects;
  for (const std::vector<values::SqlValue>& row : rows.rows) {
    if (row.size() != 4) return base::fail(base::ErrorKind::InternalFailure, "schema listing has an unexpected shape");
    sqlite::StoredSchemaObject object{text_of(row[0]).value_or(""), text_of(row[1]).value_or(""),
                                      text_of(row[2]).value_or(""), text_of(row[3])};
    objects.push_back(std::move(object));
  }
  return objects;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The stored object (not a trigger) that SQLite would find under `name`.
std::optional<sqlite::StoredSchemaObject> find_object(const std::vector<sqlite::StoredSchemaObject>& objects,
                                                      std::string_view name) {
  for (const sqlite::StoredSchemaObject& object : objects)
    if (object.type != "trigger" && same_name(object.name, name)) return object;
  return std::nullopt;
}

}  // namespace
}  // namespace schema_in_place

base::Result<bool> attachment_recipe_schema_in_place(CapturedAttachment& attachment, const values::Recipe& recipe) {
  std::vector<schema_in_place::SchemaStatement> creates;
  const std::vector<values::RecipeStatement>& statements = recipe.statements();
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const values::RecipeStatement& statement = statements[i];
    QV_ASSIGN_OR_RETURN(const values::SqlBindings bindings, values::decode_sql_bindings(statement.params.bytes()));
    if (bindings.size() != 0) return false;
    if (schema_in_place::is_transaction_frame(statement.sql)) continue;
    if (std::optional<sqlite::IdempotentCreate> create = sqlite::parse_idempotent_create(statement.sql)) {
      creates.push_back({statement.sql, std::move(*create)});
      continue;
    }
    std::optional<values::StatementPredicate> outcome;
    if (recipe.outcomes() && i < recipe.outcomes()->size()) outcome = (*recipe.outcomes())[i];
    QV_ASSIGN_OR_RETURN(const bool query, schema_in_place::is_readonly_query(statement.sql, outcome));
    if (!query) return false;
  }
  if (creates.empty()) return false;

  QV_ASSIGN_OR_RETURN(const std::vector<sqlite::StoredSchemaObject> objects,
                      schema_in_place::read_main_schema(attachment));
  for (const schema_in_place::SchemaStatement& statement : creates) {
    const std::optional<sqlite::StoredSchemaObject> existing =
        schema_in_place::find_object(objects, statement.create.name);
    if (!existing) return false;
    std::optional<sqlite::StoredSchemaObject> table;
    if (statement.create.kind == sqlite::SchemaObjectKind::Index)
      table = schema_in_place::find_object(objects, existing->tbl_name);
    QV_ASSIGN_OR_RETURN(const bool same,
                        sqlite::schema_definition_matches(statement.sql, statement.create, *existing, table));
    if (!same) return false;
  }
  return true;
}

}  // namespace quorvel::owner

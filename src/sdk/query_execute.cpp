// The query and execute rules: classification of the SQL, the SQLite and DuckDB
// paths of a query, the row limit and the execute of one mutating statement.
#include "sdk/query_execute.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "analytics/result_reader.h"
#include "base/utf8.h"
#include "sdk/error_mapping.h"
#include "sdk/sdk_result_mapping.h"
#include "sdk/session_calls_duckdb.h"
#include "sdk/sql_classification.h"
#include "sdk/sql_classification_rules.h"

namespace quorvel::sdk {
namespace {

constexpr std::uint32_t kContractViolation = 18;
constexpr std::uint32_t kSqliteFailure = 20;

// Every DuckDB handle a query opens: four analytical readers, read-only.
constexpr std::uint32_t kDuckDbReaderCount = 4;
constexpr std::uint32_t kDuckDbReadOnly = 1;

constexpr std::string_view kUnresolvedLibrary = "could not resolve DuckDB shared library ";

bool is_busy_or_locked(const RuntimeCallError& error) {
  return error.code == kSqliteFailure && (error.sqlite_primary == kSqliteBusy || error.sqlite_primary == kSqliteLocked);
}

// Whether the runtime's read-only answer to a DuckDB statement matters: SQLite
// need not understand DuckDB's SQL, so only a text of several statements and a
// busy database are reported; every other failure counts as read-only.
bool duckdb_reports_readonly_failure(const RuntimeCallError& error) {
  if (error.code == kContractViolation) {
    return error.message == "execute requires exactly one SQL statement" ||
           error.message == "execute accepts exactly one SQL statement";
  }
  return is_busy_or_locked(error);
}

// Steps 1 to 4 of a query: transaction control, the runtime's read-only flag, the
// pragma inspection, then the refusal of anything that writes.
//
// A SELECT or VALUES statement run by SQLite passes all four without asking the
// runtime: it is no transaction control, no pragma, never writes, and SQLite
// always calls it read-only. Asking would cost a second round trip to the
// connection's owner and a second preparation for every such query, doubling a
// point query's time. Anything SQLite cannot prepare, or a second statement after
// it, is refused by the runtime's execute instead, with the same preparation and
// the same checks.
SdkResult<void> admit_query(StatementTarget& target, std::string_view sql, QueryEngine engine) {
  if (engine == QueryEngine::Sqlite) {
    const std::string keyword = first_keyword(sql);
    if (keyword == "select" || keyword == "values") return {};
  }
  QV_TRY(refuse_transaction_control(sql));
  bool read_only = true;
  auto flag = target.statement_readonly(sql);
  if (flag) {
    read_only = *flag;
  } else if (engine == QueryEngine::Sqlite || duckdb_reports_readonly_failure(flag.error())) {
    return mapped(std::move(flag));
  }
  QV_ASSIGN_OR_RETURN(const std::optional<StatementPragma> pragma, inspect_pragma(target, sql));
  if (is_state_changing_statement(sql, pragma)) return std::unexpected(write_in_query_error());
  if (!read_only && !explained_statement(sql).has_value()) return std::unexpected(write_in_query_error());
  return {};
}

SdkResult<SdkRows> query_sqlite(StatementTarget& target, std::string_view sql, const QueryRequest& request) {
  auto rows = target.execute(sql, request.bindings);
  if (!rows) {
    // A query changes nothing, so a result lost for want of memory is simply out of memory.
    if (rows.error().message == kResultLostAfterStatement) return std::unexpected(out_of_memory_error());
    return mapped(std::move(rows));
  }
  if (rows->row_count() > request.maximum_rows) {
    return std::unexpected(result_limit_exceeded_error(request.maximum_rows));
  }
  return build_sdk_rows(std::move(*rows));
}

// The owner path's resolution failure names the path as the application gave it,
// not the absolute form the runtime was handed.
RuntimeCallError with_given_path(RuntimeCallError error, const AnalyticalEnginePath& path) {
  std::string prefix(kUnresolvedLibrary);
  prefix += path.resolved;
  prefix += ':';
  if (error.message.starts_with(prefix)) {
    std::string message(kUnresolvedLibrary);
    message += path.given;
    message += ':';
    message.append(error.message, prefix.size());
    error.message = std::move(message);
  }
  return error;
}

SdkError duckdb_open_failure(RuntimeCallError error, const DuckDbLibraryChoice& choice,
                             const AnalyticalEnginePath* owner_path) {
  if (owner_path != nullptr) error = with_given_path(std::move(error), *owner_path);
  if (choice.explicit_path || is_busy_or_locked(error)) return map_runtime_error(std::move(error));
  return analytical_engine_unavailable_error();
}

// Closes the query's analytical handle on every way out, dropping its errors.
class DuckDbHandleGuard {
 public:
  explicit DuckDbHandleGuard(std::shared_ptr<DuckDbAnalytics> analytics) : analytics_(std::move(analytics)) {}
  DuckDbHandleGuard(const DuckDbHandleGuard&) = delete;
  DuckDbHandleGuard& operator=(const DuckDbHandleGuard&) = delete;
  ~DuckDbHandleGuard() { close_duckdb_analytics_quietly(*analytics_); }
  const DuckDbAnalytics& analytics() const { return *analytics_; }

 private:
  std::shared_ptr<DuckDbAnalytics> analytics_;
};

SdkResult<SdkRows> query_duckdb(const std::shared_ptr<SessionHolder>& session, std::string_view sql,
                                const QueryRequest& request) {
  const AnalyticalEnginePath* owner_path = request.analytical_engine.get();
  const DuckDbLibraryChoice choice = choose_duckdb_library(owner_path);
  auto opened = open_duckdb_analytics(session, choice.path, kDuckDbReaderCount, kDuckDbReadOnly);
  if (!opened) return std::unexpected(duckdb_open_failure(std::move(opened).error(), choice, owner_path));
  const DuckDbHandleGuard handle(std::move(*opened));
  // Reading the result stops one row past the limit instead of building all of it.
  const analytics::ScopedResultRowLimit row_limit(request.maximum_rows);
  auto result = query_duckdb_analytics(handle.analytics(), sql, request.bindings);
  if (!result) return mapped(std::move(result));
  if (result->result.rows.size() > request.maximum_rows) {
    return std::unexpected(result_limit_exceeded_error(request.maximum_rows));
  }
  return convert_duckdb_rows(std::move(result->result));
}

}  // namespace

DuckDbLibraryChoice choose_duckdb_library(const AnalyticalEnginePath* owner_path) {
  if (owner_path != nullptr) return DuckDbLibraryChoice{.path = owner_path->resolved, .explicit_path = true};
  if (const char* variable = std::getenv(kDuckDbLibraryVariable); variable != nullptr) {
    std::string_view value(variable);
    if (!value.empty() && base::is_utf8(value)) {
      return DuckDbLibraryChoice{.path = std::string(value), .explicit_path = true};
    }
  }
  return DuckDbLibraryChoice{.path = std::string(kDefaultDuckDbLibrary), .explicit_path = false};
}

SdkResult<SdkRows> query_core(StatementTarget& target, const std::shared_ptr<SessionHolder>& session,
                              std::string_view sql, const QueryRequest& request) {
  QV_TRY(admit_query(target, sql, request.engine));
  if (request.engine == QueryEngine::DuckDb) return query_duckdb(session, sql, request);
  return query_sqlite(target, sql, request);
}

SdkResult<ExecuteOutcome> execute_core(StatementTarget& target, std::string_view sql, const SdkBindings& bindings) {
  QV_ASSIGN_OR_RETURN(const bool read_only, classify_statement_readonly(target, sql));
  if (read_only) return std::unexpected(read_in_execute_error());
  auto mutation = target.execute_mutation(sql, bindings);
  if (!mutation) return mapped(std::move(mutation));
  return ExecuteOutcome{
      .changes = mutation->changes,
      .has_last_insert_rowid = mutation->has_last_insert_rowid,
      .last_insert_rowid = mutation->last_insert_rowid,
  };
}

}  // namespace quorvel::sdk

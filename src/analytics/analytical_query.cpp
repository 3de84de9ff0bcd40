// One analytical query from SQL text to an in-memory result: the active-query slot,
// prepare, admission, bindings, execution and the reading of the result.
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "analytics/analytical_runtime.h"
#include "analytics/engine_errors.h"
#include "analytics/query_admission.h"
#include "analytics/result_reader.h"

namespace quorvel::analytics {
namespace {

// A caller's mistake, reported as a contract violation.
std::unexpected<base::RuntimeError> refusal(std::string message) {
  return base::fail(base::ErrorKind::ContractViolation, std::move(message));
}

// DuckDB's text of a failure, or "unknown DuckDB error" when it has none.
std::string duckdb_failure_text(const char* text) {
  // The null check has to come before the dereference. Empty text gets the same fallback, so a
  // message such as "DuckDB query failed: " is not left without a reason.
  if (text == nullptr || *text == '\0') return "unknown DuckDB error";
  return duckdb_error_text(text);
}

// Destroys the prepared statement on every way out of the query.
class StatementHolder {
 public:
  explicit StatementHolder(const DuckDbApi& api) : api_(api) {}
  // A copy would hold the same handle, and both destructors would then destroy it.
  StatementHolder(const StatementHolder&) = delete;
  StatementHolder& operator=(const StatementHolder&) = delete;
  // This also runs after a failed prepare, because DuckDB can leave a handle behind that carries
  // the error text.
  ~StatementHolder() { api_.duckdb_destroy_prepare(&statement_); }
  duckdb_prepared_statement* out() { return &statement_; }
  duckdb_prepared_statement get() const { return statement_; }

 private:
  // Held by reference, so the function table must outlive the holder.
  const DuckDbApi& api_;
  duckdb_prepared_statement statement_ = nullptr;
};

// The count is compared before anything is bound, so a list of the wrong length is reported as a
// mismatch instead of failing partway. The first value DuckDB refuses ends the loop.
base::Result<> bind_positional(const DuckDbLibrary& library, duckdb_prepared_statement statement,
                               std::uint64_t expected, const values::SqlPositionalBindings& values) {
  if (values.size() != expected) return engine_error(binding_count_message(expected, values.size()));
  for (std::size_t k = 0; k < values.size(); ++k) {
    // DuckDB numbers parameters from 1, so values[0] goes to position 1.
    QV_TRY(bind_analytical_value(library, statement, k + 1, values[k]));
  }
  return {};
}

// A matching count does not prove that the names match: a query taking $a and $b, supplied with a
// and c, passes the count with 2 and fails when c is looked up.
base::Result<> bind_named(const DuckDbLibrary& library, duckdb_prepared_statement statement,
                          std::uint64_t expected, const values::SqlNamedBindings& values) {
  // The entries point into values, which the caller keeps alive for the whole loop.
  QV_ASSIGN_OR_RETURN(std::vector<NamedBindingEntry> entries, strip_binding_prefixes(values));
  if (entries.size() != expected) return engine_error(binding_count_message(expected, entries.size()));
  for (const NamedBindingEntry& entry : entries) {
    // The lookup takes a C string, which ends at the first NUL, so a name like "a\0b" would be
    // looked up as "a" and could bind the wrong parameter.
    if (entry.name.find('\0') != std::string::npos) {
      return engine_error("an analytical binding name contains an interior NUL byte");
    }
    idx_t position = 0;
    if (library.api().duckdb_bind_parameter_index(statement, &position, entry.name.c_str()) != DuckDBSuccess ||
        position == 0) {
      // The message quotes the key as the caller wrote it, prefix included.
      return engine_error("the analytical query has no binding named " + *entry.key);
    }
    QV_TRY(bind_analytical_value(library, statement, position, *entry.value));
  }
  return {};
}

// Steps 5 to 10 of a query: prepare, admission, bindings, execution and reading
// the result. The prepared statement and the result are destroyed before it returns.
base::Result<AnalyticalResult> prepare_and_execute(DuckDbAnalyticalRuntime& runtime, const std::string& sql,
                                                   const values::SqlBindings& bindings, bool read_only) {
  const DuckDbLibrary& library = *runtime.library;
  const DuckDbApi& api = library.api();
  StatementHolder statement(api);
  if (api.duckdb_prepare(runtime.connection, sql.c_str(), statement.out()) != DuckDBSuccess) {
    // The error text belongs to the statement, so it is copied into the message before the holder
    // destroys the handle. Without a handle there is no text to ask for.
    const char* text = statement.get() == nullptr ? nullptr : api.duckdb_prepare_error(statement.get());
    return engine_error("DuckDB could not prepare the query: " + duckdb_failure_text(text));
  }
  // Asked only of a statement that prepared: DuckDB aborts the process otherwise.
  if (read_only && !admit_read_only_statement(api.duckdb_prepared_statement_type(statement.get()), sql)) {
    return refusal(std::string(kAdmissionRefusal));
  }
  const std::uint64_t expected = api.duckdb_nparams(statement.get());
  if (const auto* named = std::get_if<values::SqlNamedBindings>(&bindings.entries)) {
    QV_TRY(bind_named(library, statement.get(), expected, *named));
  } else {
    QV_TRY(bind_positional(library, statement.get(), expected,
                           std::get<values::SqlPositionalBindings>(bindings.entries)));
  }
  duckdb_result result;
  // Zeroed so that the destroy call below finds null pointers, not stray ones, in any field that
  // execution left unset.
  std::memset(&result, 0, sizeof(result));
  const duckdb_state state = api.duckdb_execute_prepared(statement.get(), &result);
  // Both branches finish using the result before it is destroyed, and the error text lives inside
  // it too. Nothing here may return early, since the result has no holder of its own.
  base::Result<AnalyticalResult> read =
      state == DuckDBSuccess
          ? read_analytical_result(library, result)
          : engine_error("DuckDB query failed: " + duckdb_failure_text(api.duckdb_result_error(&result)));
  api.duckdb_destroy_result(&result);
  return read;
}

// Carries the message over and reduces the error kind to one flag, true for a contract violation
// such as an admission refusal.
std::unexpected<AnalyticalQueryError> query_error(const base::RuntimeError& error) {
  return std::unexpected(AnalyticalQueryError{error.message, error.kind == base::ErrorKind::ContractViolation});
}

}  // namespace

// With 1 expected and 3 supplied, this gives "the analytical query takes 1 binding, 3 supplied".
std::string binding_count_message(std::uint64_t expected, std::uint64_t supplied) {
  return "the analytical query takes " + std::to_string(expected) + (expected == 1 ? " binding, " : " bindings, ") +
         std::to_string(supplied) + " supplied";
}

// Removes at most one leading prefix character, so "$id" becomes "id" and "$$id" becomes "$id".
// Each entry keeps pointers to the original key and value, so the bindings must outlive the
// returned vector.
base::Result<std::vector<NamedBindingEntry>> strip_binding_prefixes(const values::SqlNamedBindings& bindings) {
  std::vector<NamedBindingEntry> entries;
  entries.reserve(bindings.size());
  std::map<std::string_view, const std::string*> seen;
  for (const auto& [key, value] : bindings) {
    std::string name = key;
    if (!name.empty() && (name[0] == '$' || name[0] == ':' || name[0] == '?' || name[0] == '@')) name.erase(0, 1);
    entries.push_back(NamedBindingEntry{&key, std::move(name), &value});
  }
  // A separate pass, because the map holds views into the names stored in the entries: once the
  // vector is complete, no later insertion can move them.
  for (const NamedBindingEntry& entry : entries) {
    // "id" and "$id" both reduce to "id"; the second one met fails to insert and is named in the
    // error.
    if (!seen.emplace(entry.name, entry.key).second) {
      return engine_error("named binding " + *entry.key + " is supplied with and without its prefix");
    }
  }
  return entries;
}

base::Result<> bind_analytical_value(const DuckDbLibrary& library, duckdb_prepared_statement statement,
                                     std::uint64_t position, const values::SqlValue& value) {
  const DuckDbApi& api = library.api();
  // Starts as an error, so a kind that no case handles is refused instead of passing as bound.
  duckdb_state state = DuckDBError;
  switch (value.kind()) {
    case values::SqlValueKind::Null:
      state = api.duckdb_bind_null(statement, position);
      break;
    case values::SqlValueKind::Boolean:
      // Booleans are bound as the integers 1 and 0, so the statement sees a 64-bit integer
      // parameter.
      state = api.duckdb_bind_int64(statement, position, std::get<bool>(value.value) ? 1 : 0);
      break;
    case values::SqlValueKind::Integer:
      state = api.duckdb_bind_int64(statement, position, std::get<std::int64_t>(value.value));
      break;
    case values::SqlValueKind::Real:
      state = api.duckdb_bind_double(statement, position, std::get<double>(value.value));
      break;
    case values::SqlValueKind::Text: {
      const std::string& text = std::get<std::string>(value.value);
      // The explicit length keeps text with an interior NUL whole.
      state = api.duckdb_bind_varchar_length(statement, position, text.data(), text.size());
      break;
    }
    case values::SqlValueKind::Blob: {
      const base::Bytes& bytes = std::get<base::Bytes>(value.value);
      state = api.duckdb_bind_blob(statement, position, bytes.data(), bytes.size());
      break;
    }
  }
  if (state != DuckDBSuccess) {
    return engine_error("DuckDB refused the binding at position " + std::to_string(position));
  }
  return {};
}

// Claims the runtime's single query slot, runs the query without holding the mutex, then frees the
// slot whatever the outcome. A second call made meanwhile is refused at once instead of waiting.
std::expected<AnalyticalResult, AnalyticalQueryError> run_analytical_query(DuckDbAnalyticalRuntime& runtime,
                                                                         AnalyticalReaderPoolRef readers,
                                                                         std::string_view sql,
                                                                         const values::SqlBindings& bindings,
                                                                         bool read_only) {
  if (!runtime.open) return std::unexpected(AnalyticalQueryError{"DuckDB analytical runtime is closed"});
  // Prepare reads a C string and would stop at the NUL, while admission is given the full text;
  // the two could then judge different statements.
  if (sql.find('\0') != std::string_view::npos) {
    return std::unexpected(AnalyticalQueryError{"DuckDB SQL contains an interior NUL byte"});
  }
  // A string_view need not end in a NUL, which c_str() guarantees for prepare.
  const std::string sql_text(sql);
  auto query = std::make_shared<ActiveAnalyticalQuery>(std::move(readers));
  ActiveQuerySlot& slot = *runtime.slot;
  {
    auto guard = lock_analytics_mutex(slot.mutex);
    if (!guard) return query_error(guard.error());
    if (slot.query) return std::unexpected(AnalyticalQueryError{"DuckDB analytical runtime already has an active query"});
    slot.query = query;
  }
  // A failure is not returned yet: the slot must be emptied first, or later queries would be
  // refused as if this one were still active.
  base::Result<AnalyticalResult> outcome = prepare_and_execute(runtime, sql_text, bindings, read_only);
  base::Result<> taken_out;
  {
    auto guard = lock_analytics_mutex(slot.mutex);
    if (!guard) {
      taken_out = std::unexpected(guard.error());
    } else if (!slot.query) {
      // The slot was emptied by something else while the query ran, so even a successful result is
      // dropped and this error returned.
      taken_out = engine_error("DuckDB analytical query lifecycle is already complete");
    } else {
      slot.query.reset();
    }
  }
  // The query's own failure takes precedence over a failure to release the slot.
  if (!outcome) return query_error(outcome.error());
  if (!taken_out) return query_error(taken_out.error());
  // Taken after execution and reading, and before the reference to the query is given up.
  outcome->metrics = query->metrics.snapshot();
  // The pool goes with the last reference: here, unless a scan callback still holds one.
  query.reset();
  return std::move(*outcome);
}

}  // namespace quorvel::analytics

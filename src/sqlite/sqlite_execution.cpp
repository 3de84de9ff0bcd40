// Execution of one statement with its account of prepare, bind and step; see
// sqlite_execution.h.
#include "sqlite/sqlite_execution.h"

#include <limits>
#include <new>
#include <set>
#include <utility>
#include <variant>

#include "base/mutex.h"
#include "base/utf8.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_errors.h"
#include "sqlite/sqlite_hooks.h"
#include "sqlite/row_sink.h"
#include "sqlite/sqlite_values.h"
#include "sqlite/utf8_code_points.h"
#include "sqlite3.h"

namespace quorvel::sqlite {
namespace {

constexpr std::int64_t kMaxSignedBindIndex = std::numeric_limits<std::int32_t>::max();

void store_failure_text(SqliteConnection& connection, FailurePhase phase, std::string text) {
  connection.statement().failure_texts[static_cast<std::size_t>(phase)] = std::move(text);
}

// Finalizes the statement, or resets it, clears its bindings and returns it to the
// connection's statement cache when it is cacheable. Either answers the code of
// the statement's last step (SQLite's reset and finalize report it alike). A reset
// statement is reusable whatever its last step answered; one SQLite must
// re-prepare is caught by the authorizer's guard when it steps again. One SQLite
// already re-prepared (in its first step, past the authorizer's notes taken with
// the entry) is finalized instead: its notes may no longer be its verdict.
int release_statement(SqliteConnection& connection, PreparedStatement& statement) {
  if (!statement.cacheable()) return sqlite3_finalize(statement.take());
  CachedStatement entry = statement.take_cache_entry();
  const int rc = sqlite3_reset(entry.statement);
  sqlite3_clear_bindings(entry.statement);
  if (sqlite3_stmt_status(entry.statement, SQLITE_STMTSTATUS_REPREPARE, 0) != 0) {
    // After the reset, finalizing leaves the handle's error code as the reset set it.
    sqlite3_finalize(entry.statement);
    return rc;
  }
  connection.statement_cache().put(std::move(entry));
  return rc;
}

// Finalizes after a failure before stepping; the finalize failure, if any, wins.
base::RuntimeError finalize_after_failure(SqliteConnection& connection, PreparedStatement& statement,
                                          base::RuntimeError failure) {
  auto finalized = sqlite_connection_finalize_statement(connection, statement);
  if (!finalized) return std::move(finalized).error();
  return failure;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The text without leading and trailing Unicode white space. Bytes that are not
// valid UTF-8 are never white space.
std::string trim_unicode_white_space(std::string_view text) {
  const base::ByteView bytes = base::as_bytes(text);
  std::size_t begin = 0;
  while (begin < bytes.size()) {
    const std::size_t length = base::utf8_sequence_length(bytes, begin);
    if (length == 0 || !is_unicode_white_space(decode_code_point(bytes, begin, length))) break;
    begin += length;
  }
  std::size_t end = bytes.size();
  while (end > begin) {
    // Find the start of the last character: at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (bytes[start] & 0xC0) == 0x80) --start;
    const std::size_t length = base::utf8_sequence_length(bytes, start);
    if (length == 0 || start + length != end ||
        !is_unicode_white_space(decode_code_point(bytes, start, length))) {
      break;
    }
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// The per-statement reset of a checked execution.
void reset_statement_state(SqliteConnection& connection) {
  SqliteStatementState& state = connection.statement();
  state.last_insert_rowid.reset();
  clear_stored_hook_error(connection.hooks());
  reset_statement_signals(connection.hooks());
  state.readonly.reset();
  state.bound = false;
  state.failure_texts = {};
  authorizer_begin_statement(connection.authorizer());
  record_observation(connection, ExecutionPhase::Prepare, SQLITE_OK, false);
}

// Each bound parameter as its encoded bytes; a named parameter's bytes start with
// its name and a zero byte.
std::vector<base::Bytes> encoded_parameters(const values::SqlBindings& bindings) {
  std::vector<base::Bytes> parameters;
  if (const auto* positional = std::get_if<values::SqlPositionalBindings>(&bindings.entries)) {
    for (const values::SqlValue& value : *positional) {
      values::encode_sql_value(value, parameters.emplace_back());
    }
  } else {
    for (const auto& [name, value] : std::get<values::SqlNamedBindings>(bindings.entries)) {
      base::Bytes& bytes = parameters.emplace_back(name.begin(), name.end());
      bytes.push_back(0);
      values::encode_sql_value(value, bytes);
    }
  }
  return parameters;
}

// The captured additions between binding and stepping. A failure is stored as the
// "host" failure text by the caller.
base::Result<> run_capture_steps(SqliteConnection& connection, std::string_view sql,
                                 const values::SqlBindings& bindings,
                                 CaptureExecutionContext& context) {
  std::vector<std::string> query_plan;
  // Classified only for the prefetch runtime: a statement of every batch passes here.
  if (context.prefetch_available && classify_transaction_statement(sql) != TransactionStatementKind::Begin) {
    query_plan = collect_query_plan(connection, sql, bindings);
  }
  record_observation(connection, ExecutionPhase::Bind, SQLITE_OK, false);
  context.capture->clear_capture_error();
  if (context.prefetch_available) {
    const bool readonly = connection.statement().readonly.value_or(false);
    context.record_handed = true;
    context.statement_readonly = readonly;
    QV_TRY(context.capture->bind_prefetch_statement(
        StatementPrefetchRecord{trim_unicode_white_space(sql), encoded_parameters(bindings),
                                std::move(query_plan), readonly}));
  }
  if (context.kind == TransactionStatementKind::Rollback) {
    QV_TRY(context.capture->mark_rollback_only());
  }
  if (context.rollback_only) {
    return base::fail(base::ErrorKind::ContractViolation, "rollback-only transaction cannot commit");
  }
  return {};
}

// Hands the current row to `rows`. A row that does not fit in memory (the sink
// copies or encodes its values) fails the statement like any row the sink cannot
// take: the loop stops, the result conversion's failure text is stored and the
// statement is finalized, so the connection and its capture are left as after any
// failed statement; the sink keeps part of the rows and is dropped by its caller.
base::Result<> add_row_or_out_of_memory(RowSink& rows, sqlite3_stmt* statement) {
  try {
    return rows.add_row(statement);
  } catch (const std::bad_alloc&) {
    base::forgive_out_of_memory_poisoning();
  }
  return base::fail(base::out_of_memory_error());
}

// Steps 3 to 14 of an execution: prepare, bind, (capture steps), step, finalize.
// With `use_cache` the statement may come from (and goes back to) the connection's
// statement cache. When SQLite tries to re-prepare a cached statement in its first
// step, the authorizer refuses that, nothing has run (no row reached `rows`), and
// `stale` is set: the caller starts the statement over with a fresh preparation.
base::Result<> run_statement_once(SqliteConnection& connection, std::string_view sql,
                                  const values::SqlBindings& bindings, bool check_vacuum,
                                  CaptureExecutionContext* context, RowSink& rows, bool use_cache,
                                  bool& stale) {
  if (check_vacuum) QV_TRY(refuse_vacuum(sql));
  QV_ASSIGN_OR_RETURN(PreparedStatement statement,
                      use_cache ? sqlite_connection_prepare_cached(connection, sql)
                                : sqlite_connection_prepare_single(connection, sql));
  sqlite3* handle = connection.handle();
  SqliteStatementState& state = connection.statement();
  const std::optional<WriteTarget> write_target = connection.authorizer().first_write_target;

  state.readonly = sqlite3_stmt_readonly(statement.get()) != 0;
  record_observation(connection, ExecutionPhase::Bind, SQLITE_OK, false);
  if (auto bound = bind_statement_parameters(handle, statement.get(), bindings); !bound) {
    const int code = bound.error().sqlite_primary();
    if (code != 0) record_observation(connection, ExecutionPhase::Bind, code, false);
    return base::fail(finalize_after_failure(connection, statement, std::move(bound).error()));
  }
  state.bound = true;
  record_observation(connection, ExecutionPhase::Bind, SQLITE_OK, false);

  if (context != nullptr) {
    if (auto captured = run_capture_steps(connection, sql, bindings, *context); !captured) {
      store_failure_text(connection, FailurePhase::Host, captured.error().message);
      return base::fail(finalize_after_failure(connection, statement, std::move(captured).error()));
    }
  }

  if (auto names = statement_column_names(statement.get()); !names) {
    store_failure_text(connection, FailurePhase::ResultConversion, names.error().message);
    return base::fail(finalize_after_failure(connection, statement, std::move(names).error()));
  }

  InsertRowidProbe& probe = connection.insert_probe();
  probe.rowid_before = sqlite3_last_insert_rowid(handle);
  probe.target.reset();
  if (write_target && write_target->action == kAuthInsert) {
    probe.target = std::make_pair(write_target->schema, write_target->table);
  }
  probe.seen = false;
  probe.pending_top_level_insert = false;
  if (probe.target) {
    sqlite3_preupdate_hook(handle, insert_probe_preupdate_hook, &probe);
    sqlite3_update_hook(handle, insert_probe_update_hook, &probe);
  }

  base::Result<> loop;
  SqliteAuthorizerState& authorizer = connection.authorizer();
  authorizer.reprepare_guard = statement.from_cache();
  // The observation is that of the last step: nothing reads it while the rows are
  // taken, so a row's step records it only when the loop ends there.
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) {
      auto row = add_row_or_out_of_memory(rows, statement.get());
      if (row) continue;
      record_observation(connection, ExecutionPhase::Step, rc, true);
      store_failure_text(connection, FailurePhase::ResultConversion, row.error().message);
      loop = base::fail(std::move(row).error());
      break;
    }
    record_observation(connection, ExecutionPhase::Step, rc, true);
    if (rc != SQLITE_DONE) {
      loop = base::fail(runtime_error_from_sqlite(handle, "execute SQLite statement", rc));
    }
    break;
  }

  authorizer.reprepare_guard = false;
  sqlite3_preupdate_hook(handle, nullptr, nullptr);
  sqlite3_update_hook(handle, nullptr, nullptr);
  if (std::exchange(authorizer.reprepare_trapped, false)) {
    // The schema (or what SQLite compiled in) changed since the statement was
    // cached; the other cached statements are as old. `statement` is finalized.
    connection.statement_cache().clear();
    stale = true;
    return base::fail(base::ErrorKind::InternalFailure, "cached SQLite statement is stale");
  }
  const std::int64_t rowid_after = sqlite3_last_insert_rowid(handle);

  if (loop) {
    auto names = statement_column_names(statement.get());
    if (names) {
      rows.set_columns(std::move(*names));
    } else {
      store_failure_text(connection, FailurePhase::ResultConversion, names.error().message);
      loop = base::fail(std::move(names).error());
    }
  }

  auto finalized = sqlite_connection_finalize_statement(connection, statement);

  if (auto hook_error = take_stored_hook_error(connection.hooks())) {
    store_failure_text(connection, FailurePhase::Callback, hook_error->message);
    return base::fail(std::move(*hook_error));
  }
  if (!finalized) return base::fail(std::move(finalized).error());
  if (!loop) return base::fail(std::move(loop).error());

  if (probe.target) {
    if (rowid_after != probe.rowid_before || probe.seen) state.last_insert_rowid = rowid_after;
  }
  return {};
}

// `run_statement_once`, started over once when the cached statement turned out
// stale (the cache is empty by then, so the second start prepares afresh). Only
// checked executions use the cache: they reset the per-statement state first, and
// do so again for the second start. A capture that takes prefetch records gets none
// from the first start, whose statement ran nothing: that capture prepares every
// statement afresh.
base::Result<> run_statement(SqliteConnection& connection, std::string_view sql,
                             const values::SqlBindings& bindings, bool check_vacuum,
                             CaptureExecutionContext* context, RowSink& rows) {
  const bool use_cache = check_vacuum && (context == nullptr || !context->prefetch_available);
  bool stale = false;
  auto result =
      run_statement_once(connection, sql, bindings, check_vacuum, context, rows, use_cache, stale);
  if (!stale) return result;
  reset_statement_state(connection);
  stale = false;
  return run_statement_once(connection, sql, bindings, check_vacuum, context, rows, use_cache, stale);
}

base::Result<> execute_captured(SqliteConnection& connection, std::string_view sql,
                                const values::SqlBindings& bindings, CaptureExecutionContext& context,
                                RowSink& rows) {
  QV_TRY(connection.check_owner_and_open());
  if (context.capture == nullptr) {
    return base::fail(base::ErrorKind::InternalFailure, "captured execution has no capture");
  }
  reset_statement_state(connection);
  return run_statement(connection, sql, bindings, true, &context, rows);
}

}  // namespace

base::Result<values::SqlRows> sqlite_connection_execute(SqliteConnection& connection,
                                                        std::string_view sql,
                                                        const values::SqlBindings& bindings,
                                                        RowSink* rows) {
  return run_into(rows, [&](RowSink& sink) -> base::Result<> {
    QV_TRY(connection.check_owner_and_open());
    reset_statement_state(connection);
    return run_statement(connection, sql, bindings, true, nullptr, sink);
  });
}

base::Result<values::SqlRows> sqlite_connection_execute_unchecked(
    SqliteConnection& connection, std::string_view sql, const values::SqlBindings& bindings) {
  connection.statement().last_insert_rowid.reset();
  return run_into(nullptr, [&](RowSink& sink) {
    return run_statement(connection, sql, bindings, false, nullptr, sink);
  });
}

base::Result<values::SqlRows> sqlite_connection_execute_wal(SqliteConnection& connection,
                                                            std::string_view sql,
                                                            const values::SqlBindings& bindings,
                                                            CaptureExecutionContext& context, RowSink* rows) {
  return run_into(rows, [&](RowSink& sink) { return execute_captured(connection, sql, bindings, context, sink); });
}

base::Result<values::SqlRows> sqlite_connection_execute_rollback(SqliteConnection& connection,
                                                                 std::string_view sql,
                                                                 const values::SqlBindings& bindings,
                                                                 CaptureExecutionContext& context,
                                                                 RowSink* rows) {
  return run_into(rows, [&](RowSink& sink) { return execute_captured(connection, sql, bindings, context, sink); });
}

base::Result<values::SqlRows> rollback_record_and_execute(SqliteConnection& connection,
                                                          std::string_view sql,
                                                          base::ByteView parameters,
                                                          RollbackStatementRecorder* capture) {
  if (capture == nullptr) {
    return base::fail(base::ErrorKind::InternalFailure, "rollback capture is missing");
  }
  QV_TRY(capture->record_statement(std::string(sql), base::Bytes(parameters.begin(), parameters.end())));
  return sqlite_connection_execute_unchecked(connection, sql, values::SqlBindings::positional());
}

base::Result<> bind_statement_parameters(sqlite3* handle, sqlite3_stmt* statement,
                                         const values::SqlBindings& bindings) {
  const int count = sqlite3_bind_parameter_count(statement);
  if (count < 0) return base::fail(base::ErrorKind::InternalFailure, "negative SQLite bind count");
  const auto n = static_cast<std::size_t>(count);

  if (!bindings.is_named()) {
    const auto& values = std::get<values::SqlPositionalBindings>(bindings.entries);
    if (values.size() != n) {
      return base::fail(base::ErrorKind::InvalidArgument,
                        "SQLite statement requires " + std::to_string(n) +
                            " positional bindings, received " + std::to_string(values.size()));
    }
    for (std::size_t i = 0; i < n; ++i) {
      QV_TRY(bind_sql_value(handle, statement, i + 1, values[i]));
    }
    return {};
  }

  const auto& map = std::get<values::SqlNamedBindings>(bindings.entries);
  std::set<std::string> used;
  for (std::int64_t index = 1; index <= count; ++index) {
    if (index > kMaxSignedBindIndex) {
      return base::fail(base::ErrorKind::InternalFailure, "SQLite bind index overflowed");
    }
    const char* raw_name = sqlite3_bind_parameter_name(statement, static_cast<int>(index));
    if (raw_name == nullptr) {
      return base::fail(base::ErrorKind::InvalidArgument,
                        "named bindings require every SQL parameter to have a name");
    }
    const std::string name(raw_name);
    if (!base::is_utf8(name)) {
      return base::fail(base::ErrorKind::InternalFailure, "SQLite returned a non-UTF-8 parameter name");
    }
    const bool prefixed = !name.empty() && (name[0] == '$' || name[0] == ':' || name[0] == '?' ||
                                            name[0] == '@');
    const std::string stripped = prefixed ? name.substr(1) : name;
    const auto full_entry = map.find(name);
    const auto stripped_entry = map.find(stripped);
    const bool full_found = full_entry != map.end();
    const bool stripped_found = stripped_entry != map.end();
    if (full_found && stripped_found && full_entry != stripped_entry) {
      return base::fail(base::ErrorKind::InvalidArgument,
                        "named binding " + name + " is supplied with and without its prefix");
    }
    if (!full_found && !stripped_found) {
      return base::fail(base::ErrorKind::InvalidArgument, "missing named binding " + name);
    }
    const auto entry = full_found ? full_entry : stripped_entry;
    used.insert(entry->first);
    QV_TRY(bind_sql_value(handle, statement, static_cast<std::uint64_t>(index), entry->second));
  }
  if (used.size() != map.size()) {
    return base::fail(base::ErrorKind::InvalidArgument, "named bindings contain unused values");
  }
  return {};
}

std::vector<std::string> collect_query_plan(SqliteConnection& connection, std::string_view sql,
                                            const values::SqlBindings& bindings) {
  auto prepared = sqlite_connection_prepare_single(connection, sql);
  if (!prepared) return {};
  PreparedStatement statement = std::move(*prepared);
  sqlite3_stmt* raw = statement.get();
  if (!bind_statement_parameters(connection.handle(), raw, bindings)) return {};
  if (sqlite3_reset(raw) != SQLITE_OK) return {};
  if (sqlite3_stmt_explain(raw, 2) != SQLITE_OK) return {};
  std::vector<std::string> plan;
  bool complete = true;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (sqlite3_column_count(raw) != 4 || sqlite3_column_type(raw, 3) != SQLITE_TEXT) {
      complete = false;
      continue;
    }
    auto detail = column_bytes(raw, 3, true);
    if (!detail || !base::is_utf8(base::ByteView(*detail))) {
      complete = false;
      continue;
    }
    plan.emplace_back(base::as_text(*detail));
  }
  const int finalized = sqlite3_finalize(statement.take());
  if (!complete || rc != SQLITE_DONE || finalized != SQLITE_OK) return {};
  return plan;
}

base::Result<> sqlite_connection_finalize_statement(SqliteConnection& connection,
                                                    PreparedStatement& statement) {
  const ExecutionObservation observation = connection.statement().observation;
  sqlite3* handle = connection.handle();
  const int rc = release_statement(connection, statement);
  if (rc != SQLITE_OK) {
    base::RuntimeError failure = runtime_error_from_sqlite(handle, "finalize statement", rc);
    const bool repeats_step = observation.step_entered && observation.extended != 0 &&
                              failure.sqlite_extended() == observation.extended;
    if (!repeats_step) {
      store_failure_text(connection, FailurePhase::Cleanup, failure.message);
      return base::fail(std::move(failure));
    }
  }
  QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite_connection_in_transaction(connection));
  if (in_transaction != observation.in_transaction) {
    store_failure_text(connection, FailurePhase::Cleanup, "transaction state changed during cleanup");
  }
  return {};
}

}  // namespace quorvel::sqlite

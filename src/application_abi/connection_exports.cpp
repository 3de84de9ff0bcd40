// The Connection exports: statements, inspection, checkpoint, status, transaction
// begin, close and release of an explicit Connection.
//
// Every export except close, release and status passes the connection gate
// (registries.h, gate_connection): lookup, entry lock, released, closed, and no
// active Transaction; then it runs one SDK Connection operation under the entry
// lock and copies the answer out. Close holds the Connection entry lock while it
// locks the Database entry to lower its count of explicit Connections; release
// holds the connection registry lock while it locks the entry.
#include <cstdint>
#include <string_view>

#include "application_abi/connection_exports_outputs.h"
#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "application_abi/transaction_exports_owner.h"
#include "application_abi/validators.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/connection_ops.h"

namespace app = quorvel::application_abi;
namespace sdk = quorvel::sdk;

namespace {

constexpr std::string_view kTransactionOutputRemediation = "Pass a writable transaction output and retry.";
constexpr std::string_view kCloseBeforeRelease = "Finish its transaction and close the Connection, then retry.";

// Serves as the predicate that quorvel_connection_release_v1 hands to release_registered. Both
// conditions must hold. close_locked already refuses while a Transaction is active, so the second
// test repeats that rule at release instead of relying on the closed flag alone.
sdk::SdkResult<void> check_connection_releasable(const app::ConnectionFields& fields) {
  if (fields.closed && !fields.active_transaction.active) return {};
  return std::unexpected(app::invalid_state("connection must be closed before release", kCloseBeforeRelease));
}

// The close once the entry is locked and found live: a closed Connection succeeds
// at once; otherwise the SDK close, the closed flag, and the Database's count.
sdk::SdkResult<void> close_locked(app::ConnectionFields& fields) {
  // Returning here also keeps the Database's count right: a second close of the same Connection
  // must not lower explicit_connections again.
  if (fields.closed) return {};
  // Tested before the SDK close, so a refusal leaves the Connection open, the flag unset and the
  // Database's count untouched.
  QV_TRY(app::require_no_active_transaction(fields.active_transaction, app::ConnectionFields::kKind));
  // A failed SDK close returns before the flag is set. The Connection then still counts as
  // explicit on its Database, and the caller can call close again.
  QV_TRY(sdk::connection_close(*fields.connection));
  fields.closed = true;
  // The Connection stays closed even if the count cannot be lowered.
  auto database = app::lock_entry_ignoring_poison(fields.database);
  // With two explicit Connections open, closing one takes the count from 2 to 1, and the Database
  // still refuses its own close until the other brings it to 0. An error from here reaches the
  // caller only once, because a repeated close stops at the closed flag.
  return app::lower_counter(database->explicit_connections, app::kDatabaseConnectionUnderflow);
}

// Common body of the two query exports, which differ only in where the engine code comes from. The
// output, engine, SQL and bindings are checked in that order before the gate, so a bad argument is
// reported without looking up or locking the Connection.
uint32_t query_connection_with_engine(uint64_t connection, const char* sql, uint64_t sql_len,
                                      const QuorvelBindingsV1* bindings, uint32_t engine, uint64_t* rows_out,
                                      QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Comes first because it rejects a null pointer before anything writes through it, and because
    // a later failure must leave 0 rather than an old handle in the caller's variable.
    QV_TRY(app::clear_rows_output(rows_out));
    QV_ASSIGN_OR_RETURN(const sdk::QueryEngine query_engine, app::check_query_engine(engine));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    // Not const, unlike the bindings in execute, since the query takes them by move.
    QV_ASSIGN_OR_RETURN(sdk::SdkBindings values, app::check_bindings_record(bindings));
    QV_ASSIGN_OR_RETURN(auto locked, app::gate_connection(connection));
    // The entry stays locked through the query and the registration of its rows, as `locked` lives
    // until the lambda returns.
    QV_ASSIGN_OR_RETURN(sdk::SdkRows rows,
                        sdk::connection_query(*locked->connection, text, std::move(values), query_engine));
    // The caller gets a handle to the registered rows, not the rows themselves. If the
    // registration fails, the query has already run but no handle is given out.
    QV_ASSIGN_OR_RETURN(*rows_out, app::rows_registry_insert(std::move(rows)));
    return {};
  });
}

}  // namespace

extern "C" {

// A null record is ignored without a report, since this function has neither a return value nor an
// error record.
QUORVEL_EXPORT void quorvel_connection_status_init_v1(QuorvelConnectionStatusV1* record) {
  if (record != nullptr) *record = app::initial_connection_status();
}

// Gives the size that quorvel_connection_status_v1 checks out_size against, so a caller can
// compare it with the size of its own declaration.
QUORVEL_EXPORT uint32_t quorvel_connection_status_size_v1(void) { return sizeof(QuorvelConnectionStatusV1); }

QUORVEL_EXPORT uint32_t quorvel_connection_checkpoint_v1(uint64_t connection, QuorvelCheckpointResultV1* out,
                                                         uint32_t out_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // The size is checked before the clearing below, which writes to the record and must not run
    // past a smaller one supplied by the caller.
    QV_TRY(app::check_output_record(out, out_size, sizeof(QuorvelCheckpointResultV1), "checkpoint result"));
    // Done ahead of the gate, so that a refused Connection or a failed checkpoint leaves zero
    // frame counts instead of numbers from an earlier call.
    app::clear_output_record(out);
    QV_ASSIGN_OR_RETURN(auto locked, app::gate_connection(connection));
    QV_ASSIGN_OR_RETURN(const sdk::ConnectionCheckpoint checkpoint, sdk::connection_checkpoint(*locked->connection));
    // The SDK's wal_frames is published under the name log_frames. Both counts are written only
    // after the checkpoint has succeeded.
    out->log_frames = checkpoint.wal_frames;
    out->checkpointed_frames = checkpoint.checkpointed_frames;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_connection_close_v1(uint64_t connection, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Refused before the lookup, so a close attempted from a storage callback never takes the
    // entry lock.
    QV_TRY(app::refuse_close_in_storage_callback());
    // A poisoned entry still closes, so that its Database can close in turn.
    QV_ASSIGN_OR_RETURN(auto locked, app::lock_closable_connection(connection));
    // The ordinary gate is not used here because it refuses a closed Connection, whereas closing
    // twice has to succeed. close_locked therefore makes the closed and Transaction checks itself.
    return close_locked(*locked);
  });
}

QUORVEL_EXPORT uint32_t quorvel_connection_execute_v1(uint64_t connection, const char* sql, uint64_t sql_len,
                                                      const QuorvelBindingsV1* bindings, QuorvelExecuteResultV1* out,
                                                      uint32_t out_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Checks and clears the result before the SQL is looked at, so even a rejected text or binding
    // leaves an empty result behind.
    QV_TRY(app::clear_execute_result(out, out_size));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    QV_ASSIGN_OR_RETURN(const sdk::SdkBindings values, app::check_bindings_record(bindings));
    QV_ASSIGN_OR_RETURN(auto locked, app::gate_connection(connection));
    // The statement runs under the entry lock, so other exports that lock this Connection wait
    // until it has finished.
    QV_ASSIGN_OR_RETURN(const sdk::ExecuteOutcome outcome, sdk::connection_execute(*locked->connection, text, values));
    // Reached only on success; every earlier return leaves the cleared record from the first step.
    app::write_execute_result(out, outcome);
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_connection_query_v1(uint64_t connection, const char* sql, uint64_t sql_len,
                                                    const QuorvelBindingsV1* bindings, uint64_t* rows_out,
                                                    QuorvelErrorV1* error) {
  // The fixed SQLite code takes the same path as a caller's engine code, including
  // check_query_engine, so both exports share one order of checks and one set of errors.
  return query_connection_with_engine(connection, sql, sql_len, bindings, QUORVEL_QUERY_SQLITE_V1, rows_out, error);
}

QUORVEL_EXPORT uint32_t quorvel_connection_query_with_engine_v1(uint64_t connection, const char* sql,
                                                                uint64_t sql_len, const QuorvelBindingsV1* bindings,
                                                                uint32_t engine, uint64_t* rows_out,
                                                                QuorvelErrorV1* error) {
  // The engine code is passed on unchecked; the shared body validates it after clearing rows_out
  // and before it touches the Connection.
  return query_connection_with_engine(connection, sql, sql_len, bindings, engine, rows_out, error);
}

QUORVEL_EXPORT uint32_t quorvel_connection_release_v1(uint64_t connection, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // There is no gate here, because the gate refuses the closed Connections that release
    // requires. The order for a caller is to finish the Transaction, close, then release;
    // check_connection_releasable refuses a release that comes too early.
    return app::release_registered(app::connection_registry(), connection, &check_connection_releasable);
  });
}

QUORVEL_EXPORT uint32_t quorvel_connection_statement_admission_v1(uint64_t connection, const char* sql,
                                                                  uint64_t sql_len, QuorvelStatementAdmissionV1* out,
                                                                  uint32_t out_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::clear_statement_admission(out, out_size));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    QV_ASSIGN_OR_RETURN(auto locked, app::gate_connection(connection));
    // Asks the SDK to classify the text and takes no bindings. The answer is turned into route and
    // effect codes by write_statement_admission.
    QV_ASSIGN_OR_RETURN(const sdk::ClassifiedAdmission admission,
                        sdk::connection_statement_admission(*locked->connection, text));
    app::write_statement_admission(out, admission);
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_connection_statement_info_v1(uint64_t connection, const char* sql, uint64_t sql_len,
                                                             uint32_t* kind_out, uint32_t* parameter_count_out,
                                                             QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Both outputs are needed even if the caller wants just one value; a null in either fails the
    // call.
    QV_TRY(app::clear_statement_info_outputs(kind_out, parameter_count_out));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    QV_ASSIGN_OR_RETURN(auto locked, app::gate_connection(connection));
    // The outputs are filled only once the SDK has answered, so the caller sees either both values
    // or two zeros. A kind of 0 matches neither statement kind, which are 1 and 2.
    QV_ASSIGN_OR_RETURN(const sdk::ClassifiedInfo info, sdk::connection_statement_info(*locked->connection, text));
    *kind_out = app::statement_kind_code(info.read_only);
    *parameter_count_out = info.parameter_count;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_connection_statement_kind_v1(uint64_t connection, const char* sql, uint64_t sql_len,
                                                             uint32_t* kind_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::clear_statement_kind_output(kind_out));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    QV_ASSIGN_OR_RETURN(auto locked, app::gate_connection(connection));
    // The SDK answers with a plain flag here: true becomes kind 1 and false becomes kind 2.
    QV_ASSIGN_OR_RETURN(const bool read_only, sdk::connection_statement_kind(*locked->connection, text));
    *kind_out = app::statement_kind_code(read_only);
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_connection_statement_metadata_v1(uint64_t connection, const char* sql,
                                                                 uint64_t sql_len, uint32_t* kind_out,
                                                                 uint32_t* parameter_count_out, uint64_t* columns_out,
                                                                 QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::clear_statement_metadata_outputs(kind_out, parameter_count_out, columns_out));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    QV_ASSIGN_OR_RETURN(auto locked, app::gate_connection(connection));
    QV_ASSIGN_OR_RETURN(sdk::ClassifiedMetadata metadata, sdk::connection_statement_metadata(*locked->connection, text));
    // The handle goes into a local first because this step can still fail. All three outputs are
    // then written together, so a failed registration leaves them at 0. Moving out the columns
    // does not disturb read_only and parameter_count, which are read afterwards.
    QV_ASSIGN_OR_RETURN(const uint64_t columns, app::rows_registry_insert(std::move(metadata.columns)));
    *kind_out = app::statement_kind_code(metadata.read_only);
    *parameter_count_out = metadata.parameter_count;
    *columns_out = columns;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_connection_status_v1(uint64_t connection, QuorvelConnectionStatusV1* out,
                                                     uint32_t out_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // The record must pass the size check before the whole-struct assignment below, which writes
    // sizeof(QuorvelConnectionStatusV1) bytes to it.
    QV_TRY(app::check_output_record(out, out_size, sizeof(QuorvelConnectionStatusV1), "connection status"));
    *out = app::initial_connection_status();
    // A closed Connection and one with an active Transaction are reported, not refused.
    QV_ASSIGN_OR_RETURN(auto locked, app::lock_live_connection(connection));
    QV_ASSIGN_OR_RETURN(const sdk::ConnectionStatus status, sdk::connection_status(*locked->connection));
    // Stays false for a closed Connection, which is not asked for its transaction state; the
    // status call then still succeeds and reports it as closed.
    bool in_transaction = false;
    if (!status.closed) {
      // SQLite's answer now, not the status's own reading.
      QV_ASSIGN_OR_RETURN(in_transaction, sdk::connection_transaction_state(*locked->connection));
    }
    *out = app::connection_status_record(status, in_transaction);
    // The record was assigned in one step from a finished value, so a failure in either SDK call
    // leaves the initial status and no mixture of old and new fields.
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_connection_transaction_begin_v1(uint64_t connection, uint32_t mode,
                                                                uint64_t* transaction_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::check_output_pointer(transaction_out, "transaction", kTransactionOutputRemediation));
    *transaction_out = 0;
    // An unknown mode is rejected before the gate, with the output already 0 and no Transaction
    // begun.
    QV_ASSIGN_OR_RETURN(const sdk::TransactionMode transaction_mode, app::check_transaction_mode(mode));
    QV_ASSIGN_OR_RETURN(auto locked, app::gate_connection(connection));
    // The gate has established that no Transaction is active on this entry, and the lock it
    // returned is still held, so two begins on one Connection cannot both get this far.
    QV_TRY(sdk::connection_begin_transaction(*locked->connection, transaction_mode));
    // Registration follows the SDK begin, so a handle is published only for a Transaction that has
    // really begun. It receives the locked entry itself, leaving no gap in which another call
    // could use the Connection between the two steps.
    QV_ASSIGN_OR_RETURN(*transaction_out, app::register_begun_transaction(locked));
    return {};
  });
}

}  // extern "C"

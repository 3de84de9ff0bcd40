// The statement exports of a Database: execute, query (SQLite or DuckDB),
// statement info, kind and metadata, and transaction begin, all on the Database's
// own connection. Each checks its outputs, then the SQL text and the bindings,
// then passes the database gate (lookup, lock, released, closed, no active
// Transaction) and runs one SDK Database operation with the entry locked.
#include <cstdint>
#include <utility>

#include "application_abi/connection_exports_outputs.h"
#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "application_abi/transaction_exports_owner.h"
#include "application_abi/validators.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/database_ops.h"

namespace app = quorvel::application_abi;
namespace sdk = quorvel::sdk;

namespace {

constexpr std::string_view kSqlName = "SQL";

// Body of both Database query exports. It has no error record of its own and returns a plain
// result, so it has to be called inside guard_export, which both exports do.
sdk::SdkResult<void> query_database(std::uint64_t database, const char* sql, std::uint64_t sql_len,
                                    const QuorvelBindingsV1* bindings, std::uint32_t engine, std::uint64_t* rows_out) {
  QV_TRY(app::clear_rows_output(rows_out));
  // The engine, SQL and bindings are checked before the gate, so when an argument and the handle
  // are both bad, the argument is what gets reported.
  QV_ASSIGN_OR_RETURN(const sdk::QueryEngine query_engine, app::check_query_engine(engine));
  QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, kSqlName));
  QV_ASSIGN_OR_RETURN(sdk::SdkBindings values, app::check_bindings_record(bindings));
  // The entry stays locked until this function returns, which covers the query as well as the
  // registration of its rows.
  QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
  QV_ASSIGN_OR_RETURN(sdk::SdkRows rows, sdk::database_query(*entry->database, text, std::move(values), query_engine));
  // Writes the handle only when the registry has accepted the rows; until then the caller's
  // variable holds the 0 from the first step.
  QV_ASSIGN_OR_RETURN(*rows_out, app::rows_registry_insert(std::move(rows)));
  return {};
}

}  // namespace

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_database_execute_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                    const QuorvelBindingsV1* bindings,
                                                    QuorvelExecuteResultV1* result_out, uint32_t result_size,
                                                    QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // The size must be accepted before the record is zeroed, and zeroing it this early means that
    // no later failure leaves an old change count or rowid in it.
    QV_TRY(app::clear_execute_result(result_out, result_size));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, kSqlName));
    QV_ASSIGN_OR_RETURN(const sdk::SdkBindings values, app::check_bindings_record(bindings));
    // Because the gate refuses a Database with an active Transaction, this export cannot slip a
    // statement into a Transaction begun through quorvel_database_transaction_begin_v1.
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
    // The bindings are only lent to the execute call, whereas query_database moves them into the
    // SDK.
    QV_ASSIGN_OR_RETURN(const sdk::ExecuteOutcome outcome, sdk::database_execute(*entry->database, text, values));
    app::write_execute_result(result_out, outcome);
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_database_query_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                  const QuorvelBindingsV1* bindings, uint64_t* rows_out,
                                                  QuorvelErrorV1* error) {
  // Supplies the SQLite code in place of a caller's choice; everything else, errors included,
  // matches the export that takes an engine.
  return app::guard_export(
      error, [&] { return query_database(database, sql, sql_len, bindings, QUORVEL_QUERY_SQLITE_V1, rows_out); });
}

QUORVEL_EXPORT uint32_t quorvel_database_query_with_engine_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                              const QuorvelBindingsV1* bindings, uint32_t engine,
                                                              uint64_t* rows_out, QuorvelErrorV1* error) {
  // An unknown engine code is not caught here but inside query_database, after rows_out has been
  // cleared.
  return app::guard_export(error, [&] { return query_database(database, sql, sql_len, bindings, engine, rows_out); });
}

QUORVEL_EXPORT uint32_t quorvel_database_statement_info_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                           uint32_t* kind_out, uint32_t* parameter_count_out,
                                                           QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Each usable output is zeroed even when the other is null, and the call then fails before the
    // SQL is read.
    QV_TRY(app::clear_statement_info_outputs(kind_out, parameter_count_out));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, kSqlName));
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
    // Works from the SQL text alone, with no bindings passed. For a read-only statement with 3
    // parameters the outputs become kind 1 and count 3.
    QV_ASSIGN_OR_RETURN(const sdk::ClassifiedInfo info, sdk::database_statement_info(*entry->database, text));
    *kind_out = app::statement_kind_code(info.read_only);
    *parameter_count_out = info.parameter_count;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_database_statement_kind_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                           uint32_t* kind_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Leaves a kind of 0 on failure, which cannot be confused with the two real kinds, 1 and 2.
    QV_TRY(app::clear_statement_kind_output(kind_out));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, kSqlName));
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
    // Holds the SDK's flag in a local, so the output changes only after the classification has
    // succeeded.
    QV_ASSIGN_OR_RETURN(const bool read_only, sdk::database_statement_kind(*entry->database, text));
    *kind_out = app::statement_kind_code(read_only);
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_database_statement_metadata_v1(uint64_t database, const char* sql, uint64_t sql_len,
                                                               uint32_t* kind_out, uint32_t* parameter_count_out,
                                                               uint64_t* columns_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Clears the column handle along with the two numbers, so a failed call never leaves an
    // earlier handle that the caller might take for a new one.
    QV_TRY(app::clear_statement_metadata_outputs(kind_out, parameter_count_out, columns_out));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, kSqlName));
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
    // Not const, because the columns are moved out of it below. The read-only flag and the
    // parameter count are separate members and remain readable after that move.
    QV_ASSIGN_OR_RETURN(sdk::ClassifiedMetadata metadata, sdk::database_statement_metadata(*entry->database, text));
    // The columns share the registry used for query rows. This is the last step that can fail, and
    // it comes before the three writes so that the outputs are filled together or not at all.
    QV_ASSIGN_OR_RETURN(const std::uint64_t columns, app::rows_registry_insert(std::move(metadata.columns)));
    *kind_out = app::statement_kind_code(metadata.read_only);
    *parameter_count_out = metadata.parameter_count;
    *columns_out = columns;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_database_transaction_begin_v1(uint64_t database, uint32_t mode,
                                                              uint64_t* transaction_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // Rejects a null output before a Transaction is begun, since its handle could not be handed
    // back to the caller.
    QV_TRY(app::check_output_pointer(transaction_out, "transaction", "Pass a writable transaction output and retry."));
    *transaction_out = 0;
    // The mode is converted ahead of the gate, so an unknown value neither locks the entry nor
    // starts anything.
    QV_ASSIGN_OR_RETURN(const sdk::TransactionMode sdk_mode, app::check_transaction_mode(mode));
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
    // Runs with the entry locked and with no Transaction active on it, both ensured by the gate,
    // so concurrent begins on one Database are taken one at a time.
    QV_TRY(sdk::database_begin_transaction(*entry->database, sdk_mode));
    // The handle is created only after the SDK has begun the Transaction. The entry is passed
    // while still locked, so no other statement on this Database can run between the begin and its
    // registration.
    QV_ASSIGN_OR_RETURN(*transaction_out, app::register_begun_transaction(entry));
    return {};
  });
}

}  // extern "C"

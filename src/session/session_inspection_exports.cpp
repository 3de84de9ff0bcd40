// The session's statement-inspection exports (info, metadata, pragma, read-only)
// and its transaction-state export. Each clears its outputs, checks the SQL text,
// runs its owner operation on the default connection and writes its outputs only
// when the whole call succeeded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "owner/connection_owner.h"
#include "owner/owner_statement_calls.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/statement_call_records.h"
#include "session/export_support.h"
#include "session/session_inspection.h"
#include "session/session_statements.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace owner = quorvel::owner;
namespace session = quorvel::session;
namespace sqlite = quorvel::sqlite;

namespace {

using quorvel::session::kInfoOutputNull;

}  // namespace

// Both outputs come from a single owner call, so they describe the same inspection of the same
// text.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_statement_info_v1(
    uint64_t session, const uint8_t* sql, size_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, ErrorV1* error) {
  // The QV_ macros return from this lambda only, so an early failure still passes through
  // export_shell with the caller's error record.
  return rt::export_shell(error, [&]() -> base::Result<> {
    // The unchecked writes at the end rely on this null check. With readonly null and
    // parameter_count given, *parameter_count becomes 0 and the call then fails with
    // kInfoOutputNull.
    QV_TRY(session::clear_outputs(kInfoOutputNull, readonly, parameter_count));
    QV_ASSIGN_OR_RETURN(std::string text, rt::sql_text_argument(sql, sql_len, "sql"));
    QV_ASSIGN_OR_RETURN(const sqlite::StatementInspection inspection,
                        session::run_on_default_connection(session, [&](owner::ConnectionOwner& connection) {
                          // The text is moved out of the enclosing lambda, so this callable can
                          // submit it only once; a second run would pass on a moved-from string.
                          return owner::owner_submit_statement_info(connection, std::move(text));
                        }));
    *readonly = inspection.readonly ? 1 : 0;
    *parameter_count = inspection.parameter_count;
    return {};
  });
}

// Follows the info export's path but asks the owner for metadata, whose column names then go into
// a registered buffer.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_statement_metadata_v1(
    uint64_t session, const uint8_t* sql, size_t sql_len, uint32_t* readonly,
    uint32_t* parameter_count, RuntimeBuffer* columns, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(session::clear_outputs(kInfoOutputNull, readonly, parameter_count, columns));
    QV_ASSIGN_OR_RETURN(std::string text, rt::sql_text_argument(sql, sql_len, "sql"));
    QV_ASSIGN_OR_RETURN(const sqlite::StatementInspection inspection,
                        session::run_on_default_connection(session, [&](owner::ConnectionOwner& connection) {
                          return owner::owner_submit_statement_metadata(connection, std::move(text));
                        }));
    // Registration is the last step that can fail, so it precedes all three writes. If it fails,
    // the outputs keep their cleared values; if it succeeds, nothing can stop the buffer from
    // reaching the caller.
    QV_ASSIGN_OR_RETURN(const RuntimeBuffer buffer, session::register_metadata_columns(inspection));
    *readonly = inspection.readonly ? 1 : 0;
    *parameter_count = inspection.parameter_count;
    *columns = buffer;
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_statement_pragma_v1(
    uint64_t session, const uint8_t* sql, size_t sql_len, uint32_t* is_pragma, RuntimeBuffer* name,
    uint32_t* has_value, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(session::clear_outputs("statement-pragma output is null", is_pragma, name, has_value));
    QV_ASSIGN_OR_RETURN(std::string text, rt::sql_text_argument(sql, sql_len, "sql"));
    QV_ASSIGN_OR_RETURN(const std::optional<sqlite::StatementPragma> pragma,
                        session::run_on_default_connection(session, [&](owner::ConnectionOwner& connection) {
                          return owner::owner_submit_statement_pragma(connection, std::move(text));
                        }));
    // Registering the name can fail, so the outputs are built in a local first and copied to the
    // caller's pointers only afterwards.
    QV_ASSIGN_OR_RETURN(const session::PragmaOutputs outputs, session::pragma_outputs(pragma));
    *is_pragma = outputs.present;
    *name = outputs.name;
    *has_value = outputs.has_value;
    return {};
  });
}

// The verdict is written as 1 or 0. Since 0 is also the cleared value, a caller must look at the
// returned status before reading 0 as "not read-only".
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_statement_readonly_v1(
    uint64_t session, const uint8_t* sql, size_t sql_len, uint32_t* readonly, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(session::clear_outputs("statement-readonly output is null", readonly));
    QV_ASSIGN_OR_RETURN(std::string text, rt::sql_text_argument(sql, sql_len, "sql"));
    QV_ASSIGN_OR_RETURN(const bool verdict,
                        session::run_on_default_connection(session, [&](owner::ConnectionOwner& connection) {
                          return owner::owner_submit_statement_readonly(connection, std::move(text));
                        }));
    *readonly = verdict ? 1 : 0;
    return {};
  });
}

// Takes no SQL, so the output check is followed directly by the call on the default connection. An
// open transaction gives 1, none gives 0; a failure after clearing also leaves 0, so only the
// status tells the two apart.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_transaction_state_v1(uint64_t session,
                                                                                uint32_t* state,
                                                                                ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(session::clear_outputs("transaction-state output is null", state));
    QV_ASSIGN_OR_RETURN(const bool open,
                        session::run_on_default_connection(session, [](owner::ConnectionOwner& connection) {
                          return owner::owner_transaction_state(connection);
                        }));
    *state = open ? 1 : 0;
    return {};
  });
}

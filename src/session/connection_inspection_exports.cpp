// The statement-inspection exports of a runtime connection (info, metadata,
// pragma, read-only). Each clears its outputs, checks the SQL text, runs its
// inspection on the connection's owner through the connection call path
// (connection_call.h) and writes its outputs only when the whole call succeeded.
// None of them runs the statement.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "owner/connection_owner.h"
#include "owner/owner_statement_calls.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/statement_call_records.h"
#include "session/connection_call.h"
#include "session/export_support.h"
#include "session/session_inspection.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace owner = quorvel::owner;
namespace session = quorvel::session;
namespace sqlite = quorvel::sqlite;

namespace {

using quorvel::session::kInfoOutputNull;

using quorvel::session::sql_argument;

}  // namespace

// Gives the read-only flag as 1 or 0 and the parameter count as a plain number: an inspection with
// readonly true and parameter_count 2 leaves 1 and 2. Both come from one StatementInspection, so
// they describe the same text.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_statement_info_v1(uint64_t connection,
                                                                              const char* sql, size_t sql_len,
                                                                              uint32_t* readonly_out,
                                                                              uint32_t* parameter_count_out,
                                                                              ErrorV1* error) {
  // export_shell turns the lambda's Result into the uint32_t status. An early return from a QV_
  // macro therefore leaves only the lambda, and the failure still reaches the host through the
  // shell.
  return rt::export_shell(error, [&]() -> base::Result<> {
    // Must stay first: it refuses null pointers before the plain writes at the end, and a failure
    // in any later step finds the outputs already cleared.
    QV_TRY(session::clear_outputs(kInfoOutputNull, readonly_out, parameter_count_out));
    // The text becomes a std::string of its own before the connection is looked at, so bad SQL
    // text fails without a connection call, and the owner's work doesn't depend on the host's
    // pointer.
    QV_ASSIGN_OR_RETURN(std::string text, sql_argument(sql, sql_len));
    QV_ASSIGN_OR_RETURN(const sqlite::StatementInspection inspection,
                        session::run_on_connection(connection, rt::AdmissionForm::refusing,
                                                   [&](owner::ConnectionOwner& target) {
                                                     // text is captured by reference and moved from here,
                                                     // so this lambda can serve one run only, and nothing
                                                     // after the call may read text.
                                                     return owner::owner_submit_statement_info(target,
                                                                                               std::move(text));
                                                   }));
    *readonly_out = inspection.readonly ? 1 : 0;
    *parameter_count_out = inspection.parameter_count;
    return {};
  });
}

// Works as the info export does, with the columns as a third output. All three are taken from the
// same inspection.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_statement_metadata_v1(
    uint64_t connection, const char* sql, size_t sql_len, uint32_t* readonly_out, uint32_t* parameter_count_out,
    RuntimeBuffer* columns_out, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // Shares its null message with the info export, so the message alone doesn't tell which of the
    // two exports, or which pointer, was at fault.
    QV_TRY(session::clear_outputs(kInfoOutputNull, columns_out, readonly_out, parameter_count_out));
    QV_ASSIGN_OR_RETURN(std::string text, sql_argument(sql, sql_len));
    QV_ASSIGN_OR_RETURN(const sqlite::StatementInspection inspection,
                        session::run_on_connection(connection, rt::AdmissionForm::refusing,
                                                   [&](owner::ConnectionOwner& target) {
                                                     return owner::owner_submit_statement_metadata(
                                                         target, std::move(text));
                                                   }));
    // Building the buffer can fail, so it comes before the first output write; otherwise a failed
    // call could leave the flag and count filled. Keep it the last step that can fail, too: an
    // error return after it would leave the host without the buffer.
    QV_ASSIGN_OR_RETURN(const RuntimeBuffer buffer, session::register_metadata_columns(inspection));
    *readonly_out = inspection.readonly ? 1 : 0;
    *parameter_count_out = inspection.parameter_count;
    *columns_out = buffer;
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_statement_pragma_v1(
    uint64_t connection, const char* sql, size_t sql_len, uint32_t* is_pragma_out, RuntimeBuffer* pragma_name_out,
    uint32_t* has_argument_out, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(session::clear_outputs("statement-pragma output is null", is_pragma_out, pragma_name_out,
                                  has_argument_out));
    QV_ASSIGN_OR_RETURN(std::string text, sql_argument(sql, sql_len));
    QV_ASSIGN_OR_RETURN(const std::optional<sqlite::StatementPragma> pragma,
                        session::run_on_connection(connection, rt::AdmissionForm::refusing,
                                                   [&](owner::ConnectionOwner& target) {
                                                     return owner::owner_submit_statement_pragma(target,
                                                                                                 std::move(text));
                                                   }));
    // This conversion can fail as well, so its result is held in a local first. The three
    // assignments below it are plain copies, which keeps the outputs all set or all cleared.
    QV_ASSIGN_OR_RETURN(const session::PragmaOutputs outputs, session::pragma_outputs(pragma));
    *is_pragma_out = outputs.present;
    *pragma_name_out = outputs.name;
    *has_argument_out = outputs.has_value;
    return {};
  });
}

// Answers with the verdict alone, 1 for true and 0 for false. A false verdict is a successful
// call, so the host must read the returned status, not the output, to tell it from a failure.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_statement_readonly_v1(uint64_t connection,
                                                                                  const char* sql,
                                                                                  size_t sql_len,
                                                                                  uint32_t* readonly_out,
                                                                                  ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(session::clear_outputs("statement-readonly output is null", readonly_out));
    QV_ASSIGN_OR_RETURN(std::string text, sql_argument(sql, sql_len));
    QV_ASSIGN_OR_RETURN(const bool verdict,
                        session::run_on_connection(connection, rt::AdmissionForm::refusing,
                                                   [&](owner::ConnectionOwner& target) {
                                                     return owner::owner_submit_statement_readonly(
                                                         target, std::move(text));
                                                   }));
    *readonly_out = verdict ? 1 : 0;
    return {};
  });
}

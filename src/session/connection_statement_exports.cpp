// The statement exports of a runtime connection: execute, execute mutation and
// transact. Each clears its outputs, checks its arguments, runs its owner
// operation through the connection call path (connection_call.h) and, after the
// locks are given back, records a committed local change for automatic sync and
// registers the rows. Outputs are written only when the whole call succeeded.
//
// Once a statement has committed, a failed change note does not fail the call,
// and a result that cannot be produced fails with a message saying that the
// statement (or transaction) was committed, or that it was executed in the open
// transaction, so the host does not run it again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "owner/connection_owner.h"
#include "owner/owner_session_jobs.h"
#include "owner/owner_statement_calls.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/call_guards.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/statement_call_records.h"
#include "session/connection_call.h"
#include "session/export_support.h"
#include "session/session_statements.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace owner = quorvel::owner;
namespace session = quorvel::session;
namespace sqlite = quorvel::sqlite;
namespace values = quorvel::values;

namespace {

using quorvel::session::contract;

using quorvel::session::sql_argument;

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_execute_v1(uint64_t connection, const char* sql,
                                                                       size_t sql_len, const uint8_t* bindings,
                                                                       size_t bindings_len,
                                                                       RuntimeBuffer* rows_out, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (rows_out == nullptr) return contract("row output is null");
    *rows_out = RuntimeBuffer{};
    QV_ASSIGN_OR_RETURN(std::string text, sql_argument(sql, sql_len));
    QV_ASSIGN_OR_RETURN(values::SqlBindings decoded, session::bindings_argument(bindings, bindings_len));
    uint64_t session_handle = 0;
    QV_ASSIGN_OR_RETURN(
        owner::StatementExecution reply,
        session::run_on_connection(
            connection, rt::AdmissionForm::refusing,
            [&](owner::ConnectionOwner& target) {
              return owner::owner_submit_statement_execute(target, std::move(text), std::move(decoded));
            },
            session::KeptChangeOf{}, &session_handle));
    return session::write_statement_rows(session_handle, std::move(reply.rows), reply.local_commit_created, "statement",
                                         *rows_out, reply.open_transaction_change);
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_execute_mutation_v1(
    uint64_t connection, const char* sql, size_t sql_len, const uint8_t* bindings, size_t bindings_len,
    RuntimeBuffer* rows_out, uint64_t* changes_out, uint32_t* has_last_insert_out,
    int64_t* last_insert_rowid_out, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (rows_out == nullptr || changes_out == nullptr || has_last_insert_out == nullptr ||
        last_insert_rowid_out == nullptr) {
      return contract("mutation output is null");
    }
    *rows_out = RuntimeBuffer{};
    *changes_out = 0;
    *has_last_insert_out = 0;
    *last_insert_rowid_out = 0;
    QV_ASSIGN_OR_RETURN(std::string text, sql_argument(sql, sql_len));
    QV_ASSIGN_OR_RETURN(values::SqlBindings decoded, session::bindings_argument(bindings, bindings_len));
    uint64_t session_handle = 0;
    QV_ASSIGN_OR_RETURN(
        session::MutationReply reply,
        session::run_on_connection(
            connection, rt::AdmissionForm::refusing,
            [&](owner::ConnectionOwner& target) {
              return session::read_change_counters(target, std::move(text), std::move(decoded));
            },
            session::KeptChangeOf{}, &session_handle));
    return session::write_mutation_outputs(session_handle, reply, *rows_out, *changes_out, *has_last_insert_out,
                                           *last_insert_rowid_out);
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_connection_transact_v1(uint64_t connection,
                                                                        const StatementCallV1* calls,
                                                                        size_t call_count, uint32_t mode,
                                                                        RuntimeBuffer* rows_out, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (rows_out == nullptr) return contract("row output is null");
    *rows_out = RuntimeBuffer{};
    QV_ASSIGN_OR_RETURN(const sqlite::TransactionMode transaction_mode, session::transaction_mode_argument(mode));
    QV_ASSIGN_OR_RETURN(std::vector<sqlite::ManagedStatement> statements,
                        rt::decode_managed_statements(calls, call_count));
    uint64_t session_handle = 0;
    QV_ASSIGN_OR_RETURN(
        owner::StatementExecution reply,
        session::run_on_connection(
            connection, rt::AdmissionForm::refusing,
            [&](owner::ConnectionOwner& target) {
              return owner::owner_transact(target, std::move(statements), transaction_mode);
            },
            session::KeptChangeOf{}, &session_handle));
    return session::write_statement_rows(session_handle, std::move(reply.rows), reply.local_commit_created, "transaction",
                                         *rows_out);
  });
}

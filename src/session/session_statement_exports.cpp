// The session's statement exports: execute, execute mutation, transact and last
// insert on the session's default connection (session_statements.h has the call
// path). Each checks its outputs and arguments, runs its owner operation and writes
// its outputs only when the whole call succeeded.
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
#include "runtime_abi/error_record.h"
#include "runtime_abi/statement_call_records.h"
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

// The work of a session execute up to the rows: the SQL text and the bindings
// checked, the statement run on the session's default connection.
base::Result<owner::StatementExecution> run_session_execute(std::uint64_t session, const std::uint8_t* sql,
                                                            std::size_t sql_len, const std::uint8_t* bindings,
                                                            std::size_t bindings_len) {
  // Both arguments are decoded into local values before the default connection is asked for, so a
  // bad argument fails without running anything. When both are bad, the SQL text's error is the
  // one returned.
  QV_ASSIGN_OR_RETURN(std::string text, rt::sql_text_argument(sql, sql_len, "sql"));
  QV_ASSIGN_OR_RETURN(values::SqlBindings decoded, session::bindings_argument(bindings, bindings_len));
  return session::run_on_default_connection(
      session,
      [&](owner::ConnectionOwner& connection) {
        // The callable captures the locals by reference and moves them out, so it may run at most
        // once and has to run before this function returns. A second run would submit moved-from
        // text and bindings.
        return owner::owner_submit_statement_execute(connection, std::move(text), std::move(decoded));
      },
      session::KeptChangeOf{});
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_execute_v1(
    uint64_t session, const uint8_t* sql, size_t sql_len, const uint8_t* bindings,
    size_t bindings_len, RuntimeBuffer* rows, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // Tested before the clear below, which writes through the pointer.
    if (rows == nullptr) return contract("row output is null");
    *rows = RuntimeBuffer{};
    // On failure the macro returns the error from the lambda, and the caller is left with the
    // empty buffer set above.
    QV_ASSIGN_OR_RETURN(owner::StatementExecution reply,
                        run_session_execute(session, sql, sql_len, bindings, bindings_len));
    // Only reply.rows is moved from, so the commit flag and the open-transaction change can still
    // be read from reply in the same call.
    return session::write_statement_rows(session, std::move(reply.rows), reply.local_commit_created, "statement",
                                         *rows, reply.open_transaction_change);
  });
}

namespace quorvel::session {

// The same execute for callers inside the library, with a ByteBlock as output instead of the ABI's
// RuntimeBuffer. Both go through run_session_execute, so argument checks and statement errors are
// the same; only the step that turns the reply into output differs.
std::uint32_t session_execute_to_block(std::uint64_t session, const std::uint8_t* sql, std::size_t sql_len,
                                       const std::uint8_t* bindings, std::size_t bindings_len, base::ByteBlock* rows,
                                       ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (rows == nullptr) return contract("row output is null");
    *rows = base::ByteBlock{};
    QV_ASSIGN_OR_RETURN(owner::StatementExecution reply,
                        run_session_execute(session, sql, sql_len, bindings, bindings_len));
    // The block is assigned only when finish_statement_rows succeeds; after an error it is still
    // the empty one set above.
    QV_ASSIGN_OR_RETURN(*rows, finish_statement_rows(session, std::move(reply.rows), reply.local_commit_created,
                                                     "statement", reply.open_transaction_change));
    return {};
  });
}

}  // namespace quorvel::session

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_execute_mutation_v1(
    uint64_t session, const uint8_t* sql, size_t sql_len, const uint8_t* bindings,
    size_t bindings_len, RuntimeBuffer* rows, uint64_t* changes, uint32_t* has_last_insert,
    int64_t* last_insert_rowid, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // The four pointers are tested together before the first clear, so a call with one null output
    // changes none of the others. With a valid rows and a null changes, for example, rows keeps
    // its old content.
    if (rows == nullptr || changes == nullptr || has_last_insert == nullptr ||
        last_insert_rowid == nullptr) {
      return contract("mutation output is null");
    }
    *rows = RuntimeBuffer{};
    *changes = 0;
    *has_last_insert = 0;
    *last_insert_rowid = 0;
    QV_ASSIGN_OR_RETURN(std::string text, rt::sql_text_argument(sql, sql_len, "sql"));
    QV_ASSIGN_OR_RETURN(values::SqlBindings decoded, session::bindings_argument(bindings, bindings_len));
    // A failure from here on leaves the four outputs at the empty and zero values just written.
    QV_ASSIGN_OR_RETURN(
        session::MutationReply reply,
        session::run_on_default_connection(
            session,
            [&](owner::ConnectionOwner& connection) {
              // The statement goes in together with the request for its counters, so rows and
              // counters come back in one reply. A separate later call could see the counters
              // after another statement had run on the shared default connection.
              return session::read_change_counters(connection, std::move(text), std::move(decoded));
            },
            session::KeptChangeOf{}));
    // The outputs are passed as references, which is valid only because of the null test at the
    // top.
    return session::write_mutation_outputs(session, reply, *rows, *changes, *has_last_insert,
                                           *last_insert_rowid);
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_transact_v1(
    uint64_t session, const StatementCallV1* calls, uint64_t call_count, uint32_t mode,
    RuntimeBuffer* rows, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (rows == nullptr) return contract("row output is null");
    *rows = RuntimeBuffer{};
    // The mode is decoded first, so an invalid mode is reported even when the statement list is
    // bad too.
    QV_ASSIGN_OR_RETURN(const sqlite::TransactionMode transaction_mode,
                        session::transaction_mode_argument(mode));
    // The whole list is decoded before the transaction is submitted. If the third of three calls
    // is malformed, the first two are not run either.
    QV_ASSIGN_OR_RETURN(std::vector<sqlite::ManagedStatement> statements,
                        rt::decode_managed_statements(calls, call_count));
    QV_ASSIGN_OR_RETURN(
        owner::StatementExecution reply,
        session::run_on_default_connection(
            session,
            [&](owner::ConnectionOwner& connection) {
              return owner::owner_transact(connection, std::move(statements), transaction_mode);
            },
            session::KeptChangeOf{}));
    // Unlike the execute exports, this passes no open-transaction change and leaves that parameter
    // at its default.
    return session::write_statement_rows(session, std::move(reply.rows), reply.local_commit_created, "transaction",
                                         *rows);
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_last_insert_v1(uint64_t session,
                                                                          uint32_t* has_last_insert,
                                                                          int64_t* last_insert_rowid,
                                                                          ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    if (has_last_insert == nullptr || last_insert_rowid == nullptr) {
      return contract("last-insert output is null");
    }
    *has_last_insert = 0;
    *last_insert_rowid = 0;
    // Reads from the same default connection the other exports run on, so the answer depends on
    // the statements that went through it before. No KeptChangeOf is passed here, unlike in the
    // exports that run SQL.
    QV_ASSIGN_OR_RETURN(const owner::LastInsert last,
                        session::run_on_default_connection(session, [](owner::ConnectionOwner& connection) {
                          return owner::owner_last_insert(connection);
                        }));
    // The flag separates a missing rowid from a rowid of 0, which SQLite allows. With nothing
    // present the caller gets 0 and 0; with rowid 7 it gets 1 and 7.
    if (last.present) {
      *has_last_insert = 1;
      *last_insert_rowid = last.rowid;
    }
    // Having no last insert is a success too, told apart only by the flag.
    return {};
  });
}

// The Transaction exports: statements inside a Transaction, commit, rollback,
// state and release. Each is the export sequence of the frame around one
// operation of the Transaction's owner (transaction_exports_owner.h), with the
// Transaction's state kept by transaction_exports_state.h.
//
// A statement export locks the Transaction entry, then its owner's entry (with the
// ownership check), asks SQLite whether the transaction is still open, runs the
// owner's operation and asks once more, so that a transaction SQLite ended on its
// own frees the owner at once.
//
// Analytical queries are refused inside a Transaction: DuckDB reads through
// readers of its own pinned to the committed state, so it would miss the
// Transaction's own writes while seeing other connections' commits.
#include <cstdint>
#include <string_view>

#include "application_abi/connection_exports_outputs.h"
#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "application_abi/transaction_exports_state.h"
#include "application_abi/validators.h"
#include "quorvel/application_abi_v1.h"

namespace app = quorvel::application_abi;
namespace sdk = quorvel::sdk;

namespace {

constexpr std::string_view kStateOutputRemediation = "Pass a writable transaction state output.";

// Steps 3 and 4 of a statement: the locked Transaction, refused when it is released
// or no longer active.
sdk::SdkResult<app::LockedEntry<app::TransactionFields>> lock_active_transaction(uint64_t transaction) {
  // The lock travels to the caller inside the returned value, so the check below stays true for
  // the whole statement: commit, rollback and release take the same lock first.
  QV_ASSIGN_OR_RETURN(auto locked, app::lock_transaction(transaction));
  // A released Transaction and one that is merely finished get the same error, so the caller
  // cannot tell the two apart from it.
  if (locked->released || locked->state != app::TransactionState::Active) {
    return std::unexpected(app::transaction_finished_error());
  }
  return locked;
}

// Runs `operation(const LockedOwner&)` between the pre-check and the recheck, with
// the owner locked and owning the Transaction.
template <class Operation>
auto run_in_transaction(app::TransactionFields& fields, uint64_t transaction, Operation&& operation)
    -> decltype(operation(std::declval<const app::LockedOwner&>())) {
  // The owner's lock is taken while the caller already holds the Transaction's, and it is kept
  // until this function returns. The pre-check, the operation and the recheck therefore see the
  // same owner with no other export's work on it in between.
  QV_ASSIGN_OR_RETURN(const app::LockedOwner owner, app::lock_owner(fields, transaction));
  // A failed pre-check returns here, so the operation does not run on an owner whose transaction
  // has ended.
  QV_TRY(app::precheck_open(fields, owner));
  // The result is kept whole and not unwrapped with the macro, because an early return on error
  // would skip the recheck. A failing statement is just the case that needs it: SQLite can roll
  // back the whole transaction on some errors, for example under ON CONFLICT ROLLBACK.
  auto result = operation(owner);
  app::recheck_open(fields, owner);
  // The operation's own result is returned, success or error, whatever the recheck found.
  return result;
}

// Steps 3 to 5 of a statement inspection: the open check, the owner's inspection
// under its lock, and the open check once more as a recheck.
template <class Inspect>
auto inspect_in_transaction(uint64_t transaction, std::string_view sql, Inspect&& inspect)
    -> decltype(inspect(std::declval<const app::LockedOwner&>(), sql)) {
  // This lock is held to the end of the function, across the gaps in which the owner is not
  // locked, so no other export can commit, roll back or release this Transaction between the
  // checks and the inspection.
  QV_ASSIGN_OR_RETURN(auto locked, app::lock_transaction(transaction));
  QV_ASSIGN_OR_RETURN(const bool open, app::check_open(*locked, transaction));
  // The check itself succeeded but found no open transaction, which is an error for an inspection,
  // while the state export reports the same answer as a plain 0.
  if (!open) return std::unexpected(app::transaction_ended_by_sqlite_error());
  // The lambda limits the life of the owner's lock. It is dropped when the lambda returns, before
  // the second open check, which is given only the Transaction and has to reach the owner itself.
  // The return type is spelled out because the error return and the inspection's result have
  // different types and could not be deduced together.
  auto answer = [&]() -> decltype(inspect(std::declval<const app::LockedOwner&>(), sql)) {
    // The open check has just checked the ownership.
    QV_ASSIGN_OR_RETURN(const app::LockedOwner owner, app::LockedOwner::lock(locked->owner));
    return inspect(owner, sql);
  }();
  (void)app::check_open(*locked, transaction);
  // The second check is made for its effect on the Transaction's state. Its answer and its error
  // are both dropped, so the inspection's answer stands even when the transaction turns out to
  // have ended.
  return answer;
}

// The query's steps with the owner locked. DuckDB is refused once the transaction
// is known to be open, before any statement has run.
sdk::SdkResult<sdk::SdkRows> query_in_transaction(app::TransactionFields& fields, uint64_t transaction,
                                                  std::string_view sql, sdk::SdkBindings bindings,
                                                  sdk::QueryEngine engine) {
  // The steps of run_in_transaction are written out here because the engine refusal has to fall
  // between the pre-check and the operation.
  QV_ASSIGN_OR_RETURN(const app::LockedOwner owner, app::lock_owner(fields, transaction));
  QV_TRY(app::precheck_open(fields, owner));
  // Coming after the pre-check, this refusal is seen only on an open transaction; on an ended one
  // the pre-check's error wins. No recheck is needed on this path, as no statement has run.
  if (engine == sdk::QueryEngine::DuckDb) return std::unexpected(app::analytical_query_in_transaction_error());
  auto queried = owner.query(sql, std::move(bindings), engine);
  // As in run_in_transaction, this runs for a failed query too, and while the owner is still
  // locked.
  app::recheck_open(fields, owner);
  return queried;
}

// The common body of both query exports. The arguments are checked before any lock is taken, so an
// unknown engine code or a bad SQL argument is reported even when the Transaction is already
// finished.
uint32_t query_transaction_with_engine(uint64_t transaction, const char* sql, uint64_t sql_len,
                                       const QuorvelBindingsV1* bindings, uint32_t engine, uint64_t* rows_out,
                                       QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::clear_rows_output(rows_out));
    QV_ASSIGN_OR_RETURN(const sdk::QueryEngine query_engine, app::check_query_engine(engine));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    QV_ASSIGN_OR_RETURN(sdk::SdkBindings values, app::check_bindings_record(bindings));
    QV_ASSIGN_OR_RETURN(auto locked, lock_active_transaction(transaction));
    // The owner's lock is released when this call returns, so registering the rows holds up only
    // users of this Transaction. If that registration fails the export returns its error although
    // the query has already run.
    QV_ASSIGN_OR_RETURN(sdk::SdkRows rows,
                        query_in_transaction(*locked, transaction, text, std::move(values), query_engine));
    // Registered while the Transaction entry is still locked.
    QV_ASSIGN_OR_RETURN(*rows_out, app::rows_registry_insert(std::move(rows)));
    return {};
  });
}

}  // namespace

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_transaction_execute_v1(uint64_t transaction, const char* sql, uint64_t sql_len,
                                                       const QuorvelBindingsV1* bindings,
                                                       QuorvelExecuteResultV1* result_out, uint32_t result_size,
                                                       QuorvelErrorV1* error) {
  // The lambda's explicit return type lets the macros return errors and the last line return an
  // empty success. The other exports here rely on it in the same way.
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::clear_execute_result(result_out, result_size));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    // The bindings can stay const here because execute takes them by reference; the query path
    // moves them into the owner instead.
    QV_ASSIGN_OR_RETURN(const sdk::SdkBindings values, app::check_bindings_record(bindings));
    QV_ASSIGN_OR_RETURN(auto locked, lock_active_transaction(transaction));
    QV_ASSIGN_OR_RETURN(const sdk::ExecuteOutcome outcome,
                        run_in_transaction(*locked, transaction,
                                           [&](const app::LockedOwner& owner) { return owner.execute(text, values); }));
    // Reached only when the statement succeeded, so after a failure the record holds no partial
    // outcome.
    app::write_execute_result(result_out, outcome);
    return {};
  });
}

// Gives the same result as the export below when that is called with QUORVEL_QUERY_SQLITE_V1,
// since both run the same body.
QUORVEL_EXPORT uint32_t quorvel_transaction_query_v1(uint64_t transaction, const char* sql, uint64_t sql_len,
                                                     const QuorvelBindingsV1* bindings, uint64_t* rows_out,
                                                     QuorvelErrorV1* error) {
  return query_transaction_with_engine(transaction, sql, sql_len, bindings, QUORVEL_QUERY_SQLITE_V1, rows_out, error);
}

// The DuckDB engine passes the argument check as a known code and is refused only later. A call
// naming it on a finished Transaction therefore gets the finished error, and one on an open
// Transaction gets the analytical-query error.
QUORVEL_EXPORT uint32_t quorvel_transaction_query_with_engine_v1(uint64_t transaction, const char* sql,
                                                                 uint64_t sql_len,
                                                                 const QuorvelBindingsV1* bindings, uint32_t engine,
                                                                 uint64_t* rows_out, QuorvelErrorV1* error) {
  return query_transaction_with_engine(transaction, sql, sql_len, bindings, engine, rows_out, error);
}

// Like the other three inspection exports, this needs an open transaction and fails when SQLite
// has ended it.
QUORVEL_EXPORT uint32_t quorvel_transaction_statement_admission_v1(uint64_t transaction, const char* sql,
                                                                   uint64_t sql_len,
                                                                   QuorvelStatementAdmissionV1* admission_out,
                                                                   uint32_t admission_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::clear_statement_admission(admission_out, admission_size));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    QV_ASSIGN_OR_RETURN(const sdk::ClassifiedAdmission admission,
                        inspect_in_transaction(transaction, text, [](const app::LockedOwner& owner,
                                                                     std::string_view statement) {
                          return owner.statement_admission(statement);
                        }));
    app::write_statement_admission(admission_out, admission);
    return {};
  });
}

// Both outputs are written together after the inspection has succeeded, so a caller does not find
// a kind without its parameter count.
QUORVEL_EXPORT uint32_t quorvel_transaction_statement_info_v1(uint64_t transaction, const char* sql, uint64_t sql_len,
                                                              uint32_t* kind_out, uint32_t* parameter_count_out,
                                                              QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::clear_statement_info_outputs(kind_out, parameter_count_out));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    QV_ASSIGN_OR_RETURN(const sdk::ClassifiedInfo info,
                        inspect_in_transaction(transaction, text, [](const app::LockedOwner& owner,
                                                                     std::string_view statement) {
                          return owner.statement_info(statement);
                        }));
    *kind_out = app::statement_kind_code(info.read_only);
    *parameter_count_out = info.parameter_count;
    return {};
  });
}

// The inspection answers with a bare read-only flag. It goes through the same statement_kind_code
// as in the info and metadata exports, so the three report one kind with one code.
QUORVEL_EXPORT uint32_t quorvel_transaction_statement_kind_v1(uint64_t transaction, const char* sql, uint64_t sql_len,
                                                              uint32_t* kind_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::clear_statement_kind_output(kind_out));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    QV_ASSIGN_OR_RETURN(const bool read_only,
                        inspect_in_transaction(transaction, text, [](const app::LockedOwner& owner,
                                                                     std::string_view statement) {
                          return owner.statement_kind(statement);
                        }));
    *kind_out = app::statement_kind_code(read_only);
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_transaction_statement_metadata_v1(uint64_t transaction, const char* sql,
                                                                  uint64_t sql_len, uint32_t* kind_out,
                                                                  uint32_t* parameter_count_out,
                                                                  uint64_t* columns_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::clear_statement_metadata_outputs(kind_out, parameter_count_out, columns_out));
    QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
    // Not const, because the columns are moved out below; the flag and the count are still read
    // after that move.
    QV_ASSIGN_OR_RETURN(sdk::ClassifiedMetadata metadata,
                        inspect_in_transaction(transaction, text, [](const app::LockedOwner& owner,
                                                                     std::string_view statement) {
                          return owner.statement_metadata(statement);
                        }));
    // Registration is the last step that can fail, so it comes before the outputs are written.
    // Were the handle stored first and a later step to fail, the caller would see an error
    // together with a live handle. The columns go into the rows registry, so columns_out names an
    // entry of the same kind as a query's rows_out.
    QV_ASSIGN_OR_RETURN(const uint64_t columns, app::rows_registry_insert(std::move(metadata.columns)));
    *kind_out = app::statement_kind_code(metadata.read_only);
    *parameter_count_out = metadata.parameter_count;
    *columns_out = columns;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_transaction_commit_v1(uint64_t transaction, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    // The plain lock is used, without the active check of the execute and query exports, so a
    // finished Transaction still reaches commit_transaction, which decides the answer. Rollback
    // does the same.
    QV_ASSIGN_OR_RETURN(auto locked, app::lock_transaction(transaction));
    return app::commit_transaction(*locked, transaction);
  });
}

QUORVEL_EXPORT uint32_t quorvel_transaction_rollback_v1(uint64_t transaction, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_ASSIGN_OR_RETURN(auto locked, app::lock_transaction(transaction));
    return app::rollback_transaction(*locked, transaction);
  });
}

QUORVEL_EXPORT uint32_t quorvel_transaction_state_v1(uint64_t transaction, uint32_t* state_out,
                                                     QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::check_output_pointer(state_out, "transaction state", kStateOutputRemediation));
    *state_out = 0;
    // If the lock or the check below fails, the output is still 0, so 0 means an ended transaction
    // only when the export itself succeeded.
    QV_ASSIGN_OR_RETURN(auto locked, app::lock_transaction(transaction));
    QV_ASSIGN_OR_RETURN(const bool open, app::check_open(*locked, transaction));
    *state_out = open ? 1 : 0;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_transaction_release_v1(uint64_t transaction, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_ASSIGN_OR_RETURN(auto locked, app::lock_transaction(transaction));
    // This passes the LockedEntry itself, where commit and rollback pass the fields behind it, so
    // the release can also reach the shared entry and its lock.
    return app::release_transaction(locked, transaction);
  });
}

}  // extern "C"

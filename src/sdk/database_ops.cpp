// A Database's statements and transactions on its session's default connection.
#include "sdk/database_ops.h"

#include <utility>

#include "sdk/connection_ops.h"
#include "sdk/database_ops_frame.h"
#include "sdk/error_mapping.h"
#include "sdk/sdk_result_mapping.h"

namespace quorvel::sdk {
namespace {

// Runs queries, executes, statement inspection and transaction steps on a Database's default
// connection. Each operation that runs or inspects SQL first calls acquire_database_target, which
// returns the held lock together with the target, and keeps both in a local until its body is
// done. Releasing a Transaction only sets a flag, which the next acquire turns into a rollback.
// The BEGIN texts and the handling of lost or committed results are shared with the explicit
// Connection operations.
SdkResult<void> run_database_transaction_statement(Database& database, std::string_view sql) {
  QV_ASSIGN_OR_RETURN(const DatabaseOperation operation, acquire_database_target(database));
  auto ran = operation.target->execute(sql, SdkBindings::positional());
  if (!ran) return mapped(std::move(ran));
  return {};
}

// The result type is worked out on an imagined StatementTarget, since the real target is known
// only after the acquire inside the body.
template <class Rule>
auto classify_on_database(Database& database, std::string_view sql, Rule rule)
    -> decltype(rule(std::declval<StatementTarget&>(), sql)) {
  QV_ASSIGN_OR_RETURN(const DatabaseOperation operation, acquire_database_target(database));
  return rule(*operation.target, sql);
}

}  // namespace

// On each early return the local guard gives the lock back. Only success moves it out to the
// caller, who then holds the lock for as long as the DatabaseOperation lives.
SdkResult<DatabaseOperation> acquire_database_target(Database& database) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_operation(database.frame()));
  if (database.closed()) return std::unexpected(database_closed_error());
  // The shared pointer keeps the target alive for the whole operation. A null target is reported
  // just like a closed Database.
  std::shared_ptr<SessionStatementTarget> target = database.target();
  if (target == nullptr) return std::unexpected(database_closed_error());
  // The abandoned transaction goes first; if its rollback fails, the busy timeout is not tried and
  // the operation's own statement does not run.
  QV_TRY(rollback_abandoned_transaction(database.frame(), *target));
  QV_TRY(apply_pending_busy_timeout(database.frame(), *target));
  return DatabaseOperation{.guard = std::move(guard), .target = std::move(target)};
}

SdkResult<SdkRows> database_query(Database& database, std::string_view sql, SdkBindings bindings,
                                  QueryEngine engine) {
  QV_ASSIGN_OR_RETURN(const DatabaseOperation operation, acquire_database_target(database));
  const QueryRequest request{
      .bindings = std::move(bindings),
      .maximum_rows = database.connection_options().maximum_rows,
      .engine = engine,
      .analytical_engine = database.analytical_engine(),
  };
  // The session comes from the acquired target, so the query's connection and session belong
  // together.
  return query_core(*operation.target, operation.target->session(), sql, request);
}

SdkResult<SdkRows> database_transaction_query(Database& database, std::string_view sql, SdkBindings bindings,
                                              QueryEngine engine) {
  // Takes no lock of its own: database_query acquires the target, and the statement joins whatever
  // transaction is open on the default connection.
  return database_query(database, sql, std::move(bindings), engine);
}

SdkResult<ExecuteOutcome> database_execute(Database& database, std::string_view sql, const SdkBindings& bindings) {
  QV_ASSIGN_OR_RETURN(const DatabaseOperation operation, acquire_database_target(database));
  return execute_core(*operation.target, sql, bindings);
}

SdkResult<ExecuteOutcome> database_transaction_execute(Database& database, std::string_view sql,
                                                       const SdkBindings& bindings) {
  return database_execute(database, sql, bindings);
}

SdkResult<ClassifiedInfo> database_statement_info(Database& database, std::string_view sql) {
  return classify_on_database(database, sql, &classify_statement_info);
}

SdkResult<bool> database_statement_kind(Database& database, std::string_view sql) {
  return classify_on_database(database, sql, &classify_statement_readonly);
}

SdkResult<ClassifiedMetadata> database_statement_metadata(Database& database, std::string_view sql) {
  return classify_on_database(database, sql, &classify_statement_metadata);
}

SdkResult<ClassifiedAdmission> database_statement_admission(Database& database, std::string_view sql) {
  return classify_on_database(database, sql, &classify_statement_admission);
}

SdkResult<void> database_begin_transaction(Database& database, TransactionMode mode) {
  // The BEGIN has finished and its lock is released by the time the result is examined; only the
  // error's wording is still at stake.
  return out_of_memory_for_lost_begin(run_database_transaction_statement(database, begin_transaction_sql(mode)));
}

SdkResult<void> database_commit_transaction(Database& database) {
  QV_ASSIGN_OR_RETURN(const DatabaseOperation operation, acquire_database_target(database));
  // The raw runtime result is passed on unmapped, so that a failure after the commit can be
  // reworded to say the transaction was committed.
  return commit_statement_result(operation.target->execute("COMMIT", SdkBindings::positional()));
}

SdkResult<void> database_rollback_transaction(Database& database) {
  return run_database_transaction_statement(database, "ROLLBACK");
}

SdkResult<bool> database_transaction_state(Database& database) {
  // Avoids acquire_database_target, which would carry out the pending rollback and apply the busy
  // timeout merely to answer a question.
  QV_ASSIGN_OR_RETURN(const base::PoisonGuard guard, lock_operation(database.frame()));
  // A pending rollback answers true before the closed check, so it does so on a closed Database
  // too.
  if (database.frame().rollback_pending.load(std::memory_order_acquire)) return true;
  if (database.closed()) return std::unexpected(database_closed_error());
  std::shared_ptr<SessionStatementTarget> target = database.target();
  if (target == nullptr) return std::unexpected(database_closed_error());
  auto in_transaction = target->transaction_state();
  if (!in_transaction) return mapped(std::move(in_transaction));
  return *in_transaction;
}

// Touches only the frame and needs no target, so a missing session does not matter here.
SdkResult<void> database_transaction_release(Database& database) { return mark_rollback_pending(database.frame()); }

}  // namespace quorvel::sdk

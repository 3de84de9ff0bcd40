// The operations of an explicit Connection and of a Transaction bound to it.
#include "sdk/connection_ops.h"

#include <string>
#include <string_view>
#include <utility>

#include "sdk/database_ops_connections.h"
#include "sdk/error_mapping.h"
#include "sdk/sdk_result_mapping.h"

namespace quorvel::sdk {
namespace {

// Runs statements, transaction steps, checkpoint, close and status on an explicit Connection. Most
// operations call enter first and keep its guard in a local, so the lock covers the whole body,
// and then work on the Connection's target and map runtime errors. Releasing a Transaction only
// marks a rollback as pending; the next entered operation or the close carries it out. The
// transaction state and status reads avoid enter, so that asking does not change the answer. The
// helpers for BEGIN texts and COMMIT results know nothing of Connections and also serve the
// Database operations.
constexpr std::string_view kStatementCommitted = "statement was committed but ";

// The frame: the operation lock, the closed check, the abandoned transaction's
// rollback and the pending busy timeout; the held lock is the result.
SdkResult<base::PoisonGuard> enter(Connection& connection) {
  // The caller must keep the returned guard in a named local; a discarded one would give the lock
  // back before the body runs.
  return enter_operation(connection.frame(), connection.target(), &connection_closed_error);
}

// A transaction statement with no bindings; its rows are dropped.
SdkResult<void> run_connection_transaction_statement(Connection& connection, std::string_view sql) {
  QV_ASSIGN_OR_RETURN(const base::PoisonGuard guard, enter(connection));
  auto ran = connection.target().execute(sql, SdkBindings::positional());
  if (!ran) return mapped(std::move(ran));
  return {};
}

// The return type is the rule's own, so a failure of enter comes back as an error of that same
// result type. The rule runs while the guard is held.
template <class Rule>
auto classify_on_connection(Connection& connection, std::string_view sql, Rule rule)
    -> decltype(rule(connection.target(), sql)) {
  QV_ASSIGN_OR_RETURN(const base::PoisonGuard guard, enter(connection));
  return rule(connection.target(), sql);
}

// The status of a Connection that is closed, or was closed while its status was
// being read.
ConnectionStatus closed_connection_status() { return ConnectionStatus{.closed = true}; }

// Runs without the operation lock, so a close on another thread can make any of these reads fail;
// connection_status sorts that case out. The first failed read ends the whole status.
SdkResult<ConnectionStatus> read_open_status(Connection& connection) {
  ConnectionStatus status;
  // A released Transaction still counts as open until its rollback has run, the same answer
  // connection_transaction_state gives.
  if (connection.frame().rollback_pending.load(std::memory_order_acquire)) {
    status.in_transaction = true;
  } else {
    auto in_transaction = connection.target().transaction_state();
    if (!in_transaction) return mapped(std::move(in_transaction));
    status.in_transaction = *in_transaction;
  }
  auto checkpoint = connection.target().read_checkpoint_status();
  if (!checkpoint) return mapped(std::move(checkpoint));
  status.checkpoint = std::move(*checkpoint);
  auto prefetch = connection.target().read_prefetch_status();
  if (!prefetch) return mapped(std::move(prefetch));
  status.prefetch = std::move(*prefetch);
  return status;
}

}  // namespace

std::optional<TransactionMode> transaction_mode_from_abi(std::uint32_t abi_mode) {
  // The ABI number cannot simply be cast: 1 means Deferred, whose enum value is 0. Both 0 and 4
  // yield nothing.
  switch (abi_mode) {
    case 1:
      return TransactionMode::Deferred;
    case 2:
      return TransactionMode::Immediate;
    case 3:
      return TransactionMode::Exclusive;
    default:
      return std::nullopt;
  }
}

SdkResult<void> out_of_memory_for_lost_begin(SdkResult<void> begun) {
  // The match is on the exact message; success and every other failure pass through untouched.
  if (!begun && begun.error().message == kResultLostAfterStatement) return std::unexpected(out_of_memory_error());
  return begun;
}

// Changes only the message and leaves the error's other fields alone. It takes the runtime error,
// so it has to run before map_runtime_error.
RuntimeCallError commit_statement_error(RuntimeCallError error) {
  if (error.message == kResultLostAfterStatement) {
    error.message = std::string(kResultLostAfterCommit);
  } else if (error.message.starts_with(kStatementCommitted)) {
    // Swaps just the leading words and keeps the detail: "statement was committed but X" then
    // speaks of the transaction, still followed by X.
    error.message.replace(0, kStatementCommitted.size(), kTransactionCommitted);
  }
  return error;
}

SdkResult<void> commit_statement_result(RuntimeCallResult<DecodedRows> committed) {
  if (!committed) return std::unexpected(map_runtime_error(commit_statement_error(std::move(committed).error())));
  return {};
}

bool says_transaction_committed(const SdkError& error) {
  // Recognises the error by how its message begins, so text put in front of a commit failure would
  // hide that the transaction was committed.
  return std::string_view(error.message).starts_with(kTransactionCommitted);
}

// Deferred leaves the switch and shares the last return with any value outside the enum. The views
// refer to string literals and stay valid.
std::string_view begin_transaction_sql(TransactionMode mode) {
  switch (mode) {
    case TransactionMode::Immediate:
      return "BEGIN IMMEDIATE";
    case TransactionMode::Exclusive:
      return "BEGIN EXCLUSIVE";
    case TransactionMode::Deferred:
      break;
  }
  return "BEGIN DEFERRED";
}

SdkResult<SdkRows> connection_query(Connection& connection, std::string_view sql, SdkBindings bindings,
                                    QueryEngine engine) {
  QV_ASSIGN_OR_RETURN(const base::PoisonGuard guard, enter(connection));
  // The row limit and the engine path are read from the Connection under the lock; the caller
  // chooses only the engine and the bindings.
  const QueryRequest request{
      .bindings = std::move(bindings),
      .maximum_rows = connection.maximum_rows(),
      .engine = engine,
      .analytical_engine = connection.analytical_engine(),
  };
  return query_core(connection.target(), connection.session(), sql, request);
}

SdkResult<SdkRows> connection_transaction_query(Connection& connection, std::string_view sql, SdkBindings bindings,
                                                QueryEngine engine) {
  // Nothing here checks that a transaction is open; the query runs in whatever state the
  // connection is in.
  return connection_query(connection, sql, std::move(bindings), engine);
}

SdkResult<ExecuteOutcome> connection_execute(Connection& connection, std::string_view sql,
                                             const SdkBindings& bindings) {
  QV_ASSIGN_OR_RETURN(const base::PoisonGuard guard, enter(connection));
  return execute_core(connection.target(), sql, bindings);
}

SdkResult<ExecuteOutcome> connection_transaction_execute(Connection& connection, std::string_view sql,
                                                         const SdkBindings& bindings) {
  return connection_execute(connection, sql, bindings);
}

SdkResult<ClassifiedInfo> connection_statement_info(Connection& connection, std::string_view sql) {
  // Even inspecting a statement goes through enter, so it first rolls back what a released
  // Transaction left open.
  return classify_on_connection(connection, sql, &classify_statement_info);
}

SdkResult<bool> connection_statement_kind(Connection& connection, std::string_view sql) {
  // The answer is that of the read-only rule.
  return classify_on_connection(connection, sql, &classify_statement_readonly);
}

SdkResult<ClassifiedMetadata> connection_statement_metadata(Connection& connection, std::string_view sql) {
  return classify_on_connection(connection, sql, &classify_statement_metadata);
}

SdkResult<ClassifiedAdmission> connection_statement_admission(Connection& connection, std::string_view sql) {
  return classify_on_connection(connection, sql, &classify_statement_admission);
}

SdkResult<void> connection_begin_transaction(Connection& connection, TransactionMode mode) {
  return out_of_memory_for_lost_begin(run_connection_transaction_statement(connection, begin_transaction_sql(mode)));
}

// Does not use run_connection_transaction_statement, because that maps the error at once, before
// commit_statement_error could reword it.
SdkResult<void> connection_commit_transaction(Connection& connection) {
  QV_ASSIGN_OR_RETURN(const base::PoisonGuard guard, enter(connection));
  return commit_statement_result(connection.target().execute("COMMIT", SdkBindings::positional()));
}

SdkResult<void> connection_rollback_transaction(Connection& connection) {
  return run_connection_transaction_statement(connection, "ROLLBACK");
}

SdkResult<bool> connection_transaction_state(Connection& connection) {
  // Takes the lock alone; enter would roll back the abandoned transaction and so change the state
  // being asked about.
  QV_ASSIGN_OR_RETURN(const base::PoisonGuard guard, lock_operation(connection.frame()));
  // Comes before the closed check, so a closed Connection with a pending rollback still answers
  // true.
  if (connection.frame().rollback_pending.load(std::memory_order_acquire)) return true;
  if (connection.closed()) return std::unexpected(connection_closed_error());
  auto in_transaction = connection.target().transaction_state();
  if (!in_transaction) return mapped(std::move(in_transaction));
  return *in_transaction;
}

SdkResult<void> connection_transaction_release(Connection& connection) {
  // No ROLLBACK is sent from here, so a caller dropping a Transaction does not wait for a
  // statement to run.
  return mark_rollback_pending(connection.frame());
}

SdkResult<ConnectionCheckpoint> connection_checkpoint(Connection& connection) {
  QV_ASSIGN_OR_RETURN(const base::PoisonGuard guard, enter(connection));
  auto checkpoint = connection.target().checkpoint_connection();
  if (!checkpoint) return mapped(std::move(checkpoint));
  return *checkpoint;
}

SdkResult<void> connection_close(Connection& connection) {
  // Yields a guard rather than a result, so unlike the other operations a close has no failure to
  // report from locking.
  const base::PoisonGuard guard = lock_operation_for_close(connection.frame());
  if (connection.closed()) return {};
  // The rollback needs the runtime connection, so it must come before the close. If it fails, the
  // function returns with the Connection still open, and the close can be repeated.
  QV_TRY(rollback_abandoned_transaction(connection.frame(), connection.target()));
  auto closed = connection.target().close();
  if (!closed) return mapped(std::move(closed));
  // Set only once the runtime has closed the connection. From then on the check at the top returns
  // early, so release_database_connection below is not reached a second time.
  connection.frame().closed.store(true, std::memory_order_release);
  release_database_connection(connection);
  return {};
}

// A failed read counts as closed if the flag is set or the target's connection is already 0, which
// covers a close that has dropped the runtime connection but not yet stored the flag. A failure on
// a Connection still open is returned as it is.
SdkResult<ConnectionStatus> connection_status(Connection& connection) {
  if (connection.closed()) return closed_connection_status();
  SdkResult<ConnectionStatus> status = read_open_status(connection);
  // A close that overtook the reads: the Connection is closed, not failing.
  if (!status && (connection.closed() || connection.target().connection() == 0)) return closed_connection_status();
  return status;
}

}  // namespace quorvel::sdk

// The operations of an explicit Connection (a further runtime connection on a
// Database's session, made by database_connect) and of a Transaction bound to it:
// queries and executes under the rules of query_execute.h, statement inspection,
// the transaction statements, checkpoint, close, status, and the release of a
// Transaction.
//
// Every operation except status and transaction release runs in the Connection's
// operation frame (sdk_objects.h): the operation lock, the closed check
// (connection_closed "connection is closed"), the rollback of what a released
// Transaction left open, the pending busy timeout, then the body on the
// Connection's explicit-connection target. Runtime failures are mapped
// (error_mapping.h); a failure leaves the Connection open with its pending flags.
//
// Threads: any application thread. Framed operations on one Connection are
// serialised by its operation lock, including their runtime calls; operations on
// different Connections run in parallel. connection_status takes no lock: the
// flags it reads are atomics, and a close that overtakes it makes it answer as
// for a closed Connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sdk/query_execute.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"
#include "sdk/sdk_rows.h"
#include "sdk/sql_classification_rules.h"
#include "sdk/statement_target.h"

namespace quorvel::sdk {

// How a Transaction begins. The Application ABI numbers the modes 1 to 3 and
// hands the SDK the mode minus 1 (transaction_mode_from_abi).
enum class TransactionMode : std::uint8_t {
  Deferred = 0,
  Immediate = 1,
  Exclusive = 2,
};

// The SDK mode of an Application ABI mode (1 deferred, 2 immediate, 3
// exclusive); nothing for any other value. The one conversion between the two
// numberings.
std::optional<TransactionMode> transaction_mode_from_abi(std::uint32_t abi_mode);

// "BEGIN DEFERRED", "BEGIN IMMEDIATE" or "BEGIN EXCLUSIVE".
std::string_view begin_transaction_sql(TransactionMode mode);
// The result of running a BEGIN, with a lost answer (kResultLostAfterStatement)
// reported as the out-of-memory failure it is: the begin failed, and the
// transaction it opened without a handle is rolled back as abandoned.
SdkResult<void> out_of_memory_for_lost_begin(SdkResult<void> begun);

// The failure of a COMMIT as the transaction's: one that says the statement was
// committed (its result lost, kResultLostAfterStatement, or the runtime's
// "statement was committed but ..." texts) says instead that the transaction was
// committed, so that the caller does not run it again (kResultLostAfterCommit,
// "transaction was committed but ..."); any other failure is left as it is.
RuntimeCallError commit_statement_error(RuntimeCallError error);
// The result of a COMMIT run on a target: its rows dropped, its failure told by
// commit_statement_error and then mapped.
SdkResult<void> commit_statement_result(RuntimeCallResult<DecodedRows> committed);
// Whether an error says that the transaction was committed all the same.
bool says_transaction_committed(const SdkError& error);

struct ConnectionStatus {
  std::optional<ConnectionCheckpointStatus> checkpoint;  // absent when the runtime reports none
  std::optional<ConnectionPrefetchStatus> prefetch;      // absent when prefetch is off
  bool in_transaction = false;
  bool closed = false;
  bool operator==(const ConnectionStatus&) const = default;
};

// ---- Statements ----

// query_core with the Connection's target, maximum_rows, analytical engine path
// and session. The Transaction form is the same operation.
SdkResult<SdkRows> connection_query(Connection& connection, std::string_view sql, SdkBindings bindings,
                                    QueryEngine engine);
SdkResult<SdkRows> connection_transaction_query(Connection& connection, std::string_view sql, SdkBindings bindings,
                                                QueryEngine engine);

// execute_core on the Connection's target.
SdkResult<ExecuteOutcome> connection_execute(Connection& connection, std::string_view sql,
                                             const SdkBindings& bindings);
SdkResult<ExecuteOutcome> connection_transaction_execute(Connection& connection, std::string_view sql,
                                                         const SdkBindings& bindings);

// The statement rule sets of sql_classification_rules.h on the Connection.
SdkResult<ClassifiedInfo> connection_statement_info(Connection& connection, std::string_view sql);
SdkResult<bool> connection_statement_kind(Connection& connection, std::string_view sql);
SdkResult<ClassifiedMetadata> connection_statement_metadata(Connection& connection, std::string_view sql);
SdkResult<ClassifiedAdmission> connection_statement_admission(Connection& connection, std::string_view sql);

// ---- Transactions ----

// Runs "BEGIN <mode>", "COMMIT" or "ROLLBACK" with no bindings; rows are dropped.
SdkResult<void> connection_begin_transaction(Connection& connection, TransactionMode mode);
SdkResult<void> connection_commit_transaction(Connection& connection);
SdkResult<void> connection_rollback_transaction(Connection& connection);

// Whether SQLite is inside a transaction on the Connection. True without a
// runtime call while a released Transaction's rollback is pending (even on a
// closed Connection); otherwise connection_closed once closed. Applies neither the
// pending rollback nor the busy timeout.
SdkResult<bool> connection_transaction_state(Connection& connection);

// Marks the rollback of a released Transaction as pending (also on a closed
// Connection); the next framed operation rolls back whatever is still open.
SdkResult<void> connection_transaction_release(Connection& connection);

// ---- Connection ----

// A truncating WAL checkpoint of the Connection's database, as SQLite reported it.
SdkResult<ConnectionCheckpoint> connection_checkpoint(Connection& connection);

// Rolls back what a released Transaction left open, then closes and releases the
// runtime connection and marks the Connection closed; a failure of either leaves
// it open. Closing a closed Connection succeeds without effect. The pending busy
// timeout is not applied.
SdkResult<void> connection_close(Connection& connection);

// Checkpoint and prefetch status and transaction state, without the operation
// lock. A closed Connection: nothing but closed true.
SdkResult<ConnectionStatus> connection_status(Connection& connection);

}  // namespace quorvel::sdk

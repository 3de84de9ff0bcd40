// The operations of a Database other than synchronisation and conflict
// resolution: query and execute under the rules of query_execute.h, statement
// inspection, transactions on the session's default connection, explicit
// Connections, the sync policy, clearing quarantine records, status and close.
//
// The frame of every operation (unless its comment says otherwise):
//   1. the Database's operation lock ("quorvel operation lock is poisoned" once an
//      operation panicked while holding it);
//   2. the closed check (database_closed "database is closed"), then the rollback
//      of what a released Transaction left open, then the pending busy timeout,
//      all on the session's default connection (acquire_database_target);
//   3. the body on that target, runtime failures mapped (error_mapping.h);
//   4. the lock released on every way out.
// A failure leaves the Database as it was: a failed rollback keeps its flag set
// and a refused busy timeout stays pending, so the next operation tries again.
//
// Threads: any application thread; the operation lock serialises the operations
// of one Database, so its default connection runs one statement at a time.
// database_status takes no lock of its own (the status export calls it under the
// Application ABI's entry lock alone; set_sync_policy and close call it under the
// operation lock). The automatic-sync driver runs on its own thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "sdk/connection_ops.h"
#include "sdk/decode_status.h"
#include "sdk/query_execute.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"
#include "sdk/session_calls.h"
#include "sdk/sql_classification_rules.h"

namespace quorvel::sdk {

// A Database's status as the application sees it.
struct DatabaseStatus {
  std::optional<std::uint64_t> next_sync_delay_ms;  // from the automatic-sync status
  // The automatic-sync state in lower case: "manual", "unbound", "scheduled",
  // "synchronizing", "idle", "backoff", "conflict", "failed" or "closed".
  std::string_view sync_state = "closed";
  std::uint64_t pending_commit_count = 0;  // local commits waiting in the outbox
  std::uint64_t resident_piece_bytes = 0;  // 65,536 per resident piece
  std::uint64_t local_budget_bytes = 0;
  std::uint64_t connection_count = 0;      // the runtime session's open connections
  std::optional<Revision> base_revision;   // the revision the local branch stands on
  std::optional<Revision> conflict_revision;
  bool closed = false;
  bool operator==(const DatabaseStatus&) const = default;
};

// The lower-case name of an automatic-sync state.
std::string_view auto_sync_state_name(AutoSyncState state);

// The status of an open Database from its runtime status.
DatabaseStatus open_database_status(const DatabaseRuntimeStatus& status);
// The status of a closed Database from what its close captured (zeros and
// absences when nothing was captured): state "closed", no next delay, connection
// count 0, closed true.
DatabaseStatus closed_database_status(const std::optional<DatabaseRuntimeStatus>& captured);

// ---- Statements ----

// query_core with the Database's default connection, maximum_rows, analytical
// engine path and session. The Transaction form is the same operation.
SdkResult<SdkRows> database_query(Database& database, std::string_view sql, SdkBindings bindings,
                                  QueryEngine engine);
SdkResult<SdkRows> database_transaction_query(Database& database, std::string_view sql, SdkBindings bindings,
                                              QueryEngine engine);

// execute_core on the Database's default connection.
SdkResult<ExecuteOutcome> database_execute(Database& database, std::string_view sql, const SdkBindings& bindings);
SdkResult<ExecuteOutcome> database_transaction_execute(Database& database, std::string_view sql,
                                                       const SdkBindings& bindings);

// The statement rule sets of sql_classification_rules.h on the default
// connection. No Application ABI export runs database_statement_admission; it is
// the Database's counterpart of connection_statement_admission.
SdkResult<ClassifiedInfo> database_statement_info(Database& database, std::string_view sql);
SdkResult<bool> database_statement_kind(Database& database, std::string_view sql);
SdkResult<ClassifiedMetadata> database_statement_metadata(Database& database, std::string_view sql);
SdkResult<ClassifiedAdmission> database_statement_admission(Database& database, std::string_view sql);

// ---- Transactions on the default connection ----

SdkResult<void> database_begin_transaction(Database& database, TransactionMode mode);
SdkResult<void> database_commit_transaction(Database& database);
SdkResult<void> database_rollback_transaction(Database& database);

// True without a runtime call while a released Transaction's rollback is
// pending; otherwise database_closed once closed, else the session's transaction
// state. Neither rollback nor busy timeout happen here.
SdkResult<bool> database_transaction_state(Database& database);

// Marks the rollback of a released Transaction as pending; nothing else.
SdkResult<void> database_transaction_release(Database& database);

// ---- Connections ----

// The bounds every ConnectionOptions must keep: invalid_argument "connection
// timeout or result limit is outside the supported bounds" for a timeout above
// 86,400,000 ms or maximum_rows 0.
SdkResult<void> check_connection_options(const ConnectionOptions& options);

// Opens a further runtime connection on the Database's session with the options'
// checkpoint policy (not on a rollback-v1 session, where SQLite has no WAL to
// checkpoint) and, for a Database bound to a Remote with automatic prefetch, a
// prefetch request of the options' target and budget. The options are checked
// first, without the lock and even on a closed Database. The new Connection has
// its busy timeout pending and shares the Database's analytical engine path; it
// counts as open on the Database until connection_close succeeds or the
// Connection is dropped.
SdkResult<std::shared_ptr<Connection>> database_connect(Database& database, const ConnectionOptions& options);

// Explicit Connections of this Database that are open (made by
// database_connect, neither closed nor dropped).
std::uint64_t database_open_connection_count(const Database& database);

// ---- Sync policy, quarantine ----

// Lock and closed check only. clear_quarantines on the session: the number of
// records cleared.
SdkResult<std::uint64_t> database_clear_quarantine_records(Database& database);

// Lock and closed check only. Installs the policy (set_sync_policy: the timers
// are checked, the automatic-sync driver is started, woken or retired to match),
// then returns database_status.
SdkResult<DatabaseStatus> database_set_sync_policy(Database& database, const SdkSyncPolicy& policy);

// ---- Status and close ----

// Open: the session's combined status. Closed: the status captured at close.
SdkResult<DatabaseStatus> database_status(Database& database);

// Refuses while explicit Connections are open (invalid_state "database still has
// open connections", "Close every explicit Connection before closing the
// Database."). Rolls back what a released Transaction left open, captures the
// status, closes the runtime session (retiring its automatic-sync driver first)
// and gives back the Remote borrow. A failure leaves the Database open; closing a
// closed Database succeeds without effect.
SdkResult<void> database_close(Database& database);

}  // namespace quorvel::sdk

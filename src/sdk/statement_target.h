// StatementTarget: the eight statement operations through which the SDK core runs,
// inspects and times out SQL, over either a session's default connection
// (SessionStatementTarget) or an explicit runtime connection opened on a session
// (ConnectionStatementTarget). The query, execute, classification and transaction
// rules are written once against this interface.
//
// Every operation follows the runtime client's call convention (runtime_client.h):
// bindings are encoded first; every operation but transaction_state enters the
// session's bucket adapter call nesting; a session handle of 0 is refused with
// "quorvel Runtime session is closed" and then, on a connection target, a
// connection handle of 0 with "quorvel Runtime connection is closed"; the export
// is called and its answer checked; every buffer it returns is given back before
// anything in the answer is refused. A successful execute, execute_mutation or
// busy-timeout change wakes the session's automatic-sync driver; a failed wake
// does not change the operation's result, since the statement has already run
// (the driver is woken again at the next change).
//
// Ownership: targets are shared by reference count. A session target holds its
// session holder; a connection target holds the session holder and owns its
// runtime connection handle: its close() (or its last reference) closes and
// releases the connection, after which every operation fails with
// "quorvel Runtime connection is closed" without calling the runtime.
//
// Threads: any thread may call; the owning SDK object's operation lock serialises
// the operations of one target. The connection handle is an atomic so that status
// reads may look at it without that lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/byte_block.h"
#include "sdk/decode_rows.h"
#include "sdk/runtime_client.h"

namespace quorvel::sdk {

// The failure of a statement that ran but whose result could not be built for
// want of memory: its change stands, so the caller must not run it again.
inline constexpr std::string_view kResultLostAfterStatement =
    "statement was executed (committed, or kept in the open transaction) but its result could not be returned: "
    "out of memory";
// The same failure of a transaction's COMMIT: the transaction is committed.
inline constexpr std::string_view kResultLostAfterCommit =
    "transaction was committed but its result could not be returned: out of memory";

// Wakes the session's automatic-sync driver, if one is installed in the holder's
// slot (defined with the session calls). The targets call it after every
// successful execute, execute_mutation and busy-timeout change and drop its error.
RuntimeCallResult<void> wake_auto_sync_driver(SessionHolder& holder);

// What the runtime says about a PRAGMA statement: its name (without schema) and
// whether the statement gives the pragma a value.
struct StatementPragma {
  std::string name;
  bool has_value = false;

  bool operator==(const StatementPragma&) const = default;
};

struct StatementInfo {
  bool read_only = false;            // SQLite's read-only flag of the statement
  std::uint32_t parameter_count = 0;
};

struct MutationResult {
  DecodedRows rows;                  // rows the statement returned (RETURNING)
  std::uint64_t changes = 0;
  bool has_last_insert_rowid = false;
  std::int64_t last_insert_rowid = 0;
};

struct StatementMetadata {
  std::uint32_t parameter_count = 0;
  bool read_only = false;            // SQLite's read-only flag of the statement
  DecodedRows columns;               // the result column names, no rows
};

class StatementTarget {
 public:
  virtual ~StatementTarget() = default;

  virtual RuntimeCallResult<void> initialize_busy_timeout(std::uint64_t timeout_ms) = 0;
  // True while the connection is inside an SQLite transaction.
  virtual RuntimeCallResult<bool> transaction_state() = 0;
  virtual RuntimeCallResult<DecodedRows> execute(std::string_view sql, const SdkBindings& bindings) = 0;
  virtual RuntimeCallResult<MutationResult> execute_mutation(std::string_view sql,
                                                             const SdkBindings& bindings) = 0;
  virtual RuntimeCallResult<bool> statement_readonly(std::string_view sql) = 0;
  virtual RuntimeCallResult<StatementInfo> statement_info(std::string_view sql) = 0;
  // nullopt when the statement is no pragma.
  virtual RuntimeCallResult<std::optional<StatementPragma>> statement_pragma(std::string_view sql) = 0;
  virtual RuntimeCallResult<StatementMetadata> statement_metadata(std::string_view sql) = 0;
};

// The exports of one kind of target, with one signature per operation whatever
// the export's own pointer types (sql as text, bindings as bytes; an empty one is
// passed as a null pointer). The two tables below call the Runtime ABI; a test may
// build a table of its own to answer as a faulty runtime would.
struct StatementExports {
  std::uint32_t (*initialize_busy_timeout)(std::uint64_t handle, std::uint64_t timeout_ms, ErrorV1* error);
  std::uint32_t (*transaction_state)(std::uint64_t handle, std::uint32_t* state, ErrorV1* error);
  std::uint32_t (*execute)(std::uint64_t handle, std::string_view sql, base::ByteView bindings,
                           RuntimeBuffer* rows, ErrorV1* error);
  std::uint32_t (*execute_mutation)(std::uint64_t handle, std::string_view sql, base::ByteView bindings,
                                    RuntimeBuffer* rows, std::uint64_t* changes, std::uint32_t* has_last_insert,
                                    std::int64_t* last_insert_rowid, ErrorV1* error);
  std::uint32_t (*statement_readonly)(std::uint64_t handle, std::string_view sql, std::uint32_t* read_only,
                                      ErrorV1* error);
  std::uint32_t (*statement_info)(std::uint64_t handle, std::string_view sql, std::uint32_t* read_only,
                                  std::uint32_t* parameter_count, ErrorV1* error);
  std::uint32_t (*statement_pragma)(std::uint64_t handle, std::string_view sql, std::uint32_t* is_pragma,
                                    RuntimeBuffer* name, std::uint32_t* has_value, ErrorV1* error);
  std::uint32_t (*statement_metadata)(std::uint64_t handle, std::string_view sql, std::uint32_t* read_only,
                                      std::uint32_t* parameter_count, RuntimeBuffer* columns, ErrorV1* error);
  // `execute` with the rows handed over as their block rather than registered as
  // a runtime buffer, which the SDK would copy out and release at once; the same
  // checks, refusals and error record. Null where the table has no such call;
  // execute then goes through `execute`.
  std::uint32_t (*execute_to_block)(std::uint64_t handle, std::string_view sql, base::ByteView bindings,
                                    base::ByteBlock* rows, ErrorV1* error) = nullptr;
};

// quorvel_runtime_session_* on the session handle, and quorvel_runtime_connection_*
// on the connection handle.
const StatementExports& session_statement_exports();
const StatementExports& connection_statement_exports();

// Runs the shared body of the eight operations over one exports table; the two
// targets differ only in the table and in the handle they pass.
class RuntimeStatementTarget : public StatementTarget {
 public:
  RuntimeCallResult<void> initialize_busy_timeout(std::uint64_t timeout_ms) override;
  RuntimeCallResult<bool> transaction_state() override;
  RuntimeCallResult<DecodedRows> execute(std::string_view sql, const SdkBindings& bindings) override;
  RuntimeCallResult<MutationResult> execute_mutation(std::string_view sql, const SdkBindings& bindings) override;
  RuntimeCallResult<bool> statement_readonly(std::string_view sql) override;
  RuntimeCallResult<StatementInfo> statement_info(std::string_view sql) override;
  RuntimeCallResult<std::optional<StatementPragma>> statement_pragma(std::string_view sql) override;
  RuntimeCallResult<StatementMetadata> statement_metadata(std::string_view sql) override;

  const std::shared_ptr<SessionHolder>& session() const { return session_; }

 protected:
  RuntimeStatementTarget(std::shared_ptr<SessionHolder> session, const StatementExports& exports);

  // The handle the exports take, after the zero-handle refusals of the target.
  virtual RuntimeCallResult<std::uint64_t> call_handle() const = 0;

 private:
  std::shared_ptr<SessionHolder> session_;
  const StatementExports& exports_;
};

// The operations on a session's default connection.
class SessionStatementTarget final : public RuntimeStatementTarget {
 public:
  explicit SessionStatementTarget(std::shared_ptr<SessionHolder> session);

 private:
  RuntimeCallResult<std::uint64_t> call_handle() const override;
};

// The result of a truncating WAL checkpoint, as SQLite reported it.
struct ConnectionCheckpoint {
  std::uint32_t wal_frames = 0;
  std::uint32_t checkpointed_frames = 0;

  bool operator==(const ConnectionCheckpoint&) const = default;
};

// A connection's checkpoint policy state; the eleven counters are the runtime's,
// in the order of CheckpointStatusV1.
struct ConnectionCheckpointStatus {
  bool due = false;
  bool soft_scheduled = false;
  std::array<std::uint64_t, 11> values{};

  bool operator==(const ConnectionCheckpointStatus&) const = default;
};

// A connection's prefetch coordinator state (0 to 8) and its 22 counters, in the
// order of PrefetchStatusV1.
struct ConnectionPrefetchStatus {
  std::uint32_t background_state = 0;
  std::array<std::uint64_t, 22> counters{};

  bool operator==(const ConnectionPrefetchStatus&) const = default;
};

// The operations on an explicit runtime connection, plus the connection-only
// calls that Connection operations use directly.
class ConnectionStatementTarget final : public RuntimeStatementTarget {
 public:
  // Takes over `connection`, a handle quorvel_runtime_session_connect_v1 returned
  // on the holder's session.
  ConnectionStatementTarget(std::shared_ptr<SessionHolder> session, std::uint64_t connection);
  ConnectionStatementTarget(const ConnectionStatementTarget&) = delete;
  ConnectionStatementTarget& operator=(const ConnectionStatementTarget&) = delete;
  // Closes and releases the connection when its handle is not 0; failures dropped.
  ~ConnectionStatementTarget() override;

  // The runtime connection handle; 0 once closed and released.
  std::uint64_t connection() const { return connection_.load(std::memory_order_acquire); }

  // A truncating WAL checkpoint of the connection's database.
  RuntimeCallResult<ConnectionCheckpoint> checkpoint_connection();
  // nullopt when the connection has no checkpoint status. Refusals: "quorvel
  // Runtime returned an invalid checkpoint availability flag", "quorvel Runtime
  // returned an invalid checkpoint status flag".
  RuntimeCallResult<std::optional<ConnectionCheckpointStatus>> read_checkpoint_status();
  // nullopt when prefetch is off. Refusals: "quorvel Runtime returned an invalid
  // prefetch enabled flag", "quorvel Runtime returned an invalid prefetch
  // background state".
  RuntimeCallResult<std::optional<ConnectionPrefetchStatus>> read_prefetch_status();

  // close_runtime_connection: closes, then always releases; the handle becomes 0
  // when the release succeeded. A second close is a no-op.
  RuntimeCallResult<void> close();

 private:
  RuntimeCallResult<std::uint64_t> call_handle() const override;

  std::atomic<std::uint64_t> connection_;
};

}  // namespace quorvel::sdk

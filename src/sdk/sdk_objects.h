// The SDK core's application objects: Database, Connection, Snapshot and Remote,
// what each holds, and the discipline every operation on them follows. (A
// Transaction is no object of the SDK core: the Application ABI binds it to a
// Connection or a Database, whose operations it runs.)
//
// The operation frame (OperationFrame) of an object is its operation lock, its
// closed flag, its rollback-pending flag and its pending busy timeout. Every
// operation that uses the object's runtime state holds the operation lock from its
// first step to its last, across all its runtime calls, in this order:
//   1. lock_operation (a lock poisoned by a panic fails every later operation);
//   2. the closed check (the object's closed error);
//   3. rollback_abandoned_transaction (what a released Transaction left open);
//   4. apply_pending_busy_timeout;
//   5. the operation's body;
//   6. release of the lock, on every way out.
// enter_operation runs steps 1 to 4 and hands back the held lock.
//
// Ownership: runtime handles live in the shared holders of the runtime client
// (runtime_client.h). A Database or Snapshot holds its session (through its
// statement target) and a reference to its Remote's exchange holder; a Connection
// holds its runtime connection through its target. Dropping an object drops those
// references: the last reference of a session closes and releases it, the last of
// an exchange closes and releases the exchange (after the sessions that read from
// it, which is why a session is always dropped before its exchange).
//
// Threads: application threads may call operations on one object concurrently; the
// operation lock serialises them. The flags are atomics so that status reads and
// the transaction-state shortcut may look at them without the lock; they change
// only under it. The references a close drops are behind a small mutex of their
// own, taken only to copy or reset them, never across a runtime call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "sdk/exchange_calls.h"
#include "sdk/runtime_client.h"
#include "sdk/sdk_error.h"
#include "sdk/session_calls.h"
#include "sdk/statement_target.h"

namespace quorvel::sdk {

inline constexpr std::string_view kOperationLockPoisoned = "quorvel operation lock is poisoned";

// The options of one SQLite connection: its busy timeout, its result limit, its
// checkpoint policy and, for connections reading from a Remote, its prefetching.
struct ConnectionOptions {
  std::uint64_t busy_timeout_ms = 5000;  // at most 86,400,000
  std::uint64_t maximum_rows = 1'000'000;
  CheckpointPolicy checkpoint;
  bool automatic_prefetch = true;
  std::uint64_t prefetch_target_bytes = 0;
  std::uint64_t prefetch_memory_budget_bytes = 64ull << 20;
  bool operator==(const ConnectionOptions&) const = default;
};

// The analytical engine's library path as the open options gave it and as it was
// resolved; shared by a Database and the Connections opened on it.
struct AnalyticalEnginePath {
  std::string given;
  std::string resolved;
};

// A mutex that guards nothing but the right to run an operation on one object.
class OperationLock {
 public:
  OperationLock() = default;
  OperationLock(const OperationLock&) = delete;
  OperationLock& operator=(const OperationLock&) = delete;

  // internal_failure "quorvel operation lock is poisoned" once an operation
  // panicked while holding it; the lock is not held then.
  SdkResult<base::PoisonGuard> lock();
  // The lock whether poisoned or not: the closes, which must always run.
  base::PoisonGuard lock_ignoring_poison() { return mutex_.lock_ignoring_poison(); }

 private:
  base::PoisonableMutex mutex_{"quorvel operation"};
};

// A busy timeout still to be applied to the object's runtime connection. Its mutex
// is taken only while the operation lock is held.
class PendingBusyTimeout {
 public:
  explicit PendingBusyTimeout(std::optional<std::uint64_t> timeout_ms = std::nullopt) : value_(timeout_ms) {}
  PendingBusyTimeout(const PendingBusyTimeout&) = delete;
  PendingBusyTimeout& operator=(const PendingBusyTimeout&) = delete;

  std::optional<std::uint64_t> pending() const;
  // With a timeout pending, calls the target's initialize_busy_timeout with it and
  // clears it on success; a runtime failure is mapped and the timeout stays.
  SdkResult<void> apply(StatementTarget& target);

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> value_;  // guarded by mutex_
};

class OperationFrame {
 public:
  explicit OperationFrame(std::optional<std::uint64_t> busy_timeout_ms = std::nullopt)
      : busy_timeout(busy_timeout_ms) {}
  OperationFrame(const OperationFrame&) = delete;
  OperationFrame& operator=(const OperationFrame&) = delete;

  OperationLock lock;
  std::atomic<bool> closed{false};            // set by the object's close
  std::atomic<bool> rollback_pending{false};  // set when a Transaction was released while open
  PendingBusyTimeout busy_timeout;
};

// Step 1 of the frame; the error is an SdkError internal_failure with the
// remediation "Preserve the error details and report this failure.".
SdkResult<base::PoisonGuard> lock_operation(OperationFrame& frame);
// The operation lock for a close, poisoned or not: an object whose operation
// panicked can still be closed, so that what it holds (a directory, a Remote
// borrow) is given back.
base::PoisonGuard lock_operation_for_close(OperationFrame& frame);

// With a timeout pending, calls the target's initialize_busy_timeout with it and
// clears it on success; a runtime failure is mapped and the timeout stays pending.
SdkResult<void> apply_pending_busy_timeout(OperationFrame& frame, StatementTarget& target);

// With the rollback-pending flag set, asks the target's transaction state and, when
// a transaction is open, executes "ROLLBACK" (its rows dropped); then clears the
// flag. A failure is mapped and leaves the flag set.
SdkResult<void> rollback_abandoned_transaction(OperationFrame& frame, StatementTarget& target);

// Steps 1 to 4 of the frame: the held operation lock, or the first failure (the
// lock is released then).
SdkResult<base::PoisonGuard> enter_operation(OperationFrame& frame, StatementTarget& target,
                                             SdkError (*closed_error)());

// What releasing a Transaction that was still open does to its Connection or
// Database: under the operation lock, sets the rollback-pending flag.
SdkResult<void> mark_rollback_pending(OperationFrame& frame);

// ---- Database ----

enum class DatabaseSessionState : std::uint8_t { Local, RemoteBound, Closed };

class Database {
 public:
  // `remote_exchange` is the Remote's exchange holder for a Database bound to a
  // Remote, null for a local one.
  Database(std::shared_ptr<SessionHolder> session, std::shared_ptr<ExchangeHolder> remote_exchange,
           std::shared_ptr<const AnalyticalEnginePath> analytical_engine, ConnectionOptions connection_options);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  OperationFrame& frame() { return frame_; }
  DatabaseSessionState session_state() const { return state_.load(std::memory_order_acquire); }
  bool closed() const { return frame_.closed.load(std::memory_order_acquire); }

  // The session default connection; null once closed.
  std::shared_ptr<SessionStatementTarget> target() const;
  // The runtime session; null once closed.
  std::shared_ptr<SessionHolder> session() const;
  // The Remote's exchange holder; null for a local Database and once closed.
  std::shared_ptr<ExchangeHolder> remote_exchange() const;

  const std::shared_ptr<const AnalyticalEnginePath>& analytical_engine() const { return analytical_engine_; }
  const ConnectionOptions& connection_options() const { return connection_options_; }

  // The status captured when the Database closed (none when it could not be read).
  std::optional<DatabaseRuntimeStatus> last_status() const;

  // The end of a successful close, under the operation lock: keeps the captured
  // status, drops the session (through the target) and then the Remote's exchange
  // reference, and marks the Database closed.
  void finish_close(std::optional<DatabaseRuntimeStatus> captured);

 private:
  std::shared_ptr<const AnalyticalEnginePath> analytical_engine_;
  const ConnectionOptions connection_options_;
  OperationFrame frame_;
  std::atomic<DatabaseSessionState> state_;

  mutable std::mutex references_mutex_;
  // Declared before the target so that the session goes first when both go.
  std::shared_ptr<ExchangeHolder> remote_exchange_;        // guarded by references_mutex_
  std::shared_ptr<SessionStatementTarget> target_;         // guarded by references_mutex_
  std::optional<DatabaseRuntimeStatus> last_status_;       // guarded by references_mutex_
};

// ---- Connection ----

class Connection {
 public:
  Connection(std::shared_ptr<ConnectionStatementTarget> target, const ConnectionOptions& options,
             std::shared_ptr<const AnalyticalEnginePath> analytical_engine);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  OperationFrame& frame() { return frame_; }
  bool closed() const { return frame_.closed.load(std::memory_order_acquire); }
  // The explicit-connection target: the session access and the runtime connection.
  ConnectionStatementTarget& target() const { return *target_; }
  const std::shared_ptr<SessionHolder>& session() const { return target_->session(); }
  // The runtime session the connection was opened on (for analytical queries).
  std::uint64_t runtime_session() const { return runtime_session_; }
  std::uint64_t maximum_rows() const { return maximum_rows_; }
  const ConnectionOptions& options() const { return options_; }
  const std::shared_ptr<const AnalyticalEnginePath>& analytical_engine() const { return analytical_engine_; }

 private:
  const std::shared_ptr<ConnectionStatementTarget> target_;
  const ConnectionOptions options_;
  const std::uint64_t maximum_rows_;
  const std::uint64_t runtime_session_;
  const std::shared_ptr<const AnalyticalEnginePath> analytical_engine_;
  OperationFrame frame_;
};

// ---- Snapshot ----

// The local directory of a Snapshot, with its device and inode: one its open created
// (created true) or found there (created false).
struct SnapshotDirectoryGuard {
  bool created = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string path;
};

class Snapshot {
 public:
  Snapshot(std::optional<SnapshotDirectoryGuard> directory, std::shared_ptr<SessionHolder> session,
           std::shared_ptr<ExchangeHolder> remote_exchange, Revision revision, std::uint64_t maximum_rows,
           std::shared_ptr<const AnalyticalEnginePath> analytical_engine);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  OperationFrame& frame() { return frame_; }
  bool closed() const { return frame_.closed.load(std::memory_order_acquire); }
  std::shared_ptr<SessionStatementTarget> target() const;
  std::shared_ptr<SessionHolder> session() const;
  std::shared_ptr<ExchangeHolder> remote_exchange() const;
  const std::optional<SnapshotDirectoryGuard>& directory() const { return directory_; }
  const Revision& revision() const { return revision_; }
  std::uint64_t maximum_rows() const { return maximum_rows_; }
  const std::shared_ptr<const AnalyticalEnginePath>& analytical_engine() const { return analytical_engine_; }

  // The end of a successful close, under the operation lock: drops the session and
  // then the Remote's exchange reference, and marks the Snapshot closed. The local
  // directory is kept.
  void finish_close();

 private:
  const std::optional<SnapshotDirectoryGuard> directory_;
  const Revision revision_;
  const std::uint64_t maximum_rows_;
  const std::shared_ptr<const AnalyticalEnginePath> analytical_engine_;
  OperationFrame frame_;

  mutable std::mutex references_mutex_;
  std::shared_ptr<ExchangeHolder> remote_exchange_;   // guarded by references_mutex_
  std::shared_ptr<SessionStatementTarget> target_;    // guarded by references_mutex_
};

// ---- Remote ----

// A bucket opened as a runtime exchange. It has no operation lock of its own (the
// Application ABI serialises calls on one Remote); its closed flag is an atomic.
class Remote {
 public:
  Remote(std::shared_ptr<ExchangeHolder> exchange, RemoteSettings options)
      : exchange_(std::move(exchange)), options_(std::move(options)) {}
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  const std::shared_ptr<ExchangeHolder>& exchange() const { return exchange_; }
  const RemoteSettings& options() const { return options_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void mark_closed() { closed_.store(true, std::memory_order_release); }

  // A reference for a Database or Snapshot opened on this Remote, or remote_closed
  // ("remote is closed", "Open a new Remote and retry.").
  SdkResult<std::shared_ptr<ExchangeHolder>> borrow_exchange() const;

 private:
  const std::shared_ptr<ExchangeHolder> exchange_;
  const RemoteSettings options_;
  std::atomic<bool> closed_{false};
};

}  // namespace quorvel::sdk

// The registry entries of the Application ABI's lockable objects (Database,
// Connection, Transaction, Snapshot, Remote), the entry lock, and the checks and
// counters that the exports run on locked entries.
//
// A GuardedEntry<Fields> keeps all of one object's fields behind one poisonable
// mutex named after its kind ("database", "connection", "transaction", "snapshot",
// "remote"). The fields are reachable only through a LockedEntry, which holds the
// mutex and a shared reference to the entry. Entries are shared by reference
// count: the registry holds one reference, each export that looked the handle up
// holds another for its call, and an entry that refers to another one (a Database
// or Snapshot to its Remote, a Connection to its Database, a Transaction to its
// owner) holds one more. An entry thus outlives its removal from the registry
// while something still refers to it; its released flag tells such holders that
// its handle is dead.
//
// Each export holds an entry's lock for its whole call, SDK operation included, so
// calls on one object never overlap and calls on different objects run in
// parallel. The one exception is the Database close, which joins the Database's
// automatic-sync thread: it marks the entry closing, lets the lock go for the SDK
// close (the sync observer on that thread may call the Database's exports, which
// are refused while the mark stands) and locks it again to finish. A lock dropped while its thread unwinds from a panic poisons the
// mutex; every later lock_entry on it fails with "<lock name> lock is poisoned".
//
// Lock order, outermost first: a registry lock before an entry lock (only the
// release exports hold both); a Transaction entry before its owner's entry; a
// Connection entry before its Database entry; a Database or Snapshot entry before
// its Remote entry; two Remote entries in ascending handle order; an entry lock
// before the SDK object's operation lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "base/mutex.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"

namespace quorvel::application_abi {

template <class Fields>
class LockedEntry;

template <class Fields>
class GuardedEntry {
 public:
  explicit GuardedEntry(Fields fields) : mutex_(Fields::kKind), fields_(std::move(fields)) {}
  GuardedEntry(const GuardedEntry&) = delete;
  GuardedEntry& operator=(const GuardedEntry&) = delete;

  // The entry mutex, for tests that look at its poisoning.
  const base::PoisonableMutex& mutex_for_testing() const { return mutex_; }

 private:
  friend class LockedEntry<Fields>;
  base::PoisonableMutex mutex_;
  Fields fields_;  // guarded by mutex_
};

// One entry, locked: the fields through -> and *, and the entry reference that
// keeps them alive. The lock is released before the reference goes.
template <class Fields>
class LockedEntry {
 public:
  // Takes the entry's mutex. Poisoned: internal_failure "<lock_name> lock is
  // poisoned", the mutex released again. The lock name is the kind unless the
  // export names the entry's role ("source remote", "target remote").
  static sdk::SdkResult<LockedEntry> lock(std::shared_ptr<GuardedEntry<Fields>> entry, std::string_view lock_name);
  static sdk::SdkResult<LockedEntry> lock(std::shared_ptr<GuardedEntry<Fields>> entry) {
    return lock(std::move(entry), Fields::kKind);
  }
  // Takes the entry's mutex whether poisoned or not: the close and release
  // exports, which must always be able to give an object back.
  static LockedEntry lock_ignoring_poison(std::shared_ptr<GuardedEntry<Fields>> entry) {
    base::PoisonGuard guard = entry->mutex_.lock_ignoring_poison();
    return LockedEntry(std::move(entry), std::move(guard));
  }

  LockedEntry(LockedEntry&&) noexcept = default;
  LockedEntry& operator=(LockedEntry&&) = delete;

  Fields* operator->() const { return &entry_->fields_; }
  Fields& operator*() const { return entry_->fields_; }
  const std::shared_ptr<GuardedEntry<Fields>>& entry() const { return entry_; }

  // Releases the lock early; the entry reference is handed back. The object must
  // not be used afterwards.
  std::shared_ptr<GuardedEntry<Fields>> unlock() && {
    guard_.reset();
    return std::move(entry_);
  }

 private:
  LockedEntry(std::shared_ptr<GuardedEntry<Fields>> entry, base::PoisonGuard guard)
      : entry_(std::move(entry)), guard_(std::move(guard)) {}

  // Declared first so that it goes last, after the guard.
  std::shared_ptr<GuardedEntry<Fields>> entry_;
  std::optional<base::PoisonGuard> guard_;
};

sdk::SdkError poisoned_entry_lock_error(std::string_view lock_name);

template <class Fields>
sdk::SdkResult<LockedEntry<Fields>> LockedEntry<Fields>::lock(std::shared_ptr<GuardedEntry<Fields>> entry,
                                                              std::string_view lock_name) {
  auto guard = entry->mutex_.lock();
  if (!guard) return std::unexpected(poisoned_entry_lock_error(lock_name));
  return LockedEntry(std::move(entry), std::move(*guard));
}

// lock_entry of the frame: LockedEntry<Fields>::lock.
template <class Fields>
sdk::SdkResult<LockedEntry<Fields>> lock_entry(std::shared_ptr<GuardedEntry<Fields>> entry,
                                               std::string_view lock_name = Fields::kKind) {
  return LockedEntry<Fields>::lock(std::move(entry), lock_name);
}

// lock_entry for the close and release exports: poisoning is ignored.
template <class Fields>
LockedEntry<Fields> lock_entry_ignoring_poison(std::shared_ptr<GuardedEntry<Fields>> entry) {
  return LockedEntry<Fields>::lock_ignoring_poison(std::move(entry));
}

// ---- The fields of each kind ----

// Which Transaction, if any, is running on a Database or Connection. While it is
// set only the Transaction's exports may run statements on the owner.
struct ActiveTransactionSlot {
  bool active = false;
  std::uint64_t transaction = 0;

  bool names(std::uint64_t handle) const { return active && transaction == handle; }
  void set(std::uint64_t handle) {
    active = true;
    transaction = handle;
  }
  void clear() {
    active = false;
    transaction = 0;
  }
};

struct RemoteFields {
  static constexpr std::string_view kKind = "remote";
  std::shared_ptr<sdk::Remote> remote;
  std::uint64_t borrowers = 0;  // open Databases and Snapshots opened on this Remote
  bool closed = false;
  bool released = false;
};
using RemoteEntry = GuardedEntry<RemoteFields>;

struct DatabaseFields {
  static constexpr std::string_view kKind = "database";
  ActiveTransactionSlot active_transaction;
  std::shared_ptr<sdk::Database> database;
  std::shared_ptr<RemoteEntry> remote;  // the Remote borrowed at open; null for a local Database
  std::uint64_t explicit_connections = 0;
  // Set while a close runs without the entry lock (the close joins the Database's
  // automatic-sync thread, whose observer may call this Database's exports);
  // every other export is refused meanwhile ("database is closing").
  bool closing = false;
  bool closed = false;
  bool released = false;
};
using DatabaseEntry = GuardedEntry<DatabaseFields>;

struct ConnectionFields {
  static constexpr std::string_view kKind = "connection";
  ActiveTransactionSlot active_transaction;
  std::shared_ptr<sdk::Connection> connection;
  std::shared_ptr<DatabaseEntry> database;  // the Database that opened it
  bool closed = false;
  bool released = false;
};
using ConnectionEntry = GuardedEntry<ConnectionFields>;

// The owner kinds, numbered as the Transaction state machine numbers them.
enum class TransactionOwnerKind : std::uint8_t { Database = 0, Connection = 1 };

enum class TransactionState : std::uint8_t {
  Active = 0,
  Committed = 1,
  RolledBack = 2,
  Ended = 3,  // SQLite no longer holds the transaction, though no commit or rollback of it succeeded
};

using TransactionOwner = std::variant<std::shared_ptr<DatabaseEntry>, std::shared_ptr<ConnectionEntry>>;

struct TransactionFields {
  static constexpr std::string_view kKind = "transaction";
  TransactionOwner owner;
  bool released = false;
  TransactionState state = TransactionState::Active;

  TransactionOwnerKind owner_kind() const {
    return owner.index() == 0 ? TransactionOwnerKind::Database : TransactionOwnerKind::Connection;
  }
};
using TransactionEntry = GuardedEntry<TransactionFields>;

struct SnapshotFields {
  static constexpr std::string_view kKind = "snapshot";
  std::shared_ptr<sdk::Snapshot> snapshot;
  std::shared_ptr<RemoteEntry> remote;  // the Remote it was opened from
  bool closed = false;
  bool released = false;
};
using SnapshotEntry = GuardedEntry<SnapshotFields>;

// ---- Checks on a locked entry (step 7 of the export sequence) ----

// "<kind> is released", invalid_argument, "Pass a live handle and retry.".
sdk::SdkError released_error(std::string_view kind);

template <class Fields>
sdk::SdkResult<void> require_not_released(const Fields& fields, std::string_view kind = Fields::kKind) {
  if (!fields.released) return {};
  return std::unexpected(released_error(kind));
}

// The closed error of each kind: database_closed "database is closed",
// connection_closed "connection is closed", snapshot_closed "snapshot is closed",
// remote_closed "remote is closed", with the codes' remediations.
sdk::SdkResult<void> require_open(const DatabaseFields& fields);
// While a close of the Database runs: database_closed "database is closing",
// "Open the database again before using it.".
sdk::SdkResult<void> require_not_closing(const DatabaseFields& fields);
sdk::SdkResult<void> require_open(const ConnectionFields& fields);
sdk::SdkResult<void> require_open(const SnapshotFields& fields);
sdk::SdkResult<void> require_open(const RemoteFields& fields);
// The Remote's closed error under a role name: "<role> is closed" (remote_closed),
// e.g. "source remote is closed".
sdk::SdkResult<void> require_open(const RemoteFields& fields, std::string_view role);

// When the slot names a Transaction: invalid_state "<owner> has an active
// transaction" ("connection" or "database"), "Finish or release the transaction
// before this operation.".
sdk::SdkResult<void> require_no_active_transaction(const ActiveTransactionSlot& slot, std::string_view owner);

// The ownership check of a Transaction's export on its locked owner: the slot
// must name `transaction`, else internal_failure "<owner> transaction ownership
// disagrees" ("database" or "connection").
sdk::SdkResult<void> require_owned_by(const ActiveTransactionSlot& slot, std::uint64_t transaction,
                                      std::string_view owner);

// ---- Counters kept in entries ----

inline constexpr std::string_view kRemoteBorrowerOverflow = "remote borrower count overflow";
inline constexpr std::string_view kRemoteBorrowerUnderflowClosingDatabase =
    "remote borrower count underflow while closing database";
inline constexpr std::string_view kRemoteBorrowerUnderflowClosingSnapshot =
    "remote borrower count underflow while closing snapshot";
inline constexpr std::string_view kDatabaseConnectionOverflow = "database connection count overflow";
inline constexpr std::string_view kDatabaseConnectionUnderflow = "database connection count underflow";

// Raises the counter by one; at 2^64 - 1 it stays and the call fails with
// internal_failure `overflow_message`.
sdk::SdkResult<void> raise_counter(std::uint64_t& counter, std::string_view overflow_message);
// Lowers the counter by one; at 0 it stays and the call fails with
// internal_failure `underflow_message`.
sdk::SdkResult<void> lower_counter(std::uint64_t& counter, std::string_view underflow_message);

// The undo of a raise after a later step of the same call failed: locks the entry
// again and lowers the count by one; a count of 0 stays 0 and a poisoned entry
// lock leaves it as it is (the call is failing with an error of its own).
void return_remote_borrow(const std::shared_ptr<RemoteEntry>& remote);
void return_database_connection(const std::shared_ptr<DatabaseEntry>& database);

}  // namespace quorvel::application_abi

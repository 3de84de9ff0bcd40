// The seven registries of the Application ABI and the lookups, inserts and
// removals that the exports name.
//
//   registry (lock name)     kind word in messages   entry
//   "database registry"      "database"              DatabaseEntry
//   "connection registry"    "connection"            ConnectionEntry
//   "transaction registry"   "transaction"           TransactionEntry
//   "snapshot registry"      "snapshot"              SnapshotEntry
//   "remote registry"        "remote"                RemoteEntry
//   "rows registry"          "rows"                  an immutable query result
//   "string-list registry"   "string-list"           an immutable list of strings
//                            ("string list" when exhausted)
//
// All draw their handles from the one application handle counter. Zero and unknown
// handles fail with invalid_argument and "Pass a live handle and retry." (rows:
// "Pass a live rows handle and retry."; string lists: "Use the list only until its
// owning result is released."). Rows and string lists are immutable and have no
// entry lock: any number of threads may read one at a time.
//
// Registries are process-wide, created on first use and never destroyed; any
// thread. Each registry's lock is held only to insert, find or remove.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application_abi/application_registry.h"
#include "application_abi/entries.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"
#include "sdk/sdk_rows.h"

namespace quorvel::application_abi {

using StringList = std::vector<std::string>;

ApplicationRegistry<std::shared_ptr<DatabaseEntry>>& database_registry();
ApplicationRegistry<std::shared_ptr<ConnectionEntry>>& connection_registry();
ApplicationRegistry<std::shared_ptr<TransactionEntry>>& transaction_registry();
ApplicationRegistry<std::shared_ptr<SnapshotEntry>>& snapshot_registry();
ApplicationRegistry<std::shared_ptr<RemoteEntry>>& remote_registry();
ApplicationRegistry<std::shared_ptr<const sdk::SdkRows>>& rows_registry();
ApplicationRegistry<std::shared_ptr<const StringList>>& string_list_registry();

// The names of each registry, for registries that tests build on their own.
const ApplicationRegistryNames& database_registry_names();
const ApplicationRegistryNames& connection_registry_names();
const ApplicationRegistryNames& transaction_registry_names();
const ApplicationRegistryNames& snapshot_registry_names();
const ApplicationRegistryNames& remote_registry_names();
const ApplicationRegistryNames& rows_registry_names();
const ApplicationRegistryNames& string_list_registry_names();

// ---- Inserts: a fresh entry (counters 0, flags clear) under a new handle ----

// A Database entry; `remote` is the Remote entry it borrows (null for none).
sdk::SdkResult<std::uint64_t> database_registry_insert(std::shared_ptr<sdk::Database> database,
                                                       std::shared_ptr<RemoteEntry> remote);
// A Connection entry referring to the Database entry that opened it.
sdk::SdkResult<std::uint64_t> connection_registry_insert(std::shared_ptr<sdk::Connection> connection,
                                                         std::shared_ptr<DatabaseEntry> database);
// An active Transaction entry bound to its owner's entry.
sdk::SdkResult<std::uint64_t> transaction_registry_insert(TransactionOwner owner);
// A Snapshot entry referring to the Remote entry it was opened from.
sdk::SdkResult<std::uint64_t> snapshot_registry_insert(std::shared_ptr<sdk::Snapshot> snapshot,
                                                       std::shared_ptr<RemoteEntry> remote);
sdk::SdkResult<std::uint64_t> remote_registry_insert(std::shared_ptr<sdk::Remote> remote);
sdk::SdkResult<std::uint64_t> rows_registry_insert(sdk::SdkRows rows);
// An empty list is not registered: it gets handle 0, which every string-list
// operation reads as the empty list.
sdk::SdkResult<std::uint64_t> string_list_registry_insert(StringList strings);

// ---- Lookups: a shared reference for the length of the call ----

sdk::SdkResult<std::shared_ptr<DatabaseEntry>> database_registry_lookup(std::uint64_t handle);
sdk::SdkResult<std::shared_ptr<ConnectionEntry>> connection_registry_lookup(std::uint64_t handle);
sdk::SdkResult<std::shared_ptr<TransactionEntry>> transaction_registry_lookup(std::uint64_t handle);
sdk::SdkResult<std::shared_ptr<SnapshotEntry>> snapshot_registry_lookup(std::uint64_t handle);
sdk::SdkResult<std::shared_ptr<RemoteEntry>> remote_registry_lookup(std::uint64_t handle);
sdk::SdkResult<std::shared_ptr<const sdk::SdkRows>> rows_registry_lookup(std::uint64_t handle);
// The rows result under `handle`, valid on this thread until its next rows lookup:
// the thread keeps a reference to the last result it looked up and reuses it while
// no rows handle has been released since, so reading the values of one result
// takes the registry lock once. Failures as rows_registry_lookup; std::bad_alloc
// when the thread has no memory for its reference.
sdk::SdkResult<const sdk::SdkRows*> rows_registry_borrow(std::uint64_t handle);
// The same when this thread's last lookup can answer it without the registry; null
// otherwise (the caller then borrows).
const sdk::SdkRows* rows_registry_borrowed(std::uint64_t handle) noexcept;
// No zero test: the callers settle handle 0 (the empty list) themselves.
sdk::SdkResult<std::shared_ptr<const StringList>> string_list_registry_lookup(std::uint64_t handle);

// ---- Removals ----

// Handle 0 gives true at once; otherwise true when the handle was registered and
// is now removed, false when it was not registered or the registry lock is
// poisoned. The list goes when its last reader lets go.
bool string_list_registry_remove(std::uint64_t handle);

// Removes a list of string lists, ignoring the results (the clean-up of a call
// that registered them before a later step failed).
void string_list_registry_remove_all(const std::vector<std::uint64_t>& handles);

// The release of a rows handle: 0 and an unregistered handle fail with
// invalid_argument "rows handle is invalid or released", "Release each live rows
// handle exactly once."; a poisoned registry lock with "rows registry lock is
// poisoned". Nothing changes on failure.
sdk::SdkResult<void> rows_registry_remove(std::uint64_t handle);

// The release step of the Database, Connection, Snapshot and Remote release
// exports: handle 0 fails with "<kind> handle must be nonzero"; then, holding the
// registry lock to the end, the handle is found ("<kind> handle is invalid or
// released"), its entry locked ("<kind> lock is poisoned") and `check(const
// Fields&)` run; when the check passes the released flag is set and the handle
// removed. A poisoned entry lock does not stop a release. Calls that already hold
// a reference see the flag at their released
// check. The registry's reference is dropped after the registry lock.
template <class Fields, class Check>
sdk::SdkResult<void> release_registered(ApplicationRegistry<std::shared_ptr<GuardedEntry<Fields>>>& registry,
                                        std::uint64_t handle, Check&& check) {
  QV_ASSIGN_OR_RETURN(auto removed, registry.remove_checked(handle, [&](const std::shared_ptr<GuardedEntry<Fields>>& entry)
                                                                      -> sdk::SdkResult<void> {
    // A poisoned entry is released all the same: the caller must always be able
    // to give a handle back.
    auto locked = lock_entry_ignoring_poison(entry);
    QV_TRY(check(std::as_const(*locked)));
    locked->released = true;
    return {};
  }));
  removed.reset();
  return {};
}

// ---- Gates: lookup, lock and the state checks, in the order of the export sequence ----

// Lookup and lock only; the export checks the released flag itself (a Transaction,
// whose released refusals differ by export).
sdk::SdkResult<LockedEntry<TransactionFields>> lock_transaction(std::uint64_t handle);

// Lookup, lock and the released check: what status and close exports need. A
// Database that is closing is refused ("database is closing").
sdk::SdkResult<LockedEntry<DatabaseFields>> lock_live_database(std::uint64_t handle);
sdk::SdkResult<LockedEntry<ConnectionFields>> lock_live_connection(std::uint64_t handle);
sdk::SdkResult<LockedEntry<SnapshotFields>> lock_live_snapshot(std::uint64_t handle);
sdk::SdkResult<LockedEntry<RemoteFields>> lock_live_remote(std::uint64_t handle);

// The same for the close exports, taking a poisoned entry lock all the same: a
// poisoned object can still be closed, so that its directory and borrows go back.
sdk::SdkResult<LockedEntry<DatabaseFields>> lock_closable_database(std::uint64_t handle);
sdk::SdkResult<LockedEntry<ConnectionFields>> lock_closable_connection(std::uint64_t handle);
sdk::SdkResult<LockedEntry<SnapshotFields>> lock_closable_snapshot(std::uint64_t handle);
sdk::SdkResult<LockedEntry<RemoteFields>> lock_closable_remote(std::uint64_t handle);

// The full gate of the Database and Connection operations: lookup, lock, released,
// closed, and no active Transaction.
sdk::SdkResult<LockedEntry<DatabaseFields>> gate_database(std::uint64_t handle);
sdk::SdkResult<LockedEntry<ConnectionFields>> gate_connection(std::uint64_t handle);
// Lookup, lock, released and closed: the gate of Snapshot queries and of Remote
// operations that need an open Remote.
sdk::SdkResult<LockedEntry<SnapshotFields>> gate_snapshot(std::uint64_t handle);
sdk::SdkResult<LockedEntry<RemoteFields>> gate_remote(std::uint64_t handle);

}  // namespace quorvel::application_abi

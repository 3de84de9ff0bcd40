/*
 * Keeps the process-wide tables that turn the integer handles of the C interface into shared
 * objects, one table for each kind. Inserts wrap an object in an entry and return its handle;
 * lookups return a shared reference without locking; the lock and gate functions build on lookup,
 * lock the entry and then check its state, so a caller receives an entry whose checks hold while
 * it keeps the lock. Rows and string lists are stored as const objects and have no entry lock.
 * Rows also have a per-thread cache of the last lookup, kept valid by a counter that each
 * successful rows removal raises.
 */
#include "application_abi/registries.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <new>
#include <utility>

namespace quorvel::application_abi {
namespace {

constexpr std::string_view kStringListRemediation = "Use the list only until its owning result is released.";
constexpr std::string_view kReleaseRowsOnce = "Release each live rows handle exactly once.";

// Filled by position: the texts for a colliding, a zero and an unknown handle are told apart only
// by their order within the inner braces.
constexpr ApplicationRegistryNames kDatabaseNames{
    {"database registry", "database", "database handle collision", "database handle must be nonzero",
     "database handle is invalid or released"},
    "database",
    remediation::kLiveHandle};
constexpr ApplicationRegistryNames kConnectionNames{
    {"connection registry", "connection", "connection handle collision", "connection handle must be nonzero",
     "connection handle is invalid or released"},
    "connection",
    remediation::kLiveHandle};
constexpr ApplicationRegistryNames kTransactionNames{
    {"transaction registry", "transaction", "transaction handle collision", "transaction handle must be nonzero",
     "transaction handle is invalid or released"},
    "transaction",
    remediation::kLiveHandle};
constexpr ApplicationRegistryNames kSnapshotNames{
    {"snapshot registry", "snapshot", "snapshot handle collision", "snapshot handle must be nonzero",
     "snapshot handle is invalid or released"},
    "snapshot",
    remediation::kLiveHandle};
constexpr ApplicationRegistryNames kRemoteNames{
    {"remote registry", "remote", "remote handle collision", "remote handle must be nonzero",
     "remote handle is invalid or released"},
    "remote",
    remediation::kLiveHandle};
constexpr ApplicationRegistryNames kRowsNames{
    {"rows registry", "rows", "rows handle collision", "rows handle must be nonzero",
     "rows handle is invalid or released"},
    "rows",
    remediation::kLiveRowsHandle};
// No zero-handle text: handle 0 is the empty list, settled before any lookup.
constexpr ApplicationRegistryNames kStringListNames{
    {"string-list registry", "string list", "string-list handle collision", "",
     "string-list handle is invalid or released"},
    "string list",
    kStringListRemediation};

template <class Entry>
ApplicationRegistry<Entry>& make_registry(const ApplicationRegistryNames& names) {
  // Never destroyed: exports may run on other threads while the process exits.
  return *new ApplicationRegistry<Entry>(names);
}

// Lookup, lock and the released check of one locked kind.
template <class Fields>
sdk::SdkResult<LockedEntry<Fields>> lock_live(ApplicationRegistry<std::shared_ptr<GuardedEntry<Fields>>>& registry,
                                              std::uint64_t handle) {
  // The shared reference keeps the entry alive even if another thread removes the handle before
  // the lock is taken.
  QV_ASSIGN_OR_RETURN(auto entry, registry.lookup(handle));
  QV_ASSIGN_OR_RETURN(auto locked, lock_entry(std::move(entry)));
  // Has to follow the lock: another thread may release the entry between the lookup and the lock,
  // and a check made earlier would miss that.
  QV_TRY(require_not_released(*locked));
  return locked;
}

// Differs from lock_live in the lock step, which reports no failure here, so an entry whose lock
// is poisoned can still be reached in order to close it. A released entry is refused all the same.
template <class Fields>
sdk::SdkResult<LockedEntry<Fields>> lock_closable(ApplicationRegistry<std::shared_ptr<GuardedEntry<Fields>>>& registry,
                                                  std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(auto entry, registry.lookup(handle));
  auto locked = lock_entry_ignoring_poison(std::move(entry));
  QV_TRY(require_not_released(*locked));
  return locked;
}

}  // namespace

// The registry is made on the first call; initialization of a function-local static is
// thread-safe, so threads that race here get the same registry. The accessors below work alike.
ApplicationRegistry<std::shared_ptr<DatabaseEntry>>& database_registry() {
  static auto& registry = make_registry<std::shared_ptr<DatabaseEntry>>(kDatabaseNames);
  return registry;
}
ApplicationRegistry<std::shared_ptr<ConnectionEntry>>& connection_registry() {
  static auto& registry = make_registry<std::shared_ptr<ConnectionEntry>>(kConnectionNames);
  return registry;
}
ApplicationRegistry<std::shared_ptr<TransactionEntry>>& transaction_registry() {
  static auto& registry = make_registry<std::shared_ptr<TransactionEntry>>(kTransactionNames);
  return registry;
}
ApplicationRegistry<std::shared_ptr<SnapshotEntry>>& snapshot_registry() {
  static auto& registry = make_registry<std::shared_ptr<SnapshotEntry>>(kSnapshotNames);
  return registry;
}
ApplicationRegistry<std::shared_ptr<RemoteEntry>>& remote_registry() {
  static auto& registry = make_registry<std::shared_ptr<RemoteEntry>>(kRemoteNames);
  return registry;
}
ApplicationRegistry<std::shared_ptr<const sdk::SdkRows>>& rows_registry() {
  static auto& registry = make_registry<std::shared_ptr<const sdk::SdkRows>>(kRowsNames);
  return registry;
}
ApplicationRegistry<std::shared_ptr<const StringList>>& string_list_registry() {
  static auto& registry = make_registry<std::shared_ptr<const StringList>>(kStringListNames);
  return registry;
}

const ApplicationRegistryNames& database_registry_names() { return kDatabaseNames; }
const ApplicationRegistryNames& connection_registry_names() { return kConnectionNames; }
const ApplicationRegistryNames& transaction_registry_names() { return kTransactionNames; }
const ApplicationRegistryNames& snapshot_registry_names() { return kSnapshotNames; }
const ApplicationRegistryNames& remote_registry_names() { return kRemoteNames; }
const ApplicationRegistryNames& rows_registry_names() { return kRowsNames; }
const ApplicationRegistryNames& string_list_registry_names() { return kStringListNames; }

// ---- Inserts ----

sdk::SdkResult<std::uint64_t> database_registry_insert(std::shared_ptr<sdk::Database> database,
                                                       std::shared_ptr<RemoteEntry> remote) {
  DatabaseFields fields;
  fields.database = std::move(database);
  // The entry holds a reference to the Remote's entry, not its handle, so that entry stays in
  // memory for as long as this one does, even after the Remote's handle is removed.
  fields.remote = std::move(remote);
  return database_registry().insert(std::make_shared<DatabaseEntry>(std::move(fields)));
}

sdk::SdkResult<std::uint64_t> connection_registry_insert(std::shared_ptr<sdk::Connection> connection,
                                                         std::shared_ptr<DatabaseEntry> database) {
  ConnectionFields fields;
  fields.connection = std::move(connection);
  // Likewise keeps the database's entry in memory while the connection's entry exists.
  fields.database = std::move(database);
  return connection_registry().insert(std::make_shared<ConnectionEntry>(std::move(fields)));
}

sdk::SdkResult<std::uint64_t> transaction_registry_insert(TransactionOwner owner) {
  TransactionFields fields;
  fields.owner = std::move(owner);
  return transaction_registry().insert(std::make_shared<TransactionEntry>(std::move(fields)));
}

sdk::SdkResult<std::uint64_t> snapshot_registry_insert(std::shared_ptr<sdk::Snapshot> snapshot,
                                                       std::shared_ptr<RemoteEntry> remote) {
  SnapshotFields fields;
  fields.snapshot = std::move(snapshot);
  fields.remote = std::move(remote);
  return snapshot_registry().insert(std::make_shared<SnapshotEntry>(std::move(fields)));
}

sdk::SdkResult<std::uint64_t> remote_registry_insert(std::shared_ptr<sdk::Remote> remote) {
  RemoteFields fields;
  fields.remote = std::move(remote);
  return remote_registry().insert(std::make_shared<RemoteEntry>(std::move(fields)));
}

sdk::SdkResult<std::uint64_t> rows_registry_insert(sdk::SdkRows rows) {
  // The rows become const as they are stored, which is what lets several threads read one result
  // without an entry lock.
  return rows_registry().insert(std::make_shared<const sdk::SdkRows>(std::move(rows)));
}

sdk::SdkResult<std::uint64_t> string_list_registry_insert(StringList strings) {
  // An empty list takes no registry slot: it gets handle 0, which string_list_registry_remove
  // later accepts as already settled.
  if (strings.empty()) return std::uint64_t{0};
  return string_list_registry().insert(std::make_shared<const StringList>(std::move(strings)));
}

// ---- Lookups ----

sdk::SdkResult<std::shared_ptr<DatabaseEntry>> database_registry_lookup(std::uint64_t handle) {
  return database_registry().lookup(handle);
}
sdk::SdkResult<std::shared_ptr<ConnectionEntry>> connection_registry_lookup(std::uint64_t handle) {
  return connection_registry().lookup(handle);
}
sdk::SdkResult<std::shared_ptr<TransactionEntry>> transaction_registry_lookup(std::uint64_t handle) {
  return transaction_registry().lookup(handle);
}
sdk::SdkResult<std::shared_ptr<SnapshotEntry>> snapshot_registry_lookup(std::uint64_t handle) {
  return snapshot_registry().lookup(handle);
}
// Returns the entry unlocked and its state unchecked. Re-encryption relies on this: it needs both
// Remote entries in hand before it locks either, so that it can choose the locking order.
sdk::SdkResult<std::shared_ptr<RemoteEntry>> remote_registry_lookup(std::uint64_t handle) {
  return remote_registry().lookup(handle);
}
sdk::SdkResult<std::shared_ptr<const sdk::SdkRows>> rows_registry_lookup(std::uint64_t handle) {
  return rows_registry().lookup(handle);
}

namespace {

// Rows removals so far: a thread's last lookup is reused only while no rows handle
// has been released since (handles are never reused, so nothing else can make it
// stale).
std::atomic<std::uint64_t> rows_removals{0};

// The last rows result this thread looked up, with its own reference: a release
// on another thread while this thread reads it leaves the result alive.
struct LastRowsLookup {
  std::uint64_t handle = 0;
  // The value of rows_removals read before the lookup that filled this record.
  std::uint64_t removals = 0;
  std::shared_ptr<const sdk::SdkRows> rows;
};

// Each thread's lookup hangs from a thread-specific key, whose destructor drops it
// when the thread ends. Not a thread-local: one with a destructor has the C runtime
// register that destructor at the thread's first use, and the runtime aborts the
// process when it has no memory for it; the key's value is set here, where no
// memory is answered as out of memory. The key is made once and never deleted.
void drop_last_rows_lookup(void* lookup) { delete static_cast<LastRowsLookup*>(lookup); }

// The separate flag is needed because pthread_key_t has no value that portably means "no key".
struct LastRowsKey {
  pthread_key_t key;
  bool made;
};

const LastRowsKey& last_rows_key() {
  // Runs once for the process, so a failed key creation is remembered and not tried again; every
  // later borrow then ends in std::bad_alloc.
  static const LastRowsKey made = [] {
    LastRowsKey key{};
    key.made = pthread_key_create(&key.key, drop_last_rows_lookup) == 0;
    return key;
  }();
  return made;
}

// Null means either that there is no key or that this thread has not borrowed rows yet. It never
// allocates.
LastRowsLookup* this_thread_rows_lookup() noexcept {
  const LastRowsKey& key = last_rows_key();
  return key.made ? static_cast<LastRowsLookup*>(pthread_getspecific(key.key)) : nullptr;
}

// This thread's lookup, made on its first use; std::bad_alloc (out of memory for
// the export) when there is no memory for it or no key.
LastRowsLookup& this_thread_rows_lookup_made() {
  if (LastRowsLookup* last = this_thread_rows_lookup()) return *last;
  const LastRowsKey& key = last_rows_key();
  if (!key.made) throw std::bad_alloc();
  auto made = std::make_unique<LastRowsLookup>();
  // The unique_ptr still owns the record here, so it is freed if the key cannot take it. Only
  // after success does release() leave it to the key's destructor.
  if (pthread_setspecific(key.key, made.get()) != 0) throw std::bad_alloc();
  return *made.release();
}

}  // namespace

// The fast path: it answers from this thread's cache alone, without touching the registry or
// allocating. Null does not mean that the handle is invalid, only that rows_registry_borrow has to
// be asked. The pointer is owned by the cache and lasts until this thread borrows a different
// result or releases this one.
const sdk::SdkRows* rows_registry_borrowed(std::uint64_t handle) noexcept {
  const LastRowsLookup* last = this_thread_rows_lookup();
  if (last == nullptr || handle == 0 || last->handle != handle || !last->rows) return nullptr;
  // One counter serves all rows handles, so any release makes the cache stale. If handle 5 was
  // cached at count 2 and another thread releases handle 8, the count is 3 and this returns null
  // although 5 is live; the next borrow looks 5 up again and stores 3.
  if (last->removals != rows_removals.load(std::memory_order_acquire)) return nullptr;
  return last->rows.get();
}

sdk::SdkResult<const sdk::SdkRows*> rows_registry_borrow(std::uint64_t handle) {
  LastRowsLookup& last = this_thread_rows_lookup_made();
  // Read before the lookup, never after. Suppose the count is 4, the lookup finds handle 7, and
  // another thread then removes 7 and raises the count to 5: the cache stores 4, so the next call
  // misses and learns that 7 is gone. A count read after the lookup could be 5, and the cache
  // would go on serving the released handle.
  const std::uint64_t removals = rows_removals.load(std::memory_order_acquire);
  if (handle != 0 && last.handle == handle && last.removals == removals && last.rows) return last.rows.get();
  // A failed lookup returns before the cache is changed, so the previous result stays cached under
  // its own handle and count.
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const sdk::SdkRows> found, rows_registry().lookup(handle));
  // Drops the cache's reference to the previous result, which is destroyed if that was the last
  // one; pointers this thread borrowed from it end here.
  last.rows = std::move(found);
  last.handle = handle;
  last.removals = removals;
  return last.rows.get();
}
sdk::SdkResult<std::shared_ptr<const StringList>> string_list_registry_lookup(std::uint64_t handle) {
  return string_list_registry().lookup(handle);
}

// ---- Removals ----

bool string_list_registry_remove(std::uint64_t handle) {
  // Handle 0 stands for the empty list, which was never registered, so there is nothing to remove
  // and the answer is success. For other handles false means that no list was removed.
  if (handle == 0) return true;
  return string_list_registry().remove(handle).has_value();
}

void string_list_registry_remove_all(const std::vector<std::uint64_t>& handles) {
  // Results are dropped on purpose: a handle that is not registered does not stop the removal of
  // those after it.
  for (const std::uint64_t handle : handles) (void)string_list_registry_remove(handle);
}

sdk::SdkResult<void> rows_registry_remove(std::uint64_t handle) {
  // Unlike a string list, rows have no empty handle, so 0 is an error. It is caught here to give
  // the same message as a released handle in place of the registry's text for zero.
  if (handle == 0) return std::unexpected(invalid_argument("rows handle is invalid or released", kReleaseRowsOnce));
  auto removed = rows_registry().remove(handle);
  if (removed) {
    // Raised after the handle has left the registry. If it were raised first, a borrower could
    // read the new count, still find the handle, and cache it as current after its removal. Failed
    // removals do not raise it, so they cost other threads nothing.
    rows_removals.fetch_add(1, std::memory_order_release);
    // The releasing thread stops holding the result at once.
    if (LastRowsLookup* last = this_thread_rows_lookup(); last != nullptr && last->handle == handle)
      *last = LastRowsLookup{};
  }
  if (!removed) {
    // The message and code are kept; only the advice of an invalid-argument error is replaced, and
    // errors with other codes pass through unchanged.
    sdk::SdkError error = std::move(removed.error());
    // The export names its own remediation for a handle it cannot release.
    if (error.code == sdk::error_code::kInvalidArgument) error.remediation = kReleaseRowsOnce;
    return std::unexpected(std::move(error));
  }
  return {};
}

// ---- Gates ----

sdk::SdkResult<LockedEntry<TransactionFields>> lock_transaction(std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(auto entry, transaction_registry().lookup(handle));
  return lock_entry(std::move(entry));
}

sdk::SdkResult<LockedEntry<DatabaseFields>> lock_live_database(std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(auto locked, lock_live(database_registry(), handle));
  // Databases alone have this extra check: one that has begun to close is refused here although it
  // is not released yet.
  QV_TRY(require_not_closing(*locked));
  return locked;
}
sdk::SdkResult<LockedEntry<ConnectionFields>> lock_live_connection(std::uint64_t handle) {
  return lock_live(connection_registry(), handle);
}
sdk::SdkResult<LockedEntry<SnapshotFields>> lock_live_snapshot(std::uint64_t handle) {
  return lock_live(snapshot_registry(), handle);
}
sdk::SdkResult<LockedEntry<RemoteFields>> lock_live_remote(std::uint64_t handle) {
  return lock_live(remote_registry(), handle);
}

// Leaves out the closing check of lock_live_database, so a database already marked as closing can
// still be locked by the code that closes it.
sdk::SdkResult<LockedEntry<DatabaseFields>> lock_closable_database(std::uint64_t handle) {
  return lock_closable(database_registry(), handle);
}
sdk::SdkResult<LockedEntry<ConnectionFields>> lock_closable_connection(std::uint64_t handle) {
  return lock_closable(connection_registry(), handle);
}
sdk::SdkResult<LockedEntry<SnapshotFields>> lock_closable_snapshot(std::uint64_t handle) {
  return lock_closable(snapshot_registry(), handle);
}
sdk::SdkResult<LockedEntry<RemoteFields>> lock_closable_remote(std::uint64_t handle) {
  return lock_closable(remote_registry(), handle);
}

// The checks run in the order released, closing, open, no active transaction, and the first to
// fail decides the error. They are all made under the one lock that is handed back, so another
// thread cannot start a transaction through this entry between the check and the caller's work.
sdk::SdkResult<LockedEntry<DatabaseFields>> gate_database(std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(auto locked, lock_live_database(handle));
  QV_TRY(require_open(*locked));
  QV_TRY(require_no_active_transaction(locked->active_transaction, DatabaseFields::kKind));
  return locked;
}

sdk::SdkResult<LockedEntry<ConnectionFields>> gate_connection(std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(auto locked, lock_live_connection(handle));
  QV_TRY(require_open(*locked));
  // The kind is passed along because databases and connections share this check.
  QV_TRY(require_no_active_transaction(locked->active_transaction, ConnectionFields::kKind));
  return locked;
}

// Snapshots and Remotes have no active-transaction check, so their gates end once the entry is
// known to be open.
sdk::SdkResult<LockedEntry<SnapshotFields>> gate_snapshot(std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(auto locked, lock_live_snapshot(handle));
  QV_TRY(require_open(*locked));
  return locked;
}

sdk::SdkResult<LockedEntry<RemoteFields>> gate_remote(std::uint64_t handle) {
  QV_ASSIGN_OR_RETURN(auto locked, lock_live_remote(handle));
  QV_TRY(require_open(*locked));
  return locked;
}

}  // namespace quorvel::application_abi

// The handle and token registries of the Runtime ABI.
//
// The Runtime ABI never hands a pointer to its caller: long-lived objects
// (sessions, connections, exchanges, sync operations, DuckDB handles) are named by
// handles and transient results (runtime buffers, sync outcomes, prepared syncs,
// prepared rebases) by tokens. Both are drawn from one process-wide u64 counter
// that starts at 1, so values of different kinds never coincide, 0 is never valid
// and no value is handed out twice.
//
// A HandleRegistry<Entry> is one kind's map from key to entry, guarded by a
// poisonable lock that is held only for the map operation itself: never while an
// entry is built or destroyed, never across a call into an owner or a host. A
// lookup hands out a copy of the entry; for the shared kinds the entry is a
// shared_ptr, so an object taken out by a concurrent release lives on until the
// last caller that looked it up lets go. A failure that unwinds while the lock is
// held poisons it for the rest of the process, so nothing under the lock may run
// out of memory: a new entry's map node is allocated before the lock is taken,
// a removal makes room for what it removes first, and the few steps that must
// allocate under the lock (a collection, a caller's check) catch a
// std::bad_alloc there and throw it again once the lock is released, so the
// call ends out of memory and the registry stays usable.
//
// Every registry is process-wide, created on first use and never destroyed; any
// thread may call any operation. Define one like this:
//   HandleRegistry<std::shared_ptr<Thing>>& thing_registry() {
//     static auto* registry = new HandleRegistry<std::shared_ptr<Thing>>(kThingRegistry);
//     return *registry;
//   }
#pragma once

#include <cstdint>
#include <map>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace quorvel::runtime_abi {

// Draws the next value of the process-wide identifier counter. At the last value
// (all bits set) it fails with internal_failure "<noun> token space is exhausted"
// and draws nothing. Lock-free.
base::Result<std::uint64_t> draw_identifier(std::string_view noun);

// Test support: the counter's next value, and a way to place it (used to show
// exhaustion; a test restores the value it read so no value is handed out twice).
std::uint64_t identifier_counter_for_testing();
void set_identifier_counter_for_testing(std::uint64_t next);

// The exact texts of one registry kind.
struct RegistryMessages {
  std::string_view lock_name;       // "<lock_name> lock is poisoned"
  std::string_view exhausted_noun;  // "<exhausted_noun> token space is exhausted"
  std::string_view collision;
  std::string_view zero_key;        // empty: the kind has no zero-key message
  std::string_view unknown_key;
};

inline constexpr RegistryMessages kEngineRegistry{
    "engine registry", "engine", "session handle collision", "session handle must be nonzero",
    "session handle is invalid or released"};
inline constexpr RegistryMessages kConnectionRegistry{
    "connection registry", "connection", "connection handle collision",
    "connection handle must be nonzero", "connection handle is invalid or released"};
inline constexpr RegistryMessages kExchangeRegistry{
    "exchange registry", "exchange", "exchange handle collision",
    "exchange handle must be nonzero", "exchange handle is invalid or released"};
inline constexpr RegistryMessages kSyncOutcomeRegistry{
    "sync-outcome registry", "sync outcome", "sync-outcome token collision",
    "sync-outcome token must be nonzero", "sync-outcome token is invalid or released"};
inline constexpr RegistryMessages kPreparedSyncRegistry{
    "prepared-sync registry", "prepared sync", "prepared-sync token collision",
    "prepared-sync token must be nonzero", "prepared-sync token is invalid or released"};
inline constexpr RegistryMessages kPreparedRebaseRegistry{
    "prepared-rebase registry", "prepared rebase", "prepared-rebase token collision",
    "prepared-rebase token must be nonzero", "prepared-rebase token is invalid or released"};
// Buffer token 0 names the empty buffer; its release is a no-op, so there is no
// zero-key message (a lookup of 0 reports the unknown-token message).
inline constexpr RegistryMessages kBufferRegistry{
    "buffer registry", "buffer", "buffer token collision", "",
    "buffer token is invalid or released"};
inline constexpr RegistryMessages kSyncOperationRegistry{
    "sync-operation registry", "sync operation", "sync-operation handle collision",
    "sync-operation handle must be nonzero", "sync-operation handle is invalid or released"};
inline constexpr RegistryMessages kDuckDbRegistry{
    "DuckDB analytical registry", "DuckDB analytical runtime",
    "DuckDB analytical handle collision", "DuckDB analytical handle must be nonzero",
    "DuckDB analytical handle is invalid or released"};

template <class Entry>
class HandleRegistry {
 public:
  explicit HandleRegistry(const RegistryMessages& messages)
      : messages_(messages), mutex_(messages.lock_name) {}
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  const RegistryMessages& messages() const { return messages_; }

  // Draws a key and stores the entry under it. On failure the entry is dropped
  // (after the lock is released) and the drawn key is lost, never reused.
  base::Result<std::uint64_t> register_entry(Entry entry) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t key, draw_identifier(messages_.exhausted_noun));
    QV_TRY(insert_drawn(key, std::move(entry)));
    return key;
  }

  // Stores the entry under a key the caller drew with draw_identifier (for
  // registrations that must know their key before they build the entry).
  base::Result<> insert_drawn(std::uint64_t key, Entry entry) {
    // The map node is built here, before the lock: a failed allocation throws
    // with nothing held, and linking the node in under the lock allocates nothing.
    Node node = make_node(key, std::move(entry));
    {
      QV_ASSIGN_OR_RETURN(auto guard, mutex_.lock());
      auto inserted = entries_.insert(std::move(node));
      if (inserted.inserted) return {};
      node = std::move(inserted.node);
    }
    // The new entry is destroyed on return, outside the lock; the stored one stays.
    return base::fail(base::ErrorKind::InternalFailure, std::string(messages_.collision));
  }

  // A copy of the entry under `key` (a new shared reference for the shared kinds).
  base::Result<Entry> lookup(std::uint64_t key) const {
    QV_TRY(check_nonzero(key));
    return locked([&]() -> base::Result<Entry> {
      const auto found = entries_.find(key);
      if (found == entries_.end()) return unknown_key();
      return found->second;
    });
  }

  // Removes the entry under `key` and hands over the registry's own copy. The
  // caller destroys it, outside the lock.
  base::Result<Entry> take(std::uint64_t key) {
    QV_TRY(check_nonzero(key));
    QV_ASSIGN_OR_RETURN(auto guard, mutex_.lock());
    const auto found = entries_.find(key);
    if (found == entries_.end()) return unknown_key();
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
  }

  // Removes the entry under `key` when `check(const Entry&)`, run with the registry
  // lock held, succeeds; otherwise fails with the check's error and keeps it. A
  // lookup of the same key never interleaves with the check and the removal.
  template <class Check>
  base::Result<Entry> take_checked(std::uint64_t key, Check&& check) {
    QV_TRY(check_nonzero(key));
    return locked([&]() -> base::Result<Entry> {
      const auto found = entries_.find(key);
      if (found == entries_.end()) return unknown_key();
      QV_TRY(check(std::as_const(found->second)));
      Entry entry = std::move(found->second);
      entries_.erase(found);
      return entry;
    });
  }

  // Copies of the entries for which `select(const Entry&)` is true, in key order.
  template <class Select>
  base::Result<std::vector<Entry>> collect(Select&& select) const {
    return locked([&]() -> base::Result<std::vector<Entry>> {
      std::vector<Entry> selected;
      for (const auto& [key, entry] : entries_) {
        if (select(entry)) selected.push_back(entry);
      }
      return selected;
    });
  }

  // Removes every listed key that is present, skipping 0 and absent keys. With a
  // poisoned lock it does nothing: its callers are already failing with an error
  // of their own. The removed entries are destroyed after the lock is released.
  void remove_many(std::span<const std::uint64_t> keys) {
    std::vector<Entry> removed;
    // Room for every removal is made before the lock (a failed allocation throws
    // here, with nothing held), so moving the entries out allocates nothing.
    removed.reserve(keys.size());
    {
      auto guard = mutex_.lock();
      if (!guard) return;
      for (const std::uint64_t key : keys) {
        if (key == 0) continue;
        const auto found = entries_.find(key);
        if (found == entries_.end()) continue;
        removed.push_back(std::move(found->second));
        entries_.erase(found);
      }
    }
  }

  // The number of entries; fails only when the lock is poisoned.
  base::Result<std::size_t> size() const {
    QV_ASSIGN_OR_RETURN(auto guard, mutex_.lock());
    return entries_.size();
  }

  // Runs `inspect(const Entry&)` on the entry under `key` with the lock held (for
  // tests that look at an entry without copying it).
  template <class Inspect>
  base::Result<> inspect_for_testing(std::uint64_t key, Inspect&& inspect) const {
    return locked([&]() -> base::Result<> {
      const auto found = entries_.find(key);
      if (found == entries_.end()) return unknown_key();
      inspect(found->second);
      return {};
    });
  }

  // The registry lock, for tests that poison it.
  base::PoisonableMutex& mutex_for_testing() { return mutex_; }

 private:
  using Node = typename std::map<std::uint64_t, Entry>::node_type;

  // A detached map node holding the entry, allocated without the lock.
  static Node make_node(std::uint64_t key, Entry entry) {
    std::map<std::uint64_t, Entry> staging;
    staging.emplace(key, std::move(entry));
    return staging.extract(staging.begin());
  }

  // Runs `work` (returning a Result) with the lock held. A std::bad_alloc it
  // throws is caught while the lock is still held, so the guard is released
  // normally and does not poison the lock, and thrown again once the lock is
  // free: the call ends out of memory at its boundary. `work` must leave the map
  // as it was when it throws (each step here changes the map only after its
  // last allocation).
  template <class Work>
  auto locked(Work&& work) const -> decltype(work()) {
    {
      QV_ASSIGN_OR_RETURN(auto guard, mutex_.lock());
      try {
        return work();
      } catch (const std::bad_alloc&) {
        // Thrown again below, with the lock released.
      }
    }
    throw std::bad_alloc();
  }

  base::Result<> check_nonzero(std::uint64_t key) const {
    if (key != 0) return {};
    const std::string_view message =
        messages_.zero_key.empty() ? messages_.unknown_key : messages_.zero_key;
    return base::fail(base::ErrorKind::ContractViolation, std::string(message));
  }

  std::unexpected<base::RuntimeError> unknown_key() const {
    return base::fail(base::ErrorKind::ContractViolation, std::string(messages_.unknown_key));
  }

  const RegistryMessages messages_;
  mutable base::PoisonableMutex mutex_;
  std::map<std::uint64_t, Entry> entries_;  // guarded by mutex_
};

}  // namespace quorvel::runtime_abi

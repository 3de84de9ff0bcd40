// WalIndexCoordinator is the in-process WAL-index of one database: the shared-memory
// regions and the eight WAL-index locks that SQLite reaches through the xShmMap,
// xShmLock, xShmBarrier and xShmUnmap methods of the main database file. No "-shm"
// file is ever created; the connections of one database meet here instead.
//
// Ownership: created once per database by the database owner
// (wal_index_coordinator_new) and shared by reference counting with every registered
// WAL VFS of that database; the last reference frees every region.
//
// Threads: every operation may be called from any thread. One mutex guards all state
// for the whole of each operation and is released before returning; nothing is called
// back while it is held. SQLite reads and writes region blocks through the returned
// addresses without that mutex; wal_index_barrier() is its memory fence.
//
// A file identity is the address of one connection's main database file object. A
// file releases everything it holds (wal_index_release_file) before its object is
// freed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace quorvel::capture {

using WalIndexFileId = const void*;

// SQLITE_SHM_NLOCK.
inline constexpr int kWalIndexLockSlots = 8;

enum class WalIndexLockAction : std::uint8_t { lock, unlock };
enum class WalIndexLockMode : std::uint8_t { shared, exclusive };
enum class WalIndexLockOutcome : std::uint8_t { granted, busy };

// One validated xShmLock request: slots first_slot .. first_slot + slot_count - 1.
struct WalIndexLockRequest {
  int first_slot = 0;
  int slot_count = 1;
  WalIndexLockAction action = WalIndexLockAction::lock;
  WalIndexLockMode mode = WalIndexLockMode::shared;
  bool operator==(const WalIndexLockRequest&) const = default;
};

struct WalIndexLockSlot {
  std::optional<WalIndexFileId> exclusive;
  std::set<WalIndexFileId> shared;
};

// A copy of the coordinator's state, for diagnostics and tests.
struct WalIndexView {
  std::array<WalIndexLockSlot, kWalIndexLockSlots> slots;
  std::set<WalIndexFileId> participants;
  std::vector<std::uint32_t> region_sizes;
};

class WalIndexCoordinator {
 public:
  WalIndexCoordinator() = default;
  WalIndexCoordinator(const WalIndexCoordinator&) = delete;
  WalIndexCoordinator& operator=(const WalIndexCoordinator&) = delete;

  // The address of region `index` (stable until all regions are freed), or null when
  // the region does not exist and `extend` is false.
  base::Result<void*> map_region(WalIndexFileId file, std::uint32_t index, std::uint32_t size,
                                 bool extend);
  // Grants or refuses the whole request at once; never waits for a lock.
  base::Result<WalIndexLockOutcome> lock(WalIndexFileId file, const WalIndexLockRequest& request);
  // Drops every lock of `file` and its participation; frees all regions when it was
  // the last participant.
  base::Result<void> release_file(WalIndexFileId file);
  // Frees all regions when no file participates; otherwise does nothing.
  base::Result<void> release_regions();
  base::Result<std::size_t> region_count();
  base::Result<WalIndexView> view();

 private:
  struct FreeBlock {
    void operator()(void* block) const { std::free(block); }
  };
  struct Region {
    std::unique_ptr<void, FreeBlock> block;
    std::uint32_t size = 0;
  };

  template <class Body>
  auto locked(Body&& body) -> decltype(body());

  base::PoisonableMutex mutex_{"WAL-index coordinator"};
  // Guarded by mutex_.
  std::array<WalIndexLockSlot, kWalIndexLockSlots> slots_;
  std::vector<Region> regions_;
  std::set<WalIndexFileId> participants_;
};

std::shared_ptr<WalIndexCoordinator> wal_index_coordinator_new();

inline base::Result<void*> wal_index_map_region(WalIndexCoordinator& coordinator,
                                                WalIndexFileId file, std::uint32_t index,
                                                std::uint32_t size, bool extend) {
  return coordinator.map_region(file, index, size, extend);
}
inline base::Result<WalIndexLockOutcome> wal_index_lock(WalIndexCoordinator& coordinator,
                                                        WalIndexFileId file,
                                                        const WalIndexLockRequest& request) {
  return coordinator.lock(file, request);
}
inline base::Result<void> wal_index_release_file(WalIndexCoordinator& coordinator,
                                                 WalIndexFileId file) {
  return coordinator.release_file(file);
}
inline base::Result<void> wal_index_release_regions(WalIndexCoordinator& coordinator) {
  return coordinator.release_regions();
}

// xShmBarrier: a full, sequentially consistent memory fence.
void wal_index_barrier();

// The xShmMap argument check that follows the output-pointer and main-file checks:
// contract_violation "SQLite requested an invalid WAL-index region" (a capture fault)
// for a negative region index or a size below 1.
base::Result<void> check_wal_index_region_request(std::int32_t region, std::int32_t size);

// The xShmLock argument check after the main-file check. nullopt: return
// SQLITE_IOERR and record nothing (negative first slot or non-positive count).
// Error: contract_violation "SQLite requested an invalid WAL-index lock", to be
// recorded as a capture fault (range past slot 7 or malformed flags).
base::Result<std::optional<WalIndexLockRequest>> check_wal_index_lock_request(
    std::int32_t first_slot, std::int32_t slot_count, std::int32_t flags);

}  // namespace quorvel::capture

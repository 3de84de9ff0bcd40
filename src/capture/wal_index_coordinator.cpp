#include "capture/wal_index_coordinator.h"

#include <array>
#include <atomic>
#include <new>
#include <exception>
#include <utility>

#include "base/sync_point.h"
#include "sqlite3.h"

namespace quorvel::capture {
namespace {

static_assert(SQLITE_SHM_NLOCK == kWalIndexLockSlots);
static_assert(SQLITE_SHM_UNLOCK == 1 && SQLITE_SHM_LOCK == 2);
static_assert(SQLITE_SHM_SHARED == 4 && SQLITE_SHM_EXCLUSIVE == 8);

constexpr const char* kPoisoned = "WAL-index coordinator was poisoned";

base::RuntimeError poisoned_error() {
  return base::make_error(base::ErrorKind::InternalFailure, kPoisoned);
}

base::RuntimeError coordinator_contract_violation(const char* message) {
  return base::make_error(base::ErrorKind::ContractViolation, message);
}

// A region that could not be allocated: the runtime's out-of-memory failure, which
// ends the call that needed the region and nothing else (nothing was added).
base::RuntimeError allocation_failed() { return base::out_of_memory_error(); }

bool held_by_other_exclusive(const WalIndexLockSlot& slot, WalIndexFileId file) {
  return slot.exclusive.has_value() && *slot.exclusive != file;
}

bool shared_by_other(const WalIndexLockSlot& slot, WalIndexFileId file) {
  for (WalIndexFileId holder : slot.shared) {
    if (holder != file) return true;
  }
  return false;
}

}  // namespace

// Runs `body` under the coordinator mutex. A failed allocation inside `body` is
// caught while the guard still holds the mutex, so it never unwinds through the guard
// and never poisons the coordinator: every body leaves the coordinator as it was when
// an allocation fails, and the call is answered with the out-of-memory error. Any
// other exception escaping `body` is an internal failure: the guard's destructor
// poisons the mutex while it unwinds, and the failure is answered with the poisoned
// error instead of crossing into SQLite.
template <class Body>
auto WalIndexCoordinator::locked(Body&& body) -> decltype(body()) {
  try {
    auto guard = mutex_.lock();
    if (!guard) return base::fail(poisoned_error());
    QV_SYNC_POINT("wal-index-coordinator:locked");
    try {
      return body();
    } catch (const std::bad_alloc&) {
    }
  } catch (...) {
    return base::fail(poisoned_error());
  }
  return base::fail(base::out_of_memory_error());
}

base::Result<void*> WalIndexCoordinator::map_region(WalIndexFileId file, std::uint32_t index,
                                                    std::uint32_t size, bool extend) {
  return locked([&]() -> base::Result<void*> {
    if (size == 0) {
      return base::fail(coordinator_contract_violation("SQLite requested an invalid WAL-index region"));
    }
    if (index < regions_.size()) {
      Region& region = regions_[index];
      if (region.size != size) {
        return base::fail(coordinator_contract_violation("SQLite changed the WAL-index region size"));
      }
      participants_.insert(file);
      return region.block.get();
    }
    if (!extend) return static_cast<void*>(nullptr);
    for (const Region& region : regions_) {
      if (region.size != size) {
        return base::fail(coordinator_contract_violation("WAL-index regions have inconsistent sizes"));
      }
    }
    // Build the new regions aside so that a failed allocation changes nothing; the
    // blocks keep their addresses when moved into the list. A request too large to
    // allocate is refused without poisoning the coordinator.
    const std::size_t wanted = static_cast<std::size_t>(index) + 1;
    std::vector<Region> added;
    try {
      added.reserve(wanted - regions_.size());
      regions_.reserve(wanted);
    } catch (const std::bad_alloc&) {
      return base::fail(base::out_of_memory_error());
    } catch (const std::exception&) {
      return base::fail(allocation_failed());
    }
    for (std::size_t i = regions_.size(); i < wanted; ++i) {
      void* block = std::calloc(1, size);
      if (block == nullptr) return base::fail(allocation_failed());
      added.push_back(Region{std::unique_ptr<void, FreeBlock>(block), size});
    }
    participants_.insert(file);
    for (Region& region : added) regions_.push_back(std::move(region));
    return regions_[index].block.get();
  });
}

base::Result<WalIndexLockOutcome> WalIndexCoordinator::lock(WalIndexFileId file,
                                                            const WalIndexLockRequest& request) {
  return locked([&]() -> base::Result<WalIndexLockOutcome> {
    if (request.first_slot < 0 || request.slot_count < 1 ||
        request.first_slot > kWalIndexLockSlots - request.slot_count) {
      return base::fail(coordinator_contract_violation("SQLite requested an invalid WAL-index lock"));
    }
    const auto begin = slots_.begin() + request.first_slot;
    const auto end = begin + request.slot_count;
    if (request.action == WalIndexLockAction::unlock) {
      for (auto slot = begin; slot != end; ++slot) {
        if (request.mode == WalIndexLockMode::shared) {
          slot->shared.erase(file);
        } else if (slot->exclusive == file) {
          slot->exclusive.reset();
        }
      }
      return WalIndexLockOutcome::granted;
    }
    // Check the whole range first: a request is granted or refused as a whole.
    for (auto slot = begin; slot != end; ++slot) {
      if (held_by_other_exclusive(*slot, file)) return WalIndexLockOutcome::busy;
      if (request.mode == WalIndexLockMode::exclusive && shared_by_other(*slot, file)) {
        return WalIndexLockOutcome::busy;
      }
    }
    // The inserts are the only allocations; one that fails takes back the ones before
    // it, so a refused request changes nothing.
    const bool new_participant = participants_.insert(file).second;
    if (request.mode == WalIndexLockMode::shared) {
      std::array<bool, kWalIndexLockSlots> added{};
      try {
        for (auto slot = begin; slot != end; ++slot) {
          added[static_cast<std::size_t>(slot - slots_.begin())] = slot->shared.insert(file).second;
        }
      } catch (const std::bad_alloc&) {
        for (auto slot = begin; slot != end; ++slot) {
          if (added[static_cast<std::size_t>(slot - slots_.begin())]) slot->shared.erase(file);
        }
        if (new_participant) participants_.erase(file);
        throw;
      }
    } else {
      for (auto slot = begin; slot != end; ++slot) {
        slot->shared.erase(file);
        slot->exclusive = file;
      }
    }
    return WalIndexLockOutcome::granted;
  });
}

base::Result<void> WalIndexCoordinator::release_file(WalIndexFileId file) {
  return locked([&]() -> base::Result<void> {
    participants_.erase(file);
    for (WalIndexLockSlot& slot : slots_) {
      slot.shared.erase(file);
      if (slot.exclusive == file) slot.exclusive.reset();
    }
    if (participants_.empty()) regions_.clear();
    return {};
  });
}

base::Result<void> WalIndexCoordinator::release_regions() {
  return locked([&]() -> base::Result<void> {
    if (participants_.empty()) regions_.clear();
    return {};
  });
}

base::Result<std::size_t> WalIndexCoordinator::region_count() {
  return locked([&]() -> base::Result<std::size_t> { return regions_.size(); });
}

base::Result<WalIndexView> WalIndexCoordinator::view() {
  return locked([&]() -> base::Result<WalIndexView> {
    WalIndexView view;
    view.slots = slots_;
    view.participants = participants_;
    for (const Region& region : regions_) view.region_sizes.push_back(region.size);
    return view;
  });
}

std::shared_ptr<WalIndexCoordinator> wal_index_coordinator_new() {
  return std::make_shared<WalIndexCoordinator>();
}

// A full fence, plus a sequentially consistent read-modify-write on one process-wide
// counter: every barrier then synchronizes with the barrier before it in any
// connection, which also lets ThreadSanitizer (which cannot model fences) see the
// ordering SQLite relies on.
void wal_index_barrier() {
  static std::atomic<std::uint64_t> barrier_sequence{0};
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  barrier_sequence.fetch_add(1, std::memory_order_seq_cst);
}

base::Result<void> check_wal_index_region_request(std::int32_t region, std::int32_t size) {
  if (region < 0 || size < 1) {
    return base::fail(coordinator_contract_violation("SQLite requested an invalid WAL-index region"));
  }
  return {};
}

base::Result<std::optional<WalIndexLockRequest>> check_wal_index_lock_request(
    std::int32_t first_slot, std::int32_t slot_count, std::int32_t flags) {
  if (first_slot < 0 || slot_count < 1) return std::optional<WalIndexLockRequest>{};
  const std::int64_t end = std::int64_t{first_slot} + slot_count;
  // Negative flags carry stray high bits; they are as malformed as flags above 15.
  const std::int32_t action = flags & 3;
  const std::int32_t mode = flags & 12;
  if (end > kWalIndexLockSlots || (action != SQLITE_SHM_UNLOCK && action != SQLITE_SHM_LOCK) ||
      (mode != SQLITE_SHM_SHARED && mode != SQLITE_SHM_EXCLUSIVE) || flags < 0 || flags > 15) {
    return base::fail(coordinator_contract_violation("SQLite requested an invalid WAL-index lock"));
  }
  return WalIndexLockRequest{
      first_slot, slot_count,
      action == SQLITE_SHM_LOCK ? WalIndexLockAction::lock : WalIndexLockAction::unlock,
      mode == SQLITE_SHM_EXCLUSIVE ? WalIndexLockMode::exclusive : WalIndexLockMode::shared};
}

}  // namespace quorvel::capture

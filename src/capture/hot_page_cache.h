// HotPageCache: the main-file pages that the connections of one database read
// lately, kept in memory by piece digest and shared by all of them.
//
// A page of the main file lives in the local branch, which only the database owner
// thread may touch, so a page that SQLite's own cache of the connection does not
// hold costs a hand-off to that thread and back. Pieces are named by the digest of
// their bytes, so a page read once (and checked against its digest by the branch)
// can be kept and served again by any connection of the database on its own thread:
// an entry can never go stale, a checkpoint or commit only makes the manifest name
// other digests.
//
// HotPageBudget: the byte budget that several caches share. The pages of all its
// caches form one recency order; once they hold more than the budget in page bytes,
// the least recently used pages are dropped first, whichever cache holds them. By
// default every cache of the process (one per open Database or Snapshot) shares one
// process-wide budget, so ten open databases hold no more than one does.
//
// Thread-safe: one mutex per budget, held only for the map and list operations of
// its caches. Entries are handed out as shared references, so an entry dropped
// while a reader copies from it stays valid for that reader. A cache must not be
// destroyed while another thread calls it; its budget outlives it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "platform/memory_limits.h"
#include "values/domain.h"

namespace quorvel::capture {

using SharedPage = std::shared_ptr<const base::Bytes>;

class HotPageCache;

class HotPageBudget {
 public:
  // The most the process-wide budget holds: 1 GiB of page bytes (16,384 pages of
  // 64 KiB), or an eighth of the memory the process may use when that is less.
  // Memory is taken only as distinct pages are read.
  static constexpr std::size_t kMaxDefaultCapacityBytes = std::size_t{1} << 30;
  static std::size_t default_capacity_bytes(const platform::ProcessMemoryLimits& limits);

  // The budget every default-constructed cache shares, sized once from the limits
  // the process has when it is first used.
  static const std::shared_ptr<HotPageBudget>& process();

  explicit HotPageBudget(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}
  HotPageBudget(const HotPageBudget&) = delete;
  HotPageBudget& operator=(const HotPageBudget&) = delete;

  std::size_t capacity_bytes() const { return capacity_; }
  // The page bytes all its caches hold.
  std::size_t size_bytes() const;

 private:
  friend class HotPageCache;
  struct Entry {
    HotPageCache* cache;
    values::Digest digest;
    SharedPage page;
  };
  using Order = std::list<Entry>;  // most recently used first

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Order order_;            // guarded by mutex_
  std::size_t bytes_ = 0;  // guarded by mutex_
};

class HotPageCache {
 public:
  // A cache under the process-wide budget.
  HotPageCache() : HotPageCache(HotPageBudget::process()) {}
  // A cache with a budget of its own.
  explicit HotPageCache(std::size_t capacity_bytes) : HotPageCache(std::make_shared<HotPageBudget>(capacity_bytes)) {}
  explicit HotPageCache(std::shared_ptr<HotPageBudget> budget) : budget_(std::move(budget)) {}
  HotPageCache(const HotPageCache&) = delete;
  HotPageCache& operator=(const HotPageCache&) = delete;
  // Gives its pages' bytes back to the budget.
  ~HotPageCache();

  // The page kept under `digest`, made the most recently used; null when absent.
  SharedPage find(const values::Digest& digest);
  // Keeps `page` under `digest` (a page already kept stays as it is) and drops the
  // least recently used pages of the budget beyond its capacity. A page larger than
  // the whole budget is not kept.
  void insert(const values::Digest& digest, SharedPage page);

  // What this cache holds.
  std::size_t size_bytes() const;
  std::size_t entry_count() const;
  // The capacity of its budget, shared with the budget's other caches.
  std::size_t capacity_bytes() const { return budget_->capacity_bytes(); }
  const std::shared_ptr<HotPageBudget>& budget() const { return budget_; }

 private:
  const std::shared_ptr<HotPageBudget> budget_;
  // Guarded by the budget's mutex; the keys view the entries' digests.
  std::unordered_map<std::string_view, HotPageBudget::Order::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace quorvel::capture

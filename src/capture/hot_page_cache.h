// HotPageCache: the main-file pages that the connections of one database read
// lately, kept in memory by piece digest and shared by all of them.
//
// A page of the main file lives in the local branch, which only the database owner
// thread may touch, so a page that SQLite's own cache of the connection does not
// hold costs a hand-off to that thread and back. Pieces are named by the digest of
// their bytes, so a page read once (and checked against its digest by the branch)
// can be kept and served again by any connection of the database on its own thread:
// an entry can never go stale, a checkpoint or commit only makes the manifest name
// other digests. Entries are dropped least recently used first once the cache holds
// more than its capacity in page bytes.
//
// Thread-safe: one mutex, held only for the map and list operations. Entries are
// handed out as shared references, so an entry dropped while a reader copies from
// it stays valid for that reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "values/domain.h"

namespace quorvel::capture {

using SharedPage = std::shared_ptr<const base::Bytes>;

class HotPageCache {
 public:
  // The most a database's cache holds by default: 1 GiB of page bytes (16,384
  // pages of 64 KiB), or an eighth of the machine's memory when that is less.
  // Memory is taken only as distinct pages are read.
  static constexpr std::size_t kMaxDefaultCapacityBytes = std::size_t{1} << 30;
  static std::size_t default_capacity_bytes();

  HotPageCache() : HotPageCache(default_capacity_bytes()) {}
  explicit HotPageCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}
  HotPageCache(const HotPageCache&) = delete;
  HotPageCache& operator=(const HotPageCache&) = delete;

  // The page kept under `digest`, made the most recently used; null when absent.
  SharedPage find(const values::Digest& digest);
  // Keeps `page` under `digest` (a page already kept stays as it is) and drops the
  // least recently used pages beyond the capacity. A page larger than the whole
  // capacity is not kept.
  void insert(const values::Digest& digest, SharedPage page);

  std::size_t size_bytes() const;
  std::size_t entry_count() const;
  std::size_t capacity_bytes() const { return capacity_; }

 private:
  struct Entry {
    values::Digest digest;
    SharedPage page;
  };
  using Order = std::list<Entry>;  // most recently used first

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> index_;  // keys view the entries' digests
  std::size_t bytes_ = 0;
};

}  // namespace quorvel::capture

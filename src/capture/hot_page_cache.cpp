#include "capture/hot_page_cache.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace quorvel::capture {

std::size_t HotPageCache::default_capacity_bytes() {
  static const std::size_t capacity = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return kMaxDefaultCapacityBytes;
    const auto memory = static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
    return std::min(kMaxDefaultCapacityBytes, memory / 8);
  }();
  return capacity;
}

SharedPage HotPageCache::find(const values::Digest& digest) {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(digest.text());
  if (found == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, found->second);
  return found->second->page;
}

void HotPageCache::insert(const values::Digest& digest, SharedPage page) {
  if (!page || page->size() > capacity_) return;
  // The dropped pages are released after the lock: the last reference may free them.
  Order dropped;
  {
    std::lock_guard lock(mutex_);
    if (index_.contains(digest.text())) return;
    order_.push_front(Entry{digest, std::move(page)});
    index_.emplace(order_.front().digest.text(), order_.begin());
    bytes_ += order_.front().page->size();
    while (bytes_ > capacity_) {
      const auto last = std::prev(order_.end());
      bytes_ -= last->page->size();
      index_.erase(last->digest.text());
      dropped.splice(dropped.begin(), order_, last);
    }
  }
}

std::size_t HotPageCache::size_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t HotPageCache::entry_count() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace quorvel::capture

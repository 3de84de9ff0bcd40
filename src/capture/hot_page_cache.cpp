#include "capture/hot_page_cache.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quorvel::capture {

std::size_t HotPageBudget::default_capacity_bytes(const platform::ProcessMemoryLimits& limits) {
  const std::optional<std::uint64_t> usable = platform::usable_memory_bytes(limits);
  if (!usable) return kMaxDefaultCapacityBytes;
  return static_cast<std::size_t>(std::min<std::uint64_t>(kMaxDefaultCapacityBytes, *usable / 8));
}

const std::shared_ptr<HotPageBudget>& HotPageBudget::process() {
  // Never destroyed: caches of databases still open at exit may use it.
  static const auto* budget = new std::shared_ptr<HotPageBudget>(
      std::make_shared<HotPageBudget>(default_capacity_bytes(platform::read_process_memory_limits())));
  return *budget;
}

std::size_t HotPageBudget::size_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

HotPageCache::~HotPageCache() {
  // The pages are released after the lock: the last reference may free them.
  HotPageBudget::Order dropped;
  std::lock_guard lock(budget_->mutex_);
  for (const auto& [digest, entry] : index_) dropped.splice(dropped.end(), budget_->order_, entry);
  budget_->bytes_ -= bytes_;
  index_.clear();
  bytes_ = 0;
}

SharedPage HotPageCache::find(const values::Digest& digest) {
  std::lock_guard lock(budget_->mutex_);
  const auto found = index_.find(digest.text());
  if (found == index_.end()) return nullptr;
  budget_->order_.splice(budget_->order_.begin(), budget_->order_, found->second);
  return found->second->page;
}

void HotPageCache::insert(const values::Digest& digest, SharedPage page) {
  if (!page || page->size() > budget_->capacity_bytes()) return;
  // The dropped pages are released after the lock: the last reference may free them.
  HotPageBudget::Order dropped;
  {
    std::lock_guard lock(budget_->mutex_);
    if (index_.contains(digest.text())) return;
    HotPageBudget::Order& order = budget_->order_;
    const std::size_t size = page->size();
    order.push_front(HotPageBudget::Entry{this, digest, std::move(page)});
    try {
      index_.emplace(order.front().digest.text(), order.begin());
    } catch (...) {
      // Not counted and not indexed: the entry leaves the order too, or an eviction
      // would take its bytes off the counts a second time.
      dropped.splice(dropped.begin(), order, order.begin());
      throw;
    }
    bytes_ += size;
    budget_->bytes_ += size;
    while (budget_->bytes_ > budget_->capacity_) {
      const auto last = std::prev(order.end());
      HotPageCache& holder = *last->cache;
      const std::size_t last_size = last->page->size();
      holder.index_.erase(last->digest.text());
      holder.bytes_ -= last_size;
      budget_->bytes_ -= last_size;
      dropped.splice(dropped.begin(), order, last);
    }
  }
}

std::size_t HotPageCache::size_bytes() const {
  std::lock_guard lock(budget_->mutex_);
  return bytes_;
}

std::size_t HotPageCache::entry_count() const {
  std::lock_guard lock(budget_->mutex_);
  return index_.size();
}

}  // namespace quorvel::capture

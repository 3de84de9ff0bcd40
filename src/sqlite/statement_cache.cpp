// The per-connection prepared-statement cache; see statement_cache.h.
#include "sqlite/statement_cache.h"

#include <utility>

#include "sqlite3.h"

namespace quorvel::sqlite {

// The source is left with an empty vector, so a later clear() on it cannot finalize statements
// this cache now holds.
StatementCache::StatementCache(StatementCache&& other) noexcept
    : entries_(std::exchange(other.entries_, {})) {}

StatementCache& StatementCache::operator=(StatementCache&& other) noexcept {
  if (this != &other) {
    // Entries hold raw pointers, so replacing the vector without finalizing first would leak this
    // cache's own statements.
    clear();
    entries_ = std::exchange(other.entries_, {});
  }
  return *this;
}

std::optional<CachedStatement> StatementCache::take(std::string_view sql) {
  // Most recent first: a repeated statement is usually the last one released.
  for (std::size_t i = entries_.size(); i-- > 0;) {
    if (entries_[i].sql != sql) continue;
    // Moved out before the erase, which shifts later entries down and keeps the release order.
    CachedStatement entry = std::move(entries_[i]);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return entry;
  }
  return std::nullopt;
}

void StatementCache::put(CachedStatement entry) {
  // Dropping a same-text entry first can spare an eviction: with 16 entries and one match, the
  // size falls to 15 and the front entry stays.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].sql != entry.sql) continue;
    sqlite3_finalize(entries_[i].statement);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  if (entries_.size() >= kCapacity) {
    sqlite3_finalize(entries_.front().statement);
    entries_.erase(entries_.begin());
  }
  entries_.push_back(std::move(entry));
}

void StatementCache::clear() {
  for (CachedStatement& entry : entries_) sqlite3_finalize(entry.statement);
  entries_.clear();
}

}  // namespace quorvel::sqlite

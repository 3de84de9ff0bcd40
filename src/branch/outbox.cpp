/*
 * Keeps the commit list and its transaction ID index in step: each mutation here changes both,
 * which is what lets a lookup by ID stand in for a scan of the list.
 */
#include "branch/outbox.h"

#include <algorithm>
#include <utility>

namespace quorvel::branch {

void Outbox::assign(std::vector<values::LocalCommit> commits) {
  std::set<values::TransactionId> ids;
  for (const auto& commit : commits) ids.insert(commit.transaction_id());
  commits_ = std::move(commits);
  ids_ = std::move(ids);
}

void Outbox::push_back(values::LocalCommit commit) {
  ids_.insert(commit.transaction_id());
  commits_.push_back(std::move(commit));
}

void Outbox::erase_front(std::size_t count) {
  count = std::min(count, commits_.size());
  // The IDs are read from the commits themselves, so they must go first.
  for (std::size_t i = 0; i < count; ++i) ids_.erase(commits_[i].transaction_id());
  commits_.erase(commits_.begin(), commits_.begin() + static_cast<std::ptrdiff_t>(count));
}

void Outbox::clear() {
  commits_.clear();
  ids_.clear();
}

}  // namespace quorvel::branch

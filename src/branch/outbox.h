// Outbox holds the branch's unpublished local commits in ascending sequence, with
// an index of their transaction IDs beside them.
//
// Every new local commit and every prepared transaction must be refused when its
// transaction ID is already pending; a branch that stays offline collects thousands
// of commits, and scanning them all on each commit made the commit path linear in
// the outbox. The index answers that question in logarithmic time and is kept in
// step with the commits by the only operations that change them.
//
// Not thread-safe: it lives in the LocalBranch, which its owner thread alone uses.
#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <vector>

#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::branch {

class Outbox {
 public:
  using value_type = values::LocalCommit;
  using const_iterator = std::vector<values::LocalCommit>::const_iterator;

  Outbox() = default;
  // The commits in the given order; their transaction IDs are assumed distinct (the
  // outbox scan at open refuses a repeat before it builds the outbox).
  explicit Outbox(std::vector<values::LocalCommit> commits) { assign(std::move(commits)); }
  Outbox& operator=(std::vector<values::LocalCommit> commits) {
    assign(std::move(commits));
    return *this;
  }

  const_iterator begin() const { return commits_.begin(); }
  const_iterator end() const { return commits_.end(); }
  std::size_t size() const { return commits_.size(); }
  bool empty() const { return commits_.empty(); }
  const values::LocalCommit& front() const { return commits_.front(); }
  const values::LocalCommit& back() const { return commits_.back(); }
  const values::LocalCommit& operator[](std::size_t index) const { return commits_[index]; }
  const values::LocalCommit& at(std::size_t index) const { return commits_.at(index); }
  const std::vector<values::LocalCommit>& commits() const { return commits_; }
  operator std::span<const values::LocalCommit>() const { return commits_; }  // NOLINT

  // Whether a pending commit carries this transaction ID.
  bool contains(const values::TransactionId& transaction_id) const {
    return ids_.contains(transaction_id);
  }

  void assign(std::vector<values::LocalCommit> commits);
  void push_back(values::LocalCommit commit);
  // Drops the `count` oldest commits (all of them when count exceeds the size).
  void erase_front(std::size_t count);
  void clear();

  friend bool operator==(const Outbox& a, const Outbox& b) { return a.commits_ == b.commits_; }
  friend bool operator==(const Outbox& a, const std::vector<values::LocalCommit>& b) {
    return a.commits_ == b;
  }

 private:
  std::vector<values::LocalCommit> commits_;
  std::set<values::TransactionId> ids_;
};

}  // namespace quorvel::branch

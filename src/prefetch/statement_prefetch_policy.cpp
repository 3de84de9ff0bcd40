/*
 * Learns which pages a statement waited for, proposes them when it starts again, and answers each
 * miss with a sequential read-ahead. statement_started returns the stored trace and opens an empty
 * one, demand_missed appends to it, and statement_finished stores it under the statement's key. A
 * miss with no statement started still gets its read-ahead but teaches nothing. traces_ and
 * recency_ hold the same keys and must change together, since eviction finds its victims through
 * recency_.
 */
#include "prefetch/statement_prefetch_policy.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quorvel::prefetch {
namespace {

constexpr std::uint64_t kSaturatedSum = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? kSaturatedSum : out;
}

}  // namespace

base::Result<std::unique_ptr<TraceStatementPrefetchPolicy>> TraceStatementPrefetchPolicy::create(
    std::uint64_t read_ahead_window, std::uint64_t learned_statement_capacity,
    std::uint64_t trace_page_capacity) {
  if (learned_statement_capacity == 0 || trace_page_capacity == 0) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "statement trace bounds must be positive");
  }
  return std::unique_ptr<TraceStatementPrefetchPolicy>(new TraceStatementPrefetchPolicy(
      read_ahead_window, learned_statement_capacity, trace_page_capacity));
}

TraceStatementPrefetchPolicy::TraceStatementPrefetchPolicy(std::uint64_t read_ahead_window,
                                                           std::uint64_t learned_statement_capacity,
                                                           std::uint64_t trace_page_capacity)
    : read_ahead_window_(read_ahead_window),
      learned_statement_capacity_(learned_statement_capacity),
      trace_page_capacity_(trace_page_capacity) {}

base::Result<PrefetchPlan> TraceStatementPrefetchPolicy::statement_started(
    const StatementKey& statement) {
  PrefetchPlan plan;
  if (auto it = traces_.find(statement); it != traces_.end()) plan = it->second;
  // A statement still current is replaced; its trace is dropped unlearned.
  current_ = statement;
  current_trace_.clear();
  seen_.clear();
  return plan;
}

base::Result<PrefetchPlan> TraceStatementPrefetchPolicy::demand_missed(
    std::uint64_t page_index, const StatementKey* /*current_statement*/,
    const PrefetchViewContext& view) {
  // The capacity test comes before the insert, so a page turned away by a full trace is not marked
  // as seen, and seen_ keeps matching current_trace_.
  if (current_ && current_trace_.size() < trace_page_capacity_ && seen_.insert(page_index).second) {
    current_trace_.push_back(page_index);
  }
  const std::uint64_t start = saturating_add(page_index, 1);
  // The end is exclusive: for page 7, a window of 4 and 10 pages, start is 8 and end is min(12,
  // 10) = 10, which proposes pages 8 and 9. A wrapped sum for a huge window would fall below start
  // and propose nothing.
  const std::uint64_t end = std::min(saturating_add(start, read_ahead_window_), view.page_count());
  PrefetchPlan plan;
  for (std::uint64_t index = start; index < end; ++index) plan.push_back(index);
  return plan;
}

base::Result<> TraceStatementPrefetchPolicy::statement_finished() {
  // Taking the key out makes a second finish without a start a no-op. A run without misses leaves
  // the trace learned earlier in place.
  std::optional<StatementKey> finished = std::exchange(current_, std::nullopt);
  if (finished && !current_trace_.empty()) {
    // Keeps each key once in recency_; evicting an older duplicate would erase the trace just
    // learned. With capacity 2, finishing A, B, A, C forgets B and keeps A and C.
    std::erase(recency_, *finished);
    traces_.insert_or_assign(*finished, current_trace_);
    recency_.push_back(std::move(*finished));
    while (recency_.size() > learned_statement_capacity_) {
      traces_.erase(recency_.front());
      recency_.pop_front();
    }
  }
  current_trace_.clear();
  seen_.clear();
  return {};
}

base::Result<> TraceStatementPrefetchPolicy::reset() {
  traces_.clear();
  recency_.clear();
  current_.reset();
  current_trace_.clear();
  seen_.clear();
  return {};
}

std::optional<PrefetchPlan> TraceStatementPrefetchPolicy::learned_trace(
    const StatementKey& statement) const {
  auto it = traces_.find(statement);
  if (it == traces_.end()) return std::nullopt;
  return it->second;
}

base::Result<std::unique_ptr<StatementPrefetchPolicy>> statement_policy_new(
    std::uint64_t read_ahead_window, std::uint64_t learned_statement_capacity,
    std::uint64_t trace_page_capacity) {
  QV_ASSIGN_OR_RETURN(auto policy,
                      TraceStatementPrefetchPolicy::create(
                          read_ahead_window, learned_statement_capacity, trace_page_capacity));
  return std::unique_ptr<StatementPrefetchPolicy>(std::move(policy));
}

}  // namespace quorvel::prefetch

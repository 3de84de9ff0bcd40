// TraceStatementPrefetchPolicy, the built-in statement prefetch policy. It learns,
// per statement, the pages the statement had to wait for (in order of first wait,
// each once, at most the trace page capacity) and proposes that list the next time
// the same statement starts. After every page a reader waited for it proposes a
// sequential read-ahead of the read-ahead window. The learned traces are bounded by
// a recency ring of the learned statement capacity: finishing a statement makes it
// the most recent, and the least recent trace beyond the capacity is forgotten.
//
// States: idle (no current statement) -> tracing (statement_started) -> idle
// (statement_finished, learning a non-empty trace). Single-threaded like every
// policy (prefetch_policies.h). No operation fails once built.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/result.h"
#include "prefetch/prefetch_policies.h"

namespace quorvel::prefetch {

class TraceStatementPrefetchPolicy final : public StatementPrefetchPolicy {
 public:
  // Both capacities must be nonzero: "statement trace bounds must be positive"
  // (contract_violation). A read-ahead window of 0 turns read-ahead off.
  static base::Result<std::unique_ptr<TraceStatementPrefetchPolicy>> create(
      std::uint64_t read_ahead_window, std::uint64_t learned_statement_capacity,
      std::uint64_t trace_page_capacity);

  base::Result<PrefetchPlan> statement_started(const StatementKey& statement) override;
  base::Result<PrefetchPlan> demand_missed(std::uint64_t page_index,
                                           const StatementKey* current_statement,
                                           const PrefetchViewContext& view) override;
  base::Result<> statement_finished() override;
  base::Result<> reset() override;

  // The learned trace of a statement, if any (for tests and diagnostics).
  std::optional<PrefetchPlan> learned_trace(const StatementKey& statement) const;
  std::uint64_t learned_count() const { return traces_.size(); }

 private:
  TraceStatementPrefetchPolicy(std::uint64_t read_ahead_window,
                               std::uint64_t learned_statement_capacity,
                               std::uint64_t trace_page_capacity);

  const std::uint64_t read_ahead_window_;
  const std::uint64_t learned_statement_capacity_;
  const std::uint64_t trace_page_capacity_;
  std::map<StatementKey, PrefetchPlan> traces_;
  std::deque<StatementKey> recency_;  // least recently finished at the front
  std::optional<StatementKey> current_;
  PrefetchPlan current_trace_;    // pages in order of first wait
  std::set<std::uint64_t> seen_;  // the pages already in current_trace_
};

// The builder the options check uses; the messages of TraceStatementPrefetchPolicy::create.
base::Result<std::unique_ptr<StatementPrefetchPolicy>> statement_policy_new(
    std::uint64_t read_ahead_window, std::uint64_t learned_statement_capacity,
    std::uint64_t trace_page_capacity);

}  // namespace quorvel::prefetch

// The two pluggable prefetch policies a sparse session's prefetch runtime asks which
// pages to fetch ahead of demand: the statement policy (pages a statement is
// expected to wait for, and read-ahead after every page a reader waited for) and
// the background policy (pages to make resident while the session is idle).
//
// The runtime owns one of each or none and calls them with the prefetch coordination
// lock held, one call at a time; they never block and never perform I/O. A failed
// call is counted as a policy failure by the runtime and ends the plan it was
// asked for; it never fails the runtime's caller. The built-in policies live in
// statement_prefetch_policy.h and background_prefetch_policy.h.
#pragma once

#include <compare>
#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "prefetch/prefetch_types.h"

namespace quorvel::prefetch {

// Page indexes in the order the policy proposes them. A plan may name pages that
// the runtime then skips (resident, pending, repeated or out of range).
using PrefetchPlan = std::vector<std::uint64_t>;

// One execution of a statement as the statement policy learns it: its SQL text bytes
// and each bound parameter as its encoded bytes. Equal values give equal keys, so
// the same text with other parameter values is another statement. Keys compare by
// text bytes, then parameter by parameter, then by the number of parameters (a
// shorter prefix first).
struct StatementKey {
  base::Bytes sql;
  std::vector<base::Bytes> parameters;

  bool operator==(const StatementKey&) const = default;
  std::strong_ordering operator<=>(const StatementKey&) const = default;
};

class StatementPrefetchPolicy {
 public:
  virtual ~StatementPrefetchPolicy() = default;

  // A statement starts: the pages it is expected to wait for.
  virtual base::Result<PrefetchPlan> statement_started(const StatementKey& statement) = 0;
  // A reader of the current statement (null when none runs) waited for a page.
  virtual base::Result<PrefetchPlan> demand_missed(std::uint64_t page_index,
                                                   const StatementKey* current_statement,
                                                   const PrefetchViewContext& view) = 0;
  // The current statement ended.
  virtual base::Result<> statement_finished() = 0;
  // Forget everything learned (new generation, invalidation, close).
  virtual base::Result<> reset() = 0;
};

class BackgroundPrefetchPolicy {
 public:
  virtual ~BackgroundPrefetchPolicy() = default;

  // A reader waited for a page; background policies may take note.
  virtual base::Result<> demand_missed(std::uint64_t page_index,
                                       const PrefetchViewContext& view) = 0;
  // At most `limit` pages to make resident next.
  virtual base::Result<PrefetchPlan> plan(const PrefetchViewContext& view, std::uint64_t limit) = 0;
  // Back to the initial state.
  virtual base::Result<> reset() = 0;
};

}  // namespace quorvel::prefetch

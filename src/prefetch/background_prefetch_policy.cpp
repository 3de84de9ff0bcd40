/*
 * Fills a plan with at most `limit` distinct page indexes, hints before sweep, and remembers
 * between calls only where the sweep goes on.
 */
#include "prefetch/background_prefetch_policy.h"

#include <set>

namespace quorvel::prefetch {

base::Result<> SweepBackgroundPrefetchPolicy::demand_missed(std::uint64_t /*page_index*/,
                                                            const PrefetchViewContext& /*view*/) {
  return {};
}

base::Result<PrefetchPlan> SweepBackgroundPrefetchPolicy::plan(const PrefetchViewContext& view,
                                                               std::uint64_t limit) {
  PrefetchPlan taken;
  const std::uint64_t page_count = view.page_count();
  if (limit == 0 || page_count == 0) return taken;

  std::set<std::uint64_t> chosen;
  auto take_if_eligible = [&](std::uint64_t index) {
    // The range check must come first, because the index then subscripts page_identities and a
    // hint may lie past the end.
    if (index >= page_count) return;
    if (view.residency.contains(view.page_identities[index])) return;
    if (view.pending.contains(index)) return;
    if (!chosen.insert(index).second) return;
    taken.push_back(index);
  };

  // Hot pages first, in hint order.
  for (std::uint64_t hint : view.hot_page_hints) {
    if (taken.size() >= limit) break;
    take_if_eligible(hint);
  }
  // Then the round-robin sweep, visiting each position at most once per plan.
  for (std::uint64_t visited = 0; visited < page_count && taken.size() < limit; ++visited) {
    // With 10 pages and a cursor of 8 the sweep visits 8, 9, 0. After 9 the cursor holds 10, which
    // the modulo folds to 0. Skipped pages also move it on; hints never do.
    const std::uint64_t position = cursor_ % page_count;
    cursor_ = position + 1;
    take_if_eligible(position);
  }
  return taken;
}

base::Result<> SweepBackgroundPrefetchPolicy::reset() {
  cursor_ = 0;
  return {};
}

}  // namespace quorvel::prefetch

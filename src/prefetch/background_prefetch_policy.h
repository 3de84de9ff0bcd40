// SweepBackgroundPrefetchPolicy, the built-in background prefetch policy. A plan
// takes the bound revision's hot pages first, then sweeps round-robin over all
// pages from a cursor that survives between plans, so successive plans continue
// where the last one stopped and wrap at the end of the base. Pages that are
// resident, pending or already chosen in the same plan are skipped. It never reacts
// to demand. Single-threaded like every policy (prefetch_policies.h); never fails.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "prefetch/prefetch_policies.h"

namespace quorvel::prefetch {

class SweepBackgroundPrefetchPolicy final : public BackgroundPrefetchPolicy {
 public:
  SweepBackgroundPrefetchPolicy() = default;

  base::Result<> demand_missed(std::uint64_t page_index, const PrefetchViewContext& view) override;
  base::Result<PrefetchPlan> plan(const PrefetchViewContext& view, std::uint64_t limit) override;
  base::Result<> reset() override;

  // Where the next sweep starts (before reducing modulo the page count).
  std::uint64_t cursor() const { return cursor_; }

 private:
  std::uint64_t cursor_ = 0;
};

}  // namespace quorvel::prefetch

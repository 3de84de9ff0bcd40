// PrefetchSettings, the validated form of a sparse session's prefetch options: the
// concurrency policy of prefetch reads, the optional statement and background
// policies, and the bounds the prefetch runtime and its scheduler are built with.
// A settings value owns its policies and is handed whole to the prefetch runtime;
// it is a plain value, used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "prefetch/prefetch_policies.h"
#include "runtime_abi/open_records.h"
#include "storage/concurrency_policy.h"

namespace quorvel::prefetch {

// The bounds every prefetch configuration must keep (the option record's own).
inline constexpr std::uint64_t kMaxPrefetchConcurrency = runtime_abi::kMaxPrefetchConcurrency;
inline constexpr std::uint64_t kMaxPendingPages = runtime_abi::kMaxPendingPages;
inline constexpr std::uint64_t kMinPrefetchMemoryBudget = runtime_abi::kMinPrefetchMemoryBudget;

struct PrefetchSettings {
  std::unique_ptr<storage::ConcurrencyPolicy> concurrency_policy;
  std::unique_ptr<StatementPrefetchPolicy> statement_policy;    // null: no statement prefetch
  std::unique_ptr<BackgroundPrefetchPolicy> background_policy;  // null: no background prefetch
  std::uint64_t background_target = 0;     // bytes; 0 means no bound of its own
  std::uint64_t memory_budget = 0;         // bytes, at least one page
  std::uint64_t concurrency_maximum = 0;   // 1..=256
  std::uint64_t pending_page_maximum = 0;  // 1..=65,536
};

// Checks, in this order (contract_violation): memory budget of at least one page
// "prefetch memory budget must contain at least one page"; concurrency maximum
// 1..=256 "absolute prefetch concurrency is outside safe bounds"; pending-page
// maximum 1..=65,536 "pending-page maximum is outside safe bounds". Every policy
// given is dropped on failure.
base::Result<PrefetchSettings> prefetch_settings_new(
    std::unique_ptr<storage::ConcurrencyPolicy> concurrency_policy,
    std::unique_ptr<StatementPrefetchPolicy> statement_policy,
    std::unique_ptr<BackgroundPrefetchPolicy> background_policy, std::uint64_t background_target,
    std::uint64_t memory_budget, std::uint64_t concurrency_maximum,
    std::uint64_t pending_page_maximum);

// Builds the settings from checked prefetch options: the statement policy from the
// three statement values (flag bit 0), a background policy with cursor 0 (flag bit
// 1), a fixed or adaptive concurrency policy from the policy kind, then
// prefetch_settings_new. Fails only where those builders fail.
base::Result<PrefetchSettings> prefetch_settings_from_configuration(
    const runtime_abi::PrefetchConfiguration& configuration);

// validate_prefetch_options of the record followed by
// prefetch_settings_from_configuration; the first failure is returned.
base::Result<PrefetchSettings> prefetch_settings_from_options(const PrefetchOptionsV1* record);

}  // namespace quorvel::prefetch

// The built-in concurrency policies of the transfer pools, and what they are fed.
//
// FixedConcurrency always answers one limit. AdaptiveConcurrency raises its limit
// while the bucket keeps its service time close to the best it has shown and the
// pool is short of slots, and halves it when the bucket reports itself unavailable.
// The host-supplied policy is storage::HostConcurrencyPolicy.
//
// A policy is owned by the pool that drives it and is called from one thread at a
// time; these classes hold no locks. TransferClock is immutable after construction
// and may be read from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "runtime_abi/concurrency_settings.h"
#include "storage/concurrency_policy.h"

namespace quorvel::transfer {

using storage::ConcurrencyPolicy;
using storage::TransferObservation;
using storage::TransferOutcome;

// A service duration is at least one nanosecond: 0 fails with contract_violation
// "service duration must be positive".
base::Result<std::uint64_t> service_duration(std::uint64_t nanos);

// The service time between two clock readings: their difference (0 when the clock
// went backwards), raised to 1 so that it is always a valid service duration.
std::uint64_t measured_service_duration(std::uint64_t first, std::uint64_t second);

// A monotonic clock fixed at the instant it was built: reading it gives the
// nanoseconds elapsed since then (0 if the underlying clock went backwards).
class TransferClock {
 public:
  explicit TransferClock(std::shared_ptr<platform::Clock> clock);
  std::uint64_t elapsed_nanos() const;

 private:
  std::shared_ptr<platform::Clock> clock_;
  std::uint64_t start_;
};

class FixedConcurrency final : public ConcurrencyPolicy {
 public:
  // 0 fails with contract_violation "concurrency limit must be positive".
  static base::Result<std::unique_ptr<FixedConcurrency>> create(std::uint64_t limit);

  base::Result<std::uint64_t> start() override { return limit_; }
  base::Result<std::uint64_t> observe(const TransferObservation&) override { return limit_; }
  base::Result<std::uint64_t> reset() override { return limit_; }

 private:
  explicit FixedConcurrency(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t limit_;
};

class AdaptiveConcurrency final : public ConcurrencyPolicy {
 public:
  // The ring of recent service durations holds this many windows.
  static constexpr std::uint64_t kBaselineWindows = 8;

  // Built from settings that passed runtime_abi::validate_adaptive_concurrency.
  explicit AdaptiveConcurrency(const runtime_abi::AdaptiveConcurrencySettings& settings);

  // Checks the settings (runtime_abi::check_adaptive_concurrency: positive,
  // ordered, a starting limit within bounds, a window whose baseline ring fits in
  // 64 bits) and builds.
  static base::Result<std::unique_ptr<AdaptiveConcurrency>> create(
      std::uint64_t minimum, std::uint64_t initial, std::uint64_t maximum, std::uint64_t window,
      std::optional<std::uint64_t> starting_limit);

  // The current limit; changes nothing.
  base::Result<std::uint64_t> start() override { return current_; }
  base::Result<std::uint64_t> observe(const TransferObservation& observation) override;
  // Back to the state right after construction; the start value.
  base::Result<std::uint64_t> reset() override;

  std::uint64_t current_limit() const { return current_; }

 private:
  AdaptiveConcurrency(std::uint64_t minimum, std::uint64_t initial, std::uint64_t maximum, std::uint64_t window,
                      std::optional<std::uint64_t> starting_limit);
  std::uint64_t decide();

  const std::uint64_t minimum_;
  const std::uint64_t initial_;
  const std::uint64_t maximum_;
  const std::uint64_t window_;
  const std::optional<std::uint64_t> starting_limit_;
  std::uint64_t current_;
  bool armed_;
  std::vector<std::uint64_t> samples_;  // successes since the last decision
  std::uint64_t saturated_count_ = 0;   // how many of them were saturated
  std::deque<std::uint64_t> ring_;      // recent successes; its minimum is the baseline
};

}  // namespace quorvel::transfer

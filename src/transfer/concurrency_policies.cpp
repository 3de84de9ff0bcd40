// The fixed and adaptive concurrency policies; see concurrency_policies.h.
#include "transfer/concurrency_policies.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel::transfer {
namespace {

// Derives a concurrency limit from how long transfers take and how they end, next to a fixed
// policy and the helpers that measure durations. observe puts successes into a ring, whose minimum
// is the baseline, and after warm-up into a sample window too. A full window goes to decide, which
// compares its median with the baseline and moves the limit within bounds.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// floor(sqrt(value)).
std::uint64_t integer_sqrt(std::uint64_t value) {
  // The floating-point root may be off by rounding, so the loops step it to the exact floor. They
  // divide rather than square, because root * root could overflow.
  auto root = static_cast<std::uint64_t>(std::sqrt(static_cast<long double>(value)));
  while (root > 0 && (root > value / root)) --root;
  while ((root + 1) <= value / (root + 1)) ++root;
  return root;
}

}  // namespace

base::Result<std::uint64_t> service_duration(std::uint64_t nanos) {
  if (nanos == 0) {
    return base::fail(base::ErrorKind::ContractViolation, "service duration must be positive");
  }
  return nanos;
}

std::uint64_t measured_service_duration(std::uint64_t first, std::uint64_t second) {
  // A second reading at or before the first counts as zero, then becomes 1, so the result passes
  // service_duration.
  const std::uint64_t elapsed = second > first ? second - first : 0;
  return std::max<std::uint64_t>(elapsed, 1);
}

TransferClock::TransferClock(std::shared_ptr<platform::Clock> clock)
    : clock_(std::move(clock)), start_(clock_->monotonic_nanos()) {}

std::uint64_t TransferClock::elapsed_nanos() const {
  const std::uint64_t now = clock_->monotonic_nanos();
  return now > start_ ? now - start_ : 0;
}

base::Result<std::unique_ptr<FixedConcurrency>> FixedConcurrency::create(std::uint64_t limit) {
  if (limit == 0) {
    return base::fail(base::ErrorKind::ContractViolation, "concurrency limit must be positive");
  }
  return std::unique_ptr<FixedConcurrency>(new FixedConcurrency(limit));
}

AdaptiveConcurrency::AdaptiveConcurrency(const runtime_abi::AdaptiveConcurrencySettings& settings)
    : AdaptiveConcurrency(settings.minimum, settings.base, settings.maximum, settings.sample_window,
                          settings.starting_limit) {}

// With a starting limit the policy begins armed, so its first success already counts as a window
// sample; without one it waits at the minimum.
AdaptiveConcurrency::AdaptiveConcurrency(std::uint64_t minimum, std::uint64_t initial, std::uint64_t maximum,
                                         std::uint64_t window, std::optional<std::uint64_t> starting_limit)
    : minimum_(minimum),
      initial_(initial),
      maximum_(maximum),
      window_(window),
      starting_limit_(starting_limit),
      current_(starting_limit.value_or(minimum)),
      armed_(starting_limit.has_value()) {}

base::Result<std::unique_ptr<AdaptiveConcurrency>> AdaptiveConcurrency::create(
    std::uint64_t minimum, std::uint64_t initial, std::uint64_t maximum, std::uint64_t window,
    std::optional<std::uint64_t> starting_limit) {
  QV_TRY(runtime_abi::check_adaptive_concurrency(minimum, initial, maximum, window, starting_limit));
  return std::unique_ptr<AdaptiveConcurrency>(
      new AdaptiveConcurrency(minimum, initial, maximum, window, starting_limit));
}

base::Result<std::uint64_t> AdaptiveConcurrency::reset() {
  current_ = starting_limit_.value_or(minimum_);
  armed_ = starting_limit_.has_value();
  samples_.clear();
  saturated_count_ = 0;
  // Unlike an Unavailable outcome, a reset also drops the baseline, which is then learned again
  // from new successes.
  ring_.clear();
  return current_;
}

base::Result<std::uint64_t> AdaptiveConcurrency::observe(const TransferObservation& observation) {
  switch (observation.outcome) {
    case TransferOutcome::Unavailable:
      // Overload: halve at once and forget the partial window (the ring stays).
      samples_.clear();
      saturated_count_ = 0;
      // Warm-up is left as it is: if no success has come yet, the next one still sets the limit to
      // initial_.
      current_ = std::max(minimum_, current_ / 2);
      return current_;
    case TransferOutcome::OtherFailure:
      return current_;
    case TransferOutcome::Succeeded:
      break;
  }
  const std::uint64_t duration = std::max<std::uint64_t>(observation.duration_ns, 1);
  if (ring_.size() >= kBaselineWindows * window_) ring_.pop_front();
  ring_.push_back(duration);
  if (!armed_) {
    // The first success ends the warm-up; it counts for the baseline only.
    armed_ = true;
    current_ = initial_;
    return current_;
  }
  samples_.push_back(duration);
  if (observation.saturated) ++saturated_count_;
  if (samples_.size() < window_) return current_;
  return decide();
}

std::uint64_t AdaptiveConcurrency::decide() {
  std::sort(samples_.begin(), samples_.end());
  const std::uint64_t n = samples_.size();
  // For an even count this is the upper middle value: with 4 samples, the third smallest.
  const std::uint64_t median = samples_[n / 2];
  const std::uint64_t baseline = *std::min_element(ring_.begin(), ring_.end());
  const std::uint64_t saturated = saturated_count_;
  samples_.clear();
  saturated_count_ = 0;

  // A pool that was not short of slots says nothing about a higher limit.
  const bool mostly_saturated = saturated > kMaxU64 / 2 || 2 * saturated >= n;
  if (!mostly_saturated) return current_;

  // A median up to about an eighth above the baseline is tolerated: baseline 800 gives target 900.
  const std::uint64_t target = saturating_add(baseline, std::max<std::uint64_t>(1, baseline / 8));
  const std::uint64_t step = std::max<std::uint64_t>(1, integer_sqrt(current_));
  // The product needs 128 bits. The median is at least 1 because observe raises zero durations, so
  // the division is defined.
  const unsigned __int128 scaled =
      static_cast<unsigned __int128>(current_) * target / median;
  const std::uint64_t proposal =
      scaled > kMaxU64 ? kMaxU64 : saturating_add(static_cast<std::uint64_t>(scaled), step);
  const std::uint64_t lower = std::max(minimum_, current_ / 2);
  const std::uint64_t upper = std::min(saturating_add(current_, step), maximum_);
  // With limit 16 and target 900, median 800 proposes 18 + 4 = 22, cut to 20; median 7200 proposes
  // 2 + 4 = 6, raised to at least 8. The upper bound is applied last, so maximum_ wins.
  current_ = std::min(std::max(proposal, lower), upper);
  return current_;
}

}  // namespace quorvel::transfer

/*
 * Checks the policies that answer a concurrency limit, and the duration and clock helpers beside
 * them. A policy gives its current limit from start(), takes a finished transfer through
 * observe(), which returns the new limit, and goes back to its first state with reset(). The
 * adaptive sequences feed one policy step by step, so the limit expected at a step depends on the
 * steps before it.
 */
#include "transfer/concurrency_policies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/result_matchers.h"
#include "transfer/transfer_test_support.h"

namespace quorvel::transfer {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

TEST(FixedConcurrencyTest, AnswersItsLimitToEveryCall) {
  QV_ASSERT_OK_AND_ASSIGN(auto policy, FixedConcurrency::create(7));
  EXPECT_EQ(policy->start(), 7u);
  EXPECT_EQ(policy->observe({1, true, TransferOutcome::Unavailable}), 7u);
  EXPECT_EQ(policy->reset(), 7u);
}

TEST(FixedConcurrencyTest, RefusesAZeroLimit) {
  EXPECT_THAT(FixedConcurrency::create(0),
              FailsWith(ErrorKind::ContractViolation, "concurrency limit must be positive"));
}

TEST(AdaptiveConcurrencyTest, AcceptsTheLargestWindowWhoseRingFits) {
  // The window is 2^61 - 1 and the ring holds eight windows: 8 * (2^61 - 1) = 2^64 - 8 still fits
  // in 64 bits, while one more would make 2^64.
  QV_ASSERT_OK_AND_ASSIGN(auto policy, AdaptiveConcurrency::create(1, 2, 8, 2'305'843'009'213'693'951ULL, 4u));
  EXPECT_EQ(policy->start(), 4u);
  // Far below the window: every success keeps the limit, and the ring bound does
  // not overflow.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(policy->observe({100, true, TransferOutcome::Succeeded}), 4u);
}

// Rows that break two rules pin which check comes first: positive settings, then ordered bounds,
// then the starting limit, then the window. For example 8, 4, 2 with window 0 is also out of
// order, yet must be reported as not positive.
TEST(AdaptiveConcurrencyTest, RefusesBadSettingsInOrder) {
  struct Case {
    const char* name;
    std::uint64_t minimum, initial, maximum, window;
    std::optional<std::uint64_t> starting;
    const char* message;
  };
  const Case cases[] = {
      {"window 0 before ordering", 8, 4, 2, 0, std::nullopt,
       "adaptive concurrency settings must be positive"},
      {"minimum 0", 0, 1, 1, 1, std::nullopt, "adaptive concurrency settings must be positive"},
      {"maximum 0", 1, 1, 0, 1, std::nullopt, "adaptive concurrency settings must be positive"},
      {"initial below minimum", 4, 2, 8, 1, std::nullopt, "adaptive concurrency bounds are not ordered"},
      {"maximum below initial", 1, 9, 8, 1, std::nullopt, "adaptive concurrency bounds are not ordered"},
      {"starting limit 0", 1, 1, 8, 1, 0u, "adaptive concurrency starting limit is outside bounds"},
      {"starting limit above maximum", 1, 1, 8, 1, 9u,
       "adaptive concurrency starting limit is outside bounds"},
      // Eight windows of baseline ring must fit in 64 bits.
      {"window one past the largest", 1, 1, 8, 2'305'843'009'213'693'952ULL, std::nullopt,
       "adaptive sample window is too large"},
      {"window 2^64 - 1", 1, 1, 8, ~std::uint64_t{0}, std::nullopt, "adaptive sample window is too large"},
      {"bounds before the window", 1, 9, 8, ~std::uint64_t{0}, std::nullopt,
       "adaptive concurrency bounds are not ordered"},
      {"starting limit before the window", 1, 1, 8, ~std::uint64_t{0}, 9u,
       "adaptive concurrency starting limit is outside bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(AdaptiveConcurrency::create(c.minimum, c.initial, c.maximum, c.window, c.starting),
                FailsWith(ErrorKind::ContractViolation, c.message));
  }
}

// One observation and the limit the policy must answer to it.
struct Step {
  TransferOutcome outcome;
  std::uint64_t duration;
  bool saturated;
  std::uint64_t expected;
};

constexpr auto kOk = TransferOutcome::Succeeded;
constexpr auto kUnavailable = TransferOutcome::Unavailable;
constexpr auto kFailed = TransferOutcome::OtherFailure;

struct SequenceCase {
  const char* name;
  std::uint32_t minimum, initial, maximum, window;
  // Absent, the policy starts at minimum and its first success jumps to initial; given, it starts
  // at this limit with no such warm-up.
  std::optional<std::uint32_t> starting;
  std::uint64_t expected_start;
  std::vector<Step> steps;
};

// A decision falls on the success that fills a window. With at least half of it saturated, the
// limit may rise by up to floor(sqrt(limit)) or, for slow samples, drop to as little as half,
// within minimum and maximum. From 100 the raises give 110, 120, 130, then 141, since
// floor(sqrt(130)) is 11; from 60 the step of 7 would reach 67 and is cut to 64.
TEST(AdaptiveConcurrencyTest, FollowsObservationSequences) {
  // An Unavailable outcome does not wait for a full window: it halves the limit and drops the
  // samples gathered so far. In the partial-window row 16 becomes 8, the next success is only the
  // first of two, and the one after decides 8 + floor(sqrt(8)) = 10.
  const SequenceCase cases[] = {
      {"all ones stays at one", 1, 1, 1, 1, std::nullopt, 1,
       {{kOk, 100, true, 1}, {kOk, 1, true, 1}, {kUnavailable, 5, true, 1}, {kOk, 9999, false, 1}}},
      {"warm-up: the first success moves to initial and fills only the ring", 4, 8, 64, 2,
       std::nullopt, 4, {{kOk, 100, true, 8}, {kOk, 100, true, 8}}},
      {"a failure changes nothing, also in the warm-up", 2, 8, 64, 1, std::nullopt, 2,
       {{kFailed, 100, true, 2}, {kOk, 100, true, 8}, {kFailed, 1, true, 8}}},
      {"an unsaturated window keeps the limit whatever the durations", 1, 1, 64, 2, 16u, 16,
       {{kOk, 100, false, 16}, {kOk, 1, false, 16}, {kOk, 100000, false, 16}, {kOk, 1, false, 16}}},
      {"fewer than half saturated keeps the limit", 1, 1, 64, 4, 16u, 16,
       {{kOk, 100, true, 16}, {kOk, 1, false, 16}, {kOk, 1, false, 16}, {kOk, 1, false, 16}}},
      {"a median at the target raises by one step, the upper bound", 1, 1, 64, 2, 16u, 16,
       {{kOk, 800, true, 16}, {kOk, 900, true, 20}}},
      {"exactly half saturated still decides", 1, 1, 64, 2, 16u, 16,
       {{kOk, 800, true, 16}, {kOk, 900, false, 20}}},
      {"a median far above the target halves", 1, 1, 64, 2, 16u, 16,
       {{kOk, 100, true, 16}, {kOk, 100000, true, 8}}},
      {"the halving stops at the minimum", 12, 12, 64, 1, 16u, 16,
       {{kOk, 100, true, 20}, {kOk, 100000, true, 12}}},
      {"raises by at most floor(sqrt(limit)) per decision", 1, 1, 1000, 1, 100u, 100,
       {{kOk, 1000, true, 110}, {kOk, 1000, true, 120}, {kOk, 1000, true, 130},
        {kOk, 1000, true, 141}}},
      {"the maximum caps a raise", 1, 1, 64, 1, 60u, 60,
       {{kOk, 1000, true, 64}, {kOk, 1000, true, 64}}},
      {"unavailable halves at once", 3, 5, 64, 4, std::nullopt, 3,
       {{kOk, 100, true, 5}, {kUnavailable, 100, true, 3}, {kUnavailable, 100, true, 3}}},
      {"unavailable at limit 1 with minimum 1 stays 1", 1, 1, 8, 1, std::nullopt, 1,
       {{kUnavailable, 100, true, 1}}},
      {"unavailable discards the partial window", 1, 1, 64, 2, 16u, 16,
       {{kOk, 100, true, 16}, {kUnavailable, 100, true, 8}, {kOk, 100, true, 8},
        {kOk, 100, true, 10}}},
      {"the ring keeps its baseline across decisions", 1, 1, 64, 1, 16u, 16,
       {{kOk, 100, true, 20}, {kOk, 1000, true, 10}}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    QV_ASSERT_OK_AND_ASSIGN(auto policy, AdaptiveConcurrency::create(c.minimum, c.initial,
                                                                     c.maximum, c.window, c.starting));
    EXPECT_EQ(policy->start(), c.expected_start);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(policy->observe({step.duration, step.saturated, step.outcome}), step.expected);
    }
    // After observations start() answers the current limit, not the first one. A row needs at
    // least one step for back() to be valid.
    EXPECT_EQ(policy->start(), c.steps.back().expected);
  }
}

TEST(AdaptiveConcurrencyTest, ResetReturnsToTheConstructedState) {
  QV_ASSERT_OK_AND_ASSIGN(auto policy, AdaptiveConcurrency::create(1, 1, 64, 1, 16u));
  EXPECT_EQ(policy->observe({100, true, kOk}), 20u);
  // The fast sample is still the baseline, so a slow one halves.
  EXPECT_EQ(policy->observe({1000, true, kOk}), 10u);
  EXPECT_EQ(policy->reset(), 16u);
  // The ring was emptied: the slow sample is now the baseline and the limit grows.
  EXPECT_EQ(policy->observe({1000, true, kOk}), 20u);

  // With no starting limit the first state is the minimum, 2, with the warm-up still due, so reset
  // must bring back the jump to 8 as well. A window of 4 keeps one success from reaching a
  // decision.
  QV_ASSERT_OK_AND_ASSIGN(auto warming, AdaptiveConcurrency::create(2, 8, 64, 4, std::nullopt));
  EXPECT_EQ(warming->observe({100, true, kOk}), 8u);
  EXPECT_EQ(warming->reset(), 2u);
  EXPECT_EQ(warming->observe({100, true, kOk}), 8u);  // warm-up again
}

TEST(AdaptiveConcurrencyTest, OldDurationsLeaveTheRingAfterEightWindows) {
  QV_ASSERT_OK_AND_ASSIGN(auto policy, AdaptiveConcurrency::create(1, 1, 64, 1, 16u));
  EXPECT_EQ(policy->observe({10, true, kOk}), 20u);
  // Eight slower samples against the fast baseline: each halves, down to 1.
  std::uint64_t limit = 20;
  // The loop gives 10, 5, 2, 1, 1, 1, 1, and the ring then holds the 10 and seven 1000s. The next
  // 1000 pushes out the 10, and the limit goes from 1 to 1 + floor(sqrt(1)) = 2.
  for (int i = 0; i < 7; ++i) {
    limit = std::max<std::uint64_t>(1, limit / 2);
    EXPECT_EQ(policy->observe({1000, true, kOk}), limit);
  }
  // The ring of eight now holds only 1000s: the baseline has moved up, so the limit grows.
  EXPECT_EQ(policy->observe({1000, true, kOk}), limit + 1);
}

TEST(ServiceDurationTest, IsNeverZero) {
  EXPECT_THAT(service_duration(0),
              FailsWith(ErrorKind::ContractViolation, "service duration must be positive"));
  EXPECT_EQ(service_duration(1), 1u);
  // The measured form takes a start and an end and returns at least 1, so equal or backward
  // readings do not yield the zero that service_duration refuses.
  EXPECT_EQ(measured_service_duration(10, 17), 7u);
  EXPECT_EQ(measured_service_duration(10, 10), 1u);
  EXPECT_EQ(measured_service_duration(10, 3), 1u);  // the clock went backwards
}

TEST(TransferClockTest, CountsFromItsStartAndNeverGoesBelowZero) {
  auto clock = std::make_shared<testing::ManualClock>(5000);
  const TransferClock transfer_clock(clock);
  EXPECT_EQ(transfer_clock.elapsed_nanos(), 0u);
  clock->set(7500);
  EXPECT_EQ(transfer_clock.elapsed_nanos(), 2500u);
  // The clock started at 5000, so 10 lies before it; the unsigned difference must stop at 0 and
  // not wrap to a huge value.
  clock->set(10);
  EXPECT_EQ(transfer_clock.elapsed_nanos(), 0u);
}

}  // namespace
}  // namespace quorvel::transfer

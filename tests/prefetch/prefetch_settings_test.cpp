/*
 * Checks how prefetch settings are put together, both from explicit arguments and from an options
 * record. The direct builder is driven with limits just inside and just outside its accepted
 * ranges, which pins down the bounds and which refusal wins when several values are bad. The
 * record tests start from the initialised defaults, change selected fields, and then look at the
 * concrete policy types and limits that come out. Results are asserted to be ok before they are
 * dereferenced, so a refused build ends the test there.
 */
#include "prefetch/prefetch_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "prefetch/background_prefetch_policy.h"
#include "prefetch/prefetch_test_values.h"
#include "prefetch/statement_prefetch_policy.h"
#include "support/result_matchers.h"
#include "transfer/concurrency_policies.h"

namespace quorvel::prefetch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;

TEST(PrefetchSettingsTest, RefusesUnsafeBoundsInOrder) {
  struct Case {
    std::uint64_t memory, concurrency, pending;
    const char* message;
  };
  // Each row passes the checks that come before the one it targets. With 65'536 bytes the budget
  // is accepted, so a concurrency of 0 is reported even though a pending maximum of 0 is also
  // refused, as the fourth row shows.
  const Case cases[] = {
      // The memory budget is looked at before the concurrency.
      {65'535, 0, 0, "prefetch memory budget must contain at least one page"},
      {65'536, 0, 0, "absolute prefetch concurrency is outside safe bounds"},
      {65'536, 257, 1, "absolute prefetch concurrency is outside safe bounds"},
      {65'536, 256, 0, "pending-page maximum is outside safe bounds"},
      {65'536, 1, 65'537, "pending-page maximum is outside safe bounds"},
  };
  for (const Case& c : cases) {
    testing::ScriptedPolicyState state;
    EXPECT_THAT(prefetch_settings_new(std::make_unique<testing::ScriptedPolicy>(state), nullptr,
                                      std::make_unique<SweepBackgroundPrefetchPolicy>(), 0,
                                      c.memory, c.concurrency, c.pending),
                FailsWith(ErrorKind::ContractViolation, c.message));
  }
}

TEST(PrefetchSettingsTest, KeepsThePoliciesAndValues) {
  testing::ScriptedPolicyState state;
  // Concurrency 256 and pending maximum 65'536 are the largest accepted values, since 257 and
  // 65'537 are refused above. A null statement policy is allowed and stays null.
  auto settings = prefetch_settings_new(std::make_unique<testing::ScriptedPolicy>(state), nullptr,
                                        std::make_unique<SweepBackgroundPrefetchPolicy>(), 12345,
                                        65'536, 256, 65'536);
  ASSERT_THAT(settings, IsOk());
  EXPECT_NE(settings->concurrency_policy, nullptr);
  EXPECT_EQ(settings->statement_policy, nullptr);
  EXPECT_NE(settings->background_policy, nullptr);
  EXPECT_EQ(settings->background_target, 12345u);
  EXPECT_EQ(settings->memory_budget, 65'536u);
  EXPECT_EQ(settings->concurrency_maximum, 256u);
  EXPECT_EQ(settings->pending_page_maximum, 65'536u);
}

TEST(PrefetchSettingsTest, DefaultOptionsBuildBothPoliciesAndAnAdaptiveLimit) {
  PrefetchOptionsV1 options;
  runtime_abi::init_prefetch_options(&options);
  auto settings = prefetch_settings_from_options(&options);
  ASSERT_THAT(settings, IsOk());
  // The default budget is 64 MiB, which is 1'024 times the 65'536-byte minimum.
  EXPECT_EQ(settings->memory_budget, 67'108'864u);
  EXPECT_EQ(settings->concurrency_maximum, 128u);
  EXPECT_EQ(settings->pending_page_maximum, 4'096u);
  EXPECT_EQ(settings->background_target, 0u);
  ASSERT_NE(settings->background_policy, nullptr);
  ASSERT_NE(settings->statement_policy, nullptr);
  // The cast yields null for any other policy type, so the assertion must come before start() is
  // called.
  auto* adaptive = dynamic_cast<transfer::AdaptiveConcurrency*>(settings->concurrency_policy.get());
  ASSERT_NE(adaptive, nullptr);
  EXPECT_EQ(adaptive->start(), 16u);  // the default starting limit

  // The statement policy carries the read-ahead window of 8.
  auto* statement = dynamic_cast<TraceStatementPrefetchPolicy*>(settings->statement_policy.get());
  ASSERT_NE(statement, nullptr);
  const std::vector<values::Digest> pages = testing::page_digests(100);
  const values::Digest base = testing::base_digest();
  const Residency residency;
  const std::set<std::uint64_t> pending;
  // The miss is on page 0 of 100 with nothing resident or pending, so neither the end of the list
  // nor pages already held can shorten the plan, and its size shows the window itself.
  auto plan = statement->demand_missed(0, nullptr, {base, pages, residency, pending, {}});
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->size(), 8u);
}

TEST(PrefetchSettingsTest, FlagsAndPolicyKindChooseWhatIsBuilt) {
  PrefetchOptionsV1 options;
  runtime_abi::init_prefetch_options(&options);
  // Clearing the flags leaves both the statement and background policies null, whereas the default
  // record builds both.
  options.flags = 0;
  options.policy_kind = QUORVEL_PREFETCH_POLICY_FIXED_V1;
  options.fixed_limit = 5;
  // Zero adaptive and trace values are accepted here because the fixed kind is selected and no
  // flags are set; the limit comes from fixed_limit alone.
  options.adaptive_minimum_limit = options.adaptive_base_limit = 0;
  options.adaptive_maximum_limit = options.adaptive_sample_window = 0;
  options.adaptive_starting_limit = 0;
  options.statement_trace_value = options.statement_trace_bound = 0;
  options.second_statement_trace_bound = 0;
  auto settings = prefetch_settings_from_options(&options);
  ASSERT_THAT(settings, IsOk());
  EXPECT_EQ(settings->statement_policy, nullptr);
  EXPECT_EQ(settings->background_policy, nullptr);
  auto* fixed = dynamic_cast<transfer::FixedConcurrency*>(settings->concurrency_policy.get());
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->start(), 5u);
}

TEST(PrefetchSettingsTest, OptionRecordRefusalsPassThrough) {
  PrefetchOptionsV1 options;
  runtime_abi::init_prefetch_options(&options);
  // Both fields are out of range, and the budget message is the one returned, matching the order
  // of the direct builder.
  options.memory_budget_bytes = 65'535;
  options.prefetch_concurrency = 0;
  EXPECT_THAT(prefetch_settings_from_options(&options),
              FailsWith(ErrorKind::ContractViolation,
                        "prefetch memory budget must contain at least one page"));
  // A null record comes back as a contract violation with its own message.
  EXPECT_THAT(prefetch_settings_from_options(nullptr),
              FailsWith(ErrorKind::ContractViolation, "prefetch options are null"));
}

}  // namespace
}  // namespace quorvel::prefetch

/*
 * Turns a raw option record, or a configuration already validated, into one settings value that
 * owns its policies. The record entry point validates and hands on to the configuration entry
 * point, which builds the statement, background and concurrency policies in that order and leaves
 * the numeric bounds to prefetch_settings_new. The first failing step ends the chain, and
 * unique_ptr ownership frees whatever was built before it.
 */
#include "prefetch/prefetch_settings.h"

#include <utility>
#include <variant>

#include "prefetch/background_prefetch_policy.h"
#include "prefetch/statement_prefetch_policy.h"
#include "transfer/concurrency_policies.h"

namespace quorvel::prefetch {
namespace {

base::Result<std::unique_ptr<storage::ConcurrencyPolicy>> concurrency_policy_from(
    const runtime_abi::PrefetchConcurrency& concurrency) {
  if (const auto* fixed = std::get_if<runtime_abi::FixedPrefetchConcurrency>(&concurrency)) {
    QV_ASSIGN_OR_RETURN(auto policy, transfer::FixedConcurrency::create(fixed->limit));
    return std::unique_ptr<storage::ConcurrencyPolicy>(std::move(policy));
  }
  // std::get throws when the variant holds another alternative, so a further kind of concurrency
  // needs its own branch above this line.
  const auto& adaptive = std::get<runtime_abi::AdaptivePrefetchConcurrency>(concurrency);
  return std::unique_ptr<storage::ConcurrencyPolicy>(
      std::make_unique<transfer::AdaptiveConcurrency>(adaptive));
}

}  // namespace

base::Result<PrefetchSettings> prefetch_settings_new(
    std::unique_ptr<storage::ConcurrencyPolicy> concurrency_policy,
    std::unique_ptr<StatementPrefetchPolicy> statement_policy,
    std::unique_ptr<BackgroundPrefetchPolicy> background_policy, std::uint64_t background_target,
    std::uint64_t memory_budget, std::uint64_t concurrency_maximum,
    std::uint64_t pending_page_maximum) {
  using base::ErrorKind;
  if (memory_budget < kMinPrefetchMemoryBudget) {
    return base::fail(ErrorKind::ContractViolation,
                      "prefetch memory budget must contain at least one page");
  }
  // Zero needs its own test because the upper bound alone would let it through: 1 and 256 pass, 0
  // and 257 fail.
  if (concurrency_maximum == 0 || concurrency_maximum > kMaxPrefetchConcurrency) {
    return base::fail(ErrorKind::ContractViolation,
                      "absolute prefetch concurrency is outside safe bounds");
  }
  if (pending_page_maximum == 0 || pending_page_maximum > kMaxPendingPages) {
    return base::fail(ErrorKind::ContractViolation, "pending-page maximum is outside safe bounds");
  }
  // The policies move into the result only after every check has passed. background_target goes in
  // unchecked, as 0 is a legal value there.
  return PrefetchSettings{
      .concurrency_policy = std::move(concurrency_policy),
      .statement_policy = std::move(statement_policy),
      .background_policy = std::move(background_policy),
      .background_target = background_target,
      .memory_budget = memory_budget,
      .concurrency_maximum = concurrency_maximum,
      .pending_page_maximum = pending_page_maximum,
  };
}

base::Result<PrefetchSettings> prefetch_settings_from_configuration(
    const runtime_abi::PrefetchConfiguration& configuration) {
  std::unique_ptr<StatementPrefetchPolicy> statement_policy;
  if (configuration.statement) {
    const runtime_abi::StatementPrefetchSettings& statement = *configuration.statement;
    // Assigns to the pointer declared outside the block, so the policy outlives the if; a rejected
    // statement value returns from the whole function.
    QV_ASSIGN_OR_RETURN(statement_policy,
                        statement_policy_new(statement.trace_value, statement.trace_bound,
                                             statement.second_trace_bound));
  }
  std::unique_ptr<BackgroundPrefetchPolicy> background_policy;
  if (configuration.background) {
    background_policy = std::make_unique<SweepBackgroundPrefetchPolicy>();
  }
  // Built after the statement policy, so when both are bad the statement error is the one
  // reported, and either comes before a bounds error from prefetch_settings_new.
  QV_ASSIGN_OR_RETURN(auto concurrency_policy, concurrency_policy_from(configuration.concurrency));
  return prefetch_settings_new(
      std::move(concurrency_policy), std::move(statement_policy), std::move(background_policy),
      configuration.background_target, configuration.memory_budget_bytes,
      configuration.prefetch_concurrency, configuration.pending_page_maximum);
}

base::Result<PrefetchSettings> prefetch_settings_from_options(const PrefetchOptionsV1* record) {
  QV_ASSIGN_OR_RETURN(runtime_abi::PrefetchConfiguration configuration,
                      runtime_abi::validate_prefetch_options(record));
  return prefetch_settings_from_configuration(configuration);
}

}  // namespace quorvel::prefetch

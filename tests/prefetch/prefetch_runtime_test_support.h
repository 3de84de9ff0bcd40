// Scripted prefetch policies, pinned generations and a runtime builder for the
// prefetch runtime tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/retained_reads.h"
#include "prefetch/install_test_pages.h"
#include "prefetch/prefetch_runtime.h"
#include "transfer/concurrency_policies.h"

namespace quorvel::prefetch::testing {

// What the scripted policies answer; the test keeps a handle and changes it.
struct PolicyScript {
  // Stays in force until the test changes it, so a second statement gets the same pages; a set
  // failure flag wins over its plan.
  PrefetchPlan statement_plan;
  bool statement_fails = false;
  PrefetchPlan miss_plan;
  bool miss_fails = false;
  // Separate from miss_fails, so a test can fail the reaction of one policy and leave the other
  // working.
  bool background_miss_fails = false;
  PrefetchPlan background_plan;
  bool background_fails = false;
  // Counts resets of both policies together; with both configured, resetting each once adds 2.
  int resets = 0;
};

// Reads the script at the time of each call instead of copying answers at construction, so a test
// can change them while the runtime runs.
class ScriptedStatementPolicy final : public StatementPrefetchPolicy {
 public:
  explicit ScriptedStatementPolicy(std::shared_ptr<PolicyScript> script) : script_(std::move(script)) {}
  base::Result<PrefetchPlan> statement_started(const StatementKey&) override {
    if (script_->statement_fails) return base::fail(base::ErrorKind::InternalFailure, "plan failed");
    return script_->statement_plan;
  }
  // Gives the same plan whichever page was missed, so the test has to pick pages that make sense
  // for its miss.
  base::Result<PrefetchPlan> demand_missed(std::uint64_t, const StatementKey*,
                                           const PrefetchViewContext&) override {
    if (script_->miss_fails) return base::fail(base::ErrorKind::InternalFailure, "miss failed");
    return script_->miss_plan;
  }
  base::Result<> statement_finished() override { return {}; }
  base::Result<> reset() override {
    ++script_->resets;
    return {};
  }

 private:
  std::shared_ptr<PolicyScript> script_;
};

// Shares the script with the statement policy but answers from its own fields, apart from the
// common reset count.
class ScriptedBackgroundPolicy final : public BackgroundPrefetchPolicy {
 public:
  explicit ScriptedBackgroundPolicy(std::shared_ptr<PolicyScript> script) : script_(std::move(script)) {}
  base::Result<> demand_missed(std::uint64_t, const PrefetchViewContext&) override {
    if (script_->background_miss_fails) return base::fail(base::ErrorKind::InternalFailure, "no");
    return {};
  }
  base::Result<PrefetchPlan> plan(const PrefetchViewContext&, std::uint64_t limit) override {
    if (script_->background_fails) return base::fail(base::ErrorKind::InternalFailure, "plan failed");
    PrefetchPlan plan = script_->background_plan;
    // Cuts a copy, so the script keeps the full plan for later calls. With {0, 1, 2} and a limit
    // of 2 the answer is {0, 1}.
    if (plan.size() > limit) plan.resize(limit);
    return plan;
  }
  base::Result<> reset() override {
    ++script_->resets;
    return {};
  }

 private:
  std::shared_ptr<PolicyScript> script_;
};

struct RuntimeOptions {
  bool statement_policy = true;
  bool background_policy = true;
  // Used both as the answer of the fixed policy and as the scheduler's maximum, so the limit
  // starts at its upper bound.
  std::uint64_t concurrency = 8;
  std::uint64_t pending_page_maximum = 64;
  // Given in pages; make_runtime multiplies by the page size, because the settings take bytes.
  std::uint64_t memory_pages = 64;
  std::uint64_t background_target = 0;
};

// Builds a runtime whose policies answer from `script`; a policy that is switched off is passed as
// null. The options must be ones the runtime accepts, for example memory_pages of at least 1,
// since the results are unwrapped directly.
inline std::unique_ptr<PrefetchRuntime> make_runtime(const RuntimeOptions& options,
                                                     const std::shared_ptr<PolicyScript>& script) {
  std::unique_ptr<StatementPrefetchPolicy> statement;
  if (options.statement_policy) statement = std::make_unique<ScriptedStatementPolicy>(script);
  std::unique_ptr<BackgroundPrefetchPolicy> background;
  if (options.background_policy) background = std::make_unique<ScriptedBackgroundPolicy>(script);
  auto settings = prefetch_settings_new(
      std::move(*transfer::FixedConcurrency::create(options.concurrency)), std::move(statement),
      std::move(background), options.background_target, options.memory_pages * kPrefetchPageSize,
      options.concurrency, options.pending_page_maximum);
  auto runtime = PrefetchRuntime::create(std::move(*settings));
  return std::move(*runtime);
}

// A revision whose page i holds test_page(seeds[i]).
inline PinnedGeneration generation_of(std::vector<std::uint8_t> seeds,
                                      std::string_view revision = "rev-1",
                                      std::vector<std::uint64_t> hints = {}) {
  // Equal seeds give equal digests: {0, 1, 0} makes a revision whose pages 0 and 2 share one
  // digest.
  auto digests = std::make_shared<std::vector<values::Digest>>();
  for (std::uint8_t seed : seeds) digests->push_back(test_page_digest(seed));
  return std::make_shared<const exchange::RetainedRevisionSnapshot>(
      exchange::RetainedRevisionSnapshot{test_base(revision), digests, std::move(hints)});
}

// A revision of `pages` pages, page i holding test_page(i).
inline PinnedGeneration generation_with(std::uint8_t pages, std::string_view revision = "rev-1") {
  std::vector<std::uint8_t> seeds;
  // Seeding page i with i is what lets tests name the digest of a page as test_page_digest(i).
  for (std::uint8_t i = 0; i < pages; ++i) seeds.push_back(i);
  return generation_of(std::move(seeds), revision);
}

inline std::uint64_t counter(const PrefetchRuntime& runtime, PrefetchCounter which) {
  // The enumerator's value is the position of its counter in the status array.
  return runtime.scheduler().status().counters[static_cast<std::size_t>(which)];
}

inline std::vector<std::uint64_t> indexes_of(const PrefetchWork& work) {
  std::vector<std::uint64_t> indexes;
  // Keeps the order of the work, so tests can check the order of dispatch as well as the choice of
  // pages.
  for (const PrefetchWorkItem& item : work) indexes.push_back(item.dispatch.key.page_index);
  return indexes;
}

}  // namespace quorvel::prefetch::testing

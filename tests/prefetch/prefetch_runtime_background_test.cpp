/*
 * Drives the prefetch runtime through background passes by hand, with a scripted policy in place
 * of a real one and the test itself in place of the workers and the installer. Binding a
 * generation plans a pass and returns its reads; once they are completed, the pages can be sealed
 * into one batch, and the installer's report on that batch credits the pages and plans the next
 * pass. The tests follow the state, the counters and the epochs along this path, and then break it
 * by pausing, failing, binding again or sending reports that don't match. Plans come from the
 * shared script at the moment the runtime asks, so a test must set or empty the script before the
 * call that plans.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "prefetch/prefetch_runtime.h"
#include "prefetch/prefetch_runtime_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::prefetch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using namespace quorvel::prefetch::testing;

// Passed when a batch is prepared and found again in its key, so hand-made keys use the same
// value.
constexpr std::uint64_t kToken = 9;

// Holds one runtime and the policy script it plans from. The helpers take a pass as far as a
// prepared batch, so that a test can begin at the step it is about.
class BackgroundPrefetchTest : public ::testing::Test {
 protected:
  // May be called again within a test to start over with a fresh runtime: counters, epochs and
  // state begin anew, but the script keeps its plan and its failure switch.
  void build(RuntimeOptions options = {}) { runtime_ = make_runtime(options, script_); }
  // The allowance is given in pages and converted to the bytes the runtime takes. Binding also
  // plans the first background pass, so the script must be set before this call; the returned work
  // is that pass.
  PrefetchWork bind(PinnedGeneration generation, std::uint64_t allowance_pages = 1024) {
    auto work = runtime_->bind_generation(std::move(generation), {}, allowance_pages * kPrefetchPageSize);
    EXPECT_THAT(work, IsOk());
    return work ? std::move(*work) : PrefetchWork();
  }
  // Completes every item with its page (seed = page index).
  void complete_all(const PrefetchWork& work) {
    for (const PrefetchWorkItem& item : work) {
      // The seed is a single byte, so page indexes must stay below 256 for the contents to be
      // distinct.
      const auto seed = static_cast<std::uint8_t>(item.dispatch.key.page_index);
      // Any follow-up work a completion returns is dropped here; a test that needs it calls
      // `complete_fetch` itself.
      ASSERT_THAT(runtime_->complete_fetch(item.dispatch.request_id, test_page(seed), 10), IsOk());
    }
  }
  // Runs one background pass over `pages` of a six-page revision and prepares its batch.
  InstallBatchRef installing(std::vector<std::uint64_t> pages) {
    // The plan is set for the one bind and then emptied, so that later planning finds nothing and
    // the runtime is left with this batch alone.
    script_->background_plan = std::move(pages);
    PrefetchWork work = bind(generation_with(6));
    script_->background_plan = {};
    complete_all(work);
    auto batch = runtime_->prepare_background_installation(kToken);
    EXPECT_THAT(batch, IsOk());
    EXPECT_TRUE(batch && batch->has_value());
    // Two layers are unwrapped: the result of the call and the optional batch. Null stands for
    // either one missing, after the expectations above have recorded the failure.
    return batch && *batch ? **batch : nullptr;
  }
  // Builds a report that fits the batch's key and names its pages as resident. Tests then pass
  // counts that don't add up, or alter the key or the residency, to get a report that is wrong in
  // one respect.
  InstallReport report(const InstallBatchRef& batch, std::uint8_t kind, std::uint64_t installed,
                       std::uint64_t resident) {
    Residency residency;
    for (const auto& [index, page] : batch->pages()) residency.insert(page.digest);
    return InstallReport{batch->key(), kind, installed, resident, std::move(residency)};
  }

  // Shared with the runtime, so changes made after `build` are seen by the next planning call.
  std::shared_ptr<PolicyScript> script_ = std::make_shared<PolicyScript>();
  std::unique_ptr<PrefetchRuntime> runtime_;
};

TEST_F(BackgroundPrefetchTest, APassBecomesOneVerifiedBatchAndItsReportIsCredited) {
  build();
  script_->background_plan = {5, 1, 3};
  PrefetchWork work = bind(generation_with(6));
  script_->background_plan = {};
  // The work keeps the policy's order, not the page order.
  EXPECT_EQ(indexes_of(work), (std::vector<std::uint64_t>{5, 1, 3}));
  for (const PrefetchWorkItem& item : work) {
    EXPECT_EQ(item.dispatch.priority, PrefetchPriority::Background);
    EXPECT_EQ(item.dispatch.caller_epoch, runtime_->background_epoch());
  }
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Fetching);

  // Two of three reads are back, which is not enough to seal a batch.
  complete_all({work[0], work[1]});
  // Nothing is installed while the pass still has a read outstanding.
  QV_ASSERT_OK_AND_ASSIGN(auto early, runtime_->prepare_background_installation(kToken));
  EXPECT_EQ(early, std::nullopt);
  complete_all({work[2]});
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Idle);

  QV_ASSERT_OK_AND_ASSIGN(auto prepared, runtime_->prepare_background_installation(kToken));
  ASSERT_TRUE(prepared.has_value());
  const InstallBatchRef batch = *prepared;
  // The key ties a report to the base, the token, the cache generation and the batch's sequence,
  // which is 1 for the first background batch of this runtime.
  EXPECT_EQ(batch->key(), (InstallBatchKey{test_base("rev-1"), kToken,
                                           *runtime_->scheduler().cache_generation(), 1}));
  EXPECT_EQ(batch->page_count(), 3u);
  EXPECT_EQ(batch->find(3)->bytes, test_page(3));
  // The pages have moved out of the scheduler into the batch, which is why the demand read below
  // has to be answered from the batch.
  EXPECT_EQ(runtime_->scheduler().pages_held(), 0u);
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Installing);
  ASSERT_TRUE(runtime_->pending_installation().has_value());
  EXPECT_EQ(runtime_->pending_installation()->state, InstallationState::Submitted);

  // A reader of a page in the pending batch is served from memory, without a request.
  QV_ASSERT_OK_AND_ASSIGN(DemandReadDecision served, runtime_->plan_demand_read(3, test_page_digest(3)));
  ASSERT_TRUE(std::holds_alternative<DemandReadReady>(served));
  EXPECT_EQ(std::get<DemandReadReady>(served).page, test_page(3));
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::MemoryHits), 1u);
  EXPECT_EQ(runtime_->scheduler().status().queued_requests, 0u);

  // Acceptance counts once: the second call with the same key finds nothing left to accept and
  // answers false.
  EXPECT_TRUE(runtime_->accept_installation(batch->key()));
  EXPECT_FALSE(runtime_->accept_installation(batch->key()));
  // Set before the report, because applying it plans the next pass in the same call.
  script_->background_plan = {0};
  QV_ASSERT_OK_AND_ASSIGN(BackgroundReportOutcome applied,
                          runtime_->apply_background_installation(report(batch, kInstallApplied, 2, 1)));
  EXPECT_FALSE(applied.not_applied);
  EXPECT_EQ(indexes_of(applied.work), (std::vector<std::uint64_t>{0}));  // the next pass
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Fetching);
  // The report's counts, 2 installed and 1 already resident, add up to the batch's 3 pages and go
  // to separate counters.
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::InstalledPages), 2u);
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::AlreadyResidentPages), 1u);
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::InstallationsStarted), 1u);
  // Page 5 is known as resident through the report's residency set, not through the counts.
  EXPECT_TRUE(runtime_->scheduler().is_resident(5));
  EXPECT_EQ(runtime_->pending_installation(), std::nullopt);
}

TEST_F(BackgroundPrefetchTest, ReportsThatDoNotFitThePendingBatch) {
  build();
  InstallBatchRef batch = installing({1, 2, 3});
  ASSERT_NE(batch, nullptr);
  InstallReport stale = report(batch, kInstallApplied, 3, 0);
  // One step off in the sequence is enough to make the report foreign: it is ignored without an
  // error, and the real batch stays pending.
  stale.key.installation_sequence += 1;
  QV_ASSERT_OK_AND_ASSIGN(BackgroundReportOutcome ignored,
                          runtime_->apply_background_installation(std::move(stale)));
  EXPECT_TRUE(ignored.work.empty());
  EXPECT_FALSE(ignored.not_applied);
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Installing);

  // 1 installed plus 1 resident accounts for 2 of the 3 sealed pages. The mismatch is an error,
  // and it also ends the pending installation and fails the background work.
  EXPECT_THAT(runtime_->apply_background_installation(report(batch, kInstallApplied, 1, 1)),
              FailsWith(ErrorKind::InternalFailure, "background installation report omitted sealed pages"));
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Failed);
  EXPECT_EQ(runtime_->pending_installation(), std::nullopt);
  // `accept_installation` was not called here; the applied report by itself counts the
  // installation as started.
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::InstallationsStarted), 1u);

  build();
  batch = installing({1, 2, 3});
  InstallReport no_residency = report(batch, kInstallApplied, 3, 0);
  // The counts fit this time, but without the residency set the runtime can't tell which pages are
  // local, so the report is refused.
  no_residency.residency.reset();
  EXPECT_THAT(runtime_->apply_background_installation(std::move(no_residency)),
              FailsWith(ErrorKind::InternalFailure,
                        "applied background installation omitted local residency"));
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Failed);
  EXPECT_EQ(runtime_->pending_installation(), std::nullopt);

  build();
  batch = installing({1, 2, 3});
  QV_ASSERT_OK_AND_ASSIGN(BackgroundReportOutcome refused,
                          runtime_->apply_background_installation(report(batch, kInstallNotApplied, 0, 0)));
  // A report that nothing was applied is a valid answer, not an error: the call succeeds, flags
  // the outcome, and counts the batch's 3 pages as discarded.
  EXPECT_TRUE(refused.not_applied);
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Failed);
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::DiscardedPages), 3u);

  build();
  batch = installing({1, 2, 3});
  // Refused before acceptance: a failure is counted but no start. The abandoned batch below was
  // accepted first and therefore counts as both.
  EXPECT_TRUE(runtime_->refuse_installation(batch->key()));
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Failed);
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::InstallationFailures), 1u);
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::InstallationsStarted), 0u);

  build();
  batch = installing({1, 2, 3});
  ASSERT_TRUE(runtime_->accept_installation(batch->key()));
  EXPECT_TRUE(runtime_->abandon_installation(batch->key()));
  // The first call has already removed the batch, so a repeat reports false and the failure is
  // counted once.
  EXPECT_FALSE(runtime_->abandon_installation(batch->key()));
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Failed);
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::InstallationFailures), 1u);
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::InstallationsStarted), 1u);
}

TEST_F(BackgroundPrefetchTest, PausingAbandonsThePassAndResumingPlansAFreshOne) {
  build();
  script_->background_plan = {0, 1, 2};
  PrefetchWork work = bind(generation_with(6));
  ASSERT_EQ(work.size(), 3u);
  // Kept to compare with later: pausing moves the epoch on by one, which marks the reads already
  // handed out as belonging to an abandoned pass.
  const std::uint64_t pass_epoch = runtime_->background_epoch();
  runtime_->pause();
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Paused);
  EXPECT_EQ(runtime_->background_epoch(), pass_epoch + 1);

  // The pass's reads finish during foreground work: nothing of them is kept.
  complete_all(work);
  EXPECT_EQ(runtime_->scheduler().pages_held(), 0u);
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Paused);
  // Planning while paused succeeds with no work, although the script still holds a plan.
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork while_paused, runtime_->plan_background());
  EXPECT_TRUE(while_paused.empty());

  // The old reads are all back, so resuming can plan at once. The new reads carry the epoch set by
  // the pause; resuming doesn't advance it again.
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork fresh, runtime_->resume());
  EXPECT_EQ(indexes_of(fresh), (std::vector<std::uint64_t>{0, 1, 2}));
  for (const PrefetchWorkItem& item : fresh) EXPECT_EQ(item.dispatch.caller_epoch, pass_epoch + 1);
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Fetching);
}

TEST_F(BackgroundPrefetchTest, ResumingBeforeTheAbandonedPassReturnsPlansWhenItsLastReadIsBack) {
  build();
  script_->background_plan = {0, 1};
  PrefetchWork work = bind(generation_with(6));
  ASSERT_EQ(work.size(), 2u);
  runtime_->pause();
  // Both reads of the abandoned pass are still out, so the resume succeeds but hands out nothing
  // and leaves the state idle.
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork blocked, runtime_->resume());
  EXPECT_TRUE(blocked.empty());
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Idle);

  // Changed while the new pass is held back, which shows that the plan is made when the last old
  // read returns and not at the resume.
  script_->background_plan = {2, 3};
  QV_ASSERT_OK_AND_ASSIGN(FetchCompletion first,
                          runtime_->complete_fetch(work[0].dispatch.request_id, test_page(0), 1));
  EXPECT_TRUE(first.work.empty());
  QV_ASSERT_OK_AND_ASSIGN(FetchCompletion last,
                          runtime_->complete_fetch(work[1].dispatch.request_id, test_page(1), 1));
  // The second completion clears the abandoned pass, so the work of the new one comes back through
  // this call; a caller that ignored it would lose those reads.
  EXPECT_EQ(indexes_of(last.work), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Fetching);
  EXPECT_EQ(runtime_->scheduler().pages_held(), 0u);  // the abandoned pages were dropped
}

TEST_F(BackgroundPrefetchTest, AFailedReadFailsThePassAndDropsItsPages) {
  build();
  script_->background_plan = {0, 1};
  PrefetchWork work = bind(generation_with(6));
  ASSERT_EQ(work.size(), 2u);
  ASSERT_THAT(runtime_->complete_fetch(work[0].dispatch.request_id, test_page(0), 1), IsOk());
  // The failed read is passed in as the result of the fetch. Handling it is a success for
  // `complete_fetch`; the failure shows in the background state.
  ASSERT_THAT(runtime_->complete_fetch(work[1].dispatch.request_id,
                                       base::fail(ErrorKind::Unavailable, "bucket is down"), 1),
              IsOk());
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Failed);
  // Page 0 had arrived intact, but a failed pass installs nothing, so it is dropped too.
  EXPECT_EQ(runtime_->scheduler().pages_held(), 0u);
  QV_ASSERT_OK_AND_ASSIGN(auto nothing, runtime_->prepare_background_installation(kToken));
  EXPECT_EQ(nothing, std::nullopt);
}

TEST_F(BackgroundPrefetchTest, PlanningStopsAtTheAllowanceAndOnPolicyFailure) {
  build();
  script_->background_plan = {0, 1, 2, 3};
  // Four pages are proposed and two fit the allowance, so the plan is cut rather than refused.
  EXPECT_EQ(bind(generation_with(6), 2).size(), 2u);

  build();
  script_->background_plan = {0, 1};
  EXPECT_TRUE(bind(generation_with(6), 0).empty());
  // With no allowance at all the state tells this apart from a finished or a failed pass.
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::AllowanceExhausted);

  build();
  script_->background_fails = true;
  // The bind itself still succeeds: a failing policy costs the background pass, not the
  // generation.
  EXPECT_TRUE(bind(generation_with(6)).empty());
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Failed);
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::PolicyFailures), 1u);
}

TEST_F(BackgroundPrefetchTest, AllowanceIsBoundedByDistinctPagesAndTheTarget) {
  struct Case {
    const char* name;
    std::uint64_t allowance_bytes;
    std::uint64_t target;
    std::uint64_t expected;
  };
  // The allowance is the smallest of three page counts: the distinct contents (7, 8 and 9, so 3),
  // the whole pages in the allowance, and the whole pages in the target. A target of 0 sets no
  // bound. Two pages plus 100 bytes round down to 2, and a target one byte short of a page rounds
  // down to 0.
  const Case cases[] = {
      {"distinct digests bound it", 10 * kPrefetchPageSize, 0, 3},
      {"allowance truncates", 2 * kPrefetchPageSize + 100, 0, 2},
      {"target wins", 10 * kPrefetchPageSize, kPrefetchPageSize, 1},
      {"target below a page", 10 * kPrefetchPageSize, kPrefetchPageSize - 1, 0},
      {"larger target does not raise it", kPrefetchPageSize, 8 * kPrefetchPageSize, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build({.background_target = c.target});
    // Four pages, three distinct contents.
    ASSERT_THAT(runtime_->bind_generation(generation_of({7, 8, 7, 9}), {}, c.allowance_bytes), IsOk());
    EXPECT_EQ(runtime_->background_allowance(), c.expected);
  }
}

TEST_F(BackgroundPrefetchTest, BackgroundPlansSkipRepeatedContents) {
  build();
  script_->background_plan = {0, 1, 2, 3};
  // Five pages, four distinct contents: page 2 repeats page 0.
  PrefetchWork work = bind(generation_of({7, 8, 7, 9, 10}));
  // Page 4 is absent because the script didn't propose it; page 2 is the one that was filtered
  // out.
  EXPECT_EQ(indexes_of(work), (std::vector<std::uint64_t>{0, 1, 3}));
}

TEST_F(BackgroundPrefetchTest, BindingAgainDropsThePendingBatchAndEveryRequest) {
  build();
  InstallBatchRef batch = installing({1, 2, 3});
  ASSERT_NE(batch, nullptr);
  script_->statement_plan = {};
  // Taken before the second bind, which must advance it by one so that statement reads of the old
  // generation can be told from new ones.
  const std::uint64_t statement_epoch = runtime_->statement_epoch();
  script_->background_plan = {4};
  PrefetchWork work = bind(generation_with(6, "rev-2"));
  EXPECT_EQ(indexes_of(work), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(runtime_->pending_installation(), std::nullopt);
  // The three pages sealed in the old batch are counted as discarded, though no report about them
  // has come in.
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::DiscardedPages), 3u);
  EXPECT_EQ(runtime_->statement_epoch(), statement_epoch + 1);
  EXPECT_EQ(script_->resets, 2);
  // The old batch no longer answers readers.
  QV_ASSERT_OK_AND_ASSIGN(DemandReadDecision read, runtime_->plan_demand_read(3, test_page_digest(3)));
  EXPECT_TRUE(std::holds_alternative<DemandReadDispatch>(read));
  // Its report is ignored.
  QV_ASSERT_OK_AND_ASSIGN(BackgroundReportOutcome ignored,
                          runtime_->apply_background_installation(report(batch, kInstallApplied, 3, 0)));
  // The late report claims 3 installed pages, but its key names the earlier base, so none is
  // credited.
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::InstalledPages), 0u);
}

TEST_F(BackgroundPrefetchTest, DemandInstallationsUpdateResidencyAndMayResume) {
  build();
  script_->background_plan = {};
  bind(generation_with(6));
  // A demand installation isn't one of the background batches; its key is made by hand with a
  // sequence of 0.
  const InstallBatchKey key{test_base("rev-1"), kToken, *runtime_->scheduler().cache_generation(), 0};
  // Demand reports follow the same rule as background ones: applied without a residency set is an
  // error.
  EXPECT_THAT(runtime_->apply_demand_installation(InstallReport{key, kInstallApplied, 1, 0}, false),
              FailsWith(ErrorKind::InternalFailure, "applied demand installation omitted local residency"));

  runtime_->pause();
  script_->background_plan = {2};
  // With the last argument false the report updates residency but leaves the pause in place, so
  // the plan of page 2 waits.
  QV_ASSERT_OK_AND_ASSIGN(
      PrefetchWork still_paused,
      runtime_->apply_demand_installation(
          InstallReport{key, kInstallApplied, 1, 0, Residency{test_page_digest(1)}}, false));
  EXPECT_TRUE(still_paused.empty());
  EXPECT_TRUE(runtime_->scheduler().is_resident(1));
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Paused);

  // With the last argument true the report ends the pause even though nothing was applied, and
  // such a report needs no residency set.
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork resumed, runtime_->apply_demand_installation(
                                                    InstallReport{key, kInstallNotApplied}, true));
  EXPECT_EQ(indexes_of(resumed), (std::vector<std::uint64_t>{2}));
  EXPECT_FALSE(runtime_->paused());

  // All six pages become local, as 5 installed and 1 already resident, so there is nothing left to
  // plan and the background work is complete. The read of page 2 handed out above has not been
  // completed, and it isn't counted as cancelled.
  Residency everything;
  for (std::uint8_t i = 0; i < 6; ++i) everything.insert(test_page_digest(i));
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork complete,
                          runtime_->apply_demand_installation(
                              InstallReport{key, kInstallAppliedBaseLocal, 5, 1, everything}, false));
  EXPECT_TRUE(complete.empty());
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Complete);
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::CancelledRequests), 0u);
}

}  // namespace
}  // namespace quorvel::prefetch

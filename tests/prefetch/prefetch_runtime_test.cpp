/*
 * Drives PrefetchRuntime through its public calls and checks the work it returns, the scheduler
 * state behind it and the counters. The fixture and the runtime's policies share one script
 * object, so a test sets a plan or a failure flag and the next policy call answers with it. The
 * usual order is build, bind, then statement or demand calls, because demand reads are refused
 * until a generation is pinned. The tests play the storage side themselves: they take a request id
 * from the returned work and hand a page to complete_fetch.
 */
#include "prefetch/prefetch_runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "prefetch/prefetch_runtime_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::prefetch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using namespace quorvel::prefetch::testing;

constexpr const char* kCoordinatorClosed = "prefetch coordinator is closed";

// The scripted statement policy ignores the key it is given, so the SQL text here does not affect
// which pages are planned; script_->statement_plan alone decides that.
RecordedStatement recorded_statement(std::string_view sql = "SELECT * FROM t") {
  return RecordedStatement{StatementKey{base::to_bytes(sql), {}}, true};
}

class PrefetchRuntimeTest : public ::testing::Test {
 protected:
  // Replaces the runtime but keeps script_, so plans, failure flags and the reset count carry over
  // when a test builds twice.
  void build(RuntimeOptions options = {}) { runtime_ = make_runtime(options, script_); }
  // Binds `generation` with no local pages and room for every page.
  PrefetchWork bind(PinnedGeneration generation, Residency residency = {}) {
    auto work = runtime_->bind_generation(std::move(generation), std::move(residency),
                                          1024 * kPrefetchPageSize);
    // EXPECT rather than ASSERT, because the fatal form needs a function that returns void. After
    // a failed bind the test goes on with empty work.
    EXPECT_THAT(work, IsOk());
    return work ? std::move(*work) : PrefetchWork();
  }
  // Derives the digest from the index, which fits generation_with, where page i holds seed i. A
  // generation_of revision with other seeds would have its digest refused. The cast keeps this to
  // indexes below 256.
  DemandReadDispatch demand(std::uint64_t index) {
    auto decision = runtime_->plan_demand_read(index, test_page_digest(static_cast<std::uint8_t>(index)));
    EXPECT_THAT(decision, IsOk());
    EXPECT_TRUE(decision && std::holds_alternative<DemandReadDispatch>(*decision));
    // Repeats the check just made, because EXPECT does not stop and std::get would throw on the
    // wrong alternative.
    if (!decision || !std::holds_alternative<DemandReadDispatch>(*decision)) return {};
    return std::get<DemandReadDispatch>(std::move(*decision));
  }

  // Shared with the policies inside runtime_, so a change made after build is seen by their next
  // call.
  std::shared_ptr<PolicyScript> script_ = std::make_shared<PolicyScript>();
  std::unique_ptr<PrefetchRuntime> runtime_;
};

TEST_F(PrefetchRuntimeTest, CreationChecksTheSchedulerBoundsAndStartsByPolicy) {
  // One byte less than a page leaves room for no whole page. The other bounds are 1, so the memory
  // bound is what gets reported.
  PrefetchSettings settings{std::move(*transfer::FixedConcurrency::create(1)), nullptr, nullptr, 0,
                            kPrefetchPageSize - 1, 1, 1};
  EXPECT_THAT(PrefetchRuntime::create(std::move(settings)),
              FailsWith(ErrorKind::ContractViolation,
                        "prefetch scheduler memory must contain at least one page"));

  // The state before any bind depends on whether a background policy was given: Disabled without
  // one, Idle with one.
  build({.background_policy = false});
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Disabled);
  build();
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Idle);
}

TEST_F(PrefetchRuntimeTest, BindRefusesAGenerationWithoutAPageList) {
  build();
  constexpr const char* kNoPages = "prefetch generation has no page list";
  EXPECT_THAT(runtime_->bind_generation(nullptr, {}, kPrefetchPageSize),
              FailsWith(ErrorKind::ContractViolation, kNoPages));
  // Here the snapshot exists but its digest list pointer is null. It gets the same message as a
  // null snapshot, so both forms count as having no page list.
  auto no_list = std::make_shared<const exchange::RetainedRevisionSnapshot>(
      exchange::RetainedRevisionSnapshot{test_base("rev-1"), nullptr, {}});
  EXPECT_THAT(runtime_->bind_generation(no_list, {}, kPrefetchPageSize),
              FailsWith(ErrorKind::ContractViolation, kNoPages));
  EXPECT_EQ(runtime_->pinned_generation(), nullptr);
}

TEST_F(PrefetchRuntimeTest, StatementPlanSkipsPagesItCannotUse) {
  build({.background_policy = false});
  // Residency is given by digest, not by index; this digest stands for page 1 because
  // generation_with seeds page i with i.
  bind(generation_with(8), Residency{test_page_digest(1)});
  // Asked for before the statement begins, so that page 4 is already pending when the plan names
  // it.
  EXPECT_EQ(indexes_of(demand(4).work), (std::vector<std::uint64_t>{4}));

  // A repeat, a page beyond the revision, a resident page and a page already
  // requested are skipped without an error.
  script_->statement_plan = {2, 2, 99, 1, 4, 3};
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork work, runtime_->begin_statement(recorded_statement()));
  // Of the six planned entries the first 2 and the 3 remain, in plan order.
  EXPECT_EQ(indexes_of(work), (std::vector<std::uint64_t>{2, 3}));
  for (const PrefetchWorkItem& item : work) {
    EXPECT_EQ(item.dispatch.priority, PrefetchPriority::Speculative);
    EXPECT_EQ(item.dispatch.caller_epoch, runtime_->statement_epoch());
    EXPECT_EQ(item.read.index, item.dispatch.key.page_index);
    EXPECT_EQ(item.read.digest, item.dispatch.key.page_digest);
    EXPECT_EQ(item.read.key.str(), "pieces/" + item.read.digest.str());
  }
  EXPECT_EQ(runtime_->speculative_request_count(), 2u);
  // With the demand for page 4, three requests are in flight under a limit of 8, so both planned
  // reads were handed out at once and none is left waiting.
  EXPECT_EQ(runtime_->prepared_read_count(), 0u);
}

TEST_F(PrefetchRuntimeTest, PlansFindNoRoomWhenThePendingSetIsFull) {
  // Two demand reads fill a pending maximum of 2. Speculative work does not push them out, so the
  // plan comes back empty and the statement still starts without an error.
  build({.background_policy = false, .pending_page_maximum = 2});
  bind(generation_with(8));
  demand(0);
  demand(1);
  const PrefetchSchedulerStatus before = runtime_->scheduler().status();
  script_->statement_plan = {2, 3};
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork work, runtime_->begin_statement(recorded_statement()));
  EXPECT_TRUE(work.empty());
  // Comparing the whole status, counters included, shows that the plan left no trace in the
  // scheduler.
  EXPECT_EQ(runtime_->scheduler().status(), before);
  EXPECT_EQ(runtime_->speculative_request_count(), 0u);
}

TEST_F(PrefetchRuntimeTest, PagesOfAnEndedStatementAreDiscardedNotCredited) {
  build({.background_policy = false});
  bind(generation_with(8));
  script_->statement_plan = {2, 3};
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork work, runtime_->begin_statement(recorded_statement()));
  // Stops the test here if a request is missing, since work[0] and work[1] are used below.
  ASSERT_EQ(work.size(), 2u);

  // Page 2 arrives while its statement runs: it stays cached and serves a demand.
  QV_ASSERT_OK_AND_ASSIGN(FetchCompletion current,
                          runtime_->complete_fetch(work[0].dispatch.request_id, test_page(2), 5));
  EXPECT_EQ(current.record.outcome, CompletionOutcome::Cached);
  EXPECT_EQ(runtime_->scheduler().pages_held(), 1u);
  // A demand for a cached page is answered with the page itself instead of work to dispatch, and
  // the page leaves the cache.
  QV_ASSERT_OK_AND_ASSIGN(DemandReadDecision served, runtime_->plan_demand_read(2, test_page_digest(2)));
  ASSERT_TRUE(std::holds_alternative<DemandReadReady>(served));
  EXPECT_EQ(std::get<DemandReadReady>(served).page, test_page(2));

  // Page 3 arrives after the statement ended: it is dropped.
  ASSERT_THAT(runtime_->finish_statement({}), IsOk());
  // Read after finish_statement, so that the difference below comes from the late page alone.
  const std::uint64_t discarded = counter(*runtime_, PrefetchCounter::DiscardedPages);
  QV_ASSERT_OK_AND_ASSIGN(FetchCompletion late,
                          runtime_->complete_fetch(work[1].dispatch.request_id, test_page(3), 5));
  // The record still says Cached, because the view did not change and the request is not stale.
  // The runtime then drops the page since its statement is over, which is why no page is held and
  // one more counts as discarded.
  EXPECT_EQ(late.record.outcome, CompletionOutcome::Cached);
  EXPECT_EQ(runtime_->scheduler().pages_held(), 0u);
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::DiscardedPages), discarded + 1);
  EXPECT_EQ(runtime_->speculative_request_count(), 0u);
}

TEST_F(PrefetchRuntimeTest, FinishingAStatementGivesUpItsQueuedRequestsAndTakesResidency) {
  // With a limit of 2 and one slot held back for demand, one speculative read goes out and the
  // other two wait in the queue.
  build({.background_policy = false, .concurrency = 2});
  bind(generation_with(8));
  script_->statement_plan = {2, 3, 4};
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork work, runtime_->begin_statement(recorded_statement()));
  EXPECT_EQ(indexes_of(work), (std::vector<std::uint64_t>{2}));  // one slot is kept for demand

  // The base must equal that of the bound generation for the residency to be taken; "rev-1" is the
  // default revision of generation_with.
  StatementCompletion completion{test_base("rev-1"), Residency{test_page_digest(5)}};
  ASSERT_THAT(runtime_->finish_statement(std::move(completion)), IsOk());
  // Pages 3 and 4 were still queued. Page 2 was already dispatched, so it is not cancelled and
  // remains the one speculative request.
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::CancelledRequests), 2u);
  EXPECT_EQ(runtime_->prepared_read_count(), 0u);
  EXPECT_EQ(runtime_->speculative_request_count(), 1u);  // the read in flight
  EXPECT_TRUE(runtime_->scheduler().is_resident(5));
  EXPECT_EQ(runtime_->current_statement(), std::nullopt);

  // Residency of another base is not taken.
  StatementCompletion other{test_base("rev-2"), Residency{test_page_digest(6)}};
  // No statement is current any more, yet finishing again succeeds; the residency is what gets
  // ignored.
  ASSERT_THAT(runtime_->finish_statement(std::move(other)), IsOk());
  EXPECT_FALSE(runtime_->scheduler().is_resident(6));
}

TEST_F(PrefetchRuntimeTest, DemandReadsAdmitJoinAndComplete) {
  build({.background_policy = false});
  EXPECT_THAT(runtime_->plan_demand_read(0, test_page_digest(0)),
              FailsWith(ErrorKind::ContractViolation, "prefetch demand has no pinned generation"));
  bind(generation_with(4));
  // The revision has pages 0 to 3, so 4 is the first index outside it.
  EXPECT_THAT(runtime_->plan_demand_read(4, test_page_digest(4)),
              FailsWith(ErrorKind::ContractViolation, "piece index is outside the pinned revision"));
  // Index and digest are each valid but belong to different pages. The pair must agree, so a
  // caller working from another revision is refused instead of getting the wrong page.
  EXPECT_THAT(runtime_->plan_demand_read(1, test_page_digest(2)),
              FailsWith(ErrorKind::ContractViolation, "piece digest disagrees with the pinned revision"));

  DemandReadDispatch first = demand(1);
  ASSERT_EQ(first.work.size(), 1u);
  EXPECT_FALSE(first.already_pending);
  EXPECT_EQ(first.work[0].dispatch.priority, PrefetchPriority::Demand);
  EXPECT_EQ(first.work[0].dispatch.request_id, first.request_id);

  // The second reader gets no work of its own, or the page would be fetched twice. It receives the
  // id of the pending request and waits for that completion.
  DemandReadDispatch joined = demand(1);
  EXPECT_TRUE(joined.work.empty());
  EXPECT_TRUE(joined.already_pending);
  EXPECT_EQ(joined.request_id, first.request_id);

  QV_ASSERT_OK_AND_ASSIGN(FetchCompletion done,
                          runtime_->complete_fetch(first.request_id, test_page(1), 1));
  EXPECT_EQ(done.record.outcome, CompletionOutcome::DemandResult);
  ASSERT_TRUE(done.record.demand_result.has_value());
  // The outer dereference opens the optional, which is set when a reader was waiting; the inner
  // one opens the fetch result.
  EXPECT_EQ(**done.record.demand_result, test_page(1));
}

TEST_F(PrefetchRuntimeTest, DemandMissReactionsPlanReadAheadAndCountFailures) {
  build();
  // Keeps background work out of the way, so the pages seen below come from the miss plan.
  script_->background_plan = {};
  bind(generation_with(8));
  script_->miss_plan = {5, 6};
  // Without a current statement only the background policy hears of the miss.
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork none, runtime_->react_to_demand_miss(4));
  EXPECT_TRUE(none.empty());
  // The statement plan is empty, so this only makes a statement current, which the statement
  // policy needs to be asked about a miss.
  ASSERT_THAT(runtime_->begin_statement(recorded_statement()), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork ahead, runtime_->react_to_demand_miss(4));
  EXPECT_EQ(indexes_of(ahead), (std::vector<std::uint64_t>{5, 6}));
  // One past the last page, 7. A miss outside the revision gives empty work, not an error.
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork beyond, runtime_->react_to_demand_miss(8));
  EXPECT_TRUE(beyond.empty());

  script_->miss_fails = true;
  script_->background_miss_fails = true;
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork failed, runtime_->react_to_demand_miss(1));
  EXPECT_TRUE(failed.empty());
  // The statement policy and the background policy each failed once for the same miss. A policy
  // failure is counted and the call still succeeds with empty work.
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::PolicyFailures), 2u);

  script_->statement_fails = true;
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork unplanned, runtime_->begin_statement(recorded_statement("SELECT 2")));
  EXPECT_TRUE(unplanned.empty());
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::PolicyFailures), 3u);
}

TEST_F(PrefetchRuntimeTest, InvalidationFailsBackgroundUntilTheNextBind) {
  build();
  // Plans one page, so that the background has a read to fail now and to fetch again after the
  // next bind.
  script_->background_plan = {0};
  bind(generation_with(4));
  runtime_->invalidate();
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Failed);
  EXPECT_EQ(runtime_->pinned_generation(), nullptr);
  EXPECT_EQ(runtime_->background_allowance(), 0u);
  EXPECT_FALSE(runtime_->scheduler().has_view());
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::ReadFailures), 1u);
  // Both scripted policies add to this one count, so one reset of each makes 2.
  EXPECT_EQ(script_->resets, 2);
  EXPECT_THAT(runtime_->plan_demand_read(0, test_page_digest(0)),
              FailsWith(ErrorKind::ContractViolation, "prefetch demand has no pinned generation"));

  runtime_->invalidate();  // nothing left to invalidate
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::ReadFailures), 1u);
  EXPECT_EQ(script_->resets, 2);

  // The script still plans page 0, so a fresh generation takes the background from Failed straight
  // to Fetching.
  bind(generation_with(4, "rev-2"));
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Fetching);
}

TEST_F(PrefetchRuntimeTest, ClosedRuntimeRefusesWorkAndClosesOnce) {
  build();
  script_->background_plan = {0, 1};
  bind(generation_with(4));
  runtime_->close();
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Closed);
  EXPECT_TRUE(runtime_->scheduler().closed());
  EXPECT_EQ(runtime_->background_request_count(), 0u);
  // Taken after the first close, so the comparison at the end shows that the later calls reset no
  // policy again.
  const int resets = script_->resets;

  EXPECT_THAT(runtime_->bind_generation(generation_with(4), {}, kPrefetchPageSize),
              FailsWith(ErrorKind::ContractViolation, kCoordinatorClosed));
  EXPECT_THAT(runtime_->begin_statement(recorded_statement()),
              FailsWith(ErrorKind::ContractViolation, kCoordinatorClosed));
  EXPECT_THAT(runtime_->react_to_demand_miss(0), FailsWith(ErrorKind::ContractViolation, kCoordinatorClosed));
  EXPECT_THAT(runtime_->plan_demand_read(0, test_page_digest(0)),
              FailsWith(ErrorKind::ContractViolation, kCoordinatorClosed));
  EXPECT_THAT(runtime_->complete_fetch(0, test_page(0), 1),
              FailsWith(ErrorKind::ContractViolation, kCoordinatorClosed));
  EXPECT_THAT(runtime_->prepare_background_installation(1),
              FailsWith(ErrorKind::ContractViolation, kCoordinatorClosed));
  EXPECT_THAT(runtime_->apply_background_installation(InstallReport{test_key()}),
              FailsWith(ErrorKind::ContractViolation, kCoordinatorClosed));
  EXPECT_THAT(runtime_->apply_demand_installation(InstallReport{test_key()}, true),
              FailsWith(ErrorKind::ContractViolation, kCoordinatorClosed));
  EXPECT_THAT(runtime_->resume(), FailsWith(ErrorKind::ContractViolation, kCoordinatorClosed));
  // Finishing a statement and planning background work are not refused after close; they succeed
  // and do nothing, so winding down needs no error handling.
  EXPECT_THAT(runtime_->finish_statement({}), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(PrefetchWork planned, runtime_->plan_background());
  EXPECT_TRUE(planned.empty());
  // These calls return no result and have no effect now. Closed is final: stop_background does not
  // turn it into Failed, and pause does not set the paused flag.
  runtime_->pause();
  runtime_->invalidate();
  runtime_->stop_background(BackgroundPrefetchState::Failed, true);
  runtime_->close();
  EXPECT_EQ(runtime_->background_state(), BackgroundPrefetchState::Closed);
  EXPECT_FALSE(runtime_->paused());
  EXPECT_EQ(script_->resets, resets);
  // The refused installation reports above are not counted as failed installations.
  EXPECT_EQ(counter(*runtime_, PrefetchCounter::InstallationFailures), 0u);
}

}  // namespace
}  // namespace quorvel::prefetch

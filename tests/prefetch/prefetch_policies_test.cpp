/*
 * Checks what two prefetch policies propose, without threads, storage or a runtime. A test builds
 * a view of the base from plain values, feeds the policy statement starts, misses or plan
 * requests, and compares the returned page indexes. The statement policy has state between calls:
 * a start opens a trace, misses extend it, a finish stores it, and the next start with an equal
 * key replays it. The background policy keeps a cursor from plan to plan, so the order of calls
 * within a test decides the expected pages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "prefetch/background_prefetch_policy.h"
#include "prefetch/prefetch_test_values.h"
#include "prefetch/statement_prefetch_policy.h"
#include "support/result_matchers.h"

namespace quorvel::prefetch {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Largest page index, used both as a window and as a missed page to show that the additions
// saturate instead of wrapping round to small indexes.
constexpr std::uint64_t kMaxPage = std::numeric_limits<std::uint64_t>::max();

// Parameters are appended in the order given, and that order is part of the key's identity.
StatementKey statement_key(const std::string& sql, std::vector<std::string> parameters = {}) {
  StatementKey key{base::to_bytes(sql), {}};
  for (const std::string& parameter : parameters)
    key.parameters.push_back(base::to_bytes(parameter));
  return key;
}

// A view over `pages` distinct pages of one base, with resident digests, pending
// indexes and hints chosen by the test.
struct ViewFixture {
  // One digest per page, so the length of `identities` is the page count at which the policies
  // stop.
  explicit ViewFixture(std::uint64_t pages) : identities(testing::page_digests(pages)) {}
  // Built afresh at each call from the current fields, so a test can change `residency`, `pending`
  // or `hints` between two plans and the next context shows the change.
  PrefetchViewContext context() const {
    return PrefetchViewContext{base, identities, residency, pending, hints};
  }
  values::Digest base = testing::base_digest();
  std::vector<values::Digest> identities;
  Residency residency;
  std::set<std::uint64_t> pending;
  std::vector<std::uint64_t> hints;
};

// The defaults are wide enough that a test which doesn't pass its own bounds meets neither the
// trace limit nor the statement limit. The check is an EXPECT because a gtest ASSERT can't be used
// in a function that returns a value; a failed creation gives null.
std::unique_ptr<TraceStatementPrefetchPolicy> statement_policy(std::uint64_t window = 8,
                                                               std::uint64_t statements = 128,
                                                               std::uint64_t pages = 2048) {
  auto policy = TraceStatementPrefetchPolicy::create(window, statements, pages);
  EXPECT_THAT(policy, IsOk());
  return policy ? std::move(*policy) : nullptr;
}

// Runs one statement that waits for `pages`.
void run(StatementPrefetchPolicy& policy, const StatementKey& key,
         const std::vector<std::uint64_t>& pages, const PrefetchViewContext& view) {
  // A failed ASSERT leaves this helper, not the calling test. The plans returned on the way are
  // dropped, since callers look at what was learned.
  ASSERT_THAT(policy.statement_started(key), IsOk());
  for (std::uint64_t page : pages) ASSERT_THAT(policy.demand_missed(page, &key, view), IsOk());
  ASSERT_THAT(policy.statement_finished(), IsOk());
}

// ---------------------------------------------------------------------------
// Statement policy

TEST(StatementPrefetchPolicyTest, RefusesZeroTraceBounds) {
  // Statement bound first, page bound second; one zero is enough for a refusal.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 1}, {1, 0}, {0, 0}};
  for (auto [statements, pages] : cases) {
    EXPECT_THAT(statement_policy_new(8, statements, pages),
                FailsWith(ErrorKind::ContractViolation, "statement trace bounds must be positive"));
  }
  // The window isn't a trace bound: zero is accepted and turns read-ahead off.
  EXPECT_THAT(statement_policy_new(0, 1, 1), IsOk());
}

TEST(StatementPrefetchPolicyTest, LearnsFirstWaitsOnceAndReplaysThem) {
  ViewFixture view(32);
  auto policy = statement_policy();
  const StatementKey select = statement_key("SELECT * FROM t WHERE id = ?", {"1"});
  auto first = policy->statement_started(select);
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(*first, IsEmpty());
  // Page 7 is missed twice but is kept at its first position, so 7, 3, 7, 9 is learned as 7, 3, 9.
  // The order is that of the waits, not of the indexes.
  for (std::uint64_t page : {7, 3, 7, 9}) {
    ASSERT_THAT(policy->demand_missed(page, &select, view.context()), IsOk());
  }
  ASSERT_THAT(policy->statement_finished(), IsOk());

  auto again = policy->statement_started(select);
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT(*again, ElementsAre(7, 3, 9));
  // Other parameter values make another statement.
  auto other = policy->statement_started(statement_key("SELECT * FROM t WHERE id = ?", {"2"}));
  ASSERT_THAT(other, IsOk());
  EXPECT_THAT(*other, IsEmpty());
}

// Parameters are compared one by one before their count matters: {"1", "9"} sorts before {"2"}
// because "1" is below "2", while {"1"} sorts before {"1", "0"} as its prefix. An empty trailing
// parameter still counts, which keeps {"1"} and {"1", ""} apart.
TEST(StatementPrefetchPolicyTest, StatementKeysOrderByTextThenParametersThenCount) {
  EXPECT_LT(statement_key("a"), statement_key("ab"));
  EXPECT_LT(statement_key("ab", {"z"}), statement_key("b"));
  EXPECT_LT(statement_key("a", {"1"}), statement_key("a", {"2"}));
  EXPECT_LT(statement_key("a", {"1"}), statement_key("a", {"1", "0"}));
  EXPECT_LT(statement_key("a", {"1", "9"}), statement_key("a", {"2"}));
  EXPECT_NE(statement_key("a", {"1"}), statement_key("a", {"1", ""}));
}

TEST(StatementPrefetchPolicyTest, RecencyRingKeepsTheMostRecentlyFinished) {
  ViewFixture view(32);
  auto policy = statement_policy(8, 2, 16);
  const StatementKey a = statement_key("A"), b = statement_key("B"), c = statement_key("C");
  run(*policy, a, {1}, view.context());
  run(*policy, b, {2}, view.context());
  // Finishing A again replaces its trace {1} with {3} and makes B the oldest of the two held. C
  // then pushes out B; if the ring went by first insertion, A would be lost here instead.
  run(*policy, a, {3}, view.context());
  run(*policy, c, {4}, view.context());
  EXPECT_EQ(policy->learned_trace(a), PrefetchPlan{3});
  EXPECT_EQ(policy->learned_trace(b), std::nullopt);
  EXPECT_EQ(policy->learned_trace(c), PrefetchPlan{4});
  EXPECT_EQ(policy->learned_count(), 2u);
}

TEST(StatementPrefetchPolicyTest, EmptyOrReplacedTracesLearnNothing) {
  ViewFixture view(32);
  auto policy = statement_policy();
  const StatementKey a = statement_key("A"), b = statement_key("B");
  run(*policy, a, {5, 6}, view.context());
  run(*policy, a, {}, view.context());  // waited for nothing: the old trace stays
  EXPECT_EQ(policy->learned_trace(a), (PrefetchPlan{5, 6}));

  // A statement started over an unfinished one drops the unfinished trace.
  ASSERT_THAT(policy->statement_started(b), IsOk());
  ASSERT_THAT(policy->demand_missed(9, &b, view.context()), IsOk());
  ASSERT_THAT(policy->statement_started(a), IsOk());
  ASSERT_THAT(policy->statement_finished(), IsOk());
  // B's miss on page 9 was traced but B never finished, so nothing is stored for it. The finish
  // belongs to A, which waited for nothing and so keeps {5, 6}.
  EXPECT_EQ(policy->learned_trace(b), std::nullopt);
  EXPECT_EQ(policy->learned_trace(a), (PrefetchPlan{5, 6}));

  // Without a current statement a miss still reads ahead but traces nothing.
  auto plan = policy->demand_missed(1, nullptr, view.context());
  // With the default window of 8, a miss on page 1 proposes pages 2 to 9. The finish below has no
  // statement to store and still succeeds, leaving A as the one learned entry.
  ASSERT_THAT(plan, IsOk());
  EXPECT_THAT(*plan, ElementsAre(2, 3, 4, 5, 6, 7, 8, 9));
  ASSERT_THAT(policy->statement_finished(), IsOk());
  EXPECT_EQ(policy->learned_count(), 1u);

  // A reset forgets finished traces too, so A starts again with an empty plan.
  ASSERT_THAT(policy->reset(), IsOk());
  EXPECT_EQ(policy->learned_count(), 0u);
  auto after_reset = policy->statement_started(a);
  ASSERT_THAT(after_reset, IsOk());
  EXPECT_THAT(*after_reset, IsEmpty());
}

TEST(StatementPrefetchPolicyTest, TraceStopsAtItsCapacityWhileReadAheadGoesOn) {
  ViewFixture view(100);
  // Window 2, four statements, three pages per trace. The fourth miss, on page 40, no longer fits
  // the trace but still proposes 41 and 42.
  auto policy = statement_policy(2, 4, 3);
  const StatementKey a = statement_key("A");
  ASSERT_THAT(policy->statement_started(a), IsOk());
  for (std::uint64_t page : {10, 20, 30, 40}) {
    auto plan = policy->demand_missed(page, &a, view.context());
    ASSERT_THAT(plan, IsOk());
    EXPECT_THAT(*plan, ElementsAre(page + 1, page + 2));
  }
  ASSERT_THAT(policy->statement_finished(), IsOk());
  EXPECT_EQ(policy->learned_trace(a), (PrefetchPlan{10, 20, 30}));
}

TEST(StatementPrefetchPolicyTest, ReadAheadStopsAtTheEndOfTheBase) {
  struct Case {
    std::uint64_t window, page_count, page;
    std::vector<std::uint64_t> plan;
  };
  // The plan runs from page + 1 up to the smaller of page + 1 + window and the page count,
  // exclusive. Window 3 at page 2 gives 3, 4, 5; window 8 at page 10 of 13 is cut to 11, 12. With
  // the largest window the sum would overflow, so it has to saturate before it is cut to 10,
  // giving 8, 9.
  const Case cases[] = {
      {8, 10, 9, {}},                          // the last page
      {0, 10, 3, {}},                          // read-ahead off
      {8, 10, 6, {7, 8, 9}},                   // p + 3 pages: p + 1 and p + 2 ... up to the count
      {8, 13, 10, {11, 12}}, {8, 10, 20, {}},  // beyond the base
      {3, 10, 2, {3, 4, 5}}, {kMaxPage, 10, 7, {8, 9}},  // the end saturates
  };
  for (const Case& c : cases) {
    ViewFixture view(c.page_count);
    auto policy = statement_policy(c.window);
    auto plan = policy->demand_missed(c.page, nullptr, view.context());
    ASSERT_THAT(plan, IsOk());
    EXPECT_THAT(*plan, ElementsAreArray(c.plan)) << c.window << " " << c.page;
  }
  // A miss at the largest index: the start saturates and nothing is proposed.
  std::vector<values::Digest> none;
  Residency residency;
  std::set<std::uint64_t> pending;
  const values::Digest base = testing::base_digest();
  auto policy = statement_policy();
  auto plan =
      policy->demand_missed(kMaxPage, nullptr, PrefetchViewContext{base, none, residency, pending, {}});
  ASSERT_THAT(plan, IsOk());
  EXPECT_THAT(*plan, IsEmpty());
}

// ---------------------------------------------------------------------------
// Background policy

// Moves the cursor of a fresh policy to `cursor` by planning single pages.
void advance_cursor(SweepBackgroundPrefetchPolicy& policy, std::uint64_t cursor) {
  // One page more than the target, so the cursor is still inside this view when the loop ends.
  // Nothing here is resident, pending or hinted, so a plan of one page moves the cursor by one.
  ViewFixture view(cursor + 1);
  while (policy.cursor() < cursor) ASSERT_THAT(policy.plan(view.context(), 1), IsOk());
}

TEST(BackgroundPrefetchPolicyTest, HotPagesFirstThenTheSweepFromTheCursor) {
  SweepBackgroundPrefetchPolicy policy;
  advance_cursor(policy, 8);
  ASSERT_EQ(policy.cursor(), 8u);
  ViewFixture view(10);
  // Of the hints, 5 is already resident and drops out, so 2 takes the first of four places. The
  // sweep fills the other three from the cursor: 8, 9, then round to 0, which leaves the cursor at
  // 1.
  view.hints = {2, 5};
  view.residency = {view.identities[5]};
  auto plan = policy.plan(view.context(), 4);
  ASSERT_THAT(plan, IsOk());
  EXPECT_THAT(*plan, ElementsAre(2, 8, 9, 0));
  EXPECT_EQ(policy.cursor(), 1u);

  // The next plan continues the sweep where this one stopped, skipping pending
  // pages and pages chosen as hints.
  view.pending = {1, 3};
  // Page 2 is still neither resident nor pending, so the hint is proposed again. From 1 the sweep
  // passes 1 and 3 (pending), 2 (already chosen) and 5 (resident), takes 4 and 6, and stops at 7.
  auto next = policy.plan(view.context(), 3);
  ASSERT_THAT(next, IsOk());
  EXPECT_THAT(*next, ElementsAre(2, 4, 6));
  EXPECT_EQ(policy.cursor(), 7u);
}

TEST(BackgroundPrefetchPolicyTest, EmptyPlansLeaveTheCursor) {
  SweepBackgroundPrefetchPolicy policy;
  advance_cursor(policy, 3);
  // A limit of zero over ten pages and a positive limit over no pages are separate ways to an
  // empty plan; neither may move the cursor or fail.
  ViewFixture some(10), empty(0);
  for (auto [view, limit] :
       {std::pair{&some, std::uint64_t{0}}, std::pair{&empty, std::uint64_t{5}}}) {
    auto plan = policy.plan(view->context(), limit);
    ASSERT_THAT(plan, IsOk());
    EXPECT_THAT(*plan, IsEmpty());
    EXPECT_EQ(policy.cursor(), 3u);
  }
  // Demand misses don't steer the sweep; a reset does, by sending it back to page 0.
  ASSERT_THAT(policy.demand_missed(4, some.context()), IsOk());
  EXPECT_EQ(policy.cursor(), 3u);
  ASSERT_THAT(policy.reset(), IsOk());
  EXPECT_EQ(policy.cursor(), 0u);
}

TEST(BackgroundPrefetchPolicyTest, VisitsEachPositionAtMostOncePerPlan) {
  SweepBackgroundPrefetchPolicy policy;
  ViewFixture view(6);
  view.residency = {view.identities[0], view.identities[4]};
  view.pending = {2};
  // The limit far exceeds the six pages, so the lap has to end the plan. Pages 0 and 4 are
  // resident and 2 is pending, which leaves 1, 3, 5 and a cursor equal to the page count.
  auto plan = policy.plan(view.context(), 100);
  ASSERT_THAT(plan, IsOk());
  EXPECT_THAT(*plan, ElementsAre(1, 3, 5));
  EXPECT_EQ(policy.cursor(), 6u);
  // Everything local or pending: one full lap, nothing taken, the cursor wraps.
  view.pending = {1, 2, 3, 5};
  auto none = policy.plan(view.context(), 100);
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_EQ(policy.cursor(), 6u);
}

}  // namespace
}  // namespace quorvel::prefetch

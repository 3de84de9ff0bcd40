/*
 * Tests PrefetchScheduler on its own, with a scripted concurrency policy whose answers and
 * recorded observations sit in a state struct held by the fixture. A page is submitted as
 * speculative, background or demand work, handed out by next_dispatch while the limit allows, and
 * ended by complete, which caches it, gives it to a waiting reader, or reports it failed or stale.
 * Tests therefore run make, bind, submit, dispatch and complete in that order; a submission before
 * a bind or a completion before dispatch is refused. Several tests compare full status snapshots
 * around a refused call to show that it changed nothing.
 */
#include "prefetch/prefetch_scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <variant>

#include "prefetch/prefetch_test_values.h"
#include "support/result_matchers.h"

namespace quorvel::prefetch {

// Reaches the never-repeating sequences, so their refusal at the maximum can be
// tested without issuing 2^64 requests or binds.
struct PrefetchSchedulerTestAccess {
  // The value becomes the id of the next new request, so setting it to the maximum minus one
  // leaves exactly one id to give out.
  static void set_next_request_id(PrefetchScheduler& scheduler, std::uint64_t value) {
    scheduler.next_request_id_ = value;
  }
  // Sets the number that the next bind has to step past; at the maximum there is no next value and
  // the bind is refused.
  static void set_generation_counter(PrefetchScheduler& scheduler, std::uint64_t value) {
    scheduler.generation_counter_ = value;
  }
};

namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::PolicyAnswer;
using testing::ScriptedPolicy;
using testing::ScriptedPolicyState;

// Also the answer of the fixture helpers when a submission or dispatch fails. The scheduler
// refuses to issue this value as an id, so it cannot be mistaken for a real request.
constexpr std::uint64_t kMaxRequestId = std::numeric_limits<std::uint64_t>::max();
constexpr auto kSpeculative = PrefetchPriority::Speculative;
constexpr auto kBackground = PrefetchPriority::Background;

// Keeps its own copy of the bound base and digests, from which key() builds page keys that match
// the view. The helpers cover the expected path and fail the test otherwise; tests of refusals
// call the scheduler directly.
class PrefetchSchedulerTest : public ::testing::Test {
 protected:
  // A scheduler whose policy starts at `limit`, with room for `capacity` pages.
  void make(std::uint64_t limit, std::uint64_t capacity = 64) {
    // Set before create, because the policy is asked for its starting limit during construction.
    policy_.default_limit = limit;
    // The concurrency maximum of 256 leaves scripted limits up to that value unclamped. Memory is
    // sized to exactly `capacity` pages, so the pending maximum and the memory budget give the
    // same bound.
    auto created = PrefetchScheduler::create(std::make_unique<ScriptedPolicy>(policy_), 256,
                                             capacity, capacity * kPrefetchPageSize);
    ASSERT_TRUE(created);
    scheduler_ = std::move(*created);
  }

  void bind(std::uint64_t pages = 16, int base = 1, std::vector<std::uint64_t> hints = {}) {
    // Overwrites the fixture's copies before the call. A test that still needs keys of the old
    // view, or expects a refusal, calls bind_view itself.
    base_ = testing::base_digest(base);
    digests_ = testing::page_digests(pages);
    ASSERT_THAT(scheduler_->bind_view(base_, digests_, {}, std::move(hints)), IsOk());
  }

  // `index` must be below the page count of the last bind, because digests_ is read without a
  // range check.
  PageKey key(std::uint64_t index) const { return PageKey{base_, digests_[index], index}; }

  // Expects a new request, so it fails the test when the page is already queued, in flight or
  // cached, or when there is no room.
  std::uint64_t speculative(std::uint64_t index, PrefetchPriority priority = kSpeculative,
                            std::uint64_t epoch = 0) {
    auto outcome = scheduler_->submit_speculative(key(index), priority, epoch);
    EXPECT_TRUE(outcome && outcome->kind == SpeculativeOutcomeKind::New);
    return outcome ? outcome->request_id : kMaxRequestId;
  }

  // Takes whichever request is next in line, which need not be the one submitted last; callers
  // compare the id where that matters.
  std::uint64_t dispatch() {
    auto record = scheduler_->next_dispatch();
    EXPECT_TRUE(record.has_value());
    return record ? record->request_id : kMaxRequestId;
  }

  std::uint64_t counter(PrefetchCounter which) const {
    return scheduler_->status().counters[static_cast<std::size_t>(which)];
  }

  // Declared before scheduler_ and so destroyed after it, since the scheduler's policy keeps using
  // this state.
  ScriptedPolicyState policy_;
  std::unique_ptr<PrefetchScheduler> scheduler_;
  values::Digest base_ = testing::base_digest();
  std::vector<values::Digest> digests_;
};

// ---------------------------------------------------------------------------
// Construction and the limit

TEST(PrefetchSchedulerCreateTest, RefusesUnsafeBoundsInOrder) {
  struct Case {
    std::uint64_t concurrency, pending, memory;
    const char* message;
  };
  // Each row breaks the bound it names while the bounds checked earlier hold. The first row breaks
  // all three and reports concurrency, which shows the order; 256 and 65,536 are the largest
  // accepted values, and 65,535 bytes is one short of a page.
  const Case cases[] = {
      {0, 0, 0, "prefetch scheduler concurrency is outside safe bounds"},
      {257, 1, 65'536, "prefetch scheduler concurrency is outside safe bounds"},
      {256, 0, 0, "prefetch scheduler pending-page maximum is outside safe bounds"},
      {1, 65'537, 65'536, "prefetch scheduler pending-page maximum is outside safe bounds"},
      {1, 65'536, 65'535, "prefetch scheduler memory must contain at least one page"},
  };
  for (const Case& c : cases) {
    ScriptedPolicyState state;
    EXPECT_THAT(PrefetchScheduler::create(std::make_unique<ScriptedPolicy>(state), c.concurrency,
                                          c.pending, c.memory),
                FailsWith(ErrorKind::ContractViolation, c.message))
        << c.concurrency << " " << c.pending << " " << c.memory;
    // Bounds are checked before the policy is started, so a refused scheduler leaves it untouched.
    EXPECT_EQ(state.starts, 0);
  }
}

TEST(PrefetchSchedulerCreateTest, StartAnswerSetsTheLimitAndFailuresGiveOne) {
  struct Case {
    PolicyAnswer answer;
    std::uint64_t limit;
    std::uint64_t policy_failures;
  };
  // An answer of 300 is cut to the maximum of 12 and is no failure. Zero, an error and an
  // exception all give a limit of 1, so work can still move, and count as one policy failure.
  const Case cases[] = {
      {PolicyAnswer::of(7), 7, 0}, {PolicyAnswer::of(300), 12, 0},  // clamped to the concurrency
                                                                    // maximum
      {PolicyAnswer::of(0), 1, 1}, {PolicyAnswer::error(), 1, 1},  {PolicyAnswer::thrown(), 1, 1},
  };
  for (const Case& c : cases) {
    ScriptedPolicyState state;
    state.start_answers = {c.answer};
    auto scheduler = PrefetchScheduler::create(std::make_unique<ScriptedPolicy>(state), 12, 8,
                                               3 * kPrefetchPageSize + 100);
    ASSERT_THAT(scheduler, IsOk());
    const PrefetchSchedulerStatus status = (*scheduler)->status();
    EXPECT_EQ(status.concurrency_limit, c.limit);
    EXPECT_EQ(status.counters[static_cast<std::size_t>(PrefetchCounter::PolicyFailures)],
              c.policy_failures);
    // The starting answer is not a change of the limit.
    EXPECT_EQ(status.counters[static_cast<std::size_t>(PrefetchCounter::ConcurrencyIncreases)], 0u);
    EXPECT_EQ((*scheduler)->budget_pages(), 3u);  // budget bytes / 65,536, truncated
    // The smaller bound wins: 8 pending pages were allowed but the memory holds only 3.
    EXPECT_EQ((*scheduler)->pending_capacity(), 3u);
  }
}

// ---------------------------------------------------------------------------
// Keys and views

TEST_F(PrefetchSchedulerTest, KeysAreCheckedAgainstTheBoundView) {
  make(4);
  // The key is written out because digests_ is still empty before the first bind and key() would
  // read past its end.
  EXPECT_THAT(scheduler_->submit_demand(PageKey{base_, testing::digest_named("x"), 0}),
              FailsWith(ErrorKind::ContractViolation, "prefetch cache generation is not bound"));
  bind(4);
  struct Case {
    PageKey key;
    const char* message;
  };
  // Each key has one thing wrong: the base of another revision, index 4 in a view of pages 0 to 3,
  // and the digest of page 1 under index 0.
  const Case cases[] = {
      {PageKey{testing::base_digest(2), digests_[0], 0},
       "prefetch piece belongs to another revision"},
      {PageKey{base_, digests_[0], 4}, "prefetch piece identity disagrees with the bound manifest"},
      {PageKey{base_, digests_[1], 0}, "prefetch piece identity disagrees with the bound manifest"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(scheduler_->submit_demand(c.key),
                FailsWith(ErrorKind::ContractViolation, c.message));
    EXPECT_THAT(scheduler_->submit_speculative(c.key, kBackground, 0),
                FailsWith(ErrorKind::ContractViolation, c.message));
  }
  // The key is valid here, so the priority is the sole reason for the refusal; demand work has to
  // go through submit_demand.
  EXPECT_THAT(
      scheduler_->submit_speculative(key(0), PrefetchPriority::Demand, 0),
      FailsWith(ErrorKind::ContractViolation, "speculative submission cannot use demand priority"));
  // None of the refused submissions left a request behind.
  EXPECT_EQ(scheduler_->status().queued_requests, 0u);
}

TEST_F(PrefetchSchedulerTest, BadHotPageHintsLeaveTheOldViewBound) {
  make(4);
  bind(4);
  const std::uint64_t id = speculative(1);
  // In turn: a duplicate, a descending pair, an index just past the last page 3, and a sorted list
  // whose second entry is out of range.
  const std::vector<std::vector<std::uint64_t>> bad = {{3, 3}, {2, 1}, {4}, {0, 5}};
  for (const auto& hints : bad) {
    EXPECT_THAT(scheduler_->bind_view(testing::base_digest(2), testing::page_digests(4), {}, hints),
                FailsWith(ErrorKind::ContractViolation,
                          "prefetch hot-page hints must be sorted, unique, and in range"));
  }
  // Hints are checked before the old view is retired, so the generation, its requests and the
  // policy are untouched. A refused generation number behaves differently; see
  // CacheGenerationsNeverWrap.
  EXPECT_EQ(scheduler_->cache_generation(), 1u);
  EXPECT_TRUE(scheduler_->has_live_request(key(1)));
  EXPECT_EQ(dispatch(), id);
  EXPECT_EQ(policy_.resets, 0);
}

TEST_F(PrefetchSchedulerTest, OnlyARebindResetsThePolicyAndMovesItsEpoch) {
  make(4);
  bind(4);
  // There was no earlier view, so the first bind has nothing to reset.
  EXPECT_EQ(policy_.resets, 0);
  EXPECT_EQ(scheduler_->policy_epoch(), 0u);
  const std::uint64_t old_id = speculative(2);
  EXPECT_EQ(dispatch(), old_id);
  // Leaves one request in flight and one queued, because a rebind treats the two differently.
  const std::uint64_t queued_id = speculative(3, kBackground);

  // The answer to a reset sets the limit, here from 4 to 9, and unlike the starting answer it
  // counts as an increase.
  policy_.reset_answers = {PolicyAnswer::of(9)};
  auto cancelled = scheduler_->bind_view(testing::base_digest(2), digests_, {}, {});
  ASSERT_THAT(cancelled, IsOk());
  // Only the queued request is given back as cancelled; the one in flight still has to be
  // completed. key(3) names the old view, since base_ was not changed.
  EXPECT_THAT(*cancelled, ElementsAre(CancelledRequest{key(3), queued_id, false}));
  EXPECT_EQ(policy_.resets, 1);
  EXPECT_EQ(scheduler_->policy_epoch(), 1u);
  EXPECT_EQ(scheduler_->cache_generation(), 2u);
  EXPECT_EQ(scheduler_->concurrency_limit(), 9u);
  EXPECT_EQ(counter(PrefetchCounter::ConcurrencyIncreases), 1u);
  EXPECT_EQ(counter(PrefetchCounter::CancelledRequests), 1u);

  // The request issued before the bind completes as stale: not cached, not observed.
  auto record = scheduler_->complete(old_id, testing::whole_page(), 50);
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->outcome, CompletionOutcome::Stale);
  EXPECT_EQ(record->key, key(2));
  EXPECT_TRUE(policy_.observations.empty());
  EXPECT_EQ(scheduler_->pages_held(), 0u);
  // The page did arrive, so it is counted as discarded although it never entered the cache.
  EXPECT_EQ(counter(PrefetchCounter::DiscardedPages), 1u);
  // A stale completion still frees its slot; otherwise each rebind with reads in flight would
  // lower the usable concurrency.
  EXPECT_EQ(scheduler_->status().active_count, 0u);
}

TEST_F(PrefetchSchedulerTest, ResidencyOffers) {
  make(4);
  EXPECT_THAT(scheduler_->offer_residency(base_, {}),
              FailsWith(ErrorKind::ContractViolation, "prefetch cache generation is not bound"));
  bind(4);
  EXPECT_FALSE(scheduler_->is_resident(2));
  // Residency for another base is an ordinary answer of false, not an error, and marks nothing.
  auto other = scheduler_->offer_residency(testing::base_digest(2), Residency{digests_[2]});
  ASSERT_THAT(other, IsOk());
  EXPECT_FALSE(*other);
  EXPECT_FALSE(scheduler_->is_resident(2));
  auto taken = scheduler_->offer_residency(base_, Residency{digests_[2]});
  ASSERT_THAT(taken, IsOk());
  EXPECT_TRUE(*taken);
  EXPECT_TRUE(scheduler_->is_resident(2));
  // The view has pages 0 to 3; an index past the end reads as not resident.
  EXPECT_FALSE(scheduler_->is_resident(4));
}

// ---------------------------------------------------------------------------
// Speculative and background submissions

TEST_F(PrefetchSchedulerTest, SpeculativeOutcomes) {
  // Room for three pages, so that pages 0, 1 and 2 fill the pending set and a fourth is refused.
  make(4, 3);
  bind(8);
  auto submit = [&](std::uint64_t index, PrefetchPriority priority) {
    auto outcome = scheduler_->submit_speculative(key(index), priority, 5);
    EXPECT_THAT(outcome, IsOk());
    return outcome ? *outcome : SpeculativeOutcome{};
  };
  EXPECT_EQ(submit(0, kBackground), (SpeculativeOutcome{SpeculativeOutcomeKind::New, 0}));
  EXPECT_EQ(submit(1, kSpeculative), (SpeculativeOutcome{SpeculativeOutcomeKind::New, 1}));
  // Same priority or less urgent: queued. Background asked at speculative: promoted.
  EXPECT_EQ(submit(0, kBackground), (SpeculativeOutcome{SpeculativeOutcomeKind::Queued, 0}));
  // A less urgent ask does not lower the priority of a request that is already queued.
  EXPECT_EQ(submit(1, kBackground), (SpeculativeOutcome{SpeculativeOutcomeKind::Queued, 1}));
  EXPECT_EQ(submit(0, kSpeculative), (SpeculativeOutcome{SpeculativeOutcomeKind::Promoted, 0}));
  EXPECT_EQ(submit(2, kBackground), (SpeculativeOutcome{SpeculativeOutcomeKind::New, 2}));
  // Full: refused, nothing evicted.
  EXPECT_EQ(submit(3, kSpeculative), (SpeculativeOutcome{SpeculativeOutcomeKind::Refused, 0}));
  // A refused answer carries request id 0, which is also the id of a real request here, so the
  // kind has to be read before the id.
  EXPECT_EQ(scheduler_->pending_count(), 3u);

  // Promotion moved request 0 ahead of background request 2 (and 1 by id).
  EXPECT_EQ(dispatch(), 0u);
  // A dispatched request stays queued for a later speculative ask.
  EXPECT_EQ(submit(0, kSpeculative), (SpeculativeOutcome{SpeculativeOutcomeKind::Queued, 0}));
  // The completed page stays in the cache, so the next ask finds it there and starts no second
  // fetch.
  ASSERT_THAT(scheduler_->complete(0, testing::whole_page(), 10), IsOk());
  EXPECT_EQ(submit(0, kBackground), (SpeculativeOutcome{SpeculativeOutcomeKind::Cached, 0}));

  EXPECT_EQ(counter(PrefetchCounter::SpeculativeAdmitted), 1u);
  // Counted by the priority at admission: request 0 stays a background admission after its
  // promotion, together with request 2, and request 1 is the one speculative admission.
  EXPECT_EQ(counter(PrefetchCounter::BackgroundAdmitted), 2u);
  EXPECT_EQ(counter(PrefetchCounter::PagesCached), 1u);
}

// ---------------------------------------------------------------------------
// Dispatch and the reserved demand slot

TEST_F(PrefetchSchedulerTest, TheLastFreeSlotIsKeptForADemand) {
  struct Case {
    std::uint64_t limit;
    std::uint64_t in_flight;  // requests already dispatched
    bool background_dispatched;
  };
  // Work other than demand goes out while at least one more slot would stay free: 3 of 5 in flight
  // lets a fourth start, 4 of 5 does not. A limit of 1 reserves nothing, or such work could not
  // run at all.
  const Case cases[] = {{1, 0, true}, {2, 0, true}, {2, 1, false}, {5, 3, true}, {5, 4, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "limit " << c.limit << " in flight " << c.in_flight);
    // A fresh scheduler for each row, so requests left by the row before do not use up slots.
    make(c.limit);
    bind(16);
    for (std::uint64_t i = 0; i < c.in_flight; ++i) {
      speculative(i);
      dispatch();
    }
    speculative(10, kBackground);
    auto background = scheduler_->next_dispatch();
    EXPECT_EQ(background.has_value(), c.background_dispatched);
    if (c.background_dispatched) continue;
    // The queued background request is older, yet the demand takes the reserved slot.
    auto demand = scheduler_->submit_demand(key(11));
    ASSERT_THAT(demand, IsOk());
    ASSERT_TRUE(std::holds_alternative<DemandAdmitted>(*demand));
    auto record = scheduler_->next_dispatch();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->key, key(11));
    EXPECT_EQ(record->priority, PrefetchPriority::Demand);
    EXPECT_FALSE(scheduler_->next_dispatch().has_value());  // the limit is reached
  }
}

TEST_F(PrefetchSchedulerTest, DispatchFollowsPriorityThenAge) {
  // Four requests stay below the limit of 8 with a slot to spare, so the order depends on the
  // queue alone and not on the reserve.
  make(8);
  bind(16);
  speculative(0, kBackground, 3);
  speculative(1, kSpeculative, 4);
  speculative(2, kBackground, 3);
  speculative(3, kSpeculative, 4);
  std::vector<std::uint64_t> order;
  while (auto record = scheduler_->next_dispatch()) order.push_back(record->key.page_index);
  // Submitted as 0, 1, 2, 3 with background on the even pages: both speculative requests go first,
  // and within a priority the older one leads.
  EXPECT_THAT(order, ElementsAre(1, 3, 0, 2));
  EXPECT_EQ(scheduler_->status().active_count, 4u);
  EXPECT_EQ(scheduler_->status().queued_requests, 0u);
}

// ---------------------------------------------------------------------------
// Demand

TEST_F(PrefetchSchedulerTest, DemandJoiningAnInFlightRequestGetsTheFetchedPage) {
  make(4);
  bind(8);
  const std::uint64_t id = speculative(3, kSpeculative, 7);
  EXPECT_EQ(dispatch(), id);
  auto joined = scheduler_->submit_demand(key(3));
  ASSERT_THAT(joined, IsOk());
  ASSERT_TRUE(std::holds_alternative<DemandJoined>(*joined));
  EXPECT_EQ(std::get<DemandJoined>(*joined).request_id, id);
  // The request has already left the queue, so there is nothing to move ahead.
  EXPECT_FALSE(std::get<DemandJoined>(*joined).promoted);

  auto record = scheduler_->complete(id, testing::whole_page(0x11), 100);
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->outcome, CompletionOutcome::DemandResult);
  ASSERT_TRUE(record->demand_result.has_value());
  // The optional says that a reader was waiting; the result inside it says whether the fetch
  // worked.
  ASSERT_TRUE(record->demand_result->has_value());
  EXPECT_EQ(**record->demand_result, testing::whole_page(0x11));
  EXPECT_EQ(record->caller_epoch, 7u);
  // Joining does not rewrite the request's origin: the record still shows the priority and epoch
  // it was submitted with.
  EXPECT_EQ(record->priority, kSpeculative);
  // The page goes to the reader instead of the cache, so it uses no room afterwards and is not
  // counted as cached.
  EXPECT_EQ(scheduler_->pages_held(), 0u);
  EXPECT_EQ(scheduler_->pending_count(), 0u);
  EXPECT_EQ(counter(PrefetchCounter::DemandJoined), 1u);
  EXPECT_EQ(counter(PrefetchCounter::PagesCached), 0u);
}

TEST_F(PrefetchSchedulerTest, DemandPromotesAQueuedRequestAheadOfTheQueue) {
  make(4);
  bind(8);
  // Older and more urgent than the next request, so it would be dispatched first if the demand did
  // not promote page 2.
  speculative(1);
  const std::uint64_t id = speculative(2, kBackground);
  auto joined = scheduler_->submit_demand(key(2));
  ASSERT_THAT(joined, IsOk());
  ASSERT_TRUE(std::holds_alternative<DemandJoined>(*joined));
  EXPECT_TRUE(std::get<DemandJoined>(*joined).promoted);
  EXPECT_EQ(dispatch(), id);
  // A failed fetch a reader waits for is handed to the reader, not counted here.
  auto record = scheduler_->complete(id, base::fail(ErrorKind::Unavailable, "bucket is away"), 5);
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->outcome, CompletionOutcome::DemandResult);
  EXPECT_THAT(*record->demand_result, FailsWith(ErrorKind::Unavailable, "bucket is away"));
  EXPECT_EQ(counter(PrefetchCounter::ReadFailures), 0u);
}

TEST_F(PrefetchSchedulerTest, DemandHitTakesThePageOutOfTheCache) {
  make(4);
  bind(8);
  const std::uint64_t id = speculative(5);
  dispatch();
  ASSERT_THAT(scheduler_->complete(id, testing::whole_page(0x22), 1), IsOk());
  // A cached page keeps its place in the pending count; only taking or discarding it frees the
  // room.
  EXPECT_EQ(scheduler_->pending_count(), 1u);
  auto ready = scheduler_->submit_demand(key(5));
  ASSERT_THAT(ready, IsOk());
  ASSERT_TRUE(std::holds_alternative<DemandReady>(*ready));
  EXPECT_EQ(std::get<DemandReady>(*ready).page, testing::whole_page(0x22));
  // A hit moves the page out, so one fetch serves one demand from the cache.
  EXPECT_EQ(scheduler_->pages_held(), 0u);
  EXPECT_EQ(scheduler_->pending_count(), 0u);
  EXPECT_EQ(counter(PrefetchCounter::MemoryHits), 1u);
}

TEST_F(PrefetchSchedulerTest, DemandMakesRoomFromTheLeastUrgentNewestWork) {
  // Five pages of room are filled with one request in flight, three cancellable ones and one that
  // a reader waits for.
  make(2, 5);
  bind(16);
  const std::uint64_t in_flight = speculative(0, kBackground);  // dispatched: never cancelled
  dispatch();
  const std::uint64_t spec_old = speculative(1);
  const std::uint64_t bg_old = speculative(2, kBackground);
  const std::uint64_t spec_new = speculative(3);
  const std::uint64_t awaited = speculative(4, kBackground);
  ASSERT_THAT(scheduler_->submit_demand(key(4)), IsOk());  // joins: now demand-waited
  ASSERT_EQ(scheduler_->pending_count(), 5u);

  std::vector<std::uint64_t> cancelled_ids;
  // Each demand needs one place and cancels exactly one request, so the pending set stays full at
  // five.
  for (std::uint64_t index : {10, 11, 12}) {
    auto outcome = scheduler_->submit_demand(key(index));
    ASSERT_THAT(outcome, IsOk());
    ASSERT_TRUE(std::holds_alternative<DemandAdmitted>(*outcome));
    const auto& admitted = std::get<DemandAdmitted>(*outcome);
    ASSERT_EQ(admitted.cancelled.size(), 1u);
    EXPECT_FALSE(admitted.cancelled[0].demand_waiting);
    cancelled_ids.push_back(admitted.cancelled[0].request_id);
  }
  // Page 2 goes first as the only unawaited background request in the queue. Of the speculative
  // requests for pages 1 and 3 the newer one goes next, so the oldest and most urgent work lasts
  // longest.
  EXPECT_THAT(cancelled_ids, ElementsAre(bg_old, spec_new, spec_old));
  EXPECT_TRUE(scheduler_->has_live_request(key(0)));
  EXPECT_TRUE(scheduler_->has_live_request(key(4)));
  EXPECT_EQ(counter(PrefetchCounter::CancelledRequests), 3u);
  EXPECT_EQ(counter(PrefetchCounter::DemandAdmitted), 3u);

  // Everything pending is in flight or awaited: the reader is not admitted and
  // nothing changes.
  const PrefetchSchedulerStatus before = scheduler_->status();
  auto refused = scheduler_->submit_demand(key(13));
  // Finding no room is an ordinary answer, not an error, so a caller has to check which
  // alternative it got.
  ASSERT_THAT(refused, IsOk());
  EXPECT_TRUE(std::holds_alternative<DemandNotAdmitted>(*refused));
  EXPECT_EQ(scheduler_->status(), before);
  EXPECT_EQ(in_flight, 0u);
  EXPECT_NE(awaited, kMaxRequestId);
}

TEST_F(PrefetchSchedulerTest, DemandEvictsCachedBackgroundPagesBeforeSpeculativeOnes) {
  // Three cached pages fill the capacity, so each demand below has to push one out.
  make(4, 3);
  bind(16);
  for (auto [index, priority] :
       {std::pair{2, kSpeculative}, std::pair{5, kBackground}, std::pair{9, kBackground}}) {
    // Fetched one after the other, so page 9 is the newest background page and page 2 the only
    // speculative one.
    const std::uint64_t id = speculative(index, priority);
    ASSERT_EQ(dispatch(), id);
    ASSERT_THAT(scheduler_->complete(id, testing::whole_page(), 1), IsOk());
  }
  ASSERT_EQ(scheduler_->pages_held(), 3u);
  std::vector<std::uint64_t> admitted_ids;
  for (std::uint64_t index : {12, 13, 14}) {
    auto outcome = scheduler_->submit_demand(key(index));
    ASSERT_THAT(outcome, IsOk());
    ASSERT_TRUE(std::holds_alternative<DemandAdmitted>(*outcome));
    // Evicted cached pages are not requests, so they do not appear among the cancelled ones; they
    // show up in the discarded count.
    EXPECT_THAT(std::get<DemandAdmitted>(*outcome).cancelled, IsEmpty());
    if (index == 12) {
      // A false answer means the page is no longer cached, which tells which page was evicted
      // without a listing of the cache.
      EXPECT_FALSE(scheduler_->discard_cached(key(9)));  // 9 went first
    }
    if (index == 13) {
      EXPECT_FALSE(scheduler_->discard_cached(key(5)));
    }
  }
  EXPECT_EQ(scheduler_->pages_held(), 0u);
  // All three come from the evictions, as the discard calls above found nothing.
  EXPECT_EQ(counter(PrefetchCounter::DiscardedPages), 3u);
}

// ---------------------------------------------------------------------------
// Completions

TEST_F(PrefetchSchedulerTest, CompletionRefusals) {
  make(4);
  bind(8);
  EXPECT_THAT(scheduler_->complete(99, testing::whole_page(), 1),
              FailsWith(ErrorKind::ContractViolation, "prefetch completion token is unknown"));
  // Known but still in the queue, which is refused with a different message from an unknown id.
  const std::uint64_t id = speculative(1);
  EXPECT_THAT(
      scheduler_->complete(id, testing::whole_page(), 1),
      FailsWith(ErrorKind::ContractViolation, "prefetch request completed before dispatch"));
  EXPECT_EQ(scheduler_->status().queued_requests, 1u);
  EXPECT_EQ(dispatch(), id);  // put back unchanged
}

TEST_F(PrefetchSchedulerTest, CompletionOutcomesAndObservations) {
  struct Case {
    const char* name;
    FetchResult result;
    std::uint64_t duration;
    CompletionOutcome outcome;
    storage::TransferOutcome observed;
    std::optional<ErrorKind> error_kind;
    const char* error_message;
    // The expected counters; pages_cached also serves as the expected number of pages held, since
    // each row completes one fetch.
    std::uint64_t pages_cached, read_failures;
  };
  std::vector<Case> cases;
  cases.push_back({"page", testing::whole_page(), 40, CompletionOutcome::Cached,
                   storage::TransferOutcome::Succeeded, std::nullopt, "", 1, 0});
  // One byte short of a page. The fetch itself worked, so the scheduler makes the Integrity error
  // from the size check and tells the policy of a failure.
  cases.push_back({"short page", base::Bytes(kPrefetchPageSize - 1, 1), 40,
                   CompletionOutcome::Failed, storage::TransferOutcome::OtherFailure,
                   ErrorKind::Integrity,
                   "authenticated prefetch completion has the wrong page size", 0, 1});
  // A duration of 0 is reported to the policy as 1, so it is never given a zero time. Unavailable
  // has its own transfer outcome, while other errors are reported as OtherFailure.
  cases.push_back({"unavailable", base::fail(ErrorKind::Unavailable, "bucket is away"), 0,
                   CompletionOutcome::Failed, storage::TransferOutcome::Unavailable,
                   ErrorKind::Unavailable, "bucket is away", 0, 1});
  cases.push_back({"missing", base::fail(ErrorKind::Missing, "piece is missing"), 3,
                   CompletionOutcome::Failed, storage::TransferOutcome::OtherFailure,
                   ErrorKind::Missing, "piece is missing", 0, 1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the observations of the row before; this has to come before make, which writes the
    // starting limit into the same state.
    policy_ = ScriptedPolicyState{};
    make(4);
    bind(8);
    const std::uint64_t id = speculative(1);
    speculative(2);  // still queued: the pool is short of slots
    ASSERT_EQ(dispatch(), id);
    auto record = scheduler_->complete(id, std::move(c.result), c.duration);
    ASSERT_THAT(record, IsOk());
    EXPECT_EQ(record->outcome, c.outcome);
    EXPECT_EQ(record->error.has_value(), c.error_kind.has_value());
    if (c.error_kind) {
      EXPECT_EQ(record->error->kind, *c.error_kind);
      EXPECT_EQ(record->error->message, c.error_message);
      // A failed page is forgotten completely, so it can be asked for again and takes up no room.
      EXPECT_FALSE(scheduler_->has_live_request(key(1)));
      EXPECT_EQ(scheduler_->pending_count(), 1u);  // only page 2 left
    }
    ASSERT_EQ(policy_.observations.size(), 1u);
    EXPECT_EQ(policy_.observations[0].duration_ns, std::max<std::uint64_t>(c.duration, 1));
    EXPECT_EQ(policy_.observations[0].outcome, c.observed);
    // True because page 2 was still waiting in the queue; the next test completes with an empty
    // queue and sees false.
    EXPECT_TRUE(policy_.observations[0].saturated);
    EXPECT_EQ(counter(PrefetchCounter::PagesCached), c.pages_cached);
    EXPECT_EQ(counter(PrefetchCounter::ReadFailures), c.read_failures);
    EXPECT_EQ(scheduler_->pages_held(), c.pages_cached);
  }
}

TEST_F(PrefetchSchedulerTest, ObserveAnswersMoveTheLimitAndAreCounted) {
  make(4);
  bind(8);
  // Starting from 4: up to 6, down to 2, down to 1 for the exception, and up to 256, where 1000 is
  // cut to the maximum. That makes two increases, two decreases and one policy failure.
  policy_.observe_answers = {PolicyAnswer::of(6), PolicyAnswer::of(2), PolicyAnswer::thrown(),
                             PolicyAnswer::of(1000)};
  const std::uint64_t expected_limits[] = {6, 2, 1, 256};
  for (std::uint64_t expected : expected_limits) {
    const std::uint64_t id = speculative(0);
    ASSERT_EQ(dispatch(), id);
    ASSERT_THAT(scheduler_->complete(id, testing::whole_page(), 1), IsOk());
    EXPECT_EQ(scheduler_->concurrency_limit(), expected);
    EXPECT_FALSE(policy_.observations.back().saturated);
    // Empties the cache so that the next round's submission of page 0 is new and not answered from
    // the cache.
    ASSERT_TRUE(scheduler_->discard_cached(key(0)));
  }
  EXPECT_EQ(counter(PrefetchCounter::ConcurrencyIncreases), 2u);
  EXPECT_EQ(counter(PrefetchCounter::ConcurrencyDecreases), 2u);
  EXPECT_EQ(counter(PrefetchCounter::PolicyFailures), 1u);
}

// ---------------------------------------------------------------------------
// Retire, close and give-up

TEST_F(PrefetchSchedulerTest, RetireClearsTheViewAndInFlightWorkCompletesStale) {
  make(4);
  bind(8);
  // Sets up one page in each state: 0 cached, 1 in flight, 2 queued and 3 queued with a reader
  // waiting.
  const std::uint64_t cached = speculative(0);
  dispatch();
  ASSERT_THAT(scheduler_->complete(cached, testing::whole_page(), 1), IsOk());
  const std::uint64_t in_flight = speculative(1, kBackground);
  dispatch();
  const std::uint64_t queued = speculative(2);
  const std::uint64_t awaited = speculative(3, kBackground);
  ASSERT_THAT(scheduler_->submit_demand(key(3)), IsOk());

  RetireResult retired = scheduler_->retire(true);
  // In order of request id. The last field tells the caller that a reader still waits for page 3
  // and needs an answer.
  EXPECT_THAT(retired.cancelled, ElementsAre(CancelledRequest{key(2), queued, false},
                                             CancelledRequest{key(3), awaited, true}));
  EXPECT_EQ(retired.removed_pages, 1u);
  EXPECT_FALSE(scheduler_->has_view());
  // The read for page 1 is still running but no longer counts as pending; it holds its active slot
  // until it completes.
  EXPECT_EQ(scheduler_->pending_count(), 0u);
  EXPECT_EQ(counter(PrefetchCounter::CancelledRequests), 1u);  // the awaited one is not counted
  EXPECT_EQ(counter(PrefetchCounter::DiscardedPages), 1u);
  EXPECT_EQ(policy_.resets, 1);

  auto record = scheduler_->complete(in_flight, base::fail(ErrorKind::Missing, "gone"), 1);
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->outcome, CompletionOutcome::Stale);
  // A failed read is counted even when its request is stale, while a stale page that arrives well
  // counts as discarded.
  EXPECT_EQ(counter(PrefetchCounter::ReadFailures), 1u);
  EXPECT_EQ(scheduler_->status().active_count, 0u);
}

TEST_F(PrefetchSchedulerTest, ClosedRefusesWorkAndDispatchesNothing) {
  make(4);
  bind(8);
  const std::uint64_t id = speculative(1);
  dispatch();
  speculative(2);
  // Closing retires the view as well: the queued request for page 2 is cancelled and the one in
  // flight is left to complete.
  RetireResult retired = scheduler_->close();
  EXPECT_EQ(retired.cancelled.size(), 1u);
  EXPECT_TRUE(scheduler_->status().closed);
  EXPECT_EQ(policy_.resets, 1);

  // The closed state is checked before anything else about the key, although page 1 is still being
  // fetched.
  EXPECT_THAT(scheduler_->submit_demand(key(1)),
              FailsWith(ErrorKind::ContractViolation, "prefetch scheduler is closed"));
  EXPECT_THAT(scheduler_->submit_speculative(key(1), kSpeculative, 0),
              FailsWith(ErrorKind::ContractViolation, "prefetch scheduler is closed"));
  EXPECT_THAT(scheduler_->bind_view(base_, digests_, {}, {}),
              FailsWith(ErrorKind::ContractViolation, "prefetch scheduler is closed"));
  EXPECT_FALSE(scheduler_->next_dispatch().has_value());
  // Completions are still accepted after close, so reads that were under way can be accounted for.
  auto record = scheduler_->complete(id, testing::whole_page(), 1);
  ASSERT_THAT(record, IsOk());
  EXPECT_EQ(record->outcome, CompletionOutcome::Stale);

  // A second close finds nothing to cancel and does not reset the policy again.
  RetireResult again = scheduler_->close();
  EXPECT_TRUE(again.cancelled.empty());
  EXPECT_EQ(policy_.resets, 1);
}

TEST_F(PrefetchSchedulerTest, GiveUpCancelsOnlyUnawaitedQueuedRequests) {
  // A limit of 1 lets the first request out and keeps the others in the queue, where they can be
  // given up.
  make(1);
  bind(8);
  const std::uint64_t in_flight = speculative(0);
  dispatch();
  const std::uint64_t queued_speculative = speculative(1);
  const std::uint64_t bg = speculative(2, kBackground);
  speculative(3);
  // With a reader waiting, page 3 has to survive, although it was submitted as speculative work.
  ASSERT_THAT(scheduler_->submit_demand(key(3)), IsOk());
  std::vector<CancelledRequest> given_up = scheduler_->give_up_requests();
  EXPECT_THAT(given_up, ElementsAre(CancelledRequest{key(1), queued_speculative, false},
                                    CancelledRequest{key(2), bg, false}));
  EXPECT_EQ(counter(PrefetchCounter::CancelledRequests), 0u);  // the caller counts them
  EXPECT_TRUE(scheduler_->has_live_request(key(0)));
  EXPECT_TRUE(scheduler_->has_live_request(key(3)));
  // Page 0 in flight and page 3 awaited.
  EXPECT_EQ(scheduler_->pending_count(), 2u);
  EXPECT_NE(in_flight, kMaxRequestId);
}

// ---------------------------------------------------------------------------
// The page cache

TEST_F(PrefetchSchedulerTest, DiscardAndTakeByPriorityAndEpoch) {
  make(8);
  bind(8);
  struct Fetch {
    std::uint64_t index;
    PrefetchPriority priority;
    std::uint64_t epoch;
  };
  // Pages 0 and 1 differ only in epoch, and pages 0 and 2 only in priority, so a call that ignored
  // either one would remove the wrong page.
  for (const Fetch& f : {Fetch{0, kSpeculative, 1}, Fetch{1, kSpeculative, 2},
                         Fetch{2, kBackground, 1}, Fetch{3, kBackground, 1}}) {
    const std::uint64_t id = speculative(f.index, f.priority, f.epoch);
    ASSERT_EQ(dispatch(), id);
    ASSERT_THAT(scheduler_->complete(id, testing::whole_page(std::uint8_t(f.index)), 1), IsOk());
  }
  // Only page 0 matches both values: page 1 has epoch 2 and page 2 is background.
  EXPECT_EQ(scheduler_->discard_cached_for(kSpeculative, 1), 1u);
  EXPECT_EQ(counter(PrefetchCounter::DiscardedPages), 1u);
  std::vector<TakenPage> taken = scheduler_->take_cached_for(kBackground, 1);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].key, key(2));
  EXPECT_EQ(taken[0].page, testing::whole_page(2));
  EXPECT_EQ(taken[1].key, key(3));
  EXPECT_EQ(counter(PrefetchCounter::DiscardedPages), 1u);  // takes are not counted
  // Page 1 is left. Taking and discarding both free the pending place along with the memory.
  EXPECT_EQ(scheduler_->pages_held(), 1u);
  EXPECT_EQ(scheduler_->pending_count(), 1u);
  EXPECT_TRUE(scheduler_->discard_cached(key(1)));
  EXPECT_FALSE(scheduler_->discard_cached(key(1)));
  EXPECT_EQ(scheduler_->pending_count(), 0u);
  // Page 0 from the discard by epoch and page 1 from the discard by key; the second call for page
  // 1 found nothing and added nothing.
  EXPECT_EQ(counter(PrefetchCounter::DiscardedPages), 2u);
}

TEST_F(PrefetchSchedulerTest, CountsDistinctDigestsThatAreResidentOrHeld) {
  make(8);
  // Without a bound view there are no digests to count, and the answer is 0 instead of an error.
  EXPECT_EQ(scheduler_->count_local_or_held(), 0u);
  // Pages 0 and 3 share a digest; page 1 is resident; page 3 gets cached.
  std::vector<values::Digest> digests = testing::page_digests(5);
  digests[3] = digests[0];
  base_ = testing::base_digest();
  // Set by hand, because bind() would replace the list that has the shared digest; speculative(3)
  // needs it to build a matching key.
  digests_ = digests;
  ASSERT_THAT(scheduler_->bind_view(base_, digests_, Residency{digests_[1]}, {}), IsOk());
  EXPECT_EQ(scheduler_->count_local_or_held(), 1u);
  const std::uint64_t id = speculative(3);
  dispatch();
  ASSERT_THAT(scheduler_->complete(id, testing::whole_page(), 1), IsOk());
  // Caching page 3 adds the digest it shares with page 0 once. Counting pages would give 3,
  // counting digests gives 2.
  EXPECT_EQ(scheduler_->count_local_or_held(), 2u);
}

// ---------------------------------------------------------------------------
// Status and never-repeating sequences

TEST_F(PrefetchSchedulerTest, StatusReportsTheState) {
  // Ends with page 0 cached, page 1 in flight and page 2 queued, one in each state.
  make(3);
  bind(8);
  const std::uint64_t id = speculative(0);
  dispatch();
  ASSERT_THAT(scheduler_->complete(id, testing::whole_page(), 1), IsOk());
  speculative(1);
  dispatch();
  speculative(2, kBackground);
  const PrefetchSchedulerStatus status = scheduler_->status();
  EXPECT_EQ(status.concurrency_limit, 3u);
  EXPECT_EQ(status.active_count, 1u);
  EXPECT_EQ(status.queued_requests, 1u);
  EXPECT_EQ(status.pages_held, 1u);
  EXPECT_EQ(status.bytes_held, kPrefetchPageSize);
  // Cached, in-flight and queued pages all take a place: 1 + 1 + 1.
  EXPECT_EQ(status.pending_pages, 3u);
  EXPECT_FALSE(status.closed);
}

TEST(PrefetchBytesHeldTest, SaturatesInsteadOfWrapping) {
  // 2^48 - 1 pages are 2^64 - 65,536 bytes, the largest product that fits in 64 bits. One page
  // more would be 2^64 and wrap to 0, so the answer stays at the maximum.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0},
      {1, 65'536},
      {(std::uint64_t{1} << 48) - 1, kMaxRequestId - 65'535},
      {std::uint64_t{1} << 48, kMaxRequestId},
      {kMaxRequestId, kMaxRequestId},
  };
  for (auto [pages, bytes] : cases) EXPECT_EQ(prefetch_bytes_held(pages), bytes) << pages;
}

TEST_F(PrefetchSchedulerTest, RequestIdsNeverWrap) {
  make(4);
  bind(8);
  PrefetchSchedulerTestAccess::set_next_request_id(*scheduler_, kMaxRequestId - 1);
  // The last id that is given out. The maximum itself is refused, for demand and speculative
  // requests alike.
  EXPECT_EQ(speculative(0), kMaxRequestId - 1);
  const PrefetchSchedulerStatus before = scheduler_->status();
  EXPECT_THAT(scheduler_->submit_speculative(key(1), kSpeculative, 0),
              FailsWith(ErrorKind::InternalFailure, "prefetch request sequence overflowed"));
  EXPECT_THAT(scheduler_->submit_demand(key(2)),
              FailsWith(ErrorKind::InternalFailure, "prefetch request sequence overflowed"));
  // The sequence is checked before anything is queued or counted, so the refusals leave the status
  // unchanged.
  EXPECT_EQ(scheduler_->status(), before);
  EXPECT_FALSE(scheduler_->has_live_request(key(1)));
}

TEST_F(PrefetchSchedulerTest, CacheGenerationsNeverWrap) {
  make(4);
  bind(8);
  // A queued request that shows how far the refused bind gets: it is cancelled together with the
  // old view.
  speculative(0);
  PrefetchSchedulerTestAccess::set_generation_counter(*scheduler_, kMaxRequestId);
  EXPECT_THAT(scheduler_->bind_view(testing::base_digest(2), digests_, {}, {}),
              FailsWith(ErrorKind::InternalFailure, "prefetch cache generation overflowed"));
  // The old view was retired before the refusal; none is bound now.
  EXPECT_FALSE(scheduler_->has_view());
  EXPECT_EQ(scheduler_->status().queued_requests, 0u);
}

}  // namespace
}  // namespace quorvel::prefetch

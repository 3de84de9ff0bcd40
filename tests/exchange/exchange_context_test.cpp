// The exchange context over a real filesystem bucket with real local branches:
// creation limits, a fresh context, the identity binding, interrupted resolutions,
// the retention policy's pending maintenance (run before the next exchange,
// deferred, reported, cleared by collect), the current revision and the counted
// retention failures.
#include "exchange/exchange_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exchange/cleaning_tenure.h"
#include "exchange/publication_test_support.h"
#include "support/result_matchers.h"
#include "values/bucket_keys.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::as_not_published;
using testing::as_published;
using testing::BucketDirectory;
using testing::edit_head;
using testing::Publisher;
using testing::read_head;

// The key of a publisher with another remote identity than the fixture's.
branch::EncryptionKey foreign_sealing_key() {
  // Byte i is 5 * i + 2 cut to eight bits: 2, 7, 12 and so on, the same on every run.
  branch::EncryptionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(5 * i + 2);
  return key;
}

// A failed listing marks the test as failed and gives an empty list, so the caller's comparison
// still runs. The prefix has to be one that parses, since its parsed value is used directly.
std::vector<std::string> keys_under(storage::BucketStorageAdapter& bucket, std::string_view prefix) {
  auto listed = bucket.list(*values::parse_bucket_key_prefix(prefix));
  EXPECT_TRUE(listed.has_value());
  std::vector<std::string> keys;
  if (listed) {
    for (const auto& key : *listed) keys.push_back(key.str());
  }
  return keys;
}

// Only the state changes; revision, epoch and proof stay as stored. No context takes part, so a
// head set to Cleaning looks to them like another collector's work.
void set_head_state(storage::BucketStorageAdapter& bucket, values::HeadState state) {
  edit_head(bucket, [state](values::Head& head) { head.state = state; });
}

// One publisher and one context over a fresh bucket directory.
class ExchangeContextTest : public ::testing::Test {
 protected:
  // A failed creation is recorded and yields null. The error is streamed only when the expectation
  // fails, so a success never has its error read.
  std::unique_ptr<ExchangeContext> make_context(std::optional<RetentionPolicy> retention) {
    auto created = ExchangeContext::create(bucket_, 4, 4, retention);
    EXPECT_TRUE(created.has_value()) << base::to_string(created.error());
    return created ? std::move(*created) : nullptr;
  }

  // One more local commit, frozen into a prepared sync.
  branch::PreparedSync next_sync(Publisher& publisher) {
    // The counter moves before it is used, so the first commit is t1 with the pair {0, 1}. It
    // belongs to the fixture, so two publishers in one test never share a commit name.
    ++commits_;
    publisher.commit("t" + std::to_string(commits_), {{0, static_cast<std::uint32_t>(commits_)}}, 1);
    auto prepared = publisher.prepare();
    EXPECT_TRUE(prepared.has_value());
    return std::move(*prepared);
  }

  // Publishes the next commit through the context and applies the outcome.
  std::optional<branch::Published> publish(ExchangeContext& context, Publisher& publisher) {
    const branch::PreparedSync prepared = next_sync(publisher);
    auto outcome = context.exchange(prepared);
    EXPECT_TRUE(outcome.has_value()) << base::to_string(outcome.error());
    // An error and an outcome other than Published both end as a null pointer, which fails the
    // test and returns before revisions_ changes.
    const branch::Published* published = outcome ? as_published(*outcome) : nullptr;
    EXPECT_NE(published, nullptr);
    if (published == nullptr) return std::nullopt;
    // The outcome goes back into the local branch before the next commit is prepared, so that
    // commit builds on the published revision. revisions_ grows only here: the nth publication of
    // a test is revisions_[n - 1], whichever context sent it.
    EXPECT_TRUE(publisher.apply(*published).has_value());
    revisions_.push_back(published->revision);
    return *published;
  }

  // A failed status is recorded and replaced by a default one, so a test that expects the error
  // has to call the context's own status().
  ExchangeContextStatus status(const ExchangeContext& context) {
    auto status = context.status();
    EXPECT_TRUE(status.has_value());
    return status ? *status : ExchangeContextStatus{};
  }

  Publisher publisher_;
  BucketDirectory directory_;
  // Members are initialized in declaration order, so directory_ has to stay above bucket_, which
  // is opened from it.
  std::shared_ptr<storage::BucketStorageAdapter> bucket_ = directory_.open();
  std::vector<values::Digest> revisions_;  // published, oldest first
  int commits_ = 0;
};

TEST_F(ExchangeContextTest, CreateChecksBothConcurrenciesReadFirst) {
  struct Case {
    std::uint64_t read, write;
    const char* message;  // null: accepted
  };
  // The values sit on and just past the limits: 256 and 128 pass, 257 and 129 do not. The pair
  // 257/0 breaks both limits and still expects the read message, which pins the order of the
  // checks.
  const Case cases[] = {
      {0, 16, "immutable read concurrency must be between 1 and 256"},
      {257, 0, "immutable read concurrency must be between 1 and 256"},
      {16, 0, "immutable write concurrency must be between 1 and 128"},
      {16, 129, "immutable write concurrency must be between 1 and 128"},
      {256, 128, nullptr},
      {1, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.read) + "/" + std::to_string(c.write));
    auto created = ExchangeContext::create(bucket_, c.read, c.write, std::nullopt);
    if (c.message == nullptr) {
      EXPECT_THAT(created, IsOk());
    } else {
      EXPECT_THAT(created, FailsWith(ErrorKind::ContractViolation, c.message));
    }
  }
}

// Before any exchange the retained count is absent rather than 0. A policy alone makes nothing
// pending, so maintain() succeeds with an empty report instead of collecting.
TEST_F(ExchangeContextTest, FreshContextReportsNothingAndMaintainsNothing) {
  auto context = make_context(RetentionPolicy{2, 3});
  const ExchangeContextStatus fresh = status(*context);
  EXPECT_EQ(fresh.retained_revision_count, std::nullopt);
  EXPECT_EQ(fresh.last_collection, std::nullopt);
  EXPECT_EQ(fresh.retention_evaluation_failures, 0u);
  EXPECT_FALSE(fresh.maintenance_pending);
  EXPECT_FALSE(context->bound());
  auto maintained = context->maintain();
  ASSERT_THAT(maintained, IsOk());
  EXPECT_EQ(*maintained, std::nullopt);
}

// The first exchange binds the context to its publisher's identity, and later ones must carry the
// same. A refusal leaves both the binding and the retained count of 1 as they were.
TEST_F(ExchangeContextTest, AnotherIdentityIsRefusedAndTheBindingStays) {
  auto context = make_context(std::nullopt);
  publish(*context, publisher_);
  EXPECT_EQ(status(*context).retained_revision_count, std::optional<std::uint64_t>(1));

  // Same engine profile, but a key where the bound identity has none.
  Publisher sealed("client-2", foreign_sealing_key());
  const branch::PreparedSync foreign = next_sync(sealed);
  EXPECT_THAT(context->exchange(foreign),
              FailsWith(ErrorKind::ContractViolation, "exchange context belongs to another remote identity"));
  ASSERT_NE(context->publication_context(), nullptr);
  EXPECT_EQ(context->publication_context()->identity, publisher_.identity());
  EXPECT_EQ(status(*context).retained_revision_count, std::optional<std::uint64_t>(1));

  // The bound publisher goes on publishing.
  publish(*context, publisher_);
  EXPECT_EQ(read_head(*bucket_).revision, revisions_.back());
}

// With keep_last 2 and collect_at 3, the counts 1 and 2 ask for nothing and the count 3 sets the
// pending flag. The publication that reaches the limit does not collect, so last_collection stays
// empty until the following exchange.
TEST_F(ExchangeContextTest, RetentionAsksForACollectionThatTheNextExchangeRunsFirst) {
  auto context = make_context(RetentionPolicy{2, 3});
  std::vector<std::optional<values::Digest>> proofs;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    publish(*context, publisher_);
    // Noted while this head is current, since the next publication replaces it. proofs[2] is the
    // proof of the third revision, the head that the collection finds.
    proofs.push_back(read_head(*bucket_).ancestry_proof);
    const ExchangeContextStatus after = status(*context);
    EXPECT_EQ(after.retained_revision_count, std::optional<std::uint64_t>(n));
    EXPECT_EQ(after.maintenance_pending, n == 3) << n;
    EXPECT_EQ(after.last_collection, std::nullopt);
  }

  // The fourth exchange collects (keeping revisions 2 and 3) before it publishes on
  // the reopened head, whose epoch the collection raised to 1.
  const std::optional<branch::Published> fourth = publish(*context, publisher_);
  ASSERT_TRUE(fourth.has_value());
  EXPECT_EQ(fourth->epoch, 1u);
  const ExchangeContextStatus after = status(*context);
  ASSERT_TRUE(after.last_collection.has_value());
  EXPECT_FALSE(after.last_collection->deferred);
  EXPECT_EQ(after.last_collection->floor_before, std::nullopt);
  // Of three revisions the newest two are kept, so the floor moves from none to the older of them,
  // revisions_[1].
  EXPECT_EQ(after.last_collection->floor_after, std::optional(revisions_[1]));
  EXPECT_EQ(after.last_collection->head_epoch, 1u);
  EXPECT_GT(after.last_collection->deleted_objects, 0u);
  // Revisions 2, 3 and 4 are retained now: pending again.
  EXPECT_EQ(after.retained_revision_count, std::optional<std::uint64_t>(3));
  EXPECT_TRUE(after.maintenance_pending);
  // Only the proofs of the head at collection time and of the new head remain.
  const std::vector<std::string> expected_proofs{"proofs/" + proofs[2]->str(),
                                                 "proofs/" + read_head(*bucket_).ancestry_proof->str()};
  EXPECT_THAT(keys_under(*bucket_, "proofs/"), ::testing::UnorderedElementsAreArray(expected_proofs));
  EXPECT_THAT(keys_under(*bucket_, "revisions/"),
              ::testing::UnorderedElementsAre("revisions/" + revisions_[1].str(), "revisions/" + revisions_[2].str(),
                                              "revisions/" + revisions_[3].str()));
}

TEST_F(ExchangeContextTest, InterruptedResolutionReturnsAtOnceAndLeavesMaintenancePending) {
  auto context = make_context(RetentionPolicy{2, 3});
  for (int n = 0; n < 3; ++n) publish(*context, publisher_);
  ASSERT_TRUE(status(*context).maintenance_pending);

  branch::PreparedSync interrupted = next_sync(publisher_);
  // This pair differs from the real head, which is at revisions_[2] and epoch 0. The outcome has
  // to repeat the recorded pair, so values read from the bucket would fail the checks below.
  interrupted.interrupted_resolution = branch::InterruptedResolution{revisions_[0], 7};
  auto outcome = context->exchange(interrupted);
  ASSERT_THAT(outcome, IsOk());
  const branch::NotPublished* lost = as_not_published(*outcome);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->reason, kResolutionInterrupted);
  EXPECT_EQ(lost->remote_revision, std::optional(revisions_[0]));
  EXPECT_EQ(lost->remote_epoch, std::optional<std::uint64_t>(7));

  // A collection would have filled last_collection and raised the head's epoch to 1. Neither
  // happened, so the exchange returned before maintenance as well as before publishing.
  const ExchangeContextStatus after = status(*context);
  EXPECT_TRUE(after.maintenance_pending);
  EXPECT_EQ(after.last_collection, std::nullopt);
  EXPECT_EQ(read_head(*bucket_).revision, revisions_[2]);
  EXPECT_EQ(read_head(*bucket_).epoch, 0u);
}

// The two ways into pending maintenance treat a deferral differently. exchange() turns it into a
// SyncDeferred error, because it cannot go on to publish, whereas maintain() succeeds and hands
// back a report with deferred set. Either way the request stays pending for a later try.
TEST_F(ExchangeContextTest, DeferredMaintenanceFailsTheExchangeButNotMaintain) {
  auto context = make_context(RetentionPolicy{2, 3});
  for (int n = 0; n < 3; ++n) publish(*context, publisher_);
  // A head in a cleaning tenure (another collector) defers the collection, and the
  // exchange says that a collection is running and when it is taken over.
  set_head_state(*bucket_, values::HeadState::Cleaning);

  const branch::PreparedSync prepared = next_sync(publisher_);
  EXPECT_THAT(context->exchange(prepared),
              FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kCleaningTenureTakeoverNanos)));
  ExchangeContextStatus after = status(*context);
  ASSERT_TRUE(after.last_collection.has_value());
  EXPECT_TRUE(after.last_collection->deferred);
  EXPECT_TRUE(after.maintenance_pending);
  EXPECT_THAT(context->current_revision(),
              FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kCleaningTenureTakeoverNanos)));
  EXPECT_THAT(context->ensure_current(),
              FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kCleaningTenureTakeoverNanos)));

  auto maintained = context->maintain();
  ASSERT_THAT(maintained, IsOk());
  ASSERT_TRUE(maintained->has_value());
  EXPECT_TRUE((*maintained)->deferred);
  EXPECT_TRUE(status(*context).maintenance_pending);

  // Once the tenure ends the pending collection runs and is cleared.
  set_head_state(*bucket_, values::HeadState::Open);
  maintained = context->maintain();
  ASSERT_THAT(maintained, IsOk());
  ASSERT_TRUE(maintained->has_value());
  EXPECT_FALSE((*maintained)->deferred);
  EXPECT_EQ((*maintained)->floor_after, std::optional(revisions_[1]));
  after = status(*context);
  EXPECT_FALSE(after.maintenance_pending);
  // One star unwraps the result, the other the optional report inside it. With the request gone,
  // the next maintain() returns an empty optional instead of collecting again.
  EXPECT_EQ(after.last_collection, **maintained);
  auto again = context->maintain();
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, std::nullopt);
}

// collect() needs no identity: a context that has never exchanged can run it, records the report
// in its status and stays unbound, with its retained count still unknown.
TEST_F(ExchangeContextTest, CollectRunsUnboundAndClearsPendingMaintenance) {
  auto publishing = make_context(RetentionPolicy{2, 3});
  for (int n = 0; n < 3; ++n) publish(*publishing, publisher_);
  ASSERT_TRUE(status(*publishing).maintenance_pending);

  // A second, unbound context over the same bucket collects without any binding.
  auto unbound = make_context(std::nullopt);
  auto report = unbound->collect(2, false);
  ASSERT_THAT(report, IsOk());
  EXPECT_FALSE(report->deferred);
  EXPECT_EQ(report->floor_after, std::optional(revisions_[1]));
  ExchangeContextStatus after = status(*unbound);
  EXPECT_FALSE(unbound->bound());
  EXPECT_EQ(after.retained_revision_count, std::nullopt);
  EXPECT_EQ(after.last_collection, *report);

  // The bound one collects explicitly (nothing left to delete) and is no longer pending.
  auto second = publishing->collect(2, false);
  ASSERT_THAT(second, IsOk());
  EXPECT_FALSE(second->deferred);
  EXPECT_EQ(second->deleted_objects, 0u);
  after = status(*publishing);
  EXPECT_FALSE(after.maintenance_pending);
  EXPECT_EQ(after.last_collection, *second);
  // The cache was invalidated: the count is unknown until the next resolution.
  EXPECT_EQ(after.retained_revision_count, std::nullopt);
}

// An empty bucket is a normal answer, ok with no revision, even for a context not yet bound. A
// cleaning head is an error instead, so the caller never gets a revision while a collection may be
// running.
TEST_F(ExchangeContextTest, CurrentRevisionOfEmptyPublishedAndCleaningHeads) {
  auto context = make_context(std::nullopt);
  auto empty = context->current_revision();
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, std::nullopt);
  EXPECT_THAT(context->ensure_current(), IsOk());

  publish(*context, publisher_);
  auto current = context->current_revision();
  ASSERT_THAT(current, IsOk());
  EXPECT_EQ(*current, std::optional(revisions_[0]));

  set_head_state(*bucket_, values::HeadState::Cleaning);
  EXPECT_THAT(context->current_revision(),
              FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kCleaningTenureTakeoverNanos)));
  EXPECT_THAT(context->ensure_current(), FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kCleaningTenureTakeoverNanos)));
}

// A boot clock the test moves.
class ContextBootClock final : public platform::Clock {
 public:
  // Boot and monotonic time share one counter, which starts at 1,000,000,000 ns and moves only
  // through advance(). It is atomic, so a reading on another thread does not race with the test.
  std::uint64_t monotonic_nanos() override { return now_.load(); }
  std::uint64_t unix_millis() override { return 0; }
  std::uint64_t boot_nanos() override { return now_.load(); }
  void advance(std::uint64_t nanos) { now_.fetch_add(nanos); }

 private:
  std::atomic<std::uint64_t> now_{1'000'000'000};
};

TEST_F(ExchangeContextTest, AnOldCleaningTenureIsTakenOverByTheCurrentReadAndByMaintenanceThatThenPublishes) {
  // 30 seconds in nanoseconds, with a bound of a third of that, 10 seconds. The settings object is
  // declared outside both blocks because each of them relies on it and on the clock.
  constexpr std::uint64_t kTakeover = 30'000'000'000;
  auto clock = std::make_shared<ContextBootClock>();
  const ScopedCleaningTenureSettings settings({.bound_nanos = kTakeover / 3, .takeover_nanos = kTakeover,
                                               .clock = clock});
  {
    // The current-revision read.
    auto context = make_context(std::nullopt);
    publish(*context, publisher_);
    set_head_state(*bucket_, values::HeadState::Cleaning);
    const std::uint64_t epoch = read_head(*bucket_).epoch;
    // The clock has not moved since the head was set to Cleaning, so this read is refused. It then
    // moves by exactly kTakeover and the same call succeeds: reaching the limit is enough.
    EXPECT_THAT(context->current_revision(), FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kTakeover)));
    clock->advance(kTakeover);
    auto current = context->current_revision();
    ASSERT_THAT(current, IsOk());
    EXPECT_EQ(*current, std::optional(revisions_.back()));
    // The read has written too: taking the tenure over reopens the head and raises its epoch by
    // one, while the revision stays.
    EXPECT_EQ(read_head(*bucket_).state, values::HeadState::Open);
    EXPECT_EQ(read_head(*bucket_).epoch, epoch + 1);
  }
  {
    // Pending maintenance meets the tenure before the exchange publishes.
    auto context = make_context(RetentionPolicy{2, 3});
    // One revision is already there from the block above, so the count is 3 after the second
    // publication here. The third therefore collects first, keeps two and adds its own, which
    // brings the count back to 3 and leaves maintenance pending.
    for (int n = 0; n < 3; ++n) publish(*context, publisher_);
    ASSERT_TRUE(status(*context).maintenance_pending);
    set_head_state(*bucket_, values::HeadState::Cleaning);
    const branch::PreparedSync prepared = next_sync(publisher_);
    EXPECT_THAT(context->exchange(prepared),
                FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kTakeover)));
    clock->advance(kTakeover);
    // The refused exchange left the prepared sync usable, so it is sent again without a new
    // commit. The collection takes the tenure over and finishes before the publication, and its
    // report replaces the deferred one in the status.
    auto outcome = context->exchange(prepared);
    ASSERT_THAT(outcome, IsOk());
    EXPECT_TRUE(std::holds_alternative<branch::Published>(*outcome));
    const ExchangeContextStatus after = status(*context);
    ASSERT_TRUE(after.last_collection.has_value());
    EXPECT_FALSE(after.last_collection->deferred);
    EXPECT_EQ(read_head(*bucket_).state, values::HeadState::Open);
  }
}

TEST_F(ExchangeContextTest, FailedRetentionDecisionsAreCountedAndThePublicationStands) {
  // keep_last 0 makes every decision fail once the count reaches collect_at.
  auto decide_fails = make_context(RetentionPolicy{0, 1});
  // The counts 1 and 2 both reach collect_at 1, so each publication adds one failure. publish()
  // itself checks that both went out, and a failed decision asks for no maintenance.
  publish(*decide_fails, publisher_);
  publish(*decide_fails, publisher_);
  ExchangeContextStatus after = status(*decide_fails);
  EXPECT_EQ(after.retention_evaluation_failures, 2u);
  EXPECT_FALSE(after.maintenance_pending);

  // The status reads the count under the cache's lock; a poisoned one is its error.
  PublicationContext* publication = decide_fails->publication_context();
  ASSERT_NE(publication, nullptr);
  // The lock is marked by hand, without a thread failing under it. The context's own status() is
  // called next, because the fixture's helper would treat the error as a test failure.
  publication->reader.history_cache().mutex_for_testing().mark_poisoned();
  EXPECT_THAT(decide_fails->status(),
              FailsWith(ErrorKind::Unavailable, "retained-history cache lock is poisoned"));
}

}  // namespace
}  // namespace quorvel::exchange

// Publication attempts after lost head swaps: four lost swaps exhaust the retry
// budget; a swap lost to the same revision under a higher epoch makes the next
// attempt upload the whole image (reading from the base revision what the branch
// does not hold); a swap lost to another writer or to a cleaning tenure ends the
// publication like the head check of a first attempt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "exchange/cleaning_tenure.h"
#include "exchange/publication.h"
#include "exchange/publication_test_support.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing::as_not_published;
using testing::as_published;
using testing::BucketDirectory;
using testing::context_for;
using testing::edit_head;
using testing::keys_of;
using testing::Publisher;
using testing::read_head;
using testing::RecordingBucket;
using testing::write_executor;

// A bucket with a published genesis of 260 pages (two chunks) and a second
// publisher whose pristine branch took that genesis as its base and holds none of
// its pieces, with one commit on top.
class PublicationRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::map<std::uint64_t, std::uint32_t> pages;
    for (std::uint64_t page = 0; page < 260; ++page) pages.emplace(page, page + 1);
    // Pages 1 and 2 hold the same bytes, so the image names that piece twice.
    pages[2] = 2;
    origin_.commit("g", pages, 260);
    auto genesis_sync = origin_.prepare();
    ASSERT_TRUE(genesis_sync.has_value());
    auto context = context_for(origin_, directory_.open());
    QV_ASSERT_OK_AND_ASSIGN(auto outcome,
                            publish_frozen_prefix(context, *genesis_sync, *write_executor(4)));
    ASSERT_NE(as_published(outcome), nullptr);
    genesis_ = as_published(outcome)->revision;

    publisher_.install_base(genesis_, genesis_sync->snapshot_pieces());
    publisher_.commit("t1", {{5, 7000}, {259, 7001}}, 260);
    prepared_ = publisher_.prepare();
    ASSERT_TRUE(prepared_.has_value());
    bucket_ = std::make_shared<RecordingBucket>(directory_.open());
  }

  base::Result<branch::PublicationOutcome> publish() {
    auto context = context_for(publisher_, bucket_);
    return publish_frozen_prefix(context, *prepared_, *write_executor(4));
  }

  // The keys one attempt stores, in stream order.
  std::vector<std::string> attempt_keys(bool complete) const {
    const branch::PublicationPlan& plan = prepared_->plan().publication;
    std::vector<std::string> keys =
        keys_of("pieces", complete ? plan.all_pieces : plan.new_pieces);
    for (const auto& key : keys_of("chunks", complete ? plan.all_chunk_objects : plan.touched_chunks)) {
      keys.push_back(key);
    }
    return keys;
  }

  // The pieces and chunks each attempt stored, sorted (they are written concurrently).
  std::vector<std::vector<std::string>> puts_per_attempt() const {
    std::vector<std::vector<std::string>> attempts;
    for (const auto& keys : bucket_->put_keys_per_swap()) {
      std::vector<std::string> data;
      for (const std::string& key : keys) {
        if (key.starts_with("pieces/") || key.starts_with("chunks/")) data.push_back(key);
      }
      std::sort(data.begin(), data.end());
      attempts.push_back(std::move(data));
    }
    return attempts;
  }

  // The first swap loses: `edit` changes the head just before it.
  void lose_first_swap(std::function<void(values::Head&)> edit) {
    bucket_->before_swap = [swaps = 0, edit](storage::BucketStorageAdapter& target) mutable {
      if (++swaps == 1) edit_head(target, edit);
    };
  }

  static std::vector<std::string> sorted(std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  BucketDirectory directory_;
  Publisher origin_{"client-1"};
  Publisher publisher_{"client-2"};
  values::Digest genesis_ = values::digest_of_bytes(base::Bytes{});
  std::optional<branch::PreparedSync> prepared_;
  std::shared_ptr<RecordingBucket> bucket_;
};

TEST_F(PublicationRetryTest, FourLostSwapsExhaustTheRetryBudget) {
  bucket_->before_swap = [](storage::BucketStorageAdapter& target) {
    edit_head(target, [](values::Head& head) { ++head.epoch; });
  };
  QV_ASSERT_OK_AND_ASSIGN(auto outcome, publish());
  ASSERT_NE(as_not_published(outcome), nullptr);
  EXPECT_EQ(*as_not_published(outcome),
            (branch::NotPublished{.remote_epoch = 4,
                                  .reason = "publication retry limit was exhausted",
                                  .identifier = prepared_->identifier(),
                                  .base = genesis_,
                                  .remote_revision = genesis_}));
  EXPECT_EQ(bucket_->swaps(), 4u);
  // The first attempt sends what the commit wrote, the three after it everything.
  const auto normal = sorted(attempt_keys(false));
  const auto complete = sorted(attempt_keys(true));
  EXPECT_EQ(puts_per_attempt(), (std::vector{normal, complete, complete, complete}));
  EXPECT_EQ(read_head(*bucket_).revision, genesis_);
  EXPECT_EQ(publisher_.branch().outbox.size(), 1u);
}

TEST_F(PublicationRetryTest, TheBaseUnderAHigherEpochMakesTheNextAttemptUploadEverything) {
  lose_first_swap([](values::Head& head) { head.epoch = 9; });
  // Only the two new pieces are local: the rest of the image comes from the base.
  const branch::PublicationPlan& plan = prepared_->plan().publication;
  ASSERT_EQ(plan.new_pieces.size(), 2u);
  ASSERT_EQ(plan.all_pieces.size(), 259u);
  ASSERT_EQ(plan.all_chunk_objects.size(), 2u);

  QV_ASSERT_OK_AND_ASSIGN(auto outcome, publish());
  ASSERT_NE(as_published(outcome), nullptr);
  EXPECT_EQ(as_published(outcome)->epoch, 9u);
  EXPECT_EQ(puts_per_attempt(),
            (std::vector{sorted(attempt_keys(false)), sorted(attempt_keys(true))}));
  const values::Head head = read_head(*bucket_);
  EXPECT_EQ(head.revision, prepared_->identifier());
  EXPECT_EQ(head.epoch, 9u);
  EXPECT_THAT(publisher_.apply(*as_published(outcome)), ::testing::Optional(true));
}

TEST_F(PublicationRetryTest, ALocalPieceMissingInACompleteUploadOfANewPieceFails) {
  // The reader loses a new piece after the first attempt sent it.
  const values::Digest lost = prepared_->plan().publication.new_pieces[0];
  auto reader = publisher_.reader();
  bucket_->before_swap = [reader, lost](storage::BucketStorageAdapter& target) {
    reader->remove(lost);
    edit_head(target, [](values::Head& head) { ++head.epoch; });
  };
  EXPECT_THAT(publish(), FailsWith(ErrorKind::Integrity,
                                   "immutable local piece is missing: " + lost.str()));
  EXPECT_EQ(bucket_->swaps(), 1u);
}

TEST_F(PublicationRetryTest, ASwapLostToAnotherWriterEndsThePublication) {
  const values::Digest other = values::digest_of_bytes(base::as_bytes(std::string_view("other")));
  lose_first_swap([other](values::Head& head) { head.revision = other; });
  QV_ASSERT_OK_AND_ASSIGN(auto outcome, publish());
  ASSERT_NE(as_not_published(outcome), nullptr);
  EXPECT_EQ(*as_not_published(outcome),
            (branch::NotPublished{.remote_epoch = 0,
                                  .reason = "remote head is not the prepared base",
                                  .identifier = prepared_->identifier(),
                                  .base = genesis_,
                                  .remote_revision = other}));
  EXPECT_EQ(bucket_->swaps(), 1u);
}

TEST_F(PublicationRetryTest, ASwapLostToACleaningTenureDefers) {
  lose_first_swap([](values::Head& head) { head.state = values::HeadState::Cleaning; });
  EXPECT_THAT(publish(), FailsWith(ErrorKind::SyncDeferred, cleaning_tenure_message(kCleaningTenureTakeoverNanos)));
  EXPECT_EQ(bucket_->swaps(), 1u);
}

}  // namespace
}  // namespace quorvel::exchange

// Staging of a rebase target against a real published history in a filesystem
// bucket, with a recording sync-and-rebase host standing in for the branch: which
// digests the branch is asked about (slices of 32 in byte order), which pieces are
// read from the bucket (only those the branch reports missing, each once), in which
// batches they are stored, and the cleanup of every failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "branch/rebase_branch.h"
#include "branch/rebase_state.h"
#include "rebase/rebase_staging.h"
#include "support/remote_bucket_wrappers.h"
#include "support/remote_fixture.h"
#include "support/result_matchers.h"

namespace quorvel::rebase {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using values::Digest;

// Shared by the store and commit refusals, so the failure cases can check that the branch's own
// error kind and message come back out of staging.
base::RuntimeError refusal(std::string message) {
  return base::make_error(ErrorKind::ContractViolation, std::move(message));
}

// The branch side of staging, recorded. By default every digest asked about is
// missing and every call succeeds.
class RecordingHost final : public session::SyncRebaseHost {
 public:
  // Replaced by tests to pretend the branch already holds some pieces. The answer is passed on
  // unchecked, so a test can also claim a digest that was never asked about.
  std::function<std::vector<Digest>(const std::vector<Digest>&)> missing = [](const auto& digests) {
    return digests;
  };
  // Batch ordinal to refuse. An empty optional compares unequal to every number, so unset refuses
  // nothing, while 0 still names the first batch.
  std::optional<std::uint64_t> refuse_ordinal;
  bool refuse_commit = false;
  bool refuse_abandon = false;

  std::vector<std::vector<Digest>> asked;
  // Only accepted batches land here, each with its ordinal. A refused one shows up in `calls`
  // alone.
  std::vector<std::pair<std::uint64_t, std::vector<Digest>>> stored;
  std::vector<std::string> calls;

  // This override and the next two fail with an error instead of recording a call, so staging that
  // came to depend on one of them would show up as a failed result.
  base::Result<std::optional<branch::RebaseState>> confirm_frozen_sync(const Digest&,
                                                                       const std::optional<Digest>&) override {
    return base::fail(ErrorKind::InternalFailure, "not used");
  }
  base::Result<session::RebaseContext> read_rebase_context() override {
    return base::fail(ErrorKind::InternalFailure, "not used");
  }
  base::Result<std::uint64_t> retire_quarantines(const std::set<Digest>&) override {
    return base::fail(ErrorKind::InternalFailure, "not used");
  }
  base::Result<std::vector<Digest>> stage_rebase_inbox(const Digest&, const std::vector<Digest>& digests) override {
    calls.push_back("inbox");
    asked.push_back(digests);
    return missing(digests);
  }
  base::Result<bool> store_rebase_pieces(const Digest&, std::uint64_t ordinal, branch::PieceBytes pieces) override {
    // Recorded before the refusal check, as in the commit and abandon overrides, so the expected
    // call lists include the call that failed.
    calls.push_back("store");
    if (refuse_ordinal == ordinal) return base::fail(refusal("store refused"));
    // Runs the branch's batch validation before anything is recorded, so a malformed batch fails
    // the staging instead of passing unnoticed through a lenient fake.
    QV_TRY(branch::validate_rebase_piece_batch(pieces));
    std::vector<Digest> digests;
    for (const auto& [digest, bytes] : pieces) digests.push_back(digest);
    stored.emplace_back(ordinal, std::move(digests));
    return true;
  }
  base::Result<bool> abandon_rebase_inbox(const Digest&) override {
    calls.push_back("abandon");
    // The kind differs from that of a refused commit on purpose of comparison: when both fail, the
    // expected ContractViolation can only have come from the commit.
    if (refuse_abandon) return base::fail(base::make_error(ErrorKind::StorageUnavailable, "abandon refused"));
    return true;
  }
  base::Result<bool> commit_rebase_stage(branch::RebaseState) override {
    calls.push_back("commit");
    if (refuse_commit) return base::fail(refusal("commit refused"));
    return true;
  }
};

class RebaseStagingTest : public ::testing::Test {
 protected:
  // Must run before pieces(), state_of() or stage(), which dereference the fixture or the bucket
  // it sets. Reads are counted by wrapping the fixture's bucket.
  void publish(std::size_t pages) {
    quorvel::testing::RemoteFixtureOptions options;
    options.revisions = 1;
    options.pages = pages;
    auto created = quorvel::testing::RemoteFixture::create(options);
    ASSERT_TRUE(created.has_value()) << base::to_string(created.error());
    fixture_ = std::move(*created);
    bucket_ = std::make_shared<quorvel::testing::CountingBucket>(fixture_->bucket());
  }

  const std::vector<Digest>& pieces() const { return fixture_->head_revision().piece_digests; }

  // Builds a resync state targeting the published head. The digests go in as given, unsorted and
  // with repeats, so ordering and deduplication are left to the code under test.
  branch::RebaseState state_of(std::vector<Digest> piece_digests) {
    auto state = branch::new_rebase_state(branch::RebaseInputs{values::RebaseKind::Resync, std::nullopt,
                                                               std::nullopt, fixture_->head_revision().digest, 1,
                                                               std::move(piece_digests), {},
                                                               *values::parse_transaction_id("nonce-1")});
    EXPECT_TRUE(state.has_value());
    return *state;
  }

  // Stages with a reader at `concurrency` whose worker starts are counted.
  base::Result<PreparedRebase> stage(const branch::RebaseState& state, std::uint64_t concurrency = 4) {
    auto service = transfer::ImmutableReadService::create(
        concurrency, [this](const std::string& name, platform::ThreadBody body) {
          ++threads_started_;
          return platform::start_named_thread(name, std::move(body));
        });
    EXPECT_TRUE(service.has_value());
    RebaseRemoteReader reader{bucket_, std::make_shared<transfer::TransferPool>(concurrency), *service, nullptr};
    auto remote_template = remote_reader_template_new(reader, values::EngineProfile::WalExclusiveV1, std::nullopt);
    EXPECT_TRUE(remote_template.has_value());
    // Clears the counts after the template is built, so they cover only the staging call below. It
    // also gives each call in the failure table a fresh count; threads_started_ is not reset.
    bucket_->reset();
    return stage_remote_rebase(reader, host_, state, *remote_template);
  }

  // Rebuilds the order staging is expected to use. std::unique drops only adjacent repeats, so the
  // sort has to come first.
  std::vector<Digest> sorted_distinct(std::vector<Digest> digests) const {
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    return digests;
  }

  std::unique_ptr<quorvel::testing::RemoteFixture> fixture_;
  std::shared_ptr<quorvel::testing::CountingBucket> bucket_;
  RecordingHost host_;
  std::atomic<int> threads_started_{0};
};

TEST_F(RebaseStagingTest, ATargetWithoutPiecesOpensAnEmptyInboxAndReadsNoPiece) {
  publish(2);
  const branch::RebaseState state = state_of({});
  QV_ASSERT_OK_AND_ASSIGN(PreparedRebase prepared, stage(state));
  EXPECT_EQ(prepared.state, state);
  EXPECT_NE(prepared.remote_template, nullptr);
  EXPECT_FALSE(prepared.head_is_base);
  // One inbox call with an empty list, which differs from no call at all: the inbox is opened even
  // when there is nothing to ask about.
  EXPECT_EQ(host_.asked, (std::vector<std::vector<Digest>>{{}}));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"inbox", "commit"}));
  EXPECT_EQ(bucket_->counts().gets_of("pieces"), 0u);
}

TEST_F(RebaseStagingTest, OnlyTheMissingPiecesAreReadInSlicesOf32) {
  // 33 is one more than a slice holds, giving slices of 32 and 1. The first turns out to be fully
  // held and the second fully missing.
  publish(33);
  const std::vector<Digest> ordered = sorted_distinct(pieces());
  ASSERT_EQ(ordered.size(), 33u);
  // The branch holds everything but the last digest in byte order.
  host_.missing = [&](const std::vector<Digest>& digests) {
    std::vector<Digest> missing;
    for (const Digest& digest : digests) {
      if (digest == ordered.back()) missing.push_back(digest);
    }
    return missing;
  };
  ASSERT_THAT(stage(state_of(pieces())), IsOk());
  EXPECT_EQ(host_.asked, (std::vector<std::vector<Digest>>{std::vector<Digest>(ordered.begin(), ordered.end() - 1),
                                                           {ordered.back()}}));
  ASSERT_EQ(host_.stored.size(), 1u);
  // The ordinal is 1 although this is the only batch stored: it follows the slice's position, and
  // the skipped first slice still uses up 0.
  EXPECT_EQ(host_.stored[0], (std::pair<std::uint64_t, std::vector<Digest>>{1, {ordered.back()}}));
  EXPECT_EQ(bucket_->counts().gets_of("pieces"), 1u);
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"inbox", "inbox", "store", "commit"}));
  // One missing piece bounds the batch: no worker thread.
  EXPECT_EQ(threads_started_.load(), 0);
}

TEST_F(RebaseStagingTest, EveryMissingSliceIsOneBatchInOrdinalOrder) {
  // 40 pieces make slices of 32 and 8, so the second batch checks that a partly filled slice is
  // stored whole.
  publish(40);
  const std::vector<Digest> ordered = sorted_distinct(pieces());
  ASSERT_THAT(stage(state_of(pieces())), IsOk());
  ASSERT_EQ(host_.stored.size(), 2u);
  EXPECT_EQ(host_.stored[0].first, 0u);
  EXPECT_EQ(host_.stored[0].second, std::vector<Digest>(ordered.begin(), ordered.begin() + 32));
  EXPECT_EQ(host_.stored[1].first, 1u);
  EXPECT_EQ(host_.stored[1].second, std::vector<Digest>(ordered.begin() + 32, ordered.end()));
  EXPECT_EQ(bucket_->counts().gets_of("pieces"), 40u);
  EXPECT_EQ(threads_started_.load(), 4);  // min(concurrency 4, largest batch 32)
}

TEST_F(RebaseStagingTest, ARepeatedDigestIsAskedAboutAndReadOnce) {
  publish(5);
  std::vector<Digest> long_list;
  long_list.reserve(70000);
  // Each of the five digests appears 14000 times. Slicing before removing repeats would take 2188
  // inbox calls; the test expects a single one with five digests.
  for (std::size_t i = 0; i < 70000; ++i) long_list.push_back(pieces()[i % 5]);
  ASSERT_THAT(stage(state_of(long_list), 1), IsOk());
  EXPECT_EQ(host_.asked, (std::vector<std::vector<Digest>>{sorted_distinct(pieces())}));
  EXPECT_EQ(bucket_->counts().gets_of("pieces"), 5u);
  EXPECT_EQ(threads_started_.load(), 0);  // read concurrency 1
}

TEST_F(RebaseStagingTest, FailuresAreCleanedUp) {
  struct Case {
    std::string label;
    std::function<void(RecordingHost&)> arrange;
    ErrorKind kind;
    std::string message;
    std::vector<std::string> calls;
    std::uint64_t piece_gets;
  };
  // The read counts show how far staging got. Refusing batch 0 leaves 32 reads, so the second
  // batch of 8 is not fetched ahead; a refused commit comes after all 40. A foreign digest is
  // rejected after both slices are asked about but before any piece is read.
  const std::vector<Case> cases = {
      {"store refuses batch 0", [](RecordingHost& h) { h.refuse_ordinal = 0; }, ErrorKind::ContractViolation,
       "store refused", {"inbox", "inbox", "store", "abandon"}, 32},
      {"commit refused", [](RecordingHost& h) { h.refuse_commit = true; }, ErrorKind::ContractViolation,
       "commit refused", {"inbox", "inbox", "store", "store", "commit", "abandon"}, 40},
      {"commit and cleanup refused",
       [](RecordingHost& h) {
         h.refuse_commit = true;
         h.refuse_abandon = true;
       },
       ErrorKind::ContractViolation, "commit refused; rebase-stage cleanup also failed: abandon refused",
       {"inbox", "inbox", "store", "store", "commit", "abandon"}, 40},
      {"a claimed digest outside the target",
       [](RecordingHost& h) {
         h.missing = [](const std::vector<Digest>&) {
           return std::vector<Digest>{values::digest_of_bytes(base::as_bytes(std::string("elsewhere")))};
         };
       },
       ErrorKind::InternalFailure, "claimed rebase piece has no snapshot index", {"inbox", "inbox", "abandon"}, 0},
  };
  publish(40);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new host drops the previous case's refusals and recorded calls, so it has to come before
    // arrange. The published fixture is shared by all cases.
    host_ = RecordingHost();
    c.arrange(host_);
    EXPECT_THAT(stage(state_of(pieces())), FailsWith(c.kind, c.message));
    EXPECT_EQ(host_.calls, c.calls);
    EXPECT_EQ(bucket_->counts().gets_of("pieces"), c.piece_gets);
  }
}

TEST_F(RebaseStagingTest, AnUnreadableTargetIsCleanedUpBeforeTheBranchIsAsked) {
  publish(3);
  // Removing the manifest makes the target's metadata unreadable while the piece list in the state
  // stays intact. The failure therefore comes before any inbox call, yet abandon is still
  // expected.
  ASSERT_THAT(fixture_->delete_object(fixture_->manifest_key(0)), IsOk());
  EXPECT_THAT(stage(state_of(pieces())),
              FailsWith(ErrorKind::Integrity, "retained revision snapshot metadata is missing"));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"abandon"}));
}

}  // namespace
}  // namespace quorvel::rebase

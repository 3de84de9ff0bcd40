// Writers whose base left retained history, and writers whose bucket lost or set
// back its head, with real sessions on both engine profiles.
//
// B freezes a prefix on A's first revision; what became of that prefix's upload
// decides what B may do once A has published four more revisions, collecting with
// keep_last 2 after each (so B's base is gone and the head's proof no longer lists
// it): a prefix never uploaded, or whose every upload lost the head, replays onto
// the head through the resync and through the conflict rebase, and B's rows reach
// the head once; an upload whose outcome never came back is refused, the rows kept.
//
// A branch with a base never follows a head that is missing or does not descend
// from that base: either road refuses with the base and the head it saw, and the
// local rows stay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "branch/publication_attempts.h"
#include "exchange/cleaning_tenure.h"
#include "owner/owner_branch_operations.h"
#include "rebase_application_support.h"
#include "rebase_test_support.h"
#include "support/remote_memory_bucket.h"
#include "support/result_matchers.h"
#include "values/bucket_records.h"

namespace quorvel::rebase::test {
namespace {

constexpr std::uint32_t kIntegrityCode = 5;
constexpr std::uint32_t kDeferredCode = 14;  // sync_deferred
constexpr const char* kWayOut =
    "; the local rows stay readable: copy the ones still needed into a database opened on a new local directory, "
    "which starts from the current head";

// How B's frozen prefix went to the bucket, before A published on.
enum class Upload {
  Never,        // prepared, its token released without an exchange
  Unreachable,  // the exchange failed to read the head cell: nothing uploaded
  LostRace,     // uploaded, and A's publication took the head during B's swap
  Unknown,      // uploaded, and the swap failed: the outcome never came back
  PutsFail,     // every bucket put answered unavailable: no swap was ever sent
  Cleaning,     // the swap lost to a cleaning tenure, and the retry was deferred by it
};
// How B then moves onto the head.
enum class Road { Resync, Conflict };

std::optional<branch::PublicationAttempts> attempts_of(std::uint64_t session) {
  auto read = owner::run_on_open_branch(
      session::test::engine_of(session)->runtime->database_owner(),
      [](branch::LocalBranch& branch) -> base::Result<std::optional<branch::PublicationAttempts>> {
        return branch.publication_attempts;
      });
  EXPECT_TRUE(read.has_value());
  return read.value_or(std::nullopt);
}

// Rewrites the head cell of `bucket` with `edit` applied, as another process would.
void edit_head(quorvel::testing::MemoryBucket& bucket, const std::function<void(values::Head&)>& edit) {
  const std::optional<std::string> bytes = bucket.head();
  ASSERT_TRUE(bytes.has_value());
  auto head = values::decode_head(base::as_bytes(*bytes));
  ASSERT_TRUE(head.has_value());
  edit(*head);
  auto encoded = values::encode_head(*head);
  ASSERT_TRUE(encoded.has_value());
  BucketAdapterV1 record = bucket.record();
  std::uint32_t swapped = 0xFFFFFFFFu;
  HostErrorV1 error{};
  ASSERT_EQ(record.head_swap(record.user_data, 1, reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size(),
                             encoded->data(), encoded->size(), &swapped, &error),
            0u);
  ASSERT_EQ(swapped, 1u);
}

class StrandedWriterTest : public TwoWriters {
 protected:
  void SetUp() override {
    TwoWriters::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    use_memory_bucket();
  }
  void TearDown() override {
    if (rival_ != 0) exchange_abi::test::close_and_release(rival_);
    rival_ = 0;
    TwoWriters::TearDown();
  }

  // Both writers publish into a bucket in memory, A also through a second exchange
  // (a rival process) when it must take the head during B's own publication.
  void use_memory_bucket() {
    if (exchange_ != 0) exchange_abi::test::close_and_release(exchange_);
    if (rival_ != 0) exchange_abi::test::close_and_release(rival_);
    bucket_ = std::make_unique<quorvel::testing::MemoryBucket>();
    const auto opened = exchange_abi::test::open_host(*bucket_);
    ASSERT_THAT(opened.call, Succeeds());
    exchange_ = opened.handle;
    const auto rival = exchange_abi::test::open_host(*bucket_);
    ASSERT_THAT(rival.call, Succeeds());
    rival_ = rival.handle;
  }

  // Fresh writers (and a fresh bucket) for case `n`.
  void fresh_scene(int n) {
    TearDown();
    attempts_.clear();
    rebase_tokens_.clear();
    a_ = b_ = exchange_ = 0;
    const std::string suffix = "/case-" + std::to_string(n);
    std::filesystem::create_directories(dir_a_.path() + suffix);
    std::filesystem::create_directories(dir_b_.path() + suffix);
    a_ = open_writer(dir_a_.path() + suffix, GetParam(), "writer-a");
    b_ = open_writer(dir_b_.path() + suffix, GetParam(), "writer-b");
    use_memory_bucket();
  }

  void resync(std::uint64_t session) {
    const TokenOutcome prepared = prepare_resync_export(session, exchange_);
    ASSERT_THAT(prepared.call, Succeeds());
    ASSERT_THAT(apply_rebase_export(session, keep(prepared.token)).call, Succeeds());
  }
  // A publishes `count` revisions, collecting with keep_last `keep` after each.
  void advance_a(int count, int first, std::uint64_t keep = 2) {
    for (int i = 0; i < count; ++i) {
      write(a_, 1, first + 10 * i);
      publish(a_);
      ASSERT_THAT(exchange_abi::test::collect(exchange_, keep).call, Succeeds());
    }
  }
  static void write_b(std::uint64_t session) {
    execute_ok(session, "CREATE TABLE IF NOT EXISTS mine (x INTEGER)");
    execute_ok(session, "INSERT INTO mine VALUES (1), (2)");
  }
  static std::int64_t rows_of_b(std::uint64_t session) {
    return integers(session, "SELECT count(*) FROM mine").at(0);
  }

  // B hands its frozen prefix to the exchange as `upload` says.
  void send_b(Upload upload, std::uint64_t prepared) {
    switch (upload) {
      case Upload::Never:
        return;
      case Upload::Unreachable: {
        bucket_->fail("head_get", 7, "bucket unreachable");
        EXPECT_FALSE(exchange_abi::test::execute(exchange_, prepared).call.returned == 0);
        bucket_->clear_fault();
        return;
      }
      case Upload::LostRace: {
        write(a_, 1, 1000);
        const auto a_prepared = session::test::prepare_sync(a_);
        ASSERT_THAT(a_prepared.call, Succeeds());
        attempts_.push_back(SyncAttempt{a_prepared.token, 0, {}});
        std::atomic<bool> raced{false};
        exchange_abi::test::ExecuteOutcome a_outcome;
        bucket_->set_hook([&](std::string_view operation) {
          if (operation != "head_swap" || raced.exchange(true)) return;
          std::thread rival([&] { a_outcome = exchange_abi::test::execute(rival_, a_prepared.token); });
          rival.join();
        });
        const auto b_outcome = exchange_abi::test::execute(exchange_, prepared);
        bucket_->set_hook(nullptr);
        ASSERT_THAT(b_outcome.call, Succeeds());
        attempts_.push_back(SyncAttempt{0, b_outcome.outcome.outcome_token, b_outcome.outcome});
        EXPECT_EQ(b_outcome.outcome.kind, QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1);
        ASSERT_THAT(a_outcome.call, Succeeds());
        attempts_.push_back(SyncAttempt{0, a_outcome.outcome.outcome_token, a_outcome.outcome});
        ASSERT_EQ(a_outcome.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
        ASSERT_THAT(session::test::apply_sync(a_, a_outcome.outcome.outcome_token).call, Succeeds());
        return;
      }
      case Upload::Unknown: {
        bucket_->fail("head_swap", 7, "connection reset during the swap");
        EXPECT_FALSE(exchange_abi::test::execute(exchange_, prepared).call.returned == 0);
        bucket_->clear_fault();
        return;
      }
      case Upload::PutsFail: {
        constexpr int kCellSwapAttempts = 7;
        const std::uint64_t swaps_before = bucket_->counters().counters[kCellSwapAttempts];
        bucket_->fail("put", 7, "network lost mid-upload");
        EXPECT_FALSE(exchange_abi::test::execute(exchange_, prepared).call.returned == 0);
        bucket_->clear_fault();
        EXPECT_EQ(bucket_->counters().counters[kCellSwapAttempts], swaps_before);
        return;
      }
      case Upload::Cleaning: {
        // A collector takes its tenure while B's swap is on the way; B's retry
        // finds the head cleaning and is deferred. The tenure then ends.
        std::atomic<bool> entered{false};
        bucket_->set_hook([&](std::string_view operation) {
          if (operation != "head_swap" || entered.exchange(true)) return;
          edit_head(*bucket_, [](values::Head& head) { head.state = values::HeadState::Cleaning; });
        });
        EXPECT_THAT(exchange_abi::test::execute(exchange_, prepared).call,
                    FailsWithCode(kDeferredCode, exchange::cleaning_tenure_message(exchange::kCleaningTenureTakeoverNanos)));
        bucket_->set_hook(nullptr);
        edit_head(*bucket_, [](values::Head& head) {
          head.state = values::HeadState::Open;
          ++head.epoch;
        });
        return;
      }
    }
  }

  // B onto the head by `road`: the prepared rebase token, or the failed call.
  TokenOutcome prepare_b(Road road) {
    if (road == Road::Resync) return prepare_resync_export(b_, exchange_);
    const SyncAttempt lost = lose(b_);
    return prepare_rebase_export(b_, exchange_, lost.prepared, lost.outcome);
  }

  std::unique_ptr<quorvel::testing::MemoryBucket> bucket_;
  std::uint64_t rival_ = 0;
};

TEST_P(StrandedWriterTest, AWriterWhosePrefixNeverMovedTheHeadReachesItOnceByEitherRoad) {
  const struct {
    Upload upload;
    Road road;
    branch::PublicationAttemptState recorded;
    std::uint64_t swaps;
    std::uint64_t keep;
  } cases[] = {
      {Upload::Never, Road::Resync, branch::PublicationAttemptState::Unsent, 0, 2},
      {Upload::Never, Road::Conflict, branch::PublicationAttemptState::Unsent, 0, 2},
      {Upload::Unreachable, Road::Resync, branch::PublicationAttemptState::Unsent, 0, 2},
      {Upload::Unreachable, Road::Conflict, branch::PublicationAttemptState::Unsent, 0, 2},
      {Upload::LostRace, Road::Resync, branch::PublicationAttemptState::NotPublished, 1, 2},
      {Upload::LostRace, Road::Conflict, branch::PublicationAttemptState::NotPublished, 1, 2},
      // A device losing its network mid-upload sent no swap: nothing is in doubt.
      {Upload::PutsFail, Road::Resync, branch::PublicationAttemptState::Unsent, 0, 1},
      {Upload::PutsFail, Road::Conflict, branch::PublicationAttemptState::Unsent, 0, 1},
      // Its one swap was answered "not applied"; the deferred retry sent none.
      {Upload::Cleaning, Road::Resync, branch::PublicationAttemptState::NotPublished, 1, 1},
      {Upload::Cleaning, Road::Conflict, branch::PublicationAttemptState::NotPublished, 1, 1},
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    SCOPED_TRACE("upload " + std::to_string(static_cast<int>(c.upload)) + ", road " +
                 std::to_string(static_cast<int>(c.road)));
    if (n > 0) fresh_scene(static_cast<int>(n));
    ASSERT_FALSE(HasFatalFailure());

    write(a_, 1);
    publish(a_);
    resync(b_);
    write_b(b_);
    const auto frozen = session::test::prepare_sync(b_);
    ASSERT_THAT(frozen.call, Succeeds());
    attempts_.push_back(SyncAttempt{frozen.token, 0, {}});
    send_b(c.upload, frozen.token);
    ASSERT_FALSE(HasFatalFailure());
    const auto recorded = attempts_of(b_);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->state, c.recorded);
    EXPECT_EQ(recorded->attempts, c.swaps);

    advance_a(4, 10, c.keep);
    ASSERT_FALSE(HasFatalFailure());
    const TokenOutcome prepared = prepare_b(c.road);
    ASSERT_THAT(prepared.call, Succeeds());
    const ApplyOutcome applied = apply_rebase_export(b_, keep(prepared.token));
    ASSERT_THAT(applied.call, Succeeds());
    EXPECT_THAT(applied.details.published, ::testing::IsEmpty());
    EXPECT_THAT(applied.details.quarantined, ::testing::IsEmpty());
    EXPECT_EQ(rows_of_b(b_), 2);

    publish(b_);
    resync(a_);
    EXPECT_EQ(rows_of_b(a_), 2);
    EXPECT_EQ(integers(a_, "SELECT count(*) FROM t").at(0), c.upload == Upload::LostRace ? 6 : 5);
  }
}

TEST_P(StrandedWriterTest, AnUploadWhoseOutcomeNeverCameBackIsDecidedWhileTheLineageTellsThenRefusedWithTheWayOut) {
  for (const Road road : {Road::Resync, Road::Conflict}) {
    SCOPED_TRACE(road == Road::Resync ? "resync" : "conflict");
    for (const int later : {1, 4}) {
      SCOPED_TRACE("A publishes " + std::to_string(later));
      static int scene = 100;
      fresh_scene(++scene);
      ASSERT_FALSE(HasFatalFailure());
      write(a_, 1);
      publish(a_);
      resync(b_);
      write_b(b_);
      const auto frozen = session::test::prepare_sync(b_);
      ASSERT_THAT(frozen.call, Succeeds());
      attempts_.push_back(SyncAttempt{frozen.token, 0, {}});
      send_b(Upload::Unknown, frozen.token);
      EXPECT_EQ(attempts_of(b_)->state, branch::PublicationAttemptState::InDoubt);

      advance_a(later, 10);
      ASSERT_FALSE(HasFatalFailure());
      const TokenOutcome prepared = prepare_b(road);
      if (later == 1) {
        // B's base is still retained: its upload is known not to be in the head.
        ASSERT_THAT(prepared.call, Succeeds());
        const ApplyOutcome applied = apply_rebase_export(b_, keep(prepared.token));
        ASSERT_THAT(applied.call, Succeeds());
        EXPECT_THAT(applied.details.published, ::testing::IsEmpty());
        publish(b_);
        resync(a_);
        EXPECT_EQ(rows_of_b(a_), 2);
        continue;
      }
      EXPECT_THAT(prepared.call,
                  session::test::FailsWithCode(
                      kHistoryRetiredCode,
                      std::string("frozen publication left retained history before it was acknowledged") + kWayOut));
      EXPECT_EQ(session::test::read_branch_status(b_).rebase_phase, 0u);
      EXPECT_EQ(rows_of_b(b_), 2);
    }
  }
}

// B prepares a sync, then a resync while the head is still its base: the staged
// resync counts the frozen prefix unpublished and replays it, so the prepared sync
// may not publish it meanwhile; once the resync is applied, B's rows reach the head
// once.
TEST_P(StrandedWriterTest, AStagedResyncHoldsTheFrozenPrefixAgainstItsOwnPreparedSync) {
  write(a_, 1);
  publish(a_);
  resync(b_);
  write_b(b_);
  const auto frozen = session::test::prepare_sync(b_);
  ASSERT_THAT(frozen.call, Succeeds());
  attempts_.push_back(SyncAttempt{frozen.token, 0, {}});
  const TokenOutcome staged = prepare_resync_export(b_, exchange_);
  ASSERT_THAT(staged.call, Succeeds());
  ASSERT_EQ(session::test::read_branch_status(b_).rebase_phase, 1u);

  const std::optional<std::string> head = bucket_->head();
  const auto executed = exchange_abi::test::execute(exchange_, frozen.token);
  if (executed.call.returned == 0) attempts_.push_back(SyncAttempt{0, executed.outcome.outcome_token, {}});
  EXPECT_THAT(executed.call, FailsWithCode(kContractCode, "a staged rebase holds the frozen sync job"));
  EXPECT_EQ(bucket_->head(), head);
  EXPECT_EQ(attempts_of(b_)->state, branch::PublicationAttemptState::Unsent);

  ASSERT_THAT(apply_rebase_export(b_, keep(staged.token)).call, Succeeds());
  EXPECT_EQ(rows_of_b(b_), 2);
  publish(b_);
  resync(a_);
  EXPECT_EQ(rows_of_b(a_), 2);
}

// One prepared sync of B executed on two exchanges: call T sees the head at the
// base and uploads; during T's swap the other call publishes the prefix and A
// publishes on top, so T's swap is lost and T ends NotPublished. The process is then
// killed before the other call's outcome is applied (a copy of B's directory taken
// now, opened as B again). T saw the base before the other call's swap: its loss
// tells nothing of that swap, the prefix stays in doubt, and after collection B finds
// its publication in the head's lineage instead of publishing its rows a second time.
TEST_P(StrandedWriterTest, ALosingCallBesideAWinningOneLeavesThePrefixInDoubt) {
  write(a_, 1);
  publish(a_);
  resync(b_);
  write_b(b_);
  const auto frozen = session::test::prepare_sync(b_);
  ASSERT_THAT(frozen.call, Succeeds());
  attempts_.push_back(SyncAttempt{frozen.token, 0, {}});

  std::atomic<bool> raced{false};
  exchange_abi::test::ExecuteOutcome other;
  bucket_->set_hook([&](std::string_view operation) {
    if (operation != "head_swap" || raced.exchange(true)) return;
    std::thread rival([&] {
      other = exchange_abi::test::execute(rival_, frozen.token);
      // A follows the head and publishes on top of B's prefix.
      const TokenOutcome followed = prepare_resync_export(a_, rival_);
      ASSERT_THAT(followed.call, Succeeds());
      ASSERT_THAT(apply_rebase_export(a_, keep(followed.token)).call, Succeeds());
      write(a_, 1, 1000);
      const auto on_top = session::test::prepare_sync(a_);
      ASSERT_THAT(on_top.call, Succeeds());
      const auto published = exchange_abi::test::execute(rival_, on_top.token);
      ASSERT_THAT(published.call, Succeeds());
      attempts_.push_back(SyncAttempt{on_top.token, published.outcome.outcome_token, published.outcome});
      ASSERT_EQ(published.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
      ASSERT_THAT(session::test::apply_sync(a_, published.outcome.outcome_token).call, Succeeds());
    });
    rival.join();
  });
  const auto lost = exchange_abi::test::execute(exchange_, frozen.token);
  bucket_->set_hook(nullptr);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_THAT(other.call, Succeeds());
  attempts_.push_back(SyncAttempt{0, other.outcome.outcome_token, other.outcome});
  ASSERT_EQ(other.outcome.kind, QUORVEL_SYNC_OUTCOME_PUBLISHED_V1);
  ASSERT_THAT(lost.call, Succeeds());
  attempts_.push_back(SyncAttempt{0, lost.outcome.outcome_token, lost.outcome});
  ASSERT_EQ(lost.outcome.kind, QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1);
  EXPECT_EQ(attempts_of(b_)->state, branch::PublicationAttemptState::InDoubt);
  EXPECT_EQ(attempts_of(b_)->attempts, 2u);

  // The process dies here: what its directory holds is all a restart sees.
  const std::string restarted = dir_b_.path() + "-restarted";
  std::filesystem::copy(dir_b_.path(), restarted, std::filesystem::copy_options::recursive);
  const std::uint64_t b2 = open_writer(restarted, GetParam(), "writer-b");
  ASSERT_NE(b2, 0u);
  EXPECT_EQ(attempts_of(b2)->state, branch::PublicationAttemptState::InDoubt);

  // Collection leaves only A's revision on top: B's prefix is its collected parent.
  ASSERT_THAT(exchange_abi::test::collect(exchange_, 1).call, Succeeds());
  resync(b2);
  if (session::test::read_branch_status(b2).pending_transactions > 0) publish(b2);
  EXPECT_EQ(rows_of_b(b2), 2);
  resync(a_);
  EXPECT_EQ(rows_of_b(a_), 2);
  EXPECT_THAT(session::test::close_session(b2), Succeeds());
  EXPECT_THAT(session::test::release_session(b2), Succeeds());
  std::filesystem::remove_all(restarted);
}

// A filesystem bucket whose head cell is removed, or rewritten to the bytes it held
// one publication earlier (restored from a backup).
class LostHeadTest : public TwoWriters {
 protected:
  std::string head_cell() const { return bucket_root() + "/cells/head"; }
  std::string read_head() const {
    std::ifstream in(head_cell(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void resync(std::uint64_t session) {
    const TokenOutcome prepared = prepare_resync_export(session, exchange_);
    ASSERT_THAT(prepared.call, Succeeds());
    ASSERT_THAT(apply_rebase_export(session, keep(prepared.token)).call, Succeeds());
  }
};

TEST_P(LostHeadTest, AWriterWithABaseNeverFollowsAMissingOrSetBackHead) {
  write(a_, 1);
  const values::Digest first = publish(a_);
  resync(b_);
  const std::string first_head = read_head();
  write(a_, 1, 10);
  const values::Digest second = publish(a_);
  resync(b_);
  ASSERT_EQ(integers(b_, "SELECT count(*) FROM t").at(0), 2);

  const std::string not_descended = "remote head " + first.str() + " is not descended from the local base revision " +
                                    second.str() + "; the local rows stay: restore the bucket's newer head";
  const std::string missing = "remote bucket has no head but the local branch is based on revision " + second.str() +
                              "; the local rows stay: restore the bucket's head cell";
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "head removed" : "head set back");
    const std::string expected = removed ? missing : not_descended;
    if (removed) {
      std::filesystem::remove(head_cell());
    } else {
      std::ofstream(head_cell(), std::ios::binary | std::ios::trunc) << first_head;
    }
    // The resync is refused.
    EXPECT_THAT(prepare_resync_export(b_, exchange_).call, FailsWithCode(kIntegrityCode, expected));
    // Rows pending: the sync loses, and the conflict rebase is refused too.
    execute_ok(b_, "INSERT INTO t (k, v) VALUES (" + std::to_string(removed ? 100 : 101) + ", 'b')");
    const SyncAttempt lost = lose(b_);
    EXPECT_THAT(prepare_rebase_export(b_, exchange_, lost.prepared, lost.outcome).call,
                FailsWithCode(kIntegrityCode, expected));
    EXPECT_THAT(prepare_resync_export(b_, exchange_).call, FailsWithCode(kIntegrityCode, expected));
    EXPECT_EQ(session::test::read_branch_status(b_).rebase_phase, 0u);
    EXPECT_EQ(integers(b_, "SELECT count(*) FROM t").at(0), removed ? 3 : 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, StrandedWriterTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);
INSTANTIATE_TEST_SUITE_P(Profiles, LostHeadTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::rebase::test

// A bucket directory replaced by an older copy of itself, with real sessions on both
// engine profiles. A publishes four revisions, the bucket is copied, A publishes
// three more, and the copy is put back; collection keeps one revision after every
// publication, so A's base is missing from the bucket just as a collected base is.
// What A published itself names its base's ancestors, and the restored head retains
// one of them: A must refuse to follow that head by the resync and by the conflict
// rebase, naming both revisions, and keep every row. A base that was collected for
// real, whose known ancestors are all collected too, still follows the head.
// A is reopened before it meets the restored bucket: what it knows of its base's
// ancestors must have been kept with the base.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "rebase_application_support.h"
#include "rebase_test_support.h"
#include "support/result_matchers.h"

namespace quorvel::rebase::test {
namespace {

constexpr std::uint32_t kRestoredIntegrityCode = 5;
constexpr std::uint64_t kRestoredKeepLast = 1;

class RestoredBucketTest : public TwoWriters {
 protected:
  std::string copy_root() const { return bucket_dir_.path() + "/copy"; }

  // `session` publishes `count` revisions of one row each, collecting after each.
  void publish_rows(std::uint64_t session, int count, int first, std::vector<values::Digest>& published) {
    for (int i = 0; i < count; ++i) {
      write(session, 1, first + i);
      published.push_back(publish(session));
      ASSERT_THAT(exchange_abi::test::collect(exchange_, kRestoredKeepLast).call, Succeeds());
    }
  }
  void resync(std::uint64_t session) {
    const TokenOutcome prepared = prepare_resync_export(session, exchange_);
    ASSERT_THAT(prepared.call, Succeeds());
    ASSERT_THAT(apply_rebase_export(session, keep(prepared.token)).call, Succeeds());
  }
  static std::int64_t rows(std::uint64_t session) { return integers(session, "SELECT count(*) FROM t").at(0); }
};

TEST_P(RestoredBucketTest, AWriterWhoseBucketWasRestoredFromAnOlderCopyRefusesBothRoadsAndKeepsItsRows) {
  std::vector<values::Digest> published;
  publish_rows(a_, 4, 0, published);
  ASSERT_FALSE(HasFatalFailure());
  std::filesystem::copy(bucket_root(), copy_root(), std::filesystem::copy_options::recursive);
  publish_rows(a_, 3, 4, published);
  ASSERT_FALSE(HasFatalFailure());
  std::filesystem::remove_all(bucket_root());
  std::filesystem::rename(copy_root(), bucket_root());
  // A reopened writer, as after a restart: what it knows of its base is durable.
  ASSERT_THAT(session::test::close_session(a_), Succeeds());
  ASSERT_THAT(session::test::release_session(a_), Succeeds());
  a_ = open_writer(dir_a_.path(), GetParam(), "writer-a");

  const std::string expected = "remote head " + published[3].str() +
                               " is not descended from the local base revision " + published[6].str() +
                               "; the local rows stay: restore the bucket's newer head";
  EXPECT_THAT(prepare_resync_export(a_, exchange_).call, FailsWithCode(kRestoredIntegrityCode, expected));
  EXPECT_EQ(rows(a_), 7);
  // With a row pending the sync loses to the restored head, and its conflict rebase
  // is refused as well.
  execute_ok(a_, "INSERT INTO t (k, v) VALUES (100, 'pending')");
  const SyncAttempt lost = lose(a_);
  EXPECT_THAT(prepare_rebase_export(a_, exchange_, lost.prepared, lost.outcome).call,
              FailsWithCode(kRestoredIntegrityCode, expected));
  EXPECT_THAT(prepare_resync_export(a_, exchange_).call, FailsWithCode(kRestoredIntegrityCode, expected));
  EXPECT_EQ(session::test::read_branch_status(a_).rebase_phase, 0u);
  EXPECT_EQ(rows(a_), 8);
}

TEST_P(RestoredBucketTest, ABaseCollectedWithEveryKnownAncestorStillFollowsTheHead) {
  std::vector<values::Digest> published;
  publish_rows(a_, 4, 0, published);
  ASSERT_FALSE(HasFatalFailure());
  resync(b_);
  publish_rows(b_, 3, 4, published);
  ASSERT_FALSE(HasFatalFailure());

  // By the resync, and with a row pending by the conflict rebase.
  resync(a_);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(rows(a_), 7);
  publish_rows(b_, 3, 7, published);
  ASSERT_FALSE(HasFatalFailure());
  execute_ok(a_, "INSERT INTO t (k, v) VALUES (100, 'pending')");
  const SyncAttempt lost = lose(a_);
  const TokenOutcome prepared = prepare_rebase_export(a_, exchange_, lost.prepared, lost.outcome);
  ASSERT_THAT(prepared.call, Succeeds());
  ASSERT_THAT(apply_rebase_export(a_, keep(prepared.token)).call, Succeeds());
  EXPECT_EQ(rows(a_), 11);
  publish(a_);
  resync(b_);
  EXPECT_EQ(rows(b_), 11);
}

INSTANTIATE_TEST_SUITE_P(Profiles, RestoredBucketTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::rebase::test

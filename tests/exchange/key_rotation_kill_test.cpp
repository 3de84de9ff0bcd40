// A rotation process killed at a random bucket operation, then rerun: the rerun
// publishes (or finds its own genesis already published), every target piece opens
// under the new key, and the source directory is byte-for-byte what it was.
//
// Each run forks a child that rotates through buckets which SIGKILL the child at
// its Nth bucket operation (on whichever thread makes it, so other workers may be
// in the middle of a put). QV_LONG_TESTS=1 runs many more kill points.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "exchange/exchange_test_support.h"
#include "exchange/key_rotation.h"
#include "exchange/key_rotation_test_support.h"
#include "support/remote_rotation_support.h"
#include "support/result_matchers.h"

namespace quorvel::exchange {
namespace {

using quorvel::testing::fixture_key;
using quorvel::testing::ForwardingBucket;
using quorvel::testing::ScratchBucket;
using testing::fixture_must;
using testing::kNewKey;
using testing::make_fixture;
using testing::request_for;

// Counts every bucket operation across the buckets that share `count`; the one that
// reaches `kill_at` kills the process before it reaches the bucket. kill_at 0 never
// kills, which is how the operations of a whole rotation are counted.
class KillingBucket final : public ForwardingBucket {
 public:
  KillingBucket(std::shared_ptr<storage::BucketStorageAdapter> target,
                std::shared_ptr<std::atomic<std::uint64_t>> count, std::uint64_t kill_at)
      : ForwardingBucket(std::move(target)), count_(std::move(count)), kill_at_(kill_at) {}

  base::Result<base::Bytes> get(const values::BucketKey& key) override {
    step();
    return ForwardingBucket::get(key);
  }
  base::Result<> put(const values::BucketKey& key, base::ByteView bytes) override {
    step();
    return ForwardingBucket::put(key, bytes);
  }
  base::Result<base::Bytes> head_get() override {
    step();
    return ForwardingBucket::head_get();
  }
  base::Result<bool> head_swap(std::optional<base::ByteView> expected,
                               base::ByteView new_bytes) override {
    step();
    return ForwardingBucket::head_swap(expected, new_bytes);
  }
  base::Result<base::Bytes> floor_get() override {
    step();
    return ForwardingBucket::floor_get();
  }
  base::Result<std::optional<storage::BucketCellPair>> cell_pair() override {
    step();
    return ForwardingBucket::cell_pair();
  }

 private:
  void step() {
    const std::uint64_t number = count_->fetch_add(1) + 1;
    if (kill_at_ != 0 && number == kill_at_) ::raise(SIGKILL);
  }

  std::shared_ptr<std::atomic<std::uint64_t>> count_;
  const std::uint64_t kill_at_;
};

// The rotation through killing buckets; returns the bucket operations it made.
base::Result<std::uint64_t> rotate_until(const quorvel::testing::RemoteFixture& source,
                                         std::shared_ptr<storage::BucketStorageAdapter> target,
                                         std::uint64_t kill_at) {
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto killing_source = std::make_shared<KillingBucket>(source.bucket(), count, kill_at);
  auto killing_target = std::make_shared<KillingBucket>(std::move(target), count, kill_at);
  QV_ASSIGN_OR_RETURN(KeyRotationContext context,
                      prepare_key_rotation(killing_source, killing_target, request_for(source)));
  QV_TRY(run_key_rotation(context, std::nullopt));
  return count->load();
}

// Under ThreadSanitizer each run costs about a second; a couple of kill points
// still put the fork, the killed workers and the rerun under it.
#if defined(__SANITIZE_THREAD__)
constexpr int kShortRuns = 2;
#else
constexpr int kShortRuns = 8;
#endif

bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

TEST(KeyRotationKillTest, AKilledRotationIsFinishedByARerunAndNeverTouchesTheSource) {
  auto source = make_fixture({.revisions = 2, .pages = 40, .changed_pages = 8, .key = fixture_key(1)});
  const auto& head = source->head_revision();
  const std::set<values::Digest> distinct(head.piece_digests.begin(), head.piece_digests.end());
  const auto source_tree = quorvel::testing::hash_tree(source->root());

  std::uint64_t operations = 0;
  {
    auto dry = fixture_must(ScratchBucket::create());
    operations = fixture_must(rotate_until(*source, dry->bucket(), 0));
  }
  ASSERT_GT(operations, distinct.size());

  const int runs = long_tests() ? 60 : kShortRuns;
  std::mt19937_64 random(20261217);
  for (int run = 0; run < runs; ++run) {
    const std::uint64_t kill_at = std::uniform_int_distribution<std::uint64_t>(1, operations)(random);
    SCOPED_TRACE("kill at operation " + std::to_string(kill_at) + " of " + std::to_string(operations));
    auto target = fixture_must(ScratchBucket::create());

    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      const bool rotated = rotate_until(*source, target->bucket(), kill_at).has_value();
      ::_exit(rotated ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    const bool published_before = fixture_must(read_target_cells(*target->store())).head.has_value();
    KeyRotationRequest request = request_for(*source);
    QV_ASSERT_OK_AND_ASSIGN(KeyRotationContext context,
                            prepare_key_rotation(source->bucket(), target->bucket(), request));
    QV_ASSERT_OK_AND_ASSIGN(KeyRotationReport report, run_key_rotation(context, std::nullopt));
    EXPECT_EQ(report.published, !published_before);
    EXPECT_EQ(report.source_revision, head.digest);

    const values::Head published = fixture_must(read_target_cells(*target->store())).head.value();
    EXPECT_EQ(published.revision, report.target_revision);
    EXPECT_EQ(published.epoch, 0u);
    EXPECT_THAT(quorvel::testing::open_target_pieces(*target->store(), kNewKey),
                ::testing::Optional(distinct.size()));
    RemoteReader reader = fixture_must(RemoteReader::create(
        target->bucket(), source->options().engine_profile, kNewKey, 2));
    QV_ASSERT_OK_AND_ASSIGN(RevisionSnapshotRef snapshot,
                            resolve_revision_snapshot(reader, report.target_revision));
    EXPECT_EQ(*snapshot->piece_digests, head.piece_digests);
    EXPECT_EQ(quorvel::testing::hash_tree(source->root()), source_tree);
  }
}

}  // namespace
}  // namespace quorvel::exchange

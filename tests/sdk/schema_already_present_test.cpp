// A Database written locally first (an idempotent CREATE ... IF NOT EXISTS, then
// rows) and opened on a bucket whose head already has the same schema: its
// resolution replays the CREATE as the no-op SQLite makes of it, with nothing
// quarantined; a different definition of the same name stays quarantined.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "database_sync_test_support.h"

namespace quorvel::sdk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using LocalWrite = std::vector<std::string>;  // one statement: autocommit; more: BEGIN ... COMMIT

// The local-only writes of the first start, the Database closed afterwards.
void write_locally(const std::string& dir, std::uint8_t profile, const std::vector<LocalWrite>& transactions) {
  std::shared_ptr<Database> local = open_test_database(dir, "client-b", nullptr, manual_policy(), profile);
  ASSERT_NE(local, nullptr);
  for (const LocalWrite& transaction : transactions) {
    if (transaction.size() == 1) {
      execute(*local, transaction.front());
      continue;
    }
    ASSERT_TRUE(database_begin_transaction(*local, TransactionMode::Deferred).has_value());
    for (const std::string& sql : transaction) {
      auto done = database_transaction_execute(*local, sql, SdkBindings::positional());
      EXPECT_TRUE(done.has_value()) << sql << ": " << (done ? "" : to_string(done.error()));
    }
    ASSERT_TRUE(database_commit_transaction(*local).has_value());
  }
  ASSERT_TRUE(database_close(*local).has_value());
}

constexpr const char* kCreate = "CREATE TABLE IF NOT EXISTS t(k INTEGER PRIMARY KEY, v TEXT)";
constexpr const char* kIndex = "CREATE INDEX IF NOT EXISTS t_v ON t(v)";

class SchemaAlreadyPresentTest : public ::testing::TestWithParam<std::uint8_t> {
 protected:
  // A publishes `remote`; B writes `local` on its own and is then opened on the
  // bucket, syncs (a conflict: the head moved past its empty base) and resolves.
  void resolve(const std::vector<std::string>& remote, const std::vector<LocalWrite>& local,
               ConflictResolution& resolution) {
    const std::uint8_t profile = GetParam();
    a_.emplace(bucket_.exchange, "client-a", manual_policy(), profile);
    for (const std::string& sql : remote) execute(**a_, sql);
    ASSERT_TRUE(sync_expecting<SyncPublished>(**a_).has_value());

    write_locally(dir_.path(), profile, local);
    b_ = open_test_database(dir_.path(), "client-b", bucket_.exchange, manual_policy(), profile);
    ASSERT_NE(b_, nullptr);
    QV_SDK_OK(const DatabaseStatus before, database_status(*b_));
    pending_before_ = before.pending_commit_count;
    ASSERT_TRUE(sync_expecting<SyncConflict>(*b_).has_value());
    QV_SDK_OK(resolution, resolve_conflict(*b_));
  }

  void TearDown() override {
    if (b_) {
      EXPECT_TRUE(database_close(*b_).has_value());
    }
  }

  Bucket bucket_;
  std::optional<TestDatabase> a_;
  ::quorvel::testing::TempDir dir_;
  std::shared_ptr<Database> b_;
  // B's local commits before it met the bucket (the WAL profile adds the commit of
  // its journal mode, which completes without replay).
  std::uint64_t pending_before_ = 0;
};

TEST_P(SchemaAlreadyPresentTest, TheSameTableCreatedLocallyFirstReplaysAndPublishes) {
  ConflictResolution resolution;
  ASSERT_NO_FATAL_FAILURE(resolve(
      {kCreate, kIndex, "INSERT INTO t VALUES (1, 'a')"},
      {{kCreate}, {kCreate, kIndex}, {"INSERT INTO t VALUES (2, 'b')"}, {kCreate, "INSERT INTO t VALUES (3, 'c')"}},
      resolution));
  EXPECT_THAT(resolution.quarantined, IsEmpty());
  EXPECT_EQ(resolution.replayed.size(), pending_before_);
  EXPECT_THAT(integers(*b_, "SELECT k FROM t ORDER BY k"), ElementsAre(1, 2, 3));
  QV_SDK_OK(const DatabaseStatus status, database_status(*b_));
  EXPECT_EQ(status.pending_commit_count, 2u);  // the schema transactions left nothing to publish

  ASSERT_TRUE(sync_expecting<SyncPublished>(*b_).has_value());
  ASSERT_TRUE(sync_expecting<SyncPulled>(**a_).has_value());
  EXPECT_THAT(integers(**a_, "SELECT k FROM t ORDER BY k"), ElementsAre(1, 2, 3));
  QV_SDK_OK(const std::uint64_t cleared, database_clear_quarantine_records(*b_));
  EXPECT_EQ(cleared, 0u);
}

TEST_P(SchemaAlreadyPresentTest, ADifferentTableOfTheSameNameStaysQuarantined) {
  ConflictResolution resolution;
  ASSERT_NO_FATAL_FAILURE(
      resolve({"CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT, w INTEGER)", "INSERT INTO t VALUES (1, 'a', 0)"},
              {{kCreate}, {"INSERT INTO t(k, v) VALUES (2, 'b')"}}, resolution));
  ASSERT_THAT(resolution.quarantined, SizeIs(1));
  EXPECT_EQ(resolution.replayed.size() + 1, pending_before_);
  EXPECT_THAT(integers(*b_, "SELECT k FROM t ORDER BY k"), ElementsAre(1, 2));
  QV_SDK_OK(const std::uint64_t cleared, database_clear_quarantine_records(*b_));
  EXPECT_EQ(cleared, 1u);
}

INSTANTIATE_TEST_SUITE_P(EngineProfiles, SchemaAlreadyPresentTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<std::uint8_t>& info) {
                           return info.param == 0 ? std::string("RollbackV1") : std::string("WalExclusiveV1");
                         });

}  // namespace
}  // namespace quorvel::sdk::test

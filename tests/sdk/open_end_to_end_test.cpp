// Two Databases on one Remote from open to re-encryption, on each SQLite engine
// profile: A publishes; B pulls; both write, A publishes first and B gets a
// Conflict; B's resolution quarantines the transaction that collides with A's and
// replays the other, and B then publishes; a Snapshot of A's revision answers A's
// rows; DuckDB answers through a Database; a collection moves the floor; the Remote
// refuses to close under open owners; the bucket is re-encrypted into a new one
// whose Snapshot reads the newest rows under the new key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "open_test_support.h"
#include "sdk/conflict_resolution.h"
#include "sdk/database_sync.h"
#include "sdk/reencryption.h"
#include "sdk/snapshot_ops.h"

namespace quorvel::sdk::open_test {
namespace {

class EndToEnd : public ::testing::TestWithParam<std::uint8_t> {
 protected:
  std::shared_ptr<Database> open(const std::string& name) {
    auto database = open_database(dir_.file(name), remote_.remote.get(), manual_options(GetParam()));
    EXPECT_THAT(database, SdkOk());
    return database ? *database : nullptr;
  }
  static SyncResult sync(Database& database) {
    auto result = synchronize_database(database);
    EXPECT_THAT(result, SdkOk());
    return result ? *result : SyncResult{SyncFailed{}};
  }
  static std::vector<std::int64_t> ids(Database& database, QueryEngine engine = QueryEngine::Sqlite) {
    auto rows = database_query(database, "SELECT CAST(id AS BIGINT) FROM t ORDER BY id", SdkBindings{}, engine);
    EXPECT_THAT(rows, SdkOk());
    return rows ? first_column(*rows) : std::vector<std::int64_t>{};
  }

  TestRemote remote_{[] {
    RemoteOptions options;
    options.retention = std::nullopt;  // collections only when the test asks
    return options;
  }()};
  ::quorvel::testing::TempDir dir_;
};

TEST_P(EndToEnd, TwoDatabasesPublishConflictResolveSnapshotCollectAndReencrypt) {
  std::shared_ptr<Database> a = open("a");
  std::shared_ptr<Database> b = open("b");
  ASSERT_TRUE(a && b);

  ASSERT_THAT(execute(*a, "CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT)"), SdkOk());
  ASSERT_THAT(execute(*a, "INSERT INTO t VALUES (1, 'a')"), SdkOk());
  const SyncResult first = sync(*a);
  ASSERT_TRUE(std::holds_alternative<SyncPublished>(first));
  ASSERT_TRUE(std::holds_alternative<SyncPulled>(sync(*b)));
  EXPECT_EQ(ids(*b), (std::vector<std::int64_t>{1}));

  // Both write; A publishes first, B's publication conflicts.
  ASSERT_THAT(execute(*a, "INSERT INTO t VALUES (2, 'a')"), SdkOk());
  const SyncResult a_published = sync(*a);
  ASSERT_TRUE(std::holds_alternative<SyncPublished>(a_published));
  const Revision a_revision = std::get<SyncPublished>(a_published).revision;
  ASSERT_THAT(execute(*b, "INSERT INTO t VALUES (2, 'b')"), SdkOk());   // collides with A's row
  ASSERT_THAT(execute(*b, "INSERT INTO t VALUES (11, 'b')"), SdkOk());  // does not
  ASSERT_TRUE(std::holds_alternative<SyncConflict>(sync(*b)));

  QV_OPEN_OK(ConflictResolution resolution, resolve_conflict(*b));
  EXPECT_EQ(resolution.revision, a_revision);
  EXPECT_EQ(resolution.quarantined.size(), 1u);
  EXPECT_EQ(resolution.replayed.size(), 1u);
  EXPECT_EQ(ids(*b), (std::vector<std::int64_t>{1, 2, 11}));
  const SyncResult b_published = sync(*b);
  ASSERT_TRUE(std::holds_alternative<SyncPublished>(b_published));
  ASSERT_TRUE(std::holds_alternative<SyncPulled>(sync(*a)));
  EXPECT_EQ(ids(*a), (std::vector<std::int64_t>{1, 2, 11}));

  // A Snapshot of A's revision answers A's rows, in SQLite and DuckDB.
  QV_OPEN_OK(std::shared_ptr<Snapshot> snapshot,
             open_snapshot(dir_.file("snap"), *remote_.remote, a_revision, manual_options(GetParam())));
  QV_OPEN_OK(SdkRows at_a, snapshot_query(*snapshot, "SELECT id FROM t ORDER BY id", SdkBindings{},
                                          QueryEngine::Sqlite));
  EXPECT_EQ(first_column(at_a), (std::vector<std::int64_t>{1, 2}));
  QV_OPEN_OK(SdkRows at_a_duck, snapshot_query(*snapshot, "SELECT CAST(id AS BIGINT) FROM t ORDER BY id",
                                               SdkBindings{}, QueryEngine::DuckDb));
  EXPECT_EQ(first_column(at_a_duck), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(ids(*a, QueryEngine::DuckDb), (std::vector<std::int64_t>{1, 2, 11}));

  // Close order: the Remote waits for its owners.
  EXPECT_THAT(remote_close(*remote_.remote), SdkFails("invalid_state", "remote still has open databases or snapshots"));
  ASSERT_THAT(snapshot_close(*snapshot), SdkOk());

  // Collection keeps the newest revision only.
  QV_OPEN_OK(CollectionReport collected, remote_collect(*remote_.remote, ExchangeRetention{1, 2}));
  EXPECT_EQ(collected.floor_after, std::optional<Revision>(std::get<SyncPublished>(b_published).revision));

  // Re-encryption into a fresh bucket copies the newest revision.
  TestRemote target;
  EncryptionKey key{};
  key.fill(0x42);
  QV_OPEN_OK(KeyRotationReport report,
             reencrypt_remote(*remote_.remote, *target.remote, key, std::nullopt, std::nullopt));
  EXPECT_TRUE(report.published);
  EXPECT_EQ(report.source_revision, std::get<SyncPublished>(b_published).revision);
  OpenOptions sealed = manual_options(GetParam());
  sealed.encryption_key = key;
  QV_OPEN_OK(std::shared_ptr<Snapshot> copy,
             open_snapshot(dir_.file("copy"), *target.remote, report.target_revision, sealed));
  QV_OPEN_OK(SdkRows copied, snapshot_query(*copy, "SELECT id FROM t ORDER BY id", SdkBindings{},
                                            QueryEngine::Sqlite));
  EXPECT_EQ(first_column(copied), (std::vector<std::int64_t>{1, 2, 11}));
  ASSERT_THAT(snapshot_close(*copy), SdkOk());

  ASSERT_THAT(database_close(*a), SdkOk());
  ASSERT_THAT(database_close(*b), SdkOk());
  EXPECT_THAT(remote_close(*remote_.remote), SdkOk());
  EXPECT_THAT(remote_close(*target.remote), SdkOk());
}

INSTANTIATE_TEST_SUITE_P(Profiles, EndToEnd, ::testing::Values(kWalProfile, kRollbackProfile),
                         [](const ::testing::TestParamInfo<std::uint8_t>& info) {
                           return info.param == kWalProfile ? std::string("WalExclusive") : std::string("Rollback");
                         });

}  // namespace
}  // namespace quorvel::sdk::open_test

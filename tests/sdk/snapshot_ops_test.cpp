// Snapshots of retained revisions: opened on a Remote that a Database published
// to, they answer the rows of their revision in SQLite and DuckDB, refuse writes,
// report their status open and closed, and give back their session, their borrow
// on the Remote and the directory their open created - but never a directory that
// existed before.
#include "sdk/snapshot_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "open_test_support.h"

namespace quorvel::sdk::open_test {
namespace {

// A Remote with a Database that published two revisions: rows {1} and rows {1, 2}.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto database = open_database(dir_.file("writer"), remote_.remote.get(), manual_options());
    ASSERT_THAT(database, SdkOk());
    writer_ = std::move(*database);
    ASSERT_THAT(execute(*writer_, "CREATE TABLE t(x INTEGER)"), SdkOk());
    ASSERT_THAT(execute(*writer_, "INSERT INTO t VALUES (1)"), SdkOk());
    first_ = publish(*writer_).value_or(Revision{});
    ASSERT_THAT(execute(*writer_, "INSERT INTO t VALUES (2)"), SdkOk());
    second_ = publish(*writer_).value_or(Revision{});
    ASSERT_NE(first_, second_);
  }
  void TearDown() override {
    if (writer_) {
      EXPECT_THAT(database_close(*writer_), SdkOk());
    }
  }

  std::shared_ptr<Snapshot> open(const std::string& path, const Revision& revision,
                                 OpenOptions options = manual_options()) {
    auto snapshot = open_snapshot(path, *remote_.remote, revision, std::move(options));
    EXPECT_THAT(snapshot, SdkOk());
    return snapshot ? *snapshot : nullptr;
  }

  static std::vector<std::int64_t> rows_of(Snapshot& snapshot, QueryEngine engine = QueryEngine::Sqlite) {
    auto rows = snapshot_query(snapshot, "SELECT x FROM t ORDER BY x", SdkBindings{}, engine);
    EXPECT_THAT(rows, SdkOk());
    return rows ? first_column(*rows) : std::vector<std::int64_t>{};
  }

  TestRemote remote_;
  ::quorvel::testing::TempDir dir_;
  std::shared_ptr<Database> writer_;
  Revision first_{};
  Revision second_{};
};

TEST_F(SnapshotTest, EachSnapshotAnswersTheRowsOfItsRevision) {
  std::shared_ptr<Snapshot> older = open(dir_.file("older"), first_);
  std::shared_ptr<Snapshot> newer = open(dir_.file("newer"), second_);
  ASSERT_TRUE(older && newer);
  EXPECT_EQ(rows_of(*older), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(rows_of(*newer), (std::vector<std::int64_t>{1, 2}));
  // The writer goes on; the Snapshots stay where they are.
  ASSERT_THAT(execute(*writer_, "INSERT INTO t VALUES (3)"), SdkOk());
  ASSERT_TRUE(publish(*writer_).has_value());
  EXPECT_EQ(rows_of(*newer), (std::vector<std::int64_t>{1, 2}));
  EXPECT_THAT(snapshot_close(*older), SdkOk());
  EXPECT_THAT(snapshot_close(*newer), SdkOk());
}

TEST_F(SnapshotTest, QueryRulesRefuseWritesAndTheRowLimitHolds) {
  OpenOptions options = manual_options();
  options.connection.maximum_rows = 1;
  std::shared_ptr<Snapshot> snapshot = open(dir_.file("snap"), second_, options);
  ASSERT_TRUE(snapshot);
  // The pinned session refuses to even prepare a write; the refusal reaches the
  // application as the read-only snapshot it is.
  EXPECT_THAT(snapshot_query(*snapshot, "INSERT INTO t VALUES (9)", SdkBindings{}, QueryEngine::Sqlite),
              SdkFailsFully("read_only_snapshot", "exact-revision session cannot write the main database",
                            "Run the mutation on a writable Database.", ErrorCategory::Caller));
  EXPECT_THAT(snapshot_query(*snapshot, "BEGIN", SdkBindings{}, QueryEngine::Sqlite),
              SdkFails("transaction_control_sql", "query and execute do not accept transaction-control SQL"));
  EXPECT_THAT(snapshot_query(*snapshot, "SELECT x FROM t", SdkBindings{}, QueryEngine::Sqlite),
              SdkFails("result_limit_exceeded", "query returned more than 1 rows"));
  auto one = snapshot_query(*snapshot, "SELECT x FROM t WHERE x = ?1",
                            SdkBindings::positional({SdkValue::integer(2)}), QueryEngine::Sqlite);
  ASSERT_THAT(one, SdkOk());
  EXPECT_EQ(first_column(*one), (std::vector<std::int64_t>{2}));
  EXPECT_THAT(snapshot_close(*snapshot), SdkOk());
}

TEST_F(SnapshotTest, DuckDbQueriesReadTheSnapshotsRevision) {
  std::shared_ptr<Snapshot> snapshot = open(dir_.file("snap"), first_);
  ASSERT_TRUE(snapshot);
  auto rows = snapshot_query(*snapshot, "SELECT CAST(x AS BIGINT) FROM t ORDER BY x", SdkBindings{},
                             QueryEngine::DuckDb);
  ASSERT_THAT(rows, SdkOk());
  EXPECT_EQ(first_column(*rows), (std::vector<std::int64_t>{1}));
  EXPECT_THAT(snapshot_close(*snapshot), SdkOk());
}

TEST_F(SnapshotTest, StatusAfterCloseKeepsWhatTheCloseReadAndCloseRemovesTheCreatedDirectory) {
  const std::string path = dir_.file("parent/snap");  // the parent is created too
  std::shared_ptr<Snapshot> snapshot = open(path, second_);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->directory().has_value());
  EXPECT_TRUE(snapshot->directory()->created);
  EXPECT_EQ(rows_of(*snapshot), (std::vector<std::int64_t>{1, 2}));
  QV_OPEN_OK(SnapshotStatus open_status, snapshot_status(*snapshot));
  EXPECT_EQ(open_status.revision, second_);
  EXPECT_FALSE(open_status.closed);
  // Pieces a read fetched become resident when the owner installs them, which may
  // come after the query returned.
  EXPECT_EQ(open_status.resident_piece_bytes % 65536, 0u);

  ASSERT_THAT(snapshot_close(*snapshot), SdkOk());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(dir_.file("parent")));
  // What the close read stays the answer; pieces may still have become resident
  // between the status above and the close.
  QV_OPEN_OK(SnapshotStatus closed_status, snapshot_status(*snapshot));
  EXPECT_TRUE(closed_status.closed);
  EXPECT_EQ(closed_status.revision, second_);
  EXPECT_GE(closed_status.resident_piece_bytes, open_status.resident_piece_bytes);
  EXPECT_THAT(snapshot_status(*snapshot), ::testing::Optional(closed_status));
  EXPECT_THAT(snapshot_close(*snapshot), SdkOk());  // closing twice succeeds
  EXPECT_THAT(snapshot_query(*snapshot, "SELECT 1", SdkBindings{}, QueryEngine::Sqlite),
              SdkFailsFully("snapshot_closed", "snapshot is closed", "Open the revision again before querying it.",
                            ErrorCategory::Caller));
}

TEST_F(SnapshotTest, ADirectoryThatExistedBeforeTheOpenIsLeftInPlace) {
  const std::string path = dir_.file("existing");
  std::filesystem::create_directory(path);
  write_file(path + "/keep-me", "x");
  std::shared_ptr<Snapshot> snapshot = open(path, first_);
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->directory().has_value());
  EXPECT_FALSE(snapshot->directory()->created);
  EXPECT_EQ(rows_of(*snapshot), (std::vector<std::int64_t>{1}));
  ASSERT_THAT(snapshot_close(*snapshot), SdkOk());
  EXPECT_EQ(read_file(path + "/keep-me"), "x");
}

TEST_F(SnapshotTest, FailedOpenRemovesOnlyTheDirectoryItCreated) {
  Revision unknown{};
  unknown.fill(0x5A);
  const std::string created = dir_.file("created");
  auto failed = open_snapshot(created, *remote_.remote, unknown, manual_options());
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(std::filesystem::exists(created));

  const std::string existing = dir_.file("existing");
  std::filesystem::create_directory(existing);
  ASSERT_FALSE(open_snapshot(existing, *remote_.remote, unknown, manual_options()).has_value());
  EXPECT_TRUE(std::filesystem::exists(existing));

  // A second open of a directory a Snapshot holds fails with the owner lock, and
  // the first Snapshot keeps its directory and goes on answering.
  const std::string held = dir_.file("held");
  std::shared_ptr<Snapshot> holder = open(held, first_);
  ASSERT_TRUE(holder);
  EXPECT_THAT(open_snapshot(held, *remote_.remote, first_, manual_options()),
              SdkFails("temporarily_unavailable", kDirectoryAlreadyOpen));
  EXPECT_EQ(rows_of(*holder), (std::vector<std::int64_t>{1}));
  ASSERT_THAT(snapshot_close(*holder), SdkOk());
  EXPECT_FALSE(std::filesystem::exists(held));
}

TEST_F(SnapshotTest, OpenRefusalsComeBeforeTheDirectory) {
  EXPECT_THAT(open_snapshot("", *remote_.remote, first_, manual_options()),
              SdkFails("invalid_argument", "database path is empty"));
  OpenOptions bad = manual_options();
  bad.connection.maximum_rows = 0;
  EXPECT_THAT(open_snapshot(dir_.file("bad"), *remote_.remote, first_, bad),
              SdkFails("invalid_argument", "connection timeout or result limit is outside the supported bounds"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("bad")));

  TestRemote closed;
  ASSERT_THAT(remote_close(*closed.remote), SdkOk());
  EXPECT_THAT(open_snapshot(dir_.file("closed"), *closed.remote, first_, manual_options()),
              SdkFails("remote_closed", "remote is closed"));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("closed")));
}

TEST(SnapshotDirectory, GuardNamesOnlyADirectoryThisOpenCreated) {
  ::quorvel::testing::TempDir dir;
  const auto guard = create_snapshot_directory(dir.file("a/b/snap"));
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(guard->created);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b/snap")));
  EXPECT_EQ(create_snapshot_directory(dir.file("a/b/snap")), std::nullopt);  // exists already
  EXPECT_EQ(create_snapshot_directory("/"), std::nullopt);

  // The library's files go, and then the directory.
  const auto fresh = create_snapshot_directory(dir.file("a/fresh"));
  ASSERT_TRUE(fresh.has_value());
  write_file(dir.file("a/fresh/.quorvel-client-id"), "client-x\n");
  write_file(dir.file("a/fresh/quorvel_runtime-local-v1.bin"), "x");
  remove_created_directory(fresh);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a/fresh")));
  // A name that is not the library's stays, and so does the directory.
  const auto shared = create_snapshot_directory(dir.file("a/shared"));
  ASSERT_TRUE(shared.has_value());
  write_file(dir.file("a/shared/.quorvel-snapshot"), "");
  write_file(dir.file("a/shared/inside"), "x");
  remove_created_directory(shared);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a/shared/.quorvel-snapshot")));
  EXPECT_EQ(read_file(dir.file("a/shared/inside")), "x");

  // A directory replaced after the open (another inode) is not removed.
  std::filesystem::rename(dir.file("a/b/snap"), dir.file("a/b/moved"));  // keeps the old inode alive
  std::filesystem::create_directory(dir.file("a/b/snap"));
  write_file(dir.file("a/b/snap/other"), "x");
  remove_created_directory(guard);
  EXPECT_TRUE(std::filesystem::exists(dir.file("a/b/snap/other")));
  // Nor is a path that is no longer a directory.
  std::filesystem::remove_all(dir.file("a/b/snap"));
  write_file(dir.file("a/b/snap"), "file");
  remove_created_directory(guard);
  EXPECT_EQ(read_file(dir.file("a/b/snap")), "file");
}

}  // namespace
}  // namespace quorvel::sdk::open_test

// The Snapshot exports over Snapshots of revisions published into a filesystem
// bucket: the order of the query checks, queries at an older revision in SQLite
// and DuckDB, status open and closed, close returning the Remote's borrow once,
// and release after close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "object_exports_test_support.h"
#include "base/sync_point.h"
#include "quorvel/application_abi_v1.h"
#include "storage/host_errors.h"

namespace quorvel::application_abi::object_test {
namespace {

// What a query gets from a Snapshot that is closed but not yet released. After the release the
// handle itself is refused, with other texts.
const ErrorTexts kSnapshotClosed{1, "snapshot_closed", "snapshot is closed",
                                 "Open the revision again before querying it."};

QuorvelSnapshotStatusV1 snapshot_status_of(std::uint64_t snapshot) {
  QuorvelSnapshotStatusV1 status;
  // The filler shows up in any field that the export leaves unwritten. The helper also serves
  // closed Snapshots, whose status can be read until their release.
  std::memset(&status, 0xAB, sizeof status);
  EXPECT_TRUE(succeeds(
      [&](QuorvelErrorV1* error) { return quorvel_snapshot_status_v1(snapshot, &status, sizeof status, error); }));
  return status;
}

std::vector<std::int64_t> snapshot_integers(std::uint64_t snapshot, const std::string& sql,
                                            std::uint32_t engine = QUORVEL_QUERY_SQLITE_V1) {
  std::uint64_t rows = 0;
  // On failure the helper returns an empty list, which matches none of the lists the tests expect,
  // so the caller's comparison fails along with this one.
  if (!succeeds([&](QuorvelErrorV1* error) {
        return quorvel_snapshot_query_with_engine_v1(snapshot, sql.data(), sql.size(), nullptr, engine, &rows, error);
      })) {
    return {};
  }
  return integers_of(rows);
}

// A Remote with two published revisions of one table: one row, then two.
class SnapshotExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = objects_.remote();
    database_ = objects_.database("db", remote_);
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs on a
    // zero handle.
    ASSERT_NE(database_, 0u);
    execute(database_, "CREATE TABLE t(x INTEGER)");
    execute(database_, "INSERT INTO t VALUES (1)");
    // Published between the two inserts, so this revision holds the row 1 and newer_ holds 1 and
    // 2. The Database stays open afterwards and goes on borrowing the Remote, which the close
    // tests depend on.
    older_ = publish(database_);
    execute(database_, "INSERT INTO t VALUES (2)");
    newer_ = publish(database_);
  }

  ObjectSet objects_;
  std::uint64_t remote_ = 0;
  std::uint64_t database_ = 0;
  Revision older_{};
  Revision newer_{};
};

TEST(SnapshotExportsRecords, StatusRecordInitAndSize) {
  QuorvelSnapshotStatusV1 status;
  // All bits set first, so the comparison below proves that init cleared the whole record except
  // for the size.
  std::memset(&status, 0xFF, sizeof status);
  quorvel_snapshot_status_init_v1(&status);
  // A null pointer is accepted and does nothing.
  quorvel_snapshot_status_init_v1(nullptr);
  EXPECT_EQ(quorvel_snapshot_status_size_v1(), 48u);
  QuorvelSnapshotStatusV1 expected{};
  expected.struct_size = 48;
  EXPECT_EQ(std::memcmp(&status, &expected, sizeof status), 0);
}

TEST(SnapshotExportsRecords, QueryChecksOutputEngineSqlAndBindingsBeforeTheHandle) {
  std::uint64_t rows = 77;
  // Each call in this test has several faults at once, and the text that comes back shows which
  // check runs first. Here the SQL pointer and the handle are bad as well, but the null output is
  // reported. The name error in these calls is supplied by the macro.
  QV_EXPECT_FAILS(invalid_argument_texts("rows output is null", "Pass a writable rows output and retry."),
                  quorvel_snapshot_query_v1(0, nullptr, 5, nullptr, nullptr, error));
  // Engine 2 is refused ahead of the null SQL pointer and the zero handle, and the rows output has
  // already been cleared from 77 to 0 by then.
  QV_EXPECT_FAILS(invalid_argument_texts("query engine is unknown",
                                         "Select QUORVEL_QUERY_SQLITE_V1 or QUORVEL_QUERY_DUCKDB_V1 and retry."),
                  quorvel_snapshot_query_with_engine_v1(0, nullptr, 5, nullptr, 2, &rows, error));
  EXPECT_EQ(rows, 0u);
  rows = 77;
  // The byte 0xc3 opens a two-byte UTF-8 sequence, and "(" cannot continue it.
  QV_EXPECT_FAILS(invalid_argument_texts("SQL is not valid UTF-8", "Pass valid UTF-8 and retry."),
                  quorvel_snapshot_query_v1(0, "\xc3(", 2, nullptr, &rows, error));
  EXPECT_EQ(rows, 0u);
  QuorvelBindingsV1 bindings;
  quorvel_bindings_init_v1(&bindings);
  // Set after the init call, which would otherwise overwrite it. The handle is still 0, so the
  // bindings are checked before it.
  bindings.kind = 3;
  QV_EXPECT_FAILS(invalid_argument_texts("bindings kind is invalid", "Use positional or named bindings and retry."),
                  quorvel_snapshot_query_v1(0, "SELECT 1", 8, &bindings, &rows, error));
  // Output, SQL and bindings are all valid now, and so the zero handle is at last the fault
  // reported.
  QV_EXPECT_FAILS(zero_handle("snapshot"), quorvel_snapshot_query_v1(0, "SELECT 1", 8, nullptr, &rows, error));
  QV_EXPECT_FAILS(unknown_handle("snapshot"),
                  quorvel_snapshot_query_v1(~std::uint64_t{0} - 5, "SELECT 1", 8, nullptr, &rows, error));

  QuorvelSnapshotStatusV1 status;
  // One byte short of the 48 that the size export gives; as with the query, the output is judged
  // before the zero handle.
  QV_EXPECT_FAILS(invalid_argument_texts("snapshot status output has the wrong structure size",
                                         "Use the matching Application ABI header and retry."),
                  quorvel_snapshot_status_v1(0, &status, 47, error));
  QV_EXPECT_FAILS(
      invalid_argument_texts("snapshot status output is null", "Pass a writable output structure and retry."),
      quorvel_snapshot_status_v1(0, nullptr, 48, error));
  QV_EXPECT_FAILS(zero_handle("snapshot"), quorvel_snapshot_close_v1(0, error));
  QV_EXPECT_FAILS(zero_handle("snapshot"), quorvel_snapshot_release_v1(0, error));
}

TEST_F(SnapshotExportsTest, QueriesSeeTheOlderRevisionInSqliteAndDuckDb) {
  // Opened at the older revision although the newer one is already published.
  const std::uint64_t snapshot = objects_.snapshot("snap", older_, remote_);
  ASSERT_NE(snapshot, 0u);
  EXPECT_EQ(snapshot_integers(snapshot, "SELECT x FROM t ORDER BY x"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(snapshot_integers(snapshot, "SELECT count(*)::BIGINT FROM t", QUORVEL_QUERY_DUCKDB_V1),
            (std::vector<std::int64_t>{1}));
  // The Database itself has both rows, so the single row above comes from the Snapshot's revision
  // and not from a lost insert.
  EXPECT_EQ(query_integers(database_, "SELECT count(*) FROM t"), (std::vector<std::int64_t>{2}));

  // Bindings reach the statement.
  QuorvelBindingV1 binding;
  quorvel_binding_init_v1(&binding);
  binding.value.kind = QUORVEL_VALUE_INTEGER_V1;
  binding.value.integer_value = 1;
  QuorvelBindingsV1 bindings;
  quorvel_bindings_init_v1(&bindings);
  // The bindings refer to the item by pointer, so binding has to stay in place until the query
  // returns. The bound 1 selects the row with x = 1, and 1 + 10 gives the 11 expected below.
  bindings.items = &binding;
  bindings.count = 1;
  std::uint64_t rows = 0;
  const std::string sql = "SELECT x + 10 FROM t WHERE x = ?1";
  QV_ASSERT_OK(quorvel_snapshot_query_v1(snapshot, sql.data(), sql.size(), &bindings, &rows, error));
  EXPECT_EQ(integers_of(rows), (std::vector<std::int64_t>{11}));

  // A Snapshot is read-only: writing SQL fails and leaves no rows handle.
  rows = 77;
  // The statement is refused when it is run, not by the argument checks, and the rows output is
  // still cleared from 77 to 0.
  QV_EXPECT_FAILS((ErrorTexts{1, "read_only_snapshot", "exact-revision session cannot write the main database",
                              "Run the mutation on a writable Database."}),
                  quorvel_snapshot_query_v1(snapshot, "DELETE FROM t", 13, nullptr, &rows, error));
  EXPECT_EQ(rows, 0u);

  const QuorvelSnapshotStatusV1 status = snapshot_status_of(snapshot);
  EXPECT_EQ(status.struct_size, 48u);
  EXPECT_EQ(status.closed, 0u);
  // The status names the revision that was opened, as 32 raw bytes, not the latest one published.
  EXPECT_EQ(std::memcmp(status.revision, older_.data(), 32), 0);
}

TEST_F(SnapshotExportsTest, CloseReturnsTheBorrowOnceAndReleaseFollowsClose) {
  const std::uint64_t snapshot = objects_.snapshot("snap", newer_, remote_);
  ASSERT_NE(snapshot, 0u);
  EXPECT_EQ(snapshot_integers(snapshot, "SELECT count(*) FROM t"), (std::vector<std::int64_t>{2}));
  // Taken while the Snapshot is open, to compare its resident bytes with those reported after the
  // close.
  const QuorvelSnapshotStatusV1 open = snapshot_status_of(snapshot);

  // Release does not close by itself: an open Snapshot is refused and stays usable.
  const ErrorTexts unreleasable =
      invalid_state_texts("snapshot must be closed before release", "Close the Snapshot and retry.");
  QV_EXPECT_FAILS(unreleasable, quorvel_snapshot_release_v1(snapshot, error));
  {
    // Marks this thread as inside a storage callback for the length of the block, so the close is
    // refused; once the block ends, the same call succeeds.
    storage::StorageCallbackScope scope;
    QV_EXPECT_FAILS(invalid_state_texts("recursive close from a storage callback is refused",
                                        "Close the owner after the storage callback returns."),
                    quorvel_snapshot_close_v1(snapshot, error));
  }
  // Neither refusal, of the release or of the close, may have closed the Snapshot part of the way.
  EXPECT_EQ(snapshot_status_of(snapshot).closed, 0u);

  QV_EXPECT_OK(quorvel_snapshot_close_v1(snapshot, error));
  // A second close succeeds and changes nothing; in particular it must not give the borrow back
  // again, which the Remote's refusal below checks.
  QV_EXPECT_OK(quorvel_snapshot_close_v1(snapshot, error));
  const QuorvelSnapshotStatusV1 closed = snapshot_status_of(snapshot);
  EXPECT_EQ(closed.closed, 1u);
  EXPECT_EQ(std::memcmp(closed.revision, newer_.data(), 32), 0);
  // Pieces keep arriving in the background while the Snapshot is open; once closed
  // it answers with what it read at its close.
  EXPECT_GE(closed.resident_piece_bytes, open.resident_piece_bytes);
  EXPECT_EQ(snapshot_status_of(snapshot).resident_piece_bytes, closed.resident_piece_bytes);
  std::uint64_t rows = 77;
  QV_EXPECT_FAILS(kSnapshotClosed, quorvel_snapshot_query_v1(snapshot, "SELECT 1", 8, nullptr, &rows, error));
  EXPECT_EQ(rows, 0u);

  // The Snapshot's borrow went back once: the Database's alone holds the Remote.
  const ErrorTexts borrowed = invalid_state_texts("remote still has open databases or snapshots",
                                                  "Close those owners before closing the Remote.");
  // The open Database still has its borrow, so the Remote must refuse. Had the two Snapshot closes
  // returned two borrows, none would be counted and this close would go through.
  QV_EXPECT_FAILS(borrowed, quorvel_remote_close_v1(remote_, error));
  // Ends the last borrow, and only then can the Remote close.
  QV_EXPECT_OK(quorvel_database_close_v1(database_, error));
  QV_EXPECT_OK(quorvel_remote_close_v1(remote_, error));
  // A closed Snapshot still reports after its Remote closed.
  EXPECT_EQ(snapshot_status_of(snapshot).closed, 1u);

  QV_EXPECT_OK(quorvel_snapshot_release_v1(snapshot, error));
  // The first release removed the handle, so a second one fails as for a handle that was never
  // given out, and so does the status call below.
  QV_EXPECT_FAILS(unknown_handle("snapshot"), quorvel_snapshot_release_v1(snapshot, error));
  QuorvelSnapshotStatusV1 status;
  QV_EXPECT_FAILS(unknown_handle("snapshot"), quorvel_snapshot_status_v1(snapshot, &status, 48, error));
}

// A Snapshot whose owner a panic ended (a job that throws on its connection owner)
// still closes: the close reports the panic once, gives back the Remote's borrow and
// the Snapshot's directory, so the Remote closes; a second close succeeds and
// release follows.
TEST_F(SnapshotExportsTest, ASnapshotWhoseOwnerPanickedClosesAndItsRemoteCloses) {
  const std::string directory = objects_.path("snap");
  const std::uint64_t snapshot = objects_.snapshot("snap", newer_, remote_);
  ASSERT_NE(snapshot, 0u);
  ASSERT_TRUE(std::filesystem::exists(directory));

  base::SyncPoints& points = base::SyncPoints::instance();
  // Shared with the callback, which keeps its own reference to the flag.
  auto armed = std::make_shared<std::atomic<bool>>(true);
  points.set_callback("owner_statement_execute:job", [armed] {
    // The exchange lets one job throw and clears the flag in the same step, so later jobs at this
    // point run normally.
    if (armed->exchange(false)) throw std::runtime_error("injected");
  });
  points.enable();
  std::uint64_t rows = 0;
  const ErrorTexts failed = failure_of([&](QuorvelErrorV1* error) {
    return quorvel_snapshot_query_v1(snapshot, "SELECT x FROM t", 15, nullptr, &rows, error);
  });
  // The callback is removed before the close below, which has to meet the ended owner and not a
  // new injected failure.
  points.reset();
  // A cleared flag proves that the job reached the sync point and threw; without that the rest of
  // the test would show nothing.
  ASSERT_FALSE(armed->load());
  EXPECT_EQ(failed, internal_failure_texts("local owner operation panicked"));

  // The one close that reports the panic has closed the Snapshot and given its
  // borrow back: the Remote closes before any second close.
  QV_EXPECT_FAILS(internal_failure_texts("local owner terminated after an internal panic"),
                  quorvel_snapshot_close_v1(snapshot, error));
  // Although the close reported a failure, it did its work: the status says closed and the
  // directory is gone.
  EXPECT_EQ(snapshot_status_of(snapshot).closed, 1u);
  EXPECT_FALSE(std::filesystem::exists(directory));
  // The Database's borrow must end before the Remote can close. That the Remote then closes shows
  // the Snapshot's borrow was returned by the failing close.
  QV_EXPECT_OK(quorvel_database_close_v1(database_, error));
  QV_EXPECT_OK(quorvel_remote_close_v1(remote_, error));
  // The panic was reported once already, so this close succeeds like any repeated one.
  QV_EXPECT_OK(quorvel_snapshot_close_v1(snapshot, error));
  QV_EXPECT_OK(quorvel_snapshot_release_v1(snapshot, error));
}

// Threads query one Snapshot at once (its entry runs them one at a time), then
// query it while another thread closes and releases it: each query answers the
// revision's rows or fails as a closed or dead Snapshot.
TEST_F(SnapshotExportsTest, ThreadsShareASnapshotAndReleaseRacesQueries) {
  const std::uint64_t snapshot = objects_.snapshot("snap", older_, remote_);
  ASSERT_NE(snapshot, 0u);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // In this first part nothing closes the Snapshot, so each of the 20 queries has to succeed
    // with the older revision's single row.
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(snapshot_integers(snapshot, "SELECT x FROM t"), (std::vector<std::int64_t>{1}));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The joined threads are removed before the vector is filled again; joining them a second time
  // at the end would throw.
  threads.clear();

  // The three answers a losing query may get: the Snapshot is closed but not released, it was
  // released after the query had found it, or its handle is no longer known.
  const std::vector<ErrorTexts> dead = {kSnapshotClosed,
                                        invalid_argument_texts("snapshot is released", std::string(kLiveHandle)),
                                        unknown_handle("snapshot")};
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::uint64_t rows = 0;
        QuorvelErrorV1 error;
        quorvel_error_init_v1(&error);
        if (quorvel_snapshot_query_v1(snapshot, "SELECT x FROM t", 15, nullptr, &rows, &error) == 0) {
          // A query that wins the race must give the complete row list; a partial or empty result
          // does not pass.
          EXPECT_EQ(integers_of(rows), (std::vector<std::int64_t>{1}));
          continue;
        }
        const ErrorTexts texts = test::take_error(error);
        EXPECT_THAT(dead, ::testing::Contains(texts));
        // Once the handle is unknown, further queries can add nothing, so the thread ends without
        // waiting for the stop flag.
        if (texts == unknown_handle("snapshot")) return;
      }
    });
  }
  // Both calls must succeed at the first try, whatever queries are under way in the four threads.
  QV_EXPECT_OK(quorvel_snapshot_close_v1(snapshot, error));
  QV_EXPECT_OK(quorvel_snapshot_release_v1(snapshot, error));
  // Set after the release, so threads that are still looping may go on querying the dead handle
  // until they see it.
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace quorvel::application_abi::object_test

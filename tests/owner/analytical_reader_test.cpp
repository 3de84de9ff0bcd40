// The analytical reader's jobs on a real connection owner of a captured session.
#include "owner/analytical_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <string>
#include <variant>
#include <vector>

#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/owner_branch_operations.h"
#include "owner/connection_initializer.h"
#include "owner/owner_session_jobs.h"
#include "owner/owner_statement_calls.h"
#include "owner_session_fixture.h"
#include "sqlite/sqlite_cursor.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::OwnerSession;
using values::EngineProfile;
using values::SqlBindings;
using values::SqlValue;
using test::no_bindings;

// The kinds alone do not tell these refusals apart: a closed reader and a closed cursor are both
// StorageUnavailable, while a lost pin, a writable connection and a missing capture are all
// InternalFailure. The tests therefore match the text as well as the kind.
constexpr char kReadOnlyOnly[] = "analytical reader accepts read-only statements only";
constexpr char kReaderClosed[] = "analytical reader is closed";
constexpr char kCursorClosed[] = "analytical cursor is closed";
constexpr char kLostPin[] = "analytical reader lost its pinned snapshot";
constexpr char kNotReadOnly[] = "analytical reader is not read-only";
constexpr char kNoCapture[] = "analytical reader has no capture profile";

// Runs against one captured session of the profile given as the test parameter, with a writer that
// fills the table and readers each test spawns for itself. The static helpers wrap one reader job
// each and run it on the connection's owner through on(), so a test body never touches
// ConnectionState directly.
class AnalyticalReaderTest : public ::testing::TestWithParam<EngineProfile> {
 protected:
  AnalyticalReaderTest() : session_(GetParam()) {}

  // Leaves t holding 1 to 5, each inserted by its own statement. The counts of 5 and the batch
  // contents expected below depend on exactly these rows.
  void SetUp() override {
    writer_ = session_.spawn().owner;
    ASSERT_NE(writer_, nullptr);
    write("CREATE TABLE t(x INTEGER)");
    for (int i = 1; i <= 5; ++i) write("INSERT INTO t VALUES (" + std::to_string(i) + ")");
  }

  // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
  // after a failed write with the failure recorded.
  void write(const std::string& sql) {
    ASSERT_THAT(owner_submit_statement_execute(*writer_, sql, no_bindings()), IsOk());
  }

  // A read-only connection owner of the session, as the reader pool spawns it.
  std::shared_ptr<ConnectionOwner> spawn_reader(bool defer = false) {
    // With `defer` the attachment starts without its capture, which the first pin then brings in.
    // A failed spawn is recorded and gives null, so callers check the pointer before they
    // dereference it.
    ConnectionOwnerSpawn spawn = session_.connection(defer);
    spawn.read_only = true;
    spawn.checkpoint_thresholds.reset();
    auto spawned = spawn_connection_owner(std::move(spawn));
    EXPECT_THAT(spawned, IsOk());
    return spawned ? spawned->owner : nullptr;
  }

  // Runs `job` on the owner and hands back the job's own result. The helpers below capture their
  // arguments by reference, which holds because this call returns only once that result exists; a
  // job that outlived the call would read dead references.
  template <class F>
  static auto on(ConnectionOwner& owner, F job) {
    return connection_owner_call(owner, std::move(job));
  }
  static base::Result<> pin(ConnectionOwner& reader) {
    return on(reader, [](ConnectionState& state) { return pin_analytical_reader(state); });
  }
  static base::Result<values::SqlRows> execute(ConnectionOwner& reader, std::string sql,
                                               SqlBindings bindings = no_bindings()) {
    return on(reader, [&](ConnectionState& state) { return analytical_reader_execute(state, sql, bindings); });
  }
  static base::Result<std::uint64_t> open(ConnectionOwner& reader, std::string sql,
                                          SqlBindings bindings = no_bindings()) {
    return on(reader, [&](ConnectionState& state) { return open_analytical_cursor(state, sql, bindings); });
  }
  static base::Result<AnalyticalBatch> batch(ConnectionOwner& reader, std::uint64_t identity, std::uint64_t size) {
    return on(reader, [&](ConnectionState& state) { return analytical_cursor_next_batch(state, identity, size); });
  }
  // The column form of batch(). Each call hands over a fresh, empty ColumnBatch, so no test
  // depends on storage kept from an earlier batch.
  static base::Result<AnalyticalColumns> columns(ConnectionOwner& reader, std::uint64_t identity,
                                                 std::uint64_t size) {
    return on(reader, [&](ConnectionState& state) {
      return analytical_cursor_next_columns(state, identity, size, sqlite::ColumnBatch());
    });
  }
  // The integers of a column batch's first column.
  static std::vector<std::int64_t> integers(const AnalyticalColumns& batch) {
    std::vector<std::int64_t> values;
    for (std::size_t row = 0; row < batch.batch.rows(); ++row) values.push_back(batch.batch.integer(0, row));
    return values;
  }
  // Whether the reader holds a batch read ahead for `identity`, waiting up to a
  // second for the read-ahead (maintenance work, after the caller jobs) to run.
  static bool read_ahead_ready(ConnectionOwner& reader, std::uint64_t identity) {
    // Each look is a job of its own and the thread sleeps between looks, which leaves the owner
    // idle long enough to get to its maintenance work. A single job that waited inside the owner
    // would hold up the very read-ahead it waits for.
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto ready = on(reader, [&](ConnectionState& state) -> base::Result<bool> {
        auto found = state.analytical_read_ahead.find(identity);
        // An entry without a ready batch counts as not ready yet, so both the lookup and the
        // optional are tested.
        return found != state.analytical_read_ahead.end() && found->second.ready.has_value();
      });
      // A failed job is treated like an unready batch: polling goes on and ends in false, which
      // the calling test reports.
      if (ready && *ready) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  static base::Result<> finalize(ConnectionOwner& reader, std::uint64_t identity) {
    return on(reader, [&](ConnectionState& state) { return analytical_cursor_finalize(state, identity); });
  }
  static base::Result<> cleanup(ConnectionOwner& reader) {
    return on(reader, [](ConnectionState& state) { return cleanup_analytical_reader(state); });
  }
  static base::Result<> pinned(ConnectionOwner& reader) {
    return on(reader, [](ConnectionState& state) { return ensure_analytical_snapshot_pinned(state); });
  }
  // The statements the reader's capture bracket has recorded.
  static std::size_t recorded(ConnectionOwner& reader) {
    // The capture is a variant whose alternative depends on the engine profile, and each keeps its
    // statement list behind a different accessor. An attachment with neither alternative, or a
    // failed job, gives 99, so that it cannot pass for the 0 the tests expect.
    auto count = on(reader, [](ConnectionState& state) -> base::Result<std::size_t> {
      if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&state.attachment.capture))
        return wal->context().capture().statements.size();
      if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&state.attachment.capture))
        return rollback->context().capture().statements().size();
      return std::size_t{99};
    });
    return count ? *count : 99;
  }
  // Goes through execute(), so it needs a pinned reader with no open cursors. Any failure, or a
  // result that is not one single row, gives -1, which matches no expected count. EXPECT is used
  // because a gtest ASSERT cannot return from a function with a value.
  static std::int64_t count(ConnectionOwner& reader) {
    auto rows = execute(reader, "SELECT count(*) FROM t");
    EXPECT_THAT(rows, IsOk());
    if (!rows || rows->rows.size() != 1) return -1;
    return std::get<std::int64_t>(rows->rows[0][0].value);
  }
  // Asks the database owner rather than a reader, so it can be called while a reader is pinned
  // without disturbing its snapshot. A failure is recorded and read as 0.
  std::uint64_t outbox() {
    auto length = owner_submit_outbox_length(session_.database_owner());
    EXPECT_THAT(length, IsOk());
    return length ? *length : 0;
  }

  // Declared before writer_, so it is destroyed after it: the fixture lets go of its writer while
  // the session still stands.
  OwnerSession session_;
  std::shared_ptr<ConnectionOwner> writer_;
};

TEST_P(AnalyticalReaderTest, PinHoldsOneSnapshotRecordsNothingAndCleanupReleasesIt) {
  std::shared_ptr<ConnectionOwner> reader = spawn_reader();
  ASSERT_NE(reader, nullptr);
  // Taken before the first pin. The later comparisons allow one more entry under WAL, for the
  // writer's own insert, and none under the rollback profile, so a commit recorded by the reader
  // itself would show up as a surplus.
  const std::uint64_t commits = outbox();
  ASSERT_THAT(pin(*reader), IsOk());
  EXPECT_THAT(pinned(*reader), IsOk());
  // Neither the pin's BEGIN nor a read stays in the bracket's recipe.
  EXPECT_EQ(recorded(*reader), 0u);
  EXPECT_EQ(count(*reader), 5);
  EXPECT_EQ(recorded(*reader), 0u);
  EXPECT_THAT(owner_local_sync_ready(*reader),
              FailsWith(ErrorKind::ContractViolation, "local synchronization requires SQLite autocommit mode"));
  // Only under WAL can a writer commit beside an open read transaction; with a rollback journal
  // the reader's shared lock keeps SQLite from finishing the commit. This is why the expectations
  // further down split into 6 and 5 rows.
  if (session_.wal()) {
    // A commit made while the reader is pinned stays outside its snapshot.
    write("INSERT INTO t VALUES (6)");
    EXPECT_EQ(count(*reader), 5);
  }
  ASSERT_THAT(cleanup(*reader), IsOk());
  // Synchronization was refused while the pin's transaction was open; that it is ready now shows
  // the clean-up ended the transaction and brought SQLite back to autocommit.
  EXPECT_THAT(owner_local_sync_ready(*reader), IsOk());
  EXPECT_EQ(outbox(), commits + (session_.wal() ? 1u : 0u));
  // Pinned again, the reader sees the state of now.
  ASSERT_THAT(pin(*reader), IsOk());
  EXPECT_EQ(count(*reader), session_.wal() ? 6 : 5);
  ASSERT_THAT(cleanup(*reader), IsOk());
  EXPECT_EQ(outbox(), commits + (session_.wal() ? 1u : 0u));
}

// Both jobs must refuse before they touch the connection: the writer is still ready for
// synchronization afterwards, so no BEGIN was left open on it and nothing of its own was rolled
// back.
TEST_P(AnalyticalReaderTest, AWritableConnectionIsNoReader) {
  EXPECT_THAT(pin(*writer_), FailsWith(ErrorKind::InternalFailure, kNotReadOnly));
  EXPECT_THAT(cleanup(*writer_), FailsWith(ErrorKind::InternalFailure, kNotReadOnly));
  EXPECT_THAT(owner_local_sync_ready(*writer_), IsOk());
}

TEST_P(AnalyticalReaderTest, ExecuteRefusesWhatIsNotAReadOfThePinnedSnapshot) {
  std::shared_ptr<ConnectionOwner> reader = spawn_reader();
  ASSERT_NE(reader, nullptr);
  ASSERT_THAT(pin(*reader), IsOk());
  struct Case {
    std::string sql;
    ErrorKind kind;
    std::string message;
  };
  // Transaction control has to be refused by name, since SQLite itself counts BEGIN, COMMIT and
  // the like as read-only statements, and one of them would end or nest the pin. The second entry,
  // with leading blanks and lower case, shows that the check does not hang on the exact spelling.
  // The missing table fails earlier, in prepare, and so keeps SQLite's own error.
  const std::vector<Case> cases = {
      {"BEGIN", ErrorKind::ReadOnlyRevision, kReadOnlyOnly},
      {"  commit", ErrorKind::ReadOnlyRevision, kReadOnlyOnly},
      {"END TRANSACTION", ErrorKind::ReadOnlyRevision, kReadOnlyOnly},
      {"ROLLBACK", ErrorKind::ReadOnlyRevision, kReadOnlyOnly},
      {"SAVEPOINT s", ErrorKind::ReadOnlyRevision, kReadOnlyOnly},
      {"INSERT INTO t VALUES (9)", ErrorKind::ReadOnlyRevision, kReadOnlyOnly},
      {"CREATE TABLE u(y)", ErrorKind::ReadOnlyRevision, kReadOnlyOnly},
      {"SELECT * FROM missing", ErrorKind::Sqlite, "prepare SQLite statement failed with SQLite code 1: no such table: missing"},
  };
  for (const Case& c : cases) {
    // The same statement goes through execute and open, which must give the same verdict. Since a
    // refused open makes no cursor, the count after the loop can still execute.
    EXPECT_THAT(execute(*reader, c.sql), FailsWith(c.kind, c.message)) << c.sql;
    EXPECT_THAT(open(*reader, c.sql), FailsWith(c.kind, c.message)) << c.sql;
  }
  // Nothing of it ran: still pinned, nothing recorded, the table unchanged.
  EXPECT_THAT(pinned(*reader), IsOk());
  EXPECT_EQ(recorded(*reader), 0u);
  EXPECT_EQ(count(*reader), 5);

  // An open cursor blocks execute even for a harmless SELECT 1. Finalizing it is enough to lift
  // the refusal, with no need to pin again.
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t cursor, open(*reader, "SELECT x FROM t"));
  EXPECT_THAT(execute(*reader, "SELECT 1"),
              FailsWith(ErrorKind::ContractViolation, "analytical reader cannot execute while its cursors are open"));
  ASSERT_THAT(finalize(*reader, cursor), IsOk());
  EXPECT_EQ(count(*reader), 5);
  ASSERT_THAT(cleanup(*reader), IsOk());
}

TEST_P(AnalyticalReaderTest, CursorsReadInBatchesAndLeaveTheTableWhenDone) {
  std::shared_ptr<ConnectionOwner> reader = spawn_reader();
  ASSERT_NE(reader, nullptr);
  ASSERT_THAT(pin(*reader), IsOk());
  const SqlBindings range = SqlBindings::positional({SqlValue::integer(2), SqlValue::integer(4)});
  // The bindings limit this cursor to 2, 3 and 4. A batch of one gives 2 with more to come; the
  // next call asks for 65,536, gets 3 and 4, meets the end and reports it as exhausted.
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t first, open(*reader, "SELECT x FROM t WHERE x BETWEEN ?1 AND ?2", range));
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t second, open(*reader, "SELECT x FROM t ORDER BY x DESC"));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);

  // Both sides of the range are probed, 0 and 65,537, while 65,536 itself is accepted further
  // down. A refused size costs the cursor nothing: its first real batch still starts at 2.
  const std::string size_message = "analytical batch size must be between 1 and 65536";
  EXPECT_THAT(batch(*reader, first, 0), FailsWith(ErrorKind::ContractViolation, size_message));
  EXPECT_THAT(batch(*reader, first, 65'537), FailsWith(ErrorKind::ContractViolation, size_message));
  EXPECT_THAT(batch(*reader, 77, 1), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));

  auto one = batch(*reader, first, 1);
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(one->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(2)}}));
  EXPECT_FALSE(one->exhausted);
  // Reading the second cursor between two batches of the first shows that each keeps its own
  // place: this one gives 5 and 4, and the first then goes on at 3.
  auto interleaved = batch(*reader, second, 2);
  ASSERT_THAT(interleaved, IsOk());
  EXPECT_EQ(interleaved->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(5)}, {SqlValue::integer(4)}}));
  auto rest = batch(*reader, first, 65'536);
  ASSERT_THAT(rest, IsOk());
  EXPECT_EQ(rest->rows, (std::vector<std::vector<SqlValue>>{{SqlValue::integer(3)}, {SqlValue::integer(4)}}));
  EXPECT_TRUE(rest->exhausted);
  // An exhausted cursor has left the table; closing it, or any unknown one, succeeds.
  EXPECT_THAT(batch(*reader, first, 1), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));
  EXPECT_THAT(finalize(*reader, first), IsOk());
  EXPECT_THAT(finalize(*reader, 12345), IsOk());

  // Clean-up finalizes what is still open; identities keep counting afterwards.
  ASSERT_THAT(cleanup(*reader), IsOk());
  EXPECT_THAT(batch(*reader, second, 1), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));
  ASSERT_THAT(pin(*reader), IsOk());
  // The second cursor was dropped by the clean-up, yet the new one gets 3 and not 1, so an
  // identity kept from before the clean-up cannot reach a later cursor.
  EXPECT_THAT(open(*reader, "SELECT 1"), ::testing::Optional(3u));
  ASSERT_THAT(cleanup(*reader), IsOk());
}

TEST_P(AnalyticalReaderTest, AtMost64CursorsAndIdentitiesAreNeverReused) {
  std::shared_ptr<ConnectionOwner> reader = spawn_reader();
  ASSERT_NE(reader, nullptr);
  ASSERT_THAT(pin(*reader), IsOk());
  // Fills the table with identities 1 to 64. After cursor 10 is closed there is room for one more,
  // but it gets 65: closing frees a place, not an identity.
  for (std::uint64_t i = 1; i <= 64; ++i) ASSERT_THAT(open(*reader, "SELECT x FROM t"), ::testing::Optional(i));
  EXPECT_THAT(open(*reader, "SELECT x FROM t"),
              FailsWith(ErrorKind::ContractViolation, "analytical reader permits at most 64 open cursors"));
  ASSERT_THAT(finalize(*reader, 10), IsOk());
  EXPECT_THAT(open(*reader, "SELECT x FROM t"), ::testing::Optional(65u));

  // The identity counter at its end, and an identity whose place is taken.
  ASSERT_THAT(finalize(*reader, 65), IsOk());
  // Closing 65 leaves 63 cursors open, so the limit of 64 cannot be what refuses the next two
  // opens. Only the counter, set here by hand inside an owner job, can cause them.
  ASSERT_THAT(on(*reader, [](ConnectionState& state) -> base::Result<> {
                state.next_analytical_cursor = std::numeric_limits<std::uint64_t>::max();
                return {};
              }),
              IsOk());
  EXPECT_THAT(open(*reader, "SELECT x FROM t"),
              FailsWith(ErrorKind::InternalFailure, "analytical cursor identity space is exhausted"));
  ASSERT_THAT(on(*reader, [](ConnectionState& state) -> base::Result<> {
                // Cursor 5 is still open, as only 10 and 65 were closed, so the next identity
                // collides with a live entry. The open must fail rather than replace that cursor.
                state.next_analytical_cursor = 5;
                return {};
              }),
              IsOk());
  EXPECT_THAT(open(*reader, "SELECT x FROM t"),
              FailsWith(ErrorKind::InternalFailure, "analytical cursor identity was reused"));
  ASSERT_THAT(cleanup(*reader), IsOk());
  EXPECT_THAT(owner_local_sync_ready(*reader), IsOk());
}

TEST_P(AnalyticalReaderTest, ALostPinIsReported) {
  std::shared_ptr<ConnectionOwner> reader = spawn_reader();
  ASSERT_NE(reader, nullptr);
  // Never pinned: reads fail after the fact, and the read ran outside any snapshot.
  EXPECT_THAT(pinned(*reader), FailsWith(ErrorKind::InternalFailure, kLostPin));
  EXPECT_THAT(execute(*reader, "SELECT 1"), FailsWith(ErrorKind::InternalFailure, kLostPin));
  EXPECT_THAT(open(*reader, "SELECT 1"), FailsWith(ErrorKind::InternalFailure, kLostPin));

  // Pinned, then the transaction ends behind the reader's back: a batch on an open
  // cursor fails with the pin's message and drops the cursor.
  ASSERT_THAT(pin(*reader), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t cursor, open(*reader, "SELECT x FROM t"));
  // Rolls back through the attachment, not through the reader's jobs, so the reader's own
  // bookkeeping still lists the cursor when the snapshot is already gone.
  ASSERT_THAT(on(*reader,
                 [](ConnectionState& state) {
                   return attachment_rollback_open_transaction(*state.attachment.sqlite, state.attachment.capture);
                 }),
              IsOk());
  EXPECT_THAT(batch(*reader, cursor, 1), FailsWith(ErrorKind::InternalFailure, kLostPin));
  // The first failure removed the cursor, so the second call no longer reaches the pin check. The
  // clean-up still succeeds although there is no transaction left for it to end.
  EXPECT_THAT(batch(*reader, cursor, 1), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));
  ASSERT_THAT(cleanup(*reader), IsOk());
}

TEST_P(AnalyticalReaderTest, AClosedConnectionAnswersEveryJob) {
  std::shared_ptr<ConnectionOwner> reader = spawn_reader();
  ASSERT_NE(reader, nullptr);
  ASSERT_THAT(pin(*reader), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t cursor, open(*reader, "SELECT x FROM t"));
  // Once the bracket is settled the jobs find the connection closed. The batch names a cursor that
  // was open a moment ago and still gets the reader's message, so the connection is checked before
  // the cursor table.
  ASSERT_THAT(on(*reader, [](ConnectionState& state) { return attachment_settle_bracket(state.attachment); }), IsOk());
  EXPECT_THAT(execute(*reader, "SELECT 1"), FailsWith(ErrorKind::StorageUnavailable, kReaderClosed));
  EXPECT_THAT(open(*reader, "SELECT 1"), FailsWith(ErrorKind::StorageUnavailable, kReaderClosed));
  EXPECT_THAT(batch(*reader, cursor, 1), FailsWith(ErrorKind::StorageUnavailable, kReaderClosed));
  EXPECT_THAT(pinned(*reader), FailsWith(ErrorKind::StorageUnavailable, kReaderClosed));
  EXPECT_THAT(cleanup(*reader), FailsWith(ErrorKind::StorageUnavailable, kReaderClosed));
}

TEST_P(AnalyticalReaderTest, AReaderWithoutItsCaptureIsRefused) {
  // A deferred attachment has no capture until it is materialized.
  std::shared_ptr<ConnectionOwner> reader = spawn_reader(/*defer=*/true);
  ASSERT_NE(reader, nullptr);
  // These calls must come before the pin, because none of them materializes the attachment. The
  // batch names a cursor that was never opened and still reports the missing capture, so that
  // check comes before the cursor lookup.
  EXPECT_THAT(execute(*reader, "SELECT 1"), FailsWith(ErrorKind::InternalFailure, kNoCapture));
  EXPECT_THAT(open(*reader, "SELECT 1"), FailsWith(ErrorKind::InternalFailure, kNoCapture));
  EXPECT_THAT(batch(*reader, 1, 1), FailsWith(ErrorKind::InternalFailure, kNoCapture));
  EXPECT_THAT(on(*reader, [](ConnectionState& state) { return attachment_require_capture(state.attachment); }),
              FailsWith(ErrorKind::InternalFailure, kNoCapture));
  // The closed connection is reported first, the missing capture after it.
  EXPECT_THAT(cleanup(*reader), FailsWith(ErrorKind::StorageUnavailable, kReaderClosed));
  // Pinning materializes the attachment like any SQLite job.
  ASSERT_THAT(pin(*reader), IsOk());
  EXPECT_EQ(count(*reader), 5);
  ASSERT_THAT(cleanup(*reader), IsOk());
}

TEST_P(AnalyticalReaderTest, AFailedPageReadMidScanFailsTheBatchWithTheCapturesError) {
  // Enough rows for many pages, all in the main database (checkpointed out of the
  // WAL), whose pages the capture reads from the branch on the database owner.
  write("CREATE TABLE big(b BLOB)");
  // Writes 400 rows of 4,000 zero bytes, about 1.6 million bytes, so that one small batch leaves
  // most of the table unread.
  write("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 400) "
        "INSERT INTO big SELECT zeroblob(4000) FROM c");
  if (session_.wal()) {
    ASSERT_THAT(owner_checkpoint(*writer_), IsOk());
  }
  std::shared_ptr<ConnectionOwner> reader = spawn_reader();
  ASSERT_NE(reader, nullptr);
  ASSERT_THAT(pin(*reader), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t cursor, open(*reader, "SELECT length(b) FROM big"));
  // One row is read while the owner still answers, which puts the scan under way; the failure
  // below then comes from the middle of the table and not from opening it.
  ASSERT_THAT(batch(*reader, cursor, 1), IsOk());
  // The database owner goes away mid-scan: the next page the reader needs cannot be
  // read, and the batch reports why, not SQLite's I/O error.
  ASSERT_THAT(session_.database_owner()->close(), IsOk());
  // The size is far above the 399 rows left, so this one call has to run through the rest of the
  // table and cannot stop early on pages it already holds.
  EXPECT_THAT(batch(*reader, cursor, 65'536), FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  EXPECT_THAT(batch(*reader, cursor, 1), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));
}

TEST_P(AnalyticalReaderTest, ColumnBatchesAreReadAheadAndComeInOrder) {
  std::shared_ptr<ConnectionOwner> reader = spawn_reader();
  ASSERT_NE(reader, nullptr);
  ASSERT_THAT(pin(*reader), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t cursor, open(*reader, "SELECT x FROM t ORDER BY x"));
  // The size is refused before it is fixed for the cursor; otherwise the batches of two that
  // follow would be turned down as a change of size.
  EXPECT_THAT(columns(*reader, cursor, 0),
              FailsWith(ErrorKind::ContractViolation, "analytical batch size must be between 1 and 65536"));
  // Five rows in batches of two come as {1, 2}, {3, 4} and {5}; the short last batch carries the
  // exhausted flag and the cursor is gone after it.
  auto first = columns(*reader, cursor, 2);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(integers(*first), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(first->exhausted);
  // The reader reads the following batch on its own.
  EXPECT_TRUE(read_ahead_ready(*reader, cursor));
  // A cursor read in columns stays in one form and one size.
  EXPECT_THAT(batch(*reader, cursor, 2),
              FailsWith(ErrorKind::ContractViolation, "analytical cursor is read in columns"));
  EXPECT_THAT(columns(*reader, cursor, 3),
              FailsWith(ErrorKind::ContractViolation, "analytical column batches of one cursor keep one size"));
  // Neither refused call above used up the batch read ahead: the rows go on at 3 with none
  // skipped.
  auto second = columns(*reader, cursor, 2);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(integers(*second), (std::vector<std::int64_t>{3, 4}));
  auto last = columns(*reader, cursor, 2);
  ASSERT_THAT(last, IsOk());
  EXPECT_EQ(integers(*last), (std::vector<std::int64_t>{5}));
  EXPECT_TRUE(last->exhausted);
  EXPECT_THAT(columns(*reader, cursor, 2), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));

  // Closing a cursor drops what was read ahead for it; so does the clean-up.
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t closed, open(*reader, "SELECT x FROM t"));
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t open_at_cleanup, open(*reader, "SELECT x FROM t"));
  ASSERT_THAT(columns(*reader, closed, 1), IsOk());
  ASSERT_THAT(columns(*reader, open_at_cleanup, 1), IsOk());
  // Waiting here makes sure there is a batch to drop when the cursor is closed. Without it,
  // finalize could run before the read-ahead and the test would show nothing.
  EXPECT_TRUE(read_ahead_ready(*reader, closed));
  ASSERT_THAT(finalize(*reader, closed), IsOk());
  EXPECT_THAT(columns(*reader, closed, 1), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));
  ASSERT_THAT(cleanup(*reader), IsOk());
  // Looks at the map itself, as a leftover entry would not show through the reader's answers: a
  // closed cursor is refused either way. Zero covers both the cursor closed by hand and the one
  // left to the clean-up.
  auto left = on(*reader, [](ConnectionState& state) -> base::Result<std::size_t> {
    return state.analytical_read_ahead.size();
  });
  EXPECT_THAT(left, ::testing::Optional(0u));
  EXPECT_THAT(columns(*reader, open_at_cleanup, 1), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));
}

TEST_P(AnalyticalReaderTest, AFailureMetReadingAheadComesWithTheNextColumnBatch) {
  write("CREATE TABLE big(b BLOB)");
  write("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 400) "
        "INSERT INTO big SELECT zeroblob(4000) FROM c");
  if (session_.wal()) {
    ASSERT_THAT(owner_checkpoint(*writer_), IsOk());
  }
  std::shared_ptr<ConnectionOwner> reader = spawn_reader();
  ASSERT_NE(reader, nullptr);
  ASSERT_THAT(pin(*reader), IsOk());
  QV_ASSERT_OK_AND_ASSIGN(const std::uint64_t cursor, open(*reader, "SELECT length(b) FROM big"));
  // Fifty of the 400 rows are handed out, and the reader goes on to the next fifty. The wait that
  // follows must succeed before the owner is closed, or the next call might have no finished batch
  // to return.
  ASSERT_THAT(columns(*reader, cursor, 50), IsOk());
  ASSERT_TRUE(read_ahead_ready(*reader, cursor));
  // The database owner goes away: the batch already read ahead still comes, and a
  // later one reports why the reader could not go on, then the cursor is closed.
  ASSERT_THAT(session_.database_owner()->close(), IsOk());
  base::Result<AnalyticalColumns> next = columns(*reader, cursor, 50);
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ(next->batch.rows(), 50u);
  // After two batches 300 rows remain, six more batches at most, so ten rounds are enough to meet
  // the failure. How many still succeed depends on pages already held. The loop stops at the first
  // error because one call more would replace it with the closed-cursor message checked last.
  for (int i = 0; i < 10 && next; ++i) next = columns(*reader, cursor, 50);
  EXPECT_THAT(next, FailsWith(ErrorKind::StorageUnavailable, "local owner is closed"));
  EXPECT_THAT(columns(*reader, cursor, 50), FailsWith(ErrorKind::StorageUnavailable, kCursorClosed));
}

// Runs each test once per engine profile. Where the two differ, the bodies branch on
// session_.wal().
INSTANTIATE_TEST_SUITE_P(Profiles, AnalyticalReaderTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_test_name);

}  // namespace
}  // namespace quorvel::owner

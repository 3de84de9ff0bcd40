// Reliability of sparse sessions that read a published database from the bucket,
// with and without prefetching: counts as the writer sees them on an empty local
// directory, a learned statement trace serving the second run of a statement, a
// damaged piece or a wrong key refused without serving or installing anything, an
// unavailable bucket slowing prefetch down without failing readers, a failed local
// installation making the connection refuse statements until it is reopened, and
// several connections reading while background prefetch installs pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connection_test_support.h"
#include "sparse_fault_support.h"

namespace quorvel::session::test {
namespace {

// A database size: under ThreadSanitizer, whose interest is the threads, a smaller
// one does (every page costs many times more there).
constexpr std::int64_t pages_for(std::int64_t normal, std::int64_t under_thread_sanitizer) {
#if defined(__SANITIZE_THREAD__)
  (void)normal;
  return under_thread_sanitizer;
#else
  (void)under_thread_sanitizer;
  return normal;
#endif
}

// Spins (yielding) until `done` holds; false when it still does not after a long
// grace period, so that a regression fails instead of hanging the suite.
template <class Done>
bool eventually(Done&& done) {
  for (int round = 0; round < 600000; ++round) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return done();
}

// Prefetch is wired into sparse sessions once their status reports it after a
// statement has attached SQLite.
bool prefetch_installed(std::uint64_t session) { return prefetch_status(session).present != 0; }

// A writer that published `rows` one-page rows, and an exchange handle over
// `wrap`(the writer's bucket) for readers.
struct FaultyRemote {
  template <class Wrap>
  FaultyRemote(std::uint64_t rows, Wrap&& wrap, std::optional<std::uint8_t> key = {}) : writer(kWalProfile, key) {
    writer.insert_page_rows(rows);
    writer.publish();
    exchange = open_wrapped_exchange(writer.bucket_root(), wrap(filesystem_bucket(writer.bucket_root())));
  }
  ~FaultyRemote() { exchange_abi::test::close_and_release(exchange); }

  PublishingWriter writer;
  std::uint64_t exchange = 0;
};

// --- Counting a large published database --------------------------------------

TEST(SparseReliabilityLargeTest, EmptyDirectoriesCountAsTheWriterWithAndWithoutPrefetch) {
  const std::uint64_t pages = sparse_test_pages();
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(pages);
  writer.publish();
  const std::string expected = query_text(writer.session(), kContentDigestSql);
  ASSERT_EQ(writer.count(), static_cast<std::int64_t>(pages));

  {
    SCOPED_TRACE("without prefetch");
    SparseSession reader(kWalProfile);
    ASSERT_THAT(reader.open(writer.exchange(), false), Succeeds());
    EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), static_cast<std::int64_t>(pages));
    EXPECT_EQ(query_text(reader.session, kContentDigestSql), expected);
    EXPECT_EQ(prefetch_status(reader.session).present, 0u);
  }
  {
    SCOPED_TRACE("with the default prefetch options");
    SparseSession reader(kWalProfile);
    ASSERT_THAT(reader.open(writer.exchange(), true), Succeeds());
    EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), static_cast<std::int64_t>(pages));
    EXPECT_EQ(query_text(reader.session, kContentDigestSql), expected);
  }
}

// Statement prefetch only, and a local budget far below the database, so the second
// run of a statement misses again and its learned trace has something to serve.
TEST(SparseReliabilityTraceTest, TheSecondRunIsServedThroughItsLearnedTrace) {
  constexpr std::int64_t kPages = pages_for(400, 220);
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(kPages);
  writer.publish();
  SparseSession reader(kWalProfile);
  reader.options.record.local_budget_bytes = reader.options.record.minimum_local_budget_bytes;
  reader.prefetch.flags = QUORVEL_PREFETCH_STATEMENT_V1 | QUORVEL_PREFETCH_ADAPTIVE_STARTING_LIMIT_V1;
  reader.prefetch.background_target = 0;
  reader.prefetch.statement_trace_value = 0;  // no read-ahead: only the trace proposes pages
  ASSERT_THAT(reader.open(writer.exchange(), true), Succeeds());
  const std::string count = "SELECT count(*) FROM t";
  EXPECT_EQ(query_integer(reader.session, count), kPages);
  if (!prefetch_installed(reader.session)) GTEST_SKIP() << "sparse sessions do not prefetch yet";
  const PrefetchStatusV1 first = prefetch_status(reader.session);
  EXPECT_EQ(query_integer(reader.session, count), kPages);
  const PrefetchStatusV1 second = prefetch_status(reader.session);
  const auto delta = [](std::size_t value, const PrefetchStatusV1& from, const PrefetchStatusV1& to) {
    return to.values[value] - from.values[value];
  };
  // The first run waits for every page it reads; the second proposes the pages the
  // first one waited for before reading them, so its readers find them fetched,
  // in flight or installed instead of asking for them.
  EXPECT_EQ(first.values[kSpeculativeAdmitted], 0u);
  EXPECT_GT(first.values[kDemandAdmitted], static_cast<std::uint64_t>(kPages) / 2);
  // At most the local budget's worth of pages stayed resident after the first run.
  const std::uint64_t budget_pages = reader.options.record.local_budget_bytes / 65536;
  ASSERT_LT(budget_pages, static_cast<std::uint64_t>(kPages));
  EXPECT_GT(delta(kSpeculativeAdmitted, first, second), (kPages - budget_pages) / 2);
  EXPECT_LT(delta(kDemandAdmitted, first, second), first.values[kDemandAdmitted] / 10);
}

// --- Damaged pieces and wrong keys ---------------------------------------------

struct DamageCase {
  const char* name;
  bool with_prefetch;
  ChosenPieceDamageBucket::Damage damage;
  std::uint32_t code;
  const char* message;
};

class SparseDamageTest : public ::testing::TestWithParam<DamageCase> {};

// The piece is authenticated before SQLite sees it: the statement fails with the
// codec's refusal, again on the next statement, and the piece never reaches the
// local store.
TEST_P(SparseDamageTest, ADamagedPieceFailsTheStatementAndIsNeverInstalled) {
  const DamageCase& c = GetParam();
  std::shared_ptr<ChosenPieceDamageBucket> bucket;
  FaultyRemote remote(12, [&](std::shared_ptr<storage::BucketStorageAdapter> target) {
    bucket = std::make_shared<ChosenPieceDamageBucket>(std::move(target), 5, c.damage);
    return bucket;
  });
  SparseSession reader(kWalProfile, /*host=*/true);
  reader.prefetch = demand_only_prefetch();
  ASSERT_THAT(reader.open(remote.exchange, c.with_prefetch), Succeeds());

  const std::string sql = "SELECT count(*), sum(length(v)) FROM t";
  EXPECT_THAT(run_statement(reader.session, sql), FailsWithCode(c.code, c.message));
  ASSERT_TRUE(bucket->damaged_digest().has_value());
  EXPECT_THAT(run_statement(reader.session, sql), FailsWithCode(c.code, c.message));
  EXPECT_THAT(reader.close_and_release(), Succeeds());
  EXPECT_FALSE(reader.store_holds_piece(*bucket->damaged_digest()));
}

using Damage = ChosenPieceDamageBucket::Damage;
INSTANTIATE_TEST_SUITE_P(
    Forms, SparseDamageTest,
    ::testing::Values(
        DamageCase{"OtherPiecePlain", false, Damage::OtherPiece, kWrongKeyOrCorruptCode,
                   "piece plaintext digest is incorrect"},
        DamageCase{"OtherPiecePrefetch", true, Damage::OtherPiece, kWrongKeyOrCorruptCode,
                   "piece plaintext digest is incorrect"},
        DamageCase{"EmptyPlain", false, Damage::Empty, kIntegrityErrorCode, "invalid piece envelope: missing version"},
        DamageCase{"EmptyPrefetch", true, Damage::Empty, kIntegrityErrorCode, "invalid piece envelope: missing version"}),
    [](const auto& info) { return std::string(info.param.name); });

// A remote sealed under one key refuses a reader with another key, or with none,
// before the session exists.
TEST(SparseWrongKeyTest, AReaderWithAnotherKeyOrNoneIsRefusedAtOpen) {
  struct Case {
    std::optional<std::uint8_t> key;
    std::uint32_t code;
    const char* message;
  };
  const Case cases[] = {
      {std::uint8_t{0x22}, kWrongKeyOrCorruptCode, "revision encryption key identity disagrees"},
      {std::nullopt, kKeyRequiredCode, "piece encryption key is required"},
  };
  PublishingWriter writer(kWalProfile, std::uint8_t{0x11});
  writer.insert_page_rows(4);
  writer.publish();
  for (const Case& c : cases) {
    for (const bool with_prefetch : {false, true}) {
      SCOPED_TRACE(std::string(c.key ? "another key" : "no key") + (with_prefetch ? " with prefetch" : ""));
      SparseSession reader(kWalProfile, /*host=*/true);
      if (c.key) reader.set_key(*c.key);
      reader.prefetch = demand_only_prefetch();
      reader.session = 5;
      EXPECT_THAT(reader.open(writer.exchange(), with_prefetch), FailsWithCode(c.code, c.message));
      EXPECT_EQ(reader.session, 0u);
      EXPECT_EQ(attached_sessions(writer.exchange()), 0u);
    }
  }
}

// --- An unavailable bucket ------------------------------------------------------

TEST(SparseUnavailableTest, BurstsOfUnavailableHalveTheLimitWhileReadersComplete) {
  std::shared_ptr<testing::PieceFaultBucket> bucket;
  constexpr std::int64_t kPages = pages_for(600, 200);
  FaultyRemote remote(kPages, [&](std::shared_ptr<storage::BucketStorageAdapter> target) {
    bucket = std::make_shared<testing::PieceFaultBucket>(std::move(target));
    return bucket;
  });
  constexpr std::uint64_t kBurst = 6;
  const std::string schema_count = "SELECT count(*) FROM sqlite_schema";
  // The first statement of the reader below reads only the pieces this statement
  // reads on a reader without prefetch; those are spared, so the burst can only
  // answer the reads background prefetch makes, whatever order the threads run in.
  {
    SparseSession scout(kWalProfile);
    ASSERT_THAT(scout.open(remote.exchange, false), Succeeds());
    ASSERT_EQ(query_integer(scout.session, schema_count), 1);
  }
  bucket->spare_keys_read();
  SparseSession reader(kWalProfile);
  ASSERT_THAT(reader.open(remote.exchange, true), Succeeds());
  // Whatever assertion ends the test early, the reader closes with the gate open.
  struct OpenGateAtExit {
    testing::PieceFaultBucket& bucket;
    ~OpenGateAtExit() { bucket.open_gate(); }
  } open_gate_at_exit{*bucket};
  // The first statement attaches SQLite, which starts background prefetch. Its
  // piece gets wait at the bucket's gate until the burst is armed: on a loaded
  // machine background prefetch had sometimes read all it meant to before this
  // thread armed it, and no get was left to answer unavailable.
  bucket->close_gate();
  std::thread first([&] { EXPECT_EQ(query_integer(reader.session, schema_count), 1); });
  bucket->await_waiting(1);
  // The gate closes again as the burst's last answer is given: the reads that
  // succeed after it would raise the limit step by step, on a loaded machine back
  // above where it started before this thread looked.
  bucket->fail_next_unavailable(kBurst, /*then_close_gate=*/true);
  bucket->open_gate();
  first.join();
  if (!prefetch_installed(reader.session)) GTEST_SKIP() << "sparse sessions do not prefetch yet";
  ASSERT_TRUE(eventually([&] { return bucket->unavailable_left() == 0; }));
  ASSERT_TRUE(eventually([&] { return prefetch_status(reader.session).values[kConcurrencyLowerings] >= 1; }));
  const PrefetchStatusV1 after_burst = prefetch_status(reader.session);
  EXPECT_LT(after_burst.values[kConcurrencyLimit], reader.prefetch.adaptive_starting_limit);
  bucket->open_gate();

  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), kPages);
  EXPECT_EQ(query_text(reader.session, kContentDigestSql), query_text(remote.writer.session(), kContentDigestSql));
  const PrefetchStatusV1 status = prefetch_status(reader.session);
  EXPECT_GE(status.values[kReadFailures], 1u);
}

// --- A failed local installation -------------------------------------------------

// The commit callback of the host store in the installation test: while armed,
// every commit fails as a lost disk would, and `fired` tells the test that one did.
// The store is called from the session's owner threads, one call at a time.
struct CommitFault {
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<bool> fired{false};

  static std::uint32_t commit(void* user_data, const std::uint8_t* group_id, std::uint64_t group_id_len,
                              const LocalOperationV1* operations, std::uint64_t operation_count,
                              std::uint32_t* applied, HostErrorV1* error) {
    if (armed.load()) {
      static constexpr std::string_view kMessage = "local disk is gone";
      error->message = reinterpret_cast<const std::uint8_t*>(kMessage.data());
      error->message_len = kMessage.size();
      fired.store(true);
      return kStorageUnavailableCode;
    }
    return test_local_commit(user_data, group_id, group_id_len, operations, operation_count, applied, error);
  }
};

TEST(SparseInstallationFaultTest, AFailedInstallationRefusesStatementsUntilReopened) {
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(30);
  writer.publish();
  SparseSession reader(kWalProfile, /*host=*/true);
  reader.prefetch = demand_only_prefetch();
  reader.commit = &CommitFault::commit;
  CommitFault::armed.store(false);
  CommitFault::fired.store(false);
  ASSERT_THAT(reader.open(writer.exchange(), true), Succeeds());
  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM sqlite_schema"), 1);
  if (!prefetch_installed(reader.session)) GTEST_SKIP() << "sparse sessions do not prefetch yet";

  // The pages a statement waited for are installed after it, and the owner finishes
  // that installation before it takes the next statement: one more statement first,
  // so that nothing the schema read fetched is still to install when the fault is
  // armed (on a slow run it could otherwise be that installation that fails).
  ASSERT_THAT(run_statement(reader.session, "SELECT 1"), Succeeds());
  // The pages this statement waits for are installed after it, and that fails.
  CommitFault::armed.store(true);
  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), 30);
  ASSERT_TRUE(eventually([] { return CommitFault::fired.load(); }));
  const std::string refused(kAmbiguousInstallation);
  EXPECT_THAT(run_statement(reader.session, "SELECT count(*) FROM t"), FailsWithCode(kStorageUnavailableCode, refused));
  EXPECT_THAT(run_statement(reader.session, "SELECT 1"), FailsWithCode(kStorageUnavailableCode, refused));
  EXPECT_THAT(reader.close_and_release(), Succeeds());

  // Reopened over the same store, the branch verifies and reads the writer's data.
  CommitFault::armed.store(false);
  ASSERT_THAT(reader.open(writer.exchange(), true), Succeeds());
  EXPECT_EQ(query_text(reader.session, kContentDigestSql), query_text(writer.session(), kContentDigestSql));
  EXPECT_EQ(query_text(reader.session, "PRAGMA integrity_check"), "ok");
}

// --- Several connections while background prefetch installs -----------------------

TEST(SparsePrefetchStressTest, ConnectionsReadWhileBackgroundPrefetchInstalls) {
  const std::uint64_t pages = long_tests() ? sparse_test_pages() : pages_for(120, 48);
  const int rounds = long_tests() ? 20 : 2;
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(pages);
  writer.publish();
  const std::string expected = query_text(writer.session(), kContentDigestSql);

  SparseSession reader(kWalProfile);
  ASSERT_THAT(reader.open(writer.exchange(), true), Succeeds());
  constexpr int kConnections = 3;
  std::vector<std::uint64_t> connections;
  for (int i = 0; i < kConnections; ++i) connections.push_back(connect(reader.session, kWalProfile));
  std::vector<std::string> seen(kConnections * rounds + rounds);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < rounds; ++round) {
          const values::SqlRows rows = connection_execute_ok(connections[i], kContentDigestSql);
          const auto* text = rows.rows.empty() ? nullptr : std::get_if<std::string>(&rows.rows[0][0].value);
          seen[i * rounds + round] = text ? *text : "<none>";
        }
      });
    }
    // The session's own connection reads too, and asks for the prefetch status.
    for (int round = 0; round < rounds; ++round) {
      seen[kConnections * rounds + round] = query_text(reader.session, kContentDigestSql);
      (void)prefetch_status(reader.session);
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected) << i;
  for (std::uint64_t connection : connections) {
    EXPECT_THAT(close_connection(connection), Succeeds());
    EXPECT_THAT(release_connection(connection), Succeeds());
  }
  EXPECT_EQ(query_text(reader.session, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace quorvel::session::test

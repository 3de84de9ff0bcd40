// How a sparse session makes the pages it fetched local, counted in object gets and
// local commits: a cold scan without prefetch installs its pages in a few group
// writes (not one durable commit per page), a scan with prefetch installs every page
// it fetched even when they outnumber the demand buffer, so the same scan again
// fetches nothing, and a process killed while it installs batches loses no
// committed transaction and leaves a branch that verifies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "sparse_fault_support.h"

namespace quorvel::session::test {
namespace {

// Counts piece gets, and those of a piece it already answered once.
class CountingBucket final : public testing::ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;
  base::Result<base::Bytes> get(const values::BucketKey& key) override {
    const std::string text(key.text());
    if (text.starts_with("pieces/")) {
      std::lock_guard lock(mutex_);
      ++piece_gets_;
      if (!seen_.insert(text).second) ++repeated_;
    }
    return ForwardingBucket::get(key);
  }
  std::uint64_t piece_gets() const {
    std::lock_guard lock(mutex_);
    return piece_gets_;
  }
  std::uint64_t repeated_piece_gets() const {
    std::lock_guard lock(mutex_);
    return repeated_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> seen_;     // guarded by mutex_
  std::uint64_t piece_gets_ = 0;   // guarded by mutex_
  std::uint64_t repeated_ = 0;     // guarded by mutex_
};

// Reads every page of the table (each row fills one).
constexpr std::string_view kScan = "SELECT count(*) FROM t WHERE length(v) > 0";

class SparseInstallTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SparseInstallTest, AColdScanWithoutPrefetchInstallsItsPagesInAFewGroupWrites) {
  constexpr std::uint64_t kRows = 600;
  PublishingWriter writer(GetParam());
  writer.insert_page_rows(kRows);
  writer.publish();
  const std::string expected = query_text(writer.session(), kContentDigestSql);

  auto bucket = std::make_shared<CountingBucket>(filesystem_bucket(writer.bucket_root()));
  const std::uint64_t exchange = open_wrapped_exchange(writer.bucket_root(), bucket);
  SparseSession reader(GetParam(), /*host=*/true);
  ASSERT_THAT(reader.open(exchange, /*with_prefetch=*/false), Succeeds());
  ASSERT_THAT(run_statement(reader.session, "SELECT count(*) FROM sqlite_schema"), Succeeds());

  const std::uint64_t commits = reader.store->commits;
  const std::uint64_t gets = bucket->piece_gets();
  EXPECT_EQ(query_text(reader.session, kContentDigestSql), expected);
  const std::uint64_t fetched = bucket->piece_gets() - gets;
  EXPECT_GE(fetched, kRows);
  // One group write per 256 fetched pages and one at the end of the statement (one
  // per page before).
  EXPECT_LE(reader.store->commits - commits, fetched / 256 + 2);
  EXPECT_EQ(bucket->repeated_piece_gets(), 0u);

  // Every page is local now: the same scan again fetches nothing.
  const std::uint64_t warm = bucket->piece_gets();
  EXPECT_EQ(query_text(reader.session, kContentDigestSql), expected);
  EXPECT_EQ(bucket->piece_gets(), warm);
  EXPECT_THAT(reader.close_and_release(), Succeeds());
  exchange_abi::test::close_and_release(exchange);
}

TEST_P(SparseInstallTest, WithPrefetchASecondScanFetchesNoPieceTheFirstFetched) {
  PublishingWriter writer(GetParam());
  writer.insert_page_rows(200);
  writer.publish();

  auto bucket = std::make_shared<CountingBucket>(filesystem_bucket(writer.bucket_root()));
  const std::uint64_t exchange = open_wrapped_exchange(writer.bucket_root(), bucket);
  SparseSession reader(GetParam());
  // Demand reads alone, and a demand buffer of 16 pages: the scan fetches many times
  // what the buffer holds.
  reader.prefetch = demand_only_prefetch();
  reader.prefetch.memory_budget_bytes = 16 * 65536;
  ASSERT_THAT(reader.open(exchange, /*with_prefetch=*/true), Succeeds());

  const std::int64_t rows = query_integer(reader.session, kScan);
  EXPECT_EQ(rows, 200);
  const std::uint64_t first = bucket->piece_gets();
  EXPECT_GE(first, 200u);
  EXPECT_EQ(query_integer(reader.session, kScan), rows);
  EXPECT_EQ(bucket->repeated_piece_gets(), 0u);
  EXPECT_EQ(bucket->piece_gets(), first);
  EXPECT_THAT(reader.close_and_release(), Succeeds());
  exchange_abi::test::close_and_release(exchange);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SparseInstallTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

// ---------------------------------------------------------------------------
// SIGKILL while batches are installed.

// The child: a sparse session without prefetch and with the smallest local budget,
// so that each full scan fetches and installs batches again; between scans it commits
// one row to a local table and reports how many it committed.
[[noreturn]] void child_main(int fd, const std::string& bucket_root, const std::string& dir) {
  auto fail = [&](std::int64_t code) {
    const std::int64_t report = -code;
    (void)!write(fd, &report, sizeof report);
    _exit(1);
  };
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  const ExchangeOptionsV1 exchange_options = exchange_abi::test::default_options();
  std::uint64_t exchange = 0;
  if (quorvel_runtime_exchange_open_filesystem_v1(&exchange_options,
                                                  reinterpret_cast<const std::uint8_t*>(bucket_root.data()),
                                                  bucket_root.size(), &exchange, &error) != 0) {
    fail(1);
  }
  OpenOptions options(dir, kWalProfile);
  options.record.local_budget_bytes = options.record.minimum_local_budget_bytes;
  const AttachmentOptionsV1 attachment = attachment_options(kWalProfile);
  const SparseOptionsV1 sparse = sparse_options();
  std::uint64_t session = 0;
  if (quorvel_runtime_session_open_sparse_v1(&options.record, &attachment, &sparse, exchange, &session, &error) != 0) {
    fail(2);
  }
  auto run = [&](const std::string& sql) {
    RuntimeBuffer rows{};
    if (quorvel_runtime_session_execute_v1(session, text_bytes(sql), sql.size(), nullptr, 0, &rows, &error) != 0) {
      fail(3);
    }
    if (rows.token != 0) quorvel_runtime_buffer_release_v1(rows.token, &error);
  };
  run("CREATE TABLE IF NOT EXISTS local (x INTEGER)");
  for (std::int64_t committed = 1;; ++committed) {
    run("INSERT INTO local VALUES (" + std::to_string(committed) + ")");
    if (write(fd, &committed, sizeof committed) != sizeof committed) _exit(3);
    run(std::string(kScan));
  }
}

TEST(SparseInstallKillTest, AKillDuringBatchedInstallationLosesNoCommittedRow) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forking a threaded process is not supported under ThreadSanitizer";
#endif
  PublishingWriter writer(kWalProfile);
  // Twice the smallest local budget (160 pages): every scan evicts and installs.
  writer.insert_page_rows(320);
  writer.publish();
  const std::string expected = query_text(writer.session(), kContentDigestSql);
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    quorvel::testing::TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child_main(fds[1], writer.bucket_root(), dir.path());
    }
    close(fds[1]);
    // Killed inside its second or a later scan, at a random moment.
    const std::int64_t rounds_before_kill = 2 + static_cast<std::int64_t>(random() % 3);
    std::int64_t acknowledged = 0;
    std::int64_t report = 0;
    while (acknowledged < rounds_before_kill && read(fds[0], &report, sizeof report) == sizeof report) {
      ASSERT_GT(report, 0) << "the child failed at step " << -report;
      acknowledged = report;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 200'000));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    while (read(fds[0], &report, sizeof report) == sizeof report) {
      ASSERT_GT(report, 0) << "the child failed at step " << -report;
      acknowledged = report;
    }
    close(fds[0]);
    ASSERT_GE(acknowledged, rounds_before_kill);

    // Reopened: the branch verifies, every acknowledged row is there, and the pages
    // read as the writer wrote them (installed whole or fetched again).
    OpenOptions options(dir.path(), kWalProfile);
    const AttachmentOptionsV1 attachment = attachment_options(kWalProfile);
    const SparseOptionsV1 sparse = sparse_options();
    std::uint64_t session = 0;
    ASSERT_THAT(call_sparse_open({SparseForm::plain, &options.record, &attachment, &sparse, nullptr, nullptr,
                                  writer.exchange(), &session}),
                Succeeds());
    EXPECT_GE(query_integer(session, "SELECT count(*) FROM local"), acknowledged);
    EXPECT_EQ(query_integer(session, "SELECT count(*) FROM local WHERE x <= " + std::to_string(acknowledged)),
              acknowledged);
    EXPECT_EQ(query_text(session, kContentDigestSql), expected);
    EXPECT_EQ(query_text(session, "PRAGMA integrity_check"), "ok");
    EXPECT_THAT(close_session(session), Succeeds());
    EXPECT_THAT(release_session(session), Succeeds());
  }
}

}  // namespace
}  // namespace quorvel::session::test

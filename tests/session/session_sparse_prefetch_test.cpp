// Sparse sessions opened with prefetch options: their connections read the pages
// their local branch lacks through a prefetch runtime of their own (a coordinator
// with worker threads), the owner installs what the runtime fetched, and the
// prefetch status export reports the runtime's counters.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "connection_test_support.h"
#include "sparse_session_support.h"

namespace quorvel::session::test {
namespace {

// The places of some status values (PrefetchStatusV1.values).
constexpr std::size_t kDemandAdmitted = 6;
constexpr std::size_t kSpeculativeAdmitted = 9;
constexpr std::size_t kBackgroundAdmitted = 10;

// A sparse session with prefetch options over a directory of its own.
struct PrefetchingReader {
  explicit PrefetchingReader(std::uint32_t profile)
      : options(dir.path(), profile), attachment(attachment_options(profile)), sparse(sparse_options()),
        prefetch(prefetch_options()) {}

  CallOutcome open(std::uint64_t exchange) {
    return call_sparse_open(
        {SparseForm::prefetch, &options.record, &attachment, &sparse, &prefetch, nullptr, exchange, &session});
  }
  CallOutcome close_and_release() {
    CallOutcome closed = close_session(session);
    if (closed.returned != 0) return closed;
    return release_session(session);
  }
  PrefetchStatusV1 status() {
    PrefetchStatusV1 record{};
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_prefetch_status_v1(session, &record, sizeof record, error);
                }),
                Succeeds());
    return record;
  }
  // A further connection with the session's prefetch options.
  std::uint64_t connect() {
    std::uint64_t connection = 0;
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_connect_v1(session, &attachment, &prefetch, &connection, error);
                }),
                Succeeds());
    return connection;
  }

  quorvel::testing::TempDir dir;
  OpenOptions options;
  AttachmentOptionsV1 attachment;
  SparseOptionsV1 sparse;
  PrefetchOptionsV1 prefetch;
  std::uint64_t session = 0;
};

class SparsePrefetchTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SparsePrefetchTest, ASessionWithPrefetchCountsAsTheWriterDoesAndReportsItsStatus) {
  PublishingWriter writer(GetParam());
  writer.insert_page_rows(sparse_test_pages() / 4);
  writer.publish();
  const std::int64_t written = writer.count();

  PrefetchingReader reader(GetParam());
  ASSERT_THAT(reader.open(writer.exchange()), Succeeds());
  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), written);
  const PrefetchStatusV1 status = reader.status();
  EXPECT_EQ(status.struct_size, 192u);
  EXPECT_EQ(status.present, 1u);
  EXPECT_LE(status.state, 8u);
  EXPECT_GT(status.values[0], 0u);  // the concurrency limit
  // The rows came from the bucket through the runtime: as pages the reader asked for,
  // or pages prefetch fetched first (background prefetch can win every page on a
  // slow machine, so no one count alone must be positive).
  EXPECT_GT(status.values[kDemandAdmitted] + status.values[kSpeculativeAdmitted] + status.values[kBackgroundAdmitted],
            0u);
  // The pages it read stay readable, whether installed locally or read again.
  EXPECT_EQ(query_integer(reader.session, "SELECT length(v) FROM t WHERE k = 17"), 60002);
  EXPECT_EQ(query_integer(reader.session, "SELECT count(*) FROM t"), written);
  EXPECT_THAT(reader.close_and_release(), Succeeds());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SparsePrefetchTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

TEST(SparsePrefetchTraceTest, ASecondRunOfAStatementIsPrefetchedAlongItsLearnedTrace) {
  PublishingWriter writer(kWalProfile);
  // Twice the smallest local budget (160 pages).
  writer.insert_page_rows(320);
  writer.publish();
  const std::int64_t written = writer.count();

  PrefetchingReader reader(kWalProfile);
  // Statement prefetch alone, without read-ahead, so every speculative read comes
  // from a learned trace; a local budget below the database keeps the pages of the
  // first run from all staying local.
  reader.prefetch.flags = 1 | 4;  // statement prefetch, the adaptive starting limit given
  reader.prefetch.background_target = 0;
  reader.prefetch.statement_trace_value = 0;
  reader.options.record.local_budget_bytes = reader.options.record.minimum_local_budget_bytes;
  ASSERT_THAT(reader.open(writer.exchange()), Succeeds());

  const std::string statement = "SELECT count(*) FROM t";
  EXPECT_EQ(query_integer(reader.session, statement), written);
  const PrefetchStatusV1 first = reader.status();
  EXPECT_GT(first.values[kDemandAdmitted], 0u);
  EXPECT_EQ(first.values[kSpeculativeAdmitted], 0u);

  EXPECT_EQ(query_integer(reader.session, statement), written);
  const PrefetchStatusV1 second = reader.status();
  EXPECT_GT(second.values[kSpeculativeAdmitted], 0u);
  EXPECT_THAT(reader.close_and_release(), Succeeds());
}

TEST(SparsePrefetchConnectionsTest, SeveralConnectionsOfOneSessionReadAtOnce) {
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(sparse_test_pages() / 4);
  writer.publish();
  const std::int64_t written = writer.count();

  PrefetchingReader reader(kWalProfile);
  ASSERT_THAT(reader.open(writer.exchange()), Succeeds());
  std::vector<std::uint64_t> connections;
  for (int i = 0; i < 3; ++i) connections.push_back(reader.connect());
  std::vector<std::int64_t> counts(connections.size() + 1, -1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < connections.size(); ++i) {
    threads.emplace_back([&, i] { counts[i] = connection_query_integer(connections[i], "SELECT count(*) FROM t"); });
  }
  counts.back() = query_integer(reader.session, "SELECT count(*) FROM t");
  for (std::thread& thread : threads) thread.join();
  for (std::int64_t count : counts) EXPECT_EQ(count, written);
  for (std::uint64_t connection : connections) {
    EXPECT_THAT(close_connection(connection), Succeeds());
    EXPECT_THAT(release_connection(connection), Succeeds());
  }
  EXPECT_THAT(reader.close_and_release(), Succeeds());
}

TEST(SparsePrefetchCloseTest, ClosingWhileBackgroundPrefetchRunsJoinsItsWorkers) {
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(sparse_test_pages() / 4);
  writer.publish();

  PrefetchingReader reader(kWalProfile);
  // Background prefetch of the whole database starts once the first statement ends.
  reader.prefetch.background_target = std::uint64_t{1} << 40;
  ASSERT_THAT(reader.open(writer.exchange()), Succeeds());
  EXPECT_EQ(query_integer(reader.session, "SELECT length(v) FROM t WHERE k = 17"), 60002);
  EXPECT_THAT(reader.close_and_release(), Succeeds());
}

}  // namespace
}  // namespace quorvel::session::test

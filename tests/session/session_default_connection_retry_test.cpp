// The default connection of a sparse session opens on the first statement and reads
// the pages it materializes from the bucket. A read that fails or does not verify
// there leaves nothing half-open: the statement fails with the read's error and the
// next statement opens the connection again, instead of the session refusing every
// statement until it is reopened.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "connection_test_support.h"
#include "sparse_fault_support.h"

namespace quorvel::session::test {
namespace {

// Serves every piece empty (a damaged object) until repaired.
class RepairablePieceBucket final : public testing::ForwardingBucket {
 public:
  explicit RepairablePieceBucket(std::shared_ptr<storage::BucketStorageAdapter> target)
      : ForwardingBucket(std::move(target)) {}

  void damage() { damaged_.store(true); }
  void repair() { damaged_.store(false); }

  base::Result<base::Bytes> get(const values::BucketKey& key) override {
    base::Result<base::Bytes> bytes = ForwardingBucket::get(key);
    if (!bytes || !damaged_.load() || !std::string(key.text()).starts_with("pieces/")) return bytes;
    return base::Bytes{};
  }

 private:
  std::atomic<bool> damaged_{false};
};

TEST(DefaultConnectionRetryTest, ADamagedPieceAtTheFirstOpenLeavesTheNextStatementToOpenAgain) {
  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(4);
  writer.publish();
  auto bucket = std::make_shared<RepairablePieceBucket>(filesystem_bucket(writer.bucket_root()));
  const std::uint64_t exchange = open_wrapped_exchange(writer.bucket_root(), bucket);

  SparseSession reader(kWalProfile, /*host=*/true);
  ASSERT_THAT(reader.open(exchange, /*with_prefetch=*/false), Succeeds());
  bucket->damage();
  const std::string sql = "SELECT count(*) FROM t";
  EXPECT_THAT(run_statement(reader.session, sql),
              FailsWithCode(kIntegrityErrorCode, "invalid piece envelope: missing version"));
  // Still damaged: the same error again, not a refusal to open at all.
  EXPECT_THAT(run_statement(reader.session, sql),
              FailsWithCode(kIntegrityErrorCode, "invalid piece envelope: missing version"));
  bucket->repair();
  EXPECT_EQ(query_integer(reader.session, sql), 4);
  EXPECT_THAT(reader.close_and_release(), Succeeds());
  exchange_abi::test::close_and_release(exchange);
}

}  // namespace
}  // namespace quorvel::session::test

// Analytical readers of a sparse session read the pages its local branch lacks from
// the remote, through remote readers of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "reader_pool_test_support.h"
#include "session/session_open_sparse.h"
#include "session/session_sync_support.h"
#include "support/temp_dir.h"

namespace quorvel::analytics::test {
namespace {

using session::test::execute_ok;

class AnalyticalReaderSparseTest : public SessionTest {};

TEST_P(AnalyticalReaderSparseTest, ReadersOfASparseSessionReadMissingPagesFromTheRemote) {
  // hex doubles the 30,000 zero bytes to 60,000 characters of text per row, so the twelve rows
  // spread over many database pages, and reading them needs far more than the first few.
  execute_ok(session_, "CREATE TABLE t(x INTEGER, pad TEXT)");
  execute_ok(session_,
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 12) "
             "INSERT INTO t(x, pad) SELECT i, hex(zeroblob(30000)) FROM c");
  // The token from the prepare step names what is published, so it is released only once the
  // publish has succeeded.
  const auto prepared = session::test::prepare_sync(session_);
  ASSERT_THAT(prepared.call, session::test::Succeeds());
  session::test::BucketDirectory bucket;
  auto published = session::test::publish(prepared.token, bucket.open());
  ASSERT_TRUE(published.has_value()) << base::to_string(published.error());
  session::test::release_prepared(prepared.token);

  const values::EngineProfile profile =
      wal() ? values::EngineProfile::WalExclusiveV1 : values::EngineProfile::RollbackV1;
  quorvel::testing::TempDir sparse_dir;
  owner::RemoteBinding binding;
  // The request is captured by value and bucket.open() runs once, while the lambda is built, so
  // the callback keeps its own request after the binding is moved into the open call.
  binding.install_remote_base = [remote = session::RemoteBaseRequest{bucket.open(), 4, std::nullopt}](
                                    branch::LocalBranch& branch) {
    return session::session_install_remote_base(branch, remote);
  };
  const std::uint64_t sparse = session::test::open_bound_session(sparse_dir.path(), profile, std::move(binding));
  ASSERT_NE(sparse, 0u);
  {
    // The inner scope drops the pool, and with it this test's hold on the readers, before the
    // session is closed and released.
    AnalyticalReaderPoolRef pool = open_pool(sparse, 2);
    ASSERT_NE(pool, nullptr);
    // Each reader answers a different query: twelve rows, and 1 + 2 + ... + 12 = 78.
    EXPECT_EQ(reader_integer(*pool, 0, "SELECT count(*) FROM t"), 12);
    EXPECT_EQ(reader_integer(*pool, 1, "SELECT sum(x) FROM t"), 78);
  }
  EXPECT_THAT(session::test::close_session(sparse), session::test::Succeeds());
  EXPECT_THAT(session::test::release_session(sparse), session::test::Succeeds());
}

INSTANTIATE_TEST_SUITE_P(Profiles, AnalyticalReaderSparseTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::analytics::test

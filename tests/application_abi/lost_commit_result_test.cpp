// quorvel_transaction_commit_v1 with each allocation of the call failing once: the
// commit either fails with the out-of-memory error before it ran, or succeeds, or
// ran and lost only its answer, and then says that the transaction was committed
// and is not to be run again, and the Transaction counts as committed. After a
// reopen every reported commit's row is there exactly once and no other row is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "application_abi_test_support.h"
#include "quorvel/application_abi_v1.h"
#include "support/allocation_faults.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::lost_commit_result_test {
namespace {

using test::ErrorTexts;
using test::take_error;
using ::quorvel::testing::FailingAllocation;

const ErrorTexts kOutOfMemory{4, "internal_failure", "out of memory in the quorvel Application ABI",
                              "Free memory or make the request smaller, then retry."};
// The answer lost in the Application ABI, or already in the Runtime ABI (whose
// rows could not be registered).
constexpr const char* kCommittedRemediation = "The transaction is committed: do not commit or run it again.";
const ErrorTexts kCommittedResultLost[] = {
    {4, "internal_failure", "transaction was committed but its result could not be returned: out of memory",
     kCommittedRemediation},
    {4, "internal_failure",
     "transaction was committed but its rows could not be returned: out of memory in the quorvel Runtime ABI",
     kCommittedRemediation},
};

bool is_committed_result_lost(const ErrorTexts& texts) {
  return std::find(std::begin(kCommittedResultLost), std::end(kCommittedResultLost), texts) !=
         std::end(kCommittedResultLost);
}

// Whether a failure says that the change was kept all the same (the texts the
// allocation-failure sweep recognises).
bool says_kept(const ErrorTexts& texts) {
  for (const char* kept : {"durable", " was committed", "kept in the open transaction", "executed in the open transaction"})
    if (texts.message.find(kept) != std::string::npos) return true;
  return false;
}

std::uint32_t execute(std::uint64_t database, const std::string& sql, QuorvelErrorV1* error) {
  QuorvelExecuteResultV1 result;
  quorvel_execute_result_init_v1(&result);
  return quorvel_database_execute_v1(database, sql.data(), sql.size(), nullptr, &result, sizeof result, error);
}

std::uint64_t open_database(const std::string& directory) {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  QuorvelErrorV1 error;
  std::uint64_t database = 0;
  const std::uint32_t status =
      quorvel_open_v1(test::bytes_of(directory), directory.size(), 0, &options, &database, &error);
  EXPECT_EQ(status, 0u) << take_error(error);
  return database;
}

void close_database(std::uint64_t database) {
  QuorvelErrorV1 error;
  EXPECT_EQ(quorvel_database_close_v1(database, &error), 0u);
  EXPECT_EQ(quorvel_database_release_v1(database, &error), 0u);
}

// The integers of t in order.
std::vector<std::int64_t> read_rows(std::uint64_t database) {
  const std::string sql = "SELECT x FROM t ORDER BY x";
  QuorvelErrorV1 error;
  std::uint64_t rows = 0;
  std::vector<std::int64_t> values;
  if (quorvel_database_query_v1(database, sql.data(), sql.size(), nullptr, &rows, &error) != 0) {
    ADD_FAILURE() << "query: " << take_error(error);
    return values;
  }
  std::uint64_t count = 0;
  EXPECT_EQ(quorvel_rows_row_count_v1(rows, &count, &error), 0u);
  for (std::uint64_t row = 0; row < count; ++row) {
    QuorvelValueV1 value;
    quorvel_value_init_v1(&value);
    EXPECT_EQ(quorvel_rows_value_v1(rows, row, 0, &value, sizeof value, &error), 0u);
    values.push_back(value.integer_value);
  }
  EXPECT_EQ(quorvel_rows_release_v1(rows, &error), 0u);
  return values;
}

// A Transaction holding the insert of `value`, on the Database itself or on a
// Connection of it.
std::uint64_t transaction_inserting(std::uint64_t database, std::uint64_t connection, std::int64_t value) {
  QuorvelErrorV1 error;
  std::uint64_t transaction = 0;
  const std::uint32_t begun =
      connection != 0
          ? quorvel_connection_transaction_begin_v1(connection, QUORVEL_TRANSACTION_IMMEDIATE_V1, &transaction, &error)
          : quorvel_database_transaction_begin_v1(database, QUORVEL_TRANSACTION_IMMEDIATE_V1, &transaction, &error);
  if (begun != 0) {
    ADD_FAILURE() << "begin: " << take_error(error);
    return 0;
  }
  const std::string sql = "INSERT INTO t VALUES (" + std::to_string(value) + ")";
  QuorvelExecuteResultV1 result;
  quorvel_execute_result_init_v1(&result);
  const std::uint32_t status =
      quorvel_transaction_execute_v1(transaction, sql.data(), sql.size(), nullptr, &result, sizeof result, &error);
  EXPECT_EQ(status, 0u) << (status != 0 ? take_error(error) : ErrorTexts{});
  return transaction;
}

class LostCommitResult : public ::testing::TestWithParam<bool> {};

TEST_P(LostCommitResult, NamesTheTransactionWhichCountsAsCommittedAndIsThereOnce) {
  if (!::quorvel::testing::allocation_faults_available()) {
    GTEST_SKIP() << "the failing-allocation sweep needs the test allocator, which sanitizer builds replace";
  }
  const bool on_connection = GetParam();
  ::quorvel::testing::TempDir dir;
  const std::string directory = dir.path() + "/db";
  std::uint64_t database = open_database(directory);
  ASSERT_NE(database, 0u);
  QuorvelErrorV1 error;
  // No key: a commit run twice would show as a row there twice.
  ASSERT_EQ(execute(database, "CREATE TABLE t(x INTEGER)", &error), 0u);
  std::uint64_t connection = 0;
  if (on_connection) {
    ASSERT_EQ(quorvel_database_connect_v1(database, nullptr, &connection, &error), 0u);
  }

  std::vector<std::int64_t> committed;
  int lost = 0;
  for (std::uint64_t n = 1;; ++n) {
    const auto value = static_cast<std::int64_t>(n);
    const std::uint64_t transaction = transaction_inserting(database, connection, value);
    ASSERT_NE(transaction, 0u);
    std::uint32_t status = 0;
    bool fired = false;
    {
      FailingAllocation fault(n);
      status = quorvel_transaction_commit_v1(transaction, &error);
      fired = fault.fired();
      fault.disarm();
    }
    if (status == 0) {
      committed.push_back(value);
    } else {
      const ErrorTexts failed = take_error(error);
      if (says_kept(failed)) {
        ++lost;
        committed.push_back(value);
        EXPECT_TRUE(is_committed_result_lost(failed)) << "allocation " << n << ": " << failed;
        // Committed: a second commit does no work, a rollback is refused.
        EXPECT_EQ(quorvel_transaction_commit_v1(transaction, &error), 0u) << "allocation " << n;
        ASSERT_NE(quorvel_transaction_rollback_v1(transaction, &error), 0u) << "allocation " << n;
        EXPECT_EQ(take_error(error).message, "transaction was already committed") << "allocation " << n;
      } else {
        EXPECT_EQ(failed, kOutOfMemory) << "allocation " << n;
      }
    }
    EXPECT_EQ(quorvel_transaction_release_v1(transaction, &error), 0u) << "allocation " << n;
    if (!fired) break;
  }
  EXPECT_GT(lost, 0) << "no allocation failed after the commit ran";

  if (connection != 0) {
    EXPECT_EQ(quorvel_connection_close_v1(connection, &error), 0u);
    EXPECT_EQ(quorvel_connection_release_v1(connection, &error), 0u);
  }
  close_database(database);
  database = open_database(directory);
  ASSERT_NE(database, 0u);
  std::sort(committed.begin(), committed.end());
  EXPECT_EQ(read_rows(database), committed);
  close_database(database);
}

INSTANTIATE_TEST_SUITE_P(Owners, LostCommitResult, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OnConnection" : "OnDatabase");
                         });

}  // namespace
}  // namespace quorvel::application_abi::lost_commit_result_test

// What a Database needs from the process beyond its own memory, each checked
// through the Application ABI:
//  - OpenSSL without memory: an INSERT still commits its pages under their true
//    names (the digests ask OpenSSL for nothing), a sync that must seal pieces
//    reports out of memory and publishes nothing, and the Database reopens with
//    every acknowledged row and then syncs them all;
//  - no thread, the caller's or the library's own, registers a thread-exit
//    destructor (the C runtime aborts the process when it has no memory for one).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/application_abi_v1.h"
#include "support/child_process.h"
#include "support/openssl_allocation_faults.h"
#include "support/temp_dir.h"
#include "support/thread_exit_registrations.h"

namespace quorvel::application_abi::process_resources_test {
namespace {

std::string buffer_text(const QuorvelBuffer& buffer) {
  if (buffer.length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// The code and message of an error record, which is released.
std::string take_error(QuorvelErrorV1& error) {
  std::string text = buffer_text(error.code) + ": " + buffer_text(error.message);
  (void)quorvel_error_release_v1(&error);
  return text;
}

// A Database on a directory Remote, through the Application ABI. Every call
// records what failed in `failures`; nothing throws.
struct Client {
  std::string directory, bucket;
  std::uint64_t remote = 0;
  std::uint64_t database = 0;
  std::string failures;

  bool ok(std::uint32_t status, QuorvelErrorV1& error, const std::string& what) {
    if (status == 0) return true;
    failures += what + " failed: " + take_error(error) + "\n";
    return false;
  }

  bool open() {
    QuorvelErrorV1 error;
    if (!ok(quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), nullptr, &remote, &error), error,
            "remote"))
      return false;
    QuorvelOpenOptionsV1 options;
    quorvel_open_options_init_v1(&options);
    options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
    options.flags = QUORVEL_OPEN_ENCRYPTION_KEY_V1;
    for (std::size_t i = 0; i < sizeof options.encryption_key; ++i)
      options.encryption_key[i] = static_cast<std::uint8_t>(i + 1);
    return ok(quorvel_open_v1(reinterpret_cast<const std::uint8_t*>(directory.data()), directory.size(), remote,
                              &options, &database, &error),
              error, "open");
  }

  std::uint32_t execute_status(const std::string& sql, QuorvelErrorV1& error) {
    QuorvelExecuteResultV1 result;
    quorvel_execute_result_init_v1(&result);
    return quorvel_database_execute_v1(database, sql.data(), sql.size(), nullptr, &result, sizeof result, &error);
  }

  bool execute(const std::string& sql) {
    QuorvelErrorV1 error;
    return ok(execute_status(sql, error), error, sql);
  }

  // The sync's failure as "code: message", or empty when it published or had
  // nothing to publish.
  std::string sync_failure() {
    QuorvelSyncResultV1 result;
    quorvel_sync_result_init_v1(&result);
    QuorvelErrorV1 error;
    if (quorvel_database_sync_v1(database, &result, sizeof result, &error) != 0) return take_error(error);
    std::string failure;
    if (result.outcome == QUORVEL_SYNC_FAILED_V1) {
      failure = take_error(result.error);
    } else if (result.outcome != QUORVEL_SYNC_PUBLISHED_V1 && result.outcome != QUORVEL_SYNC_UNCHANGED_V1) {
      failure = "outcome " + std::to_string(result.outcome);
    }
    (void)quorvel_sync_result_release_v1(&result);
    return failure;
  }

  std::optional<std::vector<std::int64_t>> rows() {
    const std::string sql = "SELECT x FROM t ORDER BY x";
    QuorvelErrorV1 error;
    std::uint64_t rows = 0;
    if (!ok(quorvel_database_query_v1(database, sql.data(), sql.size(), nullptr, &rows, &error), error, "query"))
      return std::nullopt;
    std::uint64_t count = 0;
    std::vector<std::int64_t> values;
    bool read = ok(quorvel_rows_row_count_v1(rows, &count, &error), error, "row count");
    for (std::uint64_t row = 0; read && row < count; ++row) {
      QuorvelValueV1 value;
      quorvel_value_init_v1(&value);
      read = ok(quorvel_rows_value_v1(rows, row, 0, &value, sizeof value, &error), error, "row value");
      if (read) values.push_back(value.integer_value);
    }
    (void)ok(quorvel_rows_release_v1(rows, &error), error, "rows release");
    if (!read) return std::nullopt;
    return values;
  }

  void close() {
    QuorvelErrorV1 error;
    if (database != 0) {
      (void)ok(quorvel_database_close_v1(database, &error), error, "close");
      (void)ok(quorvel_database_release_v1(database, &error), error, "release");
      database = 0;
    }
    if (remote != 0) {
      (void)ok(quorvel_remote_close_v1(remote, &error), error, "remote close");
      (void)ok(quorvel_remote_release_v1(remote, &error), error, "remote release");
      remote = 0;
    }
  }
};

std::string describe(const std::optional<std::vector<std::int64_t>>& rows) {
  if (!rows) return "no rows";
  std::string text;
  for (std::int64_t value : *rows) text += std::to_string(value) + " ";
  return text;
}

TEST(ProcessResourcesTest, OpenSslWithoutMemoryLosesNoCommitAndPublishesNothingWrong) {
  if (!testing::openssl_allocation_faults_available()) GTEST_SKIP() << "OpenSSL was used before the test could fail it";
  ::quorvel::testing::TempDir dir;
  const std::string found = testing::run_in_child([&]() -> std::string {
    Client client{dir.path() + "/db", dir.path() + "/bucket"};
    if (!client.open() || !client.execute("CREATE TABLE t(x INTEGER PRIMARY KEY)") ||
        !client.execute("INSERT INTO t VALUES (1)"))
      return client.failures;
    if (const std::string failure = client.sync_failure(); !failure.empty()) return "first sync: " + failure;
    std::string findings;
    {
      testing::FailingOpenSslAllocations fault;
      // The commit names its pages by their digests, which need nothing of OpenSSL.
      if (!client.execute("INSERT INTO t VALUES (2)")) findings += "the insert without OpenSSL memory failed\n";
      // Publishing seals the new pages, which needs OpenSSL's cipher contexts.
      const std::string failure = client.sync_failure();
      if (failure != "internal_failure: out of memory in the quorvel Application ABI")
        findings += "the sync without OpenSSL memory reported \"" + failure + "\"\n";
      if (fault.refused() == 0) findings += "nothing asked OpenSSL for memory\n";
    }
    client.close();
    if (!client.open()) return findings + client.failures;
    const auto reopened = client.rows();
    if (describe(reopened) != "1 2 ") findings += "the reopened Database holds " + describe(reopened) + "\n";
    if (const std::string failure = client.sync_failure(); !failure.empty())
      findings += "the sync after the fault: " + failure + "\n";
    client.close();
    // A fresh Database on the same Remote reads what was published.
    Client fresh{dir.path() + "/fresh", dir.path() + "/bucket"};
    if (fresh.open()) {
      const auto pulled = fresh.rows();
      if (describe(pulled) != "1 2 ") findings += "a fresh Database reads " + describe(pulled) + "\n";
    }
    fresh.close();
    return findings + client.failures + fresh.failures;
  });
  EXPECT_EQ(found, "");
}

TEST(ProcessResourcesTest, NoThreadRegistersAThreadExitDestructor) {
  ::quorvel::testing::TempDir dir;
  const std::uint64_t before = testing::all_thread_exit_registrations();
  std::string failures;
  std::uint64_t caller_registrations = 1;
  std::optional<std::vector<std::int64_t>> rows;
  // A caller thread of its own, so that nothing an earlier test did on this one
  // counts.
  std::thread caller([&] {
    Client client{dir.path() + "/db", dir.path() + "/bucket"};
    if (client.open() && client.execute("CREATE TABLE t(x INTEGER PRIMARY KEY)") &&
        client.execute("INSERT INTO t VALUES (1)")) {
      if (const std::string failure = client.sync_failure(); !failure.empty()) client.failures += failure + "\n";
      rows = client.rows();
    }
    client.close();
    failures = client.failures;
    caller_registrations = testing::this_thread_exit_registrations();
  });
  caller.join();
  EXPECT_EQ(failures, "");
  EXPECT_EQ(describe(rows), "1 ");
  EXPECT_EQ(caller_registrations, 0u);
  EXPECT_EQ(testing::all_thread_exit_registrations() - before, 0u);
}

}  // namespace
}  // namespace quorvel::application_abi::process_resources_test

// Bad input and failures that must do no lasting harm through the Application ABI:
// a poisoned Database still closes, releases and gives its directory back; an
// allocation failure says so; a failed open takes back the identity file it wrote;
// paths with a NUL byte touch nothing; an error never echoes a caller's
// multi-megabyte input in full; a file-system failure names its path and operation;
// and a sync observer that calls its own Database while another thread closes it
// gets a clear error instead of a deadlock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "application_abi/registries.h"
#include "application_abi_test_support.h"
#include "base/sync_point.h"
#include "sdk/auto_sync_driver.h"
#include "connection_exports_test_support.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace quorvel::application_abi::lasting_harm_test {
namespace {

using test::ErrorTexts;

const std::uint8_t* bytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

QuorvelOpenOptionsV1 manual_options(const char* client_id = nullptr) {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  if (client_id != nullptr) {
    options.flags |= QUORVEL_OPEN_CLIENT_ID_V1;
    options.client_id = reinterpret_cast<const std::uint8_t*>(client_id);
    options.client_id_length = std::strlen(client_id);
  }
  return options;
}

// Opens a local Database; 0 on failure, with the error left in `error`.
std::uint64_t open_local(const std::string& path, const QuorvelOpenOptionsV1& options, QuorvelErrorV1& error) {
  std::uint64_t database = 0;
  if (quorvel_open_v1(bytes(path), path.size(), 0, &options, &database, &error) != 0) return 0;
  return database;
}

void close_and_release(std::uint64_t database) {
  QuorvelErrorV1 error;
  ASSERT_EQ(quorvel_database_close_v1(database, &error), 0u) << test::take_error(error);
  ASSERT_EQ(quorvel_database_release_v1(database, &error), 0u) << test::take_error(error);
}

std::uint32_t execute(std::uint64_t database, const std::string& sql, QuorvelErrorV1& error) {
  QuorvelExecuteResultV1 result;
  quorvel_execute_result_init_v1(&result);
  return quorvel_database_execute_v1(database, sql.data(), sql.size(), nullptr, &result, sizeof result, &error);
}

// A Database whose entry lock a panic poisoned answers every operation with the
// poisoning, but still closes and releases, and its directory opens again.
TEST(LastingHarm, APoisonedDatabaseStillClosesReleasesAndGivesItsDirectoryBack) {
  ::quorvel::testing::TempDir dir;
  const std::string path = dir.file("db");
  QuorvelErrorV1 error;
  const std::uint64_t database = open_local(path, manual_options(), error);
  ASSERT_NE(database, 0u) << test::take_error(error);
  ASSERT_EQ(execute(database, "CREATE TABLE t(x)", error), 0u) << test::take_error(error);

  auto entry = database_registry_lookup(database);
  ASSERT_TRUE(entry.has_value());
  conn_tx_test::poison_entry(*entry);
  ASSERT_EQ(execute(database, "INSERT INTO t VALUES (1)", error), 1u);
  EXPECT_EQ(test::take_error(error), test::internal_failure_texts("database lock is poisoned"));

  EXPECT_EQ(quorvel_database_close_v1(database, &error), 0u) << test::take_error(error);
  EXPECT_EQ(quorvel_database_release_v1(database, &error), 0u) << test::take_error(error);

  const std::uint64_t again = open_local(path, manual_options(), error);
  ASSERT_NE(again, 0u) << test::take_error(error);
  EXPECT_EQ(execute(again, "INSERT INTO t VALUES (2)", error), 0u) << test::take_error(error);
  close_and_release(again);
}

// rows of t on `database`, or -1 when the query fails.
std::int64_t count_rows(std::uint64_t database) {
  QuorvelErrorV1 error;
  const std::string sql = "SELECT count(*) FROM t";
  std::uint64_t rows = 0;
  if (quorvel_database_query_v1(database, sql.data(), sql.size(), nullptr, &rows, &error) != 0) return -1;
  std::int64_t count = -1;
  QuorvelValueV1 value;
  if (quorvel_rows_value_v1(rows, 0, 0, &value, sizeof value, &error) == 0) count = value.integer_value;
  (void)quorvel_rows_release_v1(rows, &error);
  return count;
}

// A Database whose owner a panic ended (a failure the owner cannot undo, here a job
// that throws on the database owner, or on the owner of the Database's connection)
// still lets go of its directory: close reports the panic, release succeeds, and the
// same process opens the directory again with every row whose commit was reported.
TEST(LastingHarm, ADatabaseWhoseOwnerPanickedClosesReleasesAndReopensInProcess) {
  struct Case {
    const char* owner;
    const char* job;
  };
  const Case cases[] = {
      {"database owner", "LocalOwnerBranchRunner::job"},
      {"connection owner", "owner_statement_execute:job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    ::quorvel::testing::TempDir dir;
    const std::string path = dir.file("db");
    QuorvelErrorV1 error;
    const std::uint64_t database = open_local(path, manual_options(), error);
    ASSERT_NE(database, 0u) << test::take_error(error);
    ASSERT_EQ(execute(database, "CREATE TABLE t(x)", error), 0u) << test::take_error(error);
    ASSERT_EQ(execute(database, "INSERT INTO t VALUES (1)", error), 0u) << test::take_error(error);

    base::SyncPoints& points = base::SyncPoints::instance();
    auto armed = std::make_shared<std::atomic<bool>>(true);
    points.set_callback(c.job, [armed] {
      if (armed->exchange(false)) throw std::runtime_error("injected");
    });
    points.enable();
    const std::uint32_t inserted = execute(database, "INSERT INTO t VALUES (2)", error);
    points.reset();
    ASSERT_FALSE(armed->load());
    EXPECT_EQ(inserted, 1u);
    EXPECT_EQ(test::take_error(error), test::internal_failure_texts("local owner operation panicked"));

    EXPECT_EQ(quorvel_database_close_v1(database, &error), 1u);
    EXPECT_EQ(test::take_error(error), test::internal_failure_texts("local owner terminated after an internal panic"));
    EXPECT_EQ(quorvel_database_release_v1(database, &error), 0u) << test::take_error(error);

    const std::uint64_t again = open_local(path, manual_options(), error);
    ASSERT_NE(again, 0u) << test::take_error(error);
    EXPECT_EQ(count_rows(again), 1);
    EXPECT_EQ(execute(again, "INSERT INTO t VALUES (3)", error), 0u) << test::take_error(error);
    EXPECT_EQ(count_rows(again), 2);
    close_and_release(again);
  }
}

// An allocation that fails inside a call is reported as running out of memory,
// not as a panic.
TEST(LastingHarm, AnAllocationFailureSaysItRanOutOfMemory) {
  ::quorvel::testing::TempDir dir;
  const std::string path = dir.file("db");
  base::SyncPoints& points = base::SyncPoints::instance();
  points.set_callback("open_database:identity-resolved", [] { throw std::bad_alloc(); });
  points.enable();
  QuorvelErrorV1 error;
  const QuorvelOpenOptionsV1 options = manual_options();
  std::uint64_t database = 5;
  const std::uint32_t result = quorvel_open_v1(bytes(path), path.size(), 0, &options, &database, &error);
  points.reset();
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(database, 0u);
  EXPECT_EQ(test::take_error(error), (ErrorTexts{4, "internal_failure", "out of memory in the quorvel Application ABI",
                                                 "Free memory or make the request smaller, then retry."}));
}

// A directory whose local branch exists but whose identity file is gone (as a
// Runtime ABI host leaves it): an open with another identity fails, and must not
// leave its identity behind to refuse the directory's real one afterwards.
TEST(LastingHarm, AFailedOpenTakesBackTheIdentityFileItWrote) {
  ::quorvel::testing::TempDir dir;
  const std::string path = dir.file("db");
  const std::string identity_file = path + "/.quorvel-client-id";
  QuorvelErrorV1 error;
  {
    const std::uint64_t database = open_local(path, manual_options("alpha"), error);
    ASSERT_NE(database, 0u) << test::take_error(error);
    ASSERT_EQ(execute(database, "CREATE TABLE t(x)", error), 0u) << test::take_error(error);
    close_and_release(database);
  }
  ASSERT_TRUE(std::filesystem::remove(identity_file));

  for (const char* other : {"beta", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(other == nullptr ? "generated identity" : other);
    EXPECT_EQ(open_local(path, manual_options(other), error), 0u);
    const ErrorTexts failed = test::take_error(error);
    EXPECT_EQ(failed.code, "invalid_state") << failed;
    EXPECT_FALSE(std::filesystem::exists(identity_file));
  }

  const std::uint64_t database = open_local(path, manual_options("alpha"), error);
  ASSERT_NE(database, 0u) << test::take_error(error);
  EXPECT_EQ(execute(database, "INSERT INTO t VALUES (1)", error), 0u) << test::take_error(error);
  close_and_release(database);
  EXPECT_TRUE(std::filesystem::exists(identity_file));
}

// A NUL byte inside a path is refused before the file system is touched: the path
// it would have been cut to is never created.
TEST(LastingHarm, PathsWithANulByteCreateNothing) {
  ::quorvel::testing::TempDir dir;
  const std::string database_path = dir.file("nul") + std::string("\0junk", 5);
  const std::string bucket_path = dir.file("bucketnul") + std::string("\0x", 2);
  QuorvelErrorV1 error;
  std::uint64_t handle = 5;
  EXPECT_EQ(quorvel_open_v1(bytes(database_path), database_path.size(), 0, nullptr, &handle, &error), 1u);
  EXPECT_EQ(test::take_error(error),
            test::invalid_argument_texts("database path contains a NUL byte", "Remove the NUL byte and retry."));
  EXPECT_EQ(quorvel_remote_from_directory_v1(bucket_path.data(), bucket_path.size(), nullptr, &handle, &error), 1u);
  EXPECT_EQ(test::take_error(error), test::invalid_argument_texts("remote directory path contains a NUL byte",
                                                                  "Remove the NUL byte and retry."));
  EXPECT_FALSE(std::filesystem::exists(dir.file("nul")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("bucketnul")));
}

// A database or bucket path below a regular file: the failure names what was done
// on which path, and is the caller's to correct, never a retryable one.
TEST(LastingHarm, AFileSystemFailureNamesItsOperationAndPath) {
  ::quorvel::testing::TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  const std::string path = dir.file("plain") + "/db";
  QuorvelErrorV1 error;
  EXPECT_EQ(open_local(path, manual_options(), error), 0u);
  EXPECT_EQ(test::take_error(error),
            test::invalid_argument_texts("create database directory " + path + ": Not a directory",
                                         "Use a writable local database path and retry."));
  const std::string bucket = dir.file("plain") + "/bucket";
  std::uint64_t remote = 5;
  EXPECT_EQ(quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), nullptr, &remote, &error), 1u);
  EXPECT_EQ(test::take_error(error),
            test::invalid_argument_texts("bucket directory path is not a directory: " + bucket + ": Not a directory",
                                         "Correct the argument and retry."));
}

// Control characters that SQL text, SQLite's messages or a path carry into an error
// are escaped in the record, so printing it cannot move a terminal's cursor, clear
// its screen or split a log line; UTF-8 text stays as it is.
TEST(LastingHarm, AnErrorEscapesTheControlCharactersItQuotes) {
  ::quorvel::testing::TempDir dir;
  QuorvelErrorV1 error;
  const std::uint64_t database = open_local(dir.file("db"), manual_options(), error);
  ASSERT_NE(database, 0u) << test::take_error(error);
  struct Case {
    std::string sql;
    std::string message;
  };
  const std::string prefix = "prepare SQLite statement failed with SQLite code 1: ";
  const std::vector<Case> cases = {
      {"SELECT * FROM \"\x1b[2J\x1b[H\a\"", prefix + "no such table: \\u{1b}[2J\\u{1b}[H\\u{7}"},
      {"SELECT * FROM \"t\r\nx\x7f\"", prefix + "no such table: t\\r\\nx\\u{7f}"},
      {"SELECT * FROM \"caf\u00e9\tb\\\"", prefix + "no such table: caf\u00e9\\tb\\"},
  };
  for (const Case& c : cases) {
    std::uint64_t rows = 0;
    ASSERT_EQ(quorvel_database_query_v1(database, c.sql.data(), c.sql.size(), nullptr, &rows, &error), 1u) << c.sql;
    const ErrorTexts failed = test::take_error(error);
    EXPECT_EQ(failed.code, "sqlite_error");
    EXPECT_EQ(failed.message, c.message);
  }
  close_and_release(database);

  std::ofstream(dir.file("plain")) << "x";
  const std::string path = dir.file("plain") + "/d\x1b]0;title\x07" "b\n";
  EXPECT_EQ(open_local(path, manual_options(), error), 0u);
  EXPECT_EQ(test::take_error(error),
            test::invalid_argument_texts(
                "create database directory " + dir.file("plain") + "/d\\u{1b}]0;title\\u{7}b\\n: Not a directory",
                "Use a writable local database path and retry."));
}

// SQLite's error quotes the five-megabyte table name; the record carries its
// first kilobyte and the length of what was cut.
TEST(LastingHarm, AnErrorNeverEchoesAMultiMegabyteInputInFull) {
  ::quorvel::testing::TempDir dir;
  QuorvelErrorV1 error;
  const std::uint64_t database = open_local(dir.file("db"), manual_options(), error);
  ASSERT_NE(database, 0u) << test::take_error(error);
  const std::string name(5u << 20, 'n');
  const std::string sql = "SELECT * FROM " + name;
  std::uint64_t rows = 0;
  ASSERT_EQ(quorvel_database_query_v1(database, sql.data(), sql.size(), nullptr, &rows, &error), 1u);
  const ErrorTexts failed = test::take_error(error);
  EXPECT_EQ(failed.code, "sqlite_error");
  const std::string full = "prepare SQLite statement failed with SQLite code 1: no such table: " + name;
  EXPECT_EQ(failed.message, full.substr(0, 1024) + "... (message of " + std::to_string(full.size()) + " bytes cut)");
  close_and_release(database);
}

// ---- A sync observer that calls its own Database while it closes ----

struct ObserverCalls {
  std::uint64_t database = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;      // the closing thread reached the close's join
  bool called = false;       // the observer made its calls
  ErrorTexts status_error;   // what the status call answered during the close
  ErrorTexts policy_error;   // what set_sync_policy answered during the close
  std::uint32_t status_result = 9;
  std::uint32_t policy_result = 9;
};

void observe(void* user_data, QuorvelSyncResultV1) {
  auto* calls = static_cast<ObserverCalls*>(user_data);
  {
    std::unique_lock lock(calls->mutex);
    if (calls->called) return;
    // Waits for the close to be under way (bounded: without the close's marker
    // the observer calls anyway, which is where a close that joins the driver
    // while holding the entry lock deadlocks).
    calls->changed.wait_for(lock, std::chrono::seconds(2), [&] { return calls->closing; });
  }
  QuorvelErrorV1 error;
  QuorvelDatabaseStatusV1 status;
  quorvel_database_status_init_v1(&status);
  const std::uint32_t status_result = quorvel_database_status_v1(calls->database, &status, sizeof status, &error);
  const ErrorTexts status_error = status_result != 0 ? test::take_error(error) : ErrorTexts{};
  QuorvelSyncPolicyV1 policy;
  quorvel_sync_policy_init_v1(&policy);
  const std::uint32_t policy_result =
      quorvel_database_set_sync_policy_v1(calls->database, &policy, &status, sizeof status, &error);
  const ErrorTexts policy_error = policy_result != 0 ? test::take_error(error) : ErrorTexts{};
  std::lock_guard lock(calls->mutex);
  calls->status_result = status_result;
  calls->status_error = status_error;
  calls->policy_result = policy_result;
  calls->policy_error = policy_error;
  calls->called = true;
  calls->changed.notify_all();
}

TEST(LastingHarm, AnObserverCallingItsDatabaseDuringCloseGetsAnErrorInsteadOfADeadlock) {
  ::quorvel::testing::Watchdog watchdog(std::chrono::seconds(60), "a close racing its own sync observer");
  ::quorvel::testing::TempDir dir;
  const std::string bucket = dir.file("bucket");
  const std::string path = dir.file("db");
  QuorvelErrorV1 error;
  std::uint64_t remote = 0;
  ASSERT_EQ(quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), nullptr, &remote, &error), 0u)
      << test::take_error(error);

  ObserverCalls calls;
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.outbound_debounce_ms = 1;
  options.sync_policy.active_pull_interval_ms = 1;
  options.sync_policy.idle_pull_interval_ms = 1;
  options.sync_observer = observe;
  options.observer_user_data = &calls;
  std::uint64_t database = 0;
  // The observer may fire before the handle is known: it waits for the close first.
  ASSERT_EQ(quorvel_open_v1(bytes(path), path.size(), remote, &options, &database, &error), 0u)
      << test::take_error(error);
  {
    std::lock_guard lock(calls.mutex);
    calls.database = database;
  }

  base::SyncPoints& points = base::SyncPoints::instance();
  // The close, once it let go of the entry lock and before it joins the driver,
  // lets the observer make its calls.
  points.set_callback("application_abi:database-close-unlocked", [&] {
    std::unique_lock lock(calls.mutex);
    calls.closing = true;
    calls.changed.notify_all();
    calls.changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls.called; });
  });
  points.enable();
  const std::uint32_t closed = quorvel_database_close_v1(database, &error);
  points.reset();
  ASSERT_EQ(closed, 0u) << test::take_error(error);
  {
    std::lock_guard lock(calls.mutex);
    ASSERT_TRUE(calls.called) << "the observer never ran during the close";
    const ErrorTexts closing{1, "database_closed", "database is closing", "Open the database again before using it."};
    EXPECT_EQ(calls.status_result, 1u);
    EXPECT_EQ(calls.status_error, closing);
    EXPECT_EQ(calls.policy_result, 1u);
    EXPECT_EQ(calls.policy_error, closing);
  }
  ASSERT_EQ(quorvel_database_release_v1(database, &error), 0u) << test::take_error(error);
  ASSERT_EQ(quorvel_remote_close_v1(remote, &error), 0u) << test::take_error(error);
  ASSERT_EQ(quorvel_remote_release_v1(remote, &error), 0u) << test::take_error(error);
}

// The driver a Database runs for its automatic sync is its own: the driver exports
// do not reach it by any handle, since the application never received one, and the
// Database's sync goes on and its close succeeds whatever was tried on them.
TEST(LastingHarm, TheDriverExportsNeverReachADatabasesOwnDriver) {
  ::quorvel::testing::TempDir dir;
  const std::string bucket = dir.file("bucket");
  const std::string path = dir.file("db");
  QuorvelErrorV1 error;
  std::uint64_t remote = 0;
  ASSERT_EQ(quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), nullptr, &remote, &error), 0u)
      << test::take_error(error);
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  ASSERT_EQ(options.sync_policy.mode, QUORVEL_SYNC_AUTOMATIC_V1);
  const std::uint64_t first = sdk::auto_sync_driver_handle_counter_for_testing();
  std::uint64_t database = 0;
  ASSERT_EQ(quorvel_open_v1(bytes(path), path.size(), remote, &options, &database, &error), 0u)
      << test::take_error(error);
  const std::uint64_t next = sdk::auto_sync_driver_handle_counter_for_testing();
  ASSERT_GT(next, first) << "the Database started no driver";

  using DriverCall = std::uint32_t (*)(std::uint64_t, ErrorV1*);
  const std::vector<std::pair<const char*, DriverCall>> calls = {
      {"pause", quorvel_auto_sync_driver_pause_v1},   {"resume", quorvel_auto_sync_driver_resume_v1},
      {"wake", quorvel_auto_sync_driver_wake_v1},     {"stop", quorvel_auto_sync_driver_stop_v1},
      {"release", quorvel_auto_sync_driver_release_v1},
  };
  for (std::uint64_t handle = 1; handle < next; ++handle) {
    for (const auto& [name, call] : calls) {
      ErrorV1 runtime_error;
      quorvel_runtime_error_init_v1(&runtime_error);
      EXPECT_EQ(call(handle, &runtime_error), 18u) << name << " " << handle;
      const std::string message(reinterpret_cast<const char*>(runtime_error.message.data),
                                runtime_error.message.length);
      EXPECT_EQ(message, "automatic-sync driver handle is invalid or released") << name << " " << handle;
      if (runtime_error.message.token != 0) (void)quorvel_runtime_buffer_release_v1(runtime_error.message.token, nullptr);
    }
    QuorvelAutoSyncDriverStatusV1 status;
    quorvel_auto_sync_driver_status_init_v1(&status);
    ErrorV1 runtime_error;
    quorvel_runtime_error_init_v1(&runtime_error);
    EXPECT_EQ(quorvel_auto_sync_driver_status_v1(handle, &status, sizeof status, &runtime_error), 18u) << handle;
    if (runtime_error.message.token != 0) (void)quorvel_runtime_buffer_release_v1(runtime_error.message.token, nullptr);
  }

  ASSERT_EQ(execute(database, "CREATE TABLE t(x)", error), 0u) << test::take_error(error);
  QuorvelDatabaseStatusV1 status;
  quorvel_database_status_init_v1(&status);
  ASSERT_EQ(quorvel_database_status_v1(database, &status, sizeof status, &error), 0u) << test::take_error(error);
  // Still driven: a driver stopped behind the Database's back would show as failed.
  EXPECT_NE(status.sync_state, QUORVEL_SYNC_STATE_FAILED_V1);
  EXPECT_NE(status.sync_state, QUORVEL_SYNC_STATE_MANUAL_V1);
  close_and_release(database);
  ASSERT_EQ(quorvel_remote_close_v1(remote, &error), 0u) << test::take_error(error);
  ASSERT_EQ(quorvel_remote_release_v1(remote, &error), 0u) << test::take_error(error);
}

}  // namespace
}  // namespace quorvel::application_abi::lasting_harm_test

// Helpers of the Database, Remote and Snapshot export tests: calls through the
// exported functions that expect success or one exact failure, and a set of
// objects (Remotes on bucket directories, Databases, Snapshots) opened through the
// open exports and closed and released again when the test ends, whatever it did.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "application_abi_test_support.h"
#include "quorvel/application_abi_v1.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::object_test {

using test::ErrorTexts;
using test::internal_failure_texts;
using test::invalid_argument_texts;
using test::invalid_state_texts;

using Revision = std::array<std::uint8_t, 32>;
using Call = std::function<std::uint32_t(QuorvelErrorV1*)>;

using test::kLiveHandle;

// Runs the call with a fresh error record; true when it returned 0 and left the
// record reset. A failure is reported with its texts.
inline bool succeeds(const Call& call) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  const std::uint32_t result = call(&error);
  if (result == 0 && test::is_reset(error)) return true;
  ADD_FAILURE() << "call returned " << result << " with " << ::testing::PrintToString(test::take_error(error));
  return false;
}

// Runs the call with a fresh error record, expects 1, and answers the failure's
// texts (the record's buffers are given back).
inline ErrorTexts failure_of(const Call& call) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  EXPECT_EQ(call(&error), 1u);
  return test::take_error(error);
}

// QV_EXPECT_OK(quorvel_x_v1(..., error)); QV_EXPECT_FAILS(texts, quorvel_x_v1(..., error));
#define QV_EXPECT_OK(...) \
  EXPECT_TRUE(::quorvel::application_abi::object_test::succeeds([&](QuorvelErrorV1* error) { return __VA_ARGS__; }))
#define QV_ASSERT_OK(...) \
  ASSERT_TRUE(::quorvel::application_abi::object_test::succeeds([&](QuorvelErrorV1* error) { return __VA_ARGS__; }))
#define QV_EXPECT_FAILS(texts, ...)                                                                                  \
  EXPECT_EQ(::quorvel::application_abi::object_test::failure_of([&](QuorvelErrorV1* error) { return __VA_ARGS__; }), \
            texts)

inline ErrorTexts unknown_handle(std::string_view kind) {
  return invalid_argument_texts(std::string(kind) + " handle is invalid or released", std::string(kLiveHandle));
}
inline ErrorTexts zero_handle(std::string_view kind) {
  return invalid_argument_texts(std::string(kind) + " handle must be nonzero", std::string(kLiveHandle));
}

// Open options with a manual sync policy, so nothing synchronises behind a test.
inline QuorvelOpenOptionsV1 manual_open_options() {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  return options;
}

using test::bytes_of;

// The integers of the first column of a rows result, which is then released.
inline std::vector<std::int64_t> integers_of(std::uint64_t rows) {
  std::vector<std::int64_t> values;
  std::uint64_t count = 0;
  if (!succeeds([&](QuorvelErrorV1* error) { return quorvel_rows_row_count_v1(rows, &count, error); })) return values;
  for (std::uint64_t row = 0; row < count; ++row) {
    QuorvelValueV1 value;
    quorvel_value_init_v1(&value);
    EXPECT_TRUE(succeeds(
        [&](QuorvelErrorV1* error) { return quorvel_rows_value_v1(rows, row, 0, &value, sizeof value, error); }));
    values.push_back(value.kind == QUORVEL_VALUE_INTEGER_V1 ? value.integer_value : -1);
  }
  EXPECT_TRUE(succeeds([&](QuorvelErrorV1* error) { return quorvel_rows_release_v1(rows, error); }));
  return values;
}

inline void execute(std::uint64_t database, const std::string& sql) {
  QuorvelExecuteResultV1 result;
  EXPECT_TRUE(succeeds([&](QuorvelErrorV1* error) {
    return quorvel_database_execute_v1(database, sql.data(), sql.size(), nullptr, &result, sizeof result, error);
  })) << sql;
}

inline std::vector<std::int64_t> query_integers(std::uint64_t database, const std::string& sql,
                                                std::uint32_t engine = QUORVEL_QUERY_SQLITE_V1) {
  std::uint64_t rows = 0;
  if (!succeeds([&](QuorvelErrorV1* error) {
        return quorvel_database_query_with_engine_v1(database, sql.data(), sql.size(), nullptr, engine, &rows, error);
      })) {
    return {};
  }
  return integers_of(rows);
}

// One manual synchronisation that must publish; the published revision.
inline Revision publish(std::uint64_t database) {
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  Revision revision{};
  EXPECT_TRUE(succeeds(
      [&](QuorvelErrorV1* error) { return quorvel_database_sync_v1(database, &result, sizeof result, error); }));
  EXPECT_EQ(result.outcome, QUORVEL_SYNC_PUBLISHED_V1);
  EXPECT_EQ(result.has_revision, 1u);
  std::memcpy(revision.data(), result.revision, revision.size());
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);
  return revision;
}

// Remotes, Databases and Snapshots opened through the exports in a temporary
// directory. At the end each still registered handle is closed and released
// (Snapshots and Databases before Remotes), errors ignored, so a failing test
// leaves no runtime session or exchange behind.
class ObjectSet {
 public:
  ObjectSet() = default;
  ObjectSet(const ObjectSet&) = delete;
  ObjectSet& operator=(const ObjectSet&) = delete;
  ~ObjectSet() {
    for (const std::uint64_t snapshot : snapshots_) {
      (void)quorvel_snapshot_close_v1(snapshot, nullptr);
      (void)quorvel_snapshot_release_v1(snapshot, nullptr);
    }
    for (const std::uint64_t database : databases_) {
      (void)quorvel_database_close_v1(database, nullptr);
      (void)quorvel_database_release_v1(database, nullptr);
    }
    for (const std::uint64_t remote : remotes_) {
      (void)quorvel_remote_close_v1(remote, nullptr);
      (void)quorvel_remote_release_v1(remote, nullptr);
    }
  }

  std::string path(const std::string& name) const { return dir_.file(name); }

  // A Remote on the bucket directory `name` (0 when the open failed).
  std::uint64_t remote(const std::string& name = "bucket", const QuorvelRemoteOptionsV1* options = nullptr) {
    const std::string bucket = path(name);
    std::uint64_t handle = 0;
    EXPECT_TRUE(succeeds([&](QuorvelErrorV1* error) {
      return quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), options, &handle, error);
    }));
    if (handle != 0) remotes_.push_back(handle);
    return handle;
  }

  // A Database in the directory `name`, on `remote` (0: local), manual sync.
  std::uint64_t database(const std::string& name, std::uint64_t remote = 0) {
    const std::string directory = path(name);
    const QuorvelOpenOptionsV1 options = manual_open_options();
    std::uint64_t handle = 0;
    EXPECT_TRUE(succeeds([&](QuorvelErrorV1* error) {
      return quorvel_open_v1(bytes_of(directory), directory.size(), remote, &options, &handle, error);
    }));
    if (handle != 0) databases_.push_back(handle);
    return handle;
  }

  // A Snapshot of `revision` of `remote` in the directory `name`.
  std::uint64_t snapshot(const std::string& name, const Revision& revision, std::uint64_t remote) {
    const std::string directory = path(name);
    const QuorvelOpenOptionsV1 options = manual_open_options();
    std::uint64_t handle = 0;
    EXPECT_TRUE(succeeds([&](QuorvelErrorV1* error) {
      return quorvel_open_revision_v1(bytes_of(directory), directory.size(), revision.data(), remote, &options, &handle,
                                      error);
    }));
    if (handle != 0) snapshots_.push_back(handle);
    return handle;
  }

 private:
  ::quorvel::testing::TempDir dir_;
  std::vector<std::uint64_t> remotes_;
  std::vector<std::uint64_t> databases_;
  std::vector<std::uint64_t> snapshots_;
};

}  // namespace quorvel::application_abi::object_test

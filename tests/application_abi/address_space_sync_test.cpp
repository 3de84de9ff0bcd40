// A manual sync that publishes large commits under an address-space limit: a
// forked child caps its address space (RLIMIT_AS) a little above what it already
// uses, then opens a store whose outbox holds large commits on a directory Remote
// and syncs it, so that the publication's piece encoders, write workers and
// revision check start and work with little room. The calls may fail, but the
// process never aborts, every handle still closes, and a reopen without the limit
// finds exactly the rows committed before, whose later sync then succeeds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "application_abi/address_space_support.h"
#include "quorvel/application_abi_v1.h"
#include "support/allocation_faults.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::address_space_sync_test {
namespace {

using address_space::execute;
using address_space::kMiB;
using address_space::LimitedRun;
using address_space::long_tests;
using address_space::run_limited;
using address_space::text_of;

constexpr std::size_t kBlobBytes = 2u << 20;
constexpr int kBlobs = 4;

// The store's directory, its bucket's, and the handles one opening holds.
struct Store {
  std::string directory;
  std::string bucket;
  std::uint64_t remote = 0;
  std::uint64_t database = 0;
};

// Opens the Remote (when `with_remote`) and the Database; false with `failure`
// naming the call that failed.
bool open_store(Store& store, bool with_remote, std::string& failure) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  if (with_remote && quorvel_remote_from_directory_v1(store.bucket.data(), store.bucket.size(), nullptr,
                                                      &store.remote, &error) != 0) {
    failure = "remote open: " + text_of(error.message);
    return false;
  }
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  if (quorvel_open_v1(reinterpret_cast<const std::uint8_t*>(store.directory.data()), store.directory.size(),
                      store.remote, &options, &store.database, &error) != 0) {
    failure = "open: " + text_of(error.message);
    return false;
  }
  return true;
}

// Closes and releases whatever `store` holds, noting each failure.
void close_store(Store& store, std::vector<std::string>& faults) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  if (store.database != 0) {
    if (quorvel_database_close_v1(store.database, &error) != 0) faults.push_back("close: " + text_of(error.message));
    if (quorvel_database_release_v1(store.database, &error) != 0)
      faults.push_back("release: " + text_of(error.message));
    store.database = 0;
  }
  if (store.remote != 0) {
    if (quorvel_remote_close_v1(store.remote, &error) != 0) faults.push_back("remote close: " + text_of(error.message));
    if (quorvel_remote_release_v1(store.remote, &error) != 0)
      faults.push_back("remote release: " + text_of(error.message));
    store.remote = 0;
  }
}

std::uint32_t sync(std::uint64_t database, QuorvelErrorV1* error) {
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  const std::uint32_t status = quorvel_database_sync_v1(database, &result, sizeof result, error);
  if (status == 0) (void)quorvel_sync_result_release_v1(&result);
  return status;
}

// Makes the store: table b and kBlobs committed blobs, none of them synced yet.
void make_store(Store& store) {
  std::string failure;
  ASSERT_TRUE(open_store(store, true, failure)) << failure;
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  ASSERT_EQ(execute(store.database, "CREATE TABLE b(id INTEGER PRIMARY KEY, v BLOB)", nullptr, &error), 0u)
      << text_of(error.message);
  for (int id = 1; id <= kBlobs; ++id) ASSERT_EQ(address_space::insert_blob(store.database, id, kBlobBytes, &error), 0u) << text_of(error.message);
  std::vector<std::string> faults;
  close_store(store, faults);
  ASSERT_TRUE(faults.empty()) << faults.front();
}

// Rows of b and the outcome of a sync on a reopen without a limit: "<rows> rows,
// synced", or the failure.
std::string reopen_and_sync(Store store) {
  std::string failure;
  if (!open_store(store, true, failure)) return failure;
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  std::string outcome;
  std::uint64_t rows = 0;
  const std::string sql = "SELECT count(*) FROM b";
  if (quorvel_database_query_v1(store.database, sql.data(), sql.size(), nullptr, &rows, &error) == 0) {
    QuorvelValueV1 value;
    if (quorvel_rows_value_v1(rows, 0, 0, &value, sizeof value, &error) == 0)
      outcome = std::to_string(value.integer_value) + " rows";
    (void)quorvel_rows_release_v1(rows, &error);
  }
  if (outcome.empty()) outcome = "count failed: " + text_of(error.message);
  outcome += sync(store.database, &error) == 0 ? ", synced" : ", sync failed: " + text_of(error.message);
  std::vector<std::string> faults;
  close_store(store, faults);
  for (const std::string& fault : faults) outcome += ", " + fault;
  return outcome;
}

// Opens and syncs `store` in a child under RLIMIT_AS = what it maps now +
// `headroom`, then closes every handle; the faults come back through `report`.
LimitedRun sync_limited(Store store, const std::string& report, std::uint64_t headroom) {
  return run_limited(report, headroom, [&](std::vector<std::string>& faults) {
    std::string failure;
    if (open_store(store, true, failure)) {
      QuorvelErrorV1 error;
      quorvel_error_init_v1(&error);
      (void)sync(store.database, &error);  // may fail for want of memory
    }
    close_store(store, faults);
  });
}

// The headrooms: from one where no publication thread fits to one where the sync
// publishes; the long run takes every 8 MiB in between.
std::vector<std::uint64_t> headrooms() {
  if (!long_tests()) return {16 * kMiB, 128 * kMiB, 176 * kMiB, 256 * kMiB};
  std::vector<std::uint64_t> all;
  for (std::uint64_t headroom = 8 * kMiB; headroom <= 320 * kMiB; headroom += 8 * kMiB) all.push_back(headroom);
  return all;
}

TEST(AddressSpaceSync, ASyncOfLargeCommitsFailsCleanlyOrPublishes) {
  if (!::quorvel::testing::allocation_faults_available())
    GTEST_SKIP() << "an address-space limit fights the sanitizers' shadow memory";
  for (const std::uint64_t headroom : headrooms()) {
    SCOPED_TRACE("headroom " + std::to_string(headroom / kMiB) + " MiB");
    ::quorvel::testing::TempDir dir;
    Store store{dir.path() + "/db", dir.path() + "/bucket"};
    ASSERT_NO_FATAL_FAILURE(make_store(store));
    const LimitedRun report = sync_limited(store, dir.path() + "/report", headroom);
    EXPECT_FALSE(report.signaled) << "the child died of a signal";
    EXPECT_EQ(report.exit_code, 0);
    EXPECT_TRUE(report.lines.empty()) << report.lines.front();
    EXPECT_EQ(reopen_and_sync(store), std::to_string(kBlobs) + " rows, synced");
  }
}

}  // namespace
}  // namespace quorvel::application_abi::address_space_sync_test

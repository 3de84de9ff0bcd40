// A manual sync that publishes large commits under an address-space limit: a
// forked child caps its address space (RLIMIT_AS) a little above what it already
// uses, then opens a store whose outbox holds large commits on a directory Remote
// and syncs it, so that the publication's piece encoders, write workers and
// revision check start and work with little room. The calls may fail, but the
// process never aborts, every handle still closes, and a reopen without the limit
// finds exactly the rows committed before, whose later sync then succeeds.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "quorvel/application_abi_v1.h"
#include "support/allocation_faults.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::address_space_sync_test {
namespace {

constexpr std::size_t kBlobBytes = 2u << 20;
constexpr int kBlobs = 4;
constexpr std::uint64_t kMiB = 1u << 20;

std::string text_of(const QuorvelBuffer& slice) {
  return std::string(reinterpret_cast<const char*>(slice.data), slice.length);
}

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

std::uint32_t execute(std::uint64_t database, const std::string& sql, const QuorvelBindingsV1* bindings,
                      QuorvelErrorV1* error) {
  QuorvelExecuteResultV1 result;
  quorvel_execute_result_init_v1(&result);
  return quorvel_database_execute_v1(database, sql.data(), sql.size(), bindings, &result, sizeof result, error);
}

// Inserts blob number `id` (kBlobBytes bytes of `id`), one commit.
std::uint32_t insert_blob(std::uint64_t database, std::int64_t id, QuorvelErrorV1* error) {
  const std::vector<std::uint8_t> blob(kBlobBytes, static_cast<std::uint8_t>(id));
  QuorvelBindingV1 items[2];
  quorvel_binding_init_v1(&items[0]);
  quorvel_binding_init_v1(&items[1]);
  items[0].value.kind = QUORVEL_VALUE_INTEGER_V1;
  items[0].value.integer_value = id;
  items[1].value.kind = QUORVEL_VALUE_BLOB_V1;
  items[1].value.data = blob.data();
  items[1].value.length = blob.size();
  QuorvelBindingsV1 bindings;
  quorvel_bindings_init_v1(&bindings);
  bindings.items = items;
  bindings.count = 2;
  return execute(database, "INSERT INTO b(id, v) VALUES (?1, ?2)", &bindings, error);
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
  for (int id = 1; id <= kBlobs; ++id) ASSERT_EQ(insert_blob(store.database, id, &error), 0u) << text_of(error.message);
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

// How many bytes of address space this process maps now.
std::uint64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

struct ChildReport {
  bool signaled = false;
  int exit_code = 0;
  std::vector<std::string> faults;
};

// Opens and syncs `store` in a child under RLIMIT_AS = what it maps now +
// `headroom`, then closes every handle; the faults come back through `report`.
ChildReport sync_limited(Store store, const std::string& report, std::uint64_t headroom) {
  const pid_t child = fork();
  if (child == 0) {
    std::vector<std::string> faults;
    const rlimit limit{mapped_bytes() + headroom, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &limit) != 0) faults.emplace_back("setrlimit failed");
    std::string failure;
    if (open_store(store, true, failure)) {
      QuorvelErrorV1 error;
      quorvel_error_init_v1(&error);
      (void)sync(store.database, &error);  // may fail for want of memory
    }
    close_store(store, faults);
    std::ofstream out(report, std::ios::trunc);
    for (const std::string& fault : faults) out << fault << '\n';
    out.close();
    std::_Exit(0);
  }
  ChildReport result;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  result.signaled = WIFSIGNALED(status);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(report);
  for (std::string line; std::getline(in, line);) result.faults.push_back(line);
  return result;
}

bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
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
    const ChildReport report = sync_limited(store, dir.path() + "/report", headroom);
    EXPECT_FALSE(report.signaled) << "the child died of a signal";
    EXPECT_EQ(report.exit_code, 0);
    EXPECT_TRUE(report.faults.empty()) << report.faults.front();
    EXPECT_EQ(reopen_and_sync(store), std::to_string(kBlobs) + " rows, synced");
  }
}

}  // namespace
}  // namespace quorvel::application_abi::address_space_sync_test

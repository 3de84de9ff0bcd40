// Work spread over several threads under an address-space limit: a forked child
// caps its address space (RLIMIT_AS) a little above what it already uses, then
// commits large blobs (whose recipes are written and hashed on helper threads),
// one INSERT at a time or three to a transaction, and reopens a store whose outbox
// holds large commits (decoded on helper threads). Thread stacks and buffers then
// fail to map at some point of each call: the call may fail, but the process never
// aborts, no call reports the failure as a panic (every handle still closes), and a
// reopen without the limit finds exactly the rows whose commits were reported (a
// failure that says its change was kept counts as reported).
//
// The ordinary run tries two headrooms (at the smaller one, one INSERT per call
// fails the encoding of the first blob's bindings on the connection owner, which
// used to end that owner as a panic); QV_LONG_TESTS=1 sweeps the range.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "application_abi/address_space_support.h"
#include "quorvel/application_abi_v1.h"
#include "support/allocation_faults.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::address_space_limit_test {
namespace {

using address_space::execute;
using address_space::ExecuteExport;
using address_space::insert_blob;
using address_space::kMiB;
using address_space::LimitedRun;
using address_space::long_tests;
using address_space::run_limited;
using address_space::text_of;

constexpr std::size_t kBlobBytes = 8u << 20;
constexpr int kInserts = 8;

QuorvelOpenOptionsV1 manual_options() {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  return options;
}

std::uint64_t open_at(const std::string& directory, QuorvelErrorV1* error) {
  const QuorvelOpenOptionsV1 options = manual_options();
  std::uint64_t database = 0;
  if (quorvel_open_v1(reinterpret_cast<const std::uint8_t*>(directory.data()), directory.size(), 0, &options,
                      &database, error) != 0)
    return 0;
  return database;
}

// Rows of b on a reopen without a limit; -1 when the reopen or the query fails.
std::int64_t count_rows(const std::string& directory) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  const std::uint64_t database = open_at(directory, &error);
  if (database == 0) return -1;
  std::int64_t count = -1;
  std::uint64_t rows = 0;
  const std::string sql = "SELECT count(*) FROM b";
  if (quorvel_database_query_v1(database, sql.data(), sql.size(), nullptr, &rows, &error) == 0) {
    QuorvelValueV1 value;
    if (quorvel_rows_value_v1(rows, 0, 0, &value, sizeof value, &error) == 0) count = value.integer_value;
    (void)quorvel_rows_release_v1(rows, &error);
  }
  if (quorvel_database_close_v1(database, &error) != 0 || quorvel_database_release_v1(database, &error) != 0)
    return -1;
  return count;
}

// What the child reports: how many inserts were reported committed, and what went
// wrong that must not (one line each).
struct ChildReport {
  int exit_code = 0;
  bool signaled = false;
  int committed = 0;
  std::vector<std::string> faults;
};

// Runs `body(committed, faults)` in a child under RLIMIT_AS = what it maps now +
// `headroom`: its committed count and faults come back.
template <class Body>
ChildReport run_counting(const std::string& report, std::uint64_t headroom, Body body) {
  const LimitedRun run = run_limited(report, headroom, [&](std::vector<std::string>& lines) {
    int committed = 0;
    std::vector<std::string> faults(lines);
    body(committed, faults);
    lines.assign(1, std::to_string(committed));
    lines.insert(lines.end(), faults.begin(), faults.end());
  });
  ChildReport result;
  result.signaled = run.signaled;
  result.exit_code = run.exit_code;
  if (!run.lines.empty()) {
    result.committed = std::stoi(run.lines.front());
    result.faults.assign(run.lines.begin() + 1, run.lines.end());
  }
  return result;
}

// A failed call whose commit was kept all the same: it says so, and counts as reported.
bool kept_change(const QuorvelErrorV1& error) {
  const std::string message = text_of(error.message);
  return message.find("was committed") != std::string::npos || message.find("committed, or kept") != std::string::npos;
}

// A failed statement of a Transaction whose change stays in it all the same.
bool kept_in_transaction(const QuorvelErrorV1& error) {
  const std::string message = text_of(error.message);
  return message.find("was executed in the open transaction") != std::string::npos ||
         message.find("committed, or kept in the open transaction") != std::string::npos;
}

// Notes a failed call that reported a panic: a failed allocation is out of memory.
void note_panic(const QuorvelErrorV1& error, const char* call, std::vector<std::string>& faults) {
  const std::string message = text_of(error.message);
  if (message.find("panicked") != std::string::npos) faults.push_back(std::string(call) + " panicked: " + message);
}

// Makes the store at `directory`: table b and `blobs` committed blobs, closed.
void make_store(const std::string& directory, int blobs) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  const std::uint64_t database = open_at(directory, &error);
  ASSERT_NE(database, 0u) << text_of(error.message);
  ASSERT_EQ(execute(database, "CREATE TABLE b(id INTEGER PRIMARY KEY, v BLOB)", nullptr, &error), 0u);
  for (int id = 1; id <= blobs; ++id)
    ASSERT_EQ(insert_blob(database, id, kBlobBytes, &error), 0u) << text_of(error.message);
  ASSERT_EQ(quorvel_database_close_v1(database, &error), 0u);
  ASSERT_EQ(quorvel_database_release_v1(database, &error), 0u);
}

// Closes and releases `database` in the limited child, noting what failed.
void close_noting(std::uint64_t database, std::vector<std::string>& faults) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  if (quorvel_database_close_v1(database, &error) != 0) faults.push_back("close failed: " + text_of(error.message));
  if (quorvel_database_release_v1(database, &error) != 0)
    faults.push_back("release failed: " + text_of(error.message));
}

// The ordinary run: at the smaller headroom the first blob's bindings do not fit,
// the larger lets a few blobs through before the rest fail. The long run sweeps in
// 8 MiB steps and adds two roomy limits.
std::vector<std::uint64_t> headrooms() {
  if (!long_tests()) return {16 * kMiB, 48 * kMiB};
  std::vector<std::uint64_t> all;
  for (std::uint64_t mib = 8; mib <= 200; mib += 8) all.push_back(mib * kMiB);
  all.push_back(320 * kMiB);
  all.push_back(640 * kMiB);
  return all;
}

// One INSERT per call on the Database's own connection.
void autocommit_inserts(std::uint64_t database, int& committed, std::vector<std::string>& faults) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  for (int id = 1; id <= kInserts; ++id) {
    if (insert_blob(database, id, kBlobBytes, &error) == 0 || kept_change(error)) {
      ++committed;
    } else {
      note_panic(error, "INSERT", faults);
    }
  }
}

// Transactions of three INSERTs each through the Transaction exports. An INSERT
// that failed leaves the transaction to the rest; one whose COMMIT fails (and does
// not say it was kept) is rolled back.
void transactions_of_three(std::uint64_t database, int& committed, std::vector<std::string>& faults) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  for (int first = 1; first <= kInserts; first += 3) {
    std::uint64_t transaction = 0;
    if (quorvel_database_transaction_begin_v1(database, QUORVEL_TRANSACTION_DEFERRED_V1, &transaction, &error) != 0)
      continue;
    int inserted = 0;
    for (int id = first; id < first + 3 && id <= kInserts; ++id) {
      if (insert_blob(transaction, id, kBlobBytes, &error, &quorvel_transaction_execute_v1) == 0 ||
          kept_in_transaction(error)) {
        ++inserted;
      } else {
        note_panic(error, "INSERT", faults);
      }
    }
    if (quorvel_transaction_commit_v1(transaction, &error) == 0 || kept_change(error)) {
      committed += inserted;
    } else {
      note_panic(error, "COMMIT", faults);
      (void)quorvel_transaction_rollback_v1(transaction, &error);
    }
    // Releasing rolls back whatever is still open; its failure is that call's alone.
    (void)quorvel_transaction_release_v1(transaction, &error);
  }
}

struct WorkCase {
  const char* name;
  void (*work)(std::uint64_t database, int& committed, std::vector<std::string>& faults);
};

const WorkCase kWorkCases[] = {
    {"one INSERT per call", &autocommit_inserts},
    {"three INSERTs per transaction", &transactions_of_three},
};

TEST(AddressSpaceLimit, LargeCommitsFailOneCallAtATimeAndKeepWhatWasReported) {
  if (!::quorvel::testing::allocation_faults_available())
    GTEST_SKIP() << "an address-space limit fights the sanitizers' shadow memory";
  for (const WorkCase& work_case : kWorkCases) {
    for (const std::uint64_t headroom : headrooms()) {
      SCOPED_TRACE(std::string(work_case.name) + ", headroom " + std::to_string(headroom / kMiB) + " MiB");
      ::quorvel::testing::TempDir dir;
      const std::string directory = dir.path() + "/db";
      ASSERT_NO_FATAL_FAILURE(make_store(directory, 0));
      const ChildReport report =
          run_counting(dir.path() + "/report", headroom, [&](int& committed, std::vector<std::string>& faults) {
            QuorvelErrorV1 error;
            quorvel_error_init_v1(&error);
            const std::uint64_t database = open_at(directory, &error);
            if (database == 0) return;  // the open itself did not fit: nothing written
            work_case.work(database, committed, faults);
            close_noting(database, faults);
          });
      EXPECT_FALSE(report.signaled) << "the child died of a signal";
      EXPECT_EQ(report.exit_code, 0);
      EXPECT_TRUE(report.faults.empty()) << report.faults.front();
      EXPECT_EQ(count_rows(directory), report.committed);
    }
  }
}

TEST(AddressSpaceLimit, AStoreWithLargeCommitsOpensOrFailsCleanly) {
  if (!::quorvel::testing::allocation_faults_available())
    GTEST_SKIP() << "an address-space limit fights the sanitizers' shadow memory";
  ::quorvel::testing::TempDir dir;
  const std::string directory = dir.path() + "/db";
  ASSERT_NO_FATAL_FAILURE(make_store(directory, 4));
  for (const std::uint64_t headroom : {16 * kMiB, 96 * kMiB, 640 * kMiB}) {
    SCOPED_TRACE("headroom " + std::to_string(headroom / kMiB) + " MiB");
    const ChildReport report =
        run_counting(dir.path() + "/report", headroom, [&](int& opened, std::vector<std::string>& faults) {
          QuorvelErrorV1 error;
          quorvel_error_init_v1(&error);
          const std::uint64_t database = open_at(directory, &error);
          if (database == 0) return;
          opened = 1;
          close_noting(database, faults);
        });
    EXPECT_FALSE(report.signaled) << "the child died of a signal";
    EXPECT_EQ(report.exit_code, 0);
    EXPECT_TRUE(report.faults.empty()) << report.faults.front();
    EXPECT_EQ(count_rows(directory), 4);
  }
}

}  // namespace
}  // namespace quorvel::application_abi::address_space_limit_test

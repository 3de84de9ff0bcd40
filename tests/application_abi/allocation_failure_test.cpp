// A failed allocation inside one Application ABI call: for every allocation the
// call makes on its thread, N = 1, 2, ..., the test allocator fails the Nth once,
// and then
//  - the call succeeds or fails with the out-of-memory error (a commit that became
//    durable is reported as such), and nothing aborts;
//  - every handle of the world it ran in still closes and releases, and a new
//    Database elsewhere in the process opens, writes, reads, reports a refusal with
//    its texts, closes and releases (no registry or lock left unusable);
//  - the Database's directory reopens with exactly the rows whose commits were
//    reported.
// Each sweep runs in a forked child, so an abort is a failure of the sweep, not
// the end of the test binary. The ordinary run samples N with a stride; with
// QV_LONG_TESTS=1 every N is swept. Work spread over helper threads is swept under
// an address-space limit instead (the allocator fails only the calling thread).
//
// The sweeps need the test allocator, which the sanitizer builds keep their own
// allocator instead of; they skip there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "application_abi/allocation_failure_support.h"
#include "quorvel/application_abi_v1.h"
#include "support/allocation_faults.h"
#include "support/temp_dir.h"

namespace quorvel::application_abi::allocation_failure_test {
namespace {

using ::quorvel::testing::FailingAllocation;
using allocation_failure::bytes;
using allocation_failure::check_ok;
using allocation_failure::check_process_health;
using allocation_failure::describe;
using allocation_failure::execute;
using allocation_failure::execute_sql;
using allocation_failure::Findings;
using allocation_failure::insert_sql;
using allocation_failure::kOutOfMemory;
using allocation_failure::long_tests;
using allocation_failure::manual_options;
using allocation_failure::note_progress;
using allocation_failure::read_rows;
using allocation_failure::run_in_child;
using allocation_failure::take;
using allocation_failure::Texts;

// ---- The world of one swept call ------------------------------------------------

struct World {
  std::string directory;
  std::string bucket;
  std::uint64_t remote = 0;
  std::uint64_t database = 0;
  std::uint64_t connection = 0;
  std::uint64_t transaction = 0;
  std::uint64_t rows = 0;
  bool database_closed = false;
  // Rows of t(x) whose commits were reported.
  std::set<std::int64_t> committed;
  // The row the swept call writes, if it writes one.
  std::optional<std::int64_t> written;
  // The swept call ran a statement inside `transaction`; the cleanup commits it, so
  // the row must be there exactly when the statement was reported run.
  bool commit_in_cleanup = false;
};

std::uint32_t open_in(World& world, QuorvelErrorV1* error) {
  const QuorvelOpenOptionsV1 options = manual_options();
  return quorvel_open_v1(bytes(world.directory), world.directory.size(), world.remote, &options, &world.database,
                         error);
}

// Opens the world's Database (on a directory Remote when `with_remote`), with t(x)
// holding one committed row, 1.
bool open_database(World& world, Findings& findings, bool with_remote) {
  QuorvelErrorV1 error;
  if (with_remote) {
    world.bucket = world.directory + "-bucket";
    if (!check_ok(quorvel_remote_from_directory_v1(world.bucket.data(), world.bucket.size(), nullptr, &world.remote,
                                                   &error),
                  error, "remote open", findings))
      return false;
  }
  if (!check_ok(open_in(world, &error), error, "open", findings)) return false;
  if (!execute(world.database, "CREATE TABLE t(x INTEGER PRIMARY KEY)", findings)) return false;
  if (!execute(world.database, insert_sql(1), findings)) return false;
  world.committed.insert(1);
  return true;
}

// ---- Steps ----------------------------------------------------------------------

struct Step {
  const char* name;
  // Builds the world without faults; false (with findings) when it could not.
  std::function<bool(World&, Findings&)> prepare;
  // The swept call.
  std::function<std::uint32_t(World&, QuorvelErrorV1*)> call;
  // How a failure that kept the change begins, when the call says what it kept.
  const char* kept_prefix = nullptr;
};

constexpr std::int64_t kWritten = 2;
// Built before any fault is armed: the swept calls allocate nothing of the test's.
const std::string kInsertWritten = "INSERT INTO t VALUES (2)";

bool prepare_local(World& world, Findings& findings) { return open_database(world, findings, false); }

bool prepare_closed_directory(World& world, Findings& findings) {
  if (!open_database(world, findings, false)) return false;
  QuorvelErrorV1 error;
  if (!check_ok(quorvel_database_close_v1(world.database, &error), error, "close", findings)) return false;
  if (!check_ok(quorvel_database_release_v1(world.database, &error), error, "release", findings)) return false;
  world.database = 0;
  return true;
}

bool prepare_transaction(World& world, Findings& findings) {
  if (!open_database(world, findings, false)) return false;
  QuorvelErrorV1 error;
  return check_ok(quorvel_database_transaction_begin_v1(world.database, QUORVEL_TRANSACTION_IMMEDIATE_V1,
                                                        &world.transaction, &error),
                  error, "transaction begin", findings);
}

bool prepare_synced(World& world, Findings& findings) {
  if (!open_database(world, findings, true)) return false;
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  QuorvelErrorV1 error;
  if (!check_ok(quorvel_database_sync_v1(world.database, &result, sizeof result, &error), error, "sync", findings))
    return false;
  (void)quorvel_sync_result_release_v1(&result);
  return true;
}

std::vector<Step> steps() {
  return {
      Step{"open of a new directory", [](World&, Findings&) { return true; },
           [](World& world, QuorvelErrorV1* error) { return open_in(world, error); }},
      Step{"open of an existing Database", prepare_closed_directory,
           [](World& world, QuorvelErrorV1* error) { return open_in(world, error); }},
      Step{"connect", prepare_local,
           [](World& world, QuorvelErrorV1* error) {
             return quorvel_database_connect_v1(world.database, nullptr, &world.connection, error);
           }},
      Step{"execute",
           [](World& world, Findings& findings) {
             world.written = kWritten;
             return prepare_local(world, findings);
           },
           [](World& world, QuorvelErrorV1* error) { return execute_sql(world.database, kInsertWritten, error); }},
      Step{"query", prepare_local,
           [](World& world, QuorvelErrorV1* error) {
             static const std::string sql = "SELECT x, 'text' FROM t";
             return quorvel_database_query_v1(world.database, sql.data(), sql.size(), nullptr, &world.rows, error);
           }},
      Step{"transaction begin", prepare_local,
           [](World& world, QuorvelErrorV1* error) {
             return quorvel_database_transaction_begin_v1(world.database, QUORVEL_TRANSACTION_IMMEDIATE_V1,
                                                          &world.transaction, error);
           }},
      Step{"transaction execute",
           [](World& world, Findings& findings) {
             world.written = kWritten;
             world.commit_in_cleanup = true;
             return prepare_transaction(world, findings);
           },
           [](World& world, QuorvelErrorV1* error) {
             QuorvelExecuteResultV1 result;
             quorvel_execute_result_init_v1(&result);
             return quorvel_transaction_execute_v1(world.transaction, kInsertWritten.data(), kInsertWritten.size(),
                                                   nullptr, &result, sizeof result, error);
           }},
      Step{"transaction commit",
           [](World& world, Findings& findings) {
             if (!prepare_transaction(world, findings)) return false;
             const std::string sql = insert_sql(kWritten);
             QuorvelExecuteResultV1 result;
             quorvel_execute_result_init_v1(&result);
             QuorvelErrorV1 error;
             world.written = kWritten;
             return check_ok(quorvel_transaction_execute_v1(world.transaction, sql.data(), sql.size(), nullptr,
                                                            &result, sizeof result, &error),
                             error, "transaction execute", findings);
           },
           [](World& world, QuorvelErrorV1* error) { return quorvel_transaction_commit_v1(world.transaction, error); },
           "transaction was committed but "},
      Step{"sync", [](World& world, Findings& findings) { return open_database(world, findings, true); },
           [](World& world, QuorvelErrorV1* error) {
             QuorvelSyncResultV1 result;
             quorvel_sync_result_init_v1(&result);
             const std::uint32_t status = quorvel_database_sync_v1(world.database, &result, sizeof result, error);
             if (status == 0) (void)quorvel_sync_result_release_v1(&result);
             return status;
           }},
      Step{"resolve", prepare_synced,
           [](World& world, QuorvelErrorV1* error) {
             QuorvelConflictResolutionV1 result;
             quorvel_conflict_resolution_init_v1(&result);
             const std::uint32_t status =
                 quorvel_database_resolve_conflict_v1(world.database, &result, sizeof result, error);
             if (status == 0) (void)quorvel_conflict_resolution_release_v1(&result);
             return status;
           }},
      Step{"status", prepare_local,
           [](World& world, QuorvelErrorV1* error) {
             QuorvelDatabaseStatusV1 status;
             quorvel_database_status_init_v1(&status);
             return quorvel_database_status_v1(world.database, &status, sizeof status, error);
           }},
      Step{"close", prepare_local,
           [](World& world, QuorvelErrorV1* error) {
             const std::uint32_t status = quorvel_database_close_v1(world.database, error);
             world.database_closed = status == 0;
             return status;
           }},
  };
}

// ---- The checks after a swept call -----------------------------------------------

// Gives back every handle of the world (each must close and release), then
// reopens its directory and compares the rows with those reported committed.
void check_world(World& world, Findings& findings) {
  QuorvelErrorV1 error;
  if (world.rows != 0) (void)check_ok(quorvel_rows_release_v1(world.rows, &error), error, "rows release", findings);
  if (world.transaction != 0) {
    if (world.commit_in_cleanup) {
      std::uint32_t active = 0;
      (void)check_ok(quorvel_transaction_state_v1(world.transaction, &active, &error), error, "transaction state",
                     findings);
      // Committed here: the statement's row is there exactly when it was reported run.
      if (active != 0)
        (void)check_ok(quorvel_transaction_commit_v1(world.transaction, &error), error, "transaction commit",
                       findings);
    }
    (void)check_ok(quorvel_transaction_release_v1(world.transaction, &error), error, "transaction release", findings);
  }
  if (world.connection != 0) {
    (void)check_ok(quorvel_connection_close_v1(world.connection, &error), error, "connection close", findings);
    (void)check_ok(quorvel_connection_release_v1(world.connection, &error), error, "connection release", findings);
  }
  if (world.database != 0) {
    if (!world.database_closed)
      (void)check_ok(quorvel_database_close_v1(world.database, &error), error, "close", findings);
    (void)check_ok(quorvel_database_release_v1(world.database, &error), error, "release", findings);
    world.database = 0;
  }
  if (std::filesystem::exists(world.directory) || !world.committed.empty()) {
    const std::uint64_t remote = world.remote;
    world.remote = 0;  // reopened without the Remote: only the local rows are compared
    if (check_ok(open_in(world, &error), error, "reopen", findings)) {
      if (!world.committed.empty()) {
        const std::optional<std::vector<std::int64_t>> rows = read_rows(world.database, findings);
        const std::vector<std::int64_t> expected(world.committed.begin(), world.committed.end());
        if (rows && *rows != expected) {
          std::string seen;
          for (std::int64_t row : *rows) seen += " " + std::to_string(row);
          findings.add("reopened with rows" + seen + ", expected " + std::to_string(expected.size()) + " rows");
        }
      }
      (void)check_ok(quorvel_database_close_v1(world.database, &error), error, "close after reopen", findings);
      (void)check_ok(quorvel_database_release_v1(world.database, &error), error, "release after reopen", findings);
    }
    world.remote = remote;
  }
  if (world.remote != 0) {
    (void)check_ok(quorvel_remote_close_v1(world.remote, &error), error, "remote close", findings);
    (void)check_ok(quorvel_remote_release_v1(world.remote, &error), error, "remote release", findings);
  }
}

// Whether a failure's message says that the statement or transaction kept its
// change all the same (so that the caller does not run it again).
bool says_durable(const Texts& texts) {
  for (const char* kept : {"durable", " was committed", "kept in the open transaction", "executed in the open transaction"})
    if (texts.message.find(kept) != std::string::npos) return true;
  return false;
}

// ---- Sweeps -----------------------------------------------------------------------

// Sweeps `step` with N = first, first + stride, ... until a call completes without
// the fault firing, in the calling process.
Findings sweep(const Step& step, const std::string& root, const std::string& progress_file, std::uint64_t stride) {
  constexpr std::uint64_t kLimit = 200000;
  Findings findings;
  // The call's answer without a fault: a step may end in a refusal of its own (a
  // resolve with nothing to resolve), which a fault may then leave with fewer texts
  // (a record never reports a failure of its own making) but never another code.
  std::optional<Texts> baseline;
  std::uint64_t allocations = 0;
  {
    World world;
    world.directory = root + "/baseline";
    Findings at_baseline;
    if (!step.prepare(world, at_baseline)) {
      for (const std::string& line : at_baseline.lines) findings.add(std::string(step.name) + ": preparing: " + line);
      return findings;
    }
    QuorvelErrorV1 error;
    quorvel_error_init_v1(&error);
    std::uint32_t status = 0;
    {
      FailingAllocation count_only(0);  // never fires: counts the call's allocations
      status = step.call(world, &error);
      allocations = count_only.allocations();
    }
    if (status != 0) {
      baseline = take(error);
    } else if (world.written) {
      world.committed.insert(*world.written);
    }
    check_world(world, at_baseline);
    for (const std::string& line : at_baseline.lines) findings.add(std::string(step.name) + " without a fault: " + line);
    std::filesystem::remove_all(world.directory);
    if (!world.bucket.empty()) std::filesystem::remove_all(world.bucket);
  }
  // The ordinary run visits about 25 allocations of each call, the long run all.
  if (stride == 0) stride = std::max<std::uint64_t>(7, allocations / 25);
  for (std::uint64_t n = 1;; n += stride) {
    note_progress(progress_file, std::string(step.name) + " with allocation " + std::to_string(n) + " failing");
    World world;
    world.directory = root + "/" + std::to_string(n);
    Findings at_n;
    if (!step.prepare(world, at_n)) {
      for (const std::string& line : at_n.lines) findings.add(std::string(step.name) + ": preparing: " + line);
      return findings;
    }
    QuorvelErrorV1 error;
    quorvel_error_init_v1(&error);
    std::uint32_t status = 0;
    bool fired = false;
    {
      FailingAllocation fault(n);
      status = step.call(world, &error);
      fired = fault.fired();
      fault.disarm();
    }
    if (status != 0) {
      const Texts failed = take(error);
      if (world.written && says_durable(failed)) {
        world.committed.insert(*world.written);
        if (step.kept_prefix != nullptr && !failed.message.starts_with(step.kept_prefix))
          at_n.add("kept its change with " + describe(failed) + ", which does not say \"" + step.kept_prefix + "\"");
      } else if (failed != kOutOfMemory && !(baseline && baseline->code == failed.code)) {
        at_n.add("failed with " + describe(failed) + " instead of running out of memory");
      }
    } else if (world.written) {
      world.committed.insert(*world.written);  // by the call, or by the cleanup's commit
    }
    if (status != 0 && !fired && !baseline) at_n.add("failed although no allocation failed");
    check_world(world, at_n);
    check_process_health(root + "/health", at_n);
    std::filesystem::remove_all(world.directory);
    if (!world.bucket.empty()) std::filesystem::remove_all(world.bucket);
    for (const std::string& line : at_n.lines)
      findings.add(std::string(step.name) + ", allocation " + std::to_string(n) + " failing: " + line);
    if (!fired) break;
    if (n > kLimit) {
      findings.add(std::string(step.name) + ": still allocating after " + std::to_string(kLimit) + " allocations");
      break;
    }
  }
  return findings;
}

class AllocationFailureSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AllocationFailureSweep, FailsWithOutOfMemoryAndLeavesEverythingUsable) {
  if (!::quorvel::testing::allocation_faults_available())
    GTEST_SKIP() << "the failing-allocation sweep needs the test allocator, which sanitizer builds replace";
  const Step step = steps().at(GetParam());
  ::quorvel::testing::TempDir dir;
  // Every N in the long run; in the ordinary run a stride (0: chosen from the
  // call's allocation count) that still reaches every layer the call goes through.
  const std::uint64_t stride = long_tests() ? 1 : 0;
  const Findings findings = run_in_child(dir.path(), [&](const std::string& progress) {
    return sweep(step, dir.path(), progress, stride);
  });
  EXPECT_TRUE(findings.empty()) << findings.text();
}

INSTANTIATE_TEST_SUITE_P(Exports, AllocationFailureSweep, ::testing::Range<std::size_t>(0, 12),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = steps().at(info.param).name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

}  // namespace
}  // namespace quorvel::application_abi::allocation_failure_test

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
// the end of the test binary. The ordinary run samples N with a stride (and sweeps
// every N of a step's last allocations where it asks for that); with
// QV_LONG_TESTS=1 every N is swept. A step may fail the allocations of the other
// threads instead of the calling one's; work spread over helper threads is also
// swept under an address-space limit.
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
using ::quorvel::testing::FailingAllocationOnOtherThreads;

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
  // The Database must still run statements after the swept call, whatever its
  // outcome (nothing the call left, such as a failed first open of its connection,
  // may refuse the next call).
  bool runs_next_statement = false;
  // Rows the directory may hold beyond `committed` (another Database's rows that a
  // conflict resolution brings in, or not when it failed first).
  std::set<std::int64_t> may_have;
  // The world holds a conflict: the cleanup resolves whatever the swept call left
  // unresolved, and no resolution may quarantine an acknowledged transaction.
  bool resolves_conflict = false;
  std::uint64_t quarantined = 0;
};

// The fault of one run: the Nth allocation of the calling thread, or the Nth of
// all the other threads together, fails once; N = 0 only counts.
class Fault {
 public:
  Fault(bool other_threads, std::uint64_t nth) {
    if (other_threads) {
      others_.emplace(nth);
    } else {
      calling_.emplace(nth);
    }
  }
  bool fired() const { return calling_ ? calling_->fired() : others_->fired(); }
  std::uint64_t allocations() const { return calling_ ? calling_->allocations() : others_->allocations(); }

 private:
  std::optional<FailingAllocation> calling_;
  std::optional<FailingAllocationOnOtherThreads> others_;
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

// Defined with the resolution sweep below: a sync's outcome (0 when it failed) and
// the length of a string list.
std::uint32_t sync_outcome(std::uint64_t database, Findings& findings);
std::uint64_t list_count(std::uint64_t list, Findings& findings);

// ---- Steps ----------------------------------------------------------------------

struct Step {
  const char* name;
  // Builds the world without faults; false (with findings) when it could not.
  std::function<bool(World&, Findings&)> prepare;
  // The swept call.
  std::function<std::uint32_t(World&, QuorvelErrorV1*)> call;
  // How a failure that kept the change begins, when the call says what it kept.
  const char* kept_prefix = nullptr;
  // Fail the allocations of the other threads instead of the calling thread's.
  bool other_threads = false;
  // How many of the call's last allocations the ordinary run sweeps one by one
  // (where a failed call fills its error record).
  std::uint64_t tail = 0;
};

constexpr std::int64_t kWritten = 2;
// Built before any fault is armed: the swept calls allocate nothing of the test's.
const std::string kInsertWritten = "INSERT INTO t VALUES (2)";
const std::string kInsertMissing = "INSERT INTO missing VALUES (1)";

bool prepare_local(World& world, Findings& findings) { return open_database(world, findings, false); }

bool prepare_closed_directory(World& world, Findings& findings) {
  if (!open_database(world, findings, false)) return false;
  QuorvelErrorV1 error;
  if (!check_ok(quorvel_database_close_v1(world.database, &error), error, "close", findings)) return false;
  if (!check_ok(quorvel_database_release_v1(world.database, &error), error, "release", findings)) return false;
  world.database = 0;
  return true;
}

// A Database bound to a Remote, opened again on its directory with no statement
// run since: the swept call's statement opens its default connection.
bool prepare_reopened_remote(World& world, Findings& findings) {
  if (!open_database(world, findings, true)) return false;
  QuorvelErrorV1 error;
  if (!check_ok(quorvel_database_close_v1(world.database, &error), error, "close", findings)) return false;
  if (!check_ok(quorvel_database_release_v1(world.database, &error), error, "release", findings)) return false;
  world.database = 0;
  world.written = kWritten;
  world.runs_next_statement = true;
  return check_ok(open_in(world, &error), error, "open again", findings);
}

// A Database whose acknowledged INSERT of 2 waits for publication while another
// Database on the same Remote published 500 over their common base: its sync
// reports a conflict, which the swept call resolves.
// Syncs `database`; false (with a finding) unless the outcome is `expected`.
bool sync_with(std::uint64_t database, std::uint32_t expected, const char* what, Findings& findings) {
  const std::uint32_t outcome = sync_outcome(database, findings);
  if (outcome == expected) return true;
  findings.add(std::string(what) + " ended with sync outcome " + std::to_string(outcome) + ", expected " +
               std::to_string(expected));
  return false;
}

bool prepare_conflict(World& world, Findings& findings) {
  if (!open_database(world, findings, true)) return false;
  if (!sync_with(world.database, QUORVEL_SYNC_PUBLISHED_V1, "the first publication", findings)) return false;
  World peer;
  peer.directory = world.directory + "-peer";
  peer.remote = world.remote;
  QuorvelErrorV1 error;
  bool published = check_ok(open_in(peer, &error), error, "open the peer", findings) &&
                   // The peer starts from the Remote's head at its open.
                   sync_with(peer.database, QUORVEL_SYNC_UNCHANGED_V1, "the peer's first sync", findings) &&
                   execute(peer.database, insert_sql(500), findings) &&
                   sync_with(peer.database, QUORVEL_SYNC_PUBLISHED_V1, "the peer's publication", findings);
  if (peer.database != 0) {
    published = check_ok(quorvel_database_close_v1(peer.database, &error), error, "close the peer", findings) &&
                check_ok(quorvel_database_release_v1(peer.database, &error), error, "release the peer", findings) &&
                published;
  }
  std::filesystem::remove_all(peer.directory);
  if (!published) return false;
  if (!execute(world.database, insert_sql(kWritten), findings)) return false;
  world.committed.insert(kWritten);
  world.may_have.insert(500);
  world.resolves_conflict = true;
  return sync_with(world.database, QUORVEL_SYNC_CONFLICT_V1, "the sync after the INSERT", findings);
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
      Step{"resolve of a conflict", prepare_conflict,
           [](World& world, QuorvelErrorV1* error) {
             QuorvelConflictResolutionV1 result;
             quorvel_conflict_resolution_init_v1(&result);
             const std::uint32_t status =
                 quorvel_database_resolve_conflict_v1(world.database, &result, sizeof result, error);
             if (status == 0) {
               Findings counted;
               world.quarantined += list_count(result.quarantined_list, counted);
               (void)quorvel_conflict_resolution_release_v1(&result);
             }
             return status;
           }},
      // A call that fails with an error of its own: the allocations that fill its
      // error record are swept one by one.
      Step{"refused execute", prepare_local,
           [](World& world, QuorvelErrorV1* error) { return execute_sql(world.database, kInsertMissing, error); },
           nullptr, false, 64},
      Step{"first statement after an open", prepare_reopened_remote,
           [](World& world, QuorvelErrorV1* error) { return execute_sql(world.database, kInsertWritten, error); }},
  };
}

// ---- The checks after a swept call -----------------------------------------------

// Whether `rows` (sorted) are exactly the committed rows, plus any of the rows
// the world may hold.
bool holds_committed_rows(const World& world, const std::vector<std::int64_t>& rows) {
  const std::set<std::int64_t> seen(rows.begin(), rows.end());
  if (seen.size() != rows.size()) return false;
  for (const std::int64_t row : world.committed)
    if (!seen.contains(row)) return false;
  for (const std::int64_t row : seen)
    if (!world.committed.contains(row) && !world.may_have.contains(row)) return false;
  return true;
}

// Resolves the conflict `database` still reports (none: nothing to do); the
// resolution must quarantine nothing.
void resolve_remaining_conflict(World& world, Findings& findings) {
  if (sync_outcome(world.database, findings) != QUORVEL_SYNC_CONFLICT_V1) return;
  QuorvelConflictResolutionV1 resolution;
  quorvel_conflict_resolution_init_v1(&resolution);
  QuorvelErrorV1 error;
  if (!check_ok(quorvel_database_resolve_conflict_v1(world.database, &resolution, sizeof resolution, &error), error,
                "resolve afterwards", findings))
    return;
  world.quarantined += list_count(resolution.quarantined_list, findings);
  (void)quorvel_conflict_resolution_release_v1(&resolution);
}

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
  if (world.resolves_conflict && world.database != 0 && !world.database_closed) {
    resolve_remaining_conflict(world, findings);
    if (world.quarantined != 0)
      findings.add("a resolution quarantined " + std::to_string(world.quarantined) + " acknowledged transactions");
  }
  if (world.runs_next_statement && world.database != 0 && !world.database_closed) {
    Findings next;
    const std::optional<std::vector<std::int64_t>> rows = read_rows(world.database, next);
    const std::vector<std::int64_t> expected(world.committed.begin(), world.committed.end());
    if (rows && *rows != expected) next.add("reads " + std::to_string(rows->size()) + " rows");
    for (const std::string& line : next.lines) findings.add("the next statement on the Database: " + line);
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
        if (rows && !holds_committed_rows(world, *rows)) {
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

// Whether `failed` is the refusal `baseline` reported: the same category, and each
// text the same or empty (a record whose own registration ran out of memory holds
// fewer texts, never other ones).
bool same_refusal(const Texts& baseline, const Texts& failed) {
  const auto same_or_empty = [](const std::string& expected, const std::string& seen) {
    return seen.empty() || seen == expected;
  };
  // The message may also be the stand-in the layer above writes for a runtime
  // failure whose own message could not be handed over.
  return failed.category == baseline.category && same_or_empty(baseline.code, failed.code) &&
         same_or_empty(baseline.remediation, failed.remediation) &&
         (same_or_empty(baseline.message, failed.message) ||
          failed.message.starts_with("quorvel Runtime operation failed with code "));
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
      if (at_baseline.empty()) at_baseline.add("failed");
      for (const std::string& line : at_baseline.lines) findings.add(std::string(step.name) + ": preparing: " + line);
      return findings;
    }
    QuorvelErrorV1 error;
    quorvel_error_init_v1(&error);
    std::uint32_t status = 0;
    {
      const Fault count_only(step.other_threads, 0);  // never fires: counts the call's allocations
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
  // The ordinary run visits about 25 allocations of each call and every one of
  // the step's tail, the long run all.
  if (stride == 0) stride = std::max<std::uint64_t>(7, allocations / 25);
  const std::uint64_t tail_start = allocations > step.tail ? allocations - step.tail : 1;
  const auto next_n = [&](std::uint64_t n) {
    if (n >= tail_start) return n + 1;
    return std::min(n + stride, std::max<std::uint64_t>(tail_start, n + 1));
  };
  for (std::uint64_t n = 1;; n = next_n(n)) {
    note_progress(progress_file, std::string(step.name) + " with allocation " + std::to_string(n) + " failing");
    World world;
    world.directory = root + "/" + std::to_string(n);
    Findings at_n;
    if (!step.prepare(world, at_n)) {
      if (at_n.empty()) at_n.add("failed");
      for (const std::string& line : at_n.lines) findings.add(std::string(step.name) + ": preparing: " + line);
      return findings;
    }
    QuorvelErrorV1 error;
    quorvel_error_init_v1(&error);
    std::uint32_t status = 0;
    bool fired = false;
    {
      const Fault fault(step.other_threads, n);
      status = step.call(world, &error);
      fired = fault.fired();
    }
    if (status != 0) {
      const Texts failed = take(error);
      if (world.written && says_durable(failed)) {
        world.committed.insert(*world.written);
        if (step.kept_prefix != nullptr && !failed.message.starts_with(step.kept_prefix))
          at_n.add("kept its change with " + describe(failed) + ", which does not say \"" + step.kept_prefix + "\"");
      } else if (failed != kOutOfMemory && !(baseline && same_refusal(*baseline, failed))) {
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

INSTANTIATE_TEST_SUITE_P(Exports, AllocationFailureSweep, ::testing::Range<std::size_t>(0, steps().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           std::string name = steps().at(info.param).name;
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// ---- Acknowledged inserts at the next conflict resolution ---------------------------

// Syncs `database` once; its outcome, or 0 (with a finding) when the call failed.
std::uint32_t sync_outcome(std::uint64_t database, Findings& findings) {
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  QuorvelErrorV1 error;
  if (!check_ok(quorvel_database_sync_v1(database, &result, sizeof result, &error), error, "sync", findings)) return 0;
  const std::uint32_t outcome = result.outcome;
  (void)quorvel_sync_result_release_v1(&result);
  return outcome;
}

// The number of strings in a list handle (0 is the empty list).
std::uint64_t list_count(std::uint64_t list, Findings& findings) {
  if (list == 0) return 0;
  std::uint64_t count = 0;
  QuorvelErrorV1 error;
  (void)check_ok(quorvel_string_list_count_v1(list, &count, &error), error, "string list count", findings);
  return count;
}

// Two Databases on one Remote: `ahead` publishes a row after `behind` pulled the
// table, so every commit `behind` makes afterwards is replayed by its next conflict
// resolution. On `behind`, INSERTs run with the Nth allocation failing (N swept
// with `stride`, on the calling thread or on the others), each acknowledged or out
// of memory; then one more acknowledged INSERT. The sync must still run (no failed
// call left the session held) and the resolution must replay every acknowledged
// INSERT and quarantine none: a failed INSERT that committed nothing leaves its
// connection as it was. Then every handle closes, `behind`'s directory reopens
// with exactly its acknowledged rows and a new Database works. (The failed
// allocations of a local commit itself, on the connection's owner thread, are swept
// by the captured-execution tests of the SQLite layer.)
Findings sweep_inserts_then_resolve(const std::string& root, const std::string& progress, bool other_threads,
                                    std::uint64_t stride) {
  Findings findings;
  const std::string bucket = root + "/bucket";
  World ahead;
  ahead.directory = root + "/ahead";
  World behind;
  behind.directory = root + "/behind";
  QuorvelErrorV1 error;
  if (!check_ok(quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), nullptr, &ahead.remote, &error), error,
                "remote open", findings))
    return findings;
  behind.remote = ahead.remote;
  bool ready = check_ok(open_in(ahead, &error), error, "open ahead", findings) &&
               check_ok(open_in(behind, &error), error, "open behind", findings) &&
               execute(ahead.database, "CREATE TABLE t(x INTEGER PRIMARY KEY)", findings) &&
               execute(ahead.database, insert_sql(1), findings) &&
               sync_outcome(ahead.database, findings) == QUORVEL_SYNC_PUBLISHED_V1 &&
               sync_outcome(behind.database, findings) == QUORVEL_SYNC_PULLED_V1 &&
               execute(ahead.database, insert_sql(2), findings) &&
               sync_outcome(ahead.database, findings) == QUORVEL_SYNC_PUBLISHED_V1;
  std::set<std::int64_t> acknowledged{1, 2};
  std::uint64_t failures = 0;
  std::int64_t value = 1000;
  for (std::uint64_t n = 1; ready; n += stride, ++value) {
    note_progress(progress, "insert " + std::to_string(value) + " with allocation " + std::to_string(n) + " failing");
    const std::string sql = insert_sql(value);
    quorvel_error_init_v1(&error);
    std::uint32_t status = 0;
    bool fired = false;
    {
      const Fault fault(other_threads, n);
      status = execute_sql(behind.database, sql, &error);
      fired = fault.fired();
    }
    if (status == 0) {
      acknowledged.insert(value);
    } else {
      ++failures;
      const Texts failed = take(error);
      if (failed != kOutOfMemory) {
        findings.add(sql + ", allocation " + std::to_string(n) + " failing: failed with " + describe(failed));
        ready = false;
      }
    }
    if (!fired) break;
    if (n > 200000) {
      findings.add("an INSERT still allocating after 200000 allocations");
      break;
    }
  }
  if (ready && failures == 0) findings.add("no INSERT ran out of memory");
  if (ready && execute(behind.database, insert_sql(999999), findings)) acknowledged.insert(999999);
  behind.committed = acknowledged;
  if (ready && sync_outcome(behind.database, findings) == QUORVEL_SYNC_CONFLICT_V1) {
    QuorvelConflictResolutionV1 resolution;
    quorvel_conflict_resolution_init_v1(&resolution);
    if (check_ok(quorvel_database_resolve_conflict_v1(behind.database, &resolution, sizeof resolution, &error), error,
                 "resolve", findings)) {
      const std::uint64_t quarantined = list_count(resolution.quarantined_list, findings);
      if (quarantined != 0)
        findings.add("the resolution quarantined " + std::to_string(quarantined) + " acknowledged transactions");
      (void)quorvel_conflict_resolution_release_v1(&resolution);
    }
  } else if (ready) {
    findings.add("the sync after the INSERTs found no conflict");
  }
  ahead.remote = 0;  // the Remote is closed once, with `behind`
  check_world(ahead, findings);
  check_world(behind, findings);
  check_process_health(root + "/health", findings);
  return findings;
}

TEST(AcknowledgedInsertsAfterAFailedOne, AreReplayedNotQuarantinedByTheNextResolution) {
  if (!::quorvel::testing::allocation_faults_available())
    GTEST_SKIP() << "the failing-allocation sweep needs the test allocator, which sanitizer builds replace";
  ::quorvel::testing::TempDir dir;
  // An INSERT makes few allocations on its calling thread: every one is swept.
  const Findings findings = run_in_child(dir.path(), [&](const std::string& progress) {
    return sweep_inserts_then_resolve(dir.path(), progress, false, 1);
  });
  EXPECT_TRUE(findings.empty()) << findings.text();
}

}  // namespace
}  // namespace quorvel::application_abi::allocation_failure_test

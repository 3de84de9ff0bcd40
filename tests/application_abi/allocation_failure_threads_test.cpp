// A failed allocation on a helper thread of an Application ABI call: the first
// helper thread that reaches a named point of its work (an immutable read worker
// before its get, a prefetch worker before its fetch, a write worker of automatic
// sync before its put) gets the test allocator's
// failing allocation for the rest of that work, N = 1, 2, ..., and then
//  - the call succeeds or fails with the out-of-memory error, and nothing hangs or
//    aborts;
//  - the objects it ran on work on: the pull is retried and pulls, the Snapshot
//    answers its next query, automatic sync backs off and publishes, and every
//    handle closes and releases;
//  - the directory reopens with exactly the rows acknowledged, and a new Database
//    elsewhere opens, writes, reads and closes.
// Arming one helper thread, not every other thread, keeps the sessions' owner
// threads out of it. Each sweep runs in a forked child under a watchdog. The
// ordinary run samples N with a stride; QV_LONG_TESTS=1 sweeps every N. The sweeps
// need the test allocator and skip under the sanitizers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sync_point.h"
#include "quorvel/application_abi_v1.h"
#include "support/allocation_faults.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/watchdog.h"

namespace quorvel::application_abi::allocation_failure_threads_test {
namespace {

using Rows = std::vector<std::int64_t>;

bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

// ---- The helper thread's failing allocation ---------------------------------------

// While armed with N, the first thread to pass `before` fails its Nth allocation
// from there until it passes `after`. The callbacks capture nothing, so that
// running them allocates nothing of their own.
class HelperFault {
 public:
  HelperFault(const char* before, const char* after) {
    base::SyncPoints& points = base::SyncPoints::instance();
    points.set_callback(before, [] {
      if (const std::uint64_t nth = fail_at_.exchange(0); nth != 0) fault_.emplace(nth);
    });
    points.set_callback(after, [] {
      if (!fault_) return;
      if (fault_->fired()) fired_ = true;
      fault_.reset();
    });
    points.enable();
  }
  ~HelperFault() { base::SyncPoints::instance().reset(); }
  HelperFault(const HelperFault&) = delete;
  HelperFault& operator=(const HelperFault&) = delete;

  void arm(std::uint64_t nth) {
    fired_ = false;
    fail_at_ = nth;
  }
  // Whether the armed allocation failed; no later thread is armed.
  bool disarm() {
    fail_at_ = 0;
    return fired_;
  }

 private:
  static inline std::atomic<std::uint64_t> fail_at_{0};
  static inline std::atomic<bool> fired_{false};
  static inline thread_local std::optional<quorvel::testing::FailingAllocation> fault_;
};

// ---- Calls --------------------------------------------------------------------------

std::string text_of(const QuorvelBuffer& buffer) {
  return buffer.length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// The failure of a call as "code: message", the record given back; empty on success.
std::string failure_of(std::uint32_t status, QuorvelErrorV1& error) {
  if (status == 0) return {};
  std::string text = text_of(error.code) + ": " + text_of(error.message);
  (void)quorvel_error_release_v1(&error);
  return text.empty() ? "failed" : text;
}

const std::string kOutOfMemory = "internal_failure: out of memory in the quorvel Application ABI";

// Findings of one sweep, one line each; empty when everything held.
struct Findings {
  std::string text;
  void add(const std::string& line) { text += line + "\n"; }
  // Adds `what` with the failure when the call failed; true when it succeeded.
  bool ok(std::uint32_t status, QuorvelErrorV1& error, const std::string& what) {
    const std::string failed = failure_of(status, error);
    if (!failed.empty()) add(what + " failed: " + failed);
    return failed.empty();
  }
};

const std::uint8_t* bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

QuorvelOpenOptionsV1 manual_options() {
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_MANUAL_V1;
  return options;
}

std::uint32_t open_database(const std::string& directory, std::uint64_t remote, std::uint64_t* database,
                            QuorvelErrorV1* error) {
  const QuorvelOpenOptionsV1 options = manual_options();
  return quorvel_open_v1(bytes_of(directory), directory.size(), remote, &options, database, error);
}

std::uint32_t execute(std::uint64_t database, const std::string& sql, QuorvelErrorV1* error) {
  QuorvelExecuteResultV1 result;
  quorvel_execute_result_init_v1(&result);
  return quorvel_database_execute_v1(database, sql.data(), sql.size(), nullptr, &result, sizeof result, error);
}

// Syncs `database`; the revision it ended on goes to `revision` when asked for.
std::uint32_t sync(std::uint64_t database, QuorvelErrorV1* error, std::string* revision = nullptr) {
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  const std::uint32_t status = quorvel_database_sync_v1(database, &result, sizeof result, error);
  if (status != 0) return status;
  if (revision != nullptr && result.has_revision != 0)
    revision->assign(reinterpret_cast<const char*>(result.revision), sizeof result.revision);
  (void)quorvel_sync_result_release_v1(&result);
  return 0;
}

// The integers of a rows handle's first column, the handle given back.
std::optional<Rows> take_rows(std::uint64_t rows, Findings& findings) {
  QuorvelErrorV1 error;
  std::uint64_t count = 0;
  bool read = findings.ok(quorvel_rows_row_count_v1(rows, &count, &error), error, "row count");
  Rows values;
  for (std::uint64_t row = 0; read && row < count; ++row) {
    QuorvelValueV1 value;
    quorvel_value_init_v1(&value);
    read = findings.ok(quorvel_rows_value_v1(rows, row, 0, &value, sizeof value, &error), error, "row value");
    if (read) values.push_back(value.integer_value);
  }
  (void)findings.ok(quorvel_rows_release_v1(rows, &error), error, "rows release");
  if (!read) return std::nullopt;
  return values;
}

const std::string kSelect = "SELECT x FROM t ORDER BY x";

std::optional<Rows> database_rows(std::uint64_t database, Findings& findings) {
  QuorvelErrorV1 error;
  std::uint64_t rows = 0;
  if (!findings.ok(quorvel_database_query_v1(database, kSelect.data(), kSelect.size(), nullptr, &rows, &error), error,
                   "query"))
    return std::nullopt;
  return take_rows(rows, findings);
}

std::string describe(const Rows& rows) {
  std::string text = "{";
  for (std::int64_t row : rows) text += " " + std::to_string(row);
  return text + " }";
}

void expect_rows(const std::optional<Rows>& rows, const Rows& expected, const std::string& what,
                 Findings& findings) {
  if (rows && *rows != expected) findings.add(what + " reads " + describe(*rows) + ", expected " + describe(expected));
}

void close_database(std::uint64_t& database, Findings& findings, const std::string& what) {
  if (database == 0) return;
  QuorvelErrorV1 error;
  (void)findings.ok(quorvel_database_close_v1(database, &error), error, what + " close");
  (void)findings.ok(quorvel_database_release_v1(database, &error), error, what + " release");
  database = 0;
}

void close_remote(std::uint64_t& remote, Findings& findings) {
  if (remote == 0) return;
  QuorvelErrorV1 error;
  (void)findings.ok(quorvel_remote_close_v1(remote, &error), error, "remote close");
  (void)findings.ok(quorvel_remote_release_v1(remote, &error), error, "remote release");
  remote = 0;
}

// A new local Database in `directory`: open, write, read, close.
void check_new_database(const std::string& directory, Findings& findings) {
  QuorvelErrorV1 error;
  std::uint64_t database = 0;
  if (!findings.ok(open_database(directory, 0, &database, &error), error, "a new Database's open")) return;
  if (findings.ok(execute(database, "CREATE TABLE t(x INTEGER PRIMARY KEY)", &error), error, "a new Database's create") &&
      findings.ok(execute(database, "INSERT INTO t VALUES (7)", &error), error, "a new Database's insert"))
    expect_rows(database_rows(database, findings), {7}, "a new Database", findings);
  close_database(database, findings, "a new Database's");
  std::filesystem::remove_all(directory);
}

// A Remote on `bucket` and a Database A in `directory` on it whose t holds `rows`,
// published.
bool publish_rows(const std::string& bucket, const std::string& directory, const Rows& rows, std::uint64_t& remote,
                  std::uint64_t& database, Findings& findings, std::string* revision = nullptr) {
  QuorvelErrorV1 error;
  if (!findings.ok(quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), nullptr, &remote, &error), error,
                   "remote open"))
    return false;
  if (!findings.ok(open_database(directory, remote, &database, &error), error, "open of A")) return false;
  if (!findings.ok(execute(database, "CREATE TABLE t(x INTEGER PRIMARY KEY)", &error), error, "create")) return false;
  for (std::int64_t row : rows)
    if (!findings.ok(execute(database, "INSERT INTO t VALUES (" + std::to_string(row) + ")", &error), error, "insert"))
      return false;
  return findings.ok(sync(database, &error, revision), error, "publish of A");
}

// ---- Scenarios -------------------------------------------------------------------

// B pulls A's second row; the swept call is B's sync.
void pull_scenario(const std::string& root, HelperFault& fault, std::uint64_t nth, bool& fired, Findings& findings) {
  std::uint64_t remote = 0;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  const std::string b_directory = root + "/b";
  QuorvelErrorV1 error;
  if (publish_rows(root + "/bucket", root + "/a", {1}, remote, a, findings) &&
      findings.ok(open_database(b_directory, remote, &b, &error), error, "open of B") &&
      findings.ok(sync(b, &error), error, "first pull of B") &&
      findings.ok(execute(a, "INSERT INTO t VALUES (2)", &error), error, "insert into A") &&
      findings.ok(sync(a, &error), error, "second publish of A")) {
    fault.arm(nth);
    const std::uint32_t status = sync(b, &error);
    fired = fault.disarm();
    const std::string failed = failure_of(status, error);
    if (!failed.empty() && failed != kOutOfMemory) findings.add("the pull failed with " + failed);
    if (!failed.empty()) (void)findings.ok(sync(b, &error), error, "the pull's retry");
    expect_rows(database_rows(b, findings), {1, 2}, "B after the pull", findings);
  }
  close_database(b, findings, "B");
  close_database(a, findings, "A");
  close_remote(remote, findings);
  // Reopened without the Remote: the rows B acknowledged, the pulled one included.
  if (findings.ok(open_database(b_directory, 0, &b, &error), error, "reopen of B")) {
    expect_rows(database_rows(b, findings), {1, 2}, "B reopened", findings);
    close_database(b, findings, "B reopened");
  }
}

// A Snapshot of A's published revision opens and answers a query; the swept call is
// the open and the first query.
void snapshot_scenario(const std::string& root, HelperFault& fault, std::uint64_t nth, bool& fired,
                       Findings& findings) {
  std::uint64_t remote = 0;
  std::uint64_t a = 0;
  std::uint64_t snapshot = 0;
  std::string revision;
  const Rows rows = {1, 2, 3};
  const std::string directory = root + "/s";
  const QuorvelOpenOptionsV1 options = manual_options();
  QuorvelErrorV1 error;
  if (publish_rows(root + "/bucket", root + "/a", rows, remote, a, findings, &revision)) {
    if (revision.size() != 32) findings.add("the publish named no revision");
    fault.arm(nth);
    std::uint32_t status = quorvel_open_revision_v1(bytes_of(directory), directory.size(), bytes_of(revision),
                                                    remote, &options, &snapshot, &error);
    std::uint64_t first = 0;
    if (status == 0) status = quorvel_snapshot_query_v1(snapshot, kSelect.data(), kSelect.size(), nullptr, &first, &error);
    fired = fault.disarm();
    const std::string failed = failure_of(status, error);
    if (!failed.empty() && failed != kOutOfMemory) findings.add("the Snapshot failed with " + failed);
    if (failed.empty()) expect_rows(take_rows(first, findings), rows, "the Snapshot's first query", findings);
    if (snapshot == 0)
      (void)findings.ok(quorvel_open_revision_v1(bytes_of(directory), directory.size(), bytes_of(revision), remote,
                                                 &options, &snapshot, &error),
                        error, "the Snapshot's second open");
    std::uint64_t next = 0;
    if (snapshot != 0 &&
        findings.ok(quorvel_snapshot_query_v1(snapshot, kSelect.data(), kSelect.size(), nullptr, &next, &error),
                    error, "the Snapshot's next query"))
      expect_rows(take_rows(next, findings), rows, "the Snapshot's next query", findings);
  }
  if (snapshot != 0) {
    (void)findings.ok(quorvel_snapshot_close_v1(snapshot, &error), error, "Snapshot close");
    (void)findings.ok(quorvel_snapshot_release_v1(snapshot, &error), error, "Snapshot release");
  }
  close_database(a, findings, "A");
  close_remote(remote, findings);
  if (findings.ok(open_database(root + "/a", 0, &a, &error), error, "reopen of A")) {
    expect_rows(database_rows(a, findings), rows, "A reopened", findings);
    close_database(a, findings, "A reopened");
  }
}

// What automatic sync's observer saw: the outcomes of its steps, and each failure.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  bool published = false;
  std::vector<std::string> failures;  // guarded by mutex
};

void observe(void* user_data, QuorvelSyncResultV1 result) {
  auto* observed = static_cast<Observed*>(user_data);
  const std::uint32_t outcome = result.outcome;
  std::string failure;
  if (outcome == QUORVEL_SYNC_FAILED_V1) failure = text_of(result.error.code) + ": " + text_of(result.error.message);
  (void)quorvel_sync_result_release_v1(&result);
  std::lock_guard lock(observed->mutex);
  if (outcome == QUORVEL_SYNC_PUBLISHED_V1) observed->published = true;
  if (!failure.empty()) observed->failures.push_back(failure);
  observed->changed.notify_all();
}

// A's second row is published by automatic sync; the swept work is its steps.
void automatic_sync_scenario(const std::string& root, HelperFault& fault, std::uint64_t nth, bool& fired,
                             Findings& findings) {
  std::uint64_t remote = 0;
  std::uint64_t a = 0;
  Observed observed;
  const std::string bucket = root + "/bucket";
  const std::string directory = root + "/a";
  QuorvelOpenOptionsV1 options = manual_options();
  options.sync_observer = observe;
  options.observer_user_data = &observed;
  QuorvelErrorV1 error;
  if (findings.ok(quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), nullptr, &remote, &error), error,
                  "remote open") &&
      findings.ok(quorvel_open_v1(bytes_of(directory), directory.size(), remote, &options, &a, &error), error,
                  "open of A") &&
      findings.ok(execute(a, "CREATE TABLE t(x INTEGER PRIMARY KEY)", &error), error, "create") &&
      findings.ok(execute(a, "INSERT INTO t VALUES (1)", &error), error, "insert") &&
      findings.ok(sync(a, &error), error, "first publish of A") &&
      findings.ok(execute(a, "INSERT INTO t VALUES (2)", &error), error, "second insert")) {
    QuorvelSyncPolicyV1 automatic;
    quorvel_sync_policy_init_v1(&automatic);
    automatic.outbound_debounce_ms = 1;
    automatic.retry_initial_ms = 1;
    automatic.retry_max_ms = 1;
    QuorvelDatabaseStatusV1 status;
    quorvel_database_status_init_v1(&status);
    fault.arm(nth);
    if (findings.ok(quorvel_database_set_sync_policy_v1(a, &automatic, &status, sizeof status, &error), error,
                    "switch to automatic sync")) {
      std::unique_lock lock(observed.mutex);
      // A bound for a lost step, far above any honest run; the watchdog is the last resort.
      if (!observed.changed.wait_for(lock, std::chrono::seconds(120), [&] { return observed.published; }))
        findings.add("automatic sync never published");
      for (const std::string& failure : observed.failures)
        if (failure != kOutOfMemory) findings.add("an automatic step failed with " + failure);
    }
    fired = fault.disarm();
    QuorvelSyncPolicyV1 manual;
    quorvel_sync_policy_init_v1(&manual);
    manual.mode = QUORVEL_SYNC_MANUAL_V1;
    (void)findings.ok(quorvel_database_set_sync_policy_v1(a, &manual, &status, sizeof status, &error), error,
                      "switch back to manual sync");
    if (status.pending_commit_count != 0) findings.add("commits are left unpublished");
  }
  close_database(a, findings, "A");
  close_remote(remote, findings);
  if (findings.ok(open_database(directory, 0, &a, &error), error, "reopen of A")) {
    expect_rows(database_rows(a, findings), {1, 2}, "A reopened", findings);
    close_database(a, findings, "A reopened");
  }
}

using Scenario = std::function<void(const std::string&, HelperFault&, std::uint64_t, bool&, Findings&)>;

// Runs `scenario` with N = 1, then every N (long run) or a spread, until the armed
// allocation no longer fails; each N in a directory of its own, then a new Database.
std::string sweep(const std::string& root, const char* before, const char* after, const Scenario& scenario) {
  const quorvel::testing::Watchdog watchdog(std::chrono::seconds(600), "a helper thread's failed allocation");
  HelperFault fault(before, after);
  std::uint64_t rounds = 0;
  for (std::uint64_t nth = 1;; nth += long_tests() || nth < 16 ? 1 : 1 + nth / 8) {
    if (nth > 100000) return "the helper never stopped allocating";
    const std::string at = root + "/" + std::to_string(nth);
    Findings findings;
    bool fired = false;
    scenario(at, fault, nth, fired, findings);
    check_new_database(at + "/health", findings);
    std::filesystem::remove_all(at);
    if (!findings.text.empty()) return "allocation " + std::to_string(nth) + " failing:\n" + findings.text;
    ++rounds;
    if (!fired) break;
  }
  if (rounds < 2) return "the helper thread was never armed, or never allocated";
  return {};
}

TEST(AllocationFailureThreads, APullWhoseReadWorkerRunsOutOfMemoryFailsOutOfMemoryAndPullsOnRetry) {
  if (!quorvel::testing::allocation_faults_available())
    GTEST_SKIP() << "the failing-allocation sweep needs the test allocator, which sanitizer builds replace";
  quorvel::testing::TempDir dir;
  EXPECT_EQ(quorvel::testing::run_in_child([&] {
              return sweep(dir.path(), "ImmutableReadService::worker:before-get",
                           "ImmutableReadService::worker:after-get", pull_scenario);
            }),
            "");
}

TEST(AllocationFailureThreads, ASnapshotWhosePrefetchWorkerRunsOutOfMemoryFailsOneQueryAndWorksOn) {
  if (!quorvel::testing::allocation_faults_available())
    GTEST_SKIP() << "the failing-allocation sweep needs the test allocator, which sanitizer builds replace";
  quorvel::testing::TempDir dir;
  EXPECT_EQ(quorvel::testing::run_in_child([&] {
              return sweep(dir.path(), "PrefetchExecutor::worker:before-fetch", "PrefetchExecutor::worker:after-fetch",
                           snapshot_scenario);
            }),
            "");
}

TEST(AllocationFailureThreads, AnAutomaticStepWhoseWriteWorkerRunsOutOfMemoryBacksOffAndPublishes) {
  if (!quorvel::testing::allocation_faults_available())
    GTEST_SKIP() << "the failing-allocation sweep needs the test allocator, which sanitizer builds replace";
  quorvel::testing::TempDir dir;
  EXPECT_EQ(quorvel::testing::run_in_child([&] {
              return sweep(dir.path(), "ImmutableWritePool::worker:before-put", "ImmutableWritePool::worker:after-put",
                           automatic_sync_scenario);
            }),
            "");
}

}  // namespace
}  // namespace quorvel::application_abi::allocation_failure_threads_test

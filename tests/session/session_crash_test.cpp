// Crash durability through the Runtime ABI: a child process opens a session and
// writes transactions (autocommit INSERTs and two-statement transactions), reporting
// each one through a pipe only after its export returned success; the parent kills
// it with SIGKILL at a random moment, reopens the database in-process and checks
// that every acknowledged transaction is there, that nothing partial is visible
// (a transaction's two rows are both present or both absent) and that SQLite's
// integrity check says "ok". Run on both engine profiles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "session/session_test_fixture.h"
#include "values/sql_codec.h"

namespace quorvel::session::test {
namespace {

enum class Step : std::uint32_t { Opened = 1, Started = 2, Committed = 3, Failed = 4 };
struct Report {
  Step step;
  std::uint32_t index;
};

constexpr std::uint32_t kTransactionsPerChild = 12;
// Transaction i writes row i, and row i + kPairOffset too when it is a pair.
constexpr std::int64_t kPairOffset = 1'000'000;

bool is_pair(std::uint32_t index) { return index % 3 == 1; }

std::string insert_sql(std::int64_t key) {
  // A blob of a few pages, so commits span several 64 KiB pages.
  return "INSERT INTO t (k, v) VALUES (" + std::to_string(key) + ", zeroblob(" +
         std::to_string(70000 + key % 1000) + "))";
}

std::uint32_t execute(std::uint64_t session, const std::string& sql, RuntimeBuffer* rows,
                      ErrorV1* error) {
  return quorvel_runtime_session_execute_v1(session, reinterpret_cast<const std::uint8_t*>(sql.data()),
                                            sql.size(), nullptr, 0, rows, error);
}

// Runs `sql` and decodes its rows; fails the test on any error.
values::SqlRows query(std::uint64_t session, const std::string& sql) {
  RuntimeBuffer rows{};
  values::SqlRows decoded;
  const CallOutcome outcome = call_export([&](ErrorV1* error) { return execute(session, sql, &rows, error); });
  EXPECT_THAT(outcome, Succeeds()) << sql;
  if (rows.token != 0) {
    auto parsed = values::decode_sql_rows(base::ByteView(rows.data, rows.length));
    EXPECT_TRUE(parsed.has_value());
    if (parsed) decoded = std::move(*parsed);
    ErrorV1 error;
    quorvel_runtime_error_init_v1(&error);
    quorvel_runtime_buffer_release_v1(rows.token, &error);
  }
  return decoded;
}

class SessionCrashTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  // The child: opens the session and writes transactions from `first` on, reporting
  // each one only after its export has returned success.
  [[noreturn]] void child(int report_fd, std::uint32_t first) {
    auto send = [&](Step step, std::uint32_t index) {
      Report report{step, index};
      if (write(report_fd, &report, sizeof(report)) != sizeof(report)) _exit(3);
    };
    OpenOptions options(dir_.path(), GetParam());
    std::uint64_t session = 0;
    ErrorV1 error;
    quorvel_runtime_error_init_v1(&error);
    if (quorvel_runtime_session_open_v1(&options.record, &session, &error) != 0) {
      std::fprintf(stderr, "child open: %.*s\n", static_cast<int>(error.message.length),
                   reinterpret_cast<const char*>(error.message.data));
      send(Step::Failed, 0);
      _exit(1);
    }
    RuntimeBuffer rows{};
    if (execute(session, "CREATE TABLE IF NOT EXISTS t (k INTEGER PRIMARY KEY, v BLOB)", &rows,
                &error) != 0) {
      send(Step::Failed, 0);
      _exit(1);
    }
    quorvel_runtime_buffer_release_v1(rows.token, &error);
    send(Step::Opened, 0);
    for (std::uint32_t index = first; index < first + kTransactionsPerChild; ++index) {
      send(Step::Started, index);
      std::uint32_t code = 0;
      RuntimeBuffer out{};
      if (is_pair(index)) {
        const std::string a = insert_sql(index);
        const std::string b = insert_sql(index + kPairOffset);
        StatementCallV1 calls[2];
        for (int i = 0; i < 2; ++i) quorvel_runtime_statement_call_init_v1(&calls[i]);
        calls[0].sql = reinterpret_cast<const std::uint8_t*>(a.data());
        calls[0].sql_len = a.size();
        calls[1].sql = reinterpret_cast<const std::uint8_t*>(b.data());
        calls[1].sql_len = b.size();
        code = quorvel_runtime_session_transact_v1(session, calls, 2, 2, &out, &error);
      } else {
        code = execute(session, insert_sql(index), &out, &error);
      }
      if (code != 0) {
        std::fprintf(stderr, "child write %u: %.*s\n", index,
                     static_cast<int>(error.message.length),
                     reinterpret_cast<const char*>(error.message.data));
        send(Step::Failed, index);
        pause();
        _exit(1);
      }
      quorvel_runtime_buffer_release_v1(out.token, &error);
      send(Step::Committed, index);
    }
    pause();
    _exit(0);
  }

  struct Run {
    std::vector<Report> reports;
    bool failed = false;
  };

  // Forks the child, lets it send `reports` reports (or fewer if it stops), waits
  // `delay` more and kills it.
  Run run_child(std::uint32_t first, std::size_t reports, std::chrono::microseconds delay) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child(fds[1], first);
    }
    close(fds[1]);
    Run run;
    auto read_one = [&]() -> bool {
      Report report{};
      if (read(fds[0], &report, sizeof(report)) != sizeof(report)) return false;
      run.reports.push_back(report);
      if (report.step == Step::Failed) run.failed = true;
      return true;
    };
    while (run.reports.size() < reports && read_one() && !run.failed) {
    }
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    while (read_one()) {
    }
    close(fds[0]);
    return run;
  }

  quorvel::testing::TempDir dir_;
};

TEST_P(SessionCrashTest, AcknowledgedTransactionsSurviveKillsAtRandomMoments) {
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<std::uint32_t> acknowledged;
  std::uint32_t next = 0;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t reports = 1 + random() % (2 * kTransactionsPerChild + 1);
    const Run run = run_child(next, reports, std::chrono::microseconds(random() % 20000));
    ASSERT_FALSE(run.failed) << "the child's session refused a write";
    std::set<std::uint32_t> started;
    for (const Report& report : run.reports) {
      if (report.step == Step::Started) started.insert(report.index);
      if (report.step == Step::Committed) acknowledged.insert(report.index);
    }

    const std::uint64_t session = open_session(dir_.path(), GetParam());
    ASSERT_NE(session, 0u);
    const values::SqlRows tables =
        query(session, "SELECT count(*) FROM sqlite_schema WHERE name = 't'");
    const bool has_table = !tables.rows.empty() &&
                           tables.rows[0][0] == values::SqlValue::integer(1);
    std::set<std::int64_t> keys;
    if (has_table) {
      for (const auto& row : query(session, "SELECT k FROM t").rows) {
        keys.insert(std::get<std::int64_t>(row[0].value));
      }
    }
    for (std::uint32_t index : acknowledged) {
      EXPECT_TRUE(keys.contains(index)) << "lost transaction " << index;
      if (is_pair(index)) {
        EXPECT_TRUE(keys.contains(index + kPairOffset)) << "half of " << index;
      }
    }
    for (std::int64_t key : keys) {
      const std::int64_t index = key >= kPairOffset ? key - kPairOffset : key;
      const auto as_index = static_cast<std::uint32_t>(index);
      EXPECT_TRUE(acknowledged.contains(as_index) || started.contains(as_index))
          << "row " << key << " was never written";
      if (is_pair(as_index)) {
        EXPECT_EQ(keys.contains(index), keys.contains(index + kPairOffset))
            << "transaction " << index << " is visible in part";
      }
    }
    const values::SqlRows check = query(session, "PRAGMA integrity_check");
    ASSERT_EQ(check.rows.size(), 1u);
    EXPECT_EQ(check.rows[0][0], values::SqlValue::text("ok"));
    EXPECT_THAT(close_session(session), Succeeds());
    EXPECT_THAT(release_session(session), Succeeds());

    // Transactions that were in flight and survived count as written from now on.
    for (std::int64_t key : keys) {
      if (key < kPairOffset) acknowledged.insert(static_cast<std::uint32_t>(key));
    }
    next += kTransactionsPerChild;
  }
  EXPECT_FALSE(acknowledged.empty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SessionCrashTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test

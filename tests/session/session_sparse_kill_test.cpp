// SIGKILL during background prefetch installation: a child process opens a sparse
// session with background prefetch over an empty directory and a large published
// database, and reports its prefetch status until the parent kills it: at a random
// moment, or a few milliseconds after a background installation began. The parent then opens the directory again: the
// branch must verify, every page must read as the writer wrote it (pages were
// installed wholly or not at all) and SQLite's integrity check must say "ok".
// Short by default; QV_LONG_TESTS=1 runs more rounds on a larger database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include "sparse_fault_support.h"

namespace quorvel::session::test {
namespace {

// What the child writes into the pipe: a failure, or the prefetch status it read.
struct ChildReport {
  std::uint32_t failed = 0;
  std::uint32_t present = 0;
  std::uint64_t installed_pages = 0;
  std::uint64_t installations_started = 0;
};

[[noreturn]] void kill_child_main(int fd, const std::string& bucket_root, const std::string& dir) {
  auto send = [&](const ChildReport& report) {
    if (write(fd, &report, sizeof report) != sizeof report) _exit(3);
  };
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  const ExchangeOptionsV1 exchange_options = exchange_abi::test::default_options();
  std::uint64_t exchange = 0;
  if (quorvel_runtime_exchange_open_filesystem_v1(&exchange_options,
                                                  reinterpret_cast<const std::uint8_t*>(bucket_root.data()),
                                                  bucket_root.size(), &exchange, &error) != 0) {
    send({.failed = 1});
    _exit(1);
  }
  OpenOptions options(dir, kWalProfile);
  const AttachmentOptionsV1 attachment = attachment_options(kWalProfile);
  const SparseOptionsV1 sparse = sparse_options();
  const PrefetchOptionsV1 prefetch = prefetch_options();  // background prefetch of every page
  std::uint64_t session = 0;
  if (quorvel_runtime_session_open_sparse_prefetch_v1(&options.record, &attachment, &sparse, &prefetch, exchange,
                                                      &session, &error) != 0) {
    send({.failed = 2});
    _exit(1);
  }
  // The first statement attaches SQLite, which starts background prefetch.
  const std::string schema = "SELECT count(*) FROM sqlite_schema";
  RuntimeBuffer rows{};
  if (quorvel_runtime_session_execute_v1(session, text_bytes(schema), schema.size(), nullptr, 0, &rows, &error) != 0) {
    send({.failed = 3});
    _exit(1);
  }
  for (;;) {
    PrefetchStatusV1 status;
    quorvel_runtime_prefetch_status_init_v1(&status);
    if (quorvel_runtime_session_prefetch_status_v1(session, &status, sizeof status, &error) != 0) {
      send({.failed = 4});
      _exit(1);
    }
    send({.failed = 0,
          .present = status.present,
          .installed_pages = status.values[kInstalledPages],
          .installations_started = status.values[kInstallationsStarted]});
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

struct KillRound {
  bool child_failed = false;
  bool prefetch_present = false;
  std::uint64_t installed_pages = 0;        // the last counts the child reported
  std::uint64_t installations_started = 0;
};

// When the parent kills the child.
enum class KillAt {
  DelayAfterOpen,          // `delay` after the child's first report
  DelayAfterInstallStart,  // `delay` after the child saw its first installation start
};

// Forks the child, lets it run until the moment `at` and `delay` say, and kills it.
KillRound run_child(const std::string& bucket_root, const std::string& dir, KillAt at,
                    std::chrono::microseconds delay) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    kill_child_main(fds[1], bucket_root, dir);
  }
  close(fds[1]);
  KillRound round;
  std::uint64_t reports = 0;
  auto read_one = [&]() -> bool {
    ChildReport report;
    if (read(fds[0], &report, sizeof report) != sizeof report) return false;
    ++reports;
    if (report.failed != 0) round.child_failed = true;
    round.prefetch_present = report.present != 0;
    round.installed_pages = report.installed_pages;
    round.installations_started = report.installations_started;
    return true;
  };
  bool running = read_one() && !round.child_failed && round.prefetch_present;
  // A child whose installation never starts is killed after about a minute of reports.
  while (running && at == KillAt::DelayAfterInstallStart && round.installations_started == 0 && reports < 120000) {
    running = read_one() && !round.child_failed;
  }
  if (running) std::this_thread::sleep_for(delay);
  kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  while (read_one()) {
  }
  close(fds[0]);
  return round;
}

TEST(SparseKillTest, KilledBackgroundInstallationLeavesEveryPageWholeOrAbsent) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "forking a threaded process is not supported under ThreadSanitizer";
#endif
  const std::uint64_t pages = long_tests() ? 2000 : 300;
  const int rounds = long_tests() ? 20 : 3;
  const auto max_delay = std::chrono::microseconds(long_tests() ? 2'000'000 : 400'000);
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  PublishingWriter writer(kWalProfile);
  writer.insert_page_rows(pages);
  writer.publish();
  const std::string expected = query_text(writer.session(), kContentDigestSql);

  std::uint64_t started_rounds = 0;
  for (int index = 0; index < rounds; ++index) {
    SCOPED_TRACE("round " + std::to_string(index));
    quorvel::testing::TempDir dir;
    // Every other round aims at the installation itself: it is killed within a few
    // milliseconds after the installation of a batch began.
    const KillAt at = index % 2 == 0 ? KillAt::DelayAfterInstallStart : KillAt::DelayAfterOpen;
    const auto delay = at == KillAt::DelayAfterInstallStart
                           ? std::chrono::microseconds(random() % 3000)
                           : std::chrono::microseconds(random() % (max_delay.count() + 1));
    const KillRound round = run_child(writer.bucket_root(), dir.path(), at, delay);
    ASSERT_FALSE(round.child_failed) << "the child could not open its sparse session";
    if (!round.prefetch_present) GTEST_SKIP() << "sparse sessions do not prefetch yet";
    if (at == KillAt::DelayAfterInstallStart) {
      EXPECT_GT(round.installations_started, 0u) << "the child's background installation never started";
    }
    if (round.installations_started > 0) ++started_rounds;

    // Reopened without prefetch, so that only what the child installed is local.
    OpenOptions options(dir.path(), kWalProfile);
    const AttachmentOptionsV1 attachment = attachment_options(kWalProfile);
    const SparseOptionsV1 sparse = sparse_options();
    std::uint64_t session = 0;
    ASSERT_THAT(call_sparse_open({SparseForm::plain, &options.record, &attachment, &sparse, nullptr, nullptr,
                                  writer.exchange(), &session}),
                Succeeds());
    EXPECT_EQ(query_text(session, kContentDigestSql), expected);
    EXPECT_EQ(query_text(session, "PRAGMA integrity_check"), "ok");
    EXPECT_THAT(close_session(session), Succeeds());
    EXPECT_THAT(release_session(session), Succeeds());
  }
  EXPECT_GT(started_rounds, 0u);
}

}  // namespace
}  // namespace quorvel::session::test

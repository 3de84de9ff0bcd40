// A conflict resolution killed midway, then resolved again after reopening.
//
// Each run forks a child that opens Databases A and B on one bucket, lets A
// publish a row B is about to insert too, has B conflict with three local
// inserts, and then either
//   - prepares B's rebase as a resolution does first (the runtime stages it
//     durably) and kills itself before applying it; the parent publishes a newer
//     revision from A, and B's next resolve_conflict must finish the persisted
//     rebase onto A's first revision, not prepare a new one onto the head; or
//   - runs resolve_conflict and kills itself with SIGKILL when the Nth owner job
//     is about to run; B's next resolutions, after reopening, must bring every
//     local row onto A's revision exactly once and let B publish.
// The parent forks before it opens anything of its own in the run. QV_LONG_TESTS=1
// runs many more kill points.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/sync_point.h"
#include "database_sync_test_support.h"
#include "sdk/sync_calls.h"

namespace quorvel::sdk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

std::atomic<std::uint64_t> jobs{0};
std::atomic<std::uint64_t> kill_at{0};

// Every owner job passes here just before it runs.
void count_job() {
  const std::uint64_t number = jobs.fetch_add(1) + 1;
  if (number == kill_at.load()) ::raise(SIGKILL);
}

struct Directories {
  ::quorvel::testing::TempDir a;
  ::quorvel::testing::TempDir b;
  ::quorvel::testing::TempDir bucket;
  std::string bucket_root() const { return bucket.path() + "/bucket"; }
  std::string file(const char* name) const { return bucket.path() + "/" + name; }
};

std::shared_ptr<ExchangeHolder> open_bucket(const Directories& dirs) {
  auto opened = open_directory_exchange(dirs.bucket_root(), RemoteSettings{});
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
  return opened ? std::move(*opened) : nullptr;
}

std::string hex(const Revision& revision) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : revision) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

std::string text_of(Database& database, const std::string& sql) {
  auto rows = database_query(database, sql, SdkBindings::positional(), QueryEngine::Sqlite);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : to_string(rows.error()));
  if (!rows || rows->rows.size() != 1) return {};
  return std::get<std::string>(rows->rows[0].at(0).value);
}

enum class ChildEnd { PrepareThenDie, DieBeforeReplay, DieAfterReplay, ResolveUnderKill };

// The child: A publishes the table, B pulls it, A publishes row 2 (its revision
// recorded in "winner"), B inserts 1, 2 and 3 and conflicts; then the chosen end.
// Exit codes: 0 finished, 2 the setup failed, 3 the preparation failed, 4 the
// resolution failed.
std::size_t failed_parts() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  std::size_t failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed() ? 1 : 0;
  return failed;
}

[[noreturn]] void run_child(const Directories& dirs, std::uint8_t profile, ChildEnd end, std::uint64_t kill_point) {
  const std::size_t failed_before = failed_parts();
  const std::shared_ptr<ExchangeHolder> exchange = open_bucket(dirs);
  const std::shared_ptr<Database> a = open_test_database(dirs.a.path(), "client-a", exchange, manual_policy(), profile);
  const std::shared_ptr<Database> b = open_test_database(dirs.b.path(), "client-b", exchange, manual_policy(), profile);
  if (!a || !b) ::_exit(2);
  execute(*a, "CREATE TABLE u(k INTEGER UNIQUE)");
  if (!sync_expecting<SyncPublished>(*a) || !sync_expecting<SyncPulled>(*b)) ::_exit(2);
  execute(*a, "INSERT INTO u VALUES (2)");
  const std::optional<SyncPublished> won = sync_expecting<SyncPublished>(*a);
  if (!won) ::_exit(2);
  std::ofstream(dirs.file("winner")) << hex(won->revision) << "\n";
  for (const char* sql : {"INSERT INTO u VALUES (1)", "INSERT INTO u VALUES (2)", "INSERT INTO u VALUES (3)"})
    execute(*b, sql);
  if (!sync_expecting<SyncConflict>(*b) || failed_parts() != failed_before) ::_exit(2);

  if (end == ChildEnd::PrepareThenDie) {
    // What resolve_conflict does first when nothing was kept from before.
    RuntimeCallResult<PreparedRebase> prepared = prepare_resync(*b->session(), *exchange);
    if (!prepared) ::_exit(3);
    ::raise(SIGKILL);
  }
  base::SyncPoints& points = base::SyncPoints::instance();
  kill_at = kill_point;
  if (end == ChildEnd::DieBeforeReplay) {
    points.set_callback("rebase_application:before-replay", [] { ::raise(SIGKILL); });
  } else if (end == ChildEnd::DieAfterReplay) {
    points.set_callback("rebase_application:after-replay", [] { ::raise(SIGKILL); });
  } else {
    points.set_callback("LocalOwner::serve:before-job", count_job);
  }
  points.enable();
  const SdkResult<ConflictResolution> resolved = resolve_conflict(*b);
  points.reset();
  if (!resolved) ::_exit(4);
  std::ofstream(dirs.file("jobs")) << jobs.load() << "\n";
  ::_exit(0);
}

int fork_child(const Directories& dirs, std::uint8_t profile, ChildEnd end, std::uint64_t kill_point) {
  const pid_t child = ::fork();
  if (child == 0) run_child(dirs, profile, end, kill_point);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return status;
}

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool finished(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

class ConflictResolutionKillTest : public ::testing::TestWithParam<std::uint8_t> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "forking a threaded process is not supported under ThreadSanitizer";
#endif
  }
};

TEST_P(ConflictResolutionKillTest, APersistedPreparedRebaseIsFinishedFirstOnTheNextResolve) {
  const std::uint8_t profile = GetParam();
  Directories dirs;
  const int status = fork_child(dirs, profile, ChildEnd::PrepareThenDie, 0);
  ASSERT_TRUE(killed(status)) << "status " << status;
  const std::string first_winner = read_line(dirs.file("winner"));

  const std::shared_ptr<ExchangeHolder> exchange = open_bucket(dirs);
  const std::shared_ptr<Database> a = open_test_database(dirs.a.path(), "client-a", exchange, manual_policy(), profile);
  const std::shared_ptr<Database> b = open_test_database(dirs.b.path(), "client-b", exchange, manual_policy(), profile);
  ASSERT_TRUE(a && b);
  // The bucket moves on after the kill: a fresh resync would land on this head.
  execute(*a, "INSERT INTO u VALUES (5)");
  const std::optional<SyncPublished> head = sync_expecting<SyncPublished>(*a);
  ASSERT_TRUE(head.has_value());

  QV_SDK_OK(const ConflictResolution recovered, resolve_conflict(*b));
  EXPECT_EQ(hex(recovered.revision), first_winner);
  EXPECT_THAT(recovered.quarantined, SizeIs(1));
  EXPECT_THAT(recovered.replayed, SizeIs(2));
  EXPECT_THAT(integers(*b, "SELECT k FROM u ORDER BY k"), ElementsAre(1, 2, 3));

  // Its replayed work now conflicts with the newer head, which the next
  // resolution reaches.
  ASSERT_TRUE(sync_expecting<SyncConflict>(*b).has_value());
  QV_SDK_OK(const ConflictResolution latest, resolve_conflict(*b));
  EXPECT_EQ(latest.revision, head->revision);
  EXPECT_THAT(latest.quarantined, IsEmpty());
  EXPECT_THAT(latest.replayed, SizeIs(2));
  ASSERT_TRUE(sync_expecting<SyncPublished>(*b).has_value());
  ASSERT_TRUE(sync_expecting<SyncPulled>(*a).has_value());
  EXPECT_THAT(integers(*a, "SELECT k FROM u ORDER BY k"), ElementsAre(1, 2, 3, 5));
  EXPECT_EQ(text_of(*b, "PRAGMA integrity_check"), "ok");
}

// A kill after the rebase began, before its replay: the branch stands on A's
// revision with B's transactions queued for replay, which the runtime leaves to the
// next connection that attaches. A synchronisation or a resolution right after
// reopening finishes that replay first instead of refusing.
TEST_P(ConflictResolutionKillTest, AReplayCutShortIsFinishedBeforeASynchronisationOrAResolution) {
  const std::uint8_t profile = GetParam();
  for (const bool resolve_first : {false, true}) {
    SCOPED_TRACE(resolve_first ? "resolve first" : "synchronise first");
    Directories dirs;
    const int status = fork_child(dirs, profile, ChildEnd::DieBeforeReplay, 0);
    ASSERT_TRUE(killed(status)) << "status " << status;
    const std::string winner = read_line(dirs.file("winner"));
    const std::shared_ptr<ExchangeHolder> exchange = open_bucket(dirs);
    const std::shared_ptr<Database> b =
        open_test_database(dirs.b.path(), "client-b", exchange, manual_policy(), profile);
    ASSERT_TRUE(b);
    if (resolve_first) {
      QV_SDK_OK(const ConflictResolution resolution, resolve_conflict(*b));
      EXPECT_EQ(hex(resolution.revision), winner);
    }
    std::optional<SyncPublished> published = sync_expecting<SyncPublished>(*b);
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(current_revision(*exchange), published->revision);
    EXPECT_THAT(integers(*b, "SELECT k FROM u ORDER BY k"), ElementsAre(1, 2, 3));
  }
}

// The same kill: the replay the reopened Database resumes quarantines B's insert
// of row 2. The resolution right after reopening names it (no other result would:
// the resumed replay answered nobody), and the next resolution does not name it
// again.
TEST_P(ConflictResolutionKillTest, TheQuarantineOfAResumedReplayIsNamedOnceByTheNextResolution) {
  const std::uint8_t profile = GetParam();
  Directories dirs;
  const int status = fork_child(dirs, profile, ChildEnd::DieBeforeReplay, 0);
  ASSERT_TRUE(killed(status)) << "status " << status;
  const std::shared_ptr<ExchangeHolder> exchange = open_bucket(dirs);
  const std::shared_ptr<Database> b = open_test_database(dirs.b.path(), "client-b", exchange, manual_policy(), profile);
  ASSERT_TRUE(b);
  QV_SDK_OK(const ConflictResolution first, resolve_conflict(*b));
  ASSERT_THAT(first.quarantined, SizeIs(1));
  QV_SDK_OK(const DatabaseStatus held, database_status(*b));
  EXPECT_EQ(held.pending_commit_count, 2u);
  QV_SDK_OK(const ConflictResolution second, resolve_conflict(*b));
  EXPECT_THAT(second.quarantined, IsEmpty());
  ASSERT_TRUE(sync_expecting<SyncPublished>(*b).has_value());
  EXPECT_THAT(integers(*b, "SELECT k FROM u ORDER BY k"), ElementsAre(1, 2, 3));
}

// A kill after the replay quarantined B's insert of row 2, before the resolution
// reported it: nothing but the branch remembers it. The first result after reopening
// names it, whether a resolution or a synchronisation that publishes rows 1 and 3,
// and no later result names it again.
TEST_P(ConflictResolutionKillTest, AQuarantineWhoseReportACrashCutShortIsNamedOnceByTheNextResult) {
  const std::uint8_t profile = GetParam();
  for (const bool resolve_first : {false, true}) {
    SCOPED_TRACE(resolve_first ? "resolve first" : "synchronise first");
    Directories dirs;
    const int status = fork_child(dirs, profile, ChildEnd::DieAfterReplay, 0);
    ASSERT_TRUE(killed(status)) << "status " << status;
    const std::shared_ptr<ExchangeHolder> exchange = open_bucket(dirs);
    const std::shared_ptr<Database> b =
        open_test_database(dirs.b.path(), "client-b", exchange, manual_policy(), profile);
    ASSERT_TRUE(b);
    QV_SDK_OK(const DatabaseStatus held, database_status(*b));
    EXPECT_EQ(held.pending_commit_count, 2u);
    if (resolve_first) {
      QV_SDK_OK(const ConflictResolution first, resolve_conflict(*b));
      EXPECT_THAT(first.quarantined, SizeIs(1));
      QV_SDK_OK(const ConflictResolution second, resolve_conflict(*b));
      EXPECT_THAT(second.quarantined, IsEmpty());
    }
    const std::optional<SyncPublished> published = sync_expecting<SyncPublished>(*b);
    ASSERT_TRUE(published.has_value());
    EXPECT_THAT(published->quarantined, SizeIs(resolve_first ? 0 : 1));
    const std::optional<SyncUnchanged> unchanged = sync_expecting<SyncUnchanged>(*b);
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_THAT(unchanged->quarantined, IsEmpty());
    EXPECT_EQ(current_revision(*exchange), published->revision);
    EXPECT_THAT(integers(*b, "SELECT k FROM u ORDER BY k"), ElementsAre(1, 2, 3));
  }
}

// After the kill: resolve (finishing whatever the kill left), synchronise, and
// resolve again while the synchronisation still conflicts.
void recover_and_check(const Directories& dirs, std::uint8_t profile) {
  const std::string winner = read_line(dirs.file("winner"));
  const std::shared_ptr<ExchangeHolder> exchange = open_bucket(dirs);
  const std::shared_ptr<Database> b = open_test_database(dirs.b.path(), "client-b", exchange, manual_policy(), profile);
  ASSERT_TRUE(b);
  bool published = false;
  for (int round = 0; round < 3 && !published; ++round) {
    QV_SDK_OK(const ConflictResolution resolution, resolve_conflict(*b));
    EXPECT_EQ(hex(resolution.revision), winner);
    SdkResult<SyncResult> synced = synchronize_database(*b);
    ASSERT_TRUE(synced.has_value()) << to_string(synced.error());
    published = std::holds_alternative<SyncPublished>(*synced);
    ASSERT_TRUE(published || std::holds_alternative<SyncConflict>(*synced)) << "outcome " << synced->index() + 1;
  }
  EXPECT_TRUE(published);
  EXPECT_THAT(integers(*b, "SELECT k FROM u ORDER BY k"), ElementsAre(1, 2, 3));
  EXPECT_EQ(text_of(*b, "PRAGMA integrity_check"), "ok");
  QV_SDK_OK(const DatabaseStatus status, database_status(*b));
  EXPECT_EQ(status.pending_commit_count, 0u);
  EXPECT_EQ(status.base_revision, current_revision(*exchange));
}

TEST_P(ConflictResolutionKillTest, AResolutionKilledAtAnyOwnerJobIsFinishedByTheNextResolutions) {
  const std::uint8_t profile = GetParam();
  std::uint64_t total = 0;
  {
    Directories dry;
    const int status = fork_child(dry, profile, ChildEnd::ResolveUnderKill, 0);
    ASSERT_TRUE(finished(status)) << "status " << status;
    std::ifstream(dry.file("jobs")) >> total;
  }
  ASSERT_GT(total, 3u);

  std::vector<std::uint64_t> points{1, total / 2, total};
  if (long_tests()) {
    std::mt19937_64 random(20260419 + profile);
    for (int run = 0; run < 40; ++run) points.push_back(std::uniform_int_distribution<std::uint64_t>(1, total)(random));
  }
  for (const std::uint64_t point : points) {
    SCOPED_TRACE("kill at owner job " + std::to_string(point) + " of " + std::to_string(total));
    Directories dirs;
    const int status = fork_child(dirs, profile, ChildEnd::ResolveUnderKill, point);
    // A run may take fewer jobs than the counted one; it then simply finishes.
    ASSERT_TRUE(killed(status) || finished(status)) << "status " << status;
    recover_and_check(dirs, profile);
  }
}

INSTANTIATE_TEST_SUITE_P(EngineProfiles, ConflictResolutionKillTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<std::uint8_t>& info) {
                           return info.param == 0 ? std::string("RollbackV1") : std::string("WalExclusiveV1");
                         });

}  // namespace
}  // namespace quorvel::sdk::test

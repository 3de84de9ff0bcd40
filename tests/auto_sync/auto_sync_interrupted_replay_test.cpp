// A rebase application killed after its rebase began, before its replay ran, then
// reopened by a host that only drives automatic synchronisation:
// - the step finishes the replay itself (preparing a sync while one is active is
//   refused, and no statement comes to attach a connection that would finish it)
//   and publishes B's rebased work;
// - the transaction that the resumed replay quarantined (B's insert breaking a
//   unique key on A's revision; B's schema, already there as B defines it,
//   completes) is named once, by the next step that reports a quarantine list (the
//   next pull), and by no later one.
//
// Each run forks a child that opens A and B as bound sessions on one bucket, lets
// A publish row 2, lets B insert rows 1, 2 and 3 and lose the race, then resolves
// B's conflict by a resync through the rebase exports with SIGKILL armed just
// before the replay. The parent forks before it opens anything.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/sync_point.h"
#include "bound_session_support.h"
#include "owner/owner_branch_operations.h"
#include "support/temp_dir.h"

namespace quorvel::auto_sync::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Directories {
  quorvel::testing::TempDir a;
  quorvel::testing::TempDir b;
  quorvel::testing::TempDir bucket;
  std::string bucket_root() const { return bucket.path() + "/bucket"; }
  std::string file(const char* name) const { return bucket.path() + "/" + name; }
};

// A bound session of `profile` in `root`; 0 when the open failed.
std::uint64_t open_profile(const std::string& root, std::uint32_t profile, const std::string& client,
                           std::uint64_t exchange) {
  session::test::OpenOptions options(root, profile);
  options.client_text = client;
  options.record.client_id = reinterpret_cast<const std::uint8_t*>(options.client_text.data());
  options.record.client_id_len = options.client_text.size();
  const AttachmentOptionsV1 attachment = session::test::attachment_options(profile);
  SparseOptionsV1 sparse;
  quorvel_runtime_sparse_options_init_v1(&sparse);
  std::uint64_t session = 0;
  const CallOutcome opened = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_open_sparse_v1(&options.record, &attachment, &sparse, exchange, &session, error);
  });
  return opened.returned == 0 ? session : 0;
}

// Drives `session`, passing the armed delay each time, until a step reports
// `outcome`; that step's report (the last one when none did).
SyncReport drive_until(std::uint64_t session, std::uint32_t outcome) {
  SyncReport report = auto_sync_status(session);
  for (int call = 0; call < 20 && report.call.returned == 0; ++call) {
    const std::uint64_t steps = report.status.steps_started;
    report = drive(session, report.status.next_delay_ms);
    if (report.status.steps_started != steps && report.status.last_outcome == outcome) return report;
    if (report.status.state == QUORVEL_AUTO_SYNC_FAILED_V1 || report.status.state == QUORVEL_AUTO_SYNC_CONFLICT_V1)
      break;
  }
  return report;
}

std::string describe(const SyncReport& report) {
  return "state " + std::to_string(report.status.state) + ", last outcome " +
         std::to_string(report.status.last_outcome) + ", last error \"" + report.last_error + "\"";
}

// The transaction ID of the session's outbox commit whose statements contain `text`.
std::string transaction_with(std::uint64_t session, const std::string& text) {
  auto found = owner::run_on_open_branch(
      session::test::engine_of(session)->runtime->database_owner(),
      [&](branch::LocalBranch& branch) -> base::Result<std::string> {
        for (const values::LocalCommit& commit : branch.outbox)
          for (const values::RecipeStatement& statement : commit.recipe().statements())
            if (statement.sql.find(text) != std::string::npos)
              return commit.transaction_id().str();
        return std::string();
      });
  return found.value_or(std::string());
}

// The child. Exit codes: 2 the setup failed, 3 the resolution was not killed.
[[noreturn]] void run_child(const Directories& dirs, std::uint32_t profile) {
  const auto exchange_a = open_exchange(dirs.bucket_root());
  const auto exchange_b = open_exchange(dirs.bucket_root());
  const std::uint64_t a = open_profile(dirs.a.path(), profile, "writer-a", exchange_a.handle);
  const std::uint64_t b = open_profile(dirs.b.path(), profile, "writer-b", exchange_b.handle);
  if (a == 0 || b == 0) ::_exit(2);
  for (const char* sql : {"CREATE TABLE IF NOT EXISTS u (k INTEGER UNIQUE)", "INSERT INTO u VALUES (2)"})
    if (run_sql(a, sql).returned != 0) ::_exit(2);
  if (drive_until(a, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1).status.last_outcome !=
      QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1)
    ::_exit(2);
  for (const char* sql : {"CREATE TABLE IF NOT EXISTS u (k INTEGER UNIQUE)", "INSERT INTO u VALUES (1)",
                          "INSERT INTO u VALUES (2)", "INSERT INTO u VALUES (3)"})
    if (run_sql(b, sql).returned != 0) ::_exit(2);
  if (drive_until(b, QUORVEL_AUTO_SYNC_OUTCOME_CONFLICT_V1).status.state != QUORVEL_AUTO_SYNC_CONFLICT_V1) ::_exit(2);
  // On A's revision the schema is there already, defined the same (its replay
  // writes nothing and completes), and row 2 breaks the unique key: the replay
  // quarantines that one.
  const std::string breaking = transaction_with(b, "VALUES (2)");
  if (breaking.empty()) ::_exit(2);
  std::ofstream(dirs.file("quarantined")) << breaking << "\n";

  base::SyncPoints& points = base::SyncPoints::instance();
  points.set_callback("rebase_application:before-replay", [] { ::raise(SIGKILL); });
  points.enable();
  (void)resolve_conflict(b, exchange_b.handle, ResolutionRoad::Resync);
  ::_exit(3);
}

class AutoSyncInterruptedReplayTest : public ::testing::TestWithParam<std::uint32_t> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "forking a threaded process is not supported under ThreadSanitizer";
#endif
  }
};

TEST_P(AutoSyncInterruptedReplayTest, DrivingAloneFinishesTheReplayPublishesAndNamesItsQuarantineOnce) {
  Directories dirs;
  const pid_t child = ::fork();
  if (child == 0) run_child(dirs, GetParam());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  std::string breaking;
  std::ifstream(dirs.file("quarantined")) >> breaking;
  ASSERT_FALSE(breaking.empty());

  const auto exchange_a = open_exchange(dirs.bucket_root());
  const auto exchange_b = open_exchange(dirs.bucket_root());
  const std::uint64_t b = open_profile(dirs.b.path(), GetParam(), "writer-b", exchange_b.handle);
  ASSERT_NE(b, 0u);
  BranchStatusV1 branch;
  ASSERT_THAT(branch_status(b, branch), Succeeds());
  ASSERT_EQ(branch.rebase_phase, 2u);  // replaying: the kill came before the replay

  // Only drive calls: the step finishes the replay and publishes.
  const SyncReport published = drive_until(b, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  ASSERT_EQ(published.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1) << describe(published);
  EXPECT_EQ(published.status.last_error_code, 0u);
  ASSERT_THAT(branch_status(b, branch), Succeeds());
  EXPECT_EQ(branch.rebase_phase, 0u);
  EXPECT_EQ(branch.pending_transactions, 0u);
  const HeadOutcome head = current_head(exchange_b.handle);
  ASSERT_THAT(head.call, Succeeds());
  EXPECT_EQ(attempt_revision(published), head.revision);

  // A follows and publishes again; B's pull is the first report with a quarantine
  // list, and it names the transaction the resumed replay quarantined.
  const std::uint64_t a = open_profile(dirs.a.path(), GetParam(), "writer-a", exchange_a.handle);
  ASSERT_NE(a, 0u);
  const SyncReport a_pulled = drive_until(a, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);
  ASSERT_EQ(a_pulled.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1) << describe(a_pulled);
  EXPECT_THAT(session::test::execute_ok(a, "INSERT INTO u VALUES (5)").rows, IsEmpty());
  ASSERT_EQ(drive_until(a, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1).status.last_outcome,
            QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  const SyncReport pulled = drive_until(b, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);
  ASSERT_EQ(pulled.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1) << describe(pulled);
  ASSERT_TRUE(pulled.pull.valid);
  EXPECT_THAT(pulled.pull.quarantined, ElementsAre(breaking));
  EXPECT_EQ(pulled.status.quarantined_count, 1u);

  // Named once: the next pull reports no quarantine.
  EXPECT_THAT(session::test::execute_ok(a, "INSERT INTO u VALUES (6)").rows, IsEmpty());
  ASSERT_EQ(drive_until(a, QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1).status.last_outcome,
            QUORVEL_AUTO_SYNC_OUTCOME_PUBLISHED_V1);
  const SyncReport again = drive_until(b, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1);
  ASSERT_EQ(again.status.last_outcome, QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1) << describe(again);
  EXPECT_THAT(again.pull.quarantined, IsEmpty());
  EXPECT_EQ(again.status.quarantined_count, 0u);

  const values::SqlRows rows = session::test::execute_ok(b, "SELECT k FROM u ORDER BY k");
  std::vector<std::int64_t> keys;
  for (const auto& row : rows.rows) keys.push_back(std::get<std::int64_t>(row.at(0).value));
  EXPECT_THAT(keys, ElementsAre(1, 2, 3, 5, 6));

  for (const std::uint64_t session : {a, b}) {
    EXPECT_THAT(session::test::close_session(session), Succeeds());
    EXPECT_THAT(session::test::release_session(session), Succeeds());
  }
  exchange_abi::test::close_and_release(exchange_a.handle);
  exchange_abi::test::close_and_release(exchange_b.handle);
}

INSTANTIATE_TEST_SUITE_P(Profiles, AutoSyncInterruptedReplayTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::auto_sync::e2e

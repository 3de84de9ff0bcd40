// A rebase process killed at a random point, then reopened: whatever the kill
// interrupted (staging the target, the begin, a replay, the completion), recovering
// the staged rebase, resuming the replay when a connection attaches, or preparing
// the rebase again brings the branch onto the winner's revision with every local
// transaction ended exactly once: in the new outbox under its own transaction ID,
// or in quarantine (B's CREATE ... IF NOT EXISTS, which finds A's identical table,
// in neither). The database passes SQLite's integrity check, holds the rows
// of both writers, and publishes.
//
// Each run forks a child that opens both writers, lets A win the race and B lose it
// with three transactions (one of which breaks a unique key on A's revision), then
// prepares and applies B's rebase, killing itself with SIGKILL when the Nth owner
// job of that rebase is about to run. The parent forks before it opens anything,
// so the child inherits no thread. QV_LONG_TESTS=1 runs many more kill points.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/sync_point.h"
#include "owner/owner_branch_operations.h"
#include "owner/replay_runner.h"
#include "rebase_application_support.h"
#include "rebase_test_support.h"
#include "support/temp_dir.h"

namespace quorvel::rebase::test {
namespace {

using ::testing::ElementsAre;

#if defined(__SANITIZE_THREAD__)
constexpr int kShortRuns = 1;
#else
constexpr int kShortRuns = 4;
#endif

bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

std::atomic<std::uint64_t> jobs{0};
std::uint64_t kill_at = 0;

// Every owner job of the rebase passes here just before it runs.
void count_job() {
  const std::uint64_t number = jobs.fetch_add(1) + 1;
  if (kill_at != 0 && number == kill_at) ::raise(SIGKILL);
}

struct Directories {
  quorvel::testing::TempDir a;
  quorvel::testing::TempDir b;
  quorvel::testing::TempDir bucket;
  std::string bucket_root() const { return bucket.path() + "/bucket"; }
  std::string record() const { return bucket.path() + "/record.txt"; }
};

// A sync of `session` through the exchange: its prepared-sync token and outcome.
struct ExchangeAttempt {
  std::uint64_t prepared = 0;
  SyncOutcomeV1 outcome{};
};
bool sync(std::uint64_t session, std::uint64_t exchange, ExchangeAttempt& attempt) {
  const auto prepared = session::test::prepare_sync(session);
  if (prepared.call.returned != 0 || prepared.token == 0) return false;
  attempt.prepared = prepared.token;
  const auto executed = exchange_abi::test::execute(exchange, prepared.token);
  attempt.outcome = executed.outcome;
  return executed.call.returned == 0;
}
bool publish(std::uint64_t session, std::uint64_t exchange) {
  ExchangeAttempt attempt;
  if (!sync(session, exchange, attempt) || attempt.outcome.kind != QUORVEL_SYNC_OUTCOME_PUBLISHED_V1) return false;
  return session::test::apply_sync(session, attempt.outcome.outcome_token).call.returned == 0;
}
// Loses a sync and prepares the conflict rebase of it; answers the token.
std::uint64_t lose_and_prepare(std::uint64_t session, std::uint64_t exchange) {
  ExchangeAttempt attempt;
  if (!sync(session, exchange, attempt) || attempt.outcome.kind != QUORVEL_SYNC_OUTCOME_NOT_PUBLISHED_V1) return 0;
  return prepare_rebase_export(session, exchange, attempt.prepared, attempt.outcome.outcome_token).token;
}

const char* const kSchema = "CREATE TABLE IF NOT EXISTS u (k INTEGER UNIQUE)";
// Marks a recorded transaction that replays without a commit.
const std::string kInPlace = "in-place ";

// The child: both writers, A's win, B's three transactions and lost sync, then
// B's rebase with the job counter armed. Records B's transaction IDs and A's
// revision first, and the number of jobs last. Exits 0 when it was not killed.
[[noreturn]] void run_child(const Directories& dirs, std::uint32_t profile, std::uint64_t kill_point) {
  const std::uint64_t a = open_writer(dirs.a.path(), profile, "writer-a");
  const std::uint64_t b = open_writer(dirs.b.path(), profile, "writer-b");
  const auto exchange = exchange_abi::test::open_filesystem(dirs.bucket_root());
  execute_ok(a, kSchema);
  execute_ok(a, "INSERT INTO u VALUES (2)");
  ExchangeAttempt won;
  if (!sync(a, exchange.handle, won) || won.outcome.kind != QUORVEL_SYNC_OUTCOME_PUBLISHED_V1) ::_exit(2);
  if (session::test::apply_sync(a, won.outcome.outcome_token).call.returned != 0) ::_exit(2);
  for (const char* sql : {kSchema, "INSERT INTO u VALUES (1)", "INSERT INTO u VALUES (2)", "INSERT INTO u VALUES (3)"})
    execute_ok(b, sql);
  {
    std::ofstream record(dirs.record());
    record << session::test::raw_digest(won.outcome.published_revision).str() << "\n";
    auto ids = owner::run_on_open_branch(
        session::test::engine_of(b)->runtime->database_owner(),
        [](branch::LocalBranch& branch) -> base::Result<std::vector<std::string>> {
          std::vector<std::string> out;
          // A WAL database's bootstrap only sets the profile's pragmas, which the
          // new base already has: its replay completes without a commit. So does
          // B's CREATE ... IF NOT EXISTS, which finds A's identical table there: it
          // is recorded apart, as ending in neither the outbox nor quarantine.
          for (const values::LocalCommit& commit : branch.outbox) {
            if (owner::replay_recipe_settings_only_pragmas(commit.recipe())) continue;
            const bool schema = commit.recipe().statements().size() == 1 &&
                                commit.recipe().statements().front().sql == kSchema;
            out.push_back((schema ? kInPlace : "") + commit.transaction_id().str());
          }
          return out;
        });
    if (!ids) ::_exit(2);
    for (const std::string& id : *ids) record << id << "\n";
  }
  base::SyncPoints& points = base::SyncPoints::instance();
  kill_at = kill_point;
  points.set_callback("LocalOwner::serve:before-job", count_job);
  points.enable();
  const std::uint64_t token = lose_and_prepare(b, exchange.handle);
  if (token == 0) ::_exit(3);
  if (apply_rebase_export(b, token).call.returned != 0) ::_exit(4);
  points.reset();
  std::ofstream(dirs.bucket.path() + "/jobs.txt") << jobs.load() << "\n";
  ::_exit(0);
}

// Runs the child to its end or its kill; answers its exit status.
int fork_child(const Directories& dirs, std::uint32_t profile, std::uint64_t kill_point) {
  const pid_t child = ::fork();
  if (child == 0) run_child(dirs, profile, kill_point);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return status;
}

struct BranchView {
  std::optional<values::Digest> base;
  std::vector<std::string> outbox;
  std::vector<std::string> quarantined;
  std::size_t queue = 0;
};
BranchView view(std::uint64_t session) {
  auto read = owner::run_on_open_branch(session::test::engine_of(session)->runtime->database_owner(),
                                        [](branch::LocalBranch& branch) -> base::Result<BranchView> {
                                          BranchView out;
                                          out.base = branch.base_revision;
                                          for (const values::LocalCommit& commit : branch.outbox)
                                            out.outbox.push_back(commit.transaction_id().str());
                                          for (const branch::QuarantineRecord& record : branch.quarantine_records)
                                            out.quarantined.push_back(record.recipe.transaction_id());
                                          out.queue = branch.replay_queue.size();
                                          return out;
                                        });
  EXPECT_TRUE(read.has_value());
  return read.value_or(BranchView{});
}

// The parent after a kill: reopen B, recover a staged rebase and apply it, let a
// connection resume a replaying one, prepare the rebase again when none had begun,
// then check the invariants and publish.
void recover_and_check(const Directories& dirs, std::uint32_t profile) {
  std::ifstream record(dirs.record());
  std::string winner_text;
  std::getline(record, winner_text);
  std::vector<std::string> originals;
  std::vector<std::string> in_place;
  for (std::string line; std::getline(record, line);) {
    if (line.starts_with(kInPlace)) {
      in_place.push_back(line.substr(kInPlace.size()));
    } else {
      originals.push_back(line);
    }
  }
  ASSERT_EQ(originals.size(), 3u);
  ASSERT_EQ(in_place.size(), 1u);

  const std::uint64_t b = open_writer(dirs.b.path(), profile, "writer-b");
  ASSERT_NE(b, 0u);
  const auto exchange = exchange_abi::test::open_filesystem(dirs.bucket_root());
  ASSERT_THAT(exchange.call, Succeeds());
  const TokenOutcome recovered = recover_export(b);
  ASSERT_THAT(recovered.call, Succeeds());
  if (recovered.token != 0) {
    EXPECT_THAT(apply_rebase_export(b, recovered.token).call, Succeeds());
    release_rebase(recovered.token);
  }
  // The first statement's connection finishes a replay the kill cut short.
  EXPECT_EQ(session::test::query_integer(b, "SELECT 1"), 1);
  if (!view(b).base || view(b).base->str() != winner_text) {
    const std::uint64_t token = lose_and_prepare(b, exchange.handle);
    ASSERT_NE(token, 0u);
    EXPECT_THAT(apply_rebase_export(b, token).call, Succeeds());
    release_rebase(token);
  }

  const BranchView after = view(b);
  ASSERT_TRUE(after.base.has_value());
  EXPECT_EQ(after.base->str(), winner_text);
  EXPECT_EQ(after.queue, 0u);
  EXPECT_EQ(session::test::read_branch_status(b).rebase_phase, 0u);
  std::map<std::string, int> ends;
  for (const std::string& id : after.outbox) ++ends[id];
  for (const std::string& id : after.quarantined) ++ends[id];
  for (const std::string& id : originals) EXPECT_EQ(ends[id], 1) << id;
  for (const std::string& id : in_place) EXPECT_FALSE(ends.contains(id)) << id;
  for (const auto& [id, count] : ends)
    EXPECT_NE(std::find(originals.begin(), originals.end(), id), originals.end()) << "unknown transaction " << id;
  EXPECT_THAT(integers(b, "SELECT k FROM u ORDER BY k"), ElementsAre(1, 2, 3));
  const values::SqlRows checked = execute_ok(b, "PRAGMA integrity_check");
  ASSERT_EQ(checked.rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(checked.rows[0].at(0).value), "ok");
  EXPECT_TRUE(publish(b, exchange.handle));

  exchange_abi::test::close_and_release(exchange.handle);
  EXPECT_THAT(session::test::close_session(b), Succeeds());
  EXPECT_THAT(session::test::release_session(b), Succeeds());
}

class RebaseKillTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RebaseKillTest, AKilledRebaseEndsEveryLocalTransactionExactlyOnceAfterReopening) {
  std::uint64_t total = 0;
  {
    Directories dry;
    const int status = fork_child(dry, GetParam(), 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::ifstream(dry.bucket.path() + "/jobs.txt") >> total;
  }
  ASSERT_GT(total, 10u);

  const int runs = long_tests() ? 60 : kShortRuns;
  std::mt19937_64 random(20260417 + GetParam());
  for (int run = 0; run < runs; ++run) {
    const std::uint64_t point = std::uniform_int_distribution<std::uint64_t>(1, total)(random);
    SCOPED_TRACE("kill at owner job " + std::to_string(point) + " of " + std::to_string(total));
    Directories dirs;
    const int status = fork_child(dirs, GetParam(), point);
    // A run may take fewer jobs than the counted one; it then simply finishes.
    ASSERT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status;
    recover_and_check(dirs, GetParam());
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, RebaseKillTest,
                         ::testing::Values(session::test::kRollbackProfile, session::test::kWalProfile),
                         session::test::profile_test_name);

}  // namespace
}  // namespace quorvel::rebase::test

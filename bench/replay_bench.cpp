// Replay rate against first-commit rate: N single-row transactions are committed
// on a captured connection (the first commit rate), then a resync onto the state
// before them turns them into the replay queue, and the replay runner replays them
// all on a fresh connection (the replay rate). Both write one local commit per
// transaction through the same capture; the replay adds the runner's branch reads,
// the recipe checks and the completion record of each transaction. File syncs are
// skipped, so the rates compare the work, not the disk's flush latency.
//
// Counters: commit_per_s, replay_per_s and replay_ratio (replay rate over commit
// rate); the timed part is the replay.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "branch/branch_open.h"
#include "branch/rebase_branch.h"
#include "branch/rebase_state.h"
#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "capture/wal_index_coordinator.h"
#include "owner/attachment.h"
#include "owner/replay_host.h"
#include "owner/replay_runner.h"
#include "storage/filesystem_local_storage.h"
#include "support/no_sync_fs.h"
#include "support/temp_dir.h"

namespace quorvel::owner {
namespace {

using Clock = std::chrono::steady_clock;

// Throwing abandons the whole benchmark function, so a failed step can't leave a rate computed
// from partial work.
[[noreturn]] void die(const std::string& what, const base::RuntimeError& error) {
  throw std::runtime_error(what + ": " + base::to_string(error));
}

// Unwraps a result or throws with the step's name. The value is moved out; for a Result of void
// the constexpr branch drops the return, since there is nothing to move.
template <class T>
T must(base::Result<T> result, const char* what) {
  if (!result) die(what, result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// One on-disk database in its own temporary directory. Directory, file system and profile outlive
// a connection, so calling parameters() again after closing the first attachment reopens the same
// files.
class Database {
 public:
  explicit Database(values::EngineProfile profile) : profile_(profile) {}

  // Apart from the directory, file system and profile, everything is built anew on each call, so a
  // second connection shares no lock or WAL state with the first.
  AttachmentOpenParameters parameters() {
    auto store = must(storage::FilesystemLocalStorage::open(dir_.path(), 1 << 20, fs_), "open store");
    branch::BranchOpenOptions options{values::parse_client_id("bench").value(), 1ull << 32, 0, 8, std::nullopt,
                                      profile_};
    auto opened = must(branch::branch_open(std::move(store), options), "open branch");
    AttachmentOpenParameters parameters;
    parameters.database_name = dir_.path() + "/main.db";
    // The owner takes the opened branch here, which lets the benchmark reach it through
    // held_branch() before any attachment exists.
    parameters.database_owner = make_database_owner(branch::BranchAccess::held(std::move(opened)));
    parameters.materialization_lock = make_materialization_lock();
    parameters.initialization_observation = std::make_shared<InitializationObservation>();
    parameters.shared_wal_state = capture::SharedWalState::create();
    parameters.wal_index = capture::wal_index_coordinator_new();
    // Derived from the same profile_ that went into the branch options, so branch and capture
    // agree on the journal mode.
    parameters.wal_profile = profile_ == values::EngineProfile::WalExclusiveV1;
    parameters.wal_validation = true;
    parameters.wal_bootstrap = true;
    return parameters;
  }

  CapturedAttachment attach(AttachmentOpenParameters parameters) {
    CapturedAttachment attachment = make_pending_attachment(std::move(parameters), std::make_shared<OwnerShared>());
    must(materialize_attachment(attachment), "materialize");
    return attachment;
  }

  // The capture is a variant with a different path to the branch in each alternative. Both
  // dereference held_branch(), so the access must be a held one, as parameters() makes it. The
  // reference must not be used after the attachment is gone.
  static branch::LocalBranch& branch_of(CapturedAttachment& attachment) {
    if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture))
      return *wal->context().capture().branch.held_branch();
    return *std::get<capture::RegisteredRollbackVfs>(attachment.capture).context().capture().branch_access().held_branch();
  }

 private:
  values::EngineProfile profile_;
  quorvel::testing::TempDir dir_;
  std::shared_ptr<platform::FileSystem> fs_ =
      std::make_shared<quorvel::testing::NoSyncFileSystem>(platform::posix_file_system());
};

void BM_ReplayAgainstFirstCommit(benchmark::State& state) {
  const auto profile = state.range(0) == 0 ? values::EngineProfile::RollbackV1 : values::EngineProfile::WalExclusiveV1;
  const auto count = static_cast<std::size_t>(state.range(1));
  double commit_seconds = 0;
  double replay_seconds = 0;
  // A new database per iteration keeps the queue at exactly count transactions; a reused one would
  // carry over earlier rows and commits.
  for (auto _ : state) {
    Database database(profile);
    // Declared outside the inner block because the resync needs them after the first attachment
    // and its branch are gone.
    std::vector<values::Digest> before;
    std::vector<branch::RemoteRecipe> contained;
    {
      CapturedAttachment attachment = database.attach(database.parameters());
      must(attachment_execute_captured(attachment, "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)",
                                       values::SqlBindings::positional()),
           "create");
      branch::LocalBranch& branch = Database::branch_of(attachment);
      // Taken after the CREATE TABLE and before the inserts: this is the state the resync returns
      // to. Commits already in the outbox are listed as contained in it, so only the inserts are
      // left to replay.
      before = branch.manifest.digests();
      for (const values::LocalCommit& commit : branch.outbox)
        contained.push_back({commit.transaction_id(), branch::remote_recipe_digest(commit.recipe()).value()});
      const auto start = Clock::now();
      for (std::size_t i = 0; i < count; ++i) {
        must(attachment_execute_captured(attachment, "INSERT INTO t(v) VALUES ('row " + std::to_string(i) + "')",
                                         values::SqlBindings::positional()),
             "insert");
      }
      commit_seconds += std::chrono::duration<double>(Clock::now() - start).count();
      must(attachment_close(attachment), "close");
    }

    // The rebase is staged on the branch directly, before a connection exists. The reference is
    // last used before parameters is moved into attach().
    AttachmentOpenParameters parameters = database.parameters();
    branch::LocalBranch& branch = *parameters.database_owner->access.held_branch();
    auto rebase = branch::new_rebase_state(branch::RebaseInputs{
        values::RebaseKind::Resync, std::nullopt, branch.base_revision,
        values::digest_of_bytes(base::as_bytes("remote")), 1, before, contained,
        values::parse_transaction_id("bench-attempt").value()});
    if (!rebase) throw std::runtime_error("rebase state");
    // Stages the pages of the earlier state under the rebase's identifier and returns those not
    // found locally. The benchmark has no remote to fetch them from, so a missing page ends the
    // run.
    auto missing = must(branch::branch_stage_rebase_inbox(branch, rebase->identifier, before), "inbox");
    if (!missing.empty()) throw std::runtime_error("the earlier pages are no longer resident");
    must(branch::branch_stage_rebase(branch, *rebase), "stage");
    auto begun = must(branch::branch_begin_rebase(branch, *rebase), "begin");
    // With 500 inserts the queue must hold 500 entries; a larger count would mean the table
    // creation was queued too.
    if (begun.queued.size() != count) throw std::runtime_error("unexpected queue length");

    CapturedAttachment attachment = database.attach(std::move(parameters));
    // Attaching is already done, so the timed span covers building the host and running the
    // replay, not opening the database.
    const auto start = Clock::now();
    AttachmentReplayHost host(attachment);
    auto report = must(run_durable_replay(host, {}, false), "replay");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    replay_seconds += seconds;
    state.SetIterationTime(seconds);
    // Checked after the clock stops; a shorter replay would otherwise be counted as count
    // transactions and inflate the rate.
    if (report.replayed_transaction_ids.size() != count) throw std::runtime_error("not every transaction replayed");
    must(attachment_close(attachment), "close");
  }
  // Both sums run over all iterations, so the rates are averages. With count 500, 4 iterations,
  // 0.5 s of commits and 1 s of replay, they are 4000 and 2000 per second, a ratio of 0.5.
  const double iterations = static_cast<double>(state.iterations());
  const double commit_rate = static_cast<double>(count) * iterations / commit_seconds;
  const double replay_rate = static_cast<double>(count) * iterations / replay_seconds;
  state.counters["commit_per_s"] = commit_rate;
  state.counters["replay_per_s"] = replay_rate;
  state.counters["replay_ratio"] = replay_rate / commit_rate;
}

// The first argument selects the profile, 0 for rollback and 1 for WAL; the second is the
// transaction count. Manual time is required for the value given to SetIterationTime to be the one
// reported.
BENCHMARK(BM_ReplayAgainstFirstCommit)
    ->ArgNames({"wal", "transactions"})
    ->Args({0, 500})
    ->Args({1, 500})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel::owner

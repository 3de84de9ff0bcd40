// Crash recovery of the branch: a child process commits transactions (local commits
// and prepared transactions promoted into the outbox) and reports each durable step
// through a pipe; the parent kills it with SIGKILL at a random moment, opens the
// branch and checks that every acknowledged commit is in the outbox with its piece,
// that nothing half-written is visible, and that an interrupted prepared
// transaction was rolled back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "branch/branch_names.h"
#include "branch/branch_open.h"
#include "branch/local_commit.h"
#include "branch/prepared_transaction.h"
#include "storage/filesystem_local_storage.h"
#include "support/fault_injection_fs.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::branch {
namespace {

using quorvel::testing::IsOk;

// What the child reports, one fixed-size record per write (atomic on a pipe).
enum class Step : std::uint32_t {
  Opened = 1,
  Started = 2,
  Prepared = 3,
  Committed = 4,
  Done = 5,  // every transaction of this child committed
  Failed = 6,
};
struct Report {
  Step step;
  std::uint32_t index;
};

constexpr std::uint64_t kBudget = std::uint64_t{1} << 40;  // never the limit here
constexpr std::uint32_t kCommitsPerChild = 40;

values::TransactionId transaction(std::uint32_t index) {
  return values::parse_transaction_id("c" + std::to_string(index)).value();
}

// The one page a transaction writes: page 0 holding its index, so every transaction
// adds one distinct piece.
base::Bytes page_of(std::uint32_t index) {
  base::Bytes bytes(kPieceSize, static_cast<std::uint8_t>(index * 7 + 1));
  std::memcpy(bytes.data(), &index, sizeof(index));
  return bytes;
}

values::Recipe indexed_recipe(std::uint32_t index) {
  return values::new_recipe("c" + std::to_string(index),
                            {values::RecipeStatement{"UPDATE t SET v = v + 1", {}}})
      .value();
}

// Every third transaction goes through prepare and promotion, the others are local
// commits.
bool goes_through_prepare(std::uint32_t index) { return index % 3 == 2; }

class BranchCrashTest : public ::testing::Test {
 protected:
  BranchOpenOptions options() {
    return BranchOpenOptions{values::parse_client_id("crash-client").value(),
                             kBudget,
                             0,
                             8,
                             std::nullopt,
                             values::EngineProfile::RollbackV1};
  }

  std::unique_ptr<storage::FilesystemLocalStorage> open_store() {
    auto fs = std::make_shared<quorvel::testing::FaultInjectionFs>();
    // A killed process loses nothing the kernel already has; syncs add only time.
    fs->set_real_syncs(false);
    auto store = storage::FilesystemLocalStorage::open(dir_.path(), 4 << 20, fs);
    if (!store) return nullptr;
    return std::move(*store);
  }

  // The child: opens the branch, then commits transactions from `first` on. With
  // `stop_after_prepare`, prepares the first transaction and waits to be killed.
  [[noreturn]] void child(int report_fd, std::uint32_t first, bool stop_after_prepare) {
    auto send = [&](Step step, std::uint32_t index) {
      Report report{step, index};
      if (write(report_fd, &report, sizeof(report)) != sizeof(report)) _exit(3);
    };
    auto store = open_store();
    if (!store) {
      send(Step::Failed, 0);
      _exit(1);
    }
    auto branch = branch_open(std::move(store), options());
    if (!branch) {
      send(Step::Failed, 0);
      _exit(1);
    }
    send(Step::Opened, 0);
    auto refuse = [&](const base::RuntimeError& error) {
      std::fprintf(stderr, "child refused: %s\n", base::to_string(error).c_str());
      send(Step::Failed, 0);
      pause();
      _exit(1);
    };
    for (std::uint32_t index = first; index < first + kCommitsPerChild; ++index) {
      send(Step::Started, index);
      const std::map<std::uint64_t, base::Bytes> after_images = {{0, page_of(index)}};
      if (goes_through_prepare(index) || stop_after_prepare) {
        auto prepared =
            branch_prepare_transaction(*branch, transaction(index), values::CommitProfile::Rollback,
                                       indexed_recipe(index), after_images, 1);
        if (!prepared) refuse(prepared.error());
        send(Step::Prepared, index);
        if (stop_after_prepare) pause();
        auto promoted = branch_commit_prepared(*branch, transaction(index).str(), {});
        if (!promoted) refuse(promoted.error());
      } else {
        auto committed =
            branch_commit_local(*branch, transaction(index), values::CommitProfile::Wal,
                                indexed_recipe(index), after_images, 1);
        if (!committed) refuse(committed.error());
      }
      send(Step::Committed, index);
    }
    send(Step::Done, 0);
    pause();
    _exit(0);
  }

  struct Run {
    std::vector<Report> reports;
    bool opened = false;
    bool failed = false;
  };

  // Forks the child, reads its reports until it has sent `reports` of them or one
  // of step `until` (when given), waits `delay` more and kills it; returns
  // everything it reported.
  Run run_child(std::uint32_t first, std::chrono::microseconds delay, std::optional<Step> until,
                bool stop_after_prepare = false, std::size_t reports = 0) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      child(fds[1], first, stop_after_prepare);
    }
    close(fds[1]);
    Run run;
    auto read_one = [&]() -> bool {
      Report report{};
      if (read(fds[0], &report, sizeof(report)) != sizeof(report)) return false;
      run.reports.push_back(report);
      if (report.step == Step::Opened) run.opened = true;
      if (report.step == Step::Failed) run.failed = true;
      return true;
    };
    if (until || reports > 0) {
      while (read_one() && !run.failed && run.reports.back().step != Step::Done &&
             run.reports.back().step != until && run.reports.size() != reports) {
      }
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

// Every acknowledged commit is in the outbox with its piece; the outbox holds nothing
// else but possibly the one transaction in flight; no prepared record survives.
void check_recovered(LocalBranch& branch, const std::set<std::uint32_t>& acknowledged,
                     std::optional<std::uint32_t> in_flight) {
  EXPECT_FALSE(branch.prepared.has_value());
  auto prepared_prefix = values::parse_local_name_prefix(kPreparedPrefix).value();
  EXPECT_THAT(branch.storage->list(prepared_prefix), ::testing::Optional(::testing::IsEmpty()));
  std::set<std::uint32_t> in_outbox;
  for (const auto& commit : branch.outbox) {
    const std::string& id = commit.transaction_id().str();
    ASSERT_EQ(id[0], 'c');
    const auto index = static_cast<std::uint32_t>(std::stoul(id.substr(1)));
    in_outbox.insert(index);
    ASSERT_EQ(commit.after_images().size(), 1u);
    auto bytes = branch_read_resident_piece(branch, commit.after_images()[0].digest);
    ASSERT_THAT(bytes, IsOk()) << id;
    EXPECT_EQ(*bytes, page_of(index)) << id;
    EXPECT_EQ(commit.recipe(), indexed_recipe(index));
  }
  for (auto index : acknowledged) EXPECT_TRUE(in_outbox.contains(index)) << "lost c" << index;
  for (auto index : in_outbox) {
    EXPECT_TRUE(acknowledged.contains(index) || index == in_flight) << "unexpected c" << index;
  }
}

TEST_F(BranchCrashTest, AcknowledgedCommitsSurviveKillsAtRandomMoments) {
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::set<std::uint32_t> acknowledged;
  std::uint32_t next = 0;
  int rolled_back = 0;
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Run run;
    switch (round % 3) {
      case 0:  // after a random number of its reports, within a commit or between two
        run = run_child(next, std::chrono::microseconds(random() % 300), std::nullopt, false,
                        1 + random() % (3 * kCommitsPerChild));
        break;
      case 1:  // some time after it opened
        run = run_child(next, std::chrono::microseconds(random() % 8000), Step::Opened);
        break;
      default:  // any time, possibly while it is still opening and recovering
        run = run_child(next, std::chrono::microseconds(random() % 40000), std::nullopt);
        break;
    }

    std::optional<std::uint32_t> in_flight;
    std::optional<std::uint32_t> prepared_only;
    for (const auto& report : run.reports) {
      if (report.step == Step::Started) in_flight = report.index;
      if (report.step == Step::Prepared) prepared_only = report.index;
      if (report.step == Step::Committed) {
        acknowledged.insert(report.index);
        in_flight.reset();
        prepared_only.reset();
      }
    }
    ASSERT_FALSE(run.failed) << "the child's branch refused an operation";
    if (prepared_only) ++rolled_back;

    auto store = open_store();
    ASSERT_NE(store, nullptr);
    auto branch = branch_open(std::move(store), options());
    ASSERT_THAT(branch, IsOk());
    check_recovered(*branch, acknowledged, in_flight);
    for (const auto& commit : branch->outbox) {
      acknowledged.insert(
          static_cast<std::uint32_t>(std::stoul(commit.transaction_id().str().substr(1))));
    }
    // The next child starts after everything this one started.
    if (in_flight)
      next = *in_flight + 1;
    else if (!acknowledged.empty())
      next = *acknowledged.rbegin() + 1;
    // A reopen of a recovered branch writes nothing.
    branch_close(*branch);
    auto again = branch_open(open_store(), options());
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->storage->counters().commit_requests, 0u);
  }
  RecordProperty("rolled_back_prepared", rolled_back);
}

TEST_F(BranchCrashTest, PreparedTransactionOfAKilledProcessIsRolledBack) {
  // One committed transaction first, so the rollback sits behind an outbox.
  Run first = run_child(0, std::chrono::microseconds(0), Step::Committed);
  ASSERT_FALSE(first.failed);
  std::set<std::uint32_t> committed;
  std::uint32_t start = 0;  // past every transaction the first child started
  for (const auto& report : first.reports) {
    if (report.step == Step::Committed) committed.insert(report.index);
    if (report.step == Step::Started) start = report.index + 1;
  }
  ASSERT_FALSE(committed.empty());

  Run run = run_child(start, std::chrono::microseconds(0), Step::Prepared,
                      /*stop_after_prepare=*/true);
  ASSERT_FALSE(run.failed);
  ASSERT_EQ(run.reports.back().step, Step::Prepared);

  // The prepared record is on disk before recovery.
  {
    auto store = open_store();
    auto names = store->list(values::parse_local_name_prefix(kPreparedPrefix).value());
    ASSERT_THAT(names, IsOk());
    EXPECT_EQ(names->size(), 1u);
    ASSERT_THAT(store->close(), IsOk());
  }
  QV_ASSERT_OK_AND_ASSIGN(auto recovered, branch_open(open_store(), options()));
  // Recovery writes exactly one group: the rollback.
  EXPECT_EQ(recovered.storage->counters().groups_applied, 1u);
  std::set<std::uint32_t> acknowledged;
  for (const auto& commit : recovered.outbox) {
    acknowledged.insert(
        static_cast<std::uint32_t>(std::stoul(commit.transaction_id().str().substr(1))));
  }
  for (auto index : committed) EXPECT_TRUE(acknowledged.contains(index)) << "lost c" << index;
  EXPECT_FALSE(acknowledged.contains(start));
  check_recovered(recovered, acknowledged, std::nullopt);
  // The rolled-back piece is no longer required.
  EXPECT_FALSE(recovered.required_pieces.contains(values::digest_of_bytes(page_of(start))));
}

}  // namespace
}  // namespace quorvel::branch

// Races on one bucket directory: processes and threads competing for the same cell
// swap or the same object key. Each round starts all competitors together (a barrier
// in shared memory), so every round is a real race.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "storage/filesystem_bucket_storage.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::storage {
namespace {

using base::Bytes;
using base::ErrorKind;
using quorvel::testing::TempDir;

constexpr int kRounds = 200;
constexpr int kProcesses = 3;

// State shared between forked processes (an anonymous shared mapping).
struct SharedRace {
  std::atomic<int> arrived;        // barrier arrivals, never reset
  std::atomic<int> wins[kRounds];  // successful swaps per round
};
static_assert(std::atomic<int>::is_always_lock_free);

// Waits until `count` arrivals in total; gives up (false) after a generous bound so
// a broken competitor fails the test instead of hanging it.
bool wait_for(std::atomic<int>& arrived, int count) {
  for (long spins = 0; arrived.load() < count; ++spins) {
    if (spins > 2'000'000) return false;  // ~100 s with the pause below
    if (spins > 1000) usleep(50);
  }
  return true;
}

std::string round_value(int round, int process) {
  return "round-" + std::to_string(round) + "-by-" + std::to_string(process);
}

// One competitor: opens its own store, then each round swaps head from the value
// that the previous round left to a value of its own.
int compete(const std::string& root, SharedRace& shared, int process) {
  auto store = filesystem_bucket_open(root);
  if (!store) return 10;
  int barrier = 0;
  for (int round = 0; round < kRounds; ++round) {
    // First barrier: everyone has read the previous round's value.
    auto current = (*store)->head_get();
    if (!current) return 11;
    barrier += kProcesses;
    shared.arrived.fetch_add(1);
    if (!wait_for(shared.arrived, barrier)) return 12;
    Bytes next = base::to_bytes(round_value(round, process));
    auto swapped = (*store)->head_swap(*current, next);
    if (!swapped) return 13;
    if (*swapped) shared.wins[round].fetch_add(1);
    // Second barrier: every swap of this round is done before anyone reads again.
    barrier += kProcesses;
    shared.arrived.fetch_add(1);
    if (!wait_for(shared.arrived, barrier)) return 14;
  }
  return 0;
}

TEST(BucketRaceTest, ProcessesRacingHeadSwapHaveExactlyOneWinnerPerRound) {
  TempDir dir;
  const std::string root = dir.file("bucket");
  {
    QV_ASSERT_OK_AND_ASSIGN(auto store, filesystem_bucket_open(root));
    ASSERT_EQ(store->head_swap(std::nullopt, base::to_bytes("genesis")), base::Result<bool>(true));
  }
  void* memory = mmap(nullptr, sizeof(SharedRace), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) SharedRace{};

  std::vector<pid_t> children;
  for (int process = 0; process < kProcesses; ++process) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(compete(root, *shared, process));
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(shared->wins[round].load(), 1) << "round " << round;
  }
  munmap(memory, sizeof(SharedRace));

  QV_ASSERT_OK_AND_ASSIGN(auto store, filesystem_bucket_open(root));
  QV_ASSERT_OK_AND_ASSIGN(Bytes head, store->head_get());
  EXPECT_TRUE(base::as_text(head).starts_with("round-" + std::to_string(kRounds - 1) + "-by-"));
}

TEST(BucketRaceTest, ThreadsRacingFloorSwapHaveExactlyOneWinnerPerRound) {
  TempDir dir;
  QV_ASSERT_OK_AND_ASSIGN(auto store, filesystem_bucket_open(dir.file("bucket")));
  constexpr int kThreads = 4;
  constexpr int kThreadRounds = 100;
  std::barrier sync(kThreads);
  std::vector<std::atomic<int>> wins(kThreadRounds);
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kThreadRounds; ++round) {
        std::optional<Bytes> current;
        if (round > 0) {
          auto read = store->floor_get();
          if (!read) ++errors;
          else current = std::move(*read);
        }
        sync.arrive_and_wait();
        std::optional<base::ByteView> expected;
        if (current) expected = base::ByteView(*current);
        auto swapped = store->floor_swap(expected, base::to_bytes(round_value(round, t)));
        if (!swapped) ++errors;
        else if (*swapped) ++wins[round];
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors.load(), 0);
  for (int round = 0; round < kThreadRounds; ++round) EXPECT_EQ(wins[round].load(), 1) << round;
  BucketCounterSnapshot counters = store->counters();
  EXPECT_EQ(counters[kBucketCellSwapAttempts], std::uint64_t{kThreads * kThreadRounds});
  EXPECT_EQ(counters[kBucketCellSwapsApplied], std::uint64_t{kThreadRounds});
}

TEST(BucketRaceTest, ThreadsRacingPutsOfOneKey) {
  TempDir dir;
  QV_ASSERT_OK_AND_ASSIGN(auto store, filesystem_bucket_open(dir.file("bucket")));
  constexpr int kThreads = 8;
  constexpr int kKeys = 20;
  // Same bytes: every put succeeds, exactly one of each key's puts writes.
  // Different bytes: exactly one put of each key succeeds, the others conflict.
  for (bool same_bytes : {true, false}) {
    SCOPED_TRACE(same_bytes ? "same bytes" : "different bytes");
    BucketCounterSnapshot before = store->counters();
    std::barrier sync(kThreads);
    std::vector<std::atomic<int>> successes(kKeys);
    std::vector<std::atomic<int>> winner(kKeys);
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kKeys; ++k) {
          std::string text = (same_bytes ? "same/" : "different/") + std::to_string(k);
          auto key = *values::parse_bucket_key(text);
          std::string bytes = same_bytes ? "payload" : "payload-" + std::to_string(t);
          sync.arrive_and_wait();
          auto put = store->put(key, base::as_bytes(bytes));
          if (put) {
            ++successes[k];
            winner[k] = t;
          } else if (same_bytes || put.error().kind != ErrorKind::Conflict ||
                     put.error().message != "immutable bucket object disagrees: " + text) {
            ++unexpected;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(unexpected.load(), 0);
    for (int k = 0; k < kKeys; ++k) {
      std::string text = (same_bytes ? "same/" : "different/") + std::to_string(k);
      EXPECT_EQ(successes[k].load(), same_bytes ? kThreads : 1) << text;
      std::string expected = same_bytes ? "payload" : "payload-" + std::to_string(winner[k].load());
      EXPECT_EQ(store->get(*values::parse_bucket_key(text)),
                base::Result<Bytes>(base::to_bytes(expected)));
    }
    BucketCounterSnapshot after = store->counters();
    EXPECT_EQ(after[kBucketPuts] - before[kBucketPuts], std::uint64_t{kThreads * kKeys});
    EXPECT_EQ(after[kBucketPutsAlreadyPresent] - before[kBucketPutsAlreadyPresent],
              same_bytes ? std::uint64_t{(kThreads - 1) * kKeys} : 0u);
  }
}

}  // namespace
}  // namespace quorvel::storage

// Crash test of the filesystem local store: a child process commits numbered groups
// and reports each acknowledged number through a pipe; the parent kills it with
// SIGKILL at a random moment, reopens the store and checks that every acknowledged
// group is present and whole, and that recovery cut at most the one torn record.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "local_storage_test_helpers.h"
#include "storage/filesystem_local_storage.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"

namespace quorvel::storage {
namespace {

using namespace quorvel::storage::test;

// Group i puts two names and appends to a shared log; all three change together.
std::vector<LocalOperation> crash_group(std::uint32_t i) {
  const std::string n = std::to_string(i);
  return {put("g/" + n + "/a", "alpha-" + n + std::string(i % 97, 'a')),
          put("g/" + n + "/b", "beta-" + n), append("log", n + ";")};
}

[[noreturn]] void run_child(const std::string& root, std::uint64_t threshold, int out) {
  auto store = FilesystemLocalStorage::open(root, threshold);
  if (!store) _exit(2);
  for (std::uint32_t i = 1;; ++i) {
    auto applied = (*store)->commit(gid("n" + std::to_string(i)), crash_group(i));
    if (!applied || !*applied) _exit(3);
    if (::write(out, &i, sizeof i) != static_cast<ssize_t>(sizeof i)) _exit(4);
  }
}

TEST(LocalStorageCrashTest, AcknowledgedGroupsSurviveSigkill) {
  quorvel::testing::TempDir dir;
  std::mt19937 random(20240611);
  std::uint32_t acknowledged_total = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string root = dir.file("store" + std::to_string(round));
    // Small thresholds make some rounds crash in the middle of a compaction.
    const std::uint64_t threshold = (round % 3 == 0) ? 4096 : (1ull << 40);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_child(root, threshold, fds[1]);
    }
    ::close(fds[1]);
    // Kill after a random number of acknowledgements, plus a random short delay so the
    // kill also lands between acknowledgements.
    const std::uint32_t kill_after = std::uniform_int_distribution<std::uint32_t>(1, 30)(random);
    std::uint32_t last_ack = 0;
    while (last_ack < kill_after) {
      std::uint32_t n = 0;
      if (::read(fds[0], &n, sizeof n) != static_cast<ssize_t>(sizeof n)) break;
      last_ack = n;
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 1500)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;
    // Acknowledgements written before the kill.
    for (std::uint32_t n = 0; ::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) {
      last_ack = n;
    }
    ::close(fds[0]);
    acknowledged_total += last_ack;

    auto store = FilesystemLocalStorage::open(root, threshold);
    ASSERT_THAT(store, quorvel::testing::IsOk());
    EXPECT_LE((*store)->counters().tail_repairs, 1u);
    std::string log;
    for (std::uint32_t i = 1; i <= last_ack; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_THAT((*store)->read(name("g/" + n + "/a")),
                  ::testing::Optional(bytes("alpha-" + n + std::string(i % 97, 'a'))));
      ASSERT_THAT((*store)->read(name("g/" + n + "/b")), ::testing::Optional(bytes("beta-" + n)));
      log += n + ";";
    }
    // The group in flight at the kill is whole or absent; nothing after it exists.
    const std::uint32_t next = last_ack + 1;
    auto a = (*store)->read(name("g/" + std::to_string(next) + "/a"));
    auto b = (*store)->read(name("g/" + std::to_string(next) + "/b"));
    EXPECT_EQ(a.has_value(), b.has_value());
    if (a) log += std::to_string(next) + ";";
    EXPECT_THAT((*store)->read(name("log")), ::testing::Optional(bytes(log)));
    auto later = (*store)->list(prefix("g/" + std::to_string(next + 1) + "/"));
    ASSERT_THAT(later, quorvel::testing::IsOk());
    EXPECT_TRUE(later->empty());
    // Every acknowledged group's receipt survived.
    for (std::uint32_t i = 1; i <= last_ack; ++i) {
      ASSERT_THAT((*store)->commit(gid("n" + std::to_string(i)), crash_group(i)),
                  ::testing::Optional(false));
    }
    ASSERT_THAT((*store)->close(), quorvel::testing::IsOk());
    std::filesystem::remove_all(root);
  }
  EXPECT_GT(acknowledged_total, 0u);
}

}  // namespace
}  // namespace quorvel::storage

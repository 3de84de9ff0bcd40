// A conflict resolution killed after its rebase began and before its replay ran,
// then reopened through the exports. The replay resumes when the reopened Database
// first attaches its connection; the transaction it quarantines (an insert that
// breaks a unique key on the winner's revision) must reach the application in the
// next result that carries a quarantine list, once:
// - resolving again at once: the resolution's quarantined list names it;
// - synchronising first: the publication's quarantined list names it, and the pull
//   that follows does not.
// A later result does not name it again.
//
// The child process opens both Databases, lets the first publish row 2, lets the
// second insert rows 2 and 3 and conflict, and dies by SIGKILL inside
// quorvel_database_resolve_conflict_v1 just before the replay. The parent forks
// before it opens anything.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/sync_point.h"
#include "object_exports_test_support.h"

namespace quorvel::application_abi::object_test {
namespace {

std::vector<std::string> strings_in(std::uint64_t list) {
  std::vector<std::string> strings;
  std::uint64_t count = 0;
  EXPECT_TRUE(succeeds([&](QuorvelErrorV1* error) { return quorvel_string_list_count_v1(list, &count, error); }));
  for (std::uint64_t index = 0; index < count; ++index) {
    QuorvelSlice slice{};
    EXPECT_TRUE(
        succeeds([&](QuorvelErrorV1* error) { return quorvel_string_list_get_v1(list, index, &slice, error); }));
    strings.emplace_back(reinterpret_cast<const char*>(slice.data), slice.length);
  }
  return strings;
}

// One manual synchronisation; its outcome and the quarantined list's texts.
struct Synced {
  std::uint32_t outcome = 0;
  std::vector<std::string> quarantined;
};
Synced synchronise(std::uint64_t database) {
  QuorvelSyncResultV1 result;
  quorvel_sync_result_init_v1(&result);
  Synced synced;
  EXPECT_TRUE(succeeds(
      [&](QuorvelErrorV1* error) { return quorvel_database_sync_v1(database, &result, sizeof result, error); }));
  synced.outcome = result.outcome;
  if (result.quarantined_list != 0) synced.quarantined = strings_in(result.quarantined_list);
  EXPECT_EQ(quorvel_sync_result_release_v1(&result), 0u);
  return synced;
}

std::vector<std::string> resolve_quarantined(std::uint64_t database) {
  QuorvelConflictResolutionV1 resolution;
  std::vector<std::string> quarantined;
  EXPECT_TRUE(succeeds([&](QuorvelErrorV1* error) {
    return quorvel_database_resolve_conflict_v1(database, &resolution, sizeof resolution, error);
  }));
  if (resolution.quarantined_list != 0) quarantined = strings_in(resolution.quarantined_list);
  EXPECT_EQ(quorvel_conflict_resolution_release_v1(&resolution), 0u);
  return quarantined;
}

[[noreturn]] void run_child(ObjectSet& objects) {
  const std::uint64_t remote = objects.remote();
  const std::uint64_t first = objects.database("first", remote);
  const std::uint64_t second = objects.database("second", remote);
  if (first == 0 || second == 0) ::_exit(2);
  execute(first, "CREATE TABLE u(k INTEGER UNIQUE)");
  (void)publish(first);
  if (synchronise(second).outcome != QUORVEL_SYNC_PULLED_V1) ::_exit(2);
  execute(first, "INSERT INTO u VALUES (2)");
  (void)publish(first);
  execute(second, "INSERT INTO u VALUES (2)");
  execute(second, "INSERT INTO u VALUES (3)");
  if (synchronise(second).outcome != QUORVEL_SYNC_CONFLICT_V1) ::_exit(2);
  base::SyncPoints& points = base::SyncPoints::instance();
  points.set_callback("rebase_application:before-replay", [] { ::raise(SIGKILL); });
  points.enable();
  (void)resolve_quarantined(second);
  ::_exit(3);
}

class InterruptedReplayExports : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "forking a threaded process is not supported under ThreadSanitizer";
#endif
  }
};

// true: resolve again at once; false: synchronise first.
TEST_P(InterruptedReplayExports, TheResumedReplaysQuarantineIsNamedOnceInTheNextResultWithAList) {
  ObjectSet objects;
  const pid_t child = ::fork();
  if (child == 0) run_child(objects);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

  const std::uint64_t remote = objects.remote();
  const std::uint64_t first = objects.database("first", remote);
  const std::uint64_t second = objects.database("second", remote);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);

  std::vector<std::string> named;
  if (GetParam()) {
    named = resolve_quarantined(second);
    EXPECT_EQ(synchronise(second).outcome, QUORVEL_SYNC_PUBLISHED_V1);
    EXPECT_EQ(synchronise(first).outcome, QUORVEL_SYNC_PULLED_V1);
  } else {
    const Synced published = synchronise(second);
    EXPECT_EQ(published.outcome, QUORVEL_SYNC_PUBLISHED_V1);
    named = published.quarantined;
    EXPECT_EQ(synchronise(first).outcome, QUORVEL_SYNC_PULLED_V1);
    execute(first, "INSERT INTO u VALUES (5)");
    (void)publish(first);
    const Synced pulled = synchronise(second);
    EXPECT_EQ(pulled.outcome, QUORVEL_SYNC_PULLED_V1);
    EXPECT_TRUE(pulled.quarantined.empty());
  }
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].size(), 32u);
  std::uint64_t cleared = 0;
  EXPECT_TRUE(succeeds(
      [&](QuorvelErrorV1* error) { return quorvel_database_clear_quarantine_records_v1(second, &cleared, error); }));
  EXPECT_EQ(cleared, 1u);

  // Once: the next pull names nothing.
  execute(first, "INSERT INTO u VALUES (6)");
  (void)publish(first);
  const Synced later = synchronise(second);
  EXPECT_EQ(later.outcome, QUORVEL_SYNC_PULLED_V1);
  EXPECT_TRUE(later.quarantined.empty());
  EXPECT_EQ(query_integers(second, "SELECT k FROM u ORDER BY k"),
            (GetParam() ? std::vector<std::int64_t>{2, 3, 6} : std::vector<std::int64_t>{2, 3, 5, 6}));
}

INSTANTIATE_TEST_SUITE_P(Roads, InterruptedReplayExports, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("ResolveAgain") : std::string("SynchroniseFirst");
                         });

}  // namespace
}  // namespace quorvel::application_abi::object_test

// Publishers and a collector on one bucket directory for several rounds, each in a
// process of its own (threads under ThreadSanitizer, see below), with random
// keep_last and random SIGKILLs. After every round the bucket must hold a sound
// history: every retained revision with its manifest, chunks and pieces (opened with
// the key) and the head's proof. An abandoned cleaning tenure is recovered only once
// the test has seen its collector exit.
//
// Short by default; QV_LONG_TESTS=1 runs many more rounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exchange/cell_observation.h"
#include "exchange/collection.h"
#include "support/remote_collection_publisher.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "values/bucket_keys.h"

namespace quorvel::exchange {
namespace {

using quorvel::testing::audit_bucket;
using quorvel::testing::BucketAudit;
using quorvel::testing::fixture_key;
using quorvel::testing::FixtureKey;
using quorvel::testing::open_stress_bucket;
using quorvel::testing::stress_reader;
using quorvel::testing::StressPublisher;
using quorvel::testing::TempDir;

// ThreadSanitizer does not support threads started in a child forked from a process
// that has had threads (the children's batch reads start transfer threads), so under
// it the publishers and the collector run as threads of this process instead, each
// with a store of its own, and nothing is killed.
#if defined(__SANITIZE_THREAD__)
constexpr bool kForkChildren = false;
#else
constexpr bool kForkChildren = true;
#endif

constexpr std::size_t kPages = 6;
constexpr int kPublishers = 2;
constexpr int kPublishesPerChild = 4;
constexpr int kCollectionsPerRound = 3;
constexpr auto kRoundDeadline = std::chrono::seconds(60);

bool long_run() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

void report_child_error(const char* who, const base::RuntimeError& error) {
  std::fprintf(stderr, "%s failed: %s\n", who, base::to_string(error).c_str());
}

// The publisher's work: `kPublishesPerChild` published revisions, within a bounded
// number of attempts. 0 on success, 1 on a fault.
int run_publisher(const std::string& root, const FixtureKey& key, const std::string& tag,
                  unsigned seed) {
  auto bucket = open_stress_bucket(root);
  if (!bucket) return report_child_error("publisher", bucket.error()), 1;
  StressPublisher publisher(*bucket, key, tag, kPages);
  std::mt19937 random(seed);
  int published = 0;
  for (int attempt = 0; attempt < kPublishesPerChild * 8 && published < kPublishesPerChild;
       ++attempt) {
    auto moved = publisher.publish_once();
    if (!moved) return report_child_error("publisher", moved.error()), 1;
    if (*moved) ++published;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
  }
  return 0;
}

// The collector's work: a few collections with random keep_last.
int run_collector(const std::string& root, const FixtureKey& key, unsigned seed) {
  auto bucket = open_stress_bucket(root);
  if (!bucket) return report_child_error("collector", bucket.error()), 1;
  auto reader = stress_reader(*bucket, key);
  if (!reader) return report_child_error("collector", reader.error()), 1;
  std::mt19937 random(seed);
  for (int i = 0; i < kCollectionsPerRound; ++i) {
    const std::uint64_t keep_last = 1 + random() % 4;
    auto report = collect_bucket(*reader, keep_last, false);
    if (!report) return report_child_error("collector", report.error()), 1;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  }
  return 0;
}

struct Child {
  pid_t pid = 0;
  bool collector = false;
  bool done = false;
  bool killed = false;
  int exit_code = 0;
};

// Runs one round in processes; returns the children as they ended.
std::vector<Child> run_forked_round(const std::string& root, const FixtureKey& key, int round,
                                    std::mt19937& random) {
  std::vector<Child> children;
  std::fflush(nullptr);
  for (int i = 0; i <= kPublishers; ++i) {
    const bool collector = i == kPublishers;
    const unsigned seed = static_cast<unsigned>(random());
    const pid_t pid = fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      break;
    }
    if (pid == 0) {
      const std::string tag = "r" + std::to_string(round) + "p" + std::to_string(getpid());
      const int code = collector ? run_collector(root, key, seed) : run_publisher(root, key, tag, seed);
      std::fflush(nullptr);
      _exit(code);
    }
    children.push_back(Child{.pid = pid, .collector = collector});
  }

  // Half the rounds kill one child at a random moment.
  std::optional<std::size_t> victim;
  auto kill_at = std::chrono::steady_clock::now();
  if (!children.empty() && random() % 2 == 0) {
    victim = random() % children.size();
    kill_at += std::chrono::microseconds(random() % 30000);
  }

  // Watchdog: nothing may outlive the round's deadline.
  const auto deadline = std::chrono::steady_clock::now() + kRoundDeadline;
  std::size_t remaining = children.size();
  while (remaining > 0) {
    if (victim && std::chrono::steady_clock::now() >= kill_at) {
      if (!children[*victim].done) kill(children[*victim].pid, SIGKILL);
      victim.reset();
    }
    for (Child& child : children) {
      if (child.done) continue;
      int status = 0;
      const pid_t ended = waitpid(child.pid, &status, WNOHANG);
      if (ended != child.pid) continue;
      child.done = true;
      --remaining;
      if (WIFSIGNALED(status)) {
        child.killed = true;
      } else {
        child.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      for (Child& child : children) {
        if (child.done) continue;
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        child.done = true;
        child.exit_code = -1;
      }
      ADD_FAILURE() << "round " << round << " did not finish in time";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return children;
}

// Runs one round in threads; nobody is killed.
std::vector<Child> run_threaded_round(const std::string& root, const FixtureKey& key, int round,
                                      std::mt19937& random) {
  std::vector<Child> children(kPublishers + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i <= kPublishers; ++i) {
    const bool collector = i == kPublishers;
    const unsigned seed = static_cast<unsigned>(random());
    children[i].collector = collector;
    threads.emplace_back([&, i, collector, seed] {
      const std::string tag = "r" + std::to_string(round) + "t" + std::to_string(i);
      children[i].exit_code =
          collector ? run_collector(root, key, seed) : run_publisher(root, key, tag, seed);
      children[i].done = true;
    });
  }
  for (std::thread& thread : threads) thread.join();
  return children;
}

TEST(CollectionStressTest, PublishersAndCollectorsKeepTheHistorySound) {
  const int rounds = long_run() ? 40 : (kForkChildren ? 8 : 4);
  const FixtureKey key = fixture_key(9);
  TempDir dir;
  const std::string root = dir.path() + "/bucket";
  std::mt19937 random(20261217);

  {
    QV_ASSERT_OK_AND_ASSIGN(auto bucket, open_stress_bucket(root));
    StressPublisher seeder(bucket, key, "seed", kPages);
    for (int i = 0; i < 3; ++i) {
      QV_ASSERT_OK_AND_ASSIGN(bool moved, seeder.publish_once());
      ASSERT_TRUE(moved);
    }
  }

  int kills = 0;
  int recoveries = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Child> children = kForkChildren ? run_forked_round(root, key, round, random)
                                                : run_threaded_round(root, key, round, random);
    bool collector_dead = false;
    for (const Child& child : children) {
      ASSERT_TRUE(child.done);
      if (child.killed) ++kills;
      if (child.collector && child.done) collector_dead = true;
      EXPECT_EQ(child.exit_code, 0) << (child.collector ? "collector" : "publisher") << " failed";
    }

    QV_ASSERT_OK_AND_ASSIGN(auto bucket, open_stress_bucket(root));
    QV_ASSERT_OK_AND_ASSIGN(CellObservation cells, read_cell_observation(*bucket));
    ASSERT_TRUE(cells.head.has_value());
    if (cells.head->state == values::HeadState::Cleaning) {
      // Only a collector that was killed may leave its tenure behind, and only now
      // that it is known to be dead may the tenure be recovered.
      const bool collector_killed = std::any_of(children.begin(), children.end(), [](const Child& c) {
        return c.collector && c.killed;
      });
      ASSERT_TRUE(collector_killed && collector_dead) << "a live or finished collector left its tenure";
      QV_ASSERT_OK_AND_ASSIGN(RemoteReader reader, stress_reader(bucket, key));
      QV_ASSERT_OK_AND_ASSIGN(CollectionReport report, collect_bucket(reader, 1, true));
      EXPECT_TRUE(report.deferred);
      EXPECT_EQ(report.head_epoch, cells.head->epoch + 1);
      ++recoveries;
    }
    QV_ASSERT_OK_AND_ASSIGN(BucketAudit audit, audit_bucket(bucket, key));
    EXPECT_GE(audit.retained_revisions, 1u);
  }

  // With nobody else on the bucket, a last collection keeping one revision leaves
  // exactly what that revision reaches and its proof.
  QV_ASSERT_OK_AND_ASSIGN(auto bucket, open_stress_bucket(root));
  QV_ASSERT_OK_AND_ASSIGN(RemoteReader reader, stress_reader(bucket, key));
  QV_ASSERT_OK_AND_ASSIGN(CollectionReport last, collect_bucket(reader, 1, false));
  EXPECT_FALSE(last.deferred);
  QV_ASSERT_OK_AND_ASSIGN(BucketAudit audit, audit_bucket(bucket, key));
  EXPECT_EQ(audit.retained_revisions, 1u);
  std::uint64_t objects = 0;
  for (values::BucketObjectKind kind : values::kBucketObjectKinds) {
    auto prefix = values::parse_bucket_key_prefix(values::bucket_object_prefix(kind));
    QV_ASSERT_OK_AND_ASSIGN(auto keys, bucket->list(*prefix));
    objects += keys.size();
  }
  EXPECT_EQ(objects, last.retained_objects);
  RecordProperty("kills", kills);
  RecordProperty("recoveries", recoveries);
}

}  // namespace
}  // namespace quorvel::exchange

// Several publisher processes race on one bucket directory, round after round, and
// some are killed with SIGKILL at random points and restarted. Each round a worker
// reads the head, builds a one-commit prefix on it with a fresh local branch (the
// real plan builder), publishes it and logs the attempt before and the outcome
// after. From the logs and the bucket afterwards: the chain from the head is linear
// down to genesis; every Published revision is in it once, right after the base it
// was built on; no NotPublished one is; no two Published revisions share a base;
// every chain revision was a logged attempt and every object reachable from the head
// verifies (an attempt killed before its swap left nothing the head reaches).
//
// The workers are this test binary run again with a filter selecting the worker
// test and its parameters in the environment. QV_PUBLICATION_HISTORY_ROUNDS (default
// 3), QV_PUBLICATION_HISTORY_WORKERS (3) and QV_PUBLICATION_HISTORY_KILLS (3) make the
// run longer; QV_PUBLICATION_HISTORY_SEED fixes the random kills.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "exchange/cell_observation.h"
#include "exchange/history_resolution.h"
#include "exchange/piece_reads.h"
#include "exchange/publication.h"
#include "exchange/publication_test_support.h"
#include "exchange/retained_reads.h"

extern char** environ;

namespace quorvel::exchange {
namespace {

using quorvel::testing::IsOk;
using testing::as_not_published;
using testing::as_published;
using testing::Publisher;

constexpr const char* kWorkerFilter = "--gtest_filter=PublicationHistoryWorker.PublishesRounds";

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}
int env_int(const char* name, int fallback) { return std::stoi(env_or(name, std::to_string(fallback))); }

std::vector<std::vector<std::string>> read_log(const std::string& path) {
  std::vector<std::vector<std::string>> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    if (!fields.empty()) lines.push_back(std::move(fields));
  }
  return lines;
}

// One line per write: a process killed between writes leaves whole lines only.
void append_line(const std::string& path, const std::string& line) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string text = line + "\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The filesystem bucket at `dir`, over a file system that skips real syncs.
std::shared_ptr<storage::BucketStorageAdapter> open_unsynced_bucket(const std::string& dir) {
  auto fs = std::make_shared<quorvel::testing::FaultInjectionFs>();
  fs->set_real_syncs(false);
  auto opened = storage::filesystem_bucket_open(dir, fs);
  EXPECT_TRUE(opened.has_value()) << base::to_string(opened.error());
  return std::shared_ptr<storage::BucketStorageAdapter>(std::move(*opened));
}

// The head's revision and page list, retried while racing writers move it.
std::optional<HeadSnapshot> current_head_snapshot(
    const std::shared_ptr<storage::BucketStorageAdapter>& bucket) {
  for (;;) {
    auto reader = RemoteReader::create(bucket, values::EngineProfile::RollbackV1, std::nullopt, 2);
    auto snapshot = resolve_remote_head_snapshot(*reader);
    if (snapshot) return *snapshot;
    EXPECT_EQ(snapshot.error().kind, base::ErrorKind::SyncDeferred) << base::to_string(snapshot.error());
    if (snapshot.error().kind != base::ErrorKind::SyncDeferred) return std::nullopt;
  }
}

TEST(PublicationHistoryWorker, PublishesRounds) {
  const char* bucket_dir = std::getenv("QV_PUBLICATION_WORKER_BUCKET");
  if (bucket_dir == nullptr) GTEST_SKIP() << "runs only as a worker of PublicationHistoryTest";
  const std::string log = env_or("QV_PUBLICATION_WORKER_LOG", "");
  const std::string name = env_or("QV_PUBLICATION_WORKER_NAME", "worker");
  const int rounds = env_int("QV_PUBLICATION_WORKER_ROUNDS", 1);
  int done = 0;
  for (const auto& line : read_log(log)) done += line[0] == "round";

  auto bucket = open_unsynced_bucket(bucket_dir);
  auto executor = testing::write_executor(4);
  const std::string pid = std::to_string(::getpid());
  for (int round = done; round < rounds; ++round) {
    const std::optional<HeadSnapshot> head = current_head_snapshot(bucket);
    Publisher publisher(name + "-" + pid);
    std::uint64_t count = 0;
    if (head) {
      const std::vector<values::Digest>& pieces = *head->snapshot->piece_digests;
      publisher.install_base(head->head.revision, pieces);
      count = pieces.size();
    }
    // One page of a database that grows to at most eight pages.
    const std::uint32_t seed = static_cast<std::uint32_t>(std::hash<std::string>{}(
        name + pid + std::to_string(round)));
    const std::uint64_t page = seed % std::min<std::uint64_t>(count + 1, 8);
    publisher.commit(name + "-" + std::to_string(round) + "-" + pid, {{page, seed}},
                     std::max(count, page + 1));
    auto prepared = publisher.prepare();
    ASSERT_TRUE(prepared.has_value());
    const std::string id = prepared->identifier().str();
    const std::string base = prepared->base() ? prepared->base()->str() : "none";
    append_line(log, "attempt " + id + " " + base);

    auto context = testing::context_for(publisher, bucket);
    auto outcome = publish_frozen_prefix(context, *prepared, *executor);
    if (!outcome) {
      append_line(log, "error " + id + " " + base);
    } else if (as_published(*outcome)) {
      append_line(log, "published " + id + " " + base);
    } else {
      append_line(log, "refused " + id + " " + base);
    }
    append_line(log, "round " + std::to_string(round));
  }
}

// A worker process: this binary again, running only the worker test.
class WorkerProcess {
 public:
  WorkerProcess(std::string name, std::string log, const std::string& bucket,
                const std::string& tmp, int rounds)
      : name_(std::move(name)), log_(std::move(log)) {
    environment_ = {"QV_PUBLICATION_WORKER_BUCKET=" + bucket, "QV_PUBLICATION_WORKER_LOG=" + log_,
                    "QV_PUBLICATION_WORKER_NAME=" + name_,
                    "QV_PUBLICATION_WORKER_ROUNDS=" + std::to_string(rounds),
                    "QV_TEST_TMPDIR=" + tmp};
  }

  void start() {
    std::vector<char*> env;
    for (std::string& entry : environment_) env.push_back(entry.data());
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).starts_with("QV_TEST_TMPDIR=")) continue;
      // A worker runs its one test whatever shard of the suite started it.
      if (std::string_view(*entry).starts_with("GTEST_")) continue;
      env.push_back(*entry);
    }
    env.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = kWorkerFilter;
    char* argv[] = {self.data(), filter.data(), nullptr};
    // The worker's own test output goes next to its log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = log_ + ".out";
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    running_ = true;
  }

  void kill_now() {
    ASSERT_TRUE(running_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    running_ = false;
  }

  // True once the worker exited; a failed worker fails the test.
  bool finished() {
    if (!running_) return false;
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == 0) return false;
    running_ = false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ifstream output(log_ + ".out");
      std::stringstream text;
      text << output.rdbuf();
      ADD_FAILURE() << name_ << " ended with status " << status << ":\n" << text.str();
    }
    return true;
  }

  bool running() const { return running_; }
  const std::string& log() const { return log_; }

 private:
  std::string name_;
  std::string log_;
  std::vector<std::string> environment_;
  pid_t pid_ = 0;
  bool running_ = false;
};

TEST(PublicationHistoryTest, KilledPublishersRacingOnOneBucketKeepALinearHistory) {
  quorvel::testing::TempDir root;
  const std::string bucket_dir = root.path() + "/bucket";
  const int worker_count = env_int("QV_PUBLICATION_HISTORY_WORKERS", 3);
  const int rounds = env_int("QV_PUBLICATION_HISTORY_ROUNDS", 3);
  int kills = env_int("QV_PUBLICATION_HISTORY_KILLS", 3);
  const unsigned seed = static_cast<unsigned>(
      env_int("QV_PUBLICATION_HISTORY_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
  SCOPED_TRACE("QV_PUBLICATION_HISTORY_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  open_unsynced_bucket(bucket_dir);  // creates the directory layout once

  std::vector<WorkerProcess> workers;
  for (int w = 0; w < worker_count; ++w) {
    workers.emplace_back("w" + std::to_string(w), root.path() + "/w" + std::to_string(w) + ".log",
                         bucket_dir, root.path(), rounds);
  }
  for (auto& worker : workers) worker.start();
  int finished = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (finished < worker_count) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "workers did not finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
    for (auto& worker : workers) finished += worker.finished();
    if (kills > 0 && random() % 2 == 0) {
      std::vector<WorkerProcess*> running;
      for (auto& worker : workers) {
        if (worker.running()) running.push_back(&worker);
      }
      if (!running.empty()) {
        WorkerProcess* victim = running[random() % running.size()];
        victim->kill_now();
        --kills;
        victim->start();
      }
    }
  }

  // What the logs say.
  std::map<std::string, std::string> attempted;  // revision -> base
  std::set<std::string> published, not_published;
  std::set<std::string> published_bases;
  for (const auto& worker : workers) {
    for (const auto& line : read_log(worker.log())) {
      if (line[0] == "attempt") attempted[line[1]] = line[2];
      if (line[0] == "published") {
        published.insert(line[1]);
        EXPECT_TRUE(published_bases.insert(line[2]).second) << "two publications on " << line[2];
      }
      if (line[0] == "refused" || line[0] == "error") not_published.insert(line[1]);
    }
  }
  ASSERT_FALSE(published.empty());
  std::cout << attempted.size() << " attempts, " << published.size() << " published, "
            << not_published.size() << " not published\n";

  // The chain from the head down to genesis.
  auto bucket = open_unsynced_bucket(bucket_dir);
  auto reader = RemoteReader::create(bucket, values::EngineProfile::RollbackV1, std::nullopt, 4);
  ASSERT_TRUE(reader.has_value());
  QV_ASSERT_OK_AND_ASSIGN(CellObservation cells, read_cell_observation(*bucket));
  ASSERT_TRUE(cells.head.has_value());
  EXPECT_FALSE(cells.floor.has_value());
  std::vector<values::Digest> chain;
  std::map<std::string, std::string> parent_of;
  std::set<std::string> in_chain;
  for (std::optional<values::Digest> at = cells.head->revision; at;) {
    ASSERT_TRUE(in_chain.insert(at->str()).second) << "the chain repeats " << at->str();
    QV_ASSERT_OK_AND_ASSIGN(RetainedRevisionRef revision, read_revision(*reader, *at));
    chain.push_back(*at);
    const std::optional<values::Digest>& parent = revision->revision.parent();
    parent_of[at->str()] = parent ? parent->str() : "none";
    at = parent;
  }
  for (const auto& revision : in_chain) {
    EXPECT_TRUE(attempted.contains(revision)) << revision << " was never attempted";
    EXPECT_FALSE(not_published.contains(revision)) << revision << " was refused yet is published";
  }
  for (const auto& revision : published) {
    ASSERT_TRUE(in_chain.contains(revision)) << revision << " is missing from the chain";
    EXPECT_EQ(parent_of[revision], attempted[revision]) << revision << " is not on its base";
  }

  // The retained history is that chain, and every object it reaches verifies.
  QV_ASSERT_OK_AND_ASSIGN(ResolvedHistory resolved, resolve_retained_history(*reader));
  ASSERT_NE(resolved.history, nullptr);
  ASSERT_EQ(resolved.history->revisions().size(), chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    EXPECT_EQ(resolved.history->revisions()[i]->digest, chain[i]);
    QV_ASSERT_OK_AND_ASSIGN(RevisionSnapshotRef snapshot, resolve_revision_snapshot(*reader, chain[i]));
    const std::vector<values::Digest>& pieces = *snapshot->piece_digests;
    for (std::uint64_t page = 0; page < pieces.size(); ++page) {
      EXPECT_THAT(read_retained_piece(*reader, chain[i], page, pieces[page]), IsOk());
    }
  }
}

}  // namespace
}  // namespace quorvel::exchange

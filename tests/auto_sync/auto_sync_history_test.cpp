// The end-to-end history check of automatic synchronisation: several writer
// processes (history_writer.h), each a bound session sealing under one key on a
// directory of its own over one shared bucket directory with retention (2, 3),
// insert rows with unique keys, drive automatic sync through the drive export with
// random elapsed times and resolve their conflicts through the rebase exports. Each
// writer reaches the bucket through a host bucket that fails a share of its puts and
// of its head swaps, before the store saw them and after it applied them, until the
// parent switches them off; a writer whose publication failed before its head swap
// sometimes stays away (a device that lost its network) until the others published
// a few revisions. A collector process collects the bucket with keep_last 2
// throughout, at once after every publication and without resting, as devices with
// retention do as part of the synchronisation that published. The parent kills
// writers with SIGKILL at random moments and restarts them on the same directory.
// At the end all drain: the faults go on until every writer has had nothing pending
// at least once, or for a few seconds at most, then stop, and the parent checks
// that:
// - every insert whose export returned success is in the head revision exactly once,
//   read through an exact-revision session, and no row is there twice or unasked:
//   no writer is ever stranded, whatever retention collected while it was away and
//   whichever of its uploads or head swaps failed;
// - nothing was quarantined (the keys are unique, so no replay may fail);
// - every writer stands on the head;
// - the history is linear from the head to the floor and every retained object
//   verifies (the bucket audit of the test support).
//
// The parent kills the collector too, at a moment when the head is in a cleaning
// tenure if one shows within half a second, and restarts it. A killed writer or
// collector may have held the bucket's cleaning tenure in the middle of a
// collection; nothing calls the collect export's recovery: the devices take such a
// head over by themselves once they have seen it for the takeover time (the times
// are short here, set before the first fork), and the parent checks that no
// cleaning head lasts much longer than that.
//
// The parent forks before it opens anything of the runtime (it reads the head cell
// through the filesystem bucket store alone), so no child inherits a runtime thread.
// Short by default (3 writers, 8 inserts each, 2 kills of a writer, 1 of the
// collector); QV_LONG_TESTS=1 runs 5 writers with 200 inserts each, 40 kills of a
// writer and 8 of the collector. QV_HISTORY_EVENTS=1 prints the writers'
// event logs after a run that passed (a failed run prints them anyway).
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exchange/cell_observation.h"
#include "exchange/cleaning_tenure.h"
#include "exchange/history_resolution.h"
#include "history_writer.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/remote_collection_publisher.h"
#include "support/remote_fixture.h"
#include "support/temp_dir.h"

namespace quorvel::auto_sync::e2e {
namespace {

using Clock = std::chrono::steady_clock;

bool long_tests() {
  const char* value = std::getenv("QV_LONG_TESTS");
  return value != nullptr && std::string(value) == "1";
}

struct HistoryConfig {
  int writers = 3;
  std::uint64_t inserts = 8;  // per writer
  int kills = 2;
  int collector_kills = 1;  // spread over the writers' kills
  std::chrono::seconds deadline{180};
  std::chrono::seconds fault_drain{5};
  // Per mille of the writers' puts and head swaps that fail.
  testing::BucketFaultShares faults{.put_before = 40, .put_after = 20, .swap_before = 80, .swap_after = 80};
};

HistoryConfig history_config() {
  if (long_tests()) {
    return {.writers = 5,
            .inserts = 200,
            .kills = 40,
            .collector_kills = 8,
            .deadline = std::chrono::seconds(900),
            .fault_drain = std::chrono::seconds(30)};
  }
  return {};
}

// The writers' board in an anonymous shared mapping, made before the first fork.
class SharedBoard {
 public:
  SharedBoard() {
    void* memory = ::mmap(nullptr, sizeof(WriterBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    board_ = new (memory) WriterBoard();
  }
  ~SharedBoard() {
    board_->~WriterBoard();
    ::munmap(board_, sizeof(WriterBoard));
  }
  SharedBoard(const SharedBoard&) = delete;
  SharedBoard& operator=(const SharedBoard&) = delete;
  WriterBoard& operator*() const { return *board_; }
  WriterBoard* get() const { return board_; }

 private:
  WriterBoard* board_ = nullptr;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lines of an event log that begin with `prefix`.
std::vector<std::string> events_with(const std::string& path, const std::string& prefix) {
  std::vector<std::string> found;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

class HistoryRun {
 public:
  HistoryRun(HistoryConfig config, std::uint64_t seed) : config_(config), random_(seed) {
    key_ = quorvel::testing::fixture_key(41);
    for (int id = 0; id < config_.writers; ++id) {
      WriterPlan plan;
      plan.id = id;
      plan.writers = config_.writers;
      plan.root = dir_.file("writer-" + std::to_string(id));
      plan.bucket_root = bucket_root();
      plan.key_log = dir_.file("writer-" + std::to_string(id) + ".keys");
      plan.event_log = dir_.file("writer-" + std::to_string(id) + ".events");
      plan.report = dir_.file("writer-" + std::to_string(id) + ".report");
      plan.inserts = config_.inserts;
      plan.key = key_;
      plan.board = board_.get();
      plan.deadline = config_.deadline;
      plan.faults = config_.faults;
      plans_.push_back(std::move(plan));
    }
    pids_.assign(config_.writers, 0);
  }
  ~HistoryRun() {
    if (collector_ != 0) {
      ::kill(collector_, SIGKILL);
      ::waitpid(collector_, nullptr, 0);
    }
    for (pid_t& pid : pids_) {
      if (pid == 0) continue;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
  }
  HistoryRun(const HistoryRun&) = delete;
  HistoryRun& operator=(const HistoryRun&) = delete;

  std::string bucket_root() const { return dir_.file("bucket"); }

  // The table, published by a bound session of its own; then the writers start.
  void start() {
    const pid_t pid = ::fork();
    if (pid == 0) genesis_main(dir_.file("genesis"), bucket_root(), key_, dir_.file("genesis.events"));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "genesis status " << status << "\n" << read_file(dir_.file("genesis.events"));
    auto bucket = storage::filesystem_bucket_open(bucket_root());
    ASSERT_TRUE(bucket.has_value()) << base::to_string(bucket.error());
    bucket_ = std::shared_ptr<storage::BucketStorageAdapter>(std::move(*bucket));
    collector_ = ::fork();
    if (collector_ == 0) collector_main();
    for (int id = 0; id < config_.writers; ++id) spawn(id);
  }

  // Kills writers and restarts each at once on its directory: every other kill at a
  // random moment, the others aimed within 2 ms after a writer began resolving a
  // conflict (staging, the begin and the replay of a rebase), or failing that, a
  // drive step.
  void kill_and_restart() {
    for (int kill = 0; kill < config_.kills && !failed_; ++kill) {
      const auto pause = std::chrono::milliseconds(50 + random_() % 450);
      poll_until([] { return false; }, Clock::now() + pause);
      if (failed_) return;
      int id = static_cast<int>(random_() % config_.writers);
      if (kill % 2 == 1) {
        int busy = find_writer_in(kPhaseResolving);
        if (busy < 0) busy = find_writer_in(kPhaseDriving);
        if (busy >= 0) id = busy;
        std::this_thread::sleep_for(std::chrono::microseconds(random_() % 2000));
      }
      ::kill(pids_[id], SIGKILL);
      int status = 0;
      ASSERT_EQ(::waitpid(pids_[id], &status, 0), pids_[id]);
      pids_[id] = 0;
      if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) {
        writer_failed(id, status);
        return;
      }
      ++kills_;
      std::uint32_t away = static_cast<std::uint32_t>(id) + 1;
      (*board_).away.compare_exchange_strong(away, 0);  // a writer killed while away is back
      spawn(id);
      const int every = std::max(1, config_.kills / std::max(1, config_.collector_kills));
      if ((kill + 1) % every == 0 && collector_kills_ < config_.collector_kills) kill_collector();
    }
  }

  // Kills the collector, inside a cleaning tenure when one shows within half a
  // second (it may be a writer's), and starts a new one.
  void kill_collector() {
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < until) {
      auto cells = exchange::read_cell_observation(*bucket_);
      if (cells && cells->head && cells->head->state == values::HeadState::Cleaning) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(collector_, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(collector_, &status, 0), collector_);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "collector status " << status << "\n" << read_file(dir_.file("collector.events"));
    ++collector_kills_;
    collector_ = ::fork();
    if (collector_ == 0) collector_main();
  }

  // Waits until every writer attempted all its inserts, then orders the drain and
  // waits until every writer exited. The bucket faults go on while the writers
  // drain, until each of them had nothing pending once or `fault_drain` passed.
  void drain() {
    const auto deadline = Clock::now() + config_.deadline;
    const bool inserted = poll_until(
        [&] {
          for (int id = 0; id < config_.writers; ++id) {
            if ((*board_).progress[id].load() < config_.inserts) return false;
          }
          return true;
        },
        deadline);
    if (failed_) return;
    ASSERT_TRUE(inserted) << "the writers did not finish their inserts in time" << all_events();
    (*board_).drain.store(1);
    poll_until(
        [&] {
          for (int id = 0; id < config_.writers; ++id) {
            if ((*board_).drained[id].load() == 0) return false;
          }
          return true;
        },
        std::min(deadline, Clock::now() + config_.fault_drain));
    if (failed_) return;
    (*board_).faults_off.store(1);
    const bool exited = poll_until(
        [&] {
          for (pid_t pid : pids_) {
            if (pid != 0) return false;
          }
          return true;
        },
        deadline);
    if (failed_) return;
    ASSERT_TRUE(exited) << "the writers did not drain in time" << all_events();
    (*board_).collector_stop.store(1);
    int status = 0;
    ASSERT_EQ(::waitpid(collector_, &status, 0), collector_);
    collector_ = 0;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "collector status " << status << "\n" << read_file(dir_.file("collector.events"));
  }

  bool failed() const { return failed_; }

  // The checks on the drained bucket.
  void verify() {
    const auto exchange = open_exchange(bucket_root());
    ASSERT_THAT(exchange.call, Succeeds());
    const HeadOutcome head = current_head(exchange.handle);
    ASSERT_THAT(head.call, Succeeds());
    ASSERT_FALSE(head.revision.empty());

    // Every writer stands on the head and holds no quarantine record; none met a
    // fatal failure, a quarantined replay or a failed export on the way.
    for (const WriterPlan& plan : plans_) {
      SCOPED_TRACE("writer " + std::to_string(plan.id));
      std::ifstream report(plan.report);
      std::string base;
      std::uint64_t quarantine_records = ~0ull;
      report >> base >> quarantine_records;
      EXPECT_EQ(base, head.revision);
      EXPECT_EQ(quarantine_records, 0u);
      EXPECT_THAT(events_with(plan.event_log, "quarantined:"), ::testing::IsEmpty());
      EXPECT_THAT(events_with(plan.event_log, "failed:"), ::testing::IsEmpty());
      EXPECT_THAT(events_with(plan.event_log, "error:"), ::testing::IsEmpty());  // a refused insert, for one
    }

    // The head's rows, read through a session pinned to it.
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> rows;
    {
      std::uint64_t reader = 0;
      ASSERT_THAT(open_bound({dir_.file("verifier"), "history-verifier", key_, head.revision}, exchange.handle,
                             &reader),
                  Succeeds());
      for (const auto& row : session::test::execute_ok(reader, "SELECT w, s, count(*) FROM t GROUP BY w, s").rows) {
        rows[{std::get<std::int64_t>(row.at(0).value), std::get<std::int64_t>(row.at(1).value)}] =
            std::get<std::int64_t>(row.at(2).value);
      }
      EXPECT_THAT(session::test::close_session(reader), Succeeds());
      EXPECT_THAT(session::test::release_session(reader), Succeeds());
    }
    std::uint64_t acknowledged = 0;
    std::vector<KeyLog> logs;
    for (const WriterPlan& plan : plans_) logs.push_back(read_key_log(plan.key_log));
    for (int id = 0; id < config_.writers; ++id) {
      for (std::uint64_t seq : logs[id].acknowledged) {
        ++acknowledged;
        const auto found = rows.find({id, static_cast<std::int64_t>(seq)});
        const std::int64_t in_head = found == rows.end() ? 0 : found->second;
        EXPECT_EQ(in_head, 1) << "acknowledged insert w" << id << "-s" << seq << " is in the head " << in_head
                              << " times";
      }
    }
    for (const auto& [key, count] : rows) {
      EXPECT_EQ(count, 1) << "w" << key.first << "-s" << key.second << " is in the head " << count << " times";
      const bool known = key.first >= 0 && key.first < config_.writers &&
                         logs[key.first].intended.contains(static_cast<std::uint64_t>(key.second));
      EXPECT_TRUE(known) << "w" << key.first << "-s" << key.second << " was never inserted";
    }
    EXPECT_GT(acknowledged, 0u);
    // The run met the faults it is about.
    EXPECT_GT((*board_).faults.puts_before.load() + (*board_).faults.puts_after.load(), 0u);
    EXPECT_GT((*board_).faults.swaps_before.load() + (*board_).faults.swaps_after.load(), 0u);
    // No cleaning head, a dead collector's included, held the others off for much
    // longer than the takeover time (a device counts from its own first sighting,
    // and a restarted one counts again).
    EXPECT_EQ(collector_kills_, config_.collector_kills);
    EXPECT_LT(longest_tenure_, std::chrono::milliseconds(kHistoryTenureTakeoverNanos / 1'000'000) +
                                   std::chrono::seconds(30));
    exchange_abi::test::close_and_release(exchange.handle);

    // The retained history: linear from the head to the floor, every object intact.
    auto audit = quorvel::testing::audit_bucket(bucket_, key_);
    ASSERT_TRUE(audit.has_value()) << base::to_string(audit.error());
    auto reader = quorvel::testing::stress_reader(bucket_, key_);
    ASSERT_TRUE(reader.has_value());
    auto resolved = exchange::resolve_retained_history(*reader);
    ASSERT_TRUE(resolved.has_value()) << base::to_string(resolved.error());
    ASSERT_TRUE(resolved->history);
    const auto& revisions = resolved->history->revisions();  // the head first
    ASSERT_FALSE(revisions.empty());
    EXPECT_EQ(revisions.front()->digest.str(), head.revision);
    for (std::size_t i = 0; i + 1 < revisions.size(); ++i) {
      const std::optional<values::Digest> parent = revisions[i]->revision.parent();
      ASSERT_TRUE(parent.has_value());
      EXPECT_EQ(*parent, revisions[i + 1]->digest);
    }
    if (resolved->observation.floor) {
      EXPECT_EQ(revisions.back()->digest, *resolved->observation.floor);
    }

    std::cout << "history: " << config_.writers << " writers, " << acknowledged << " acknowledged inserts, "
              << rows.size() << " rows, " << kills_ << " kills of a writer, " << collector_kills_
              << " of the collector, " << tenures_seen_ << " cleaning tenures seen, the longest "
              << longest_tenure_.count() << " ms, " << count_events("resolved:") << " conflicts resolved, "
              << audit->retained_revisions << " retained revisions, head epoch " << audit->head_epoch << ", "
              << (*board_).collections.load() << " collections completed; injected failures: of "
              << (*board_).faults.puts.load() << " puts, " << (*board_).faults.puts_before.load()
              << " before writing, " << (*board_).faults.puts_after.load() << " after; of "
              << (*board_).faults.swaps.load() << " head swaps, " << (*board_).faults.swaps_before.load()
              << " before sending, " << (*board_).faults.swaps_after.load() << " after applying\n";
    if (std::getenv("QV_HISTORY_EVENTS") != nullptr) std::cout << all_events() << "\n";
  }

 private:
  void spawn(int id) {
    plans_[id].seed = random_();
    const pid_t pid = ::fork();
    if (pid == 0) writer_main(plans_[id]);
    pids_[id] = pid;
  }

  // The collector: collects the bucket with keep_last 2 until the parent stops it,
  // through an exchange of its own without retention, as often as devices with
  // retention would: a device collects as part of the synchronisation that
  // published, so the collector collects at once whenever the head holds a revision
  // it has not collected at yet, and again at once when a collection was deferred
  // (by a writer's tenure, or a head moved under it) or failed. It never rests
  // between collections; it only watches the head cell while nothing new was
  // published.
  [[noreturn]] void collector_main() {
    LineLog events(dir_.file("collector.events"), false);
    const auto exchange = open_exchange(bucket_root());
    if (exchange.call.returned != 0) ::_exit(1);
    std::optional<values::Digest> collected_at;  // the head of the last collection that ran to its end
    while ((*board_).collector_stop.load() == 0) {
      (*board_).collector_beat.fetch_add(1);
      auto cells = exchange::read_cell_observation(*bucket_);
      const bool published = cells && cells->head && cells->head->state == values::HeadState::Open &&
                             (!collected_at || *collected_at != cells->head->revision);
      if (!published) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const auto collected = exchange_abi::test::collect(exchange.handle, 2);
      if (collected.call.returned != 0) {
        std::ostringstream text;
        text << "collect: " << collected.call;
        events.append(text.str());
      } else if (collected.report.deferred == 0) {
        (*board_).collections.fetch_add(1);
        collected_at = cells->head->revision;
      }
    }
    if (exchange_abi::test::close_exchange(exchange.handle).returned != 0) ::_exit(2);
    if (exchange_abi::test::release_exchange(exchange.handle).returned != 0) ::_exit(2);
    ::_exit(0);
  }

  std::string all_events() const {
    std::string text;
    for (const WriterPlan& plan : plans_) text += "\n--- writer " + std::to_string(plan.id) + "\n" + read_file(plan.event_log);
    return text;
  }

  std::uint64_t count_events(const std::string& prefix) const {
    std::uint64_t count = 0;
    for (const WriterPlan& plan : plans_) count += events_with(plan.event_log, prefix).size();
    return count;
  }

  // A writer seen in `phase` within half a second (checked every 100 us), or -1.
  int find_writer_in(WriterPhase phase) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(500);
    while (Clock::now() < deadline) {
      for (int id = 0; id < config_.writers; ++id) {
        if ((*board_).phase[id].load() == phase) return id;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return -1;
  }

  void writer_failed(int id, int status) {
    failed_ = true;
    ADD_FAILURE() << "writer " << id << " ended with status " << status << all_events();
  }

  // Polls until `done` holds or `deadline` passes: reaps writers that exit (only a
  // drained writer may, with 0) and times the cleaning tenures it sees.
  bool poll_until(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!failed_) {
      for (int id = 0; id < config_.writers; ++id) {
        if (pids_[id] == 0) continue;
        int status = 0;
        const pid_t reaped = ::waitpid(pids_[id], &status, WNOHANG);
        if (reaped != pids_[id]) continue;
        pids_[id] = 0;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0 && (*board_).drain.load() != 0)) {
          writer_failed(id, status);
          return false;
        }
      }
      observe_tenure();
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Watches the head cell for cleaning tenures: each set of cleaning bytes is timed
  // from the first poll that saw it to the first that did not. Nobody recovers a
  // tenure here: the devices take a dead collector's head over by themselves.
  void observe_tenure() {
    auto cells = exchange::read_cell_observation(*bucket_);
    if (!cells) return;
    const bool cleaning = cells->head && cells->head->state == values::HeadState::Cleaning;
    if (tenure_ && (!cleaning || tenure_->bytes != *cells->head_bytes)) {
      const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tenure_->since);
      longest_tenure_ = std::max(longest_tenure_, held);
      tenure_.reset();
    }
    if (cleaning && !tenure_) {
      tenure_ = Tenure{*cells->head_bytes, Clock::now()};
      ++tenures_seen_;
    }
  }

  struct Tenure {
    base::Bytes bytes;
    Clock::time_point since;
  };

  // Set before the first fork, so every child runs with these times.
  exchange::ScopedCleaningTenureSettings tenure_times_{{.bound_nanos = kHistoryTenureBoundNanos,
                                                        .takeover_nanos = kHistoryTenureTakeoverNanos,
                                                        .clock = nullptr}};
  HistoryConfig config_;
  std::mt19937_64 random_;
  quorvel::testing::TempDir dir_;
  SharedBoard board_;
  SessionKey key_{};
  std::vector<WriterPlan> plans_;
  std::vector<pid_t> pids_;
  pid_t collector_ = 0;
  std::shared_ptr<storage::BucketStorageAdapter> bucket_;
  std::optional<Tenure> tenure_;
  std::uint64_t tenures_seen_ = 0;
  std::chrono::milliseconds longest_tenure_{0};
  bool failed_ = false;
  int kills_ = 0;
  int collector_kills_ = 0;
};

TEST(AutoSyncHistoryTest, AcknowledgedInsertsSurviveKilledWritersExactlyOnceOnALinearHistory) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  HistoryRun run(history_config(), seed);
  ASSERT_NO_FATAL_FAILURE(run.start());
  ASSERT_NO_FATAL_FAILURE(run.kill_and_restart());
  ASSERT_FALSE(run.failed());
  ASSERT_NO_FATAL_FAILURE(run.drain());
  ASSERT_FALSE(run.failed());
  run.verify();
}

}  // namespace
}  // namespace quorvel::auto_sync::e2e

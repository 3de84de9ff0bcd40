// Publication liveness of several writers on one bucket, through the Application
// ABI and libquorvel.so only, as hosts would run them: four Databases, each in a
// directory of its own and on a Remote of its own over one filesystem bucket under
// $QV_BENCH_DIR (or /tmp), with automatic synchronisation under the default policy
// and no retention (QV_LIVENESS_RETENTION=1: the Remote's default retention,
// keep 10 and collect at 20, with its collections' cleaning tenures). Each writer inserts rows into a table of its own at the same
// fixed rate (QV_LIVENESS_ROWS_PER_SECOND, default 5) for QV_LIVENESS_SECONDS
// (default 60).
//
// Beside each writer a host thread does what an application does: every 50 ms it
// reads the Database's status, and when the automatic synchronisation stopped in
// Conflict it resolves the conflict through quorvel_database_resolve_conflict_v1
// (the driver then publishes at once). The same reading tells which rows reached
// the bucket: every commit acknowledged before the reading that is no longer
// pending was published. A row's wait is the time from the return of its INSERT to
// the first reading that found it published; a row still pending at the end counts
// with the time it has waited so far.
//
// The argument is the outbound debounce of the writers' sync policy (0: the default
// policy's 30 ms; 1000: a host policy that publishes at most about once a second).
//
// One iteration is one whole run (manual time = the run's length). Counters:
// - pubs_per_writer_min_{lowest,highest}: publications per writer per minute, as
//   the sync observer saw them, for the writer that published least and most;
// - wait_p50_s, wait_p95_s, wait_max_s: the rows' waits over all writers;
// - worst_writer_p95_s: the 95th percentile of the writer whose rows waited longest;
// - conflicts, resolutions, resolution_mean_s, unpublished (rows never published),
//   busy_retries (statements refused with database_busy while an automatic step
//   held the session for a rebase, retried after 5 ms).
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/application_abi_v1.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriters = 4;

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::strtoull(value, nullptr, 10);
}

std::string text(const QuorvelBuffer& buffer) {
  return buffer.length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// Reports a failed call with its error texts and stops the process.
void check(std::uint32_t code, const char* what, QuorvelErrorV1& error) {
  if (code == 0) return;
  std::fprintf(stderr, "%s failed: %s: %s\n", what, text(error.code).c_str(), text(error.message).c_str());
  std::exit(1);
}

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

struct Writer {
  int index = 0;
  std::uint64_t remote = 0;
  std::uint64_t database = 0;
  std::atomic<std::uint64_t> publications{0};
  std::atomic<std::uint64_t> conflicts{0};
  std::uint64_t resolutions = 0;
  double resolution_seconds = 0;
  std::uint64_t resolution_failures = 0;
  std::uint64_t failed_states = 0;

  std::mutex mutex;
  std::vector<Clock::time_point> committed;  // guarded by mutex: acknowledgement instants
  std::vector<double> waits;                 // published rows' waits, in seconds (monitor only)
  std::size_t published = 0;                 // rows known published (monitor only)
};

// The sync observer: counts this writer's publications and conflicts.
void observe(void* user_data, QuorvelSyncResultV1 result) {
  auto* writer = static_cast<Writer*>(user_data);
  if (result.outcome == QUORVEL_SYNC_PUBLISHED_V1) writer->publications.fetch_add(1);
  if (result.outcome == QUORVEL_SYNC_CONFLICT_V1) writer->conflicts.fetch_add(1);
  (void)quorvel_sync_result_release_v1(&result);
}

void open_writer(Writer& writer, const std::string& root, const std::string& bucket, std::uint64_t debounce_ms) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  QuorvelRemoteOptionsV1 remote_options;
  quorvel_remote_options_init_v1(&remote_options);
  // No retention (nothing is collected) unless QV_LIVENESS_RETENTION=1 asks for the
  // Remote's default policy (keep 10, collect at 20).
  if (env_number("QV_LIVENESS_RETENTION", 0) == 0) remote_options.flags &= ~QUORVEL_REMOTE_RETENTION_V1;
  check(quorvel_remote_from_directory_v1(bucket.data(), bucket.size(), &remote_options, &writer.remote, &error),
        "remote", error);
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.sync_policy.mode = QUORVEL_SYNC_AUTOMATIC_V1;
  if (debounce_ms != 0) options.sync_policy.outbound_debounce_ms = debounce_ms;
  options.sync_observer = observe;
  options.observer_user_data = &writer;
  const std::string path = root + "/writer-" + std::to_string(writer.index);
  check(quorvel_open_v1(reinterpret_cast<const std::uint8_t*>(path.data()), path.size(), writer.remote, &options,
                        &writer.database, &error),
        "open", error);
}

void close_writer(Writer& writer) {
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  check(quorvel_database_close_v1(writer.database, &error), "database close", error);
  check(quorvel_database_release_v1(writer.database, &error), "database release", error);
  check(quorvel_remote_close_v1(writer.remote, &error), "remote close", error);
  check(quorvel_remote_release_v1(writer.remote, &error), "remote release", error);
}

std::atomic<std::uint64_t> busy_retries{0};

// Runs one statement; a database_busy refusal (an automatic step holds the
// session for a rebase) is retried after 5 ms, as a host does.
void execute(std::uint64_t database, const std::string& sql) {
  for (;;) {
    QuorvelErrorV1 error;
    quorvel_error_init_v1(&error);
    QuorvelExecuteResultV1 result;
    const std::uint32_t code =
        quorvel_database_execute_v1(database, sql.data(), sql.size(), nullptr, &result, sizeof result, &error);
    if (code != 0 && text(error.code) == "database_busy") {
      (void)quorvel_error_release_v1(&error);
      busy_retries.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    check(code, "execute", error);
    return;
  }
}

// The writer's rows at its fixed rate until `stop`.
void write_rows(Writer& writer, std::uint64_t rows_per_second, const std::atomic<bool>& stop) {
  const std::string table = "w" + std::to_string(writer.index);
  execute(writer.database, "CREATE TABLE IF NOT EXISTS " + table + " (seq INTEGER)");
  {
    const std::lock_guard lock(writer.mutex);
    writer.committed.push_back(Clock::now());
  }
  const auto period = std::chrono::microseconds(1'000'000 / std::max<std::uint64_t>(rows_per_second, 1));
  auto next = Clock::now();
  for (std::uint64_t seq = 0; !stop.load(); ++seq) {
    next += period;
    std::this_thread::sleep_until(next);
    execute(writer.database, "INSERT INTO " + table + " VALUES (" + std::to_string(seq) + ")");
    const std::lock_guard lock(writer.mutex);
    writer.committed.push_back(Clock::now());
  }
}

// One reading of the status: marks the rows found published, resolves a conflict.
void monitor_once(Writer& writer) {
  std::size_t acknowledged = 0;
  {
    const std::lock_guard lock(writer.mutex);
    acknowledged = writer.committed.size();
  }
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  QuorvelDatabaseStatusV1 status;
  check(quorvel_database_status_v1(writer.database, &status, sizeof status, &error), "status", error);
  const Clock::time_point now = Clock::now();
  // Commits acknowledged before the reading and no longer pending are published
  // (a commit after the first read only makes this smaller).
  const std::size_t published =
      status.pending_commit_count >= acknowledged ? 0 : acknowledged - status.pending_commit_count;
  if (published > writer.published) {
    const std::lock_guard lock(writer.mutex);
    for (std::size_t row = writer.published; row < published; ++row)
      writer.waits.push_back(seconds(now - writer.committed[row]));
    writer.published = published;
  }
  if (status.sync_state == QUORVEL_SYNC_STATE_FAILED_V1) ++writer.failed_states;
  if (status.sync_state != QUORVEL_SYNC_STATE_CONFLICT_V1) return;
  QuorvelConflictResolutionV1 resolution;
  const Clock::time_point begun = Clock::now();
  if (quorvel_database_resolve_conflict_v1(writer.database, &resolution, sizeof resolution, &error) != 0) {
    if (writer.resolution_failures++ < 3 || std::getenv("QV_LIVENESS_VERBOSE") != nullptr) {
      std::fprintf(stderr, "writer %d: resolution failed: %s: %s\n", writer.index, text(error.code).c_str(),
                   text(error.message).c_str());
    }
    (void)quorvel_error_release_v1(&error);
    return;
  }
  writer.resolution_seconds += seconds(Clock::now() - begun);
  ++writer.resolutions;
  (void)quorvel_conflict_resolution_release_v1(&resolution);
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()) + 0.999999);
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void BM_FourWritersAutomaticSync(benchmark::State& state) {
  const std::uint64_t run_seconds = env_number("QV_LIVENESS_SECONDS", 60);
  const std::uint64_t rate = env_number("QV_LIVENESS_ROWS_PER_SECOND", 5);
  const char* base = std::getenv("QV_BENCH_DIR");
  for (auto _ : state) {
    const std::filesystem::path root = std::filesystem::path(base != nullptr ? base : "/tmp") /
                                       ("quorvel-liveness-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    const std::string bucket = (root / "bucket").string();

    std::vector<Writer> writers(kWriters);
    for (int i = 0; i < kWriters; ++i) {
      writers[i].index = i;
      open_writer(writers[i], root.string(), bucket, static_cast<std::uint64_t>(state.range(0)));
    }
    std::atomic<bool> stop_writing{false};
    std::atomic<bool> stop_monitoring{false};
    std::vector<std::thread> threads;
    const Clock::time_point start = Clock::now();
    for (Writer& writer : writers) {
      threads.emplace_back([&writer, rate, &stop_writing] { write_rows(writer, rate, stop_writing); });
      threads.emplace_back([&writer, &stop_monitoring] {
        while (!stop_monitoring.load()) {
          monitor_once(writer);
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(run_seconds));
    stop_writing.store(true);
    stop_monitoring.store(true);
    for (std::thread& thread : threads) thread.join();
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(seconds(end - start));

    std::vector<double> all;
    double lowest = 1e300, highest = 0, worst_p95 = 0;
    std::uint64_t conflicts = 0, resolutions = 0, unpublished = 0, failures = 0, failed_states = 0;
    double resolution_seconds = 0;
    for (Writer& writer : writers) {
      std::vector<double> waits = writer.waits;
      for (std::size_t row = writer.published; row < writer.committed.size(); ++row) {
        waits.push_back(seconds(end - writer.committed[row]));
        ++unpublished;
      }
      const double per_minute =
          static_cast<double>(writer.publications.load()) * 60.0 / seconds(end - start);
      lowest = std::min(lowest, per_minute);
      highest = std::max(highest, per_minute);
      worst_p95 = std::max(worst_p95, percentile(waits, 0.95));
      all.insert(all.end(), waits.begin(), waits.end());
      conflicts += writer.conflicts.load();
      resolutions += writer.resolutions;
      resolution_seconds += writer.resolution_seconds;
      failures += writer.resolution_failures;
      failed_states += writer.failed_states;
      std::fprintf(stderr,
                   "debounce %lld ms, writer %d: %zu rows, %llu publications, %llu conflicts, %llu resolutions (%.2f s mean), "
                   "p95 wait %.2f s, max wait %.2f s\n",
                   static_cast<long long>(state.range(0)), writer.index, writer.committed.size(),
                   static_cast<unsigned long long>(writer.publications.load()),
                   static_cast<unsigned long long>(writer.conflicts.load()),
                   static_cast<unsigned long long>(writer.resolutions),
                   writer.resolutions == 0 ? 0.0 : writer.resolution_seconds / writer.resolutions,
                   percentile(waits, 0.95), percentile(waits, 1.0));
    }
    for (Writer& writer : writers) close_writer(writer);
    std::filesystem::remove_all(root);

    state.counters["pubs_per_writer_min_lowest"] = lowest;
    state.counters["pubs_per_writer_min_highest"] = highest;
    state.counters["wait_p50_s"] = percentile(all, 0.50);
    state.counters["wait_p95_s"] = percentile(all, 0.95);
    state.counters["wait_max_s"] = percentile(all, 1.0);
    state.counters["worst_writer_p95_s"] = worst_p95;
    state.counters["conflicts"] = static_cast<double>(conflicts);
    state.counters["resolutions"] = static_cast<double>(resolutions);
    state.counters["resolution_mean_s"] = resolutions == 0 ? 0 : resolution_seconds / resolutions;
    state.counters["resolution_failures"] = static_cast<double>(failures);
    state.counters["failed_readings"] = static_cast<double>(failed_states);
    state.counters["unpublished"] = static_cast<double>(unpublished);
    state.counters["busy_retries"] = static_cast<double>(busy_retries.exchange(0));
  }
}
// The argument is the policy's outbound debounce in milliseconds: 0 keeps the
// default policy (30 ms); 1000 is a host's policy that batches a second of
// commits into each publication.
BENCHMARK(BM_FourWritersAutomaticSync)
    ->Arg(0)
    ->Arg(1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

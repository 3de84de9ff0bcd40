// Automatic-sync latencies under the default sync policy (debounce 30 ms, active
// pull 200 ms, idle pull 1000 ms), in real time, through the public Runtime ABI and
// libquorvel.so, on a filesystem bucket under $QV_BENCH_DIR (or /tmp). Two bound
// sessions, A and B, on directories of their own, each through an exchange of its
// own over the one bucket, as two processes would be.
//
// Each session has a driver thread that behaves as the application's automatic-sync
// driver does: it sleeps for the delay the last drive call returned (or until it is
// woken), then calls the drive export with the whole milliseconds passed since its
// previous call returned, carrying the remainder forward. A's driver is woken after
// every statement, as the SDK wakes it; B's never is (B writes nothing).
//
// Before each sample a random pause of 0 to 1200 ms, a whole cycle of the default
// policy after a step that moved something (the active pull at 200 ms, then the idle
// pull 1000 ms later), so that samples meet the drivers in every phase.
// - BM_CommitToPublished: one INSERT on A; the time from the statement's return to
//   the return of the drive call that published it.
// - BM_PullLatency: one INSERT on A, published by A's driver; the time from the
//   return of A's publishing drive call to the return of B's drive call that pulled
//   that revision (B's driver then reads the row, to make sure it is visible; not
//   timed).
//
// One iteration is one sample (manual time). The counters give the median, the 99th
// percentile (nearest rank), the mean and the maximum in milliseconds, and the median
// duration of the drive call that ended a sample (step_p50_ms).
// QV_AUTO_SYNC_BENCH_SAMPLES sets the sample count of both (default 60 and 40).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvel/runtime_abi.h"

namespace {

using Clock = std::chrono::steady_clock;

void check(std::uint32_t code, const char* what, const ErrorV1* error = nullptr) {
  if (code == 0) return;
  std::string message;
  if (error != nullptr && error->message.length != 0) {
    message.assign(reinterpret_cast<const char*>(error->message.data), error->message.length);
  }
  std::fprintf(stderr, "%s failed with code %u: %s\n", what, code, message.c_str());
  std::exit(1);
}

const std::uint8_t* bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

void release(const RuntimeBuffer& buffer) {
  if (buffer.token != 0) check(quorvel_runtime_buffer_release_v1(buffer.token, nullptr), "buffer release");
}

std::uint64_t samples(std::uint64_t fallback) {
  const char* text = std::getenv("QV_AUTO_SYNC_BENCH_SAMPLES");
  return text != nullptr ? std::max<std::uint64_t>(1, std::strtoull(text, nullptr, 10)) : fallback;
}

double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// The value at quantile `q` by nearest rank.
double rank(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::min(values.size(), std::max<std::size_t>(index, 1)) - 1];
}

// The latency counters, and the median duration of the drive call that ended each
// sample (the step's own share of the latency; the rest is the driver's wait).
void report(benchmark::State& state, const std::vector<double>& values, const std::vector<double>& steps) {
  double sum = 0;
  for (double value : values) sum += value;
  state.counters["p50_ms"] = rank(values, 0.50);
  state.counters["p99_ms"] = rank(values, 0.99);
  state.counters["mean_ms"] = sum / static_cast<double>(values.size());
  state.counters["max_ms"] = rank(values, 1.0);
  state.counters["step_p50_ms"] = rank(steps, 0.50);
  state.counters["samples"] = static_cast<double>(values.size());
}

// A scratch directory under $QV_BENCH_DIR (or /tmp), removed at the end.
struct ScratchDir {
  ScratchDir() {
    const char* base = std::getenv("QV_BENCH_DIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/qv-auto-sync-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::exit(1);
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A bound session on its own directory and exchange over the bucket.
struct BoundSession {
  BoundSession(const std::string& root, const std::string& bucket_root, const std::string& client) {
    ExchangeOptionsV1 exchange_options;
    quorvel_runtime_exchange_options_init_v1(&exchange_options);
    check(quorvel_runtime_exchange_open_filesystem_v1(&exchange_options, bytes(bucket_root), bucket_root.size(),
                                                      &exchange, nullptr),
          "exchange open");
    OpenOptionsV1 open;
    quorvel_runtime_open_options_init_v1(&open);
    open.root = bytes(root);
    open.root_len = root.size();
    open.client_id = bytes(client);
    open.client_id_len = client.size();
    AttachmentOptionsV1 attachment;
    quorvel_runtime_attachment_options_init_v1(&attachment);
    SparseOptionsV1 sparse;
    quorvel_runtime_sparse_options_init_v1(&sparse);
    ErrorV1 error;
    check(quorvel_runtime_session_open_sparse_v1(&open, &attachment, &sparse, exchange, &session, &error),
          "sparse open", &error);
  }
  ~BoundSession() {
    quorvel_runtime_session_close_v1(session, nullptr);
    quorvel_runtime_session_release_v1(session, nullptr);
    quorvel_runtime_exchange_close_v1(exchange, nullptr);
    quorvel_runtime_exchange_release_v1(exchange, nullptr);
  }
  BoundSession(const BoundSession&) = delete;
  BoundSession& operator=(const BoundSession&) = delete;

  void execute(std::string_view sql) const {
    RuntimeBuffer rows{};
    ErrorV1 error;
    check(quorvel_runtime_session_execute_v1(session, bytes(sql), sql.size(), nullptr, 0, &rows, &error), "execute",
          &error);
    release(rows);
  }

  // The largest key A inserted, as B's rows show it: the query's one value ends the
  // "TRR2" rows as an integer tag "I" and 8 big-endian bytes.
  std::int64_t max_key() const {
    const std::string_view sql = "SELECT coalesce(max(k), 0) FROM t";
    RuntimeBuffer rows{};
    ErrorV1 error;
    check(quorvel_runtime_session_execute_v1(session, bytes(sql), sql.size(), nullptr, 0, &rows, &error), "query",
          &error);
    std::int64_t value = 0;
    if (rows.length >= 9 && rows.data[rows.length - 9] == 'I') {
      for (std::uint64_t i = rows.length - 8; i < rows.length; ++i) value = (value << 8) | rows.data[i];
    }
    release(rows);
    return value;
  }

  std::uint64_t exchange = 0;
  std::uint64_t session = 0;
};

// What one drive call reported, and when it returned.
struct Observation {
  Clock::time_point started;
  Clock::time_point returned;
  std::uint64_t published_steps = 0;
  std::uint64_t pulled_steps = 0;
  std::uint32_t last_outcome = 0;
  std::string revision;  // the step's revision as raw bytes, empty when absent
  std::int64_t max_key = -1;  // read after a pull, when the driver watches the rows
};

// The application's automatic-sync driver for one session, on its own thread.
class Driver {
 public:
  Driver(const BoundSession& session, bool read_after_pull)
      : session_(session), read_after_pull_(read_after_pull), thread_([this] { run(); }) {}
  ~Driver() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_cv_.notify_all();
    thread_.join();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void wake() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_ = true;
    }
    wake_cv_.notify_all();
  }

  Observation latest() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latest_;
  }

  // Waits for the first call after `after` whose observation satisfies `done`.
  Observation wait_for(std::uint64_t after, const std::function<bool(const Observation&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool seen = seen_cv_.wait_for(lock, std::chrono::seconds(60), [&] { return calls_ > after && done(latest_); });
    if (!seen) {
      std::fprintf(stderr, "automatic sync made no progress in 60 seconds\n");
      std::exit(1);
    }
    return latest_;
  }

  std::uint64_t calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void run() {
    Clock::time_point base = Clock::now();
    bool has_delay = true;
    std::uint64_t delay_ms = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        auto woken = [&] { return stop_ || wake_; };
        if (has_delay) {
          wake_cv_.wait_for(lock, std::chrono::milliseconds(delay_ms), woken);
        } else {
          wake_cv_.wait(lock, woken);
        }
        if (stop_) return;
        wake_ = false;
      }
      const Clock::time_point started = Clock::now();
      const Clock::duration elapsed = started - base;
      const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
      AutoSyncStatusV1 status;
      quorvel_runtime_auto_sync_status_init_v1(&status);
      ErrorV1 error;
      check(quorvel_runtime_session_drive_auto_sync_v1(session_.session, static_cast<std::uint64_t>(whole.count()),
                                                       &status, sizeof status, &error),
            "drive", &error);
      Observation seen;
      seen.started = started;
      seen.returned = Clock::now();
      base = seen.returned - (elapsed - whole);
      for (const RuntimeBuffer* buffer : {&status.last_error_message, &status.conflict_reason, &status.pull_details})
        release(*buffer);
      if (status.last_outcome == QUORVEL_AUTO_SYNC_OUTCOME_FAILED_V1 ||
          status.last_outcome == QUORVEL_AUTO_SYNC_OUTCOME_CONFLICT_V1) {
        std::fprintf(stderr, "automatic sync failed or met a conflict (outcome %u)\n", status.last_outcome);
        std::exit(1);
      }
      seen.published_steps = status.published_steps;
      seen.pulled_steps = status.pulled_steps;
      seen.last_outcome = status.last_outcome;
      if (status.has_attempt_revision != 0) {
        seen.revision.assign(reinterpret_cast<const char*>(status.attempt_revision), sizeof status.attempt_revision);
      }
      if (read_after_pull_ && seen.pulled_steps != latest().pulled_steps) seen.max_key = session_.max_key();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (seen.max_key < 0) seen.max_key = latest_.max_key;
        latest_ = seen;
        ++calls_;
      }
      seen_cv_.notify_all();
      has_delay = status.next_step_scheduled != 0;
      delay_ms = status.next_delay_ms;
    }
  }

  const BoundSession& session_;
  const bool read_after_pull_;
  std::mutex mutex_;
  std::condition_variable wake_cv_;
  std::condition_variable seen_cv_;
  bool stop_ = false;          // guarded by mutex_
  bool wake_ = false;          // guarded by mutex_
  Observation latest_;         // guarded by mutex_
  std::uint64_t calls_ = 0;    // guarded by mutex_
  std::thread thread_;
};

// A's table, published before the first sample.
void publish_table(const BoundSession& a, Driver& driver) {
  const std::uint64_t calls = driver.calls();
  a.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  driver.wake();
  driver.wait_for(calls, [](const Observation& seen) { return seen.published_steps > 0; });
}

// One INSERT of key `key` on A; the observation of the drive call that published it.
Observation commit(const BoundSession& a, Driver& driver, std::int64_t key, Clock::time_point* committed) {
  const Observation before = driver.latest();
  const std::uint64_t calls = driver.calls();
  a.execute("INSERT INTO t (k, v) VALUES (" + std::to_string(key) + ", 'row')");
  *committed = Clock::now();
  driver.wake();
  return driver.wait_for(
      calls, [&](const Observation& seen) { return seen.published_steps > before.published_steps; });
}

void BM_CommitToPublished(benchmark::State& state) {
  ScratchDir dir;
  const std::string bucket = dir.path + "/bucket";
  BoundSession a(dir.path + "/a", bucket, "bench-a");
  Driver driver(a, false);
  publish_table(a, driver);
  std::mt19937_64 random(20261217);
  std::vector<double> values;
  std::vector<double> steps;
  std::int64_t key = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1201));
    Clock::time_point committed;
    const Observation published = commit(a, driver, ++key, &committed);
    const double latency = ms(published.returned - committed);
    values.push_back(latency);
    steps.push_back(ms(published.returned - published.started));
    state.SetIterationTime(latency / 1000.0);
  }
  report(state, values, steps);
}

void BM_PullLatency(benchmark::State& state) {
  ScratchDir dir;
  const std::string bucket = dir.path + "/bucket";
  BoundSession a(dir.path + "/a", bucket, "bench-a");
  BoundSession b(dir.path + "/b", bucket, "bench-b");
  Driver a_driver(a, false);
  Driver b_driver(b, true);
  publish_table(a, a_driver);
  std::mt19937_64 random(20261218);
  std::vector<double> values;
  std::vector<double> steps;
  std::int64_t key = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1201));
    const std::uint64_t b_calls = b_driver.calls();
    Clock::time_point committed;
    const Observation published = commit(a, a_driver, ++key, &committed);
    const Observation pulled = b_driver.wait_for(b_calls, [&](const Observation& seen) {
      return seen.last_outcome == QUORVEL_AUTO_SYNC_OUTCOME_PULLED_V1 && seen.revision == published.revision;
    });
    if (pulled.max_key != key) {
      std::fprintf(stderr, "B pulled revision without row %lld (max %lld)\n", static_cast<long long>(key),
                   static_cast<long long>(pulled.max_key));
      std::exit(1);
    }
    const double latency = ms(pulled.returned - published.returned);
    values.push_back(latency);
    steps.push_back(ms(pulled.returned - pulled.started));
    state.SetIterationTime(latency / 1000.0);
  }
  report(state, values, steps);
}

BENCHMARK(BM_CommitToPublished)->Iterations(samples(60))->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PullLatency)->Iterations(samples(40))->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

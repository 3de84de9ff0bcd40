// Cold reads of a sparse session: an exact-revision sparse session opened on an
// empty local directory reads a published database of one-page rows from a
// filesystem bucket whose every read waits a fixed latency (0, 2 or 10 ms), the way
// a remote object store answers.
//
//   BM_SparsePointLookup/<latency ms>   one row by primary key in a fresh session: the
//       time to its first row; counters: pages_fetched (piece gets), pages_touched
//       (pages resident locally afterwards: without prefetch, the pages SQLite read
//       that the branch lacked), object_gets (every object get of the query: pieces,
//       and the pinned revision's manifest read at the first missing page),
//       second_fetches (piece gets of the same query run again), second_refetches
//       (those of a piece the session had fetched already) and second_ms;
//   BM_SparseFullScan/<latency ms>      a whole-table scan in a fresh session, with the
//       same counters and the bytes of the database per second;
//   BM_LocalFullScan                    the same scan of the same database held fully
//       local (the publishing writer's own directory);
//   BM_SparsePrefetch*                  the two sparse ones in a session opened with the
//       default prefetch options, with the runtime's demand and speculative reads.
//   BM_ColdScanVsLocal                  the target case: the cold full scan without
//       prefetch (0 ms per get) and the same scan of the fully local database, in
//       turns, three rounds in one run; ratio = the median of the rounds' ratios of
//       the sparse scan's throughput to the local one's (target at least 0.3);
//   BM_PrefetchSecondScan/<latency ms>  the target case of prefetch: a cold full scan
//       with the default prefetch options, then the same scan again in that session;
//       counts the piece gets of each scan and the second scan's gets of a piece the
//       first one already fetched (target 0; the local budget holds the database).
//
// Every case reports peak_rss_mib: the process's peak resident memory during the
// case (the peak is reset before it, /proc/self/clear_refs).
//
// The published remote (QV_SPARSE_BENCH_PAGES pages, default 16,384 = 1 GiB) is
// built once and kept on disk under QV_SPARSE_BENCH_CACHE (default: a directory
// beside this binary), so later runs start at once; QV_SPARSE_BENCH_PAGES=1024 gives a
// quick run. Full scans at 10 ms (16,384 serial gets: minutes) run only with
// QV_SPARSE_BENCH_SLOW_SCAN=1.
//
// Single-threaded apart from what the library starts itself. Failures abort the
// benchmark with a message: a figure from a failed setup means nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "exchange_abi/exchange_handles.h"
#include "platform/env.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/option_records.h"
#include "runtime_abi/registered_exchange.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/remote_bucket_wrappers.h"
#include "values/domain.h"
#include "values/sql_codec.h"

#ifndef QV_SPARSE_BENCH_DEFAULT_CACHE
#define QV_SPARSE_BENCH_DEFAULT_CACHE "sparse_read_bench_cache"
#endif

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kPageBytes = 65536;
// Places in PrefetchStatusV1.values: requests admitted at demand and at speculative
// priority.
constexpr std::size_t kDemandAdmitted = 6;
constexpr std::size_t kSpeculativeAdmitted = 9;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sparse_read_bench: %s\n", what.c_str());
  std::abort();
}

std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

std::uint64_t bench_pages() { return env_u64("QV_SPARSE_BENCH_PAGES", 16384); }

// Resets the process's peak resident set (VmHWM) to what it holds now.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process's peak resident set in MiB since the last reset.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Runs one export; aborts with its message on failure.
template <class Call>
void must(const char* what, Call&& call) {
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  if (call(&error) == 0) return;
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.length);
  die(std::string(what) + " failed: " + message);
}

// Every read of the target waits `latency` first; piece gets are counted.
class LatencyBucket final : public testing::ForwardingBucket {
 public:
  LatencyBucket(std::shared_ptr<storage::BucketStorageAdapter> target, std::chrono::milliseconds latency)
      : ForwardingBucket(std::move(target)), latency_(latency) {}

  base::Result<base::Bytes> get(const values::BucketKey& key) override {
    wait();
    gets_.fetch_add(1, std::memory_order_relaxed);
    if (key.str().starts_with("pieces/")) {
      piece_gets_.fetch_add(1, std::memory_order_relaxed);
      std::lock_guard lock(fetched_mutex_);
      if (!fetched_.insert(key.str()).second) repeat_piece_gets_.fetch_add(1, std::memory_order_relaxed);
    }
    return ForwardingBucket::get(key);
  }
  base::Result<base::Bytes> head_get() override {
    wait();
    return ForwardingBucket::head_get();
  }
  base::Result<base::Bytes> floor_get() override {
    wait();
    return ForwardingBucket::floor_get();
  }
  base::Result<std::optional<storage::BucketCellPair>> cell_pair() override {
    wait();
    return ForwardingBucket::cell_pair();
  }

  std::uint64_t piece_gets() const { return piece_gets_.load(std::memory_order_relaxed); }
  std::uint64_t gets() const { return gets_.load(std::memory_order_relaxed); }
  // Piece gets of a piece this bucket had already answered once.
  std::uint64_t repeat_piece_gets() const { return repeat_piece_gets_.load(std::memory_order_relaxed); }

 private:
  void wait() const {
    if (latency_.count() > 0) std::this_thread::sleep_for(latency_);
  }
  const std::chrono::milliseconds latency_;
  std::atomic<std::uint64_t> piece_gets_{0};
  std::atomic<std::uint64_t> gets_{0};
  std::atomic<std::uint64_t> repeat_piece_gets_{0};
  std::mutex fetched_mutex_;
  std::set<std::string> fetched_;  // guarded by fetched_mutex_
};

// OpenOptionsV1 over `root` with a local budget that holds the whole database, so a
// cold scan keeps every page it fetched.
struct OpenRecord {
  explicit OpenRecord(const fs::path& root) : root_text(root.string()) {
    quorvel_runtime_open_options_init_v1(&record);
    record.root = reinterpret_cast<const std::uint8_t*>(root_text.data());
    record.root_len = root_text.size();
    record.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
    record.client_id_len = client.size();
    record.local_budget_bytes = 4ull << 30;
  }
  std::string root_text;
  std::string client = "sparse-bench";
  OpenOptionsV1 record{};
};

void close_session(std::uint64_t session) {
  must("session close", [&](ErrorV1* e) { return quorvel_runtime_session_close_v1(session, e); });
  must("session release", [&](ErrorV1* e) { return quorvel_runtime_session_release_v1(session, e); });
}

void close_exchange(std::uint64_t exchange) {
  must("exchange close", [&](ErrorV1* e) { return quorvel_runtime_exchange_close_v1(exchange, e); });
  must("exchange release", [&](ErrorV1* e) { return quorvel_runtime_exchange_release_v1(exchange, e); });
}

// Runs `sql` and returns the rows it answered.
values::SqlRows execute(std::uint64_t session, std::string_view sql) {
  RuntimeBuffer rows{0, nullptr, 0};
  must("execute", [&](ErrorV1* e) {
    return quorvel_runtime_session_execute_v1(session, reinterpret_cast<const std::uint8_t*>(sql.data()),
                                              sql.size(), nullptr, 0, &rows, e);
  });
  values::SqlRows decoded;
  if (rows.token != 0) {
    auto read = values::decode_sql_rows(base::ByteView(rows.data, rows.length));
    if (!read) die("undecodable rows: " + read.error().message);
    decoded = std::move(*read);
    must("buffer release", [&](ErrorV1* e) { return quorvel_runtime_buffer_release_v1(rows.token, e); });
  }
  return decoded;
}

// The first value of the first row, which must be an integer.
std::int64_t first_integer(const values::SqlRows& rows, std::string_view sql) {
  if (rows.rows.empty() || rows.rows[0].empty()) die("no row from: " + std::string(sql));
  const auto* value = std::get_if<std::int64_t>(&rows.rows[0][0].value);
  if (value == nullptr) die("no integer from: " + std::string(sql));
  return *value;
}

BranchStatusV1 branch_status(std::uint64_t session) {
  BranchStatusV1 status;
  quorvel_runtime_branch_status_init_v1(&status);
  must("branch status", [&](ErrorV1* e) {
    return quorvel_runtime_session_branch_status_v1(session, &status, sizeof status, e);
  });
  return status;
}

// An exchange over the bucket at `root`, every read of it delayed by `bucket`.
std::uint64_t open_exchange(const fs::path& root, std::shared_ptr<storage::BucketStorageAdapter> bucket) {
  ExchangeOptionsV1 record;
  quorvel_runtime_exchange_options_init_v1(&record);
  auto options = runtime_abi::validate_exchange_options_record(&record);
  if (!options) die("exchange options: " + options.error().message);
  auto handle = exchange_abi::register_open_exchange(
      runtime_abi::BucketNamespace::filesystem(fs::canonical(root).string()), std::move(bucket), *options);
  if (!handle) die("exchange open: " + handle.error().message);
  return *handle;
}

std::shared_ptr<storage::BucketStorageAdapter> filesystem_bucket(const fs::path& root) {
  auto store = storage::filesystem_bucket_open(root.string());
  if (!store) die("bucket open: " + store.error().message);
  return std::shared_ptr<storage::BucketStorageAdapter>(std::move(*store));
}

// The published database: the bucket, the writer's fully local directory and the
// revision it published.
struct Published {
  fs::path bucket;
  fs::path local;
  values::Digest revision;
  std::uint64_t rows = 0;
};

fs::path cache_root() {
  const char* text = std::getenv("QV_SPARSE_BENCH_CACHE");
  return text != nullptr ? fs::path(text) : fs::path(QV_SPARSE_BENCH_DEFAULT_CACHE);
}

// Publishes a database of about `pages` pages (one random 60,000-byte row per page)
// into a new bucket under `dir`; the revision file, written last, marks it complete.
void build_published(const fs::path& dir, std::uint64_t pages) {
  fs::remove_all(dir);
  fs::create_directories(dir / "bucket");
  std::fprintf(stderr, "sparse_read_bench: publishing %llu pages into %s (once)\n",
               static_cast<unsigned long long>(pages), dir.c_str());
  OpenRecord open(dir / "local");
  std::uint64_t writer = 0;
  must("writer open", [&](ErrorV1* e) { return quorvel_runtime_session_open_v1(&open.record, &writer, e); });
  execute(writer, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
  // The table's interior pages and the schema page take a few of the pages.
  const std::uint64_t rows = pages > 16 ? pages - 8 : pages;
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t batch = std::min<std::uint64_t>(512, rows - done);
    execute(writer, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " +
                        std::to_string(batch) + ") INSERT INTO t (v) SELECT hex(randomblob(30000)) FROM n");
    done += batch;
  }
  const std::uint64_t exchange = open_exchange(dir / "bucket", filesystem_bucket(dir / "bucket"));
  std::uint64_t prepared = 0;
  must("prepare sync", [&](ErrorV1* e) {
    return quorvel_runtime_session_prepare_sync_v1(writer, QUORVEL_SYNC_LIMIT_NONE_V1, &prepared, e);
  });
  SyncOutcomeV1 outcome;
  quorvel_runtime_sync_outcome_init_v1(&outcome);
  must("exchange execute", [&](ErrorV1* e) {
    return quorvel_runtime_exchange_execute_v1(exchange, prepared, &outcome, sizeof outcome, e);
  });
  if (outcome.kind != QUORVEL_SYNC_OUTCOME_PUBLISHED_V1) die("the writer's sync did not publish");
  std::uint32_t applied = 0;
  must("apply sync", [&](ErrorV1* e) {
    return quorvel_runtime_session_apply_sync_v1(writer, outcome.outcome_token, &applied, e);
  });
  must("outcome release", [&](ErrorV1* e) { return quorvel_runtime_outcome_release_v1(outcome.outcome_token, e); });
  must("prepared release", [&](ErrorV1* e) { return quorvel_runtime_prepared_release_v1(prepared, e); });
  close_session(writer);
  close_exchange(exchange);
  values::DigestRaw raw;
  std::memcpy(raw.data(), outcome.published_revision, raw.size());
  std::ofstream(dir / "revision") << values::digest_from_raw(raw).str() << ' ' << rows << '\n';
}

const Published& published() {
  static const Published cached = [] {
    const std::uint64_t pages = bench_pages();
    const fs::path dir = cache_root() / ("pages-" + std::to_string(pages));
    if (!fs::exists(dir / "revision")) build_published(dir, pages);
    std::ifstream in(dir / "revision");
    std::string text;
    std::uint64_t rows = 0;
    in >> text >> rows;
    auto revision = values::parse_digest_str(text);
    if (!revision) die("damaged cache marker " + (dir / "revision").string() + ": remove the directory");
    return Published{dir / "bucket", dir / "local", *revision, rows};
  }();
  return cached;
}

// A fresh exact-revision sparse session on an empty directory, over an exchange
// whose reads wait `latency`.
class ColdSession {
 public:
  ColdSession(std::chrono::milliseconds latency, bool prefetch)
      : dir_(fs::temp_directory_path() / ("qv-sparse-bench-" + std::to_string(::getpid()))) {
    const Published& source = published();
    fs::remove_all(dir_);
    bucket_ = std::make_shared<LatencyBucket>(filesystem_bucket(source.bucket), latency);
    exchange_ = open_exchange(source.bucket, bucket_);
    OpenRecord open(dir_);
    AttachmentOptionsV1 attachment;
    quorvel_runtime_attachment_options_init_v1(&attachment);
    SparseOptionsV1 sparse;
    quorvel_runtime_sparse_options_init_v1(&sparse);
    sparse.flags = 1;
    const values::DigestRaw raw = values::digest_to_raw(source.revision);
    std::memcpy(sparse.revision, raw.data(), raw.size());
    PrefetchOptionsV1 prefetch_options;
    quorvel_runtime_prefetch_options_init_v1(&prefetch_options);
    must("sparse open", [&](ErrorV1* e) {
      return prefetch ? quorvel_runtime_session_open_sparse_prefetch_v1(&open.record, &attachment, &sparse,
                                                                         &prefetch_options, exchange_, &session_, e)
                      : quorvel_runtime_session_open_sparse_v1(&open.record, &attachment, &sparse, exchange_,
                                                               &session_, e);
    });
  }
  ~ColdSession() {
    close_session(session_);
    close_exchange(exchange_);
    fs::remove_all(dir_);
  }
  ColdSession(const ColdSession&) = delete;
  ColdSession& operator=(const ColdSession&) = delete;

  std::uint64_t session() const { return session_; }
  std::uint64_t piece_gets() const { return bucket_->piece_gets(); }
  std::uint64_t gets() const { return bucket_->gets(); }
  std::uint64_t repeat_piece_gets() const { return bucket_->repeat_piece_gets(); }
  std::uint64_t resident_pages() const { return branch_status(session_).resident_piece_bytes / kPageBytes; }
  // The prefetch runtime's counters (all zero without prefetch).
  PrefetchStatusV1 prefetch_status() const {
    PrefetchStatusV1 status;
    quorvel_runtime_prefetch_status_init_v1(&status);
    must("prefetch status", [&](ErrorV1* e) {
      return quorvel_runtime_session_prefetch_status_v1(session_, &status, sizeof status, e);
    });
    return status;
  }

 private:
  fs::path dir_;
  std::shared_ptr<LatencyBucket> bucket_;
  std::uint64_t exchange_ = 0;
  std::uint64_t session_ = 0;
};

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Runs `sql` cold in a fresh session per iteration, then once more in the same
// session; the first run is the measured time.
void run_cold(benchmark::State& state, const std::string& sql, std::int64_t expected, bool scan, bool prefetch) {
  const std::chrono::milliseconds latency(state.range(0));
  double fetched = 0, object_gets = 0, touched = 0, second_fetches = 0, second_seconds = 0;
  double demand = 0, speculative = 0, second_refetches = 0;
  reset_peak_rss();
  for (auto _ : state) {
    ColdSession session(latency, prefetch);
    const std::uint64_t before = session.piece_gets();
    const std::uint64_t gets_before = session.gets();
    const auto start = Clock::now();
    if (first_integer(execute(session.session(), sql), sql) != expected) die("wrong answer from: " + sql);
    state.SetIterationTime(seconds(start));
    fetched += static_cast<double>(session.piece_gets() - before);
    object_gets += static_cast<double>(session.gets() - gets_before);
    touched += static_cast<double>(session.resident_pages());
    if (prefetch) {
      const PrefetchStatusV1 status = session.prefetch_status();
      demand += static_cast<double>(status.values[kDemandAdmitted]);
      speculative += static_cast<double>(status.values[kSpeculativeAdmitted]);
    }
    const std::uint64_t warm = session.piece_gets();
    const std::uint64_t repeats = session.repeat_piece_gets();
    const auto again = Clock::now();
    execute(session.session(), sql);
    second_seconds += seconds(again);
    second_fetches += static_cast<double>(session.piece_gets() - warm);
    second_refetches += static_cast<double>(session.repeat_piece_gets() - repeats);
  }
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["pages_fetched"] = benchmark::Counter(fetched, avg);
  state.counters["pages_touched"] = benchmark::Counter(touched, avg);
  state.counters["object_gets"] = benchmark::Counter(object_gets, avg);
  state.counters["second_fetches"] = benchmark::Counter(second_fetches, avg);
  state.counters["second_ms"] = benchmark::Counter(second_seconds * 1000, avg);
  state.counters["second_refetches"] = benchmark::Counter(second_refetches, avg);
  state.counters["peak_rss_mib"] = peak_rss_mib();
  if (prefetch) {
    state.counters["demand_reads"] = benchmark::Counter(demand, avg);
    state.counters["speculative_reads"] = benchmark::Counter(speculative, avg);
  }
  if (scan) state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_pages() * kPageBytes));
}

std::string point_lookup() {
  // One row in the middle of the table: 30,000 random bytes as hexadecimal text.
  return "SELECT length(v) FROM t WHERE k = " + std::to_string(published().rows / 2 + 1);
}

constexpr const char* kScan = "SELECT count(*), sum(length(v)) FROM t";

void BM_SparsePointLookup(benchmark::State& state) { run_cold(state, point_lookup(), 60000, false, false); }
void BM_SparseFullScan(benchmark::State& state) {
  run_cold(state, kScan, static_cast<std::int64_t>(published().rows), true, false);
}
void BM_SparsePrefetchPointLookup(benchmark::State& state) {
  run_cold(state, point_lookup(), 60000, false, true);
}
void BM_SparsePrefetchFullScan(benchmark::State& state) {
  run_cold(state, kScan, static_cast<std::int64_t>(published().rows), true, true);
}

// The fully local database: the publishing writer's own directory.
class LocalSession {
 public:
  LocalSession() : open_(published().local) {
    must("local open", [&](ErrorV1* e) { return quorvel_runtime_session_open_v1(&open_.record, &session_, e); });
  }
  ~LocalSession() { close_session(session_); }
  LocalSession(const LocalSession&) = delete;
  LocalSession& operator=(const LocalSession&) = delete;
  // Seconds of one full scan.
  double scan() {
    const auto start = Clock::now();
    if (first_integer(execute(session_, kScan), kScan) != static_cast<std::int64_t>(published().rows)) {
      die("wrong answer from the local scan");
    }
    return seconds(start);
  }

 private:
  OpenRecord open_;
  std::uint64_t session_ = 0;
};

void BM_LocalFullScan(benchmark::State& state) {
  LocalSession local;
  reset_peak_rss();
  for (auto _ : state) state.SetIterationTime(local.scan());
  state.counters["peak_rss_mib"] = peak_rss_mib();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_pages() * kPageBytes));
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

constexpr double kColdScanTarget = 0.3;
constexpr int kRounds = 3;

// Cold sparse scan without prefetch (no added latency) against the same scan fully
// local, in turns; the figures are medians over the rounds.
void BM_ColdScanVsLocal(benchmark::State& state) {
  const double mib = static_cast<double>(bench_pages() * kPageBytes) / (1 << 20);
  std::vector<double> sparse_seconds, local_seconds, ratios;
  double fetched = 0, sparse_peak = 0, local_peak = 0;
  for (auto _ : state) {
    LocalSession local;
    local.scan();  // the local side's files are read once before the rounds
    for (int round = 0; round < kRounds; ++round) {
      reset_peak_rss();
      const double local_s = local.scan();
      local_peak = std::max(local_peak, peak_rss_mib());
      double sparse_s = 0;
      {
        reset_peak_rss();
        ColdSession session(std::chrono::milliseconds(0), false);
        const auto start = Clock::now();
        if (first_integer(execute(session.session(), kScan), kScan) != static_cast<std::int64_t>(published().rows)) {
          die("wrong answer from the cold scan");
        }
        sparse_s = seconds(start);
        sparse_peak = std::max(sparse_peak, peak_rss_mib());
        fetched = static_cast<double>(session.piece_gets());
      }
      sparse_seconds.push_back(sparse_s);
      local_seconds.push_back(local_s);
      ratios.push_back(local_s / sparse_s);
    }
    state.SetIterationTime(median(sparse_seconds));
  }
  const double ratio = median(ratios);
  state.counters["sparse_mib_s"] = mib / median(sparse_seconds);
  state.counters["local_mib_s"] = mib / median(local_seconds);
  state.counters["ratio"] = ratio;
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["target"] = kColdScanTarget;
  state.counters["met"] = ratio >= kColdScanTarget ? 1 : 0;
  state.counters["pages_fetched"] = fetched;
  state.counters["sparse_peak_rss_mib"] = sparse_peak;
  state.counters["local_peak_rss_mib"] = local_peak;
  state.counters["runs"] = kRounds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_pages() * kPageBytes));
}

// A cold scan with the default prefetch options, then the same scan again: the
// second must fetch no piece the first one fetched.
void BM_PrefetchSecondScan(benchmark::State& state) {
  const std::chrono::milliseconds latency(state.range(0));
  double first_gets = 0, second_gets = 0, refetches = 0, first_ms = 0, second_ms = 0, resident = 0;
  reset_peak_rss();
  for (auto _ : state) {
    ColdSession session(latency, true);
    const auto start = Clock::now();
    if (first_integer(execute(session.session(), kScan), kScan) != static_cast<std::int64_t>(published().rows)) {
      die("wrong answer from the first scan");
    }
    first_ms = seconds(start) * 1000;
    first_gets = static_cast<double>(session.piece_gets());
    resident = static_cast<double>(session.resident_pages());
    const std::uint64_t repeats = session.repeat_piece_gets();
    const auto again = Clock::now();
    if (first_integer(execute(session.session(), kScan), kScan) != static_cast<std::int64_t>(published().rows)) {
      die("wrong answer from the second scan");
    }
    second_ms = seconds(again) * 1000;
    state.SetIterationTime(seconds(again));
    second_gets = static_cast<double>(session.piece_gets()) - first_gets;
    refetches = static_cast<double>(session.repeat_piece_gets() - repeats);
  }
  state.counters["first_piece_gets"] = first_gets;
  state.counters["first_ms"] = first_ms;
  state.counters["resident_after_first"] = resident;
  state.counters["second_piece_gets"] = second_gets;
  state.counters["second_refetches"] = refetches;
  state.counters["second_ms"] = second_ms;
  state.counters["target"] = 0;
  state.counters["met"] = refetches == 0 ? 1 : 0;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void lookup_arguments(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(2)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
}
void scan_arguments(benchmark::internal::Benchmark* b) {
  b->Arg(0)->Arg(2);
  if (env_u64("QV_SPARSE_BENCH_SLOW_SCAN", 0) != 0) b->Arg(10);
  b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// First, so that its peak resident memory is not that of the prefetching cases.
BENCHMARK(BM_ColdScanVsLocal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparsePointLookup)->Apply(lookup_arguments);
BENCHMARK(BM_SparsePrefetchPointLookup)->Apply(lookup_arguments);
BENCHMARK(BM_SparseFullScan)->Apply(scan_arguments);
BENCHMARK(BM_SparsePrefetchFullScan)->Apply(scan_arguments);
BENCHMARK(BM_LocalFullScan)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrefetchSecondScan)->Arg(0)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

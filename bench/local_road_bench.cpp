// The local road beside plain SQLite: each benchmark runs one workload through
// quorvel's Runtime ABI (a session on a directory, WAL profile, statements with
// "TRB1" bindings, rows read from "TRR2" buffers) and through plain SQLite built
// from the same amalgamation with the same flags (page size 65536, WAL,
// synchronous FULL, prepared statements) on the same disk, the sides taking turns
// so that the disk's background load falls on both alike. Each workload with a
// target runs kRuns times (each run interleaving the sides as described at the
// workload) and reports as counters:
//   sqlite_per_s, quorvel_per_s  each side's median throughput over the runs (the
//                                label names the unit)
//   ratio                        the median over the runs of the run's
//                                quorvel/SQLite throughput ratio (1.0 = parity)
//   ratio_min, ratio_max, runs   the spread of the runs' ratios and their number
//   target                       the ratio the local road aims at
// The benchmark's own time is the quorvel side's median measured time. Sizes follow
// $QV_BENCH_SCALE; files go under $QV_BENCH_DIR and are removed after each
// workload. The sessions never synchronise, so every page version stays in the
// local store: the budget is set far above what any workload writes, and the
// commit workloads report the store's growth per commit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "local_road_support.h"

namespace {

using namespace quorvel::bench;

constexpr std::uint64_t kBudget = 64ull << 30;  // 64 GiB: never the limit here
constexpr std::uint64_t kSeed = 20261216;
constexpr int kRuns = 3;  // runs per workload; the ratio is their median

// ---- Reporting ---------------------------------------------------------------

struct SideResult {
  double seconds = 0;
  double operations = 0;
  double per_second() const { return seconds > 0 ? operations / seconds : 0; }
  SideResult& operator+=(const SideResult& other) {
    seconds += other.seconds;
    operations += other.operations;
    return *this;
  }
};

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Both sides of every run of one workload.
struct Runs {
  std::vector<SideResult> sqlite, quorvel;
  void add(const SideResult& s, const SideResult& q) {
    sqlite.push_back(s);
    quorvel.push_back(q);
  }
  std::vector<double> ratios() const {
    std::vector<double> out;
    for (std::size_t i = 0; i < sqlite.size(); ++i) {
      const double plain = sqlite[i].per_second();
      out.push_back(plain > 0 ? quorvel[i].per_second() / plain : 0);
    }
    return out;
  }
  double median_ratio() const { return median_of(ratios()); }
};

// Reports the per-side medians and the median of the runs' ratios; returns that ratio.
double report(benchmark::State& state, const Runs& runs, double target, const char* unit) {
  auto median_field = [](const std::vector<SideResult>& side, auto field) {
    std::vector<double> values;
    for (const SideResult& r : side) values.push_back(field(r));
    return median_of(values);
  };
  auto per_second = [](const SideResult& r) { return r.per_second(); };
  auto seconds = [](const SideResult& r) { return r.seconds; };
  const std::vector<double> ratios = runs.ratios();
  const double ratio = median_of(ratios);
  state.SetIterationTime(median_field(runs.quorvel, seconds));
  state.counters["sqlite_per_s"] = median_field(runs.sqlite, per_second);
  state.counters["quorvel_per_s"] = median_field(runs.quorvel, per_second);
  state.counters["ratio"] = ratio;
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["runs"] = static_cast<double>(ratios.size());
  state.counters["target"] = target;
  state.counters["sqlite_s"] = median_field(runs.sqlite, seconds);
  state.counters["quorvel_s"] = median_field(runs.quorvel, seconds);
  state.SetLabel(unit);
  return ratio;
}

// Runs `body` once as the benchmark's single iteration, turning a BenchError into
// the benchmark's error.
template <class Body>
void run_once(benchmark::State& state, Body body) {
  for (auto _ : state) {
    try {
      body();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
}

// ---- Single-row INSERT transactions -------------------------------------------

constexpr const char* kSmallTable = "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)";
constexpr const char* kSmallInsert = "INSERT INTO t (id, v) VALUES (?, ?)";

// Autocommit INSERTs one after another: every statement is its own durable
// transaction. Each run starts from fresh databases; within a run the two sides
// take turns in rounds, so a change in the disk's background load during the run
// falls on both alike. Latency percentiles and growth come from every commit of
// every run of each side.
void BM_SingleRowCommit(benchmark::State& state) {
  run_once(state, [&] {
    const std::uint64_t commits = scaled(4000, 50);
    const std::uint64_t rounds = std::min<std::uint64_t>(100, commits);
    Payload payload(kSeed);
    std::string value;
    Runs runs;
    Latencies sqlite_latency, quorvel_latency;
    sqlite_latency.reserve(commits * kRuns);
    quorvel_latency.reserve(commits * kRuns);
    std::uint64_t plain_growth = 0, quorvel_growth = 0, outbox_commits = 0;

    for (int run = 0; run < kRuns; ++run) {
      ScratchDir plain_dir("commit_sqlite");
      ScratchDir quorvel_dir("commit_quorvel");
      PlainDb plain(plain_dir.path() / "plain.db");
      QuorvelDb quorvel(quorvel_dir.path() / "root", kBudget);
      plain.exec(kSmallTable);
      quorvel.execute(kSmallTable);
      PlainStatement insert(plain.get(), kSmallInsert);
      Trb1 bindings;
      const std::uint64_t plain_before = plain.bytes_on_disk();
      const std::uint64_t quorvel_before = tree_bytes(quorvel.root());
      const std::uint64_t outbox_before = quorvel.branch_status().pending_transactions;

      SideResult sqlite_side, quorvel_side;
      std::uint64_t plain_id = 0, quorvel_id = 0;
      for (std::uint64_t round = 0; round < rounds; ++round) {
        const std::uint64_t n = commits * (round + 1) / rounds - commits * round / rounds;
        auto start = Clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
          payload.fill(value, 100);
          const auto t0 = Clock::now();
          insert.bind_int(1, static_cast<std::int64_t>(++plain_id));
          insert.bind_blob(2, value);
          insert.run();
          sqlite_latency.add(seconds_since(t0));
        }
        sqlite_side.seconds += seconds_since(start);
        start = Clock::now();
        for (std::uint64_t i = 0; i < n; ++i) {
          payload.fill(value, 100);
          const auto t0 = Clock::now();
          bindings.clear();
          bindings.integer(static_cast<std::int64_t>(++quorvel_id)).blob(value);
          quorvel.execute(kSmallInsert, &bindings);
          quorvel_latency.add(seconds_since(t0));
        }
        quorvel_side.seconds += seconds_since(start);
      }
      sqlite_side.operations = quorvel_side.operations = static_cast<double>(commits);
      runs.add(sqlite_side, quorvel_side);
      plain_growth += plain.bytes_on_disk() - plain_before;
      quorvel_growth += tree_bytes(quorvel.root()) - quorvel_before;
      outbox_commits += quorvel.branch_status().pending_transactions - outbox_before;
    }
    const double per_commit = 1.0 / static_cast<double>(commits * kRuns);

    report(state, runs, 0.5, "commits/s");
    state.counters["sqlite_p50_us"] = sqlite_latency.percentile(50) * 1e6;
    state.counters["sqlite_p99_us"] = sqlite_latency.percentile(99) * 1e6;
    state.counters["quorvel_p50_us"] = quorvel_latency.percentile(50) * 1e6;
    state.counters["quorvel_p99_us"] = quorvel_latency.percentile(99) * 1e6;
    state.counters["sqlite_bytes_per_commit"] = static_cast<double>(plain_growth) * per_commit;
    state.counters["quorvel_store_bytes_per_commit"] = static_cast<double>(quorvel_growth) * per_commit;
    state.counters["commits"] = static_cast<double>(commits);
    state.counters["quorvel_outbox_commits"] = static_cast<double>(outbox_commits) / kRuns;
  });
}
BENCHMARK(BM_SingleRowCommit)->Name("LocalRoad/SingleRowCommit")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Bulk load ------------------------------------------------------------------

constexpr const char* kRowTable = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)";
constexpr const char* kRowInsert = "INSERT INTO t (id, a, b) VALUES (?, ?, ?)";

// The text of row `id`: 40 characters that vary with the row.
std::string row_text(std::uint64_t id) {
  char text[48];
  std::snprintf(text, sizeof text, "row-%012llu-abcdefghijklmnopqrstuv",
                static_cast<unsigned long long>(id));
  return text;
}

// Loads `rows` rows in transactions of `batch` rows into a fresh plain database.
SideResult plain_bulk_load(PlainDb& db, std::uint64_t first_id, std::uint64_t rows,
                           std::uint64_t batch) {
  PlainStatement insert(db.get(), kRowInsert);
  PlainStatement begin(db.get(), "BEGIN IMMEDIATE");
  PlainStatement commit(db.get(), "COMMIT");
  const auto start = Clock::now();
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t n = std::min(batch, rows - done);
    begin.run();
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t id = first_id + done + i;
      const std::string text = row_text(id);
      insert.bind_int(1, static_cast<std::int64_t>(id));
      insert.bind_int(2, static_cast<std::int64_t>(id * 7 % 1000003));
      insert.bind_text(3, text);
      insert.run();
    }
    commit.run();
    done += n;
  }
  return {seconds_since(start), static_cast<double>(rows)};
}

// The same load through quorvel: one transact call per transaction, one
// statement call with its own "TRB1" bindings per row (encoded inside the timing:
// a host pays for it too).
SideResult quorvel_bulk_load(QuorvelDb& db, std::uint64_t first_id, std::uint64_t rows,
                             std::uint64_t batch) {
  std::vector<Trb1> bindings(batch);
  std::vector<StatementCallV1> calls;
  calls.reserve(batch);
  const auto start = Clock::now();
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t n = std::min(batch, rows - done);
    calls.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t id = first_id + done + i;
      bindings[i].clear();
      bindings[i]
          .integer(static_cast<std::int64_t>(id))
          .integer(static_cast<std::int64_t>(id * 7 % 1000003))
          .text(row_text(id));
      calls.push_back(QuorvelDb::call(kRowInsert, bindings[i]));
    }
    db.transact(calls);
    done += n;
  }
  return {seconds_since(start), static_cast<double>(rows)};
}

// Each side loads into a fresh database; the sides take turns, kRuns times each.
// The argument is the batch size, 0 for one transaction.
void BM_BulkLoad(benchmark::State& state) {
  run_once(state, [&] {
    const std::uint64_t rows = scaled(100000, 1000);
    const std::uint64_t batch = state.range(0) == 0 ? rows : static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t transactions = (rows + batch - 1) / batch;
    Runs runs;
    double sqlite_growth = 0, quorvel_growth = 0;
    for (int run = 0; run < kRuns; ++run) {
      SideResult sqlite_side, quorvel_side;
      {
        ScratchDir dir("bulk_sqlite");
        PlainDb db(dir.path() / "plain.db");
        db.exec(kRowTable);
        const std::uint64_t before = db.bytes_on_disk();
        sqlite_side = plain_bulk_load(db, 1, rows, batch);
        sqlite_growth =
            static_cast<double>(db.bytes_on_disk() - before) / static_cast<double>(transactions);
      }
      {
        ScratchDir dir("bulk_quorvel");
        QuorvelDb db(dir.path() / "root", kBudget);
        db.execute(kRowTable);
        const std::uint64_t before = tree_bytes(db.root());
        quorvel_side = quorvel_bulk_load(db, 1, rows, batch);
        quorvel_growth =
            static_cast<double>(tree_bytes(db.root()) - before) / static_cast<double>(transactions);
      }
      runs.add(sqlite_side, quorvel_side);
    }
    constexpr double kOneTransactionTarget = 0.3, kBatchesTarget = 0.4;
    report(state, runs, state.range(0) == 0 ? kOneTransactionTarget : kBatchesTarget, "rows/s");
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["transactions"] = static_cast<double>(transactions);
    state.counters["sqlite_bytes_per_commit"] = sqlite_growth;
    state.counters["quorvel_store_bytes_per_commit"] = quorvel_growth;
  });
}
BENCHMARK(BM_BulkLoad)->Name("LocalRoad/BulkLoad/OneTransaction")->Arg(0)->Iterations(1)
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkLoad)->Name("LocalRoad/BulkLoad/Batches1000")->Arg(1000)->Iterations(1)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- Point SELECT on a 200 MB table -----------------------------------------------

constexpr const char* kWideTable = "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB)";
constexpr const char* kWideInsert = "INSERT INTO t (id, v) VALUES (?, ?)";
constexpr const char* kPointSelect = "SELECT v FROM t WHERE id = ?";
constexpr std::size_t kWidePayload = 1000;

// The 200 MB table on both sides, built once for the warm and the cold
// benchmarks and removed by main after the run.
struct WideTables {
  std::uint64_t rows = 0;
  ScratchDir sqlite_dir{"point_sqlite"};
  ScratchDir quorvel_dir{"point_quorvel"};
  std::optional<PlainDb> plain;
  std::optional<QuorvelDb> quorvel;

  std::filesystem::path plain_file() const { return sqlite_dir.path() / "plain.db"; }
  std::filesystem::path quorvel_root() const { return quorvel_dir.path() / "root"; }
};
std::unique_ptr<WideTables> wide_tables;

WideTables& wide() {
  if (wide_tables) return *wide_tables;
  auto tables = std::make_unique<WideTables>();
  tables->rows = scaled(200000, 2000);
  constexpr std::uint64_t kBatch = 5000;
  tables->plain.emplace(tables->plain_file());
  tables->quorvel.emplace(tables->quorvel_root(), kBudget);
  tables->plain->exec(kWideTable);
  tables->quorvel->execute(kWideTable);
  Payload payload(kSeed + 1);
  std::vector<std::string> values(kBatch);
  std::vector<Trb1> bindings(kBatch);
  std::vector<StatementCallV1> calls;
  PlainStatement insert(tables->plain->get(), kWideInsert);
  for (std::uint64_t done = 0; done < tables->rows;) {
    const std::uint64_t n = std::min(kBatch, tables->rows - done);
    calls.clear();
    tables->plain->exec("BEGIN IMMEDIATE");
    for (std::uint64_t i = 0; i < n; ++i) {
      payload.fill(values[i], kWidePayload);
      const auto id = static_cast<std::int64_t>(done + i + 1);
      insert.bind_int(1, id);
      insert.bind_blob(2, values[i]);
      insert.run();
      bindings[i].clear();
      bindings[i].integer(id).blob(values[i]);
      calls.push_back(QuorvelDb::call(kWideInsert, bindings[i]));
    }
    tables->plain->exec("COMMIT");
    tables->quorvel->transact(calls);
    done += n;
  }
  wide_tables = std::move(tables);
  return *wide_tables;
}

// `lookups` point SELECTs of random keys (the same keys on both sides).
SideResult plain_lookups(PlainDb& db, std::uint64_t rows, std::uint64_t lookups,
                         std::uint64_t seed) {
  Payload keys(seed);
  PlainStatement select(db.get(), kPointSelect);
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < lookups; ++i) {
    select.bind_int(1, static_cast<std::int64_t>(keys.next(rows) + 1));
    if (select.run().checksum != kWidePayload) throw BenchError("sqlite point select missed");
  }
  return {seconds_since(start), static_cast<double>(lookups)};
}

SideResult quorvel_lookups(QuorvelDb& db, std::uint64_t rows, std::uint64_t lookups,
                           std::uint64_t seed) {
  Payload keys(seed);
  Trb1 bindings;
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < lookups; ++i) {
    bindings.clear();
    bindings.integer(static_cast<std::int64_t>(keys.next(rows) + 1));
    if (db.execute(kPointSelect, &bindings).checksum != kWidePayload) {
      throw BenchError("quorvel point select missed");
    }
  }
  return {seconds_since(start), static_cast<double>(lookups)};
}

// Warm lookups on the same connections after a full pass over the table and a
// first pass over the same keys, so both sides start from the state a
// long-running reader would be in. Each of the kRuns runs has the sides take
// turns in chunks of lookups (the same keys on both). With `loaded`, one busy
// thread per core runs from before the first measured chunk to after the last.
Runs warm_lookups(WideTables& tables, bool loaded, std::size_t* busy_threads) {
  const std::uint64_t lookups = scaled(40000, 500);
  const char* warm = "SELECT count(*), sum(length(v)) FROM t";
  PlainStatement scan(tables.plain->get(), warm);
  scan.run();
  tables.quorvel->execute(warm);
  plain_lookups(*tables.plain, tables.rows, lookups / 4, kSeed + 2);
  quorvel_lookups(*tables.quorvel, tables.rows, lookups / 4, kSeed + 2);
  constexpr std::uint64_t kChunks = 10;
  std::optional<BusyThreads> load;
  if (loaded) load.emplace();
  if (busy_threads != nullptr) *busy_threads = load ? load->size() : 0;
  Runs runs;
  for (int run = 0; run < kRuns; ++run) {
    SideResult sqlite_side, quorvel_side;
    for (std::uint64_t chunk = 0; chunk < kChunks; ++chunk) {
      const std::uint64_t n = lookups / kChunks;
      const std::uint64_t seed = kSeed + 3 + chunk;
      sqlite_side += plain_lookups(*tables.plain, tables.rows, n, seed);
      quorvel_side += quorvel_lookups(*tables.quorvel, tables.rows, n, seed);
    }
    runs.add(sqlite_side, quorvel_side);
  }
  return runs;
}

void report_lookups(benchmark::State& state, const WideTables& tables, const Runs& runs) {
  auto us_per_lookup = [](const std::vector<SideResult>& side) {
    std::vector<double> values;
    for (const SideResult& r : side) values.push_back(r.seconds / r.operations * 1e6);
    return median_of(values);
  };
  state.counters["rows"] = static_cast<double>(tables.rows);
  state.counters["table_mb"] = static_cast<double>(tables.plain->bytes_on_disk()) / 1e6;
  state.counters["sqlite_us_per_lookup"] = us_per_lookup(runs.sqlite);
  state.counters["quorvel_us_per_lookup"] = us_per_lookup(runs.quorvel);
}

// The warm ratio without load, kept for the loaded variant's target.
std::optional<double> idle_warm_ratio;

void BM_PointSelectWarm(benchmark::State& state) {
  run_once(state, [&] {
    WideTables& tables = wide();
    const Runs runs = warm_lookups(tables, false, nullptr);
    idle_warm_ratio = report(state, runs, 0.75, "lookups/s");
    report_lookups(state, tables, runs);
  });
}
BENCHMARK(BM_PointSelectWarm)->Name("LocalRoad/PointSelect/Warm")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The warm lookups beside one busy thread per core, both sides under the same
// load. The target is half the idle ratio of the same run (PointSelect/Warm),
// measured here first when that benchmark was filtered out.
void BM_PointSelectWarmLoaded(benchmark::State& state) {
  run_once(state, [&] {
    WideTables& tables = wide();
    if (!idle_warm_ratio) idle_warm_ratio = warm_lookups(tables, false, nullptr).median_ratio();
    std::size_t busy_threads = 0;
    const Runs runs = warm_lookups(tables, true, &busy_threads);
    report(state, runs, 0.5 * *idle_warm_ratio, "lookups/s");
    report_lookups(state, tables, runs);
    state.counters["idle_ratio"] = *idle_warm_ratio;
    state.counters["busy_threads"] = static_cast<double>(busy_threads);
  });
}
BENCHMARK(BM_PointSelectWarmLoaded)->Name("LocalRoad/PointSelect/WarmLoaded")->Iterations(1)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

// Cold: both connections are closed and reopened before each measured batch; the
// reopen is timed apart from the lookups.
void BM_PointSelectCold(benchmark::State& state) {
  run_once(state, [&] {
    WideTables& tables = wide();
    const std::uint64_t batches = scaled(10, 2);
    const std::uint64_t per_batch = 200;
    // One run: the reopens dominate, and the workload has no target.
    SideResult sqlite_side, quorvel_side;
    double sqlite_reopen = 0, quorvel_reopen = 0;
    for (std::uint64_t b = 0; b < batches; ++b) {
      tables.plain.reset();
      auto start = Clock::now();
      tables.plain.emplace(tables.plain_file());
      sqlite_reopen += seconds_since(start);
      const SideResult s = plain_lookups(*tables.plain, tables.rows, per_batch, kSeed + 10 + b);
      tables.quorvel.reset();
      start = Clock::now();
      tables.quorvel.emplace(tables.quorvel_root(), kBudget);
      quorvel_reopen += seconds_since(start);
      const SideResult q = quorvel_lookups(*tables.quorvel, tables.rows, per_batch, kSeed + 10 + b);
      sqlite_side += s;
      quorvel_side += q;
    }
    Runs runs;
    runs.add(sqlite_side, quorvel_side);
    report(state, runs, 0, "lookups/s");
    state.counters["rows"] = static_cast<double>(tables.rows);
    state.counters["lookups"] = static_cast<double>(sqlite_side.operations);
    state.counters["sqlite_reopen_ms"] = sqlite_reopen / static_cast<double>(batches) * 1e3;
    state.counters["quorvel_reopen_ms"] = quorvel_reopen / static_cast<double>(batches) * 1e3;
  });
}
BENCHMARK(BM_PointSelectCold)->Name("LocalRoad/PointSelect/Cold")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- Range scan of 1,000,000 rows -------------------------------------------------

constexpr const char* kRangeScan = "SELECT id, a, b FROM t WHERE id BETWEEN ? AND ?";

// One unmeasured scan on each side to warm up, then kRuns runs, each scanning
// once on each side in turn.
void BM_RangeScan(benchmark::State& state) {
  run_once(state, [&] {
    const std::uint64_t rows = scaled(1000000, 10000);
    ScratchDir plain_dir("scan_sqlite");
    ScratchDir quorvel_dir("scan_quorvel");
    PlainDb plain(plain_dir.path() / "plain.db");
    QuorvelDb quorvel(quorvel_dir.path() / "root", kBudget);
    plain.exec(kRowTable);
    quorvel.execute(kRowTable);
    plain_bulk_load(plain, 1, rows, 50000);
    quorvel_bulk_load(quorvel, 1, rows, 50000);

    PlainStatement scan(plain.get(), kRangeScan);
    Trb1 bindings;
    bindings.integer(1).integer(static_cast<std::int64_t>(rows));
    Runs runs;
    std::uint64_t plain_checksum = 0, quorvel_checksum = 0;
    for (int run = 0; run <= kRuns; ++run) {
      auto start = Clock::now();
      scan.bind_int(1, 1);
      scan.bind_int(2, static_cast<std::int64_t>(rows));
      const Trr2Summary s = scan.run();
      const double plain_seconds = seconds_since(start);
      start = Clock::now();
      const Trr2Summary q = quorvel.execute(kRangeScan, &bindings);
      const double quorvel_seconds = seconds_since(start);
      if (run > 0) {
        runs.add({plain_seconds, static_cast<double>(rows)}, {quorvel_seconds, static_cast<double>(rows)});
      }
      if (s.rows != rows || q.rows != rows) throw BenchError("range scan returned a short result");
      plain_checksum = s.checksum;
      quorvel_checksum = q.checksum;
    }
    if (plain_checksum != quorvel_checksum) throw BenchError("range scans disagree");
    report(state, runs, 0.55, "rows/s");
    state.counters["rows"] = static_cast<double>(rows);
  });
}
BENCHMARK(BM_RangeScan)->Name("LocalRoad/RangeScan")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("machine", machine_description());
  benchmark::RunSpecifiedBenchmarks();
  // The shared 200 MB tables: close both sides before the files go.
  wide_tables.reset();
  benchmark::Shutdown();
  return 0;
}

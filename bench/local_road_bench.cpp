// The local road beside plain SQLite: each benchmark runs one workload through
// quorvel's Runtime ABI (a session on a directory, WAL profile, statements with
// "TRB1" bindings, rows read from "TRR2" buffers) and through plain SQLite built
// from the same amalgamation with the same flags (page size 65536, WAL,
// synchronous FULL, prepared statements) on the same disk, the sides taking turns
// so that the disk's background load falls on both alike, and reports both sides
// and their ratio as counters:
//   sqlite_per_s, quorvel_per_s  throughput of each side (the label names the unit)
//   ratio                        quorvel_per_s / sqlite_per_s (1.0 = parity)
//   target                       the ratio the local road aims at
// The benchmark's own time is the quorvel side's measured time. Sizes follow
// $QV_BENCH_SCALE; files go under $QV_BENCH_DIR and are removed after each
// workload. The sessions never synchronise, so every page version stays in the
// local store: the budget is set far above what any workload writes, and the
// commit workloads report the store's growth per commit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_road_support.h"

namespace {

using namespace quorvel::bench;

constexpr std::uint64_t kBudget = 64ull << 30;  // 64 GiB: never the limit here
constexpr std::uint64_t kSeed = 20261216;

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

void report(benchmark::State& state, const SideResult& sqlite, const SideResult& quorvel,
            double target, const char* unit) {
  state.SetIterationTime(quorvel.seconds);
  state.counters["sqlite_per_s"] = sqlite.per_second();
  state.counters["quorvel_per_s"] = quorvel.per_second();
  state.counters["ratio"] = sqlite.per_second() > 0 ? quorvel.per_second() / sqlite.per_second() : 0;
  state.counters["target"] = target;
  state.counters["sqlite_s"] = sqlite.seconds;
  state.counters["quorvel_s"] = quorvel.seconds;
  state.SetLabel(unit);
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
// transaction. The two sides take turns in rounds, so a change in the disk's
// background load during the run falls on both alike. Latency percentiles come
// from every commit of each side.
void BM_SingleRowCommit(benchmark::State& state) {
  run_once(state, [&] {
    const std::uint64_t commits = scaled(4000, 50);
    const std::uint64_t rounds = std::min<std::uint64_t>(100, commits);
    Payload payload(kSeed);
    std::string value;
    SideResult sqlite_side, quorvel_side;
    Latencies sqlite_latency, quorvel_latency;
    sqlite_latency.reserve(commits);
    quorvel_latency.reserve(commits);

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
    const double per_commit = 1.0 / static_cast<double>(commits);

    report(state, sqlite_side, quorvel_side, 0.8, "commits/s");
    state.counters["sqlite_p50_us"] = sqlite_latency.percentile(50) * 1e6;
    state.counters["sqlite_p99_us"] = sqlite_latency.percentile(99) * 1e6;
    state.counters["quorvel_p50_us"] = quorvel_latency.percentile(50) * 1e6;
    state.counters["quorvel_p99_us"] = quorvel_latency.percentile(99) * 1e6;
    state.counters["sqlite_bytes_per_commit"] =
        static_cast<double>(plain.bytes_on_disk() - plain_before) * per_commit;
    state.counters["quorvel_store_bytes_per_commit"] =
        static_cast<double>(tree_bytes(quorvel.root()) - quorvel_before) * per_commit;
    state.counters["commits"] = static_cast<double>(commits);
    state.counters["quorvel_outbox_commits"] =
        static_cast<double>(quorvel.branch_status().pending_transactions - outbox_before);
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

// Each side loads into a fresh database; the sides take turns, kRepeats times
// each, and the median of each side counts.
void BM_BulkLoad(benchmark::State& state) {
  run_once(state, [&] {
    constexpr int kRepeats = 3;
    const std::uint64_t rows = scaled(100000, 1000);
    const std::uint64_t batch = state.range(0) == 0 ? rows : static_cast<std::uint64_t>(state.range(0));
    const std::uint64_t transactions = (rows + batch - 1) / batch;
    std::vector<double> plain_times, quorvel_times;
    double sqlite_growth = 0, quorvel_growth = 0;
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      {
        ScratchDir dir("bulk_sqlite");
        PlainDb db(dir.path() / "plain.db");
        db.exec(kRowTable);
        const std::uint64_t before = db.bytes_on_disk();
        plain_times.push_back(plain_bulk_load(db, 1, rows, batch).seconds);
        sqlite_growth =
            static_cast<double>(db.bytes_on_disk() - before) / static_cast<double>(transactions);
      }
      {
        ScratchDir dir("bulk_quorvel");
        QuorvelDb db(dir.path() / "root", kBudget);
        db.execute(kRowTable);
        const std::uint64_t before = tree_bytes(db.root());
        quorvel_times.push_back(quorvel_bulk_load(db, 1, rows, batch).seconds);
        quorvel_growth =
            static_cast<double>(tree_bytes(db.root()) - before) / static_cast<double>(transactions);
      }
    }
    std::sort(plain_times.begin(), plain_times.end());
    std::sort(quorvel_times.begin(), quorvel_times.end());
    report(state, {plain_times[kRepeats / 2], static_cast<double>(rows)},
           {quorvel_times[kRepeats / 2], static_cast<double>(rows)}, 0.7, "rows/s");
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

// Warm: the same connections after a full pass over the table.
void BM_PointSelectWarm(benchmark::State& state) {
  run_once(state, [&] {
    WideTables& tables = wide();
    const std::uint64_t lookups = scaled(40000, 500);
    const char* warm = "SELECT count(*), sum(length(v)) FROM t";
    PlainStatement scan(tables.plain->get(), warm);
    scan.run();
    tables.quorvel->execute(warm);
    // A first pass over the same keys as well, so both sides start from the
    // state a long-running reader would be in.
    plain_lookups(*tables.plain, tables.rows, lookups / 4, kSeed + 2);
    quorvel_lookups(*tables.quorvel, tables.rows, lookups / 4, kSeed + 2);
    // The sides take turns in chunks of lookups (the same keys on both).
    constexpr std::uint64_t kChunks = 10;
    SideResult sqlite_side, quorvel_side;
    for (std::uint64_t chunk = 0; chunk < kChunks; ++chunk) {
      const std::uint64_t n = lookups / kChunks;
      const SideResult s = plain_lookups(*tables.plain, tables.rows, n, kSeed + 3 + chunk);
      const SideResult q = quorvel_lookups(*tables.quorvel, tables.rows, n, kSeed + 3 + chunk);
      sqlite_side += s;
      quorvel_side += q;
    }
    report(state, sqlite_side, quorvel_side, 0.9, "lookups/s");
    state.counters["rows"] = static_cast<double>(tables.rows);
    state.counters["table_mb"] = static_cast<double>(tables.plain->bytes_on_disk()) / 1e6;
    state.counters["sqlite_us_per_lookup"] = sqlite_side.seconds / sqlite_side.operations * 1e6;
    state.counters["quorvel_us_per_lookup"] = quorvel_side.seconds / quorvel_side.operations * 1e6;
  });
}
BENCHMARK(BM_PointSelectWarm)->Name("LocalRoad/PointSelect/Warm")->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Cold: both connections are closed and reopened before each measured batch; the
// reopen is timed apart from the lookups.
void BM_PointSelectCold(benchmark::State& state) {
  run_once(state, [&] {
    WideTables& tables = wide();
    const std::uint64_t batches = scaled(10, 2);
    const std::uint64_t per_batch = 200;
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
    report(state, sqlite_side, quorvel_side, 0, "lookups/s");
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

void BM_RangeScan(benchmark::State& state) {
  run_once(state, [&] {
    const std::uint64_t rows = scaled(1000000, 10000);
    constexpr int kRuns = 3;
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
    // One unmeasured scan each to warm up, then the median of kRuns.
    std::vector<double> plain_times, quorvel_times;
    std::uint64_t plain_checksum = 0, quorvel_checksum = 0;
    for (int run = 0; run <= kRuns; ++run) {
      auto start = Clock::now();
      scan.bind_int(1, 1);
      scan.bind_int(2, static_cast<std::int64_t>(rows));
      const Trr2Summary s = scan.run();
      if (run > 0) plain_times.push_back(seconds_since(start));
      start = Clock::now();
      const Trr2Summary q = quorvel.execute(kRangeScan, &bindings);
      if (run > 0) quorvel_times.push_back(seconds_since(start));
      if (s.rows != rows || q.rows != rows) throw BenchError("range scan returned a short result");
      plain_checksum = s.checksum;
      quorvel_checksum = q.checksum;
    }
    if (plain_checksum != quorvel_checksum) throw BenchError("range scans disagree");
    std::sort(plain_times.begin(), plain_times.end());
    std::sort(quorvel_times.begin(), quorvel_times.end());
    report(state, {plain_times[kRuns / 2], static_cast<double>(rows)},
           {quorvel_times[kRuns / 2], static_cast<double>(rows)}, 0.8, "rows/s");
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

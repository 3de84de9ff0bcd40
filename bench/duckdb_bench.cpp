// DuckDB analytics through the Runtime ABI, on one session holding a table of
// $QV_DUCKDB_BENCH_ROWS rows (default 10,000,000; t(id INTEGER PRIMARY KEY, grp
// INTEGER, val REAL) with 100 groups, built in one transaction by a recursive CTE):
//   DuckDb/GroupBy         one GROUP BY aggregate through quorvel_runtime_duckdb_query_v1
//                          beside the same SQL on SQLite through the same session's
//                          default connection, the sides taking turns over kRuns
//                          runs; ratio = SQLite time / DuckDB time (target 5);
//                          also each side's CPU time per query over all threads of
//                          the process (getrusage), which a busy machine does not
//                          stretch as it does the wall time
//   DuckDb/SelectOne       latency of SELECT 1 on an open handle: the query's reader
//                          pool (taken from the session's idle readers and pinned),
//                          prepare, execute and DQR1
//   DuckDb/SelectOneFresh  the same with a handle opened and closed around each query,
//                          as the SDK does (database and connection per query; the
//                          library stays loaded while the bench holds a handle)
//   DuckDb/Scan/<readers>  SELECT sum(val) over the whole table: scan rows per second
// The DuckDB library comes from $QUORVEL_DUCKDB_LIBRARY, else the one the build
// found. Files go under $QV_BENCH_DIR.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local_road_support.h"

namespace {

using namespace quorvel::bench;

constexpr std::uint64_t kBudget = 64ull << 30;
constexpr int kRuns = 5;  // the machine is shared: the ratio is the median of the runs
constexpr const char* kGroupBy =
    "SELECT grp, count(*) AS n, sum(val) AS total, min(val) AS low, max(val) AS high FROM t GROUP BY grp";

std::uint64_t table_rows() {
  if (const char* rows = std::getenv("QV_DUCKDB_BENCH_ROWS")) return std::strtoull(rows, nullptr, 10);
  return scaled(10'000'000, 1000);
}

std::string duckdb_library() {
  if (const char* path = std::getenv("QUORVEL_DUCKDB_LIBRARY")) return path;
  return QV_BENCH_DUCKDB_LIBRARY;
}

void check(const char* what, std::uint32_t code, ErrorV1& error) {
  if (code == 0) return;
  std::string message(reinterpret_cast<const char*>(error.message.data), error.message.length);
  quorvel_runtime_buffer_release_v1(error.message.token, nullptr);
  throw BenchError(std::string(what) + " failed (" + std::to_string(code) + "): " + message);
}

std::uint64_t open_duckdb(std::uint64_t session, std::uint32_t readers) {
  const std::string path = duckdb_library();
  DuckDbOptionsV1 options;
  quorvel_runtime_duckdb_options_init_v1(&options);
  options.source = reinterpret_cast<const std::uint8_t*>(path.data());
  options.source_len = path.size();
  options.reader_count = readers;
  options.flags = 1;  // read-only, as the SDK opens it
  std::uint64_t handle = 0;
  ErrorV1 error;
  check("DuckDB open", quorvel_runtime_session_open_duckdb_v1(session, &options, &handle, &error), error);
  return handle;
}

void close_duckdb(std::uint64_t handle) {
  ErrorV1 error;
  check("DuckDB close", quorvel_runtime_duckdb_close_v1(handle, &error), error);
  check("DuckDB release", quorvel_runtime_duckdb_release_v1(handle, &error), error);
}

// The row count of a "DQR1" buffer (the columns are skipped, the rows not read).
std::uint64_t dqr1_row_count(const std::uint8_t* data, std::uint64_t length) {
  auto u32 = [&](std::uint64_t at) {
    if (at + 4 > length) throw BenchError("DQR1 buffer is truncated");
    return (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) | (std::uint32_t{data[at + 2]} << 8) |
           data[at + 3];
  };
  if (length < 8 || std::memcmp(data, "DQR1", 4) != 0) throw BenchError("not a DQR1 buffer");
  std::uint64_t at = 8;
  for (std::uint32_t column = 0, columns = u32(4); column < columns; ++column) at += 1 + 4 + u32(at + 1);
  if (at + 8 > length) throw BenchError("DQR1 buffer is truncated");
  return (std::uint64_t{u32(at)} << 32) | u32(at + 4);
}

struct QueryResult {
  std::uint64_t rows = 0;
  DuckDbQueryMetricsV1 metrics{};
};

QueryResult duckdb_query(std::uint64_t handle, const std::string& sql) {
  RuntimeBuffer rows{0, nullptr, 0};
  QueryResult result;
  ErrorV1 error;
  check("DuckDB query",
        quorvel_runtime_duckdb_query_v1(handle, reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size(), &rows,
                                        &result.metrics, sizeof(result.metrics), &error),
        error);
  result.rows = dqr1_row_count(rows.data, rows.length);
  quorvel_runtime_buffer_release_v1(rows.token, nullptr);
  return result;
}

// The session with the table, built once and shared by every benchmark; handles
// by reader count.
struct Fixture {
  Fixture() : dir("duckdb_bench"), db(dir.path() / "root", kBudget), rows(table_rows()) {
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, grp INTEGER, val REAL)");
    const auto start = Clock::now();
    db.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
               ") INSERT INTO t SELECT i, i % 100, (i % 1000) * 0.25 FROM n");
    build_seconds = seconds_since(start);
  }
  ~Fixture() {
    for (const auto& [readers, handle] : handles) {
      try {
        close_duckdb(handle);
      } catch (const BenchError&) {
      }
    }
  }
  std::uint64_t handle(std::uint32_t readers) {
    auto found = handles.find(readers);
    if (found != handles.end()) return found->second;
    return handles[readers] = open_duckdb(db.session(), readers);
  }

  ScratchDir dir;
  QuorvelDb db;
  std::uint64_t rows;
  double build_seconds = 0;
  std::map<std::uint32_t, std::uint64_t> handles;
};

std::unique_ptr<Fixture> fixture;

Fixture& shared_fixture() {
  if (!fixture) fixture = std::make_unique<Fixture>();
  return *fixture;
}

// CPU seconds the whole process has used so far, all threads.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_GroupBy(benchmark::State& state) {
  for (auto _ : state) {
    try {
      Fixture& f = shared_fixture();
      const auto readers = static_cast<std::uint32_t>(state.range(0));
      const std::uint64_t handle = f.handle(readers);
      duckdb_query(handle, "SELECT 1");  // readers spawned and kept idle before timing
      std::vector<double> sqlite_s, duckdb_s, ratios, sqlite_cpu, duckdb_cpu;
      QueryResult last;
      for (int run = 0; run < kRuns; ++run) {
        auto start = Clock::now();
        double cpu = process_cpu_seconds();
        const Trr2Summary plain = f.db.execute(kGroupBy);
        sqlite_s.push_back(seconds_since(start));
        sqlite_cpu.push_back(process_cpu_seconds() - cpu);
        start = Clock::now();
        cpu = process_cpu_seconds();
        last = duckdb_query(handle, kGroupBy);
        duckdb_s.push_back(seconds_since(start));
        duckdb_cpu.push_back(process_cpu_seconds() - cpu);
        if (plain.rows != last.rows) throw BenchError("SQLite and DuckDB disagree on the group count");
        ratios.push_back(sqlite_s.back() / duckdb_s.back());
      }
      state.SetIterationTime(median_of(duckdb_s));
      state.counters["sqlite_s"] = median_of(sqlite_s);
      state.counters["duckdb_s"] = median_of(duckdb_s);
      state.counters["sqlite_cpu_s"] = median_of(sqlite_cpu);
      state.counters["duckdb_cpu_s"] = median_of(duckdb_cpu);
      state.counters["ratio"] = median_of(ratios);
      state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
      state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
      state.counters["target"] = 5;
      state.counters["rows"] = static_cast<double>(f.rows);
      state.counters["groups"] = static_cast<double>(last.rows);
      state.counters["partitions"] = static_cast<double>(last.metrics.partitions);
      state.counters["batches"] = static_cast<double>(last.metrics.batches_fetched);
      state.counters["peak_callbacks"] = static_cast<double>(last.metrics.peak_concurrent_callbacks);
      state.counters["table_build_s"] = f.build_seconds;
      state.SetLabel("ratio = SQLite time / DuckDB time");
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
}
BENCHMARK(BM_GroupBy)->Name("DuckDb/GroupBy")->Arg(4)->Arg(6)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SelectOne(benchmark::State& state) {
  try {
    const std::uint64_t handle = shared_fixture().handle(4);
    duckdb_query(handle, "SELECT 1");
    for (auto _ : state) benchmark::DoNotOptimize(duckdb_query(handle, "SELECT 1").rows);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}
BENCHMARK(BM_SelectOne)->Name("DuckDb/SelectOne")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SelectOneFresh(benchmark::State& state) {
  try {
    Fixture& f = shared_fixture();
    f.handle(4);  // keeps the library loaded, as a long-lived host would
    for (auto _ : state) {
      const std::uint64_t handle = open_duckdb(f.db.session(), 4);
      benchmark::DoNotOptimize(duckdb_query(handle, "SELECT 1").rows);
      close_duckdb(handle);
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}
BENCHMARK(BM_SelectOneFresh)->Name("DuckDb/SelectOneFresh")->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Scan(benchmark::State& state) {
  try {
    Fixture& f = shared_fixture();
    const std::uint64_t handle = f.handle(static_cast<std::uint32_t>(state.range(0)));
    duckdb_query(handle, "SELECT 1");
    QueryResult last;
    for (auto _ : state) last = duckdb_query(handle, "SELECT sum(val) FROM t");
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(last.metrics.rows_fetched), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["batches"] = static_cast<double>(last.metrics.batches_fetched);
    state.counters["readers_used"] = static_cast<double>(last.metrics.readers_used);
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}
BENCHMARK(BM_Scan)->Name("DuckDb/Scan")->Arg(1)->Arg(4)->Arg(6)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("machine", machine_description());
  benchmark::RunSpecifiedBenchmarks();
  fixture.reset();  // handles and session closed before the files go
  benchmark::Shutdown();
  return 0;
}

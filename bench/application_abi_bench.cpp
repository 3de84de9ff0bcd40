// The library's end-to-end figures through the Application ABI, each beside its
// counterpart one level down (the Runtime ABI, or the work's own floor) and plain
// SQLite where that applies. Every side runs in this process, in turns, so that a
// busy machine disturbs both alike.
//
//   AppAbi/PointQuery        SELECT v FROM t WHERE id = ? on a 10,000-row table:
//                            quorvel_database_query_v1 + one quorvel_rows_value_v1 +
//                            quorvel_rows_release_v1, against the same statement
//                            through quorvel_runtime_session_execute_v1 (TRB1 in,
//                            TRR2 read and given back) and a prepared plain SQLite
//                            statement. Blocks of 200 calls per side in turns;
//                            counters in microseconds per call (medians over the
//                            blocks); ratio = Runtime ABI time / Application ABI time.
//   AppAbi/RowsValue         SELECT id, v FROM t (10,000 rows, 2 columns): the cost of
//                            one quorvel_rows_value_v1 against walking one value of
//                            the Runtime ABI's TRR2 buffer and one sqlite3_column_*
//                            read (with its step), in nanoseconds per value; and the
//                            whole query with every value read, per side.
//   AppAbi/PointQueryPlain/Idle, .../Loaded
//                            SELECT id, a, b, c, d FROM t WHERE id = ? on a table of
//                            QV_APPLICATION_ABI_BENCH_POINT_ROWS rows (default
//                            10,000,000): quorvel_database_query_v1 + five
//                            quorvel_rows_value_v1 + release against a prepared plain
//                            SQLite statement (SQLite's default cache), random keys,
//                            sides in turns, three runs; ratio = quorvel lookups/s /
//                            SQLite's (target 0.5, p99 at most 5 x plain's). Loaded:
//                            beside one busy thread per core, target half the idle ratio.
//   AppAbi/Publish/<store>   quorvel_database_sync_v1 publishing one commit that wrote
//                            every page of a database of QV_APPLICATION_ABI_BENCH_PAGES
//                            pages (default 4,096 = 256 MiB, compressible rows of
//                            text) into a fresh bucket directory: <store> 0 on tmpfs
//                            (/dev/shm, where fsync costs nothing), 1 under the bench
//                            directory (durable). Against the limit: the pages of the
//                            same rows in a plain SQLite file, digested (SHA-256) and
//                            compressed (zstd level 3) on 16 threads in memory.
//                            ratio = publication pages/s / limit pages/s (target 0.7).
//   AppAbi/ColdSnapshot/<p>  a Snapshot opened cold (empty directory, new Remote) on a
//                            published 1 GiB database (QV_APPLICATION_ABI_BENCH_REMOTE_PAGES,
//                            default 16,384 pages of one 60,000-byte row each) and one
//                            row by primary key read from it: open, query and time to
//                            first row, pieces fetched from the bucket (a counting host
//                            bucket over the directory) against pages resident after
//                            the read. <p> 0 opens it with prefetching disabled, 1 with
//                            the default options. Beside it the same read through an
//                            exact-revision sparse runtime session (no prefetch) on the
//                            same counting bucket. Target: first row under 50 ms. The
//                            published remote is built once, through the Application
//                            ABI, and kept under QV_APPLICATION_ABI_BENCH_CACHE (default
//                            beside this binary). Counters also give the object gets of
//                            the open and of the query on each side.
//   AppAbi/DuckDbAggregate   SELECT grp, count(*), sum(val), min(val), max(val) FROM t
//                            GROUP BY grp on QV_APPLICATION_ABI_BENCH_ROWS rows (default
//                            10,000,000) through quorvel_database_query_with_engine_v1
//                            with DuckDB and with SQLite, and the same SQL on plain
//                            DuckDB (the same libduckdb.so, default settings) over a
//                            native in-memory table of the same rows, three runs each
//                            in turns; ratio = SQLite time / DuckDB time (target 10),
//                            native_ratio = plain DuckDB time / DuckDB time (target
//                            0.15). The native table is built before each of its runs
//                            (not timed) and dropped with its library reference after.
//                            Each side's CPU time per query (all threads, getrusage)
//                            is reported beside its wall time.
// Sizes (except the cached remote's) scale with QV_BENCH_SCALE. Files go under
// QV_BENCH_DIR (default the system temporary directory).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "application_abi_support.h"
#include "duckdb_native.h"

#ifndef QV_APPLICATION_ABI_BENCH_DEFAULT_CACHE
#define QV_APPLICATION_ABI_BENCH_DEFAULT_CACHE "application_abi_bench_cache"
#endif

namespace {

namespace fs = std::filesystem;
using namespace quorvel::bench;

constexpr std::uint64_t kPageBytes = 65536;
constexpr std::uint64_t kBudget = 8ull << 30;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string series(std::uint64_t rows, const std::string& select) {
  return "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(rows) + ") " +
         select;
}

// Runs `body` and reports a BenchError as the benchmark's error.
template <class Body>
void guarded(benchmark::State& state, Body body) {
  try {
    body();
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

// ---- Point query and rows ------------------------------------------------------

constexpr std::uint64_t kPointRows = 10'000;
constexpr const char* kPointQuery = "SELECT v FROM t WHERE id = ?";
constexpr const char* kCreatePoint = "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)";

std::string point_rows_insert() {
  return series(kPointRows, "INSERT INTO t (id, v) SELECT x, printf('value-%08d', x) FROM n");
}

// The same 10,000-row table behind all three sides.
struct PointTables {
  ScratchDir dir{"application_abi_point"};
  AppDatabase app{dir.path() / "app", 0, kBudget};
  QuorvelDb runtime{dir.path() / "runtime", kBudget};
  PlainDb plain{dir.path() / "plain.db"};

  PointTables() {
    app.execute(kCreatePoint);
    app.execute(point_rows_insert());
    runtime.execute(kCreatePoint);
    runtime.execute(point_rows_insert());
    plain.exec(kCreatePoint);
    plain.exec(point_rows_insert().c_str());
  }
};

std::unique_ptr<PointTables> point_tables;

PointTables& points() {
  if (!point_tables) point_tables = std::make_unique<PointTables>();
  return *point_tables;
}

// Runs `sql` with its one parameter bound to `id`; the caller reads and releases the rows.
std::uint64_t query_by_id(std::uint64_t database, const char* sql, std::int64_t id) {
  QuorvelBindingV1 item;
  quorvel_binding_init_v1(&item);
  item.value.kind = QUORVEL_VALUE_INTEGER_V1;
  item.value.integer_value = id;
  QuorvelBindingsV1 bindings;
  quorvel_bindings_init_v1(&bindings);
  bindings.items = &item;
  bindings.count = 1;
  QuorvelErrorV1 error;
  std::uint64_t rows = 0;
  check(quorvel_database_query_v1(database, sql, std::strlen(sql), &bindings, &rows, &error), error, "point query");
  return rows;
}

std::uint64_t app_point_query(std::uint64_t database, std::int64_t id) {
  const std::uint64_t rows = query_by_id(database, kPointQuery, id);
  QuorvelErrorV1 error;
  QuorvelValueV1 value;
  check(quorvel_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), error, "value");
  check(quorvel_rows_release_v1(rows, &error), error, "rows release");
  return value.length;
}

void BM_PointQuery(benchmark::State& state) {
  guarded(state, [&] {
    PointTables& tables = points();
    PlainStatement plain(tables.plain.get(), kPointQuery);
    constexpr int kBlock = 200;
    const int rounds = static_cast<int>(scaled(40, 3));
    std::vector<double> app_us, runtime_us, plain_us, ratios;
    std::uint64_t checksum = 0;
    std::int64_t id = 1;
    auto next_id = [&] { return id = id % static_cast<std::int64_t>(kPointRows) + 1; };
    for (auto _ : state) {
      const auto all = Clock::now();
      for (int round = 0; round < rounds; ++round) {
        auto start = Clock::now();
        for (int i = 0; i < kBlock; ++i) checksum += app_point_query(tables.app.handle(), next_id());
        const double app = seconds_since(start) / kBlock;
        start = Clock::now();
        for (int i = 0; i < kBlock; ++i) {
          Trb1 bindings;
          bindings.integer(next_id());
          checksum += tables.runtime.execute(kPointQuery, &bindings).checksum;
        }
        const double runtime = seconds_since(start) / kBlock;
        start = Clock::now();
        for (int i = 0; i < kBlock; ++i) {
          plain.bind_int(1, next_id());
          checksum += plain.run().checksum;
        }
        const double sqlite = seconds_since(start) / kBlock;
        app_us.push_back(app * 1e6);
        runtime_us.push_back(runtime * 1e6);
        plain_us.push_back(sqlite * 1e6);
        ratios.push_back(runtime / app);
      }
      state.SetIterationTime(seconds_since(all));
    }
    benchmark::DoNotOptimize(checksum);
    state.counters["app_us"] = median(app_us);
    state.counters["runtime_us"] = median(runtime_us);
    state.counters["sqlite_us"] = median(plain_us);
    state.counters["ratio"] = median(ratios);
    state.counters["target"] = 0.9;
  });
}

void BM_RowsValue(benchmark::State& state) {
  guarded(state, [&] {
    PointTables& tables = points();
    const std::string all_rows = "SELECT id, v FROM t";
    const double values = static_cast<double>(kPointRows * 2);
    std::vector<double> app_value_ns, runtime_value_ns, sqlite_value_ns, app_query_us, runtime_query_us, sqlite_query_us;
    std::uint64_t checksum = 0;
    PlainStatement plain(tables.plain.get(), all_rows);
    for (auto _ : state) {
      const auto all = Clock::now();
      for (int round = 0; round < 5; ++round) {
        // The Application ABI: the query registers the rows; each value is one call.
        auto start = Clock::now();
        const std::uint64_t rows = tables.app.query(all_rows);
        const double app_query = seconds_since(start);
        start = Clock::now();
        checksum += read_all_values(rows);
        const double app_read = seconds_since(start);
        // The Runtime ABI: the rows come back as one TRR2 buffer the host walks.
        start = Clock::now();
        RuntimeBuffer buffer{0, nullptr, 0};
        ErrorV1 error;
        quorvel_runtime_error_init_v1(&error);
        if (quorvel_runtime_session_execute_v1(tables.runtime.session(),
                                               reinterpret_cast<const std::uint8_t*>(all_rows.data()), all_rows.size(),
                                               nullptr, 0, &buffer, &error) != 0)
          throw BenchError("runtime query failed");
        const double runtime_query = seconds_since(start);
        start = Clock::now();
        checksum += read_trr2(buffer.data, buffer.length).checksum;
        const double runtime_read = seconds_since(start);
        quorvel_runtime_buffer_release_v1(buffer.token, nullptr);
        // Plain SQLite: each value is read while stepping.
        start = Clock::now();
        checksum += plain.run().checksum;
        const double sqlite = seconds_since(start);

        app_value_ns.push_back(app_read / values * 1e9);
        runtime_value_ns.push_back(runtime_read / values * 1e9);
        sqlite_value_ns.push_back(sqlite / values * 1e9);
        app_query_us.push_back((app_query + app_read) * 1e6);
        runtime_query_us.push_back((runtime_query + runtime_read) * 1e6);
        sqlite_query_us.push_back(sqlite * 1e6);
      }
      state.SetIterationTime(seconds_since(all));
    }
    benchmark::DoNotOptimize(checksum);
    state.counters["app_ns_per_value"] = median(app_value_ns);
    state.counters["runtime_ns_per_value"] = median(runtime_value_ns);
    state.counters["sqlite_ns_per_value"] = median(sqlite_value_ns);
    state.counters["app_query_us"] = median(app_query_us);
    state.counters["runtime_query_us"] = median(runtime_query_us);
    state.counters["sqlite_query_us"] = median(sqlite_query_us);
    state.counters["ratio"] = median(runtime_query_us) / median(app_query_us);
    state.counters["target"] = 0.9;
  });
}

// ---- Point query against plain SQLite ---------------------------------------------

// A table of QV_APPLICATION_ABI_BENCH_POINT_ROWS rows (default 10,000,000, scaled)
// of five values each, on both sides: a Database through the Application ABI and a
// plain SQLite file (same amalgamation, page size 65536, WAL, synchronous FULL,
// SQLite's default cache).
constexpr const char* kWideCreate = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b REAL, c TEXT, d BLOB)";
constexpr const char* kWideLookup = "SELECT id, a, b, c, d FROM t WHERE id = ?";
constexpr std::uint64_t kWideValues = 5;

std::string wide_rows_insert(std::uint64_t first, std::uint64_t count) {
  const std::string x = "(x + " + std::to_string(first) + ")";
  return series(count, "INSERT INTO t (id, a, b, c, d) SELECT " + x + ", " + x + " * 7 % 1000003, " + x +
                           " * 0.25, printf('name-%012d', " + x + "), randomblob(16) FROM n");
}

struct WidePointTables {
  std::uint64_t rows = scaled_count("QV_APPLICATION_ABI_BENCH_POINT_ROWS", 10'000'000);
  ScratchDir dir{"application_abi_wide_point"};
  AppDatabase app{dir.path() / "app", 0, kBudget};
  PlainDb plain{dir.path() / "plain.db"};

  WidePointTables() {
    app.execute(kWideCreate);
    plain.exec(kWideCreate);
    for (std::uint64_t done = 0; done < rows;) {
      const std::uint64_t batch = std::min<std::uint64_t>(1'000'000, rows - done);
      const std::string insert = wide_rows_insert(done, batch);
      app.execute(insert);
      plain.exec("BEGIN IMMEDIATE");
      plain.exec(insert.c_str());
      plain.exec("COMMIT");
      done += batch;
    }
  }
};

std::unique_ptr<WidePointTables> wide_point_tables;

WidePointTables& wide_points() {
  if (!wide_point_tables) wide_point_tables = std::make_unique<WidePointTables>();
  return *wide_point_tables;
}

// One Application ABI lookup: query, read every value of the row, release.
std::uint64_t app_wide_lookup(std::uint64_t database, std::int64_t id) {
  const std::uint64_t rows = query_by_id(database, kWideLookup, id);
  QuorvelErrorV1 error;
  std::uint64_t sum = 0;
  for (std::uint64_t column = 0; column < kWideValues; ++column) {
    QuorvelValueV1 value;
    check(quorvel_rows_value_v1(rows, 0, column, &value, sizeof value, &error), error, "value");
    sum += value.kind == QUORVEL_VALUE_INTEGER_V1 ? static_cast<std::uint64_t>(value.integer_value) : value.length;
  }
  check(quorvel_rows_release_v1(rows, &error), error, "rows release");
  return sum;
}

struct PointRuns {
  std::vector<double> app_per_s, plain_per_s, ratios;
  Latencies app_latency, plain_latency;
};

// Lookups of random keys (the same keys on both sides, fixed seeds), the sides
// taking turns in chunks; three runs of ten chunks. Each call is timed on its own
// for the percentiles. With `loaded`, one busy thread per core runs from before
// the first measured chunk to after the last.
PointRuns wide_point_runs(WidePointTables& tables, bool loaded, std::size_t* busy_threads) {
  const std::uint64_t lookups = scaled(30'000, 600);
  PlainStatement plain(tables.plain.get(), kWideLookup);
  auto app_side = [&](std::uint64_t n, std::uint64_t seed, Latencies* latency) {
    Payload keys(seed);
    std::uint64_t sum = 0;
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto call = Clock::now();
      sum += app_wide_lookup(tables.app.handle(), static_cast<std::int64_t>(keys.next(tables.rows) + 1));
      if (latency != nullptr) latency->add(seconds_since(call));
    }
    benchmark::DoNotOptimize(sum);
    return seconds_since(start);
  };
  auto plain_side = [&](std::uint64_t n, std::uint64_t seed, Latencies* latency) {
    Payload keys(seed);
    std::uint64_t sum = 0;
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto call = Clock::now();
      plain.bind_int(1, static_cast<std::int64_t>(keys.next(tables.rows) + 1));
      const Trr2Summary row = plain.run();
      if (row.rows != 1) throw BenchError("plain point query missed");
      sum += row.checksum;
      if (latency != nullptr) latency->add(seconds_since(call));
    }
    benchmark::DoNotOptimize(sum);
    return seconds_since(start);
  };
  // A first pass over the same keys on each side.
  for (std::uint64_t chunk = 0; chunk < 10; ++chunk) {
    plain_side(lookups / 40, 7'000 + chunk, nullptr);
    app_side(lookups / 40, 7'000 + chunk, nullptr);
  }
  std::optional<BusyThreads> load;
  if (loaded) load.emplace();
  if (busy_threads != nullptr) *busy_threads = load ? load->size() : 0;
  PointRuns runs;
  for (int run = 0; run < 3; ++run) {
    double app_s = 0, plain_s = 0;
    const std::uint64_t n = lookups / 30;
    for (std::uint64_t chunk = 0; chunk < 10; ++chunk) {
      const std::uint64_t seed = 7'000 + (run * 10 + chunk) % 10;
      plain_s += plain_side(n, seed, &runs.plain_latency);
      app_s += app_side(n, seed, &runs.app_latency);
    }
    runs.app_per_s.push_back(static_cast<double>(n * 10) / app_s);
    runs.plain_per_s.push_back(static_cast<double>(n * 10) / plain_s);
    runs.ratios.push_back(plain_s / app_s);
  }
  return runs;
}

double idle_point_ratio = 0;

void report_point_runs(benchmark::State& state, PointRuns& runs, const WidePointTables& tables, double target) {
  state.SetLabel("lookups/s");
  state.counters["rows"] = static_cast<double>(tables.rows);
  state.counters["values"] = static_cast<double>(kWideValues);
  state.counters["quorvel_per_s"] = median(runs.app_per_s);
  state.counters["sqlite_per_s"] = median(runs.plain_per_s);
  state.counters["ratio"] = median(runs.ratios);
  state.counters["ratio_min"] = *std::min_element(runs.ratios.begin(), runs.ratios.end());
  state.counters["ratio_max"] = *std::max_element(runs.ratios.begin(), runs.ratios.end());
  state.counters["runs"] = static_cast<double>(runs.ratios.size());
  state.counters["quorvel_p50_us"] = runs.app_latency.percentile(50) * 1e6;
  state.counters["quorvel_p99_us"] = runs.app_latency.percentile(99) * 1e6;
  state.counters["sqlite_p50_us"] = runs.plain_latency.percentile(50) * 1e6;
  state.counters["sqlite_p99_us"] = runs.plain_latency.percentile(99) * 1e6;
  state.counters["target"] = target;
}

// AppAbi/PointQueryPlain/Idle: the lookups alone; target ratio 0.5, p99 at most
// five times plain SQLite's. .../Loaded: the same beside one busy thread per core,
// target half the idle ratio of the same run (measured first when Idle was
// filtered out).
void BM_PointQueryPlain(benchmark::State& state) {
  guarded(state, [&] {
    WidePointTables& tables = wide_points();
    const bool loaded = state.range(0) != 0;
    if (loaded && idle_point_ratio == 0) idle_point_ratio = median(wide_point_runs(tables, false, nullptr).ratios);
    std::size_t busy = 0;
    PointRuns runs;
    for (auto _ : state) {
      const auto all = Clock::now();
      runs = wide_point_runs(tables, loaded, &busy);
      state.SetIterationTime(seconds_since(all));
    }
    if (!loaded) {
      idle_point_ratio = median(runs.ratios);
      report_point_runs(state, runs, tables, 0.5);
      state.counters["target_p99_factor"] = 5;
    } else {
      report_point_runs(state, runs, tables, 0.5 * idle_point_ratio);
      state.counters["idle_ratio"] = idle_point_ratio;
      state.counters["busy_threads"] = static_cast<double>(busy);
    }
  });
}

// ---- Publication ------------------------------------------------------------------

std::uint64_t publish_pages() { return scaled_count("QV_APPLICATION_ABI_BENCH_PAGES", 4096); }

constexpr const char* kCreateLedger = "CREATE TABLE ledger (id INTEGER PRIMARY KEY, entry TEXT)";

// Rows of text like a ledger's: compressible about the way database pages are.
std::string ledger_insert(std::uint64_t rows) {
  return series(rows,
                "INSERT INTO ledger (entry) SELECT printf('row %06d|customer-%05d|amount %05d.%02d|ok', x, "
                "abs(random()) % 50000, abs(random()) % 100000, abs(random()) % 100) FROM n");
}

// About 1,100 ledger rows fill a page of 65,536 bytes.
std::uint64_t ledger_rows() { return publish_pages() * 1100; }

// The limit's pages: the same rows in a plain SQLite file, built once.
const std::vector<std::string>& limit_pages() {
  static const std::vector<std::string> pages = [] {
    ScratchDir dir("application_abi_limit");
    std::vector<std::string> read;
    {
      PlainDb plain(dir.path() / "ledger.db");
      plain.exec(kCreateLedger);
      plain.exec(ledger_insert(ledger_rows()).c_str());
      plain.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      plain.close();
    }
    read = file_pages(dir.path() / "ledger.db");
    return read;
  }();
  return pages;
}

void BM_Publish(benchmark::State& state) {
  guarded(state, [&] {
    const bool durable = state.range(0) == 1;
    const std::vector<std::string>& limit_set = limit_pages();
    std::vector<double> publish_rates, limit_rates, ratios;
    double pages = 0;
    for (auto _ : state) {
      ScratchDir dir("application_abi_publish");
      const fs::path bucket =
          durable ? dir.path() / "bucket" : fs::path("/dev/shm") / ("qv_application_abi_bucket_" + std::to_string(::getpid()));
      fs::remove_all(bucket);
      fs::create_directories(bucket);
      double seconds = 0;
      {
        AppRemote remote(bucket);
        AppDatabase database(dir.path() / "db", remote.handle(), kBudget);
        database.execute(kCreateLedger);
        database.sync();
        database.execute(ledger_insert(ledger_rows()));
        pages = static_cast<double>(database.query_integer("PRAGMA page_count"));
        const auto start = Clock::now();
        const AppSync sync = database.sync();
        seconds = seconds_since(start);
        if (sync.outcome != QUORVEL_SYNC_PUBLISHED_V1) throw BenchError("the sync did not publish");
      }
      fs::remove_all(bucket);
      state.SetIterationTime(seconds);
      const double limit_seconds = page_limit_seconds(limit_set);
      publish_rates.push_back(pages / seconds);
      limit_rates.push_back(static_cast<double>(limit_set.size()) / limit_seconds);
      ratios.push_back(publish_rates.back() / limit_rates.back());
    }
    state.counters["pages"] = pages;
    state.counters["publish_mib_s"] = median(publish_rates) * kPageBytes / (1 << 20);
    state.counters["limit_mib_s"] = median(limit_rates) * kPageBytes / (1 << 20);
    state.counters["ratio"] = median(ratios);
    state.counters["target"] = 0.7;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pages * kPageBytes));
  });
}

// ---- Cold Snapshot --------------------------------------------------------------------

fs::path cache_root() {
  const char* text = std::getenv("QV_APPLICATION_ABI_BENCH_CACHE");
  return text != nullptr ? fs::path(text) : fs::path(QV_APPLICATION_ABI_BENCH_DEFAULT_CACHE);
}

std::uint64_t remote_pages() {
  const char* text = std::getenv("QV_APPLICATION_ABI_BENCH_REMOTE_PAGES");
  return text != nullptr ? std::max<std::uint64_t>(32, std::strtoull(text, nullptr, 10)) : 16384;
}

struct Published {
  fs::path bucket;
  std::array<std::uint8_t, 32> revision{};
  std::uint64_t rows = 0;
};

std::string hex(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// Publishes about `pages` pages (one row of 60,000 characters per page) through a
// Database on a Remote; the marker file, written last, says it is complete.
void build_remote(const fs::path& dir, std::uint64_t pages) {
  fs::remove_all(dir);
  fs::create_directories(dir / "bucket");
  std::fprintf(stderr, "application_abi_bench: publishing %llu pages into %s (once)\n",
               static_cast<unsigned long long>(pages), dir.c_str());
  const std::uint64_t rows = pages - 8;  // the interior and schema pages take the rest
  AppSync published;
  {
    AppRemote remote(dir / "bucket");
    AppDatabase writer(dir / "writer", remote.handle(), kBudget);
    writer.execute("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)");
    for (std::uint64_t done = 0; done < rows;) {
      const std::uint64_t batch = std::min<std::uint64_t>(512, rows - done);
      writer.execute(series(batch, "INSERT INTO t (v) SELECT hex(randomblob(30000)) FROM n"));
      done += batch;
    }
    published = writer.sync();
    if (published.outcome != QUORVEL_SYNC_PUBLISHED_V1) throw BenchError("the writer's sync did not publish");
  }
  fs::remove_all(dir / "writer");
  std::ofstream(dir / "revision") << hex(published.revision) << ' ' << rows << '\n';
}

const Published& published_remote() {
  static const Published cached = [] {
    const fs::path dir = cache_root() / ("pages-" + std::to_string(remote_pages()));
    if (!fs::exists(dir / "revision")) build_remote(dir, remote_pages());
    std::ifstream in(dir / "revision");
    std::string text;
    Published published{dir / "bucket", {}, 0};
    in >> text >> published.rows;
    if (text.size() != 64) throw BenchError("damaged cache marker " + (dir / "revision").string());
    for (std::size_t i = 0; i < 32; ++i)
      published.revision[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return published;
  }();
  return cached;
}

std::string point_lookup() {
  return "SELECT length(v) FROM t WHERE k = " + std::to_string(published_remote().rows / 2 + 1);
}

struct ColdRead {
  double open_ms = 0;
  double query_ms = 0;
  double fetched = 0;
  double touched = 0;
  double open_gets = 0;   // every object get of the open
  double query_gets = 0;  // and of the query
};

// A Snapshot opened cold on a new Remote over the counting bucket, and the lookup.
ColdRead app_cold_read(const fs::path& dir, bool prefetch) {
  const Published& source = published_remote();
  CountingBucket bucket(source.bucket);
  AppRemote remote(bucket.record());
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.local_budget_bytes = kBudget;
  if (!prefetch) options.connection.prefetch_mode = QUORVEL_POLICY_DISABLED_V1;
  const std::string path = (dir / "snapshot").string();
  const std::string sql = point_lookup();
  QuorvelErrorV1 error;
  ColdRead read;
  const std::uint64_t gets_before = bucket.piece_gets();
  const std::uint64_t all_gets_before = bucket.gets();
  auto start = Clock::now();
  std::uint64_t snapshot = 0;
  check(quorvel_open_revision_v1(reinterpret_cast<const std::uint8_t*>(path.data()), path.size(),
                                 source.revision.data(), remote.handle(), &options, &snapshot, &error),
        error, "open revision");
  read.open_ms = seconds_since(start) * 1e3;
  const std::uint64_t gets_after_open = bucket.gets();
  read.open_gets = static_cast<double>(gets_after_open - all_gets_before);
  start = Clock::now();
  std::uint64_t rows = 0;
  check(quorvel_snapshot_query_v1(snapshot, sql.data(), sql.size(), nullptr, &rows, &error), error, "snapshot query");
  QuorvelValueV1 value;
  check(quorvel_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), error, "value");
  read.query_ms = seconds_since(start) * 1e3;
  if (value.integer_value != 60000) throw BenchError("wrong answer from the Snapshot");
  check(quorvel_rows_release_v1(rows, &error), error, "rows release");
  read.fetched = static_cast<double>(bucket.piece_gets() - gets_before);
  read.query_gets = static_cast<double>(bucket.gets() - gets_after_open);
  QuorvelSnapshotStatusV1 status;
  check(quorvel_snapshot_status_v1(snapshot, &status, sizeof status, &error), error, "snapshot status");
  read.touched = static_cast<double>(status.resident_piece_bytes / kPageBytes);
  check(quorvel_snapshot_close_v1(snapshot, &error), error, "snapshot close");
  check(quorvel_snapshot_release_v1(snapshot, &error), error, "snapshot release");
  return read;
}

void runtime_check(std::uint32_t code, ErrorV1& error, const char* what) {
  if (code == 0) return;
  const std::string message(reinterpret_cast<const char*>(error.message.data), error.message.length);
  quorvel_runtime_buffer_release_v1(error.message.token, nullptr);
  throw BenchError(std::string(what) + " failed: " + message);
}

// The same lookup through an exact-revision sparse runtime session.
ColdRead runtime_cold_read(const fs::path& dir) {
  const Published& source = published_remote();
  CountingBucket bucket(source.bucket);
  BucketAdapterV1 adapter = bucket.record();
  ErrorV1 error;
  quorvel_runtime_error_init_v1(&error);
  ExchangeOptionsV1 exchange_options;
  quorvel_runtime_exchange_options_init_v1(&exchange_options);
  std::uint64_t exchange = 0;
  runtime_check(quorvel_runtime_exchange_open_with_bucket_v1(&exchange_options, &adapter, &exchange, &error), error,
                "exchange open");
  const std::string root = (dir / "session").string();
  const std::string client = "application-abi-bench";
  OpenOptionsV1 open;
  quorvel_runtime_open_options_init_v1(&open);
  open.root = reinterpret_cast<const std::uint8_t*>(root.data());
  open.root_len = root.size();
  open.client_id = reinterpret_cast<const std::uint8_t*>(client.data());
  open.client_id_len = client.size();
  open.local_budget_bytes = kBudget;
  AttachmentOptionsV1 attachment;
  quorvel_runtime_attachment_options_init_v1(&attachment);
  SparseOptionsV1 sparse;
  quorvel_runtime_sparse_options_init_v1(&sparse);
  sparse.flags = 1;
  std::memcpy(sparse.revision, source.revision.data(), 32);
  ColdRead read;
  const std::uint64_t gets_before = bucket.piece_gets();
  const std::uint64_t all_gets_before = bucket.gets();
  auto start = Clock::now();
  std::uint64_t session = 0;
  runtime_check(quorvel_runtime_session_open_sparse_v1(&open, &attachment, &sparse, exchange, &session, &error), error,
                "sparse open");
  read.open_ms = seconds_since(start) * 1e3;
  const std::uint64_t gets_after_open = bucket.gets();
  read.open_gets = static_cast<double>(gets_after_open - all_gets_before);
  const std::string sql = point_lookup();
  start = Clock::now();
  RuntimeBuffer rows{0, nullptr, 0};
  runtime_check(quorvel_runtime_session_execute_v1(session, reinterpret_cast<const std::uint8_t*>(sql.data()),
                                                   sql.size(), nullptr, 0, &rows, &error),
                error, "sparse query");
  read.query_ms = seconds_since(start) * 1e3;
  if (read_trr2(rows.data, rows.length).checksum != 60000) throw BenchError("wrong answer from the sparse session");
  quorvel_runtime_buffer_release_v1(rows.token, nullptr);
  read.fetched = static_cast<double>(bucket.piece_gets() - gets_before);
  read.query_gets = static_cast<double>(bucket.gets() - gets_after_open);
  BranchStatusV1 status;
  quorvel_runtime_branch_status_init_v1(&status);
  runtime_check(quorvel_runtime_session_branch_status_v1(session, &status, sizeof status, &error), error,
                "branch status");
  read.touched = static_cast<double>(status.resident_piece_bytes / kPageBytes);
  runtime_check(quorvel_runtime_session_close_v1(session, &error), error, "session close");
  runtime_check(quorvel_runtime_session_release_v1(session, &error), error, "session release");
  runtime_check(quorvel_runtime_exchange_close_v1(exchange, &error), error, "exchange close");
  runtime_check(quorvel_runtime_exchange_release_v1(exchange, &error), error, "exchange release");
  return read;
}

void BM_ColdSnapshot(benchmark::State& state) {
  guarded(state, [&] {
    const bool prefetch = state.range(0) == 1;
    published_remote();
    std::vector<double> app_open, app_query, app_first, runtime_open, runtime_query, runtime_first;
    double app_fetched = 0, app_touched = 0, runtime_fetched = 0, runtime_touched = 0;
    ColdRead app_last, runtime_last;
    for (auto _ : state) {
      ColdRead app, runtime;
      {
        ScratchDir dir("application_abi_cold_app");
        app = app_cold_read(dir.path(), prefetch);
      }
      {
        ScratchDir dir("application_abi_cold_runtime");
        runtime = runtime_cold_read(dir.path());
      }
      state.SetIterationTime((app.open_ms + app.query_ms) / 1e3);
      app_open.push_back(app.open_ms);
      app_query.push_back(app.query_ms);
      app_first.push_back(app.open_ms + app.query_ms);
      runtime_open.push_back(runtime.open_ms);
      runtime_query.push_back(runtime.query_ms);
      runtime_first.push_back(runtime.open_ms + runtime.query_ms);
      app_fetched = app.fetched;
      app_touched = app.touched;
      runtime_fetched = runtime.fetched;
      runtime_touched = runtime.touched;
      app_last = app;
      runtime_last = runtime;
    }
    state.counters["app_open_ms"] = median(app_open);
    state.counters["app_query_ms"] = median(app_query);
    state.counters["app_first_row_ms"] = median(app_first);
    state.counters["app_pages_fetched"] = app_fetched;
    state.counters["app_pages_touched"] = app_touched;
    state.counters["runtime_open_ms"] = median(runtime_open);
    state.counters["runtime_query_ms"] = median(runtime_query);
    state.counters["runtime_first_row_ms"] = median(runtime_first);
    state.counters["runtime_pages_fetched"] = runtime_fetched;
    state.counters["runtime_pages_touched"] = runtime_touched;
    state.counters["app_open_gets"] = app_last.open_gets;
    state.counters["app_query_gets"] = app_last.query_gets;
    state.counters["runtime_open_gets"] = runtime_last.open_gets;
    state.counters["runtime_query_gets"] = runtime_last.query_gets;
    state.counters["ratio"] = median(runtime_first) / median(app_first);
    state.counters["target_max_ms"] = 50;
    state.counters["remote_mib"] = static_cast<double>(remote_pages() * kPageBytes) / (1 << 20);
  });
}

// ---- DuckDB against SQLite ---------------------------------------------------------

// CPU seconds the whole process has used so far, all threads.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

constexpr const char* kAggregate = "SELECT grp, count(*), sum(val), min(val), max(val) FROM t GROUP BY grp";

void BM_DuckDbAggregate(benchmark::State& state) {
  guarded(state, [&] {
    const std::string library = duckdb_library();
    if (library.empty() || !fs::exists(library)) throw BenchError("no DuckDB library: set QUORVEL_DUCKDB_LIBRARY");
    const std::uint64_t rows = scaled_count("QV_APPLICATION_ABI_BENCH_ROWS", 10'000'000);
    ScratchDir dir("application_abi_duckdb");
    AppDatabase database(dir.path() / "db", 0, kBudget, library);
    database.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, grp INTEGER, val REAL)");
    for (std::uint64_t done = 0; done < rows;) {
      const std::uint64_t batch = std::min<std::uint64_t>(1'000'000, rows - done);
      database.execute(series(batch, "INSERT INTO t (id, grp, val) SELECT x + " + std::to_string(done) +
                                         ", (x + " + std::to_string(done) + ") % 100, (x % 1000) * 0.5 FROM n"));
      done += batch;
    }
    std::vector<double> duckdb_s, sqlite_s, native_s, ratios, native_ratios, duckdb_cpu, sqlite_cpu, native_cpu;
    std::uint64_t checksum = 0;
    for (auto _ : state) {
      const auto all = Clock::now();
      for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        double cpu = process_cpu_seconds();
        checksum += read_all_values(database.query(kAggregate, QUORVEL_QUERY_DUCKDB_V1));
        duckdb_s.push_back(seconds_since(start));
        duckdb_cpu.push_back(process_cpu_seconds() - cpu);
        start = Clock::now();
        cpu = process_cpu_seconds();
        checksum += read_all_values(database.query(kAggregate, QUORVEL_QUERY_SQLITE_V1));
        sqlite_s.push_back(seconds_since(start));
        sqlite_cpu.push_back(process_cpu_seconds() - cpu);
        {
          // The same rows in a native table: BIGINT id and grp, DOUBLE val, as the
          // scan declares the SQLite columns.
          NativeDuckDb native(library);
          native.query("CREATE TABLE t AS SELECT i AS id, i % 100 AS grp, ((i % 1000) * 0.5)::DOUBLE AS val "
                       "FROM range(1, " + std::to_string(rows + 1) + ") r(i)");
          start = Clock::now();
          cpu = process_cpu_seconds();
          const std::uint64_t groups = native.query(kAggregate);
          native_s.push_back(seconds_since(start));
          native_cpu.push_back(process_cpu_seconds() - cpu);
          if (groups != 100) throw BenchError("plain DuckDB returned " + std::to_string(groups) + " groups");
        }
        ratios.push_back(sqlite_s.back() / duckdb_s.back());
        native_ratios.push_back(native_s.back() / duckdb_s.back());
      }
      state.SetIterationTime(seconds_since(all));
    }
    benchmark::DoNotOptimize(checksum);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["duckdb_s"] = median(duckdb_s);
    state.counters["sqlite_s"] = median(sqlite_s);
    state.counters["ratio"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["target"] = 10;
    state.counters["native_s"] = median(native_s);
    state.counters["native_ratio"] = median(native_ratios);
    state.counters["native_ratio_min"] = *std::min_element(native_ratios.begin(), native_ratios.end());
    state.counters["native_ratio_max"] = *std::max_element(native_ratios.begin(), native_ratios.end());
    state.counters["native_target"] = 0.15;
    state.counters["duckdb_cpu_s"] = median(duckdb_cpu);
    state.counters["sqlite_cpu_s"] = median(sqlite_cpu);
    state.counters["native_cpu_s"] = median(native_cpu);
  });
}

BENCHMARK(BM_PointQuery)->Name("AppAbi/PointQuery")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowsValue)->Name("AppAbi/RowsValue")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointQueryPlain)->Name("AppAbi/PointQueryPlain/Idle")->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PointQueryPlain)->Name("AppAbi/PointQueryPlain/Loaded")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Publish)->Name("AppAbi/Publish")->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdSnapshot)
    ->Name("AppAbi/ColdSnapshot")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuckDbAggregate)->Name("AppAbi/DuckDbAggregate")->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("machine", machine_description());
  benchmark::RunSpecifiedBenchmarks();
  // The shared tables: closed while the library is still whole.
  point_tables.reset();
  wide_point_tables.reset();
  benchmark::Shutdown();
  return 0;
}

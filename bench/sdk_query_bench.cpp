// Queries through the SDK's Database against the same queries through the Runtime
// ABI, on one local session holding t(id INTEGER PRIMARY KEY, v TEXT) with
// $QV_SDK_QUERY_BENCH_ROWS rows (default 10,000):
//   SdkQuery/DatabasePointQuery  database_query of SELECT v FROM t WHERE id = ?: the
//                                operation frame, the query rules (transaction
//                                control, the runtime's read-only flag, pragma
//                                check), the statement and the decoded SdkRows
//   SdkQuery/RuntimePointQuery   the same statement as a host runs it: TRB1
//                                bindings, quorvel_runtime_session_execute_v1 on
//                                the same session, the TRR2 buffer copied, given
//                                back and decoded
//   SdkQuery/PointQueryRatio     both sides taking turns in blocks of kBlock
//                                queries; ratio = the median over the block pairs
//                                of Runtime ABI time / SDK time (the SDK's share
//                                of the ABI's speed, target at least 0.9)
//   SdkQuery/DuckDbSelectOne     latency of SELECT 1 with the DuckDB engine through
//                                the SDK, which opens and gives back a DuckDB
//                                analytical handle for every query
// The DuckDB library comes from $QUORVEL_DUCKDB_LIBRARY, else the one the build
// found. Files go under $QV_BENCH_DIR (default the system temporary directory).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/database_ops.h"
#include "sdk/session_calls.h"
#include "values/sql_codec.h"

namespace {

using namespace quorvel;
using namespace quorvel::sdk;

constexpr int kBlock = 200;
constexpr const char* kPointQuery = "SELECT v FROM t WHERE id = ?";

std::uint64_t table_rows() {
  if (const char* rows = std::getenv("QV_SDK_QUERY_BENCH_ROWS")) return std::max<std::uint64_t>(1, std::strtoull(rows, nullptr, 10));
  return 10'000;
}

std::string duckdb_library() {
  if (const char* path = std::getenv("QUORVEL_DUCKDB_LIBRARY")) return path;
  return QV_BENCH_DUCKDB_LIBRARY;
}

template <class T>
T ok(SdkResult<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + to_string(result.error()));
  return std::move(*result);
}
void ok(SdkResult<void> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + to_string(result.error()));
}

// One Database over a fresh local session, built on first use and closed by main.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<Database> database;
  std::uint64_t rows = table_rows();

  Fixture() {
    const char* base = std::getenv("QV_BENCH_DIR");
    std::string pattern = (base != nullptr ? std::string(base) : std::filesystem::temp_directory_path().string()) +
                          "/sdk_query_bench_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    dir = pattern;
    OpenSettings settings;
    settings.sync_policy = SdkSyncPolicy{SyncMode::Manual, 30, 200, 1000, 250, 30000};
    auto session = open_configured_session(dir.string(), "client-bench", settings);
    if (!session) throw std::runtime_error("open: " + session.error().message);
    const std::string library = duckdb_library();
    database = std::make_shared<Database>(std::move(*session), nullptr,
                                          std::make_shared<const AnalyticalEnginePath>(
                                              AnalyticalEnginePath{.given = library, .resolved = library}),
                                          ConnectionOptions{});
    ok(database_execute(*database, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", SdkBindings::positional()),
       "create");
    ok(database_execute(*database,
                        "INSERT INTO t(id, v) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                        "WHERE i < ?) SELECT i, printf('value-%08d', i) FROM n",
                        SdkBindings::positional({SdkValue::integer(static_cast<std::int64_t>(rows))})),
       "fill");
  }

  void close() {
    ok(database_close(*database), "close");
    database.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // The ids visited in turn, spread over the table.
  std::int64_t id(std::uint64_t i) const { return static_cast<std::int64_t>((i * 7919) % rows + 1); }
};

Fixture* fixture_instance = nullptr;
Fixture& fixture() {
  if (fixture_instance == nullptr) fixture_instance = new Fixture();
  return *fixture_instance;
}

void sdk_point_query(Fixture& f, std::uint64_t i) {
  SdkRows rows = ok(database_query(*f.database, kPointQuery,
                                   SdkBindings::positional({SdkValue::integer(f.id(i))}), QueryEngine::Sqlite),
                    "database query");
  if (rows.rows.size() != 1) throw std::runtime_error("point query found no row");
  benchmark::DoNotOptimize(rows);
}

void runtime_point_query(Fixture& f, std::uint64_t i) {
  const std::uint64_t session = f.database->session()->session();
  auto bindings = values::encode_sql_bindings(values::SqlBindings::positional({values::SqlValue::integer(f.id(i))}));
  if (!bindings) throw std::runtime_error("bindings: " + bindings.error().message);
  ErrorV1 error{};
  error.struct_size = sizeof(ErrorV1);
  error.abi_version = 1;
  RuntimeBuffer buffer{};
  const std::string_view sql(kPointQuery);
  if (quorvel_runtime_session_execute_v1(session, reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size(),
                                         bindings->data(), bindings->size(), &buffer, &error) != 0) {
    quorvel_runtime_buffer_release_v1(error.message.token, nullptr);
    throw std::runtime_error("runtime execute failed");
  }
  base::Bytes bytes(buffer.data, buffer.data + buffer.length);
  quorvel_runtime_buffer_release_v1(buffer.token, nullptr);
  auto rows = values::decode_sql_rows(bytes);
  if (!rows || rows->rows.size() != 1) throw std::runtime_error("point query found no row");
  benchmark::DoNotOptimize(rows);
}

void BM_DatabasePointQuery(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t i = 0;
  for (auto _ : state) sdk_point_query(f, i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DatabasePointQuery)->Name("SdkQuery/DatabasePointQuery")->Unit(benchmark::kMicrosecond);

void BM_RuntimePointQuery(benchmark::State& state) {
  Fixture& f = fixture();
  std::uint64_t i = 0;
  for (auto _ : state) runtime_point_query(f, i++);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RuntimePointQuery)->Name("SdkQuery/RuntimePointQuery")->Unit(benchmark::kMicrosecond);

// Each iteration runs a block on each side, the order alternating, so that both
// see the same machine; the ratio is the median over the iterations of the
// block's Runtime ABI time over its SDK time, which a burst of load on the shared
// machine moves less than the ratio of the totals.
void BM_PointQueryRatio(benchmark::State& state) {
  Fixture& f = fixture();
  using Clock = std::chrono::steady_clock;
  Clock::duration sdk_total{};
  Clock::duration abi_total{};
  std::vector<double> ratios;
  std::uint64_t i = 0;
  bool sdk_first = true;
  for (auto _ : state) {
    Clock::duration sdk{};
    Clock::duration abi{};
    for (int side = 0; side < 2; ++side) {
      const bool run_sdk = (side == 0) == sdk_first;
      const auto start = Clock::now();
      for (int q = 0; q < kBlock; ++q) {
        if (run_sdk) {
          sdk_point_query(f, i + q);
        } else {
          runtime_point_query(f, i + q);
        }
      }
      (run_sdk ? sdk : abi) += Clock::now() - start;
    }
    ratios.push_back(std::chrono::duration<double>(abi).count() / std::chrono::duration<double>(sdk).count());
    sdk_total += sdk;
    abi_total += abi;
    i += kBlock;
    sdk_first = !sdk_first;
  }
  std::sort(ratios.begin(), ratios.end());
  const double queries = static_cast<double>(state.iterations()) * kBlock;
  state.counters["sdk_us"] = std::chrono::duration<double, std::micro>(sdk_total).count() / queries;
  state.counters["abi_us"] = std::chrono::duration<double, std::micro>(abi_total).count() / queries;
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}
BENCHMARK(BM_PointQueryRatio)->Name("SdkQuery/PointQueryRatio")->Unit(benchmark::kMillisecond)->MinTime(5.0);

void BM_DuckDbSelectOne(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    SdkRows rows = ok(database_query(*f.database, "SELECT 1", SdkBindings::positional(), QueryEngine::DuckDb),
                      "duckdb query");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_DuckDbSelectOne)->Name("SdkQuery/DuckDbSelectOne")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int status = 0;
  try {
    benchmark::RunSpecifiedBenchmarks();
    // Closed here, while the runtime's own state still lives.
    if (fixture_instance != nullptr) fixture_instance->close();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sdk_query_bench: %s\n", error.what());
    status = 1;
  }
  benchmark::Shutdown();
  return status;
}

// Shared pieces of bench/application_abi_bench.cpp, which runs its workloads
// through the Application ABI (libquorvel.so, as an application calls it), beside
// the same workloads through the Runtime ABI and plain SQLite:
//   - check(): turns a failed call into a BenchError with the error's message;
//   - AppRemote, AppDatabase: a Remote and a Database with the calls the
//     benchmarks make, closed and released in order by their destructors;
//   - CountingBucket: a host bucket (BucketAdapterV1) over a filesystem bucket
//     directory that counts its object gets and piece gets, so that a cold read
//     can report the pages it fetched;
//   - page_limit(): the time to digest (SHA-256) and compress (zstd level 3) a set
//     of pages on 16 threads in memory, the limit a publication is measured against.
// Failures throw BenchError (local_road_support.h).
#ifndef QUORVEL_BENCH_APPLICATION_ABI_SUPPORT_H
#define QUORVEL_BENCH_APPLICATION_ABI_SUPPORT_H

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "local_road_support.h"
#include "quorvel/application_abi_v1.h"

namespace quorvel::storage {
class BucketStorageAdapter;
}

namespace quorvel::bench {

// Throws the error's message when `result` is 1; gives the record's buffers back.
void check(std::uint32_t result, QuorvelErrorV1& error, std::string_view what);

class AppRemote {
 public:
  // A Remote on a bucket directory, default options.
  explicit AppRemote(const std::filesystem::path& bucket);
  // A Remote on a host bucket.
  explicit AppRemote(const BucketAdapterV1& adapter);
  ~AppRemote();
  AppRemote(const AppRemote&) = delete;
  AppRemote& operator=(const AppRemote&) = delete;
  std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_ = 0;
};

struct AppSync {
  std::uint32_t outcome = 0;
  std::array<std::uint8_t, 32> revision{};
};

class AppDatabase {
 public:
  // Opens the Database in `dir` (manual sync) on `remote` (0 for a local one),
  // with a local budget of `budget_bytes` and, when not empty, a DuckDB library.
  AppDatabase(const std::filesystem::path& dir, std::uint64_t remote, std::uint64_t budget_bytes,
              const std::string& duckdb_library = {});
  ~AppDatabase();
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;

  void execute(std::string_view sql);
  // A query's rows handle (the caller releases it).
  std::uint64_t query(std::string_view sql, std::uint32_t engine = QUORVEL_QUERY_SQLITE_V1);
  // The integer at row 0, column 0 of a query.
  std::int64_t query_integer(std::string_view sql);
  AppSync sync();
  QuorvelDatabaseStatusV1 status();
  std::uint64_t handle() const { return handle_; }

 private:
  std::uint64_t handle_ = 0;
};

// Reads every value of a rows handle through quorvel_rows_value_v1 and releases
// it; the sum folds integers and text lengths so nothing is optimised away.
std::uint64_t read_all_values(std::uint64_t rows);

class CountingBucket {
 public:
  explicit CountingBucket(const std::filesystem::path& bucket);
  ~CountingBucket();
  CountingBucket(const CountingBucket&) = delete;
  CountingBucket& operator=(const CountingBucket&) = delete;

  // The adapter record; this object must outlive every Remote and exchange on it.
  BucketAdapterV1 record();
  std::uint64_t gets() const { return gets_.load(); }
  std::uint64_t piece_gets() const { return piece_gets_.load(); }
  // Every object get sleeps this long first (a remote's latency per request).
  void set_get_delay(std::chrono::microseconds delay) { get_delay_us_.store(delay.count()); }
  // The keys of the object gets since the last call, in order (repeats kept).
  std::vector<std::string> take_gotten_keys();
  // The object of a key, read from the directory without counting or delay.
  std::vector<std::uint8_t> read_object(const std::string& key) const;

 private:
  static CountingBucket& self(void* user_data) { return *static_cast<CountingBucket*>(user_data); }
  static std::uint32_t get_cb(void*, const std::uint8_t*, std::uint64_t, HostEmitV1, void*, HostErrorV1*);
  static std::uint32_t put_cb(void*, const std::uint8_t*, std::uint64_t, const std::uint8_t*, std::uint64_t,
                              HostErrorV1*);
  static std::uint32_t exists_cb(void*, const std::uint8_t*, std::uint64_t, std::uint32_t*, HostErrorV1*);
  static std::uint32_t list_cb(void*, const std::uint8_t*, std::uint64_t, HostEmitV1, void*, HostErrorV1*);
  static std::uint32_t delete_cb(void*, const std::uint8_t*, std::uint64_t, HostErrorV1*);
  static std::uint32_t head_get_cb(void*, HostEmitV1, void*, HostErrorV1*);
  static std::uint32_t head_swap_cb(void*, std::uint8_t, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                    std::uint64_t, std::uint32_t*, HostErrorV1*);
  static std::uint32_t floor_get_cb(void*, HostEmitV1, void*, HostErrorV1*);
  static std::uint32_t floor_swap_cb(void*, std::uint8_t, const std::uint8_t*, std::uint64_t, const std::uint8_t*,
                                     std::uint64_t, std::uint32_t*, HostErrorV1*);
  static void counters_cb(void*, BucketCounterSnapshotV1*);

  std::shared_ptr<storage::BucketStorageAdapter> store_;
  std::atomic<std::uint64_t> gets_{0};
  std::atomic<std::uint64_t> piece_gets_{0};
  std::atomic<std::int64_t> get_delay_us_{0};
  std::mutex keys_mutex_;
  std::vector<std::string> gotten_keys_;
};

// Seconds to digest and compress `pages` (each 65,536 bytes) on 16 threads.
double page_limit_seconds(const std::vector<std::string>& pages);

// The pages of a plain SQLite database file (page size 65,536).
std::vector<std::string> file_pages(const std::filesystem::path& file);

// $name as an unsigned count scaled by $QV_BENCH_SCALE, else `fallback` scaled.
std::uint64_t scaled_count(const char* name, std::uint64_t fallback);

// The DuckDB library: $QUORVEL_DUCKDB_LIBRARY, else the one the build found.
std::string duckdb_library();

}  // namespace quorvel::bench

#endif  // QUORVEL_BENCH_APPLICATION_ABI_SUPPORT_H

// Shared pieces of the local-road benchmarks, which run one workload through
// quorvel's Runtime ABI (libquorvel.so) and through plain SQLite (the qv_sqlite3
// amalgamation, same flags) on the same disk, in the same process:
//   - ScratchDir: a workload's directory under $QV_BENCH_DIR (or the temp dir),
//     removed when the object goes away;
//   - Trb1: "TRB1" positional bindings built in place;
//   - Trr2Cursor: a forward reader of "TRR2" rows that visits every value;
//   - QuorvelDb: one runtime session on a directory (WAL profile) and its calls;
//   - PlainDb: one SQLite connection with page size 65536, WAL and synchronous
//     FULL, and its prepared statements;
//   - Latencies, payload and sizing helpers.
// Everything here belongs to the benchmark thread that made it; none of it is
// shared between threads. Failures throw BenchError: the benchmarks catch it at
// the top of each workload and report it as the workload's error.
#ifndef QUORVEL_BENCH_LOCAL_ROAD_SUPPORT_H
#define QUORVEL_BENCH_LOCAL_ROAD_SUPPORT_H

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvel/runtime_abi.h"

namespace quorvel::bench {

struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Sizing, clock and files ------------------------------------------------

// Workload sizes are multiplied by $QV_BENCH_SCALE (default 1.0; e.g. 0.05 for a
// quick smoke run). Never returns less than `minimum`.
std::uint64_t scaled(std::uint64_t full, std::uint64_t minimum = 1);

using Clock = std::chrono::steady_clock;
inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The directory benchmarks write under: $QV_BENCH_DIR, else the system temp dir.
std::filesystem::path bench_root();

class ScratchDir {
 public:
  explicit ScratchDir(std::string_view name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sum of the sizes of the regular files under `path` (recursively), or of the
// file itself; 0 when absent.
std::uint64_t tree_bytes(const std::filesystem::path& path);

// Deterministic bytes from a seeded generator; random, so zstd cannot shrink the
// pieces below the data's real size.
class Payload {
 public:
  explicit Payload(std::uint64_t seed) : engine_(seed) {}
  void fill(std::string& out, std::size_t size);
  std::uint64_t next(std::uint64_t bound) { return engine_() % bound; }

 private:
  std::mt19937_64 engine_;
};

// Every latency of a workload, in seconds; percentiles by nearest rank.
class Latencies {
 public:
  void reserve(std::size_t n) { samples_.reserve(n); }
  void add(double seconds) { samples_.push_back(seconds); }
  double percentile(double p);  // p in [0, 100]
  std::size_t size() const { return samples_.size(); }

 private:
  std::vector<double> samples_;
  bool sorted_ = false;
};

// ---- "TRB1" bindings and "TRR2" rows ----------------------------------------

class Trb1 {
 public:
  Trb1() { clear(); }
  void clear();
  Trb1& integer(std::int64_t value);
  Trb1& text(std::string_view value) { return bytes('T', value); }
  Trb1& blob(std::string_view value) { return bytes('B', value); }
  const std::uint8_t* data() const { return buffer_.data(); }
  std::size_t size() const { return buffer_.size(); }

 private:
  Trb1& bytes(char tag, std::string_view value);
  void put_u64(std::uint64_t value);
  std::vector<std::uint8_t> buffer_;
  std::uint32_t count_ = 0;
};

// Walks a "TRR2" buffer; each visit folds every value into `checksum` (integers
// by value, texts and blobs by length) so the reading cannot be optimised away.
struct Trr2Summary {
  std::uint64_t rows = 0;
  std::uint64_t checksum = 0;
};
Trr2Summary read_trr2(const std::uint8_t* data, std::uint64_t length);

// ---- quorvel through the Runtime ABI ---------------------------------------

class QuorvelDb {
 public:
  // Opens a session on `root` (created if absent) with the WAL profile and the
  // given local budget, through the plain open (WAL frames validated); with
  // $QV_BENCH_WAL_VALIDATION=off, through the configured open without validation.
  QuorvelDb(const std::filesystem::path& root, std::uint64_t local_budget_bytes);
  ~QuorvelDb();
  QuorvelDb(const QuorvelDb&) = delete;
  QuorvelDb& operator=(const QuorvelDb&) = delete;

  // Runs one statement on the default connection and reads its rows.
  Trr2Summary execute(std::string_view sql, const Trb1* bindings = nullptr);
  // Runs the calls in one immediate transaction and reads the rows.
  Trr2Summary transact(const std::vector<StatementCallV1>& calls);
  BranchStatusV1 branch_status();
  // Closes and releases the session; the destructor does it if still open.
  void close();
  const std::filesystem::path& root() const { return root_; }
  // The Runtime ABI session handle, for calls this class does not wrap.
  std::uint64_t session() const { return session_; }

  static StatementCallV1 call(std::string_view sql, const Trb1& bindings);

 private:
  Trr2Summary take_rows(RuntimeBuffer& rows);
  std::filesystem::path root_;
  std::uint64_t session_ = 0;
};

// ---- plain SQLite -----------------------------------------------------------

class PlainStatement {
 public:
  PlainStatement(sqlite3* db, std::string_view sql);
  ~PlainStatement();
  PlainStatement(const PlainStatement&) = delete;
  PlainStatement& operator=(const PlainStatement&) = delete;
  sqlite3_stmt* get() { return stmt_; }
  void bind_int(int index, std::int64_t value);
  void bind_text(int index, std::string_view value);
  void bind_blob(int index, std::string_view value);
  // Steps to the end, folding every column of every row like read_trr2, then
  // resets the statement and clears its bindings.
  Trr2Summary run();

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class PlainDb {
 public:
  // Opens (creating) `file` and applies page_size=65536 (before any table),
  // journal_mode=WAL and synchronous=FULL.
  explicit PlainDb(const std::filesystem::path& file);
  ~PlainDb();
  PlainDb(const PlainDb&) = delete;
  PlainDb& operator=(const PlainDb&) = delete;
  void exec(const char* sql);
  sqlite3* get() { return db_; }
  void close();
  // The database file with its "-wal" and "-shm" companions.
  std::uint64_t bytes_on_disk() const;

 private:
  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
};

// One busy thread per core (std::thread::hardware_concurrency), each spinning
// until the object goes away: the load the loaded variants run beside.
class BusyThreads {
 public:
  BusyThreads();
  ~BusyThreads() { stop(); }
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;
  std::size_t size() const { return threads_.size(); }

 private:
  void stop();
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A short description of the machine: cores and the device under bench_root().
std::string machine_description();

}  // namespace quorvel::bench

#endif  // QUORVEL_BENCH_LOCAL_ROAD_SUPPORT_H

// The remote paths through the Application ABI, each beside its floor measured in
// the same run on the same number of threads (the machine's cores, as many as the
// library's piece encoders), with the peak resident memory of each step.
//
//   RemotePaths/<workload>   <workload> BlobParams: QV_REMOTE_BENCH_ROWS rows
//                            (default 65,536, scaled by QV_BENCH_SCALE) of 2 KiB of
//                            compressible text and a 2 KiB random blob, both bound as
//                            parameters, in 130 transactions (about 256 MiB of rows;
//                            every statement's bindings travel in the revision record).
//                            SmallRecipes: the same rows made inside SQL (one short
//                            statement per transaction). One iteration runs, in order:
//     publish   quorvel_database_sync_v1 of the 130 local commits into a fresh bucket
//               directory on tmpfs (/dev/shm). Floor: SHA-256 + zstd level 3 of the
//               pages of the same rows in a plain SQLite file, in memory.
//               ratio = floor time / publish time (targets 0.5 with blob
//               parameters, 0.7 with small recipes).
//     pull      a second Database on a Remote of its own, which synchronised once
//               after the table was created: its sync (Pulled, every piece of the
//               new revision staged and installed) and a query of the last row. Floor: read every object of
//               the bucket and zstd-decompress every piece. ratio = floor / pull
//               (target 0.5).
//     snapshot  the writer publishes a second revision (a few rows more); then a
//               Snapshot of the first revision opened cold in an empty directory on
//               a counting host bucket (prefetch off), and a point query read to its
//               first row. Floor: get + SHA-256 of every object the open and the
//               query fetched, on one thread. ratio = snapshot time / floor
//               (target at most 2).
//   RemotePaths/Snapshot1GiB the same snapshot step on a 1 GiB remote of small recipes
//                            (two revisions, built once and kept under
//                            QV_REMOTE_BENCH_CACHE, default beside the binary), every
//                            get delayed by 2 ms. Target: first row under 100 ms.
//
// Counters: seconds of each step and its floor, the ratio, the revision record's
// size, and for each step its peak resident memory above the resident memory before
// it (VmHWM after resetting it through /proc/self/clear_refs), also as a multiple of
// the revision record's size.
#include <benchmark/benchmark.h>

#include <openssl/sha.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "application_abi_support.h"

#ifndef QV_REMOTE_BENCH_DEFAULT_CACHE
#define QV_REMOTE_BENCH_DEFAULT_CACHE "remote_paths_bench_cache"
#endif

namespace {

namespace fs = std::filesystem;
using namespace quorvel::bench;

constexpr std::uint64_t kBudget = 8ull << 30;
constexpr std::uint64_t kCommits = 130;
constexpr std::size_t kTextBytes = 2048;
constexpr std::size_t kBlobBytes = 2048;
constexpr const char* kCreate = "CREATE TABLE t (id INTEGER PRIMARY KEY, note TEXT, data BLOB)";
constexpr const char* kInsert = "INSERT INTO t (id, note, data) VALUES (?1, ?2, ?3)";

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

template <class Body>
void guarded(benchmark::State& state, Body body) {
  try {
    body();
  } catch (const std::exception& failure) {
    state.SkipWithError(failure.what());
  }
}

std::size_t threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// ---- Resident memory -------------------------------------------------------------

double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  }
  return 0;
}

// The peak resident memory of a step above the resident memory before it.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    before_ = status_mib("VmRSS");
  }
  double above_mib() const { return std::max(0.0, status_mib("VmHWM") - before_); }

 private:
  double before_ = 0;
};

// With QV_REMOTE_BENCH_TRACE set, each step's start and end on CLOCK_MONOTONIC
// (seconds) go to stderr, to cut a profile recorded with `perf record -k
// CLOCK_MONOTONIC` to one step (perf report --time start,end).
void trace(const char* what) {
  if (std::getenv("QV_REMOTE_BENCH_TRACE") == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "remote_paths_bench: %s %ld.%06ld\n", what, static_cast<long>(now.tv_sec), now.tv_nsec / 1000);
}

// ---- The rows ----------------------------------------------------------------------

std::uint64_t row_count() { return scaled_count("QV_REMOTE_BENCH_ROWS", 65536); }

std::string series(std::uint64_t first, std::uint64_t count, const std::string& select) {
  return "WITH RECURSIVE n(x) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT x + 1 FROM n WHERE x < " +
         std::to_string(first + count - 1) + ") " + select;
}

// The row's text in SQL and in C++: "row 00000042|" repeated to 2 KiB.
const char* kTextSql = "substr(replace(hex(zeroblob(1024)), '00', printf('row %08d|', x)), 1, 2048)";

std::string row_text(std::uint64_t id) {
  char unit[32];
  std::snprintf(unit, sizeof unit, "row %08llu|", static_cast<unsigned long long>(id));
  std::string text;
  while (text.size() < kTextBytes) text += unit;
  text.resize(kTextBytes);
  return text;
}

std::string random_blob(std::mt19937_64& engine) {
  std::string blob(kBlobBytes, '\0');
  for (std::size_t i = 0; i < blob.size(); i += 8) {
    const std::uint64_t word = engine();
    std::memcpy(blob.data() + i, &word, std::min<std::size_t>(8, blob.size() - i));
  }
  return blob;
}

QuorvelBindingV1 binding_integer(std::int64_t value) {
  QuorvelBindingV1 b;
  quorvel_binding_init_v1(&b);
  b.value.kind = QUORVEL_VALUE_INTEGER_V1;
  b.value.integer_value = value;
  return b;
}

QuorvelBindingV1 binding_bytes(std::uint32_t kind, const std::string& bytes) {
  QuorvelBindingV1 b;
  quorvel_binding_init_v1(&b);
  b.value.kind = kind;
  b.value.data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  b.value.length = bytes.size();
  return b;
}

// Rows [first, first + count) as one transaction of bound INSERTs.
void insert_bound(AppDatabase& database, std::uint64_t first, std::uint64_t count, std::mt19937_64& engine) {
  QuorvelErrorV1 error;
  std::uint64_t transaction = 0;
  check(quorvel_database_transaction_begin_v1(database.handle(), QUORVEL_TRANSACTION_DEFERRED_V1, &transaction,
                                              &error),
        error, "transaction begin");
  for (std::uint64_t id = first; id < first + count; ++id) {
    const std::string text = row_text(id);
    const std::string blob = random_blob(engine);
    QuorvelBindingV1 items[3] = {binding_integer(static_cast<std::int64_t>(id)),
                                 binding_bytes(QUORVEL_VALUE_TEXT_V1, text), binding_bytes(QUORVEL_VALUE_BLOB_V1, blob)};
    QuorvelBindingsV1 bindings;
    quorvel_bindings_init_v1(&bindings);
    bindings.items = items;
    bindings.count = 3;
    QuorvelExecuteResultV1 result;
    check(quorvel_transaction_execute_v1(transaction, kInsert, std::strlen(kInsert), &bindings, &result, sizeof result,
                                         &error),
          error, "bound insert");
  }
  check(quorvel_transaction_commit_v1(transaction, &error), error, "transaction commit");
  check(quorvel_transaction_release_v1(transaction, &error), error, "transaction release");
}

std::string insert_sql(std::uint64_t first, std::uint64_t count) {
  return series(first, count, std::string("INSERT INTO t (id, note, data) SELECT x, ") + kTextSql +
                                  ", randomblob(2048) FROM n");
}

// Rows 1..rows into the Database in kCommits local commits.
void fill(AppDatabase& database, std::uint64_t rows, bool bound, std::uint64_t first = 1,
          std::uint64_t commits = kCommits) {
  std::mt19937_64 engine(first);
  const std::uint64_t per_commit = std::max<std::uint64_t>(1, (rows + commits - 1) / commits);
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t count = std::min(per_commit, rows - done);
    if (bound) {
      insert_bound(database, first + done, count, engine);
    } else {
      database.execute(insert_sql(first + done, count));
    }
    done += count;
  }
}

// The pages of the same rows in a plain SQLite file (the publication's floor works on
// them), built once per workload.
std::vector<std::string> plain_pages(std::uint64_t rows) {
  ScratchDir dir("remote_paths_plain");
  {
    PlainDb plain(dir.path() / "rows.db");
    plain.exec(kCreate);
    plain.exec("BEGIN");
    plain.exec(insert_sql(1, rows).c_str());
    plain.exec("COMMIT");
    plain.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    plain.close();
  }
  return file_pages(dir.path() / "rows.db");
}

// ---- Floors --------------------------------------------------------------------------

// SHA-256 and zstd level 3 of every page, on threads() threads.
double publish_floor_seconds(const std::vector<std::string>& pages) {
  const auto start = Clock::now();
  std::atomic<std::size_t> next{0}, output{0};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads(); ++t) {
    workers.emplace_back([&] {
      ZSTD_CCtx* context = ZSTD_createCCtx();
      std::vector<char> frame(ZSTD_compressBound(65536));
      std::size_t bytes = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < pages.size();) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(pages[i].data()), pages[i].size(), digest);
        bytes += digest[0] + ZSTD_compressCCtx(context, frame.data(), frame.size(), pages[i].data(), pages[i].size(), 3);
      }
      ZSTD_freeCCtx(context);
      output += bytes;
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (output.load() == 0) throw BenchError("the publication floor encoded nothing");
  return seconds_since(start);
}

// The bucket directory names an object's file by the hexadecimal text of its key.
std::string hex_text(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  return hex;
}

std::vector<fs::path> bucket_files(const fs::path& bucket) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(bucket)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// Reads every object of the bucket and decompresses every piece (an envelope of two
// bytes, then the zstd frame), on threads() threads.
double pull_floor_seconds(const fs::path& bucket) {
  const std::vector<fs::path> files = bucket_files(bucket);
  const auto start = Clock::now();
  std::atomic<std::size_t> next{0}, output{0};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads(); ++t) {
    workers.emplace_back([&] {
      ZSTD_DCtx* context = ZSTD_createDCtx();
      std::vector<char> page(65536);
      std::string bytes;
      std::size_t sum = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
        std::ifstream in(files[i], std::ios::binary);
        bytes.resize(static_cast<std::size_t>(fs::file_size(files[i])));
        in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        sum += bytes.size();
        if (files[i].filename().string().rfind(hex_text("pieces/"), 0) == 0) {
          if (bytes.size() > 2) {
            const std::size_t n = ZSTD_decompressDCtx(context, page.data(), page.size(), bytes.data() + 2, bytes.size() - 2);
            if (!ZSTD_isError(n)) sum += n;
          }
        }
      }
      ZSTD_freeDCtx(context);
      output += sum;
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (output.load() == 0) throw BenchError("the pull floor read nothing");
  return seconds_since(start);
}

// get + SHA-256 of each distinct object a step fetched, one after another.
double snapshot_floor_seconds(const CountingBucket& bucket, const std::vector<std::string>& keys,
                              std::chrono::microseconds delay) {
  const std::set<std::string> distinct(keys.begin(), keys.end());
  const auto start = Clock::now();
  std::size_t sum = 0;
  for (const std::string& key : distinct) {
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    const std::vector<std::uint8_t> bytes = bucket.read_object(key);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    sum += digest[0] + bytes.size();
  }
  benchmark::DoNotOptimize(sum);
  return seconds_since(start);
}

std::uint64_t revision_record_bytes(const fs::path& bucket, const std::array<std::uint8_t, 32>& revision) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digest;
  for (std::uint8_t byte : revision) {
    digest.push_back(kDigits[byte >> 4]);
    digest.push_back(kDigits[byte & 15]);
  }
  const fs::path file = bucket / "objects" / (hex_text("revisions/" + digest) + ".obj");
  return fs::exists(file) ? fs::file_size(file) : 0;
}

// A bucket directory on tmpfs, removed however the iteration ends.
struct TmpfsBucket {
  fs::path path = fs::path("/dev/shm") / ("qv_remote_paths_bucket_" + std::to_string(::getpid()));
  TmpfsBucket() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TmpfsBucket() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  TmpfsBucket(const TmpfsBucket&) = delete;
  TmpfsBucket& operator=(const TmpfsBucket&) = delete;
};

// ---- Steps ----------------------------------------------------------------------------

struct SnapshotRead {
  double first_row_s = 0;
  double open_s = 0;
  double peak_mib = 0;
  double gets = 0;
  std::vector<std::string> keys;
};

// A Snapshot of `revision` opened cold on a new Remote over `bucket`, prefetch off,
// and the point query of row `id` read to its first value.
SnapshotRead snapshot_first_row(CountingBucket& bucket, const std::array<std::uint8_t, 32>& revision,
                                std::uint64_t id, const char* expect_column) {
  ScratchDir dir("remote_paths_snapshot");
  AppRemote remote(bucket.record());
  QuorvelOpenOptionsV1 options;
  quorvel_open_options_init_v1(&options);
  options.local_budget_bytes = kBudget;
  options.connection.prefetch_mode = QUORVEL_POLICY_DISABLED_V1;
  const std::string path = (dir.path() / "snapshot").string();
  const std::string sql = std::string("SELECT length(") + expect_column + ") FROM t WHERE id = " + std::to_string(id);
  QuorvelErrorV1 error;
  SnapshotRead read;
  bucket.take_gotten_keys();
  const std::uint64_t gets_before = bucket.gets();
  PeakMemory peak;
  trace("snapshot-start");
  const auto start = Clock::now();
  std::uint64_t snapshot = 0;
  check(quorvel_open_revision_v1(reinterpret_cast<const std::uint8_t*>(path.data()), path.size(), revision.data(),
                                 remote.handle(), &options, &snapshot, &error),
        error, "open revision");
  read.open_s = seconds_since(start);
  std::uint64_t rows = 0;
  check(quorvel_snapshot_query_v1(snapshot, sql.data(), sql.size(), nullptr, &rows, &error), error, "snapshot query");
  QuorvelValueV1 value;
  check(quorvel_rows_value_v1(rows, 0, 0, &value, sizeof value, &error), error, "value");
  read.first_row_s = seconds_since(start);
  trace("snapshot-end");
  read.peak_mib = peak.above_mib();
  if (value.integer_value <= 0) throw BenchError("the Snapshot did not find the row");
  check(quorvel_rows_release_v1(rows, &error), error, "rows release");
  read.gets = static_cast<double>(bucket.gets() - gets_before);
  read.keys = bucket.take_gotten_keys();
  check(quorvel_snapshot_close_v1(snapshot, &error), error, "snapshot close");
  check(quorvel_snapshot_release_v1(snapshot, &error), error, "snapshot release");
  return read;
}

void BM_RemotePaths(benchmark::State& state) {
  guarded(state, [&] {
    const bool bound = state.range(0) == 1;
    const std::uint64_t rows = row_count();
    const std::vector<std::string> pages = plain_pages(rows);
    std::vector<double> publish_s, publish_floor, pull_s, pull_floor, snap_s, snap_floor;
    double publish_peak = 0, pull_peak = 0, pull_resident = 0, snap_peak = 0, record = 0, snap_gets = 0, snap_open = 0;
    for (auto _ : state) {
      ScratchDir dir("remote_paths");
      const TmpfsBucket tmpfs;
      const fs::path& bucket = tmpfs.path;
      std::array<std::uint8_t, 32> first{};
      {
        AppRemote remote(bucket);
        AppDatabase writer(dir.path() / "writer", remote.handle(), kBudget);
        writer.execute(kCreate);
        writer.sync();
        // The reader holds the table's revision before the rows are published.
        AppRemote reader_remote(bucket);
        AppDatabase reader(dir.path() / "reader", reader_remote.handle(), kBudget);
        reader.sync();
        fill(writer, rows, bound);
        // Publication, its floor before and after it.
        publish_floor.push_back(publish_floor_seconds(pages));
        {
          PeakMemory peak;
          trace("publish-start");
          const auto start = Clock::now();
          const AppSync sync = writer.sync();
          publish_s.push_back(seconds_since(start));
          trace("publish-end");
          publish_peak = peak.above_mib();
          if (sync.outcome != QUORVEL_SYNC_PUBLISHED_V1) throw BenchError("the sync did not publish");
          first = sync.revision;
        }
        publish_floor.push_back(publish_floor_seconds(pages));
        record = static_cast<double>(revision_record_bytes(bucket, first));

        // Pull into a second Database on a Remote of its own.
        pull_floor.push_back(pull_floor_seconds(bucket));
        {
          PeakMemory peak;
          trace("pull-start");
          const auto start = Clock::now();
          const AppSync sync = reader.sync();
          const std::int64_t last = reader.query_integer("SELECT max(id) FROM t");
          pull_s.push_back(seconds_since(start));
          trace("pull-end");
          pull_peak = peak.above_mib();
          pull_resident = static_cast<double>(reader.status().resident_piece_bytes) / (1 << 20);
          if (sync.outcome != QUORVEL_SYNC_PULLED_V1 ||
              last != static_cast<std::int64_t>(rows))
            throw BenchError("the pull did not bring every row: outcome " + std::to_string(sync.outcome) + ", last row " +
                             std::to_string(last));
        }
        pull_floor.push_back(pull_floor_seconds(bucket));

        // A second revision, then a Snapshot of the first.
        fill(writer, std::min<std::uint64_t>(256, rows), bound, rows + 1, 1);
        if (writer.sync().outcome != QUORVEL_SYNC_PUBLISHED_V1) throw BenchError("the second sync did not publish");
      }
      {
        CountingBucket counting(bucket);
        for (int run = 0; run < 3; ++run) {
          SnapshotRead read = snapshot_first_row(counting, first, rows / 2 + 1, "data");
          snap_s.push_back(read.first_row_s);
          snap_floor.push_back(snapshot_floor_seconds(counting, read.keys, std::chrono::microseconds(0)));
          snap_peak = std::max(snap_peak, read.peak_mib);
          snap_gets = read.gets;
          snap_open = read.open_s;
        }
      }
      state.SetIterationTime(publish_s.back() + pull_s.back() + snap_s.back());
    }
    const double mib = static_cast<double>(pages.size()) * 65536 / (1 << 20);
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["pages_mib"] = mib;
    state.counters["record_mib"] = record / (1 << 20);
    state.counters["threads"] = static_cast<double>(threads());
    state.counters["publish_s"] = median(publish_s);
    state.counters["publish_floor_s"] = median(publish_floor);
    state.counters["publish_ratio"] = median(publish_floor) / median(publish_s);
    state.counters["publish_target"] = bound ? 0.5 : 0.7;
    state.counters["publish_peak_mib"] = publish_peak;
    state.counters["pull_s"] = median(pull_s);
    state.counters["pull_floor_s"] = median(pull_floor);
    state.counters["pull_ratio"] = median(pull_floor) / median(pull_s);
    state.counters["pull_target"] = 0.5;
    state.counters["pull_peak_mib"] = pull_peak;
    state.counters["pull_resident_mib"] = pull_resident;
    state.counters["snapshot_s"] = median(snap_s);
    state.counters["snapshot_open_s"] = snap_open;
    state.counters["snapshot_floor_s"] = median(snap_floor);
    state.counters["snapshot_floor_multiple"] = median(snap_s) / median(snap_floor);
    state.counters["snapshot_target_multiple"] = 2;
    state.counters["snapshot_peak_mib"] = snap_peak;
    state.counters["snapshot_gets"] = snap_gets;
  });
}

// ---- The 1 GiB remote of small recipes --------------------------------------------------

fs::path cache_root() {
  const char* text = std::getenv("QV_REMOTE_BENCH_CACHE");
  return text != nullptr ? fs::path(text) : fs::path(QV_REMOTE_BENCH_DEFAULT_CACHE);
}

struct CachedRemote {
  fs::path bucket;
  std::array<std::uint8_t, 32> first{};
  std::uint64_t rows = 0;
};

// 1 GiB of rows made in SQL (16,384 rows of one 60,000-byte text each, in commits of
// 512), published, then a second revision of a few rows; built once.
const CachedRemote& cached_remote() {
  static const CachedRemote cached = [] {
    const std::uint64_t rows = scaled_count("QV_REMOTE_BENCH_REMOTE_ROWS", 16376);
    const fs::path dir = cache_root() / ("small-" + std::to_string(rows));
    CachedRemote remote{dir / "bucket", {}, rows};
    if (!fs::exists(dir / "revision")) {
      fs::remove_all(dir);
      fs::create_directories(dir / "bucket");
      std::fprintf(stderr, "remote_paths_bench: publishing %llu rows into %s (once)\n",
                   static_cast<unsigned long long>(rows), dir.c_str());
      AppRemote app_remote(dir / "bucket");
      ScratchDir writer_dir("remote_paths_writer");
      AppDatabase writer(writer_dir.path() / "writer", app_remote.handle(), kBudget);
      writer.execute(kCreate);
      for (std::uint64_t done = 0; done < rows;) {
        const std::uint64_t batch = std::min<std::uint64_t>(512, rows - done);
        writer.execute(series(done + 1, batch, "INSERT INTO t (id, note) SELECT x, hex(randomblob(30000)) FROM n"));
        done += batch;
      }
      const AppSync first = writer.sync();
      if (first.outcome != QUORVEL_SYNC_PUBLISHED_V1) throw BenchError("the 1 GiB publication failed");
      writer.execute(series(rows + 1, 8, "INSERT INTO t (id, note) SELECT x, hex(randomblob(30000)) FROM n"));
      if (writer.sync().outcome != QUORVEL_SYNC_PUBLISHED_V1) throw BenchError("the second revision failed");
      std::ofstream out(dir / "revision", std::ios::binary);
      out.write(reinterpret_cast<const char*>(first.revision.data()), 32);
    }
    std::ifstream in(dir / "revision", std::ios::binary);
    in.read(reinterpret_cast<char*>(remote.first.data()), 32);
    if (!in) throw BenchError("damaged cache marker under " + dir.string());
    return remote;
  }();
  return cached;
}

void BM_Snapshot1GiB(benchmark::State& state) {
  guarded(state, [&] {
    const CachedRemote& remote = cached_remote();
    const auto delay = std::chrono::microseconds(state.range(0));
    std::vector<double> first_row, floor;
    double peak = 0, gets = 0, open = 0;
    CountingBucket counting(remote.bucket);
    for (auto _ : state) {
      counting.set_get_delay(delay);
      SnapshotRead read = snapshot_first_row(counting, remote.first, remote.rows / 2 + 1, "note");
      counting.set_get_delay(std::chrono::microseconds(0));
      first_row.push_back(read.first_row_s);
      floor.push_back(snapshot_floor_seconds(counting, read.keys, delay));
      peak = std::max(peak, read.peak_mib);
      gets = read.gets;
      open = read.open_s;
      state.SetIterationTime(read.first_row_s);
    }
    state.counters["first_row_ms"] = median(first_row) * 1e3;
    state.counters["open_ms"] = open * 1e3;
    state.counters["floor_ms"] = median(floor) * 1e3;
    state.counters["floor_multiple"] = median(first_row) / median(floor);
    state.counters["target_max_ms"] = 100;
    state.counters["get_delay_ms"] = static_cast<double>(delay.count()) / 1e3;
    state.counters["gets"] = gets;
    state.counters["peak_mib"] = peak;
    state.counters["record_mib"] = static_cast<double>(revision_record_bytes(remote.bucket, remote.first)) / (1 << 20);
  });
}

BENCHMARK(BM_RemotePaths)->Name("RemotePaths/BlobParams")->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemotePaths)->Name("RemotePaths/SmallRecipes")->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot1GiB)
    ->Name("RemotePaths/Snapshot1GiB")
    ->Arg(2000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Publication throughput and latency against the filesystem bucket store.
//
// - BM_Publish/<sealed>/<store>: one iteration publishes a frozen prefix whose one
//   commit wrote every page of a QV_PUBLICATION_BENCH_PAGES-page database (default
//   4,096 pages = 256 MiB, compressible rows of text; scaled by QV_BENCH_SCALE) as
//   the first revision of a fresh bucket, at write concurrency 16: every page read
//   from memory, compressed, sealed when <sealed>, written, then chunks, proof,
//   manifest, revision and the head swap. <store> 0 is the filesystem bucket store
//   under $QV_BENCH_DIR (or /tmp) with its fsyncs turned into no-ops, 1 the same
//   store durable (a file and a directory fsync per object), 2 a bucket in memory
//   (publication's own cost).
// - BM_Limit/<sealed>: the same pages through zstd level 3 and SHA-256 (and
//   AES-256-GCM when sealed) on 16 threads in memory, the limit publication is
//   measured against.
// - BM_SinglePage/<store>: the latency of publishing one changed page onto the
//   current head (QV_PUBLICATION_BENCH_SAMPLES publications, default 200), with p50
//   and p99 as counters.
// QV_PUBLICATION_BENCH_ENCODERS overrides the number of piece encoder threads.
//
// After the run the program prints each publication's ratio to its limit (target
// at least 0.7) and the single-page percentiles.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <ranges>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "branch/frozen_prefix.h"
#include "branch/prepared_sync.h"
#include "branch/publication_plan.h"
#include "exchange/publication.h"
#include "platform/env.h"
#include "storage/filesystem_bucket_storage.h"
#include "transfer/upload_policy.h"
#include "values/piece_codec.h"
#include "support/no_sync_fs.h"
#include "values/recipe.h"

namespace {

using namespace quorvel;

constexpr std::uint64_t kWriteConcurrency = 16;
constexpr std::size_t kLimitThreads = 16;

// Returns a count of at least 1, so that callers can size loops and divide by it. The value is
// worked out as a double and truncated only at the end: with the default 4,096 pages and
// QV_BENCH_SCALE=0.05 it is 204.8, hence 204 pages. A scale of 0.0001 gives 0.4096, which
// truncates to 0 and is raised to 1.
std::size_t env_count(const char* name, double fallback, bool scaled) {
  double count = fallback;
  if (const char* text = std::getenv(name)) count = std::atof(text);
  if (scaled) {
    if (const char* scale = std::getenv("QV_BENCH_SCALE")) count *= std::atof(scale);
  }
  return std::max<std::size_t>(1, static_cast<std::size_t>(count));
}

std::size_t page_count() { return env_count("QV_PUBLICATION_BENCH_PAGES", 4096, true); }
// Not scaled, so a smoke run with a small QV_BENCH_SCALE still takes the full number of latency
// samples unless its own variable says otherwise.
std::size_t latency_samples() { return env_count("QV_PUBLICATION_BENCH_SAMPLES", 200, false); }

// Only builds the name; open_bucket creates the directory. The process id keeps two benchmark
// processes running at once from deleting each other's files.
std::string bench_dir(const std::string& what) {
  const char* base = std::getenv("QV_BENCH_DIR");
  return std::string(base ? base : "/tmp") + "/qv_publication_bench_" + what + "_" +
         std::to_string(::getpid());
}

// A fixed key, so repeated runs seal the same bytes, and BM_Limit and BM_Publish do their
// encryption with the same key.
branch::EncryptionKey bench_key() {
  branch::EncryptionKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 13 + 5);
  return key;
}

// A page of table rows: short text records with varying numbers, compressible the
// way database pages are (zstd level 3 takes it to roughly a third).
base::Bytes bench_page(std::uint32_t seed) {
  base::Bytes page(values::kPieceSize, 0);
  // The seed is widened to 64 bits before the shift, so none of its 32 bits are lost and different
  // seeds start from different states.
  std::uint64_t state = 0x9e3779b97f4a7c15ull ^ (static_cast<std::uint64_t>(seed) << 20);
  std::size_t at = 0;
  // Text beyond the end of the page is dropped, so the page keeps its exact size and its last row
  // may be cut. A row takes 45 bytes: 1,456 rows fill 65,520 bytes of a 64 KiB page, and the last
  // 16 bytes hold only the start of one more row.
  auto put_text = [&](std::string_view text) {
    for (char c : text) {
      if (at < page.size()) page[at++] = static_cast<std::uint8_t>(c);
    }
  };
  // Writes exactly `digits` digits from right to left, padding with zeros and dropping higher
  // digits: 42 with 6 digits gives "000042", and 1000002 gives "000002". `digits` must not exceed
  // 20, the size of the buffer.
  auto put_number = [&](std::uint64_t value, int digits) {
    char text[20];
    for (int i = digits - 1; i >= 0; --i, value /= 10) text[i] = static_cast<char>('0' + value % 10);
    put_text(std::string_view(text, static_cast<std::size_t>(digits)));
  };
  while (at < page.size()) {
    // A linear congruential step; unsigned overflow wraps modulo 2^64, which is what the generator
    // relies on. The fields below are cut from bits 8 and up because the lowest bits of such a
    // generator repeat after very short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    put_text("row ");
    put_number(seed, 6);
    put_text("|customer-");
    put_number((state >> 33) % 50000, 5);
    put_text("|amount ");
    put_number((state >> 20) % 100000, 5);
    put_text(".");
    put_number((state >> 8) % 100, 2);
    put_text("|ok\n");
  }
  return page;
}

// Local piece bytes in memory, read by the upload's encoder threads.
class MemoryPieces final : public branch::PublicationPieceReader {
 public:
  // Keeps the address, not the bytes: the caller's buffer must stay alive and in place for as long
  // as the reader is used. Adding a digest that is already present keeps the first address.
  void add(const values::Digest& digest, const base::Bytes& bytes) { pieces_.emplace(digest, &bytes); }
  // An unknown digest is a successful result holding no value, not an error. The lookup takes no
  // lock, which works for several encoder threads only while nobody calls add(); the benchmarks
  // add pages before or between publications, not during one.
  base::Result<std::optional<base::Bytes>> read_piece(const values::Digest& digest) const override {
    auto found = pieces_.find(digest);
    if (found == pieces_.end()) return std::optional<base::Bytes>();
    return std::optional<base::Bytes>(*found->second);
  }

 private:
  std::unordered_map<values::Digest, const base::Bytes*> pieces_;  // filled before use
};


// A bucket in memory (objects in a map, cells compared and swapped under one mutex):
// publication's own cost without any store's.
class MemoryBucket final : public storage::BucketStorageAdapter {
 public:
  base::Result<base::Bytes> get(const values::BucketKey& key) override {
    std::lock_guard lock(mutex_);
    auto found = objects_.find(key.str());
    if (found == objects_.end()) return base::fail(base::ErrorKind::Missing, "object is absent");
    return found->second;
  }
  base::Result<> put(const values::BucketKey& key, base::ByteView bytes) override {
    // Copied before the lock is taken, so concurrent writers wait for each other only during the
    // map insertion and not while 64 KiB pieces are being copied.
    base::Bytes copy(bytes.begin(), bytes.end());
    std::lock_guard lock(mutex_);
    // An object that already exists is left as it is, and the call still succeeds, so a repeated
    // put of the same key changes nothing.
    objects_.try_emplace(key.str(), std::move(copy));
    return {};
  }
  base::Result<bool> exists(const values::BucketKey& key) override {
    std::lock_guard lock(mutex_);
    return objects_.contains(key.str());
  }
  base::Result<std::vector<values::BucketKey>> list(const values::BucketKeyPrefix&) override {
    return std::vector<values::BucketKey>();
  }
  base::Result<> delete_object(const values::BucketKey& key) override {
    std::lock_guard lock(mutex_);
    objects_.erase(key.str());
    return {};
  }
  base::Result<base::Bytes> head_get() override { return cell_get(head_); }
  base::Result<bool> head_swap(std::optional<base::ByteView> expected, base::ByteView bytes) override {
    return cell_swap(head_, expected, bytes);
  }
  base::Result<base::Bytes> floor_get() override { return cell_get(floor_); }
  base::Result<bool> floor_swap(std::optional<base::ByteView> expected, base::ByteView bytes) override {
    return cell_swap(floor_, expected, bytes);
  }
  base::Result<std::optional<storage::BucketCellPair>> cell_pair() override {
    // Both cells are copied under one lock, so the pair is a single moment's state. Calling
    // head_get and floor_get one after the other could see a swap happen in between.
    std::lock_guard lock(mutex_);
    return std::optional<storage::BucketCellPair>(storage::BucketCellPair{head_, floor_});
  }
  base::Result<> close() override { return {}; }
  storage::BucketCounterSnapshot counters() override { return {}; }

 private:
  base::Result<base::Bytes> cell_get(const std::optional<base::Bytes>& cell) {
    std::lock_guard lock(mutex_);
    if (!cell) return base::fail(base::ErrorKind::Missing, "cell is absent");
    return *cell;
  }
  base::Result<bool> cell_swap(std::optional<base::Bytes>& cell, std::optional<base::ByteView> expected,
                               base::ByteView bytes) {
    std::lock_guard lock(mutex_);
    // An absent `expected` means the cell must not have been set yet, which is not the same as
    // holding zero bytes. If two writers both expect an unset cell, the first stores its bytes and
    // gets true; the second then finds a value and gets false, with the cell untouched. Comparison
    // and assignment must stay under the same lock for this to hold.
    const bool matches = expected ? cell && std::ranges::equal(*cell, *expected) : !cell;
    if (!matches) return false;
    cell = base::Bytes(bytes.begin(), bytes.end());
    return true;
  }

  std::mutex mutex_;
  std::unordered_map<std::string, base::Bytes> objects_;  // guarded by mutex_
  std::optional<base::Bytes> head_, floor_;               // guarded by mutex_
};

// Where a benchmark publishes.
enum class Store { FilesystemNoFsync = 0, FilesystemDurable = 1, Memory = 2 };

// These texts are printed and are also part of the keys in g_measured and g_latency, so two stores
// with the same name would overwrite each other's results.
std::string store_name(Store store) {
  switch (store) {
    case Store::FilesystemNoFsync: return "fs no-fsync";
    case Store::FilesystemDurable: return "fs durable";
    case Store::Memory: return "memory";
  }
  return "";
}

std::shared_ptr<storage::BucketStorageAdapter> open_bucket(const std::string& dir, Store store) {
  if (store == Store::Memory) return std::make_shared<MemoryBucket>();
  const bool durable = store == Store::FilesystemDurable;
  // Whatever an earlier iteration left is removed first, so each filesystem bucket starts empty.
  // BM_Publish needs this because it publishes a first revision every time. The memory bucket is
  // new on each call and returns before touching the disk.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::shared_ptr<platform::FileSystem> fs = platform::posix_file_system();
  if (!durable) fs = std::make_shared<quorvel::testing::NoSyncFileSystem>(std::move(fs));
  auto opened = storage::filesystem_bucket_open(dir, fs);
  if (!opened) return nullptr;
  return std::shared_ptr<storage::BucketStorageAdapter>(std::move(*opened));
}

// The prepared sync of one commit writing `changed` pages of `image` over `base`.
base::Result<branch::PreparedSync> prepare(const std::vector<values::Digest>& image,
                                           const std::vector<std::uint64_t>& changed,
                                           std::optional<values::Digest> base, std::uint64_t sequence,
                                           std::optional<branch::EncryptionKey> key,
                                           std::shared_ptr<MemoryPieces> reader) {
  const std::string id = "tx-" + std::to_string(sequence);
  auto recipe = values::new_recipe(id, {values::RecipeStatement{"UPDATE t SET v = v + 1", {}}});
  std::vector<values::AfterImage> images;
  for (std::uint64_t index : changed) images.push_back(values::AfterImage{index, image[index]});
  auto commit = values::new_local_commit(sequence, *values::parse_transaction_id(id),
                                         values::CommitProfile::Rollback, image.size(), image.size(),
                                         std::move(*recipe), std::move(images));
  if (!commit) return base::fail(base::ErrorKind::InternalFailure, "bench commit is invalid");
  branch::SyncPrefixSelection selection{{std::move(*commit)}, image, std::move(base)};
  QV_ASSIGN_OR_RETURN(branch::FrozenPrefix prefix,
                      values::wire_to_runtime(branch::new_frozen_prefix(std::move(selection))));
  std::optional<values::EncryptionKeyView> view;
  if (key) view.emplace(*key);
  return branch::prepare_publication(std::make_shared<const branch::FrozenPrefix>(std::move(prefix)),
                                     *values::parse_client_id("bench-client"),
                                     values::EngineProfile::RollbackV1, view, std::move(reader));
}

// The two vectors run in parallel: digests[i] is the digest of bytes[i].
struct Pages {
  std::vector<base::Bytes> bytes;
  std::vector<values::Digest> digests;
};

const Pages& pages() {
  // Built once, on the first call, which the benchmarks make before their timed loops. The vectors
  // do not change afterwards, so MemoryPieces can hold addresses into them for the rest of the
  // run.
  static const Pages built = [] {
    Pages pages;
    for (std::size_t i = 0; i < page_count(); ++i) {
      pages.bytes.push_back(bench_page(static_cast<std::uint32_t>(i)));
      pages.digests.push_back(values::digest_of_bytes(pages.bytes.back()));
    }
    return pages;
  }();
  return built;
}

// The process's CPU time (user and system, all threads) in seconds.
double process_cpu_seconds() {
  // Counts every thread of the process, so the difference over an interval can exceed its wall
  // time: 16 busy threads can use up to 16 CPU seconds in one second.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Wall and CPU seconds of each measured configuration (best of its iterations), for
// the closing summary.
struct Measured {
  double seconds = 0;
  double cpu_seconds = 0;
};
// Guards both maps below while benchmarks write to them. main reads them without it, after the
// benchmarks have returned.
std::mutex g_results_mutex;
std::map<std::string, Measured> g_measured;
std::map<std::string, std::pair<double, double>> g_latency;  // p50, p99 in microseconds

void record(const std::string& name, double seconds, double cpu_seconds) {
  std::lock_guard lock(g_results_mutex);
  auto [it, inserted] = g_measured.emplace(name, Measured{seconds, cpu_seconds});
  // The best run is chosen by wall time, and its CPU time comes along with it. Runs of (2.0 s, 20
  // s CPU), (1.5 s, 22 s) and (1.8 s, 18 s) leave 1.5 s and 22 s, so both figures describe the
  // same run.
  if (!inserted && seconds < it->second.seconds) it->second = Measured{seconds, cpu_seconds};
}

std::string config(bool sealed, Store store) {
  return std::string(sealed ? "sealed " : "plain ") + store_name(store);
}

void BM_Publish(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  // The registered arguments are the numeric values of Store, so renumbering the enum means
  // changing the Args lists as well.
  const Store store = static_cast<Store>(state.range(1));
  const Pages& image = pages();
  auto reader = std::make_shared<MemoryPieces>();
  for (std::size_t i = 0; i < image.bytes.size(); ++i) reader->add(image.digests[i], image.bytes[i]);
  std::vector<std::uint64_t> all(image.digests.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::optional<branch::EncryptionKey> key =
      sealed ? std::optional(bench_key()) : std::nullopt;
  // Prepared once, outside the timing, and published again in each iteration. That works because
  // every iteration gets an empty bucket in which this commit can be the first revision.
  auto prepared = prepare(image.digests, all, std::nullopt, 1, key, reader);
  if (!prepared) {
    state.SkipWithError(base::to_string(prepared.error()).c_str());
    return;
  }
  auto executor = *transfer::PlatformWriteExecutor::create(kWriteConcurrency);
  const std::string dir = bench_dir("publish");
  for (auto _ : state) {
    state.PauseTiming();
    auto bucket = open_bucket(dir, store);
    auto context = exchange::make_publication_context(
        bucket, exchange::RemoteIdentity{values::EngineProfile::RollbackV1, key}, 16, false);
    if (const char* encoders = std::getenv("QV_PUBLICATION_BENCH_ENCODERS")) {
      context->piece_encoders = std::max<std::size_t>(1, std::atoi(encoders));
    }
    state.ResumeTiming();
    // The explicit clocks surround the publication alone. They feed record(), which keeps the best
    // iteration for the closing summary.
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = exchange::publish_frozen_prefix(*context, *prepared, *executor);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu_seconds = process_cpu_seconds() - cpu_start;
    // Timing stops before the check and the clean-up, since deleting thousands of files would
    // otherwise count as publication time. It resumes at the end of the body, so the next pass can
    // pause it again.
    state.PauseTiming();
    if (!outcome || !std::holds_alternative<branch::Published>(*outcome)) {
      state.SkipWithError(outcome ? "not published" : base::to_string(outcome.error()).c_str());
      break;
    }
    record("publish " + config(sealed, store), seconds, cpu_seconds);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.bytes.size() *
                                                    values::kPieceSize));
}

void BM_Limit(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  const Pages& image = pages();
  const branch::EncryptionKey key = bench_key();
  for (auto _ : state) {
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::atomic<std::size_t> output{0};
    for (std::size_t t = 0; t < kLimitThreads; ++t) {
      threads.emplace_back([&, t] {
        std::size_t bytes = 0;
        // Pages are dealt out by stride, so the threads need no shared queue: thread 3 takes pages
        // 3, 19, 35 and so on, and 4,096 pages give each thread 256. With fewer than 16 pages some
        // threads do nothing.
        for (std::size_t i = t; i < image.bytes.size(); i += kLimitThreads) {
          if (sealed) {
            // The nonce derives from the page's SHA-256, so sealing hashes it once.
            bytes += values::seal_piece(key, image.bytes[i])->size();
          } else {
            benchmark::DoNotOptimize(values::digest_of_bytes(image.bytes[i]));
            bytes += values::encode_plain_piece(image.bytes[i])->size();
          }
        }
        // Each thread adds its total once at the end, so the atomic is not contended for every
        // page. The total is used only to keep the work from being optimised away.
        output += bytes;
      });
    }
    for (auto& thread : threads) thread.join();
    benchmark::DoNotOptimize(output.load());
    record("limit " + std::string(sealed ? "sealed" : "plain"),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
           process_cpu_seconds() - cpu_start);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * image.bytes.size() *
                                                    values::kPieceSize));
}

void BM_SinglePage(benchmark::State& state) {
  const Store store = static_cast<Store>(state.range(0));
  constexpr std::size_t kDatabasePages = 64;
  std::vector<base::Bytes> bytes;
  std::vector<values::Digest> image;
  for (std::uint32_t i = 0; i < kDatabasePages; ++i) {
    bytes.push_back(bench_page(i));
    image.push_back(values::digest_of_bytes(bytes.back()));
  }
  auto reader = std::make_shared<MemoryPieces>();
  // The addresses are taken only once `bytes` is complete; a later push_back could reallocate the
  // vector and leave the reader pointing at freed memory.
  for (std::size_t i = 0; i < bytes.size(); ++i) reader->add(image[i], bytes[i]);
  const std::string dir = bench_dir("single");
  auto bucket = open_bucket(dir, store);
  auto context = exchange::make_publication_context(
      bucket, exchange::RemoteIdentity{values::EngineProfile::RollbackV1, std::nullopt}, 16, false);
  auto executor = *transfer::PlatformWriteExecutor::create(kWriteConcurrency);
  std::vector<std::uint64_t> all(kDatabasePages);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto genesis = prepare(image, all, std::nullopt, 1, std::nullopt, reader);
  // The first revision, with all 64 pages, is published outside the measured loop. If preparing it
  // failed, that error is carried into `first`, so one check covers both steps.
  auto first = genesis ? exchange::publish_frozen_prefix(*context, *genesis, *executor)
                       : base::Result<branch::PublicationOutcome>(std::unexpected(genesis.error()));
  if (!first || !std::holds_alternative<branch::Published>(*first)) {
    state.SkipWithError("genesis was not published");
    return;
  }
  values::Digest head = std::get<branch::Published>(*first).revision;

  std::vector<double> samples;
  std::uint64_t sequence = 2;
  // Changed pages stay alive for the reader.
  std::vector<std::unique_ptr<base::Bytes>> written;
  for (auto _ : state) {
    state.PauseTiming();
    // Walks through the pages in turn: sequence 2 changes page 2, 63 changes page 63, and 64 wraps
    // to page 0. Sequence 1 was used by the first revision.
    const std::uint64_t index = sequence % kDatabasePages;
    // Seeds start at 1,000,002, far from the 0 to 63 of the first revision, so the page gets new
    // content and there is a real piece to upload.
    written.push_back(std::make_unique<base::Bytes>(bench_page(static_cast<std::uint32_t>(1000000 + sequence))));
    image[index] = values::digest_of_bytes(*written.back());
    reader->add(image[index], *written.back());
    auto prepared = prepare(image, {index}, head, sequence++, std::nullopt, reader);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto outcome = exchange::publish_frozen_prefix(*context, *prepared, *executor);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    if (!outcome || !std::holds_alternative<branch::Published>(*outcome)) {
      state.SkipWithError("a single-page publication failed");
      break;
    }
    // The next publication is prepared on top of this revision; with an older head it would no
    // longer extend the bucket's current one.
    head = std::get<branch::Published>(*outcome).revision;
    samples.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  // Without samples, size() - 1 in the percentile lambda would wrap around and index far outside
  // the vector.
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto percentile = [&](double p) {
    // With 200 samples p50 reads index 100 and p99 index 198, the second largest. The minimum
    // keeps the index within the vector.
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))];
  };
  state.counters["p50_us"] = percentile(0.50);
  state.counters["p99_us"] = percentile(0.99);
  std::lock_guard lock(g_results_mutex);
  g_latency[store_name(store)] = {percentile(0.50), percentile(0.99)};
}

// Real time is used because the work runs on other threads, which the benchmark thread's own CPU
// time would miss.
BENCHMARK(BM_Limit)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Publish)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The sample count is read while the benchmarks are being registered, before main runs, so the
// variable must be set in the environment beforehand.
BENCHMARK(BM_SinglePage)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(static_cast<benchmark::IterationCount>(latency_samples()))
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double bytes = static_cast<double>(page_count()) * values::kPieceSize;
  const double pages = static_cast<double>(page_count());
  std::printf("\npublication of %zu pages (%.0f MiB), write concurrency %llu, best of the runs:\n",
              page_count(), bytes / (1 << 20), static_cast<unsigned long long>(kWriteConcurrency));
  for (bool sealed : {false, true}) {
    auto limit = g_measured.find(std::string("limit ") + (sealed ? "sealed" : "plain"));
    // Without a measured limit there is no ratio to compute, so a filter that leaves out BM_Limit
    // also drops the publish lines of that mode.
    if (limit == g_measured.end()) continue;
    std::printf("  limit %-18s %8.1f MiB/s  cpu %6.0f us/page\n", sealed ? "sealed" : "plain",
                bytes / limit->second.seconds / (1 << 20), limit->second.cpu_seconds / pages * 1e6);
    for (Store store : {Store::FilesystemNoFsync, Store::FilesystemDurable, Store::Memory}) {
      auto publish = g_measured.find("publish " + config(sealed, store));
      if (publish == g_measured.end()) continue;
      // Both runs handle the same bytes, so dividing the limit's seconds by the publication's
      // gives the ratio of throughputs: a limit of 0.7 s and a publication of 1.0 s print 0.70.
      // CPU time is spread over the pages, so 4.096 s for 4,096 pages prints 1000 us/page.
      std::printf("  publish %-18s %8.1f MiB/s  cpu %6.0f us/page  ratio %.2f (target >= 0.7)\n",
                  config(sealed, store).c_str(), bytes / publish->second.seconds / (1 << 20),
                  publish->second.cpu_seconds / pages * 1e6,
                  limit->second.seconds / publish->second.seconds);
    }
  }
  for (const auto& [name, latency] : g_latency) {
    std::printf("  single-page publish %-11s p50 %.0f us  p99 %.0f us\n", name.c_str(),
                latency.first, latency.second);
  }
  return 0;
}

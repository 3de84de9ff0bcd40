// Upload throughput of the immutable write pool beside a plain loop of the same puts
// on the same number of threads, against the filesystem bucket store. One iteration
// uploads QV_TRANSFER_BENCH_OBJECTS distinct 64 KiB objects (default 4,096, scaled
// by QV_BENCH_SCALE) into a fresh bucket under $QV_BENCH_DIR (or /tmp):
// - BM_Pool/<c>/<ms>:     an upload run at fixed concurrency c;
// - BM_Adaptive/0/<ms>:   an upload run under the adaptive policy (minimum 1,
//                         initial 16, maximum 128, window 8);
// - BM_PlainLoop/<c>/<ms>: c threads taking the next index from a shared counter
//                         and calling put;
// with <ms> milliseconds of latency added in front of every put (0 or 20). The
// latency runs use an eighth of the objects so that concurrency 1 stays bearable.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "storage/filesystem_bucket_storage.h"
#include "transfer/concurrency_policies.h"
#include "transfer/immutable_write_pool.h"
#include "transfer/upload_policy.h"

namespace {

using namespace quorvel;

// Sizes the payloads in make_objects and also multiplies the byte count reported by run_upload, so
// the two stay in step.
constexpr std::size_t kObjectBytes = 64 << 10;

// The overrides apply in order: the object count, then the scale, then the latency division. With
// the defaults, 4096 becomes 512 at 20 ms; with a scale of 0.1 it becomes 409.6 / 8 = 51.2, cut to
// 51.
std::size_t object_count(std::int64_t latency_ms) {
  double count = 4096;
  if (const char* text = std::getenv("QV_TRANSFER_BENCH_OBJECTS")) count = std::atof(text);
  if (const char* scale = std::getenv("QV_BENCH_SCALE")) count *= std::atof(scale);
  if (latency_ms > 0) count /= 8;
  // Keeps at least one object when the scaled count falls below 1, or when atof reads no number
  // and yields 0.
  return std::max<std::size_t>(1, static_cast<std::size_t>(count));
}

// The process id keeps simultaneous runs apart. Within one process every benchmark gets the same
// path, so run_upload must empty it before each iteration.
std::string bench_dir() {
  const char* base = std::getenv("QV_BENCH_DIR");
  return std::string(base ? base : "/tmp") + "/qv_transfer_pool_bench_" + std::to_string(::getpid());
}

// Adds a fixed latency in front of every put of the real store.
class LatencyBucket final : public storage::BucketStorageAdapter {
 public:
  LatencyBucket(std::unique_ptr<storage::BucketStorageAdapter> target, std::chrono::milliseconds latency)
      : target_(std::move(target)), latency_(latency) {}
  // Everything except put is forwarded without delay, so the configured latency is charged to
  // uploads alone.
  base::Result<base::Bytes> get(const values::BucketKey& key) override { return target_->get(key); }
  base::Result<> put(const values::BucketKey& key, base::ByteView bytes) override {
    // The sleep blocks the calling thread and holds no lock, so puts on different threads wait
    // side by side. At 20 ms one thread can finish at most 50 puts a second, and 64 threads at
    // most 3,200.
    if (latency_.count() > 0) std::this_thread::sleep_for(latency_);
    return target_->put(key, bytes);
  }
  base::Result<bool> exists(const values::BucketKey& key) override { return target_->exists(key); }
  base::Result<std::vector<values::BucketKey>> list(const values::BucketKeyPrefix& prefix) override {
    return target_->list(prefix);
  }
  base::Result<> delete_object(const values::BucketKey& key) override { return target_->delete_object(key); }
  base::Result<base::Bytes> head_get() override { return target_->head_get(); }
  base::Result<bool> head_swap(std::optional<base::ByteView> e, base::ByteView n) override {
    return target_->head_swap(e, n);
  }
  base::Result<base::Bytes> floor_get() override { return target_->floor_get(); }
  base::Result<bool> floor_swap(std::optional<base::ByteView> e, base::ByteView n) override {
    return target_->floor_swap(e, n);
  }
  base::Result<std::optional<storage::BucketCellPair>> cell_pair() override { return target_->cell_pair(); }
  base::Result<> close() override { return target_->close(); }
  storage::BucketCounterSnapshot counters() override { return target_->counters(); }

 private:
  std::unique_ptr<storage::BucketStorageAdapter> target_;
  std::chrono::milliseconds latency_;
};

// The objects of one iteration: distinct names and distinct bytes.
struct Objects {
  // Parallel to bytes: keys[i] names the object whose content is bytes[i], so both must grow
  // together.
  std::vector<values::BucketKey> keys;
  std::vector<base::Bytes> bytes;
};

Objects make_objects(std::size_t count) {
  Objects objects;
  for (std::size_t i = 0; i < count; ++i) {
    objects.keys.push_back(*values::parse_bucket_key("pieces/" + std::to_string(i)));
    // The fill byte repeats every 256 objects, so the index is also written into the first eight
    // bytes, lowest byte first. Object 258 is filled with 2 and starts 2, 1, 0, which sets it
    // apart from object 2.
    base::Bytes bytes(kObjectBytes, static_cast<std::uint8_t>(i));
    for (std::size_t b = 0; b < 8; ++b) bytes[b] = static_cast<std::uint8_t>(i >> (8 * b));
    objects.bytes.push_back(std::move(bytes));
  }
  return objects;
}

// Hands out the objects in index order, once. It keeps a reference, so the Objects must outlive
// it, and the position is a plain counter, so calls to next must not overlap.
class VectorSource final : public transfer::UploadSource {
 public:
  explicit VectorSource(const Objects& objects) : objects_(objects) {}
  base::Result<std::optional<transfer::UploadObject>> next() override {
    // The end is a successful result holding an empty optional, not an error; further calls return
    // the same.
    if (next_ == objects_.keys.size()) return std::optional<transfer::UploadObject>();
    transfer::UploadObject object{objects_.keys[next_], objects_.bytes[next_]};
    ++next_;
    return std::optional<transfer::UploadObject>(std::move(object));
  }

 private:
  const Objects& objects_;
  std::size_t next_ = 0;
};

enum class Mode { Pool, Adaptive, PlainLoop };

// Argument 0 is the concurrency and argument 1 the latency in milliseconds.
void run_upload(benchmark::State& state, Mode mode) {
  const auto concurrency = static_cast<std::uint64_t>(state.range(0));
  const std::int64_t latency_ms = state.range(1);
  // Built once, outside the timed loop, and held in memory for the whole run: 4,096 objects take
  // 256 MiB.
  const Objects objects = make_objects(object_count(latency_ms));
  const std::string dir = bench_dir();
  for (auto _ : state) {
    // Emptying the directory, opening the store and building the policy stay out of the measured
    // time.
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto opened = storage::filesystem_bucket_open(dir);
    if (!opened) {
      state.SkipWithError(base::to_string(opened.error()).c_str());
      // Leaves the loop rather than the function, so the directory is still removed below.
      break;
    }
    LatencyBucket bucket(std::move(*opened), std::chrono::milliseconds(latency_ms));
    std::unique_ptr<transfer::ConcurrencyPolicy> policy;
    if (mode == Mode::Adaptive) {
      policy = std::move(*transfer::AdaptiveConcurrency::create(1, 16, 128, 8, std::nullopt));
    } else {
      policy = std::move(*transfer::FixedConcurrency::create(concurrency));
    }
    auto upload_policy = transfer::UploadPolicy::create(std::move(policy), 128, 128);
    // A source cannot be rewound, so each iteration needs a new one.
    VectorSource source(objects);
    state.ResumeTiming();

    base::Result<> outcome;
    if (mode == Mode::PlainLoop) {
      std::atomic<std::size_t> next{0};
      std::atomic<bool> failed{false};
      std::vector<std::thread> threads;
      for (std::uint64_t t = 0; t < concurrency; ++t) {
        threads.emplace_back([&] {
          // The atomic increment gives each index to exactly one thread. Each thread stops on its
          // first index past the end, so 512 objects on 4 threads leave the counter at 516.
          for (std::size_t i = next++; i < objects.keys.size(); i = next++) {
            // A failed put only raises the flag; the thread goes on with the remaining objects.
            if (!bucket.put(objects.keys[i], objects.bytes[i])) failed = true;
          }
        });
      }
      // The threads hold references to next, failed and bucket, so they must finish before the
      // flag is read and those locals go away.
      for (auto& thread : threads) thread.join();
      if (failed) outcome = base::fail(base::ErrorKind::InternalFailure, "a put failed");
    } else {
      outcome = (*upload_policy)->upload(source, bucket);
    }
    if (!outcome) {
      state.SkipWithError(base::to_string(outcome.error()).c_str());
      break;
    }
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * objects.keys.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * objects.keys.size() * kObjectBytes));
}

void BM_Pool(benchmark::State& state) { run_upload(state, Mode::Pool); }
void BM_Adaptive(benchmark::State& state) { run_upload(state, Mode::Adaptive); }
void BM_PlainLoop(benchmark::State& state) { run_upload(state, Mode::PlainLoop); }

// Registers eight runs, four concurrencies for each latency. The pair's order must match the range
// indexes read in run_upload.
void concurrencies(benchmark::internal::Benchmark* b) {
  for (std::int64_t latency : {0, 20})
    for (std::int64_t concurrency : {1, 4, 16, 64}) b->Args({concurrency, latency});
}

// Wall time is measured because the work and the sleeps happen largely on threads whose CPU time
// the main thread does not show.
BENCHMARK(BM_Pool)->Apply(concurrencies)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoop)->Apply(concurrencies)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// The leading 0 only fills the concurrency position; the adaptive branch does not use it.
BENCHMARK(BM_Adaptive)->Args({0, 0})->Args({0, 20})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

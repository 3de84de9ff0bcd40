// Key-rotation throughput against the filesystem bucket store (fsyncs turned into
// no-ops, so the figures show the rotation's own cost and the store's file work).
//
// - BM_Rotate/<concurrency>: one iteration rotates the head of a sealed source of
//   QV_ROTATION_BENCH_PAGES distinct pages (default 1,024 = 64 MiB, compressible
//   text-like pages; scaled by QV_BENCH_SCALE) into a fresh target at read and
//   write concurrency <concurrency>: every piece read, opened, checked, sealed under
//   the new key and put, then chunks, manifest, revision, proof and the head swap.
// - BM_Baseline/<concurrency>: the same pieces read, opened, sealed under the new key
//   and put into a fresh target by <concurrency> threads that each take the next
//   piece as soon as they are free: no batches, no records, no head.
//
// A rotation moves 16 pieces at a time (read, then sealed, then stored, before the
// next 16 are read), so no more than 16 pieces are ever in flight whatever the
// concurrency; the baseline has no such ceiling. Counter pieces/s is the rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exchange/key_rotation.h"
#include "support/remote_fixture.h"
#include "support/remote_rotation_support.h"
#include "values/bucket_keys.h"
#include "values/piece_codec.h"

namespace {

using namespace quorvel;

std::size_t bench_pages() {
  double pages = 1024;
  if (const char* text = std::getenv("QV_ROTATION_BENCH_PAGES")) pages = std::atof(text);
  if (const char* scale = std::getenv("QV_BENCH_SCALE")) pages *= std::atof(scale);
  return pages < 1 ? 1 : static_cast<std::size_t>(pages);
}

const testing::RemoteFixture& source() {
  static const std::unique_ptr<testing::RemoteFixture> fixture =
      testing::fixture_must(testing::RemoteFixture::create({.revisions = 1,
                                                            .pages = bench_pages(),
                                                            .pieces_per_chunk = 256,
                                                            .key = testing::fixture_key(1),
                                                            .keep_pages = false}));
  return *fixture;
}

void BM_Rotate(benchmark::State& state) {
  const testing::RemoteFixture& from = source();
  const auto concurrency = static_cast<std::uint64_t>(state.range(0));
  const exchange::KeyRotationRequest request{.client_id = "bench",
                                             .new_key = testing::fixture_key(9),
                                             .source_key = from.options().key,
                                             .engine_profile = from.options().engine_profile,
                                             .read_concurrency = concurrency,
                                             .write_concurrency = concurrency};
  std::uint64_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = testing::fixture_must(testing::ScratchBucket::create());
    state.ResumeTiming();
    auto context = testing::fixture_must(
        exchange::prepare_key_rotation(from.bucket(), target->bucket(), request));
    auto report = testing::fixture_must(exchange::run_key_rotation(context, std::nullopt));
    pieces += report.piece_count;
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  state.counters["pieces/s"] = benchmark::Counter(static_cast<double>(pieces),
                                                  benchmark::Counter::kIsRate);
}

// One piece as the baseline moves it: read, opened, sealed under the new key, put.
bool copy_piece(const testing::RemoteFixture& from, const testing::ScratchBucket& target,
                const values::Digest& digest, const values::EncryptionKey& old_key,
                const values::EncryptionKey& new_key) {
  const values::BucketKey key = values::bucket_object_key(values::BucketObjectKind::Piece, digest);
  auto envelope = from.bucket()->get(key);
  if (!envelope) return false;
  auto page = values::open_piece(digest.text(), *envelope, values::EncryptionKeyView(old_key));
  if (!page) return false;
  auto sealed = values::seal_named_piece(values::EncryptionKeyView(new_key), *page, digest.text());
  return sealed && target.store()->put(key, *sealed).has_value();
}

void BM_Baseline(benchmark::State& state) {
  const testing::RemoteFixture& from = source();
  const auto threads = static_cast<std::size_t>(state.range(0));
  const std::vector<values::Digest>& digests = from.head_revision().piece_digests;
  const values::EncryptionKey old_key = *from.options().key;
  const values::EncryptionKey new_key = testing::fixture_key(9);
  std::uint64_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto target = testing::fixture_must(testing::ScratchBucket::create());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    state.ResumeTiming();
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (std::size_t i = next.fetch_add(1); i < digests.size(); i = next.fetch_add(1)) {
          if (!copy_piece(from, *target, digests[i], old_key, new_key)) failed = true;
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    if (failed) state.SkipWithError("a baseline piece failed");
    pieces += digests.size();
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  state.counters["pieces/s"] = benchmark::Counter(static_cast<double>(pieces),
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Rotate)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Baseline)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Bucket collection over a filesystem bucket of 10,000 and 100,000 objects
// (published once per process under $QV_BENCH_DIR or the system temporary directory):
// - BM_CollectKeeping/<objects>: a history whose two revisions reach about <objects>
//   objects (one piece per page, 256 pieces per chunk), collected with keep_last 2
//   and a floor already at the older revision: the kept set is built (one batch of
//   manifests, one of chunks, every revision verified against them), every prefix is
//   listed and nothing is deleted. Repeatable: only the head epoch changes.
// - BM_CollectDeleting/<objects>: a small history (3 revisions of 8 pages) beside
//   <objects> unreachable piece objects, collected with keep_last 1: the listing and
//   the deletion of all of them in batches of 32, one head read per batch. The
//   unreachable objects are put again before each iteration, outside the timing.
// - BM_CollectDefaultRetention/<objects>: the default retention's collection (keep
//   the newest 10 of 20 retained revisions, each revision rewriting every page) of a
//   bucket of about <objects> objects, through a filesystem bucket that syncs like a
//   device's (every delete synced, unlike the other benchmarks' buckets): the
//   revisions are read, the kept set is built, every prefix is listed and about
//   half of the objects are deleted. One iteration per run (the bucket is built
//   anew each run, outside the timing). docs/runtime-abi.md weighs this time
//   against the cleaning tenure's bound.
// Readers use a transfer pool of 16 workers; the cleaning tenure has no time bound.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "exchange/cleaning_tenure.h"
#include "exchange/collection.h"
#include "exchange/remote_reader.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/remote_fixture.h"
#include "transfer/transfer_pool.h"
#include "values/bucket_keys.h"

namespace {

using namespace quorvel;
using testing::RemoteFixture;

constexpr std::uint64_t kReadConcurrency = 16;

// The collections are measured without the cleaning tenure's bound, which would cut
// a collection slower than it short (and report it deferred).
const exchange::ScopedCleaningTenureSettings unbounded_tenure(
    {.bound_nanos = UINT64_MAX / 2, .takeover_nanos = UINT64_MAX / 2, .clock = nullptr});

void use_bench_dir() {
  if (const char* dir = std::getenv("QV_BENCH_DIR")) ::setenv("QV_TEST_TMPDIR", dir, 0);
}

exchange::RemoteReader new_reader(const RemoteFixture& fixture) {
  return exchange::RemoteReader::with_batch_reader(
      fixture.bucket(), fixture.options().engine_profile, fixture.options().key,
      std::make_shared<transfer::TransferPool>(kReadConcurrency));
}

// A two-revision history reaching about `objects` objects, built once per size.
RemoteFixture& kept_history(std::int64_t objects) {
  static std::map<std::int64_t, std::unique_ptr<RemoteFixture>> histories;
  auto& slot = histories[objects];
  if (!slot) {
    use_bench_dir();
    testing::RemoteFixtureOptions options;
    options.revisions = 2;
    // Pieces of both revisions plus their chunks (1 per 256 pages) and records.
    options.pages = static_cast<std::size_t>(objects) * 128 / 258;
    options.changed_pages = options.pages;
    options.pieces_per_chunk = values::kMaxChunkPieces;
    options.floor = 0;
    options.proof_per_revision = false;  // only the head's proof, which a collection keeps
    options.keep_pages = false;
    slot = testing::fixture_must(RemoteFixture::create(options));
  }
  return *slot;
}

std::size_t object_count(RemoteFixture& fixture) {
  std::size_t count = 0;
  for (values::BucketObjectKind kind : values::kBucketObjectKinds) {
    auto prefix = values::parse_bucket_key_prefix(values::bucket_object_prefix(kind));
    count += testing::fixture_must(fixture.store()->list(*prefix)).size();
  }
  return count;
}

void BM_CollectKeeping(benchmark::State& state) {
  RemoteFixture& fixture = kept_history(state.range(0));
  exchange::RemoteReader reader = new_reader(fixture);
  for (auto _ : state) {
    auto report = exchange::collect_bucket(reader, 2, false);
    if (!report || report->deferred || report->deleted_objects != 0) {
      state.SkipWithError(report ? "collection did not keep everything"
                                 : base::to_string(report.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(report->retained_objects);
  }
  state.counters["objects"] = static_cast<double>(object_count(fixture));
}
BENCHMARK(BM_CollectKeeping)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CollectDeleting(benchmark::State& state) {
  use_bench_dir();
  testing::RemoteFixtureOptions options;
  options.revisions = 3;
  options.pages = 8;
  auto fixture = testing::fixture_must(RemoteFixture::create(options));
  exchange::RemoteReader reader = new_reader(*fixture);
  const base::Bytes filler(16, 0x5a);
  std::uint64_t deleted = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Unreachable objects: piece names nobody references (collection never reads
    // piece bytes, it only lists and deletes them).
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      const values::Digest name = values::digest_of_bytes(base::as_bytes(std::to_string(i)));
      testing::fixture_must(fixture->store()->put(
          values::bucket_object_key(values::BucketObjectKind::Piece, name), filler));
    }
    state.ResumeTiming();
    auto report = exchange::collect_bucket(reader, 1, false);
    if (!report || report->deferred) {
      state.SkipWithError(report ? "collection was deferred" : base::to_string(report.error()).c_str());
      break;
    }
    deleted = report->deleted_objects;
  }
  state.counters["deleted"] = static_cast<double>(deleted);
}
BENCHMARK(BM_CollectDeleting)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CollectDefaultRetention(benchmark::State& state) {
  use_bench_dir();
  constexpr std::size_t kRevisions = 20;  // the default retention's high watermark
  constexpr std::uint64_t kKeepLast = 10;  // and its target
  testing::RemoteFixtureOptions options;
  options.revisions = kRevisions;
  // Every revision rewrites every page: its pieces plus a chunk per 256 of them.
  options.pages = static_cast<std::size_t>(state.range(0)) * 256 / (257 * kRevisions);
  options.changed_pages = options.pages;
  options.pieces_per_chunk = values::kMaxChunkPieces;
  options.floor = 0;
  options.proof_per_revision = false;
  options.keep_pages = false;
  auto fixture = testing::fixture_must(RemoteFixture::create(options));
  const std::size_t objects = object_count(*fixture);
  // The collector's own bucket handle syncs every delete, as a device's does.
  std::shared_ptr<storage::BucketStorageAdapter> durable =
      testing::fixture_must(storage::filesystem_bucket_open(fixture->root() + "/bucket"));
  exchange::RemoteReader reader = exchange::RemoteReader::with_batch_reader(
      durable, fixture->options().engine_profile, fixture->options().key,
      std::make_shared<transfer::TransferPool>(kReadConcurrency));
  std::uint64_t deleted = 0;
  for (auto _ : state) {
    auto report = exchange::collect_bucket(reader, kKeepLast, false);
    if (!report || report->deferred) {
      state.SkipWithError(report ? "collection was deferred" : base::to_string(report.error()).c_str());
      break;
    }
    deleted = report->deleted_objects;
  }
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["deleted"] = static_cast<double>(deleted);
}
BENCHMARK(BM_CollectDefaultRetention)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Retained-history resolution and head snapshots over a long published history in a
// filesystem bucket (a real history of QV_REMOTE_BENCH_REVISIONS revisions, default
// 1,000, each rewriting one page of a 512-page database; published once per process
// under $QV_BENCH_DIR or the system temporary directory):
// - BM_ColdHistory/walk:0/threads:<n>: a new reader (empty cache) resolves the
//   history from the head's ancestry proof: one proof get and one batch of every
//   revision on a transfer pool of n workers;
// - BM_ColdHistory/walk:1: the same history without proofs, by walking parent links
//   one revision get at a time;
// - BM_WarmHistory/walk:<0|1>: a reader whose cache already holds the history on the
//   same cells: two cell reads, no object read;
// - BM_ColdHeadSnapshot: a new reader takes the head snapshot (head read, revision,
//   manifest, one batch of chunks);
// - BM_WarmHeadSnapshot: the same reader again (head read; the snapshot comes from
//   its recent list).
// Readers use a transfer pool of 16 workers unless the name says otherwise.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "exchange/history_resolution.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_reads.h"
#include "support/remote_fixture.h"
#include "transfer/transfer_pool.h"

namespace {

using namespace quorvel;
using testing::FixtureProof;
using testing::RemoteFixture;

constexpr std::uint64_t kReadConcurrency = 16;

std::size_t revision_count() {
  if (const char* text = std::getenv("QV_REMOTE_BENCH_REVISIONS")) {
    return std::max<std::size_t>(1, std::strtoull(text, nullptr, 10));
  }
  return 1000;
}

// One published history per proof mode, built on first use and kept for the process.
RemoteFixture& history(FixtureProof proof) {
  static std::unique_ptr<RemoteFixture> with_proof;
  static std::unique_ptr<RemoteFixture> without_proof;
  std::unique_ptr<RemoteFixture>& slot = proof == FixtureProof::None ? without_proof : with_proof;
  if (!slot) {
    if (const char* dir = std::getenv("QV_BENCH_DIR")) ::setenv("QV_TEST_TMPDIR", dir, 0);
    testing::RemoteFixtureOptions options;
    options.revisions = revision_count();
    options.pages = 512;
    options.changed_pages = 1;
    options.pieces_per_chunk = values::kMaxChunkPieces;
    options.proof = proof;
    options.proof_per_revision = false;
    options.keep_pages = false;
    slot = testing::fixture_must(RemoteFixture::create(options));
  }
  return *slot;
}

exchange::RemoteReader new_reader(const RemoteFixture& fixture,
                                  std::uint64_t read_concurrency = kReadConcurrency) {
  return exchange::RemoteReader::with_batch_reader(
      fixture.bucket(), fixture.options().engine_profile, fixture.options().key,
      std::make_shared<transfer::TransferPool>(read_concurrency));
}

// False (and the benchmark skipped with the error) when the result failed.
template <class T>
bool ok(const base::Result<T>& result, benchmark::State& state) {
  if (result) return true;
  state.SkipWithError(base::to_string(result.error()).c_str());
  return false;
}

FixtureProof proof_of(const benchmark::State& state) {
  return state.range(0) == 0 ? FixtureProof::Retained : FixtureProof::None;
}

void BM_ColdHistory(benchmark::State& state) {
  RemoteFixture& fixture = history(proof_of(state));
  std::size_t revisions = 0;
  for (auto _ : state) {
    exchange::RemoteReader reader =
        new_reader(fixture, static_cast<std::uint64_t>(state.range(1)));
    auto resolved = exchange::resolve_retained_history(reader);
    if (!ok(resolved, state)) break;
    revisions = resolved->history->revisions().size();
    benchmark::DoNotOptimize(resolved);
  }
  state.counters["revisions"] = static_cast<double>(revisions);
}
BENCHMARK(BM_ColdHistory)
    ->Args({0, 1})
    ->Args({0, 4})
    ->Args({0, 16})
    ->Args({1, 16})
    ->ArgNames({"walk", "threads"})
    ->Unit(benchmark::kMillisecond);

void BM_WarmHistory(benchmark::State& state) {
  RemoteFixture& fixture = history(proof_of(state));
  exchange::RemoteReader reader = new_reader(fixture);
  if (!ok(exchange::resolve_retained_history(reader), state)) return;
  for (auto _ : state) {
    auto resolved = exchange::resolve_retained_history(reader);
    if (!ok(resolved, state)) break;
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_WarmHistory)->Arg(0)->Arg(1)->ArgName("walk")->Unit(benchmark::kMicrosecond);

void BM_ColdHeadSnapshot(benchmark::State& state) {
  RemoteFixture& fixture = history(FixtureProof::Retained);
  for (auto _ : state) {
    exchange::RemoteReader reader = new_reader(fixture);
    auto snapshot = exchange::resolve_remote_head_snapshot(reader);
    if (!ok(snapshot, state)) break;
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_ColdHeadSnapshot)->Unit(benchmark::kMicrosecond);

void BM_WarmHeadSnapshot(benchmark::State& state) {
  RemoteFixture& fixture = history(FixtureProof::Retained);
  exchange::RemoteReader reader = new_reader(fixture);
  if (!ok(exchange::resolve_remote_head_snapshot(reader), state)) return;
  for (auto _ : state) {
    auto snapshot = exchange::resolve_remote_head_snapshot(reader);
    if (!ok(snapshot, state)) break;
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_WarmHeadSnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

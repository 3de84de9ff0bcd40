// Staging of a rebase target against the plain read of the same pieces, over one
// published revision of QV_STAGING_BENCH_PAGES distinct pages (default 1,024, so 64
// MiB of pieces; published once per process under $QV_BENCH_DIR or the system
// temporary directory) in a filesystem bucket:
// - BM_StageTarget/<concurrency>: stage_remote_rebase with a host that reports every
//   piece missing and checks each stored batch the way the branch does (every piece
//   a whole page that hashes to its name) but keeps nothing: the inbox questions in
//   slices of 32, the batches read on the immutable read service and opened, the
//   batch checks, the commit;
// - BM_PlainBatchRead/<concurrency>: the same pieces read and opened in one batch
//   through a remote reader's own transfer pool, with no inbox, no slicing and no
//   checks: the floor staging is measured against.
// Bytes processed are the plaintext pages delivered.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "branch/rebase_branch.h"
#include "branch/rebase_state.h"
#include "exchange/piece_reads.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_reads.h"
#include "rebase/rebase_staging.h"
#include "support/remote_fixture.h"

namespace {

using namespace quorvel;
using testing::RemoteFixture;
using values::Digest;

std::size_t page_count() {
  if (const char* text = std::getenv("QV_STAGING_BENCH_PAGES")) {
    return std::max<std::size_t>(1, std::strtoull(text, nullptr, 10));
  }
  return 1024;
}

RemoteFixture& target() {
  static std::unique_ptr<RemoteFixture> fixture;
  if (!fixture) {
    if (const char* dir = std::getenv("QV_BENCH_DIR")) ::setenv("QV_TEST_TMPDIR", dir, 0);
    testing::RemoteFixtureOptions options;
    options.revisions = 1;
    options.pages = page_count();
    options.pieces_per_chunk = values::kMaxChunkPieces;
    options.keep_pages = false;
    fixture = testing::fixture_must(RemoteFixture::create(options));
  }
  return *fixture;
}

// Every piece is missing; stored batches are checked and dropped.
class SinkHost final : public session::SyncRebaseHost {
 public:
  base::Result<std::optional<branch::RebaseState>> confirm_frozen_sync(const Digest&,
                                                                       const std::optional<Digest>&) override {
    return std::optional<branch::RebaseState>();
  }
  base::Result<session::RebaseContext> read_rebase_context() override { return session::RebaseContext{}; }
  base::Result<std::uint64_t> retire_quarantines(const std::set<Digest>&) override { return 0; }
  base::Result<std::vector<Digest>> stage_rebase_inbox(const Digest&, const std::vector<Digest>& digests) override {
    return digests;
  }
  base::Result<bool> store_rebase_pieces(const Digest&, std::uint64_t, branch::PieceBytes pieces) override {
    QV_TRY(branch::validate_rebase_piece_batch(pieces));
    return true;
  }
  base::Result<bool> abandon_rebase_inbox(const Digest&) override { return true; }
  base::Result<bool> commit_rebase_stage(branch::RebaseState) override { return true; }
};

void BM_StageTarget(benchmark::State& bench) {
  RemoteFixture& fixture = target();
  const auto concurrency = static_cast<std::uint64_t>(bench.range(0));
  auto state = branch::new_rebase_state(branch::RebaseInputs{
      values::RebaseKind::Resync, std::nullopt, std::nullopt, fixture.head_revision().digest, 1,
      fixture.head_revision().piece_digests, {}, *values::parse_transaction_id("bench-nonce")});
  if (!state) {
    bench.SkipWithError("rebase state");
    return;
  }
  SinkHost host;
  for (auto _ : bench) {
    auto reader = rebase::rebase_remote_reader_new(fixture.bucket(), concurrency);
    auto remote_template =
        rebase::remote_reader_template_new(*reader, values::EngineProfile::WalExclusiveV1, std::nullopt);
    auto staged = rebase::stage_remote_rebase(*reader, host, *state, *remote_template);
    if (!staged) {
      bench.SkipWithError(staged.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(staged->state.identifier);
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * page_count() * 65536));
}

void BM_PlainBatchRead(benchmark::State& bench) {
  RemoteFixture& fixture = target();
  const auto concurrency = static_cast<std::uint64_t>(bench.range(0));
  const std::vector<Digest>& pieces = fixture.head_revision().piece_digests;
  std::vector<values::PieceRequest> pairs;
  for (std::size_t i = 0; i < pieces.size(); ++i) pairs.push_back(values::PieceRequest{i, pieces[i]});
  for (auto _ : bench) {
    auto reader = exchange::RemoteReader::create(fixture.bucket(), values::EngineProfile::WalExclusiveV1,
                                                 std::nullopt, concurrency);
    auto snapshot = exchange::read_retained_revision_snapshot(*reader, fixture.head_revision().digest);
    if (!snapshot) {
      bench.SkipWithError(snapshot.error().message.c_str());
      return;
    }
    auto requests = exchange::prepare_piece_requests(*snapshot, pairs);
    auto pages = exchange::read_pinned_revision_pieces_with_reader(*reader, *requests);
    if (!pages) {
      bench.SkipWithError(pages.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(pages->data());
  }
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * page_count() * 65536));
}

BENCHMARK(BM_StageTarget)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainBatchRead)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

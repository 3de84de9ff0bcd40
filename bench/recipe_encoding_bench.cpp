// Encoding and decoding of the local commit record (the value of every outbox
// entry) for a large transaction: 10,000 checked INSERT statements with small
// bindings, and a few statements carrying 1 MiB blobs.
//
// Encode is measured twice: through the generic value tree (build a WireValue for
// the commit, recipe, statements and predicates, then serialise it) and through the
// record writer that branch commits use, which writes the bytes directly. Both give
// the same bytes (checked once at start). Decode is the path a branch takes at open.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "branch/local_commit_record.h"
#include "values/canonical_json.h"
#include "values/domain.h"
#include "values/field_readers.h"
#include "values/recipe.h"
#include "values/recipe_records.h"

namespace {

namespace values = quorvel::values;
namespace branch = quorvel::branch;
using quorvel::base::Bytes;

// Outcome that make_commit pairs with each INSERT: the step phase was entered, inside a
// transaction, by a statement that is not read-only. Fields not set here keep the defaults of
// ExecutionObservation.
values::StatementPredicate observed_ok() {
  values::ExecutionObservation o;
  o.phase = values::ExecutionPhase::Step;
  o.step_entered = true;
  o.readonly = false;
  o.in_transaction = true;
  return values::StatementPredicate{values::StatementPredicate::Observed{o}};
}

// A checked commit of `count` statements whose bindings are `param_size` bytes.
values::LocalCommit make_commit(std::size_t count, std::size_t param_size) {
  std::vector<values::RecipeStatement> statements;
  std::vector<values::StatementPredicate> outcomes;
  statements.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    // A fresh buffer per statement, because it is moved into the recipe below.
    Bytes params(param_size);
    for (std::size_t b = 0; b < param_size; ++b) {
      // The pattern depends only on i and b, so each run encodes the same bytes. Statement 1, byte
      // 2 gives 131 + 14 = 145; statement 2, byte 0 gives 262, which the mask wraps to 6.
      params[b] = static_cast<std::uint8_t>((i * 131 + b * 7) & 0xff);
    }
    // The double quotes inside the SQL text make the JSON encoders escape characters in every
    // INSERT.
    statements.push_back(values::RecipeStatement{
        "INSERT INTO items(id, name, note) VALUES (?1, ?2, 'it''s \"quoted\"')", std::move(params)});
    outcomes.push_back(observed_ok());
  }
  // The closing COMMIT has no bindings and gets its own predicate, which keeps statements and
  // outcomes the same length, count + 1.
  statements.push_back(values::RecipeStatement{"COMMIT", {}});
  outcomes.push_back(values::StatementPredicate{values::StatementPredicate::PhysicalCommit{}});
  auto recipe = values::new_checked_recipe("bench-tx", std::move(statements), std::move(outcomes),
                                           std::string("ctx"));
  if (!recipe) std::abort();
  std::vector<values::AfterImage> images;
  // Images have ascending indices 0 to 199. Each digest is taken over the decimal text of its
  // index, so image 7 hashes the one byte "7" and no page data is needed.
  for (std::uint64_t i = 0; i < 200; ++i) {
    images.push_back(values::AfterImage{i, values::digest_of_bytes(quorvel::base::as_bytes(
                                               std::to_string(i)))});
  }
  auto commit = values::new_local_commit(12345, values::parse_transaction_id("bench-tx").value(),
                                         values::CommitProfile::Wal, 100, 200, std::move(*recipe),
                                         std::move(images));
  if (!commit) std::abort();
  return std::move(*commit);
}

// The record built as a value tree and serialised: the generic path.
Bytes encode_through_tree(const values::LocalCommit& commit) {
  // Key names and value forms here have to match what local_commit_encode writes, since
  // check_paths_agree compares the two outputs byte for byte. A field added to one side alone
  // aborts the encode benchmarks.
  values::WireValue::Array images;
  for (const values::AfterImage& image : commit.after_images()) {
    values::WireValue::Object object;
    object.emplace("digest", values::digest_to_wire(image.digest));
    object.emplace("index", static_cast<std::int64_t>(image.index));
    images.emplace_back(std::move(object));
  }
  values::WireValue::Object object;
  object.emplace("after_images", std::move(images));
  // A checked recipe is written as format 2, any other as format 1.
  object.emplace("format", std::int64_t{commit.recipe().is_checked() ? 2 : 1});
  object.emplace("piece_count", static_cast<std::int64_t>(commit.piece_count()));
  object.emplace("previous_piece_count", static_cast<std::int64_t>(commit.previous_piece_count()));
  object.emplace("profile", branch::commit_profile_text(commit.profile()));
  object.emplace("recipe", values::encode_recipe(commit.recipe()));
  object.emplace("sequence", static_cast<std::int64_t>(commit.sequence()));
  object.emplace("transaction_id", commit.transaction_id().text());
  return values::canonical_json_to_vec(values::WireValue(std::move(object)));
}

// Built on the first call and kept for the process. Every benchmark calls it once before its timed
// loop, so construction is not measured. The bindings total 10,000 * 24 = 240,000 bytes.
const values::LocalCommit& small_params_commit() {
  static const values::LocalCommit commit = make_commit(10'000, 24);
  return commit;
}

// Eight bindings of 1,048,576 bytes each, so the cost comes from bytes rather than from the number
// of statements.
const values::LocalCommit& blob_commit() {
  static const values::LocalCommit commit = make_commit(8, std::size_t{1} << 20);
  return commit;
}

// Aborts the process when the direct encoding fails or differs, so no timings are reported for
// encoders that disagree. The failure test comes first because *direct may be read only on
// success.
void check_paths_agree(const values::LocalCommit& commit) {
  auto direct = branch::local_commit_encode(commit);
  if (!direct || *direct != encode_through_tree(commit)) std::abort();
}

// The commit arrives as a function pointer, so a case excluded by a filter never builds its data.
void BM_EncodeValueTree(benchmark::State& state, const values::LocalCommit& (*commit)()) {
  check_paths_agree(commit());
  std::size_t bytes = 0;
  for (auto _ : state) {
    Bytes out = encode_through_tree(commit());
    // Overwritten rather than summed: each pass encodes the same commit, and the total below
    // multiplies by the iteration count.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_EncodeDirect(benchmark::State& state, const values::LocalCommit& (*commit)()) {
  check_paths_agree(commit());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The result is destroyed within the iteration, so freeing the buffer is timed along with the
    // encoding.
    auto out = branch::local_commit_encode(commit());
    if (!out) std::abort();
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Decode(benchmark::State& state, const values::LocalCommit& (*commit)()) {
  // Encoded once, outside the timed loop; throughput therefore counts encoded input bytes.
  const Bytes record = branch::local_commit_encode(commit()).value();
  for (auto _ : state) {
    auto back = branch::local_commit_decode(record);
    if (!back) std::abort();
    benchmark::DoNotOptimize(&*back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}

// Stops at the generic parsed value and builds no LocalCommit, for comparison with BM_Decode on
// the same record.
void BM_ParseOnly(benchmark::State& state, const values::LocalCommit& (*commit)()) {
  const Bytes record = branch::local_commit_encode(commit()).value();
  for (auto _ : state) {
    auto value = values::canonical_json_parse(record);
    if (!value) std::abort();
    benchmark::DoNotOptimize(&*value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
}

BENCHMARK_CAPTURE(BM_EncodeValueTree, statements_10000, small_params_commit)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeDirect, statements_10000, small_params_commit)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, statements_10000, small_params_commit)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseOnly, statements_10000, small_params_commit)
    ->Unit(benchmark::kMillisecond);
// The label is plain text: keep it in step with the count and size in blob_commit.
BENCHMARK_CAPTURE(BM_EncodeValueTree, blobs_8x1MiB, blob_commit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeDirect, blobs_8x1MiB, blob_commit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Decode, blobs_8x1MiB, blob_commit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseOnly, blobs_8x1MiB, blob_commit)->Unit(benchmark::kMillisecond);

}  // namespace

// Seal and open one 64 KiB piece, plain and encrypted, beside the primitives the
// codec is built from (zstd level 3, AES-256-GCM, SHA-256) on the same page, so
// the codec's own overhead over them is visible. Every figure is bytes of piece
// plaintext per second.
//
// The page imitates a SQLite table leaf: a header and cell pointer array, rows of
// small integers, repeated words and random identifiers, and a zero free area --
// partly compressible, as real pages are.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "values/crypto.h"
#include "values/piece_codec.h"

namespace {

using quorvel::base::Bytes;
namespace values = quorvel::values;

Bytes table_leaf_page() {
  std::mt19937 rng(42);
  Bytes page(values::kPieceSize, 0);
  static constexpr std::string_view kCities[] = {"Amsterdam", "Berlin", "Copenhagen", "Dublin",
                                                 "Edinburgh", "Florence", "Geneva", "Helsinki"};
  page[0] = 0x0D;  // table leaf
  std::size_t cell = values::kPieceSize;
  std::size_t pointer = 8;
  std::uint32_t rowid = 1000;
  // Cells grow down from the end, pointers up from the header, until 80% is used.
  while (cell > values::kPieceSize / 5 + 64) {
    std::array<std::uint8_t, 64> row{};
    std::size_t n = 0;
    row[n++] = static_cast<std::uint8_t>(40 + rng() % 20);  // payload size
    ++rowid;
    row[n++] = static_cast<std::uint8_t>(rowid >> 8);
    row[n++] = static_cast<std::uint8_t>(rowid);
    for (int i = 0; i < 4; ++i) row[n++] = static_cast<std::uint8_t>(rng() % 4);  // small ints
    for (char c : kCities[rng() % 8]) row[n++] = static_cast<std::uint8_t>(c);
    for (int i = 0; i < 16; ++i) row[n++] = static_cast<std::uint8_t>(rng());  // random id
    cell -= n;
    std::copy_n(row.begin(), n, page.begin() + static_cast<std::ptrdiff_t>(cell));
    page[pointer++] = static_cast<std::uint8_t>(cell >> 8);
    page[pointer++] = static_cast<std::uint8_t>(cell);
  }
  return page;
}

const Bytes& page() {
  static const Bytes kPage = table_leaf_page();
  return kPage;
}

constexpr std::array<std::uint8_t, 32> kKey = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2,
                                               8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1};

void report(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(values::kPieceSize));
}

// False (and the benchmark marked failed) when a set-up step of the codec failed.
template <class T>
bool ok(const values::WireResult<T>& result, benchmark::State& state) {
  if (!result) state.SkipWithError(result.error().display().c_str());
  return result.has_value();
}

void BM_CodecSealPlain(benchmark::State& state) {
  const auto envelope = values::encode_plain_piece(page());
  if (!ok(envelope, state)) return;
  for (auto _ : state) benchmark::DoNotOptimize(values::encode_plain_piece(page()));
  state.counters["envelope_bytes"] = static_cast<double>(envelope->size());
  report(state);
}

void BM_CodecOpenPlain(benchmark::State& state) {
  const auto envelope = values::encode_plain_piece(page());
  if (!ok(envelope, state)) return;
  const std::string digest = values::sha256_hex(page());
  for (auto _ : state) benchmark::DoNotOptimize(values::open_piece(digest, *envelope, std::nullopt));
  report(state);
}

void BM_CodecSealEncrypted(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(values::seal_piece(kKey, page()));
  report(state);
}

void BM_CodecOpenEncrypted(benchmark::State& state) {
  const auto envelope = values::seal_piece(kKey, page());
  if (!ok(envelope, state)) return;
  const std::string digest = values::sha256_hex(page());
  for (auto _ : state)
    benchmark::DoNotOptimize(values::open_piece(digest, *envelope, values::EncryptionKeyView(kKey)));
  report(state);
}

// zstd level 3 with a fresh context per call, as the codec does.
void BM_ZstdCompress(benchmark::State& state) {
  Bytes frame(ZSTD_compressBound(values::kPieceSize));
  for (auto _ : state)
    benchmark::DoNotOptimize(ZSTD_compress(frame.data(), frame.size(), page().data(), page().size(), 3));
  report(state);
}

// zstd level 3 reusing one context: the cost a per-call context adds.
void BM_ZstdCompressReusedContext(benchmark::State& state) {
  Bytes frame(ZSTD_compressBound(values::kPieceSize));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  for (auto _ : state)
    benchmark::DoNotOptimize(ZSTD_compressCCtx(context, frame.data(), frame.size(), page().data(), page().size(), 3));
  ZSTD_freeCCtx(context);
  report(state);
}

void BM_ZstdDecompress(benchmark::State& state) {
  const auto frame = values::compress_piece(page());
  if (!ok(frame, state)) return;
  Bytes out(values::kPieceSize);
  for (auto _ : state) benchmark::DoNotOptimize(ZSTD_decompress(out.data(), out.size(), frame->data(), frame->size()));
  report(state);
}

void BM_AesGcmSeal(benchmark::State& state) {
  const std::array<std::uint8_t, 12> nonce{};
  for (auto _ : state) benchmark::DoNotOptimize(values::aes256gcm_seal(kKey, nonce, {}, page()));
  report(state);
}

void BM_AesGcmOpen(benchmark::State& state) {
  const std::array<std::uint8_t, 12> nonce{};
  const auto sealed = values::aes256gcm_seal(kKey, nonce, {}, page());
  if (!sealed) {
    state.SkipWithError("seal failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(values::aes256gcm_open(kKey, nonce, {}, *sealed));
  report(state);
}

// Every open hashes the plaintext, and every seal hashes it for the nonce.
void BM_Sha256(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(values::sha256(page()));
  report(state);
}

BENCHMARK(BM_CodecSealPlain);
BENCHMARK(BM_CodecOpenPlain);
BENCHMARK(BM_CodecSealEncrypted);
BENCHMARK(BM_CodecOpenEncrypted);
BENCHMARK(BM_ZstdCompress);
BENCHMARK(BM_ZstdCompressReusedContext);
BENCHMARK(BM_ZstdDecompress);
BENCHMARK(BM_AesGcmSeal);
BENCHMARK(BM_AesGcmOpen);
BENCHMARK(BM_Sha256);

}  // namespace

// Decoding a query result in the SDK: "TRR2" rows of 100,000 rows of the local
// road's scan shape (an integer key, an integer and a 40-character text), against
// a plain copy of the same bytes. The decoder takes the encoding over and indexes
// it in place, so it should run at no less than half the speed of the copy.
//
//   BM_CopyEncodedRows     the floor: copy the encoding into fresh SDK memory
//   BM_DecodeRows          decode_sql_rows of an encoding already owned (the copy
//                          that hands it over is outside the timing)
//   BM_TakeAndDecodeRows   the whole road after a runtime buffer arrives: copy,
//                          then decode
//   BM_ReadDecodedRows     visiting every value of a decoded result once
//
// Each reports bytes per second over the encoding's length, so the rates compare
// directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "sdk/decode_rows.h"
#include "values/sql_codec.h"

namespace {

namespace base = quorvel::base;
namespace sdk = quorvel::sdk;
namespace values = quorvel::values;

std::string row_text(std::int64_t id) {
  std::string text = "row-" + std::to_string(id) + "-";
  while (text.size() < 40) text += static_cast<char>('a' + (id + static_cast<std::int64_t>(text.size())) % 26);
  return text;
}

const base::Bytes& scan_encoding(std::int64_t rows) {
  static std::int64_t cached_rows = -1;
  static base::Bytes cached;
  if (cached_rows != rows) {
    values::SqlRowsWriter writer;
    for (std::int64_t id = 1; id <= rows; ++id) {
      writer.begin_row(3);
      writer.write_integer(id);
      writer.write_integer(id * 7);
      const std::string text = row_text(id);
      writer.write_text(base::as_bytes(text));
    }
    writer.set_columns({"id", "a", "b"});
    auto block = std::move(writer).finish();
    cached.assign(block->data(), block->data() + block->size());
    cached_rows = rows;
  }
  return cached;
}

void BM_CopyEncodedRows(benchmark::State& state) {
  const base::Bytes& encoded = scan_encoding(state.range(0));
  for (auto _ : state) {
    base::Bytes copy(encoded.begin(), encoded.end());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_CopyEncodedRows)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_DecodeRows(benchmark::State& state) {
  const base::Bytes& encoded = scan_encoding(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    base::Bytes owned(encoded.begin(), encoded.end());
    state.ResumeTiming();
    auto decoded = sdk::decode_sql_rows(std::move(owned));
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded->row_count());
    state.PauseTiming();
    decoded = sdk::DecodedRows();  // freeing is not decoding
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_DecodeRows)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TakeAndDecodeRows(benchmark::State& state) {
  const base::Bytes& encoded = scan_encoding(state.range(0));
  for (auto _ : state) {
    auto decoded = sdk::decode_sql_rows(base::Bytes(encoded.begin(), encoded.end()));
    if (!decoded) {
      state.SkipWithError(decoded.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(decoded->row_count());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_TakeAndDecodeRows)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadDecodedRows(benchmark::State& state) {
  const base::Bytes& encoded = scan_encoding(state.range(0));
  auto decoded = sdk::decode_sql_rows(base::Bytes(encoded.begin(), encoded.end()));
  for (auto _ : state) {
    std::int64_t sum = 0;
    std::size_t text_bytes = 0;
    for (std::size_t row = 0; row < decoded->row_count(); ++row) {
      sum += decoded->value(row, 0).integer() + decoded->value(row, 1).integer();
      text_bytes += decoded->value(row, 2).text().size();
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(text_bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_ReadDecodedRows)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

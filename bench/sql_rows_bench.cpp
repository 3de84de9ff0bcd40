// Producing a query result's bytes: the "TRR2" encoding of a large result and
// the UTF-8 check every text goes through on its way out.
//
// The result has the shape of a range scan: rows of an integer key, an integer
// and a 40-character ASCII text (the local road's scan table). The encoding is
// adopted as the runtime buffer without a copy, so its cost is the whole cost of
// turning rows into bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/utf8.h"
#include "values/sql_codec.h"

namespace {

namespace values = quorvel::values;
namespace base = quorvel::base;

// 40 characters that vary with the row, like the scan table's texts.
std::string row_text(std::int64_t id) {
  std::string text = "row-" + std::to_string(id) + "-";
  while (text.size() < 40) text += static_cast<char>('a' + (id + static_cast<std::int64_t>(text.size())) % 26);
  return text;
}

values::SqlRows scan_result(std::int64_t rows) {
  values::SqlRows result;
  result.columns = {"id", "a", "b"};
  result.rows.reserve(static_cast<std::size_t>(rows));
  for (std::int64_t id = 1; id <= rows; ++id) {
    result.rows.push_back({values::SqlValue::integer(id), values::SqlValue::integer(id * 7),
                           values::SqlValue::text(row_text(id))});
  }
  return result;
}

void BM_EncodeScanRows(benchmark::State& state) {
  const values::SqlRows rows = scan_result(state.range(0));
  for (auto _ : state) {
    auto encoded = values::encode_sql_rows(rows);
    if (!encoded) {
      state.SkipWithError(encoded.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(encoded->data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeScanRows)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EncodeBindings(benchmark::State& state) {
  values::SqlPositionalBindings positional;
  for (std::int64_t i = 0; i < 8; ++i) {
    positional.push_back(i % 2 == 0 ? values::SqlValue::integer(i) : values::SqlValue::text(row_text(i)));
  }
  const values::SqlBindings bindings = values::SqlBindings::positional(std::move(positional));
  for (auto _ : state) {
    auto encoded = values::encode_sql_bindings(bindings);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeBindings);

// Arg 0: ASCII text; arg 1: the same length with a two-byte sequence every 16 bytes.
void BM_IsUtf8(benchmark::State& state) {
  std::string text(4096, 'x');
  if (state.range(0) == 1) {
    for (std::size_t i = 0; i + 1 < text.size(); i += 16) {
      text[i] = '\xc3';
      text[i + 1] = '\xa9';
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(base::is_utf8(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_IsUtf8)->Arg(0)->Arg(1);

}  // namespace

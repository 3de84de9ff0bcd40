#include "analytics/scan_vectors.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/engine_errors.h"
#include "values/sql_codec.h"

namespace quorvel::analytics {
namespace {

using values::SqlValueKind;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::int64_t floor_divide(std::int64_t value, std::int64_t divisor) {
  std::int64_t quotient = value / divisor;
  if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) --quotient;
  return quotient;
}

std::optional<std::int64_t> seconds_to_micros(std::int64_t seconds) {
  std::int64_t micros = 0;
  if (__builtin_mul_overflow(seconds, kMicrosPerSecond, &micros)) return std::nullopt;
  return micros;
}

// An integer as a double, only when the double converts back to exactly it.
std::optional<double> exact_double(std::int64_t n) {
  const double d = static_cast<double>(n);
  // 2^63 is the first double beyond the int64 range.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  if (static_cast<std::int64_t>(d) != n) return std::nullopt;
  return d;
}

// x seconds as microseconds through DuckDB's cast of a DOUBLE to BIGINT.
base::Result<std::optional<std::int64_t>> real_seconds_to_micros(const DuckDbApi& api, double seconds) {
  duckdb_value value = api.duckdb_create_double(seconds * static_cast<double>(kMicrosPerSecond));
  if (value == nullptr) return scan_error("DuckDB could not allocate a numeric scan value");
  const std::int64_t micros = api.duckdb_get_int64(value);
  const duckdb_type type = api.duckdb_get_type_id(api.duckdb_get_value_type(value));
  api.duckdb_destroy_value(&value);
  if (type != DUCKDB_TYPE_BIGINT) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(micros);
}

// A text parsed by DuckDB as a DATE (days) or TIMESTAMP (microseconds).
base::Result<std::optional<std::int64_t>> parse_temporal(const DuckDbApi& api, std::string_view text,
                                                         ScanKind kind) {
  duckdb_value value = api.duckdb_create_varchar_length(text.data(), text.size());
  if (value == nullptr) return scan_error("DuckDB could not allocate a temporal scan value");
  std::int64_t parsed = 0;
  duckdb_type expected = DUCKDB_TYPE_TIMESTAMP;
  if (kind == ScanKind::Date) {
    parsed = api.duckdb_get_date(value).days;
    expected = DUCKDB_TYPE_DATE;
  } else {
    parsed = api.duckdb_get_timestamp(value).micros;
  }
  const duckdb_type type = api.duckdb_get_type_id(api.duckdb_get_value_type(value));
  api.duckdb_destroy_value(&value);
  if (type != expected) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(parsed);
}

// One value of a column batch as the scan stores it: its kind and the field that
// kind uses.
struct ScanValue {
  SqlValueKind kind = SqlValueKind::Null;
  std::int64_t integer = 0;  // Integer
  double real = 0;           // Real
  base::ByteView bytes;      // Text, Blob
};

ScanValue view_of(const sqlite::ColumnBatch& batch, std::size_t column, std::size_t row) {
  switch (batch.kind(column, row)) {
    case sqlite::ColumnValueKind::Integer:
      return ScanValue{SqlValueKind::Integer, batch.integer(column, row)};
    case sqlite::ColumnValueKind::Real:
      return ScanValue{SqlValueKind::Real, 0, batch.real(column, row)};
    case sqlite::ColumnValueKind::Text:
      return ScanValue{SqlValueKind::Text, 0, 0, batch.bytes(column, row)};
    case sqlite::ColumnValueKind::Blob:
      return ScanValue{SqlValueKind::Blob, 0, 0, batch.bytes(column, row)};
    case sqlite::ColumnValueKind::Null:
      break;
  }
  return ScanValue{};
}

// The microseconds of a value stored into a date or timestamp column; none when
// the value cannot be one.
base::Result<std::optional<std::int64_t>> temporal_micros(const DuckDbApi& api, const ScanValue& value) {
  switch (value.kind) {
    case SqlValueKind::Integer:
      return seconds_to_micros(value.integer);
    case SqlValueKind::Real:
      return real_seconds_to_micros(api, value.real);
    default:
      return std::optional<std::int64_t>();
  }
}

// Stores one non-null value at `row`; false when the column's kind cannot hold it.
base::Result<bool> store_value(const DuckDbApi& api, duckdb_vector vector, void* data, idx_t row,
                               const ScanColumn& column, const ScanValue& value) {
  switch (column.kind) {
    case ScanKind::Bigint: {
      if (value.kind != SqlValueKind::Integer) return false;
      static_cast<std::int64_t*>(data)[row] = value.integer;
      return true;
    }
    case ScanKind::Double: {
      std::optional<double> d;
      if (value.kind == SqlValueKind::Integer) d = exact_double(value.integer);
      if (value.kind == SqlValueKind::Real) d = value.real;
      if (!d) return false;
      static_cast<double*>(data)[row] = *d;
      return true;
    }
    case ScanKind::Date:
    case ScanKind::Timestamp: {
      std::optional<std::int64_t> stored;
      if (value.kind == SqlValueKind::Text) {
        QV_ASSIGN_OR_RETURN(stored, parse_temporal(api, base::as_text(value.bytes), column.kind));
      } else {
        QV_ASSIGN_OR_RETURN(std::optional<std::int64_t> micros, temporal_micros(api, value));
        if (micros && column.kind == ScanKind::Date) micros = floor_divide(*micros, kMicrosPerDay);
        stored = micros;
      }
      if (!stored) return false;
      if (column.kind == ScanKind::Date) {
        static_cast<duckdb_date*>(data)[row] = duckdb_date{static_cast<std::int32_t>(*stored)};
      } else {
        static_cast<duckdb_timestamp*>(data)[row] = duckdb_timestamp{*stored};
      }
      return true;
    }
    case ScanKind::Varchar:
    case ScanKind::Blob: {
      const SqlValueKind wanted = column.kind == ScanKind::Varchar ? SqlValueKind::Text : SqlValueKind::Blob;
      if (value.kind != wanted) return false;
      api.duckdb_vector_assign_string_element_len(vector, row, reinterpret_cast<const char*>(value.bytes.data()),
                                                  value.bytes.size());
      return true;
    }
  }
  return false;
}

std::unexpected<base::RuntimeError> mismatch(const ScanColumn& column) {
  return scan_error("SQLite value in column " + column.name + " does not match its declared DuckDB type");
}

// The vector of output column `index`, its validity mask made writable, and its data.
struct OutputColumn {
  duckdb_vector vector = nullptr;
  std::uint64_t* validity = nullptr;
  void* data = nullptr;
};

base::Result<OutputColumn> output_column(const DuckDbApi& api, duckdb_data_chunk output, idx_t index) {
  OutputColumn column;
  column.vector = api.duckdb_data_chunk_get_vector(output, index);
  if (column.vector == nullptr) return scan_error("DuckDB output chunk contains a null vector");
  api.duckdb_vector_ensure_validity_writable(column.vector);
  column.validity = api.duckdb_vector_get_validity(column.vector);
  if (column.validity == nullptr) return scan_error("DuckDB output validity mask remained unavailable");
  column.data = api.duckdb_vector_get_data(column.vector);
  if (column.data == nullptr) return scan_error("DuckDB output vector contains null data");
  return column;
}

// Validity bits: row r is bit r % 64 of word r / 64; 1 is valid, 0 is NULL.
void set_validity(std::uint64_t* validity, idx_t row, bool valid) {
  std::uint64_t& word = validity[row / 64];
  const std::uint64_t bit = std::uint64_t{1} << (row % 64);
  word = valid ? (word | bit) : (word & ~bit);
}

// Fills one column of `rows` rows, value by value: `value_at(row)` gives a ScanValue.
template <class ValueAt>
base::Result<> fill_values(const DuckDbApi& api, const OutputColumn& out, const ScanColumn& column, idx_t rows,
                           ValueAt value_at) {
  for (idx_t row = 0; row < rows; ++row) {
    const ScanValue value = value_at(row);
    if (value.kind == SqlValueKind::Null) {
      set_validity(out.validity, row, false);
      continue;
    }
    set_validity(out.validity, row, true);
    QV_ASSIGN_OR_RETURN(const bool stored, store_value(api, out.vector, out.data, row, column, value));
    if (!stored) return mismatch(column);
  }
  return {};
}

// The batch's fixed-width columns straight from its slots: BIGINT from integers,
// DOUBLE from reals and exactly representable integers. The validity mask is
// written a word at a time. False when a value needs the general path (it is then
// refused there with the general path's message).
bool fill_fixed(const OutputColumn& out, const ScanColumn& column, const sqlite::ColumnBatch& batch,
                std::size_t index) {
  using sqlite::ColumnValueKind;
  const ColumnValueKind* kinds = batch.kinds(index);
  const std::uint64_t* slots = batch.slots(index);
  const std::size_t rows = batch.rows();
  auto* data = static_cast<std::uint64_t*>(out.data);
  for (std::size_t first = 0; first < rows; first += 64) {
    const std::size_t last = std::min(rows, first + 64);
    std::uint64_t valid = 0;
    for (std::size_t row = first; row < last; ++row) {
      const ColumnValueKind kind = kinds[row];
      if (kind == ColumnValueKind::Null) continue;
      if (column.kind == ScanKind::Bigint) {
        if (kind != ColumnValueKind::Integer) return false;
        data[row] = slots[row];
      } else if (kind == ColumnValueKind::Real) {
        data[row] = slots[row];
      } else if (kind == ColumnValueKind::Integer) {
        const std::optional<double> d = exact_double(static_cast<std::int64_t>(slots[row]));
        if (!d) return false;
        std::memcpy(&data[row], &*d, sizeof(double));
      } else {
        return false;
      }
      valid |= std::uint64_t{1} << (row - first);
    }
    std::uint64_t& word = out.validity[first / 64];
    if (last - first == 64) {
      word = valid;
    } else {
      const std::uint64_t mask = (std::uint64_t{1} << (last - first)) - 1;
      word = (word & ~mask) | valid;
    }
  }
  return true;
}

}  // namespace

base::Result<> fill_scan_columns(const DuckDbApi& api, duckdb_data_chunk output,
                                 const std::vector<ScanColumn>& projected, const sqlite::ColumnBatch& batch) {
  if (api.duckdb_data_chunk_get_column_count(output) != projected.size()) {
    return scan_error("DuckDB output chunk does not match its projected quorvel schema");
  }
  const std::size_t width = projected.empty() ? 1 : projected.size();
  if (batch.rows() > 0 && batch.columns() != width) {
    return scan_error("quorvel scan row does not match its projected schema");
  }
  for (idx_t index = 0; index < projected.size(); ++index) {
    const ScanColumn& column = projected[index];
    QV_ASSIGN_OR_RETURN(const OutputColumn out, output_column(api, output, index));
    const bool fixed = column.kind == ScanKind::Bigint || column.kind == ScanKind::Double;
    if (fixed && fill_fixed(out, column, batch, index)) continue;
    // Strings, dates and timestamps value by value; a fixed-width column lands here
    // only for a value it refuses, which the general path reports.
    QV_TRY(fill_values(api, out, column, batch.rows(), [&](idx_t row) { return view_of(batch, index, row); }));
  }
  api.duckdb_data_chunk_set_size(output, batch.rows());
  return {};
}

}  // namespace quorvel::analytics

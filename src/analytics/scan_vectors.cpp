#include "analytics/scan_vectors.h"

#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace quorvel::analytics {
namespace {

using values::SqlValue;
using values::SqlValueKind;

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::unexpected<base::RuntimeError> scan_error(std::string message) {
  return base::fail(base::ErrorKind::ExecutionEngine, std::move(message));
}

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
base::Result<std::optional<std::int64_t>> parse_temporal(const DuckDbApi& api, const std::string& text,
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

// The microseconds of a value stored into a date or timestamp column; none when
// the value cannot be one.
base::Result<std::optional<std::int64_t>> temporal_micros(const DuckDbApi& api, const SqlValue& value) {
  switch (value.kind()) {
    case SqlValueKind::Integer:
      return seconds_to_micros(std::get<std::int64_t>(value.value));
    case SqlValueKind::Real:
      return real_seconds_to_micros(api, std::get<double>(value.value));
    default:
      return std::optional<std::int64_t>();
  }
}

// Stores one non-null value at `row`; false when the column's kind cannot hold it.
base::Result<bool> store_value(const DuckDbApi& api, duckdb_vector vector, void* data, idx_t row,
                               const ScanColumn& column, const SqlValue& value) {
  switch (column.kind) {
    case ScanKind::Bigint: {
      std::int64_t n = 0;
      if (value.kind() == SqlValueKind::Boolean) {
        n = std::get<bool>(value.value) ? 1 : 0;
      } else if (value.kind() == SqlValueKind::Integer) {
        n = std::get<std::int64_t>(value.value);
      } else {
        return false;
      }
      static_cast<std::int64_t*>(data)[row] = n;
      return true;
    }
    case ScanKind::Double: {
      std::optional<double> d;
      if (value.kind() == SqlValueKind::Integer) d = exact_double(std::get<std::int64_t>(value.value));
      if (value.kind() == SqlValueKind::Real) d = std::get<double>(value.value);
      if (!d) return false;
      static_cast<double*>(data)[row] = *d;
      return true;
    }
    case ScanKind::Date:
    case ScanKind::Timestamp: {
      std::optional<std::int64_t> stored;
      if (value.kind() == SqlValueKind::Text) {
        QV_ASSIGN_OR_RETURN(stored, parse_temporal(api, std::get<std::string>(value.value), column.kind));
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
      const bool matches = column.kind == ScanKind::Varchar ? value.kind() == SqlValueKind::Text
                                                            : value.kind() == SqlValueKind::Blob;
      if (!matches) return false;
      if (value.kind() == SqlValueKind::Text) {
        const std::string& text = std::get<std::string>(value.value);
        api.duckdb_vector_assign_string_element_len(vector, row, text.data(), text.size());
      } else {
        const base::Bytes& bytes = std::get<base::Bytes>(value.value);
        api.duckdb_vector_assign_string_element_len(vector, row, reinterpret_cast<const char*>(bytes.data()),
                                                    bytes.size());
      }
      return true;
    }
  }
  return false;
}

base::Result<> fill_column(const DuckDbApi& api, duckdb_data_chunk output, idx_t index, const ScanColumn& column,
                           const std::vector<std::vector<SqlValue>>& rows) {
  duckdb_vector vector = api.duckdb_data_chunk_get_vector(output, index);
  if (vector == nullptr) return scan_error("DuckDB output chunk contains a null vector");
  api.duckdb_vector_ensure_validity_writable(vector);
  std::uint64_t* validity = api.duckdb_vector_get_validity(vector);
  if (validity == nullptr) return scan_error("DuckDB output validity mask remained unavailable");
  void* data = api.duckdb_vector_get_data(vector);
  if (data == nullptr) return scan_error("DuckDB output vector contains null data");
  for (idx_t row = 0; row < rows.size(); ++row) {
    const SqlValue& value = rows[row][index];
    // Validity bits: row r is bit r % 64 of word r / 64; 1 is valid, 0 is NULL.
    std::uint64_t& word = validity[row / 64];
    const std::uint64_t bit = std::uint64_t{1} << (row % 64);
    if (value.kind() == SqlValueKind::Null) {
      word &= ~bit;
      continue;
    }
    word |= bit;
    QV_ASSIGN_OR_RETURN(const bool stored, store_value(api, vector, data, row, column, value));
    if (!stored) {
      return scan_error("SQLite value in column " + column.name + " does not match its declared DuckDB type");
    }
  }
  return {};
}

}  // namespace

base::Result<> fill_scan_chunk(const DuckDbApi& api, duckdb_data_chunk output, const std::vector<ScanColumn>& projected,
                               const std::vector<std::vector<SqlValue>>& rows) {
  if (api.duckdb_data_chunk_get_column_count(output) != projected.size()) {
    return scan_error("DuckDB output chunk does not match its projected quorvel schema");
  }
  const std::size_t width = projected.empty() ? 1 : projected.size();
  for (const std::vector<SqlValue>& row : rows) {
    if (row.size() != width) return scan_error("quorvel scan row does not match its projected schema");
  }
  for (idx_t index = 0; index < projected.size(); ++index) {
    QV_TRY(fill_column(api, output, index, projected[index], rows));
  }
  api.duckdb_data_chunk_set_size(output, rows.size());
  return {};
}

}  // namespace quorvel::analytics

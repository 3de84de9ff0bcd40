/*
 * Turns an executed DuckDB result into rows the caller keeps after the chunks are destroyed.
 * read_analytical_result first passes each column's type through result_kind_of, then fetches
 * chunks one at a time; read_chunk walks a chunk row by row and read_value converts each non-null
 * cell. result_kind_of and read_value must accept the same types, or a column passes the first and
 * fails at its first value. The thread's row limit is read once, before the first chunk, so a
 * ScopedResultRowLimit has to exist before the call.
 */
#include "analytics/result_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "analytics/engine_errors.h"
#include "base/utf8.h"

namespace quorvel::analytics {
namespace {

// DuckDB's cast of a TIMESTAMP to text throws, and the exception ends the process,
// for every value below this one except the -infinity sentinel (INT64_MIN + 1).
constexpr std::int64_t kLowestFormattableTimestamp = -9'223'372'022'400'000'000;
// Lies below kLowestFormattableTimestamp, so the range check in read_value has to exempt it
// explicitly.
constexpr std::int64_t kNegativeInfinityTimestamp = std::numeric_limits<std::int64_t>::min() + 1;

// Reads one cell of a vector's flat array. The index is not checked: the caller keeps it below the
// chunk's size. T must have the width DuckDB stores for the column type, because the offset is row
// * sizeof(T); row 3 of an INTEGER column starts at byte 12.
template <class T>
T element(const void* data, idx_t row) {
  T value;
  std::memcpy(&value, static_cast<const char*>(data) + row * sizeof(T), sizeof(T));
  return value;
}

// Narrower integers widen to 128 bits with their value kept: a TINYINT of -1 arrives as -1, a
// UTINYINT of 255 as 255.
AnalyticalValue signed_value(Int128 v) { return AnalyticalValue::signed_integer(v); }
AnalyticalValue unsigned_value(UInt128 v) { return AnalyticalValue::unsigned_integer(v); }
AnalyticalValue double_value(double v) { return AnalyticalValue::real(v); }
AnalyticalValue text_value(std::string v) { return AnalyticalValue::text(std::move(v)); }

// Formats a DATE or TIMESTAMP through DuckDB's own cast to VARCHAR.
base::Result<AnalyticalValue> format_temporal(const DuckDbApi& api, duckdb_value value, std::string_view label) {
  // Takes over `value`: past this check it is destroyed on every path, whether or not the
  // formatting worked.
  if (value == nullptr) return engine_error("DuckDB could not allocate " + std::string(label));
  char* text = api.duckdb_get_varchar(value);
  api.duckdb_destroy_value(&value);
  if (text == nullptr) return engine_error("DuckDB could not format " + std::string(label));
  // The text is an allocation of its own, so it is freed before the copy's outcome is looked at;
  // returning on the error first would leak it.
  base::Result<std::string> copied = read_duckdb_text(text, label);
  api.duckdb_free(text);
  if (!copied) return std::unexpected(std::move(copied).error());
  return text_value(std::move(*copied));
}

// The bytes of element `row` of a VARCHAR or BLOB vector, read in place.
base::Result<std::string_view> string_element(const DuckDbApi& api, void* data, idx_t row) {
  auto* strings = static_cast<duckdb_string_t*>(data);
  const std::uint32_t length = api.duckdb_string_t_length(strings[row]);
  // Takes the address of the element inside the vector, not of a copy: DuckDB stores strings of up
  // to 12 bytes within the duckdb_string_t itself, so a pointer into a local copy would dangle.
  // The returned view ends with the chunk.
  const char* bytes = api.duckdb_string_t_data(&strings[row]);
  if (length != 0 && bytes == nullptr) return engine_error("DuckDB string contains null data");
  return std::string_view(bytes == nullptr ? "" : bytes, length);
}

// Expects a cell the validity mask has already shown to be non-null; the mask is not consulted
// again here.
base::Result<AnalyticalValue> read_value(const DuckDbApi& api, duckdb_type type, void* data, idx_t row) {
  switch (type) {
    case DUCKDB_TYPE_BOOLEAN:
      return AnalyticalValue::boolean(element<std::uint8_t>(data, row) != 0);
    case DUCKDB_TYPE_TINYINT: return signed_value(element<std::int8_t>(data, row));
    case DUCKDB_TYPE_SMALLINT: return signed_value(element<std::int16_t>(data, row));
    case DUCKDB_TYPE_INTEGER: return signed_value(element<std::int32_t>(data, row));
    case DUCKDB_TYPE_BIGINT: return signed_value(element<std::int64_t>(data, row));
    case DUCKDB_TYPE_UTINYINT: return unsigned_value(element<std::uint8_t>(data, row));
    case DUCKDB_TYPE_USMALLINT: return unsigned_value(element<std::uint16_t>(data, row));
    case DUCKDB_TYPE_UINTEGER: return unsigned_value(element<std::uint32_t>(data, row));
    case DUCKDB_TYPE_UBIGINT: return unsigned_value(element<std::uint64_t>(data, row));
    case DUCKDB_TYPE_FLOAT: return double_value(static_cast<double>(element<float>(data, row)));
    case DUCKDB_TYPE_DOUBLE: return double_value(element<double>(data, row));
    case DUCKDB_TYPE_TIMESTAMP: {
      const auto timestamp = element<duckdb_timestamp>(data, row);
      // The comparison is strict: the lowest formattable value itself goes on to the cast, one
      // microsecond less is refused. INT64_MIN is refused too, while INT64_MIN + 1 passes as the
      // sentinel.
      if (timestamp.micros < kLowestFormattableTimestamp && timestamp.micros != kNegativeInfinityTimestamp) {
        return engine_error("DuckDB TIMESTAMP result is outside the range DuckDB can format");
      }
      return format_temporal(api, api.duckdb_create_timestamp(timestamp), "DuckDB TIMESTAMP result");
    }
    case DUCKDB_TYPE_DATE:
      return format_temporal(api, api.duckdb_create_date(element<duckdb_date>(data, row)), "DuckDB DATE result");
    case DUCKDB_TYPE_HUGEINT: {
      const auto huge = element<duckdb_hugeint>(data, row);
      // The upper half goes through uint64 first, so its sign bits do not spread before the shift;
      // the final cast to Int128 restores the sign. For -1, upper is -1 and lower is 2^64 - 1,
      // which gives 128 one bits and so -1 again; upper 1 and lower 5 give 2^64 + 5.
      const auto bits = (static_cast<UInt128>(static_cast<std::uint64_t>(huge.upper)) << 64) | huge.lower;
      return signed_value(static_cast<Int128>(bits));
    }
    case DUCKDB_TYPE_UHUGEINT: {
      const auto huge = element<duckdb_uhugeint>(data, row);
      return unsigned_value((static_cast<UInt128>(huge.upper) << 64) | huge.lower);
    }
    case DUCKDB_TYPE_VARCHAR: {
      QV_ASSIGN_OR_RETURN(const std::string_view bytes, string_element(api, data, row));
      if (!base::is_utf8(bytes)) return engine_error("DuckDB returned invalid UTF-8 text");
      return text_value(std::string(bytes));
    }
    case DUCKDB_TYPE_BLOB: {
      QV_ASSIGN_OR_RETURN(const std::string_view bytes, string_element(api, data, row));
      return AnalyticalValue::blob(base::to_bytes(bytes));
    }
    default:
      return engine_error("DuckDB result type " + std::to_string(type) +
                          " is outside the quorvel analytical result surface");
  }
}

// The row limit of the queries this thread runs (ScopedResultRowLimit).
thread_local std::optional<std::uint64_t> t_row_limit;

// Appends at most `most` rows of one chunk; the chunk stays the caller's. The rows
// vector grows geometrically (push_back), never by the chunk: reserving
// size + chunk for every chunk would move every row read so far each time.
base::Result<> read_chunk(const DuckDbApi& api, duckdb_data_chunk chunk, const std::vector<duckdb_type>& types,
                          std::vector<AnalyticalRow>& rows, std::uint64_t most) {
  // Both loops below index the chunk's vectors by the positions in `types`, so the two counts have
  // to agree before a vector is touched.
  if (api.duckdb_data_chunk_get_column_count(chunk) != types.size()) {
    return engine_error("DuckDB result chunk column count does not match its schema");
  }
  // The limit cuts inside a chunk: with 3 rows still wanted and 2048 in the chunk, 3 are
  // converted.
  const idx_t size = static_cast<idx_t>(std::min<std::uint64_t>(api.duckdb_data_chunk_get_size(chunk), most));
  if (types.empty()) {
    // A result without columns still has rows: one empty row each.
    rows.resize(rows.size() + size);
    return {};
  }
  if (size == 0) return {};
  struct Column {
    std::uint64_t* validity = nullptr;
    void* data = nullptr;
  };
  std::vector<Column> columns(types.size());
  for (std::size_t c = 0; c < types.size(); ++c) {
    duckdb_vector vector = api.duckdb_data_chunk_get_vector(chunk, c);
    if (vector == nullptr) return engine_error("DuckDB result chunk contains a null vector");
    columns[c].validity = api.duckdb_vector_get_validity(vector);
    columns[c].data = api.duckdb_vector_get_data(vector);
  }
  for (idx_t r = 0; r < size; ++r) {
    AnalyticalRow row;
    row.reserve(types.size());
    for (std::size_t c = 0; c < types.size(); ++c) {
      // A null validity pointer means that the whole vector is valid. Validity is tested before
      // the data pointer, so a column whose cells are all null may come without data, and only a
      // valid cell makes that an error.
      if (columns[c].validity != nullptr && !api.duckdb_validity_row_is_valid(columns[c].validity, r)) {
        row.push_back(AnalyticalValue{});
        continue;
      }
      if (columns[c].data == nullptr) return engine_error("DuckDB result vector contains null data");
      QV_ASSIGN_OR_RETURN(AnalyticalValue value, read_value(api, types[c], columns[c].data, r));
      row.push_back(std::move(value));
    }
    // Rows are appended as they are finished, so a failure later in the chunk leaves the earlier
    // ones in `rows`; read_analytical_result then drops its whole result.
    rows.push_back(std::move(row));
  }
  return {};
}

}  // namespace

// Dates and timestamps count as Text because read_value delivers them already formatted. DECIMAL
// and other types not listed give none, which the reader turns into an error.
std::optional<AnalyticalResultKind> result_kind_of(std::int32_t duckdb_type_id) {
  switch (duckdb_type_id) {
    case DUCKDB_TYPE_BOOLEAN: return AnalyticalResultKind::Boolean;
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_HUGEINT: return AnalyticalResultKind::Signed;
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
    case DUCKDB_TYPE_UHUGEINT: return AnalyticalResultKind::Unsigned;
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE: return AnalyticalResultKind::Double;
    case DUCKDB_TYPE_TIMESTAMP:
    case DUCKDB_TYPE_DATE:
    case DUCKDB_TYPE_VARCHAR: return AnalyticalResultKind::Text;
    case DUCKDB_TYPE_BLOB: return AnalyticalResultKind::Blob;
    default: return std::nullopt;
  }
}

base::Result<AnalyticalResult> read_analytical_result(const DuckDbLibrary& library, duckdb_result& result) {
  const DuckDbApi& api = library.api();
  AnalyticalResult out;
  const idx_t column_count = api.duckdb_column_count(&result);
  std::vector<duckdb_type> types;
  types.reserve(column_count);
  for (idx_t c = 0; c < column_count; ++c) {
    QV_ASSIGN_OR_RETURN(std::string name, read_duckdb_text(api.duckdb_column_name(&result, c),
                                                           "DuckDB result column name"));
    const duckdb_type type = api.duckdb_column_type(&result, c);
    const std::optional<AnalyticalResultKind> kind = result_kind_of(type);
    // Refused while the schema is read, before a chunk is fetched, so an unsupported column fails
    // even a result with no rows.
    if (!kind) {
      return engine_error("DuckDB result type " + std::to_string(type) +
                          " is outside the quorvel analytical result surface");
    }
    out.columns.push_back(AnalyticalColumn{std::move(name), *kind});
    types.push_back(type);
  }
  // With a row limit, one row past it is enough to show the result is too large.
  const std::uint64_t wanted = t_row_limit ? (*t_row_limit == std::numeric_limits<std::uint64_t>::max()
                                                  ? *t_row_limit
                                                  : *t_row_limit + 1)
                                           : std::numeric_limits<std::uint64_t>::max();
  // A limit of 2 makes `wanted` 3, so the caller can tell a result of exactly 2 rows from a larger
  // one. The largest limit is not incremented, since it would wrap to 0 and read nothing. The
  // condition also keeps the subtraction below from going under zero.
  while (out.rows.size() < wanted) {
    duckdb_data_chunk chunk = api.duckdb_fetch_chunk(result);
    if (chunk == nullptr) break;
    base::Result<> read = read_chunk(api, chunk, types, out.rows, wanted - out.rows.size());
    // Destroyed before the outcome is checked, so a failed conversion does not leak the chunk.
    api.duckdb_destroy_data_chunk(&chunk);
    QV_TRY(read);
  }
  return out;
}

// The old limit is saved before it is replaced. An inner scope replaces the outer limit, it does
// not tighten it: 100 inside 10 allows 100 until the inner object goes.
ScopedResultRowLimit::ScopedResultRowLimit(std::uint64_t maximum_rows) : previous_(t_row_limit) {
  t_row_limit = maximum_rows;
}

// Restores the state of no limit as well. The variable is per thread, so the object has to be
// destroyed on the thread that made it, inner scopes first.
ScopedResultRowLimit::~ScopedResultRowLimit() { t_row_limit = previous_; }

std::string duckdb_error_text(const char* text) {
  if (text == nullptr) return {};
  const std::string_view raw(text);
  const base::ByteView bytes = base::as_bytes(raw);
  std::string out;
  out.reserve(raw.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t length = base::utf8_sequence_length(bytes, pos);
    // Skips one byte only, so decoding resumes at the very next one: the bytes 61 FF FE 62 become
    // "a", two replacement characters and "b". A null text gives an empty string.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(raw.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

}  // namespace quorvel::analytics

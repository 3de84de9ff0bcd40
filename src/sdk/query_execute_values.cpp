// Analytical (DQR1) result values as SDK values: DuckDB integers arrive as 128-bit
// values of either signedness and become the SDK's signed 64-bit integers only
// when they fit.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sdk/query_execute.h"

namespace quorvel::sdk {
namespace {

// Turns decoded analytical results into the SDK's own rows, using up its input as it goes.
// convert_duckdb_rows moves out the column names, then hands each cell to
// duckdb_value_to_sdk_value, which picks the SDK kind from the variant's index. Integers are
// compared with the limits below at full 128-bit width before they are narrowed. One cell that
// does not fit fails the whole conversion, so a caller gets complete rows or an error.
SdkError integer_does_not_fit() {
  return sdk_error(error_code::kInvalidState, "an analytical result value does not fit this SDK's integer type",
                   "Cast the column to BIGINT or narrower in the query.", ErrorCategory::Caller);
}

constexpr analytics::Int128 kSignedMin = std::numeric_limits<std::int64_t>::min();
constexpr analytics::Int128 kSignedMax = std::numeric_limits<std::int64_t>::max();
// 2^63 is one past the largest signed value, so the test against it is exclusive:
// 9223372036854775807 passes and 9223372036854775808 is refused.
constexpr analytics::UInt128 kUnsignedLimit = analytics::UInt128{1} << 63;

}  // namespace

SdkResult<SdkValue> duckdb_value_to_sdk_value(analytics::AnalyticalValue&& value) {
  auto& variant = value.value;
  // The case numbers are positions in the variant, so reordering its alternatives changes what
  // each case means.
  switch (variant.index()) {
    case 0:
      return SdkValue::null();
    case 1:
      return SdkValue::boolean(std::get<1>(variant));
    case 2: {
      const analytics::Int128 integer = std::get<2>(variant);
      if (integer < kSignedMin || integer > kSignedMax) return std::unexpected(integer_does_not_fit());
      return SdkValue::integer(static_cast<std::int64_t>(integer));
    }
    case 3: {
      const analytics::UInt128 integer = std::get<3>(variant);
      if (integer >= kUnsignedLimit) return std::unexpected(integer_does_not_fit());
      return SdkValue::integer(static_cast<std::int64_t>(integer));
    }
    case 4:
      return SdkValue::real(std::get<4>(variant));
    case 5:
      return SdkValue::text(std::move(std::get<5>(variant)));
    // Index 6 lands here; std::get throws for any other index, so a new alternative needs its own
    // case.
    default:
      return SdkValue::blob(std::move(std::get<6>(variant)));
  }
}

SdkResult<SdkRows> convert_duckdb_rows(analytics::DecodedDuckDbResult&& result) {
  std::vector<std::string> names;
  names.reserve(result.columns.size());
  // The names are moved out before any cell is checked, so the result is spent even when a later
  // cell fails.
  for (analytics::AnalyticalColumn& column : result.columns) names.push_back(std::move(column.name));
  SdkRowList::OwnedRows values;
  values.reserve(result.rows.size());
  for (analytics::AnalyticalRow& source : result.rows) {
    std::vector<SdkValue> row;
    row.reserve(source.size());
    for (analytics::AnalyticalValue& value : source) {
      QV_ASSIGN_OR_RETURN(SdkValue converted, duckdb_value_to_sdk_value(std::move(value)));
      row.push_back(std::move(converted));
    }
    values.push_back(std::move(row));
  }
  return SdkRows{.columns = std::make_shared<const std::vector<std::string>>(std::move(names)),
                 .rows = SdkRowList(std::move(values))};
}

}  // namespace quorvel::sdk

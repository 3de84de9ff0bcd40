// quorvel_rows_value_v1: one value of a query result as a QuorvelValueV1.
//
// The output record is written whole: struct_size 48, reserved 0, the kind (1 null,
// 2 boolean, 3 integer, 4 real, 5 text, 6 blob), the kind's own field, and 0 in
// every field the kind does not use. Text and blob bytes are not copied: data
// points into the result (null for an empty text or blob) and stays valid until
// the rows handle is released. An SQLite result's values are read straight from
// its kept "TRR2" encoding; no SDK value is made for them. Before the lookup the output holds the null value,
// so every later failure leaves the null value there.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/records.h"
#include "application_abi/registries.h"
#include "base/bytes.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/sdk_rows.h"

namespace quorvel::application_abi {
namespace {

// The bytes of a text or blob: a null pointer when there are none.
void point_at_bytes(QuorvelValueV1& record, std::uint32_t kind, const void* data, std::size_t length) {
  record.kind = kind;
  if (length == 0) return;
  record.data = static_cast<const std::uint8_t*>(data);
  record.length = length;
}

// The record of one value; text and blob data point into `value`.
QuorvelValueV1 value_record(const sdk::SdkValue& value) {
  QuorvelValueV1 record = initial_value();
  std::visit(
      [&record](const auto& held) {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, values::SqlNull>) {
          record.kind = QUORVEL_VALUE_NULL_V1;
        } else if constexpr (std::is_same_v<Held, bool>) {
          record.kind = QUORVEL_VALUE_BOOLEAN_V1;
          record.boolean_value = held ? 1 : 0;
        } else if constexpr (std::is_same_v<Held, std::int64_t>) {
          record.kind = QUORVEL_VALUE_INTEGER_V1;
          record.integer_value = held;
        } else if constexpr (std::is_same_v<Held, double>) {
          record.kind = QUORVEL_VALUE_REAL_V1;
          record.real_value = held;
        } else if constexpr (std::is_same_v<Held, std::string>) {
          point_at_bytes(record, QUORVEL_VALUE_TEXT_V1, held.data(), held.size());
        } else {
          static_assert(std::is_same_v<Held, base::Bytes>);
          point_at_bytes(record, QUORVEL_VALUE_BLOB_V1, held.data(), held.size());
        }
      },
      value.value);
  return record;
}

// The record of one decoded value, written into `record` (which holds the null
// value); text and blob data point into the kept encoding of the result.
void fill_value_record(QuorvelValueV1& record, const sdk::DecodedValue& value) {
  switch (value.kind()) {
    case sdk::SdkValueKind::Null:
      record.kind = QUORVEL_VALUE_NULL_V1;
      return;
    case sdk::SdkValueKind::Boolean:
      record.kind = QUORVEL_VALUE_BOOLEAN_V1;
      record.boolean_value = value.boolean() ? 1 : 0;
      return;
    case sdk::SdkValueKind::Integer:
      record.kind = QUORVEL_VALUE_INTEGER_V1;
      record.integer_value = value.integer();
      return;
    case sdk::SdkValueKind::Real:
      record.kind = QUORVEL_VALUE_REAL_V1;
      record.real_value = value.real();
      return;
    case sdk::SdkValueKind::Text: {
      const std::string_view text = value.text();
      point_at_bytes(record, QUORVEL_VALUE_TEXT_V1, text.data(), text.size());
      return;
    }
    case sdk::SdkValueKind::Blob: {
      const base::ByteView bytes = value.blob();
      point_at_bytes(record, QUORVEL_VALUE_BLOB_V1, bytes.data(), bytes.size());
      return;
    }
  }
}

// Writes the record of the value at (row, column) of `rows` into `out` and returns
// true; returns false, with `out` untouched, when there is no such value (or the
// column is past the named columns).
bool find_value(const sdk::SdkRows& rows, std::uint64_t row, std::uint64_t column, QuorvelValueV1& out) {
  if (column >= rows.columns->size()) return false;
  if (const sdk::DecodedRows* decoded = rows.rows.decoded()) {
    if (row >= decoded->row_count() || column >= decoded->value_count(row)) return false;
    const sdk::DecodedValue value = decoded->value(row, column);
    out = QuorvelValueV1{};
    out.struct_size = sizeof(QuorvelValueV1);
    fill_value_record(out, value);
    return true;
  }
  const sdk::SdkRowList::OwnedRows& owned = rows.rows.owned();
  if (row >= owned.size() || column >= owned[row].size()) return false;
  out = value_record(owned[row][column]);
  return true;
}

}  // namespace
}  // namespace quorvel::application_abi

namespace app = quorvel::application_abi;

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_rows_value_v1(uint64_t rows, uint64_t row, uint64_t column, QuorvelValueV1* value_out,
                                              uint32_t value_size, QuorvelErrorV1* error) {
  // The common call, the next value of a live result this thread has been reading,
  // is answered at once; every other call (failures included) takes the full path.
  if (value_out != nullptr && value_size == sizeof(QuorvelValueV1)) {
    if (const quorvel::sdk::SdkRows* result = app::rows_registry_borrowed(rows); result != nullptr) {
      if (app::find_value(*result, row, column, *value_out)) {
        app::reset_error_record(error);
        return 0;
      }
    }
  }
  return app::guard_export(error, [&]() -> quorvel::sdk::SdkResult<void> {
    QV_TRY(app::check_output_record(value_out, value_size, sizeof(QuorvelValueV1), "SQL value"));
    *value_out = app::initial_value();
    QV_ASSIGN_OR_RETURN(const auto* result, app::rows_registry_borrow(rows));
    if (!app::find_value(*result, row, column, *value_out)) {
      return std::unexpected(app::invalid_argument("row or column index is out of bounds",
                                                   "Pass existing row and column indexes and retry."));
    }
    return {};
  });
}

}  // extern "C"

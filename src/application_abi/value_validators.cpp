// The SQL value and bindings records, and the numbered arguments.
#include <bit>
#include <string>
#include <utility>

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/validator_refusals.h"
#include "application_abi/validators.h"

namespace quorvel::application_abi {
namespace {

// Shared by the integer, real, text and blob kinds. The null and boolean kinds give their own
// remediation.
constexpr std::string_view kClearInactive = "Clear inactive fields and retry.";

// Which fields of a value are set, by bit pattern (a real -0.0 counts as set).
struct SetFields {
  // There is no flag for the data pointer, so the checks judge text and blob content by length
  // alone: a pointer left in a record with length 0 counts as clear.
  bool boolean;
  bool integer;
  bool real;
  bool length;
};

// The real is compared by its bits because -0.0 != 0 is false as a double comparison, while its
// bit pattern has the sign bit set and so differs from the all-zero pattern of a cleared field.
SetFields set_fields(const QuorvelValueV1& record) {
  return SetFields{record.boolean_value != 0, record.integer_value != 0,
                   std::bit_cast<std::uint64_t>(record.real_value) != 0, record.length != 0};
}

// Builds an owned copy from the viewed range; an empty view gives an empty result, since first and
// last are then equal.
base::Bytes copy_bytes(std::string_view bytes) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return base::Bytes(first, first + bytes.size());
}

// A positional item is told apart by its place alone, so a nonzero name_length is refused; the
// name pointer itself is not looked at. The embedded value has a struct_size of its own, which
// check_value_record tests again.
sdk::SdkResult<sdk::SdkValue> check_positional_item(const QuorvelBindingV1& item) {
  if (item.struct_size != sizeof(QuorvelBindingV1)) return wrong_size("binding");
  if (item.reserved != 0 || item.name_length != 0) {
    return refuse("positional binding has a name or nonzero reserved field",
                  "Clear the binding name and reserved field, then retry.");
  }
  return check_value_record(item.value);
}

// Requires `bindings` to hold the named alternative already: std::get below throws
// std::bad_variant_access otherwise. check_bindings_record ensures this by starting from
// named({}).
sdk::SdkResult<void> add_named_item(const QuorvelBindingV1& item, sdk::SdkBindings& bindings) {
  if (item.struct_size != sizeof(QuorvelBindingV1)) return wrong_size("binding");
  if (item.reserved != 0) {
    return refuse("named binding reserved field must be zero",
                  "Initialize the binding before setting documented fields.");
  }
  // `name` is only a view of the bytes behind item.name; the map key made from it further down is
  // a separate std::string.
  QV_ASSIGN_OR_RETURN(const std::string_view name, check_text_argument(item.name, item.name_length, "binding name"));
  if (name.empty()) return refuse("named binding name is empty", "Pass a nonempty binding name and retry.");
  QV_ASSIGN_OR_RETURN(sdk::SdkValue value, check_value_record(item.value));
  auto& named = std::get<values::SqlNamedBindings>(bindings.entries);
  // emplace does not replace an existing key, so a second item with the same name leaves the first
  // one in place and shows up as `second` being false, which fails the whole check.
  if (!named.emplace(std::string(name), std::move(value)).second) {
    return refuse("named binding " + std::string(name) + " is duplicated", "Pass each binding name once and retry.");
  }
  return {};
}

// SQLite refuses longer values at bind ("string or blob too big"); refusing them
// here keeps the caller's bytes from being copied at all.
sdk::SdkResult<void> check_value_length(std::uint64_t length, std::string_view name) {
  // The limit is inclusive: 1000000000 bytes pass, 1000000001 are refused.
  if (length <= kMaximumValueBytes) return {};
  return refuse(std::string(name) + " of " + std::to_string(length) + " bytes is larger than SQLite's limit of " +
                    std::to_string(kMaximumValueBytes) + " bytes",
                "Pass a value of at most 1000000000 bytes and retry.");
}

}  // namespace

// Size and reserved field are checked before the kind is looked at. Each case then demands that
// the fields of the other kinds are zero, so a record whose kind and filled field disagree is
// refused instead of being read as a zero or empty value.
sdk::SdkResult<sdk::SdkValue> check_value_record(const QuorvelValueV1& record) {
  if (record.struct_size != sizeof(QuorvelValueV1)) return wrong_size("SQL value");
  if (record.reserved != 0) {
    return refuse("SQL value reserved field must be zero", "Initialize the value before setting its active field.");
  }
  const SetFields set = set_fields(record);
  switch (record.kind) {
    case QUORVEL_VALUE_NULL_V1:
      if (set.boolean || set.integer || set.real || set.length) {
        return refuse("null SQL value has nonzero inactive fields", "Initialize the value as null and retry.");
      }
      return sdk::SdkValue::null();
    case QUORVEL_VALUE_BOOLEAN_V1:
      // set.boolean is not tested here because 1 is a legal value; the range test takes its place,
      // so 0 and 1 pass and 2 is refused.
      if (record.boolean_value > 1 || set.integer || set.real || set.length) {
        return refuse("boolean SQL value is not canonical", "Use boolean_value 0 or 1 and clear inactive fields.");
      }
      return sdk::SdkValue::boolean(record.boolean_value == 1);
    case QUORVEL_VALUE_INTEGER_V1:
      if (set.boolean || set.real || set.length) {
        return refuse("integer SQL value has nonzero inactive fields", kClearInactive);
      }
      return sdk::SdkValue::integer(record.integer_value);
    case QUORVEL_VALUE_REAL_V1:
      if (set.boolean || set.integer || set.length) {
        return refuse("real SQL value has nonzero inactive fields", kClearInactive);
      }
      // The double is passed on as it stands, with no test for NaN or infinity here.
      return sdk::SdkValue::real(record.real_value);
    case QUORVEL_VALUE_TEXT_V1: {
      if (set.boolean || set.integer || set.real) {
        return refuse("text SQL value has nonzero inactive fields", kClearInactive);
      }
      // Must come before check_text_argument, which is handed the caller's pointer and length: an
      // oversized length stops here, before that call and the copy after it.
      QV_TRY(check_value_length(record.length, "text SQL value"));
      QV_ASSIGN_OR_RETURN(const std::string_view text, check_text_argument(record.data, record.length, "text SQL value"));
      return sdk::SdkValue::text(std::string(text));
    }
    case QUORVEL_VALUE_BLOB_V1: {
      if (set.boolean || set.integer || set.real) {
        return refuse("blob SQL value has nonzero inactive fields", kClearInactive);
      }
      QV_TRY(check_value_length(record.length, "blob SQL value"));
      QV_ASSIGN_OR_RETURN(const std::string_view blob, check_bytes_argument(record.data, record.length, "blob SQL value"));
      return sdk::SdkValue::blob(copy_bytes(blob));
    }
    default:
      return refuse("SQL value kind is invalid", "Use a documented SQL value kind and retry.");
  }
}

sdk::SdkResult<sdk::SdkBindings> check_bindings_record(const QuorvelBindingsV1* record) {
  if (record == nullptr) return sdk::SdkBindings::positional();
  if (record->struct_size != sizeof(QuorvelBindingsV1)) return wrong_size("bindings");
  // Null items with count 0 are accepted, because the loops below then never index them. This test
  // precedes the kind switch, so a record with both faults reports the null items.
  if (record->items == nullptr && record->count != 0) {
    return refuse("binding items are null for a nonempty collection", "Pass readable binding items and retry.");
  }
  switch (record->kind) {
    case QUORVEL_BINDINGS_POSITIONAL_V1: {
      values::SqlPositionalBindings positional;
      for (std::uint64_t index = 0; index < record->count; ++index) {
        // A failing item returns from the whole function, and the values gathered so far are
        // destroyed with `positional`.
        QV_ASSIGN_OR_RETURN(sdk::SdkValue value, check_positional_item(record->items[index]));
        positional.push_back(std::move(value));
      }
      return sdk::SdkBindings::positional(std::move(positional));
    }
    case QUORVEL_BINDINGS_NAMED_V1: {
      // An empty named set passes through unchanged: with count 0 the result is still named, not
      // positional.
      sdk::SdkBindings bindings = sdk::SdkBindings::named({});
      for (std::uint64_t index = 0; index < record->count; ++index) {
        QV_TRY(add_named_item(record->items[index], bindings));
      }
      return bindings;
    }
    default:
      return refuse("bindings kind is invalid", "Use positional or named bindings and retry.");
  }
}

sdk::SdkResult<sdk::TransactionMode> check_transaction_mode(std::uint32_t mode) {
  // The numeric mapping lives in the SDK function; an empty optional is its answer for a number it
  // does not know, and becomes the refusal here.
  const std::optional<sdk::TransactionMode> converted = sdk::transaction_mode_from_abi(mode);
  if (!converted) {
    return refuse("transaction mode is invalid", "Use deferred, immediate, or exclusive transaction mode.");
  }
  return *converted;
}

// The mapping is this switch itself, so an engine added to the ABI is refused until it has a case
// here.
sdk::SdkResult<sdk::QueryEngine> check_query_engine(std::uint32_t engine) {
  switch (engine) {
    case QUORVEL_QUERY_SQLITE_V1:
      return sdk::QueryEngine::Sqlite;
    case QUORVEL_QUERY_DUCKDB_V1:
      return sdk::QueryEngine::DuckDb;
    default:
      return refuse("query engine is unknown", "Select QUORVEL_QUERY_SQLITE_V1 or QUORVEL_QUERY_DUCKDB_V1 and retry.");
  }
}

}  // namespace quorvel::application_abi

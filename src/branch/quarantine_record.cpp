// Byte layout of a quarantine record (canonical JSON, keys in byte order, no
// whitespace):
//
//   {"error_code":<int32>|null,"error_message":"<text>","error_name":"<text>",
//    "format":1|2,"recipe":"<base64>","sequence":n,"transaction_id":"<id>"}
//
//   format   1 for a plain recipe, 2 for a checked recipe
//   recipe   canonical base64 (standard alphabet, "=" padding) of the recipe-list
//            encoding of a list holding exactly this one recipe
//   n        0 <= n < 2^63
//   transaction_id repeats the recipe's transaction ID byte for byte
#include "branch/quarantine_record.h"

#include <array>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "branch/branch_record_support.h"
#include "values/base64.h"
#include "values/canonical_json.h"
#include "values/field_readers.h"
#include "values/recipe_records.h"

namespace quorvel::branch {
namespace {

using values::WireError;
using values::WireResult;
using values::WireValue;

// encode_quarantine_record writes exactly these seven keys and parse_quarantine_record hands the
// list to expect_wire_object, so a key added, renamed or removed on one side has to change on the
// other as well.
constexpr std::array<std::string_view, 7> kRecordKeys = {
    "error_code", "error_message", "error_name", "format", "recipe", "sequence", "transaction_id"};

// JSON null becomes an absent code, which is a different answer from the code 0. A value that is
// neither null nor an integer is refused.
WireResult<std::optional<std::int32_t>> read_error_code(const WireValue& value) {
  if (value.is_null()) return std::optional<std::int32_t>();
  const std::int64_t* code = value.as_integer();
  if (code == nullptr) return refuse("quarantine error code is invalid");
  // Both ends of the 32-bit range are allowed: 2147483647 passes and 2147483648 is refused.
  // Without this check the cast below could change the number.
  if (*code < std::numeric_limits<std::int32_t>::min() ||
      *code > std::numeric_limits<std::int32_t>::max()) {
    return refuse("quarantine error code is outside the supported range");
  }
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*code));
}

}  // namespace

// Refuses what the reader would refuse before any JSON is built, so a caller that gets bytes back
// can store them. The transaction ID and the format are taken from the recipe, so they cannot
// disagree with it.
WireResult<base::Bytes> encode_quarantine_record(const QuarantineRecord& record) {
  if (record.error_name.empty()) return refuse("quarantine error name must be non-empty");
  // The recipe is viewed as a list of length one, which is why the parser insists on exactly one
  // decoded recipe.
  QV_ASSIGN_OR_RETURN(
      base::Bytes recipe_list,
      values::encode_recipe_list(std::span<const values::Recipe>(&record.recipe, 1)));
  // The texts come from failed statements (SQLite messages may quote arbitrary
  // bytes). Written raw, a text that is not UTF-8 would make a record the reader
  // refuses, and the branch could no longer be opened; refuse it here instead.
  if (!values::wire_text_is_utf8(record.error_name)) {
    return refuse("quarantine error name is not valid UTF-8");
  }
  if (!values::wire_text_is_utf8(record.error_message)) {
    return refuse("quarantine error message is not valid UTF-8");
  }
  // The record holds an unsigned 64-bit sequence while the wire integer is signed, so a sequence
  // of 2^63 or more ends here as a refusal.
  QV_ASSIGN_OR_RETURN(std::int64_t sequence,
                      values::check_wire_i64(record.sequence, "quarantine sequence"));
  WireValue::Object object;
  object.emplace("error_code", record.error_code ? WireValue(*record.error_code) : WireValue());
  object.emplace("error_message", record.error_message);
  object.emplace("error_name", record.error_name);
  object.emplace("format", record.recipe.is_checked() ? kCheckedFormat : kPlainFormat);
  object.emplace("recipe", values::encode_canonical_base64(recipe_list));
  object.emplace("sequence", sequence);
  object.emplace("transaction_id", record.recipe.transaction_id());
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

// Works from the outside in: canonical JSON, the key set, the format, the recipe, and then the
// fields that repeat or describe the recipe. The first refusal ends the call, and no partly filled
// record is returned.
WireResult<QuarantineRecord> parse_quarantine_record(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue root, values::canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      values::expect_wire_object(root, kRecordKeys, "quarantine record"));
  const std::int64_t* format = field(*object, "format").as_integer();
  if (format == nullptr || (*format != kPlainFormat && *format != kCheckedFormat)) {
    return refuse("quarantine record format is unsupported");
  }
  QV_ASSIGN_OR_RETURN(std::string recipe_text,
                      values::read_wire_string(field(*object, "recipe"), "recipe"));
  QV_ASSIGN_OR_RETURN(base::Bytes recipe_list, values::decode_canonical_base64(recipe_text));
  QV_ASSIGN_OR_RETURN(std::vector<values::Recipe> recipes, values::decode_recipe_list(recipe_list));
  if (recipes.size() != 1) return refuse("quarantine recipe identity is invalid");
  values::Recipe recipe = std::move(recipes.front());
  // The format number repeats what the recipe already says about itself. A record marked
  // kPlainFormat that holds a checked recipe is refused, and so is the reverse.
  if (*format != (recipe.is_checked() ? kCheckedFormat : kPlainFormat)) {
    return refuse("quarantine version disagrees with recipe");
  }
  QV_ASSIGN_OR_RETURN(std::string transaction_id,
                      values::read_wire_string(field(*object, "transaction_id"), "transaction_id"));
  // The ID stored beside the recipe must equal the one inside it, since the rest of the branch
  // takes the record's ID from the recipe.
  if (transaction_id != recipe.transaction_id()) {
    return refuse("quarantine recipe identity is invalid");
  }
  QV_ASSIGN_OR_RETURN(std::optional<std::int32_t> error_code,
                      read_error_code(field(*object, "error_code")));
  QV_ASSIGN_OR_RETURN(std::string error_name,
                      values::read_wire_string(field(*object, "error_name"), "error name"));
  if (error_name.empty()) return refuse("quarantine error name must be non-empty");
  QV_ASSIGN_OR_RETURN(std::uint64_t sequence,
                      values::read_wire_u64(field(*object, "sequence"), "quarantine sequence"));
  QV_ASSIGN_OR_RETURN(std::string error_message,
                      values::read_wire_string(field(*object, "error_message"), "error message"));
  QuarantineRecord record{std::move(recipe), std::move(error_name), std::move(error_message),
                          error_code, sequence};
  // The encoded bytes are thrown away; only the writer's checks matter. A record that is parsed
  // can therefore also be encoded again under the same rules.
  QV_TRY(encode_quarantine_record(record));
  return record;
}

}  // namespace quorvel::branch

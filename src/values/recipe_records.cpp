// Byte layouts (canonical JSON: keys in ascending byte order, no whitespace):
//
//   statement          {"params":"<base64>","sql":"<text>"}
//   checked statement  {"outcome":<predicate>,"params":"<base64>","sql":"<text>"}
//   plain recipe       {"statements":[<statement>,...],"transaction_id":"<text>"}
//   checked recipe     {"context":"<text>"|null,"format":2,"settings":["<pragma>",...],
//                       "statements":[<checked statement>,...],"transaction_id":"<text>"}
//                      "settings" only when there is at least one setting
//   recipe list        [<recipe>,...]     transaction IDs unique
//
// <base64> is canonical base64 of the statement's encoded bindings: standard
// alphabet, "=" padding, no line breaks, unused trailing bits zero; the empty
// bindings are the empty text. <predicate> is the statement predicate object.
#include "values/recipe_records.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "values/base64.h"
#include "values/canonical_json.h"
#include "values/parallel_runs.h"
#include "values/field_readers.h"
#include "values/predicate_records.h"
#include "values/recipe_json_writer.h"
#include "values/recipe_record_keys.h"

namespace quorvel::values {
namespace {

WireError unique_ids_error() { return invalid_record_error("transaction IDs must be unique"); }

// The statement's fields from an object whose key set has been checked. The
// params text (it can be megabytes of base64) is checked in place, with the error
// read_wire_string gives when it is not a string, and kept as text: it is decoded
// only when the bytes are asked for. With `take_params` the text is moved out of
// the object, which the caller owns and gives up.
WireResult<RecipeStatement> read_statement_fields(const WireValue::Object& object,
                                                  bool take_params) {
  QV_ASSIGN_OR_RETURN(const WireValue* params_value, take_wire_field(object, "params"));
  const std::string* params_text = params_value->as_string();
  if (params_text == nullptr) {
    return wire_fail(read_wire_string(*params_value, "statement params").error());
  }
  QV_ASSIGN_OR_RETURN(const WireValue* sql_value, take_wire_field(object, "sql"));
  QV_ASSIGN_OR_RETURN(std::string sql, read_wire_string(*sql_value, "statement SQL"));
  std::string text =
      take_params ? std::move(*const_cast<std::string*>(params_text)) : *params_text;
  auto params = StatementParams::from_canonical_base64(std::move(text));
  if (!params) {
    return wire_fail(invalid_record_error("statement params are not canonical base64"));
  }
  return RecipeStatement{std::move(sql), std::move(*params)};
}

WireResult<Recipe> decode_recipe_value(const WireValue& value, bool take_params);

}  // namespace

WireValue encode_statement(const RecipeStatement& statement) {
  WireValue::Object object;
  object.emplace("params", WireValue(statement.params.base64()));
  object.emplace("sql", WireValue(statement.sql));
  return WireValue(std::move(object));
}

WireResult<RecipeStatement> decode_statement(const WireValue& value) {
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      expect_wire_object(value, kStatementKeys, "statement"));
  return read_statement_fields(*object, false);
}

WireValue encode_recipe(const Recipe& recipe) {
  const auto& statements = recipe.statements();
  const auto& outcomes = recipe.outcomes();
  WireValue::Array statement_values;
  statement_values.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    WireValue element = encode_statement(statements[i]);
    if (outcomes) {
      // A checked Recipe holds one outcome per statement by construction; anything
      // else is memory corruption, not an input error.
      if (i >= outcomes->size()) std::abort();
      element.as_object()->emplace("outcome", encode_statement_predicate((*outcomes)[i]));
    }
    statement_values.push_back(std::move(element));
  }

  WireValue::Object object;
  object.emplace("statements", WireValue(std::move(statement_values)));
  object.emplace("transaction_id", WireValue(recipe.transaction_id()));
  if (outcomes) {
    object.emplace("format", WireValue(kCheckedRecipeFormat));
    object.emplace("context", recipe.context() ? WireValue(*recipe.context()) : WireValue());
    if (!recipe.settings().empty()) {
      WireValue::Array settings;
      settings.reserve(recipe.settings().size());
      for (const std::string& setting : recipe.settings()) settings.emplace_back(setting);
      object.emplace("settings", WireValue(std::move(settings)));
    }
  }
  return WireValue(std::move(object));
}

WireResult<Recipe> decode_recipe(const WireValue& value) { return decode_recipe_value(value, false); }

WireResult<Recipe> decode_recipe(WireValue&& value) { return decode_recipe_value(value, true); }

namespace {

// With `take_params` the caller gave the value up: the params texts move out of it.
WireResult<Recipe> decode_recipe_value(const WireValue& value, bool take_params) {
  const WireValue::Object* raw = value.as_object();
  if (raw == nullptr) return wire_fail(invalid_record_error("recipe must be an object"));
  const bool checked = raw->contains("format");
  const bool has_settings = checked && raw->contains("settings");
  std::span<const std::string_view> keys = kPlainRecipeKeys;
  if (has_settings) {
    keys = kCheckedRecipeWithSettingsKeys;
  } else if (checked) {
    keys = kCheckedRecipeKeys;
  }
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object, expect_wire_object(value, keys, "recipe"));

  QV_ASSIGN_OR_RETURN(const WireValue* statements_value, take_wire_field(*object, "statements"));
  QV_ASSIGN_OR_RETURN(const WireValue::Array* elements,
                      expect_wire_array(*statements_value, "recipe statements"));
  std::vector<RecipeStatement> statements;
  std::vector<StatementPredicate> outcomes;
  statements.reserve(elements->size());
  if (checked) outcomes.reserve(elements->size());
  for (const WireValue& element : *elements) {
    if (!checked) {
      QV_ASSIGN_OR_RETURN(const WireValue::Object* statement_object,
                          expect_wire_object(element, kStatementKeys, "statement"));
      QV_ASSIGN_OR_RETURN(RecipeStatement statement,
                          read_statement_fields(*statement_object, take_params));
      statements.push_back(std::move(statement));
      continue;
    }
    QV_ASSIGN_OR_RETURN(const WireValue::Object* checked_object,
                        expect_wire_object(element, kCheckedStatementKeys, "checked statement"));
    QV_ASSIGN_OR_RETURN(const WireValue* outcome_value,
                        take_wire_field(*checked_object, "outcome"));
    QV_ASSIGN_OR_RETURN(StatementPredicate outcome, decode_statement_predicate(*outcome_value));
    outcomes.push_back(std::move(outcome));
    // The statement proper is the object less its "outcome" entry: its key set is
    // exactly the plain statement's, so its fields are read in place.
    QV_ASSIGN_OR_RETURN(RecipeStatement statement,
                        read_statement_fields(*checked_object, take_params));
    statements.push_back(std::move(statement));
  }

  QV_ASSIGN_OR_RETURN(const WireValue* id_value, take_wire_field(*object, "transaction_id"));
  QV_ASSIGN_OR_RETURN(std::string transaction_id,
                      read_wire_nonempty_string(*id_value, "transaction_id"));

  if (!checked)
    return validation_to_wire(new_recipe(std::move(transaction_id), std::move(statements)));

  QV_ASSIGN_OR_RETURN(const WireValue* format_value, take_wire_field(*object, "format"));
  if (!(*format_value == WireValue(kCheckedRecipeFormat))) {
    return wire_fail(invalid_record_error("unsupported checked recipe version"));
  }

  std::optional<std::string> context;
  QV_ASSIGN_OR_RETURN(const WireValue* context_value, take_wire_field(*object, "context"));
  if (!context_value->is_null()) {
    QV_ASSIGN_OR_RETURN(std::string text, read_wire_nonempty_string(*context_value, "context"));
    context = std::move(text);
  }

  std::vector<std::string> settings;
  if (has_settings) {
    QV_ASSIGN_OR_RETURN(const WireValue* settings_value, take_wire_field(*object, "settings"));
    QV_ASSIGN_OR_RETURN(const WireValue::Array* setting_values,
                        expect_wire_array(*settings_value, "recipe settings"));
    settings.reserve(setting_values->size());
    for (const WireValue& setting_value : *setting_values) {
      QV_ASSIGN_OR_RETURN(std::string setting, read_wire_string(setting_value, "recipe setting"));
      settings.push_back(std::move(setting));
    }
    if (settings.empty()) {
      return wire_fail(invalid_record_error("recipe settings are written only when present"));
    }
  }

  QV_ASSIGN_OR_RETURN(Recipe recipe, validation_to_wire(new_checked_recipe(
                                         std::move(transaction_id), std::move(statements),
                                         std::move(outcomes), std::move(context))));
  return validation_to_wire(recipe_set_settings(std::move(recipe), std::move(settings)));
}

}  // namespace

bool recipes_have_unique_ids(std::span<const Recipe> recipes) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(recipes.size());
  for (const Recipe& recipe : recipes) {
    if (!seen.insert(recipe.transaction_id()).second) return false;
  }
  return true;
}

WireResult<base::Bytes> encode_recipe_list(std::span<const Recipe> recipes) {
  if (!recipes_have_unique_ids(recipes)) return wire_fail(unique_ids_error());
  // Written directly: the same bytes as the array of encode_recipe values.
  base::Bytes out;
  write_recipe_array_json(recipes, out);
  return out;
}

WireResult<std::vector<Recipe>> decode_recipe_list(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(DeferredParse parsed, canonical_json_parse_deferring(bytes, ""));
  if (!parsed.deferred) return wire_fail(invalid_record_error("recipes must be an array"));
  QV_ASSIGN_OR_RETURN(std::vector<Recipe> recipes, decode_recipe_elements(bytes, parsed.elements, 1));
  if (!recipes_have_unique_ids(recipes)) return wire_fail(unique_ids_error());
  return recipes;
}

WireResult<std::vector<Recipe>> decode_recipe_elements(base::ByteView bytes, std::span<const JsonSpan> elements,
                                                       int depth) {
  return read_elements_in_runs<Recipe>(elements, [&](std::size_t i) -> WireResult<Recipe> {
    QV_ASSIGN_OR_RETURN(WireValue value, canonical_json_parse_deferred_element(bytes, elements[i], depth));
    return decode_recipe(std::move(value));
  });
}

}  // namespace quorvel::values

// The form check of recipe objects; see recipe_form_check.h.
//
// It follows decode_recipe (recipe_records.cpp) step by step, with the same
// messages in the same order; where decode_recipe leaves a verdict to a validating
// constructor (new_recipe, new_checked_recipe, recipe_set_settings), the check calls
// that constructor with what the verdict depends on (the transaction ID, the number
// of statements, the outcomes, the context and the settings), so the two cannot
// drift apart there. The tests compare the two readers on every one-byte change and
// cut of sample records.
//
// The text is canonical JSON here, so: a value's kind is its first byte; object keys
// are unique; a string escape stands for a quote, a backslash or a control
// character, none of which any key, base64 text or integer the check compares with
// holds, so a string with an escape is never one of them.
#include "values/recipe_form_check.h"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "values/base64.h"
#include "values/field_readers.h"
#include "values/parallel_runs.h"
#include "values/predicate_records.h"
#include "values/recipe.h"
#include "values/recipe_record_keys.h"
#include "values/recipe_records.h"
#include "values/record_refusal.h"

namespace quorvel::values {
namespace {

// A value of the text: [begin, end).
struct Item {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The members of an object, up to kCapacity of them kept (no object the check reads
// has more keys; a larger one fails its shape check on the count alone).
struct SmallObject {
  static constexpr std::size_t kCapacity = 8;
  struct Member {
    std::string_view key;  // raw key text; `escaped` keys match no key the check looks for
    bool escaped = false;
    Item value;
  };
  std::array<Member, kCapacity> members;
  std::size_t count = 0;

  const Item* find(std::string_view key) const {
    for (std::size_t i = 0; i < std::min(count, kCapacity); ++i) {
      if (!members[i].escaped && members[i].key == key) return &members[i].value;
    }
    return nullptr;
  }
  // expect_wire_object's shape rule: exactly the listed keys.
  bool has_shape(std::span<const std::string_view> keys) const {
    if (count != keys.size()) return false;
    for (std::string_view key : keys) {
      if (find(key) == nullptr) return false;
    }
    return true;
  }
};

class FormReader {
 public:
  explicit FormReader(base::ByteView bytes) : bytes_(bytes) {}

  std::uint8_t first(const Item& item) const { return bytes_[item.begin]; }
  std::string_view raw(std::size_t begin, std::size_t end) const {
    return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + begin, end - begin);
  }
  // A string's text between its quotes, as written.
  std::string_view string_body(const Item& item) const { return raw(item.begin + 1, item.end - 1); }
  bool has_escape(const Item& item) const { return string_body(item).find('\\') != std::string_view::npos; }

  // The end of the value starting at `pos`.
  std::size_t value_end(std::size_t pos) const {
    switch (bytes_[pos]) {
      case '"':
        return string_end(pos);
      case '[':
      case '{':
        return container_end(pos);
      default: {
        // null or an integer: runs up to the next separator or closing bracket.
        std::size_t end = pos;
        while (end < bytes_.size() && bytes_[end] != ',' && bytes_[end] != ']' && bytes_[end] != '}') ++end;
        return end;
      }
    }
  }

  // Calls visit(item) for each element of the array at `array`.
  template <class Visit>
  WireResult<void> for_each_element(const Item& array, Visit visit) const {
    std::size_t pos = array.begin + 1;
    if (bytes_[pos] == ']') return {};
    while (true) {
      const Item element{pos, value_end(pos)};
      QV_TRY(visit(element));
      pos = element.end;
      if (bytes_[pos] == ']') return {};
      ++pos;  // ","
    }
  }

  SmallObject object(const Item& item) const {
    SmallObject out;
    std::size_t pos = item.begin + 1;
    if (bytes_[pos] == '}') return out;
    while (true) {
      const std::size_t key_end = string_end(pos);
      const Item value{key_end + 1, value_end(key_end + 1)};
      if (out.count < SmallObject::kCapacity) {
        const std::string_view key = raw(pos + 1, key_end - 1);
        out.members[out.count] = SmallObject::Member{key, key.find('\\') != std::string_view::npos, value};
      }
      ++out.count;
      pos = value.end;
      if (bytes_[pos] == '}') return out;
      ++pos;  // ","
    }
  }

  // The decoded text of a string item.
  WireResult<std::string> text(const Item& item, int depth) const {
    if (!has_escape(item)) return std::string(string_body(item));
    QV_ASSIGN_OR_RETURN(WireValue value,
                        canonical_json_parse_deferred_element(bytes_, JsonSpan{item.begin, item.end - item.begin}, depth));
    return std::move(*value.as_string());
  }

  WireResult<WireValue> value(const Item& item, int depth) const {
    return canonical_json_parse_deferred_element(bytes_, JsonSpan{item.begin, item.end - item.begin}, depth);
  }

 private:
  // Past the closing quote of the string starting at `pos`.
  std::size_t string_end(std::size_t pos) const {
    const auto* data = reinterpret_cast<const char*>(bytes_.data());
    std::size_t at = pos + 1;
    while (true) {
      const void* found = std::memchr(data + at, '"', bytes_.size() - at);
      // The text is valid JSON: the string ends.
      const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      std::size_t backslashes = 0;
      while (quote - backslashes > at && data[quote - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote + 1;
      at = quote + 1;
    }
  }

  // Past the bracket that closes the container starting at `pos`.
  std::size_t container_end(std::size_t pos) const {
    std::size_t depth = 0;
    std::size_t at = pos;
    while (true) {
      const std::uint8_t c = bytes_[at];
      if (c == '"') {
        at = string_end(at);
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if (c == ']' || c == '}') {
        if (--depth == 0) return at + 1;
      }
      ++at;
    }
  }

  base::ByteView bytes_;
};

// read_statement_fields of decode_recipe: params a string, SQL a string, params
// canonical base64.
WireResult<void> check_statement_fields(const FormReader& reader, const SmallObject& object) {
  const Item& params = *object.find("params");
  if (reader.first(params) != '"') return wire_fail(invalid("statement params must be a string"));
  const Item& sql = *object.find("sql");
  if (reader.first(sql) != '"') return wire_fail(invalid("statement SQL must be a string"));
  // An escape stands for a character outside the base64 alphabet.
  if (reader.has_escape(params) || !check_canonical_base64(reader.string_body(params))) {
    return wire_fail(invalid("statement params are not canonical base64"));
  }
  return {};
}

}  // namespace

WireResult<RecipeFormFacts> check_recipe_element(base::ByteView bytes, JsonSpan span, int depth) {
  const FormReader reader(bytes);
  const Item recipe{span.offset, span.offset + span.size};
  if (reader.first(recipe) != '{') return wire_fail(invalid("recipe must be an object"));
  const SmallObject object = reader.object(recipe);
  const bool checked = object.find("format") != nullptr;
  const bool has_settings = checked && object.find("settings") != nullptr;
  std::span<const std::string_view> keys = kPlainRecipeKeys;
  if (has_settings) {
    keys = kCheckedRecipeWithSettingsKeys;
  } else if (checked) {
    keys = kCheckedRecipeKeys;
  }
  if (!object.has_shape(keys)) return wire_fail(invalid("recipe has an invalid object shape"));

  const Item& statements = *object.find("statements");
  if (reader.first(statements) != '[') return wire_fail(invalid("recipe statements must be an array"));
  std::size_t statement_count = 0;
  std::vector<StatementPredicate> outcomes;
  auto check_statement = [&](const Item& element) -> WireResult<void> {
    ++statement_count;
    if (!checked) {
      if (reader.first(element) != '{') return wire_fail(invalid("statement must be an object"));
      const SmallObject statement = reader.object(element);
      if (!statement.has_shape(kStatementKeys)) {
        return wire_fail(invalid("statement has an invalid object shape"));
      }
      return check_statement_fields(reader, statement);
    }
    if (reader.first(element) != '{') return wire_fail(invalid("checked statement must be an object"));
    const SmallObject statement = reader.object(element);
    if (!statement.has_shape(kCheckedStatementKeys)) {
      return wire_fail(invalid("checked statement has an invalid object shape"));
    }
    // recipe object, statements array, statement object, outcome value.
    QV_ASSIGN_OR_RETURN(WireValue outcome_value, reader.value(*statement.find("outcome"), depth + 3));
    QV_ASSIGN_OR_RETURN(StatementPredicate outcome, decode_statement_predicate(outcome_value));
    outcomes.push_back(std::move(outcome));
    return check_statement_fields(reader, statement);
  };
  QV_TRY(reader.for_each_element(statements, check_statement));

  const Item& id = *object.find("transaction_id");
  if (reader.first(id) != '"') return wire_fail(invalid("transaction_id must be a string"));
  if (id.end - id.begin == 2) return wire_fail(invalid("transaction_id must be a non-empty string"));
  QV_ASSIGN_OR_RETURN(std::string transaction_id, reader.text(id, depth + 1));

  if (!checked) {
    if (statement_count == 0) {
      // new_recipe's verdict on a list without statements.
      return wire_fail(validation_to_wire(new_recipe(std::move(transaction_id), {})).error());
    }
    return RecipeFormFacts{std::move(transaction_id), false};
  }

  const Item& format = *object.find("format");
  if (reader.raw(format.begin, format.end) != "2") {
    return wire_fail(invalid("unsupported checked recipe version"));
  }
  static_assert(kCheckedRecipeFormat == 2);

  std::optional<std::string> context;
  const Item& context_item = *object.find("context");
  if (reader.first(context_item) != 'n') {
    if (reader.first(context_item) != '"') return wire_fail(invalid("context must be a string"));
    if (context_item.end - context_item.begin == 2) {
      return wire_fail(invalid("context must be a non-empty string"));
    }
    QV_ASSIGN_OR_RETURN(std::string text, reader.text(context_item, depth + 1));
    context = std::move(text);
  }

  std::vector<std::string> settings;
  if (has_settings) {
    const Item& settings_item = *object.find("settings");
    if (reader.first(settings_item) != '[') return wire_fail(invalid("recipe settings must be an array"));
    auto read_setting = [&](const Item& setting) -> WireResult<void> {
      if (reader.first(setting) != '"') return wire_fail(invalid("recipe setting must be a string"));
      QV_ASSIGN_OR_RETURN(std::string text, reader.text(setting, depth + 2));
      settings.push_back(std::move(text));
      return {};
    };
    QV_TRY(reader.for_each_element(settings_item, read_setting));
    if (settings.empty()) return wire_fail(invalid("recipe settings are written only when present"));
  }

  // The constructors' verdicts depend on the statements' count only, not on their
  // contents: empty statements stand in for them.
  QV_ASSIGN_OR_RETURN(Recipe stand_in, validation_to_wire(new_checked_recipe(
                                         transaction_id, std::vector<RecipeStatement>(statement_count),
                                         std::move(outcomes), std::move(context))));
  QV_TRY(validation_to_wire(recipe_set_settings(std::move(stand_in), std::move(settings))));
  return RecipeFormFacts{std::move(transaction_id), true};
}

WireResult<std::vector<RecipeFormFacts>> check_recipe_elements(base::ByteView bytes,
                                                               std::span<const JsonSpan> elements,
                                                               int depth) {
  return read_elements_in_runs<RecipeFormFacts>(
      elements, [&](std::size_t i) { return check_recipe_element(bytes, elements[i], depth); });
}

}  // namespace quorvel::values

// The form check of recipe objects: the verdict decode_recipe gives on one element
// of a recipes array, reached without building the recipe. A read-only reader of a
// revision record (a Snapshot) so checks every recipe rule (key sets, statement
// fields, canonical base64 of the bindings, outcome predicates, settings, context)
// while it holds the record once, and builds the recipes only when someone asks.
//
// The check runs over a text that canonical_json_parse_deferring accepted (the
// whole record is known to be canonical JSON), which lets it walk the element
// without decoding long strings: the bindings' base64 is checked in place. Outcome
// predicates, a few bytes each, are read with the ordinary predicate reader.
//
// Pure; any thread may call these.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "values/canonical_json.h"
#include "values/wire_error.h"

namespace quorvel::values {

// What the revision reader needs of a recipe the check accepted.
struct RecipeFormFacts {
  std::string transaction_id;
  bool checked = false;  // a checked recipe (the object has "format")
  bool operator==(const RecipeFormFacts&) const = default;
};

// decode_recipe's verdict on the element at `span` (nesting `depth`) of `bytes`:
// the same error, first fault first, or the facts of the recipe it would build.
WireResult<RecipeFormFacts> check_recipe_element(base::ByteView bytes, JsonSpan span, int depth);

// decode_recipe_elements's verdict on the elements (the first fault in element
// order), checked in runs on several threads when large.
WireResult<std::vector<RecipeFormFacts>> check_recipe_elements(base::ByteView bytes,
                                                               std::span<const JsonSpan> elements,
                                                               int depth);

}  // namespace quorvel::values

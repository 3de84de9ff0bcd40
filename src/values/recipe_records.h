// The wire records of recipes: the statement object, the plain and checked recipe
// objects, and the recipe list (the canonical JSON array of recipe objects) that
// outbox, revision, rebase and quarantine records carry.
//
// A statement's encoded bindings travel as an opaque byte string in canonical
// base64; this layer checks the text and keeps it (StatementParams), never decoding
// it. A checked recipe (the object has
// "format") stores each statement's expected outcome under "outcome". Readers check
// the exact key set and every field in a fixed order, then build the Recipe through
// its validating constructors; the first rule broken is the result. All functions
// are pure and any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "values/canonical_json.h"
#include "values/recipe.h"
#include "values/wire_error.h"

namespace quorvel::values {

// The format number a checked recipe object carries under "format".
inline constexpr std::int64_t kCheckedRecipeFormat = 2;

// {"params":"<canonical base64>","sql":"<text>"}
WireValue encode_statement(const RecipeStatement& statement);
WireResult<RecipeStatement> decode_statement(const WireValue& value);

// The recipe object: plain {"statements","transaction_id"}; checked adds "context"
// (text or null), "format" 2 and, only when there is a setting, "settings".
WireValue encode_recipe(const Recipe& recipe);
WireResult<Recipe> decode_recipe(const WireValue& value);
// The same, moving the statements' params texts out of the value it takes.
WireResult<Recipe> decode_recipe(WireValue&& value);

// The canonical JSON bytes of the array of recipe objects, in order. Two recipes
// with one transaction ID: "transaction IDs must be unique", nothing written.
WireResult<base::Bytes> encode_recipe_list(std::span<const Recipe> recipes);
WireResult<std::vector<Recipe>> decode_recipe_list(base::ByteView bytes);

// The recipes at the element spans of a text that canonical_json_parse_deferring
// accepted (elements at nesting `depth`), each read with decode_recipe; large texts
// are read in runs on several threads. The first failure in element order is the
// result, as a read one element after another would report it.
WireResult<std::vector<Recipe>> decode_recipe_elements(base::ByteView bytes, std::span<const JsonSpan> elements,
                                                       int depth);

// True when no two recipes share a transaction ID (byte comparison).
bool recipes_have_unique_ids(std::span<const Recipe> recipes);

}  // namespace quorvel::values

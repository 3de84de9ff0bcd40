// The direct canonical JSON writer of recipes: appends the bytes of a recipe,
// statement or statement predicate object straight to an output buffer, without
// building a WireValue tree first. The bytes are exactly those of
// canonical_json_to_vec(encode_recipe(...)) (and of encode_statement /
// encode_statement_predicate): keys in ascending byte order, strings escaped by the
// same canonical_json_write_string, integers by canonical_json_write_integer.
// Large records (local commits of many statements) are written this way.
//
// Pure functions over caller-owned buffers; any thread may call them.
#pragma once

#include <span>

#include "base/bytes.h"
#include "values/crypto.h"
#include "values/recipe.h"

namespace quorvel::values {

// {"tag":"physical_commit"}, {"observation":{...},"tag":"observed"} or
// {"observation":{...},"reason":"...","tag":"non_replayable"}.
void write_statement_predicate_json(const StatementPredicate& predicate, base::Bytes& out);

// {"params":"<base64>","sql":"..."}, or with `outcome` given
// {"outcome":<predicate>,"params":"<base64>","sql":"..."}.
void write_statement_json(const RecipeStatement& statement, const StatementPredicate* outcome,
                          base::Bytes& out);

// The plain or checked recipe object.
void write_recipe_json(const Recipe& recipe, base::Bytes& out);

// "[" + the recipes' objects joined by "," + "]": the canonical JSON array of the
// recipes, as the revision record and the recipe list carry it. A large list is
// written in runs of statements on several threads (one large transaction is split
// too) and the runs joined in order; the bytes are the same either way.
// With `digest` given, it is first fed the bytes `out` holds on entry, then the
// array's bytes, so that on return it has taken all of `out` in order; on several
// threads one more thread hashes the runs in order while later ones are still
// written, so that the record's digest costs no pass of its own afterwards.
void write_recipe_array_json(std::span<const Recipe> recipes, base::Bytes& out, Sha256Builder* digest = nullptr);

// A rough byte count of the recipe's JSON text, for reserving output space.
std::size_t recipe_json_size_hint(const Recipe& recipe);

}  // namespace quorvel::values

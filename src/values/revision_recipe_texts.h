// The canonical texts of a revision's recipe objects, checked as
// check_revision_recipes checks the recipes but without building any: for a reader
// that only digests recipe objects (the synchronisation's rebase preparation takes
// each remote recipe's transaction ID and the digest of its text, never its
// statements).
//
// Every text is proved canonical JSON (the one text of its value) and accepted by
// the recipe form check (recipe_form_check.h), which gives decode_recipe's verdict.
// decode_recipe keeps every field of the object as it reads it (the SQL and context
// texts, the bindings' base64 text, the outcome predicates, the settings, the format
// number 2 of a checked recipe), so encode_recipe of the recipe it builds is the value
// the text was read from, and each text is byte for byte what the recipe writer
// (write_recipe_json) writes for that recipe.
//
// Pure; any thread may call these.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "values/canonical_json.h"
#include "values/domain.h"
#include "values/revision.h"
#include "values/wire_error.h"

namespace quorvel::values {

struct RecipeTexts {
  base::Bytes bytes;               // a revision record, or an opened sealed recipe list
  std::vector<JsonSpan> elements;  // one span per recipe object, in the revision's order
};

// check_revision_recipes' verdict (the same error, first fault first) without
// building recipes. The key check comes first, then:
// - sealed recipes: the list opened with the key, checked in place; its texts;
// - plain recipes still held as the record's bytes (read with
//   decode_revision_keeping_record and not built since): the record's texts, which
//   its reading checked;
// - plain recipes already built: null, since plain_recipes() holds them.
// The transaction IDs of the texts are the revision's transaction_ids(), in order.
WireResult<std::shared_ptr<const RecipeTexts>> check_revision_recipe_texts(const Revision& revision,
                                                                           std::optional<EncryptionKeyView> key);

}  // namespace quorvel::values

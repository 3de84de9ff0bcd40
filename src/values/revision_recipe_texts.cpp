/*
 * Yields the texts of a revision's recipe objects for readers that need no built recipes. The key
 * check runs first; a sealed list is then opened and checked in place, while plain recipes go
 * straight to whatever text the revision still holds. The result shares ownership of its bytes, so
 * it does not depend on the revision staying alive.
 */
#include "values/revision_recipe_texts.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "values/piece_codec.h"
#include "values/recipe_form_check.h"

namespace quorvel::values {
namespace {

// decode_recipe_list's verdict on an opened list, then check_revision_recipes' own
// checks against the revision, in their order.
WireResult<std::shared_ptr<const RecipeTexts>> check_opened_list(const Revision& revision, base::Bytes list) {
  QV_ASSIGN_OR_RETURN(DeferredParse parsed, canonical_json_parse_deferring(list, ""));
  if (!parsed.deferred) return wire_fail(invalid_record_error("recipes must be an array"));
  // The elements of an outermost array sit at depth 1.
  QV_ASSIGN_OR_RETURN(std::vector<RecipeFormFacts> facts, check_recipe_elements(list, parsed.elements, 1));
  // The revision's own IDs are unique, so a repeat would fail the alignment test too; looking for
  // it first fixes which error is reported. Texts a, a against IDs a, b give the uniqueness error.
  std::unordered_set<std::string_view> seen;
  seen.reserve(facts.size());
  for (const RecipeFormFacts& fact : facts) {
    if (!seen.insert(fact.transaction_id).second) {
      return wire_fail(invalid_record_error("transaction IDs must be unique"));
    }
  }
  const std::vector<std::string>& ids = revision.transaction_ids();
  // Sizes are compared first because this std::equal takes no end for ids and would read past it
  // if facts were longer.
  const bool aligned =
      facts.size() == ids.size() &&
      std::equal(facts.begin(), facts.end(), ids.begin(),
                 [](const RecipeFormFacts& fact, const std::string& id) { return fact.transaction_id == id; });
  if (!aligned) return wire_fail(invalid_record_error("transaction IDs are not aligned with recipes"));
  const bool any_checked = std::any_of(facts.begin(), facts.end(), [](const RecipeFormFacts& f) { return f.checked; });
  // Only format 2 is refused: format 3 without a checked recipe is valid.
  if (revision.format() == kRevisionFormat2 && any_checked) {
    return wire_fail(invalid_record_error("checked recipes require revision format 3"));
  }
  return std::make_shared<const RecipeTexts>(RecipeTexts{std::move(list), std::move(parsed.elements)});
}

}  // namespace

WireResult<std::shared_ptr<const RecipeTexts>> check_revision_recipe_texts(const Revision& revision,
                                                                           std::optional<EncryptionKeyView> key) {
  QV_TRY(check_revision_key_identity(revision, key));
  if (const SealedRecipes* sealed = revision.sealed_recipes()) {
    // The key check refused sealed recipes without a key.
    if (!key) return wire_fail(WireError::key_required());
    QV_ASSIGN_OR_RETURN(base::Bytes list, open_sealed_recipes(*key, sealed->bytes));
    return check_opened_list(revision, std::move(list));
  }
  // Null here is a success, not an error, so callers must test the pointer before using it.
  return revision.kept_recipe_texts();
}

}  // namespace quorvel::values

/*
 * Builds recipes and the local commits that carry them, testing each rule before a value is handed
 * out. A checked recipe starts as a plain one from new_recipe, gains one outcome per statement and
 * perhaps a context, and only then can take a non-empty list of settings. Copies of a recipe share
 * one statement list until recipe_exchange_statements gives the changed recipe its own. The
 * outcome rule also closes the decoding of wire predicates, so built and decoded predicates meet
 * the same test. A broken rule comes back as a field name with a message.
 */
#include "values/recipe.h"

#include <array>

namespace quorvel::values {
namespace {

constexpr std::string_view kSettingsField = "settings";
constexpr std::string_view kSettingsMessage = "invalid recipe connection settings";
constexpr std::string_view kOutcomesField = "outcomes";
constexpr std::string_view kOutcomesMessage = "invalid checked recipe predicates";
constexpr std::string_view kAfterImagesField = "after_images";

// Primary result codes whose outcome replay reproduces: OK, ERROR, READONLY,
// CONSTRAINT, MISMATCH and RANGE, as a bit set over the primary code.
constexpr std::uint32_t kReplayablePrimaryCodes =
    (1u << 0) | (1u << 1) | (1u << 8) | (1u << 19) | (1u << 20) | (1u << 25);
// The six bits add up to 0x2000000 + 0x100000 + 0x80000 + 0x100 + 0x2 + 0x1. Changing the set
// without this number stops the build.
static_assert(kReplayablePrimaryCodes == 0x2180103);

// Names are matched byte for byte, so another spelling in capitals is refused. Their order here
// has no effect.
constexpr std::array<std::string_view, 9> kReplayablePragmas = {
    "cache_size",     "query_only",      "temp_store",
    "foreign_keys",   "trusted_schema",  "cell_size_check",
    "recursive_triggers", "case_sensitive_like", "ignore_check_constraints",
};

// SQLite keeps the primary code in the low byte of the extended one: extended 2067 is 8 * 256 +
// 19, which agrees with primary 19. The sign is tested separately because the mask would hide it:
// -237 & 0xff is also 19.
bool codes_are_consistent(const ExecutionObservation& observation) {
  return observation.primary >= 0 && observation.primary <= 255 && observation.extended >= 0 &&
         (observation.extended & 0xff) == observation.primary;
}

// Plain ASCII ranges, independent of the locale. The quote is not among them, so a value cannot
// end its own quoting early.
bool is_value_char(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Splits "PRAGMA [schema.]name='value'" and checks it against the canonical form.
bool is_canonical_setting(std::string_view setting) {
  constexpr std::string_view kPrefix = "PRAGMA ";
  if (setting.size() < kPrefix.size() || !setting.starts_with(kPrefix)) return false;
  const std::string_view rest = setting.substr(kPrefix.size());
  const std::size_t assign = rest.find("='");
  if (assign == std::string_view::npos) return false;
  const std::string_view after = rest.substr(assign + 2);
  if (after.empty() || after.back() != '\'') return false;
  const std::string_view value = after.substr(0, after.size() - 1);
  std::string_view name = rest.substr(0, assign);
  std::string_view schema;
  if (const std::size_t dot = name.find('.'); dot != std::string_view::npos) {
    schema = name.substr(0, dot);
    name = name.substr(dot + 1);
  }
  const std::optional<std::string> canonical = canonical_context_pragma(schema, name, value);
  return canonical.has_value() && *canonical == setting;
}

}  // namespace

// Observed outcomes face the strict rule: a step that was entered, inside a transaction, with
// readonly known and a primary code from the replayable set. Refused ones may carry any consistent
// code, but need a reason and a phase that agrees with step_entered.
bool checked_outcome_is_replayable(const StatementPredicate& predicate) {
  if (std::holds_alternative<StatementPredicate::PhysicalCommit>(predicate.value)) return true;
  if (const auto* observed = std::get_if<StatementPredicate::Observed>(&predicate.value)) {
    const ExecutionObservation& o = observed->observation;
    if (!codes_are_consistent(o)) return false;
    // The test for primary below 32 must precede the shift, since shifting a 32-bit value by 32 or
    // more is undefined. For primary 19 the shift gives 0x43, whose low bit is set; for primary 5
    // the low bit is 0 and the outcome is refused.
    return o.phase == ExecutionPhase::Step && o.step_entered && o.readonly.has_value() &&
           o.in_transaction && o.primary < 32 &&
           ((kReplayablePrimaryCodes >> o.primary) & 1u) != 0;
  }
  const auto& refused = std::get<StatementPredicate::NonReplayable>(predicate.value);
  const ExecutionObservation& o = refused.observation;
  if (!codes_are_consistent(o)) return false;
  const bool at_step = o.phase == ExecutionPhase::Step;
  // The flag must be set at the step phase and clear at prepare or bind. Before the step, readonly
  // may be absent.
  if (o.step_entered != at_step) return false;
  if (at_step && !o.readonly.has_value()) return false;
  return !refused.reason.empty();
}

ValidationResult<Recipe> new_recipe(std::string transaction_id,
                                    std::vector<RecipeStatement> statements) {
  if (transaction_id.empty()) {
    return validation_fail("transaction_id", "transaction_id must be a non-empty string");
  }
  if (statements.empty()) return validation_fail("statements", "recipe statements cannot be empty");
  Recipe recipe;
  recipe.transaction_id_ = std::move(transaction_id);
  recipe.statements_ = std::make_shared<std::vector<RecipeStatement>>(std::move(statements));
  return recipe;
}

const std::vector<RecipeStatement>& Recipe::statements() const {
  // A moved-from recipe holds no list; it reads as one without statements.
  // Never destroyed: recipes are still read on the library's threads while the
  // process exits.
  static const auto* kNone = new std::vector<RecipeStatement>();
  return statements_ ? *statements_ : *kNone;
}

// Comparing the pointers first spares the element-by-element comparison when two copies still
// share a list. Separate lists with equal contents count as equal too.
bool Recipe::operator==(const Recipe& other) const {
  return transaction_id_ == other.transaction_id_ &&
         (statements_ == other.statements_ || statements() == other.statements()) &&
         settings_ == other.settings_ && outcomes_ == other.outcomes_ && context_ == other.context_;
}

ValidationResult<Recipe> new_checked_recipe(std::string transaction_id,
                                            std::vector<RecipeStatement> statements,
                                            std::vector<StatementPredicate> outcomes,
                                            std::optional<std::string> context) {
  ValidationResult<Recipe> recipe = new_recipe(std::move(transaction_id), std::move(statements));
  if (!recipe) return recipe;
  // The size is taken from the recipe because the statements argument has already been moved into
  // it.
  if (outcomes.size() != recipe->statements_->size()) {
    return validation_fail(kOutcomesField, kOutcomesMessage);
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (!checked_outcome_is_replayable(outcomes[i])) {
      return validation_fail(kOutcomesField, kOutcomesMessage);
    }
    const bool is_commit =
        std::holds_alternative<StatementPredicate::PhysicalCommit>(outcomes[i].value);
    // True on both sides only at the last position: with three outcomes, indexes 0 and 1 must not
    // be a physical commit and index 2 must be one. A recipe of one statement thus holds just the
    // commit.
    if (is_commit != (i + 1 == outcomes.size())) {
      return validation_fail(kOutcomesField, kOutcomesMessage);
    }
  }
  // No context is accepted, but one that is present must not be empty. The failure is reported
  // under the outcomes field.
  if (context.has_value() && context->empty()) {
    return validation_fail(kOutcomesField, kOutcomesMessage);
  }
  recipe->outcomes_ = std::move(outcomes);
  recipe->context_ = std::move(context);
  return recipe;
}

// On success the caller's vector holds the recipe's former statements. A different count changes
// neither side, which keeps the outcomes of a checked recipe paired one to one with its
// statements.
bool recipe_exchange_statements(Recipe& recipe, std::vector<RecipeStatement>& statements) {
  if (recipe.statements().size() != statements.size()) return false;
  // Shared with a copy (or none after a move): this recipe takes a list of its own
  // first, so the copies keep the statements they have.
  if (recipe.statements_.use_count() != 1) {
    // Reads through statements() and not the pointer, which is null after a move; that case also
    // lands here, with a use count of 0.
    recipe.statements_ = std::make_shared<std::vector<RecipeStatement>>(recipe.statements());
  }
  recipe.statements_->swap(statements);
  return true;
}

// Replaces the whole list of settings, keeping the given order. An empty list is accepted even for
// an unchecked recipe.
ValidationResult<Recipe> recipe_set_settings(Recipe recipe, std::vector<std::string> settings) {
  if (!settings.empty() && !recipe.is_checked()) {
    return validation_fail(kSettingsField, kSettingsMessage);
  }
  for (const std::string& setting : settings) {
    if (!is_canonical_setting(setting)) return validation_fail(kSettingsField, kSettingsMessage);
  }
  recipe.settings_ = std::move(settings);
  return recipe;
}

std::optional<std::string> canonical_context_pragma(std::string_view schema,
                                                    std::string_view name,
                                                    std::string_view value) {
  if (!schema.empty() && schema != "main" && schema != "temp") return std::nullopt;
  bool known = false;
  for (std::string_view pragma : kReplayablePragmas) known = known || pragma == name;
  if (!known) return std::nullopt;
  std::string_view digits = value;
  // One leading sign is set aside for the check only; the text below is built from the full value.
  // A sign alone leaves nothing and is refused, as is "+-5", whose second sign is not a value
  // character.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!is_value_char(c)) return std::nullopt;
  }
  std::string text = "PRAGMA ";
  if (!schema.empty()) {
    text += schema;
    text += '.';
  }
  text += name;
  text += "='";
  text += value;
  text += '\'';
  return text;
}

ValidationResult<void> check_local_commit_fields(const TransactionId& transaction_id,
                                                 std::uint64_t previous_piece_count,
                                                 std::uint64_t piece_count, const Recipe& recipe,
                                                 const std::vector<AfterImage>& after_images) {
  if (recipe.transaction_id() != transaction_id.text()) {
    return validation_fail("recipe", "recipe transaction ID disagrees with its commit");
  }
  for (std::size_t i = 1; i < after_images.size(); ++i) {
    // Comparing neighbours is enough to prove the whole list strictly ascending: 3, 3 fails as a
    // duplicate and 5, 2 as unsorted. The count of grown pieces below relies on this uniqueness.
    if (after_images[i].index <= after_images[i - 1].index) {
      return validation_fail(kAfterImagesField, "after images must be sorted with unique indexes");
    }
  }
  for (const AfterImage& image : after_images) {
    if (image.index >= piece_count) {
      return validation_fail(kAfterImagesField,
                             "after-image index is outside the committed database");
    }
  }
  // A commit without after images is still valid when the size changes, as when the database only
  // shrinks.
  if (after_images.empty() && previous_piece_count == piece_count) {
    return validation_fail(kAfterImagesField, "a local commit must change a page or database size");
  }
  if (previous_piece_count < piece_count) {
    std::uint64_t grown = 0;
    for (const AfterImage& image : after_images) {
      if (image.index >= previous_piece_count) ++grown;
    }
    // Counting suffices because the indexes are unique and below piece_count. Growing from 10 to
    // 13 pieces with images 4, 10, 11 and 12 counts 3, which equals 13 - 10; without image 11 it
    // counts 2 and fails. The enclosing condition keeps the unsigned subtraction from wrapping.
    if (grown != piece_count - previous_piece_count) {
      return validation_fail(kAfterImagesField, "every newly grown piece requires an after image");
    }
  }
  return {};
}

// Applies the rules of new_local_commit again to a commit that already exists.
ValidationResult<void> check_local_commit(const LocalCommit& commit) {
  return check_local_commit_fields(commit.transaction_id(), commit.previous_piece_count(),
                                   commit.piece_count(), commit.recipe(), commit.after_images());
}

ValidationResult<LocalCommit> new_local_commit(std::uint64_t sequence,
                                               TransactionId transaction_id,
                                               CommitProfile profile,
                                               std::uint64_t previous_piece_count,
                                               std::uint64_t piece_count, Recipe recipe,
                                               std::vector<AfterImage> after_images) {
  // The check only borrows the arguments, so it has to run before they are moved into the commit
  // below.
  if (auto checked = check_local_commit_fields(transaction_id, previous_piece_count, piece_count,
                                               recipe, after_images);
      !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return LocalCommit(sequence, std::move(transaction_id), profile, previous_piece_count,
                     piece_count, std::move(recipe), std::move(after_images));
}

}  // namespace quorvel::values

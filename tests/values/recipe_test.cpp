/*
 * Checks which recipes, connection settings and local commits the values library accepts, and the
 * exact error for the inputs it refuses. Small builders come first and give known-good
 * observations, statements and a checked recipe, so a table row states just how its input differs
 * from a good one. The tests then run their tables through the library, from single predicates up
 * to recipes, settings and commits. Where an input carries two faults, the expected error pins
 * which check runs first, so reordering checks in the library breaks these tests even if the same
 * inputs stay refused.
 */
#include "values/recipe.h"
#include "values_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::values {
namespace {

using Predicate = StatementPredicate;
using values_test::physical_commit;
using values_test::refused;

// The checked builder and the settings setter give one error whatever the fault was, so the tests
// compare against a whole field and message pair. A more specific message for one fault would have
// to change these constants and split the tables that use them.
const ValidationError kBadOutcomes{"outcomes", "invalid checked recipe predicates"};
const ValidationError kBadSettings{"settings", "invalid recipe connection settings"};

// A baseline taken at the Step phase, inside a transaction, with the step entered and readonly
// known to be false. Tests copy it and spoil one field; the two codes are left to the caller
// because the validity rule compares them.
ExecutionObservation stepped(std::int32_t primary, std::int32_t extended) {
  return ExecutionObservation{ExecutionPhase::Step, primary, extended, true, false, true};
}

Predicate observed(ExecutionObservation observation) {
  return Predicate{Predicate::Observed{observation}};
}

// The index goes into the SQL text, so statements differ from one another, while two calls with
// the same count compare equal. The plain recipe test relies on that to compare against a second
// call. A count of 0 gives the empty list.
std::vector<RecipeStatement> statements(std::size_t count) {
  std::vector<RecipeStatement> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back({"INSERT INTO t VALUES (" + std::to_string(i) + ")", {0x01}});
  }
  return out;
}

// The result is dereferenced unchecked, so the arguments must stay valid: one outcome per
// statement, with the physical commit last. Two statements therefore need exactly these two
// outcomes.
Recipe stepped_checked_recipe() {
  return *new_checked_recipe("tx-1", statements(2), {observed(stepped(0, 0)), physical_commit()},
                             std::nullopt);
}

// ---------------------------------------------------------------------------
// Predicate validity

TEST(PredicateTest, ValidityRule) {
  // These variants change one field of a good Step observation, so a refusal in the table can be
  // put down to that field and not to the codes.
  ExecutionObservation not_in_tx = stepped(19, 19);
  not_in_tx.in_transaction = false;
  ExecutionObservation readonly_unknown = stepped(0, 0);
  readonly_unknown.readonly.reset();
  ExecutionObservation at_bind = stepped(0, 0);
  at_bind.phase = ExecutionPhase::Bind;
  ExecutionObservation not_entered = stepped(0, 0);
  not_entered.step_entered = false;
  // A failure at Prepare has no readonly value and no entered step. The table accepts it as a
  // refusal, while the same missing readonly value at Step is refused, so what an observation must
  // contain depends on its phase.
  const ExecutionObservation prepare_fail{ExecutionPhase::Prepare, 1, 1, false, std::nullopt, false};
  ExecutionObservation prepare_entered = prepare_fail;
  prepare_entered.step_entered = true;

  struct Case {
    const char* name;
    Predicate predicate;
    bool valid;
  };
  // The low byte of the extended code must equal the primary code: 2067 is 8 * 256 + 19, so it
  // fits 19, while 2068 leaves 20 and does not. The pair 0 and -256 has a matching low byte too,
  // so a mask alone would let it through; it must be refused for being negative. Codes 5, 101 and
  // 255 agree with themselves and are still refused as observed outcomes, though 5 is fine in a
  // refusal.
  const std::vector<Case> cases = {
      {"commit", physical_commit(), true},
      {"observed constraint 2067", observed(stepped(19, 2067)), true},
      {"observed constraint 2068", observed(stepped(19, 2068)), false},
      {"observed ok", observed(stepped(0, 0)), true},
      {"observed error", observed(stepped(1, 1)), true},
      {"observed readonly", observed(stepped(8, 8)), true},
      {"observed mismatch", observed(stepped(20, 20)), true},
      {"observed range", observed(stepped(25, 25)), true},
      {"observed busy", observed(stepped(5, 5)), false},
      {"observed done 101", observed(stepped(101, 101)), false},
      {"observed 255", observed(stepped(255, 255)), false},
      {"observed 256", observed(stepped(256, 256)), false},
      {"observed negative primary", observed(stepped(-1, 255)), false},
      {"observed negative extended", observed(stepped(0, -256)), false},
      {"observed outside transaction", observed(not_in_tx), false},
      {"observed readonly unknown", observed(readonly_unknown), false},
      {"observed at bind", observed(at_bind), false},
      {"observed not entered", observed(not_entered), false},
      {"refused at prepare", refused(prepare_fail, "syntax"), true},
      {"refused empty reason", refused(prepare_fail, ""), false},
      {"refused prepare but entered", refused(prepare_entered, "x"), false},
      {"refused busy at step", refused(stepped(5, 5), "busy"), true},
      {"refused step not entered", refused(not_entered, "x"), false},
      {"refused step readonly unknown", refused(readonly_unknown, "x"), false},
      {"refused codes disagree", refused(stepped(5, 6), "x"), false},
      {"refused outside transaction is fine", refused(not_in_tx, "x"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checked_outcome_is_replayable(c.predicate), c.valid) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Recipes

TEST(RecipeTest, PlainRecipeChecksInOrder) {
  // Both the ID and the statement list are empty here, and the ID error must win. The next call
  // repairs just the ID, which brings the statements error to light.
  auto empty_id = new_recipe("", {});
  ASSERT_FALSE(empty_id.has_value());
  EXPECT_EQ(empty_id.error(),
            (ValidationError{"transaction_id", "transaction_id must be a non-empty string"}));
  auto no_statements = new_recipe("tx", {});
  ASSERT_FALSE(no_statements.has_value());
  EXPECT_EQ(no_statements.error(),
            (ValidationError{"statements", "recipe statements cannot be empty"}));

  // The recipe does not apply the token rule to its transaction ID.
  auto recipe = new_recipe("not a token/", statements(1));
  ASSERT_TRUE(recipe.has_value());
  EXPECT_EQ(recipe->transaction_id(), "not a token/");
  EXPECT_EQ(recipe->statements(), statements(1));
  EXPECT_TRUE(recipe->settings().empty());
  EXPECT_FALSE(recipe->is_checked());
  EXPECT_FALSE(recipe->context().has_value());
}

TEST(RecipeTest, CheckedRecipeOutcomes) {
  struct Case {
    const char* name;
    std::size_t statement_count;
    std::vector<Predicate> outcomes;
    std::optional<std::string> context;
    bool valid;
  };
  // A valid list has as many outcomes as statements, ends with the physical commit and has no
  // commit before the end. The 2068 row shows that the predicate rule is applied to the outcomes
  // as well. A missing context is accepted but an empty string is not, so the two must not be
  // merged.
  const std::vector<Case> cases = {
      {"observed then commit", 2, {observed(stepped(19, 2067)), physical_commit()}, std::nullopt, true},
      {"extended low byte differs", 2, {observed(stepped(19, 2068)), physical_commit()}, std::nullopt, false},
      {"commit twice", 2, {physical_commit(), physical_commit()}, std::nullopt, false},
      {"commit only", 1, {physical_commit()}, "ctx", true},
      {"last is not commit", 2, {physical_commit(), observed(stepped(0, 0))}, std::nullopt, false},
      {"too few outcomes", 2, {physical_commit()}, std::nullopt, false},
      {"too many outcomes", 1, {observed(stepped(0, 0)), physical_commit()}, std::nullopt, false},
      {"empty context", 1, {physical_commit()}, std::string(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recipe = new_checked_recipe("tx", statements(c.statement_count), c.outcomes, c.context);
    if (c.valid) {
      // ASSERT leaves the whole test on failure, so later rows do not run. It has to come before
      // the dereferences below, since reading the value of a failed result is undefined.
      ASSERT_TRUE(recipe.has_value());
      EXPECT_TRUE(recipe->is_checked());
      EXPECT_EQ(*recipe->outcomes(), c.outcomes);
      EXPECT_EQ(recipe->context(), c.context);
      EXPECT_TRUE(recipe->settings().empty());
    } else {
      ASSERT_FALSE(recipe.has_value());
      EXPECT_EQ(recipe.error(), kBadOutcomes);
    }
  }
  // The plain recipe's errors come first.
  EXPECT_EQ(new_checked_recipe("tx", {}, {}, std::string()).error(),
            (ValidationError{"statements", "recipe statements cannot be empty"}));
}

TEST(RecipeTest, CanonicalContextPragma) {
  struct Case {
    std::string_view schema, name, value;
    std::optional<std::string> expected;
  };
  // The accepted form is an optional sign followed by at least one letter, digit or underscore,
  // which is why "-" and "--1" give nothing and "+yes_1" passes. Names and schemas match by exact
  // case against a fixed set. The schema prefix and its dot appear just when the schema is not
  // empty.
  const std::vector<Case> cases = {
      {"", "cache_size", "-2000", "PRAGMA cache_size='-2000'"},
      {"main", "foreign_keys", "ON", "PRAGMA main.foreign_keys='ON'"},
      {"temp", "temp_store", "2", "PRAGMA temp.temp_store='2'"},
      {"", "ignore_check_constraints", "+yes_1", "PRAGMA ignore_check_constraints='+yes_1'"},
      {"", "journal_mode", "WAL", std::nullopt},
      {"", "Cache_Size", "1", std::nullopt},
      {"aux", "cache_size", "1", std::nullopt},
      {"", "cache_size", "", std::nullopt},
      {"", "cache_size", "-", std::nullopt},
      {"", "cache_size", "+", std::nullopt},
      {"", "cache_size", "1.5", std::nullopt},
      {"", "cache_size", "--1", std::nullopt},
      {"", "cache_size", "1'", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_context_pragma(c.schema, c.name, c.value), c.expected)
        << c.schema << "." << c.name << "=" << c.value;
  }
}

TEST(RecipeTest, SetSettingsAcceptsExactlyCanonicalPragmas) {
  struct Case {
    std::string setting;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"PRAGMA cache_size='-2000'", true},
      {"PRAGMA main.foreign_keys='ON'", true},
      {"PRAGMA temp.temp_store='2'", true},
      {"PRAGMA cache_size = '-2000'", false},
      {"PRAGMA cache_size ='-2000'", false},
      {"PRAGMA journal_mode='WAL'", false},
      {"PRAGMA aux.cache_size='1'", false},
      {"PRAGMA cache_size='-'", false},
      {"PRAGMA cache_size='1.5'", false},
      {"PRAGMA cache_size=1", false},
      {"PRAGMA cache_size='1", false},
      {"pragma cache_size='1'", false},
      {"PRAGMA ", false},
      {"PRAGMA", false},
      {"PRAGMA main.temp.cache_size='1'", false},
      {"PRAGMA cache_size='a'b'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // The recipe is built anew for this row, so settings accepted in an earlier row cannot affect
    // the comparison below.
    auto recipe = recipe_set_settings(stepped_checked_recipe(), {c.setting});
    if (c.valid) {
      ASSERT_TRUE(recipe.has_value());
      EXPECT_EQ(recipe->settings(), std::vector<std::string>{c.setting});
    } else {
      ASSERT_FALSE(recipe.has_value());
      EXPECT_EQ(recipe.error(), kBadSettings);
    }
  }
}

TEST(RecipeTest, SetSettingsKeepsOrderAndRefusesSettingsOnPlainRecipes) {
  // In sorted order cache_size would come first, so this order would expose an implementation that
  // sorts the settings instead of keeping them as given.
  const std::vector<std::string> settings = {"PRAGMA temp.temp_store='2'",
                                             "PRAGMA cache_size='-2000'"};
  auto checked = recipe_set_settings(stepped_checked_recipe(), settings);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->settings(), settings);

  // One bad setting refuses the whole list.
  EXPECT_EQ(recipe_set_settings(stepped_checked_recipe(), {settings[0], "PRAGMA x='1'"}).error(),
            kBadSettings);

  // A plain recipe refuses settings that a checked one has just accepted, so the fault lies in the
  // kind of recipe. The empty list is still allowed, which lets callers pass their settings
  // through without first asking whether there are any.
  auto plain = *new_recipe("tx", statements(1));
  EXPECT_EQ(recipe_set_settings(plain, settings).error(), kBadSettings);
  auto cleared = recipe_set_settings(plain, {});
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->settings().empty());
}

// ---------------------------------------------------------------------------
// Local commits

Digest digest_n(int n) { return digest_of_bytes(base::as_bytes(std::to_string(n))); }

TEST(LocalCommitTest, ChecksInvariantsInOrder) {
  struct Case {
    const char* name;
    std::string recipe_id;
    std::uint64_t previous, count;
    std::vector<std::uint64_t> indexes;
    std::string_view message;  // empty when accepted
  };
  // Valid indexes run from 0 to count - 1, so index 3 is outside a database of 3. Growing from 3
  // to 5 adds pieces 3 and 4, and both need an image: {0, 3, 4} passes while {4} lacks piece 3.
  // Shrinking from 4 to 3 counts as a change without images. Rows with two faults, such as {9, 1},
  // pin the order: recipe, then sorting, then range.
  const std::vector<Case> cases = {
      {"one page changed", "tx", 3, 3, {1}, ""},
      {"grow with images", "tx", 3, 5, {0, 3, 4}, ""},
      {"shrink without images", "tx", 4, 3, {}, ""},
      {"grow from empty", "tx", 0, 1, {0}, ""},
      {"recipe of another transaction", "other", 3, 3, {1},
       "recipe transaction ID disagrees with its commit"},
      {"recipe checked before images", "other", 3, 3, {2, 1},
       "recipe transaction ID disagrees with its commit"},
      {"same index twice", "tx", 3, 3, {1, 1}, "after images must be sorted with unique indexes"},
      {"descending", "tx", 3, 3, {2, 1}, "after images must be sorted with unique indexes"},
      {"sort checked before range", "tx", 3, 3, {9, 1},
       "after images must be sorted with unique indexes"},
      {"index outside", "tx", 3, 3, {3}, "after-image index is outside the committed database"},
      {"no change", "tx", 3, 3, {}, "a local commit must change a page or database size"},
      {"grow without images", "tx", 3, 4, {}, "every newly grown piece requires an after image"},
      {"grow missing one", "tx", 3, 5, {4}, "every newly grown piece requires an after image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AfterImage> images;
    for (std::uint64_t index : c.indexes) {
      images.push_back({index, digest_n(static_cast<int>(index))});
    }
    // The commit itself is for "tx" in all rows, so a recipe_id of "other" is what creates the
    // disagreement. The recipe alone is valid, which keeps the dereference sound.
    auto commit = new_local_commit(7, *parse_transaction_id("tx"), CommitProfile::Wal, c.previous,
                                   c.count, *new_recipe(c.recipe_id, statements(1)), images);
    if (c.message.empty()) {
      ASSERT_TRUE(commit.has_value());
      EXPECT_EQ(commit->sequence(), 7u);
      EXPECT_EQ(commit->transaction_id().text(), "tx");
      EXPECT_EQ(commit->profile(), CommitProfile::Wal);
      EXPECT_EQ(commit->previous_piece_count(), c.previous);
      EXPECT_EQ(commit->piece_count(), c.count);
      EXPECT_EQ(commit->after_images(), images);
    } else {
      ASSERT_FALSE(commit.has_value());
      // The error's field is worked out from how the message begins, as one message concerns the
      // recipe and the rest the images. A new row whose error names another field needs this line
      // extended.
      const std::string_view field = c.message.starts_with("recipe") ? "recipe" : "after_images";
      EXPECT_EQ(commit.error(), (ValidationError{field, c.message}));
    }
  }
}

}  // namespace
}  // namespace quorvel::values

/*
 * Checks that the writer which appends recipe JSON straight to a byte buffer gives the same bytes
 * as building a WireValue tree and serialising it. Shared builders make recipes with awkward SQL,
 * varied params lengths and observed, refused and commit outcomes; the tests write them both ways,
 * compare the bytes and, for whole recipes and lists, decode them back to equal values. Agreement
 * alone would miss a change made to both writers, so one test also pins literal text. The builders
 * fix the transaction IDs and the order of the cases, and the list tests depend on both.
 */
#include "values/recipe_json_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "support/wire_matchers.h"
#include "values/canonical_json.h"
#include "values/predicate_records.h"
#include "values/recipe_records.h"
#include "values_test_support.h"

namespace quorvel::values {
namespace {

using namespace std::string_literals;
using quorvel::testing::FailsWithWire;
using values_test::physical_commit;
using values_test::refused;
using values_test::text_of;

// The two fixed true flags are what the known text further down shows as in_transaction 1 and
// step_entered 1. Only the codes and readonly vary between callers.
ExecutionObservation step_observation(std::int32_t primary, std::int32_t extended,
                                      std::optional<bool> readonly) {
  return ExecutionObservation{ExecutionPhase::Step, primary, extended, true, readonly, true};
}

StatementPredicate observed_step(std::int32_t primary, std::int32_t extended,
                            std::optional<bool> readonly) {
  return StatementPredicate{
      StatementPredicate::Observed{step_observation(primary, extended, readonly)}};
}

// Gives repeatable params bytes without a random source. Since 37 is odd, the sequence takes all
// 256 byte values before it repeats, so long params reach the whole base64 alphabet. Size 0 gives
// empty params.
base::Bytes pattern(std::size_t size) {
  base::Bytes bytes(size);
  // The cast keeps the low eight bits: index 0 gives 11, index 1 gives 48, and index 7 gives 270,
  // stored as 14.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return bytes;
}

// SQL texts that exercise every escape the writer knows and raw non-ASCII UTF-8.
const std::vector<std::string> kAwkwardSql = {
    "",
    "SELECT 'it''s', \"quoted\" FROM t",
    "INSERT INTO t VALUES('back\\slash', '\\\\')",
    "ctl \b\t\n\f\r \x01\x1f\x7f end"s,
    "nul \0 inside"s,
    "UPDATE t SET name = 'Zo\xc3\xab \xe2\x82\xac \xf0\x9f\x98\x80'",
    std::string(5000, 'x') + "\"" + std::string(5000, '\\'),
};

// The transaction ID is fixed, so two recipes built here cannot share a list: list encoding and
// decoding refuse repeated IDs.
Recipe plain(std::vector<RecipeStatement> statements) {
  return new_recipe("tx-plain", std::move(statements)).value();
}

// Statements and outcomes pair up by index, so both lists must have the same length and the
// outcomes must end with physical_commit. Leaving out settings passes an empty list, which is how
// the cases without a settings member are made.
Recipe checked(std::vector<RecipeStatement> statements, std::vector<StatementPredicate> outcomes,
               std::optional<std::string> context, std::vector<std::string> settings = {}) {
  Recipe recipe =
      new_checked_recipe("tx-checked", std::move(statements), std::move(outcomes), std::move(context))
          .value();
  return recipe_set_settings(std::move(recipe), std::move(settings)).value();
}

// Callers pick cases by position: index 1 must stay the plain recipe with the awkward SQL and the
// last must stay the large checked one, because the list test needs two different transaction IDs.
// The extreme extended code works out as 0x7fffff00 + 25 = 0x7fffff19, whose low byte is still the
// primary code 25.
std::vector<Recipe> recipe_cases() {
  std::vector<Recipe> cases;
  // Plain: one statement, then every awkward SQL text with empty and small params.
  cases.push_back(plain({RecipeStatement{"DELETE FROM t", {}}}));
  std::vector<RecipeStatement> awkward;
  for (std::size_t i = 0; i < kAwkwardSql.size(); ++i) {
    // Params sizes run from 0 to 6, so base64 is written with no padding, one and two padding
    // characters, as well as empty.
    awkward.push_back(RecipeStatement{kAwkwardSql[i], pattern(i)});
  }
  cases.push_back(plain(awkward));

  // Checked, each predicate tag, context null and text, settings absent and present.
  const ExecutionObservation prepare_failure{ExecutionPhase::Prepare, 1, 1, false, std::nullopt,
                                             false};
  const ExecutionObservation step_failure{ExecutionPhase::Step, 13, 13, true, true, true};
  const ExecutionObservation bind_failure{ExecutionPhase::Bind, 25, 25, false, false, true};
  cases.push_back(checked({RecipeStatement{"COMMIT", {}}}, {physical_commit()}, std::nullopt));
  // Six statements meet six outcomes in order. The params sizes 10, 3, 2 and 1 give two, zero, one
  // and two padding characters, this time behind an outcome member.
  cases.push_back(checked(
      {RecipeStatement{"INSERT INTO t VALUES(?)", pattern(10)},
       RecipeStatement{"UPDATE t SET a = 1", {}}, RecipeStatement{"bad sql \"\\", pattern(3)},
       RecipeStatement{"INSERT", pattern(2)}, RecipeStatement{"SELECT 1", pattern(1)},
       RecipeStatement{"COMMIT", {}}},
      {observed_step(19, 2067, false), observed_step(0, 0, true), refused(prepare_failure, "no such table"),
       refused(step_failure, "disk \"full\"\n\xc3\xa9"), refused(bind_failure, "range"),
       physical_commit()},
      std::string("ctx \"quoted\" \\ \x02 \xe2\x82\xac")));
  cases.push_back(checked({RecipeStatement{"INSERT INTO t VALUES(1)", {}},
                           RecipeStatement{"COMMIT", {}}},
                          {observed_step(0, 0, true), physical_commit()}, std::nullopt,
                          {"PRAGMA foreign_keys='ON'", "PRAGMA main.cache_size='-2000'"}));
  // Extreme result codes: the largest extended code consistent with its primary.
  cases.push_back(checked(
      {RecipeStatement{"INSERT", {}}, RecipeStatement{"COMMIT", {}}},
      {observed_step(25, std::numeric_limits<std::int32_t>::max() - 0xff + 25, true), physical_commit()},
      std::string("c")));

  // Many statements, some with large params, every one checked.
  std::vector<RecipeStatement> many;
  std::vector<StatementPredicate> outcomes;
  for (std::size_t i = 0; i < 500; ++i) {
    // Every fiftieth statement, ten in all, carries over 100,000 params bytes; the others carry 0
    // to 6. The sizes 100000, 100050 and 100100 leave remainders 1, 0 and 2 when divided by 3, so
    // the large params also end in each form of padding.
    many.push_back(RecipeStatement{kAwkwardSql[i % kAwkwardSql.size()] + std::to_string(i),
                                   pattern(i % 50 == 0 ? 100'000 + i : i % 7)});
    outcomes.push_back(observed_step(0, 0, i % 2 == 0));
  }
  // The commit goes on both lists, giving 501 entries in each; adding it to one alone would break
  // the pairing by index.
  many.push_back(RecipeStatement{"COMMIT", {}});
  outcomes.push_back(physical_commit());
  cases.push_back(checked(many, outcomes, std::string("many")));
  return cases;
}

// Decoding starts from the directly written bytes, not from the tree's, so the text must also pass
// the canonical parser and rebuild an equal recipe.
TEST(RecipeJsonWriterTest, RecipesMatchTheValueTreeBytesAndReadBack) {
  const std::vector<Recipe> cases = recipe_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Recipe& recipe = cases[i];
    base::Bytes direct = {'x'};  // appends after what is there
    write_recipe_json(recipe, direct);
    const base::Bytes tree = canonical_json_to_vec(encode_recipe(recipe));
    ASSERT_EQ(text_of(direct), "x" + text_of(tree));
    // The leading x only proves that the writer appends. It has to go before parsing, since it is
    // not part of the JSON.
    direct.erase(direct.begin());

    auto value = canonical_json_parse(direct);
    ASSERT_TRUE(value) << value.error().display();
    auto back = decode_recipe(*value);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, recipe);
  }
}

TEST(RecipeJsonWriterTest, RecipeListMatchesTheArrayOfTreeValues) {
  // One plain and one checked recipe (their transaction IDs differ).
  const std::vector<Recipe> cases = recipe_cases();
  const std::vector<Recipe> recipes = {cases[1], cases.back()};
  const WireValue tree(WireValue::Array{encode_recipe(recipes[0]), encode_recipe(recipes[1])});
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, encode_recipe_list(recipes));
  EXPECT_EQ(text_of(bytes), text_of(canonical_json_to_vec(tree)));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(std::vector<Recipe> back, decode_recipe_list(bytes));
  EXPECT_EQ(back, recipes);
}

// A list large enough to be written and read in runs on several threads: many
// small transactions, and one transaction whose statements alone fill several runs.
std::vector<Recipe> large_recipe_list() {
  // The finished list has 302 recipes: tx-0 to tx-299, then tx-big, then tx-checked. Other tests
  // find tx-big as the second from the end and tx-3 and tx-290 by their text, so new recipes must
  // not disturb these places or names.
  std::vector<Recipe> recipes;
  const std::vector<Recipe> cases = recipe_cases();
  for (std::size_t i = 0; i < 300; ++i) {
    std::vector<RecipeStatement> statements;
    for (std::size_t s = 0; s < 8; ++s) {
      // Eight statements draw on seven texts, so a recipe holds all the awkward SQL and repeats
      // its first text at the end. The starting text shifts with i.
      statements.push_back(RecipeStatement{kAwkwardSql[(i + s) % kAwkwardSql.size()], pattern(2000 + i + s)});
    }
    recipes.push_back(new_recipe("tx-" + std::to_string(i), std::move(statements)).value());
  }
  std::vector<RecipeStatement> big;
  std::vector<StatementPredicate> outcomes;
  for (std::size_t s = 0; s < 3000; ++s) {
    // About 1500 bytes become 2000 base64 characters, so 3000 statements give some 6 million
    // characters, more than the 4 MiB the single-recipe test asks for. The s % 3 term changes the
    // padding from one statement to the next.
    big.push_back(RecipeStatement{"INSERT INTO t VALUES(?1) -- \"" + std::to_string(s), pattern(1500 + s % 3)});
    outcomes.push_back(observed_step(0, 0, s % 2 == 0));
  }
  big.push_back(RecipeStatement{"COMMIT", {}});
  outcomes.push_back(physical_commit());
  recipes.push_back(recipe_set_settings(new_checked_recipe("tx-big", std::move(big), std::move(outcomes),
                                                           std::string("big")).value(),
                                        {"PRAGMA foreign_keys='ON'"})
                        .value());
  recipes.push_back(cases.back());
  return recipes;
}

TEST(RecipeJsonWriterTest, LargeListsWrittenInRunsMatchTheTreeAndReadBack) {
  const std::vector<Recipe> recipes = large_recipe_list();
  WireValue::Array items;
  for (const Recipe& recipe : recipes) items.push_back(encode_recipe(recipe));
  const base::Bytes tree = canonical_json_to_vec(WireValue(std::move(items)));
  // Stops the test if the fixture shrinks below 12 MiB (12,582,912 bytes), as it would then pass
  // without reaching the size it is meant to cover.
  ASSERT_GT(tree.size(), std::size_t{12} << 20);  // well above the single-thread size

  base::Bytes direct = {'x'};  // appends after what is there
  write_recipe_array_json(recipes, direct);
  // Must come before the comparison below, which takes no end for the second range and would read
  // past a shorter buffer.
  ASSERT_EQ(direct.size(), tree.size() + 1);
  EXPECT_TRUE(std::equal(tree.begin(), tree.end(), direct.begin() + 1));

  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes list, encode_recipe_list(recipes));
  EXPECT_EQ(list, tree);
  QV_ASSERT_WIRE_OK_AND_ASSIGN(std::vector<Recipe> back, decode_recipe_list(list));
  EXPECT_EQ(back, recipes);
}

// One transaction large enough to be written in runs on several threads (a local
// commit record carries it alone): the bytes are those of the value tree, after
// what the buffer held.
TEST(RecipeJsonWriterTest, OneLargeRecipeWrittenInRunsMatchesTheTree) {
  const std::vector<Recipe> recipes = large_recipe_list();
  const Recipe& big = recipes[recipes.size() - 2];
  // Guards the lookup by position: a recipe added at the end of the fixture would otherwise put a
  // different one under test.
  ASSERT_EQ(big.transaction_id(), "tx-big");
  const base::Bytes tree = canonical_json_to_vec(encode_recipe(big));
  ASSERT_GT(tree.size(), std::size_t{4} << 20);  // above the single-thread size

  // Two bytes are already in the buffer, so the recipe must start at offset 2, and the size and
  // comparison below allow for that.
  base::Bytes direct = {'{', 'x'};
  write_recipe_json(big, direct);
  ASSERT_EQ(direct.size(), tree.size() + 2);
  EXPECT_TRUE(std::equal(tree.begin(), tree.end(), direct.begin() + 2));
}

TEST(RecipeJsonWriterTest, LargeListsReportTheFirstFaultInElementOrder) {
  const std::vector<Recipe> recipes = large_recipe_list();
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes list, encode_recipe_list(recipes));
  const std::string text(list.begin(), list.end());
  // Two faults far apart: a statement without its params (an early recipe) and a
  // params text that is not canonical base64 (a late one). The early one is named.
  std::string faulty = text;
  const std::size_t late = faulty.find("\"transaction_id\":\"tx-290\"");
  // Members are written in key order, so a recipe's statements come before its transaction_id, and
  // searching backwards finds the params of its last statement. The searched text is 10 characters
  // long, so adding 10 lands on the first base64 character; these params hold 2297 bytes, so there
  // is one.
  const std::size_t late_params = faulty.rfind("\"params\":\"", late) + 10;
  // Replacing one character keeps the JSON valid and all offsets unchanged, so the fault shows up
  // only when the params are decoded.
  faulty[late_params] = '!';
  // Run with the late fault alone first, which proves that it is detected by itself before the
  // early one is added.
  EXPECT_THAT(decode_recipe_list(base::as_bytes(faulty)),
              FailsWithWire(WireError::invalid_record("statement params are not canonical base64")));
  // The closing quote in the searched text keeps tx-3 from matching tx-30 or tx-290.
  const std::size_t early = faulty.find("\"transaction_id\":\"tx-3\"");
  const std::size_t early_params = faulty.rfind("\"params\":", early);
  // The new key has the same length and still sorts before sql, so the text stays canonical JSON
  // and only the statement's shape is wrong.
  faulty.replace(early_params, 9, "\"paramz\":");
  EXPECT_THAT(decode_recipe_list(base::as_bytes(faulty)),
              FailsWithWire(WireError::invalid_record("statement has an invalid object shape")));
  // Two recipes of one transaction ID, far apart, are still found.
  std::vector<Recipe> repeated = recipes;
  repeated.push_back(recipes.front());
  WireValue::Array items;
  for (const Recipe& recipe : repeated) items.push_back(encode_recipe(recipe));
  // The list is built through the tree because encode_recipe_list would itself refuse the repeated
  // tx-0 before there were any bytes to decode.
  EXPECT_THAT(decode_recipe_list(canonical_json_to_vec(WireValue(std::move(items)))),
              FailsWithWire(WireError::invalid_record("transaction IDs must be unique")));
}

TEST(RecipeJsonWriterTest, StatementsAndPredicatesMatchTheirTreeForms) {
  for (const Recipe& recipe : recipe_cases()) {
    for (std::size_t i = 0; i < recipe.statements().size(); ++i) {
      const RecipeStatement& statement = recipe.statements()[i];
      base::Bytes plain_bytes;
      // With a null second argument the statement is written without an outcome member, which is
      // the form encode_statement gives, even when the recipe is a checked one.
      write_statement_json(statement, nullptr, plain_bytes);
      EXPECT_EQ(text_of(plain_bytes), text_of(canonical_json_to_vec(encode_statement(statement))));
      // Plain recipes carry no outcomes, so there is nothing to index and only their statements
      // are compared.
      if (!recipe.outcomes()) continue;
      const StatementPredicate& outcome = (*recipe.outcomes())[i];
      base::Bytes predicate_bytes;
      write_statement_predicate_json(outcome, predicate_bytes);
      EXPECT_EQ(text_of(predicate_bytes),
                text_of(canonical_json_to_vec(encode_statement_predicate(outcome))));
    }
  }
}

// Fixes the exact text: members in key order, flags as 0 or 1, and a null context written out. The
// two params bytes T and R fill 16 bits, which base64 writes as three characters and one padding
// sign, VFI=.
TEST(RecipeJsonWriterTest, WritesTheKnownCheckedText) {
  const Recipe recipe = checked({RecipeStatement{"A\"", {'T', 'R'}}, RecipeStatement{"COMMIT", {}}},
                                {observed_step(19, 2067, false), physical_commit()}, std::nullopt,
                                {"PRAGMA foreign_keys='ON'"});
  base::Bytes out;
  write_recipe_json(recipe, out);
  EXPECT_EQ(text_of(out),
            "{\"context\":null,\"format\":2,\"settings\":[\"PRAGMA foreign_keys='ON'\"],"
            "\"statements\":[{\"outcome\":{\"observation\":{\"extended\":2067,"
            "\"in_transaction\":1,\"phase\":\"step\",\"primary\":19,\"readonly\":0,"
            "\"step_entered\":1},\"tag\":\"observed\"},\"params\":\"VFI=\",\"sql\":\"A\\\"\"},"
            "{\"outcome\":{\"tag\":\"physical_commit\"},\"params\":\"\",\"sql\":\"COMMIT\"}],"
            "\"transaction_id\":\"tx-checked\"}");
}

TEST(RecipeJsonWriterTest, IntegersMatchTheTreeWriter) {
  // The values sit where digit handling can slip: zero still needs one digit, 9 and 10 differ in
  // length, and the minimum has no positive counterpart in 64 bits, so plain negation would
  // overflow.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{9}, std::int64_t{10},
                         std::int64_t{-10}, std::numeric_limits<std::int64_t>::max(),
                         std::numeric_limits<std::int64_t>::min()}) {
    base::Bytes out;
    canonical_json_write_integer(n, out);
    EXPECT_EQ(text_of(out), std::to_string(n));
  }
}

}  // namespace
}  // namespace quorvel::values

/*
 * Pins the JSON form of statements, recipes and recipe lists as literal text and checks that
 * reading it gives back equal values. The refusal tables feed the readers broken input, often with
 * two faults at once, so the expected message also fixes which rule is checked first. Small
 * builders supply a plain recipe and a checked one, and the text constants beside them must stay
 * in step with what they build. List tests add the rules that apply across recipes: order is kept
 * and transaction IDs are unique.
 */
#include "values/recipe_records.h"
#include "support/wire_matchers.h"
#include "values_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::values {
namespace {

using quorvel::testing::FailsWithWire;
using quorvel::testing::RefusedWith;
using values_test::kOneNull;
using values_test::observed_constraint;
using values_test::parse;
using values_test::physical_commit;
using values_test::text_of;

// Encoded bindings "TRB1", "S", count 0 (kOneNull holds count 1 with one null); opaque here.
const base::Bytes kNoBindings = {'T', 'R', 'B', '1', 'S', 0, 0, 0, 0};
constexpr std::string_view kNoBindingsBase64 = "VFJCMVMAAAAA";
// Sixteen characters with two padding signs carry ten bytes, one more than kNoBindings. The
// expected text of checked statements uses this, so it must stay the encoding of kOneNull.
constexpr std::string_view kOneNullBase64 = "VFJCMVMAAAABTg==";

// Has to match what observed_constraint() encodes to: keys in sorted order and flags as 0 or 1.
// The extended code 2067 is 8 * 256 + 19, so its low byte is the primary code.
const std::string kObservedText =
    "{\"observation\":{\"extended\":2067,\"in_transaction\":1,\"phase\":\"step\",\"primary\":19,"
    "\"readonly\":0,\"step_entered\":1},\"tag\":\"observed\"}";
const std::string kCommitText = "{\"tag\":\"physical_commit\"}";

// The order matters: the insert pairs with the observed outcome and COMMIT, which is last, with
// physical_commit.
std::vector<RecipeStatement> two_statements() {
  return {RecipeStatement{"INSERT INTO t VALUES(?)", kOneNull}, RecipeStatement{"COMMIT", {}}};
}

// Only the ID varies, so two recipes built with the same ID are equal and encode to the same
// bytes.
Recipe records_plain_recipe(std::string id) {
  return new_recipe(std::move(id), {RecipeStatement{"DELETE FROM t", kNoBindings}}).value();
}

// Builds the recipe first and then attaches the settings; an empty list leaves the recipe without
// a settings member when it is written.
Recipe records_checked_recipe(std::string id, std::optional<std::string> context,
                      std::vector<std::string> settings) {
  Recipe recipe = new_checked_recipe(std::move(id), two_statements(),
                                     {observed_constraint(), physical_commit()}, std::move(context))
                      .value();
  return recipe_set_settings(std::move(recipe), std::move(settings)).value();
}

// The checked statements of checked_recipe, as written.
std::string checked_statements_text() {
  // Within a statement the keys run outcome, params, sql. Commit has empty params, which are still
  // written, as an empty string.
  return "[{\"outcome\":" + kObservedText + ",\"params\":\"" + std::string(kOneNullBase64) +
         "\",\"sql\":\"INSERT INTO t VALUES(?)\"},{\"outcome\":" + kCommitText +
         ",\"params\":\"\",\"sql\":\"COMMIT\"}]";
}

// ---------------------------------------------------------------------------
// Statements

TEST(StatementRecordTest, WritesParamsAsCanonicalBase64AndReadsThemBack) {
  // The quotes around t make the SQL need escaping, while the nine params bytes fill whole base64
  // groups and need no padding.
  const RecipeStatement statement{"INSERT INTO \"t\" VALUES(?)", kNoBindings};
  const WireValue written = encode_statement(statement);
  EXPECT_EQ(text_of(written),
            "{\"params\":\"VFJCMVMAAAAA\",\"sql\":\"INSERT INTO \\\"t\\\" VALUES(?)\"}");
  EXPECT_EQ(decode_statement(written).value(), statement);

  // Empty SQL and empty params are both legal in a statement, and both members are written rather
  // than left out.
  const RecipeStatement empty{"", {}};
  EXPECT_EQ(text_of(encode_statement(empty)), "{\"params\":\"\",\"sql\":\"\"}");
  EXPECT_EQ(decode_statement(encode_statement(empty)).value(), empty);
}

TEST(StatementRecordTest, ReaderReportsTheFirstBrokenRuleInOrder) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The rows fix the order of checks: object, exact set of members, params type, SQL type, base64.
  // Params of !!!! with a numeric SQL report the SQL, so decoding the params comes last. The
  // base64 rows cover missing padding, a line break, and /x==, where x is 49 and leaves a stray
  // low bit set; the canonical spelling of that byte is /w==.
  const std::vector<Case> cases = {
      {"[]", "statement must be an object"},
      {"{\"params\":\"\"}", "statement has an invalid object shape"},
      {"{\"outcome\":null,\"params\":\"\",\"sql\":\"x\"}", "statement has an invalid object shape"},
      {"{\"params\":null,\"sql\":1}", "statement params must be a string"},
      {"{\"params\":\"!!!!\",\"sql\":1}", "statement SQL must be a string"},
      {"{\"params\":\"VFJCMVMAAAABTg\",\"sql\":\"x\"}",
       "statement params are not canonical base64"},
      {"{\"params\":\"/x==\",\"sql\":\"x\"}", "statement params are not canonical base64"},
      {"{\"params\":\"VFJC\\nMVMAAAAA\",\"sql\":\"x\"}",
       "statement params are not canonical base64"},
  };
  // The input text is the trace label, so a failing row can be told from others that expect the
  // same message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(decode_statement(parse(c.text)), RefusedWith(c.message));
  }
}

// ---------------------------------------------------------------------------
// Recipes

TEST(RecipeRecordTest, PlainRecipeHasFixedBytesAndRoundTrips) {
  // A plain recipe has just statements and transaction_id; the absence of format and context is
  // what marks it as plain to the reader.
  const Recipe recipe = records_plain_recipe("tx-1");
  const std::string text =
      "{\"statements\":[{\"params\":\"VFJCMVMAAAAA\",\"sql\":\"DELETE FROM t\"}],"
      "\"transaction_id\":\"tx-1\"}";
  EXPECT_EQ(text_of(encode_recipe(recipe)), text);
  EXPECT_EQ(decode_recipe(parse(text)).value(), recipe);
}

// Both directions are checked against the literal text, so a writer and reader that changed
// together would still fail here.
TEST(RecipeRecordTest, CheckedRecipesHaveFixedBytesAndRoundTrip) {
  const std::string setting = "PRAGMA main.foreign_keys='ON'";
  struct Case {
    Recipe recipe;
    std::string text;
  };
  // The first row shows that a missing context is written as null while empty settings are left
  // out altogether. The second has both present and keeps the settings in the order given, not
  // sorted.
  const std::vector<Case> cases = {
      {records_checked_recipe("tx-2", std::nullopt, {}),
       "{\"context\":null,\"format\":2,\"statements\":" + checked_statements_text() +
           ",\"transaction_id\":\"tx-2\"}"},
      {records_checked_recipe("tx-3", "import job", {setting, "PRAGMA cache_size='-2000'"}),
       "{\"context\":\"import job\",\"format\":2,\"settings\":[\"" + setting +
           "\",\"PRAGMA cache_size='-2000'\"],\"statements\":" + checked_statements_text() +
           ",\"transaction_id\":\"tx-3\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_of(encode_recipe(c.recipe)), c.text);
    auto back = decode_recipe(parse(c.text));
    // Stops before the dereference below, which needs a value, and prints the reader's error
    // instead.
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, c.recipe);
  }
}

TEST(RecipeRecordTest, ReaderReportsTheFirstBrokenRuleInOrder) {
  // These statements are valid on their own, so a row that uses them can fail only on the members
  // around them.
  const std::string stmts = checked_statements_text();
  // Valid in a plain recipe but not in a checked one, where the missing outcome makes the shape
  // wrong; the rows use it both ways.
  const std::string plain_stmt = "[{\"params\":\"\",\"sql\":\"x\"}]";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // Rows with several faults show the order. Statement faults win over a numeric transaction_id
  // and format 3, and inside a checked statement the outcome is read before the params. Next come
  // transaction_id, then the format, then the context, then the settings: context 1 with settings
  // 1 reports the context. An empty settings array is refused because absence is already written
  // by leaving the member out, which keeps one encoding per recipe.
  const std::vector<Case> cases = {
      {"not an object", "[]", "recipe must be an object"},
      {"plain with context",
       "{\"context\":null,\"statements\":" + plain_stmt + ",\"transaction_id\":\"t\"}",
       "recipe has an invalid object shape"},
      {"plain with settings",
       "{\"settings\":[],\"statements\":" + plain_stmt + ",\"transaction_id\":\"t\"}",
       "recipe has an invalid object shape"},
      {"checked without context",
       "{\"format\":2,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
       "recipe has an invalid object shape"},
      {"statements not an array", "{\"statements\":{},\"transaction_id\":1}",
       "recipe statements must be an array"},
      {"plain statement error",
       "{\"statements\":[{\"params\":1,\"sql\":\"x\"}],\"transaction_id\":1}",
       "statement params must be a string"},
      {"plain element with outcome",
       "{\"statements\":[{\"outcome\":" + kCommitText +
           ",\"params\":\"\",\"sql\":\"x\"}],\"transaction_id\":\"t\"}",
       "statement has an invalid object shape"},
      {"checked element not an object",
       "{\"context\":null,\"format\":3,\"statements\":[1],\"transaction_id\":1}",
       "checked statement must be an object"},
      {"checked element without outcome",
       "{\"context\":null,\"format\":3,\"statements\":" + plain_stmt + ",\"transaction_id\":1}",
       "checked statement has an invalid object shape"},
      {"outcome error passes through",
       "{\"context\":null,\"format\":3,\"statements\":[{\"outcome\":{\"tag\":\"x\"},\"params\":1,"
       "\"sql\":\"x\"}],\"transaction_id\":1}",
       "unknown statement predicate"},
      {"checked statement error after outcome",
       "{\"context\":null,\"format\":3,\"statements\":[{\"outcome\":" + kCommitText +
           ",\"params\":\"=\",\"sql\":\"x\"}],\"transaction_id\":1}",
       "statement params are not canonical base64"},
      {"transaction_id not a string",
       "{\"context\":1,\"format\":3,\"statements\":" + stmts + ",\"transaction_id\":1}",
       "transaction_id must be a string"},
      {"transaction_id empty", "{\"statements\":" + plain_stmt + ",\"transaction_id\":\"\"}",
       "transaction_id must be a non-empty string"},
      {"plain empty statements", "{\"statements\":[],\"transaction_id\":\"t\"}",
       "recipe statements cannot be empty"},
      {"format 3",
       "{\"context\":1,\"format\":3,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
       "unsupported checked recipe version"},
      {"format text",
       "{\"context\":1,\"format\":\"2\",\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
       "unsupported checked recipe version"},
      {"context not a string",
       "{\"context\":1,\"format\":2,\"settings\":1,\"statements\":" + stmts +
           ",\"transaction_id\":\"t\"}",
       "context must be a string"},
      {"context empty",
       "{\"context\":\"\",\"format\":2,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
       "context must be a non-empty string"},
      {"settings not an array",
       "{\"context\":null,\"format\":2,\"settings\":{},\"statements\":" + stmts +
           ",\"transaction_id\":\"t\"}",
       "recipe settings must be an array"},
      {"setting not a string",
       "{\"context\":null,\"format\":2,\"settings\":[\"PRAGMA x\",null],\"statements\":" + stmts +
           ",\"transaction_id\":\"t\"}",
       "recipe setting must be a string"},
      {"settings empty",
       "{\"context\":null,\"format\":2,\"settings\":[],\"statements\":" + stmts +
           ",\"transaction_id\":\"t\"}",
       "recipe settings are written only when present"},
      {"checked empty statements",
       "{\"context\":null,\"format\":2,\"statements\":[],\"transaction_id\":\"t\"}",
       "recipe statements cannot be empty"},
      {"outcomes not ending in commit",
       "{\"context\":null,\"format\":2,\"statements\":[{\"outcome\":" + kObservedText +
           ",\"params\":\"\",\"sql\":\"x\"}],\"transaction_id\":\"t\"}",
       "invalid checked recipe predicates"},
      {"setting not canonical",
       "{\"context\":null,\"format\":2,\"settings\":[\"PRAGMA "
       "journal_mode='WAL'\"],\"statements\":" +
           stmts + ",\"transaction_id\":\"t\"}",
       "invalid recipe connection settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Matching on the message, not just on failure, is what makes the order of the checks
    // testable.
    EXPECT_THAT(decode_recipe(parse(c.text)), RefusedWith(c.message));
  }
}

// ---------------------------------------------------------------------------
// Recipe lists

TEST(RecipeListTest, EmptyListIsTheTwoBytesBrackets) {
  // An empty list is valid, unlike a recipe without statements, which the reader refuses.
  auto bytes = encode_recipe_list({});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text_of(*bytes), "[]");
  auto back = decode_recipe_list(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->empty());
}

TEST(RecipeListTest, RoundTripsInOrder) {
  // The IDs run b then a, so a writer or reader that sorted by ID would fail. A checked and a
  // plain recipe also share the list, so the reader has to tell the two kinds apart element by
  // element.
  const std::vector<Recipe> recipes = {records_checked_recipe("b", "ctx", {}), records_plain_recipe("a")};
  auto bytes = encode_recipe_list(recipes);
  ASSERT_TRUE(bytes.has_value());
  // A list is its recipes' own encodings joined by commas in brackets, with nothing else added
  // around them.
  EXPECT_EQ(text_of(*bytes), "[" + text_of(encode_recipe(recipes[0])) + "," +
                                 text_of(encode_recipe(recipes[1])) + "]");
  auto back = decode_recipe_list(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, recipes);
}

TEST(RecipeListTest, TransactionIdsMustBeUniqueOnBothSides) {
  // One is plain and the other checked, so uniqueness looks at the ID alone and not at the kind or
  // content of the recipe.
  const std::vector<Recipe> twice = {records_plain_recipe("tx"), records_checked_recipe("tx", std::nullopt, {})};
  EXPECT_FALSE(recipes_have_unique_ids(twice));
  // IDs that differ only in case count as different.
  EXPECT_TRUE(recipes_have_unique_ids(std::vector<Recipe>{records_plain_recipe("tx"), records_plain_recipe("tX")}));
  EXPECT_THAT(encode_recipe_list(twice), RefusedWith("transaction IDs must be unique"));

  const std::string one = text_of(encode_recipe(records_plain_recipe("tx")));
  const std::string text = "[" + one + "," + one + "]";
  // The text is joined by hand because the encoder refuses such a list, and the reader must do its
  // own check on bytes that did not come from it.
  EXPECT_THAT(decode_recipe_list(base::as_bytes(text)),
              RefusedWith("transaction IDs must be unique"));
}

TEST(RecipeListTest, ReaderErrors) {
  const std::string one = text_of(encode_recipe(records_plain_recipe("tx")));
  // Valid JSON of the wrong type reaches the record reader, which names the fault itself.
  EXPECT_THAT(decode_recipe_list(base::as_bytes("{}")), RefusedWith("recipes must be an array"));
  // An object whose member is named "" is an object, not the list that member holds.
  const std::string wrapped = "{\"\":[" + one + "]}";
  EXPECT_THAT(decode_recipe_list(base::as_bytes(wrapped)), RefusedWith("recipes must be an array"));
  // A bad element ends the read before the uniqueness check.
  const std::string bad = "[" + one + "," + one + ",1]";
  // The list holds both a repeated ID and a number as its last element; the message about the
  // number shows that all elements are decoded before IDs are compared.
  EXPECT_THAT(decode_recipe_list(base::as_bytes(bad)), RefusedWith("recipe must be an object"));
  // Canonical JSON faults come from the JSON reader, not from the record.
  const std::string spaced = "[" + one + ", " + one + "]";
  // Canonical JSON allows no blanks between elements, so the space after the comma stands where a
  // value must begin. The parse fails there, before any recipe rule, such as the repeated ID, can
  // apply.
  EXPECT_THAT(decode_recipe_list(base::as_bytes(spaced)),
              FailsWithWire(WireError::invalid_json("unexpected value")));
}

}  // namespace
}  // namespace quorvel::values

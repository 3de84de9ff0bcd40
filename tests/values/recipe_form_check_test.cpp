// The record reader that checks plain recipes without building them
// (decode_revision_keeping_record) against the building reader (decode_revision):
// the same value or the same error, first fault first, on every input.
#include "values/recipe_form_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/byte_variants.h"
#include "values/recipe.h"
#include "values/recipe_records.h"
#include "values/revision.h"
#include "values_test_support.h"

namespace quorvel::values {
namespace {

using values_test::kOneNull;
using values_test::observed_constraint;
using values_test::physical_commit;
using values_test::repeated;

// A single statement without an outcome makes a plain recipe. The arguments must be ones
// new_recipe accepts, because value() is taken without a check.
Recipe plain_tx(std::string id, std::string sql, base::Bytes params) {
  return new_recipe(std::move(id), {RecipeStatement{std::move(sql), StatementParams(std::move(params))}}).value();
}

// Builds a recipe whose statements carry outcomes. The outcome list runs parallel to the
// statements: the INSERT gets the observed constraint failure and the COMMIT the physical commit.
Recipe checked_tx(std::string id, std::optional<std::string> context, std::vector<std::string> settings) {
  Recipe recipe = new_checked_recipe(std::move(id),
                                     {RecipeStatement{"INSERT INTO t VALUES(?)", StatementParams(kOneNull)},
                                      RecipeStatement{"COMMIT", {}}},
                                     {observed_constraint(), physical_commit()}, std::move(context))
                      .value();
  return recipe_set_settings(std::move(recipe), std::move(settings)).value();
}

// Wraps the recipes in a revision whose other inputs are fixed and returns the encoded bytes as a
// string, so that tests can search, cut and replace in them. Going through the encoder gives a
// record in the written form as the starting point.
std::string record_of(std::vector<Recipe> recipes) {
  const Manifest manifest{chunk_digest_list(std::vector<Digest>{repeated('a'), repeated('b')}).chunk_digests};
  Revision revision = build_revision(repeated('e'), manifest, "client-1", EngineProfile::WalExclusiveV1, 3,
                                     std::move(recipes), {0}, std::nullopt)
                          .value();
  const base::Bytes bytes = encode_revision(revision).value();
  return std::string(bytes.begin(), bytes.end());
}

// Both readers on `record`: the same verdict; the deferred reader takes the bytes
// over exactly when it keeps plain recipes to build later.
void expect_same_verdict(const std::string& record) {
  // An assertion that fails below leaves only this helper and the caller's loop goes on, so the
  // trace has to show which record was at fault.
  SCOPED_TRACE(record);
  const base::ByteView bytes = base::as_bytes(record);
  const WireResult<Revision> built = decode_revision(bytes);
  // The deferred reader may take over the buffer it is given, so it gets a copy; `record` and the
  // view into it stay whole for the other reader and for the size check.
  base::Bytes kept(bytes.begin(), bytes.end());
  const WireResult<Revision> deferred = decode_revision_keeping_record(kept);
  // When the verdicts differ, exactly one reader has an error. If `built` holds a value, the error
  // to print is the deferred reader's, and otherwise the reverse.
  ASSERT_EQ(built.has_value(), deferred.has_value())
      << (built ? deferred.error().display() : built.error().display());
  if (!built) {
    EXPECT_EQ(deferred.error(), built.error()) << built.error().display();
    // A refused record must be left with the caller at its full size.
    EXPECT_EQ(kept.size(), record.size());
    return;
  }
  EXPECT_EQ(kept.empty(), !built->has_sealed_recipes());
  EXPECT_EQ(*deferred, *built);  // builds the deferred recipes
}

TEST(RecipeFormCheckTest, KeepsTheBuildingReadersVerdictOnEveryChangeAndCut) {
  // Two plain and two checked recipes, with quotes, a backslash and a newline in their strings, so
  // the record contains JSON escapes for the one-byte changes to fall into. Null and set contexts,
  // settings and empty params are there as well.
  const std::string record =
      record_of({plain_tx("tx-1", "INSERT INTO t VALUES (\"a\\b\")", kOneNull), checked_tx("tx\n2", std::nullopt, {}),
                 checked_tx("tx-3", "import \"job\"", {"PRAGMA main.foreign_keys='ON'", "PRAGMA cache_size='-2000'"}),
                 plain_tx("tx-4", "DELETE FROM t", {})});
  expect_same_verdict(record);
  // Mixes JSON punctuation, digits, letters found in literals and escapes, and base64 characters.
  // The last two bytes are a control character and 0xc3, which starts a two-byte UTF-8 sequence
  // and is malformed without its second byte.
  const std::string alphabet = "\"\\,:[]{}-0129abcfnrstuxACTV=+/\x01\xc3";
  std::size_t checked_inputs = 0;
  // From the start of the recipes array to the end of the record: every recipe rule.
  for (std::size_t at = record.find("\"recipes\""); at <= record.size(); at += test::kVariedPositionStride) {
    for (const std::string& input : test::one_byte_variants(record, at, alphabet)) {
      expect_same_verdict(input);
      ++checked_inputs;
    }
  }
  // Guards against a loop that tests next to nothing: if "recipes" were not found, `at` would
  // start at npos and the body would never run. The limit shrinks with the stride, so a stride of
  // 4 would ask for more than 5000 inputs.
  EXPECT_GT(checked_inputs, 20000u / test::kVariedPositionStride);
}

// Each rule of the recipe reader, as the only recipe of a record, and in a second
// recipe after a valid first one.
TEST(RecipeFormCheckTest, KeepsEveryRecipeRuleAndItsOrder) {
  const std::string observed_text =
      "{\"observation\":{\"extended\":2067,\"in_transaction\":1,\"phase\":\"step\",\"primary\":19,"
      "\"readonly\":0,\"step_entered\":1},\"tag\":\"observed\"}";
  const std::string commit_text = "{\"tag\":\"physical_commit\"}";
  // A checked statement list: an observed failure followed by a physical commit. Cases that reuse
  // it put their fault elsewhere in the recipe.
  const std::string stmts = "[{\"outcome\":" + observed_text +
                            ",\"params\":\"VFJCMVMAAAABTg==\",\"sql\":\"x\"},{\"outcome\":" + commit_text +
                            ",\"params\":\"\",\"sql\":\"COMMIT\"}]";
  const std::string plain_stmt = "[{\"params\":\"\",\"sql\":\"x\"}]";
  // No expected errors are listed, because the building reader's verdict is the reference. Many
  // entries have more than one fault, such as bad params beside a numeric sql or transaction_id,
  // so a reader that checked in another order would report a different error.
  const std::vector<std::string> recipes = {
      "[]",
      "null",
      "{}",
      "{\"a\":1,\"b\":2,\"c\":3,\"d\":4,\"e\":5,\"f\":6,\"format\":2,\"g\":7,\"h\":8,\"i\":9}",
      "{\"context\":null,\"statements\":" + plain_stmt + ",\"transaction_id\":\"t\"}",
      "{\"settings\":[],\"statements\":" + plain_stmt + ",\"transaction_id\":\"t\"}",
      "{\"format\":2,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"statements\":{},\"transaction_id\":1}",
      "{\"statements\":[{\"params\":1,\"sql\":\"x\"}],\"transaction_id\":1}",
      "{\"statements\":[{\"params\":\"\",\"sql\":1}],\"transaction_id\":1}",
      "{\"statements\":[{\"params\":\"=\",\"sql\":1}],\"transaction_id\":1}",
      "{\"statements\":[{\"params\":\"\\n\",\"sql\":\"x\"}],\"transaction_id\":\"t\"}",
      "{\"statements\":[{\"params\":\"QQ==\",\"sql\":\"x\"}],\"transaction_id\":\"t\"}",
      "{\"statements\":[{\"params\":\"QR==\",\"sql\":\"x\"}],\"transaction_id\":\"t\"}",
      "{\"statements\":[{\"outcome\":" + commit_text + ",\"params\":\"\",\"sql\":\"x\"}],\"transaction_id\":\"t\"}",
      "{\"statements\":[{\"params\":\"\",\"p\\\"\":1}],\"transaction_id\":\"t\"}",
      "{\"statements\":[1],\"transaction_id\":\"t\"}",
      "{\"context\":null,\"format\":3,\"statements\":[1],\"transaction_id\":1}",
      "{\"context\":null,\"format\":3,\"statements\":" + plain_stmt + ",\"transaction_id\":1}",
      "{\"context\":null,\"format\":3,\"statements\":[{\"outcome\":{\"tag\":\"x\"},\"params\":1,"
      "\"sql\":\"x\"}],\"transaction_id\":1}",
      "{\"context\":null,\"format\":3,\"statements\":[{\"outcome\":" + commit_text +
          ",\"params\":\"=\",\"sql\":\"x\"}],\"transaction_id\":1}",
      "{\"context\":1,\"format\":3,\"statements\":" + stmts + ",\"transaction_id\":1}",
      "{\"statements\":" + plain_stmt + ",\"transaction_id\":\"\"}",
      "{\"statements\":" + plain_stmt + ",\"transaction_id\":\"\\\\\"}",
      "{\"statements\":[],\"transaction_id\":\"t\"}",
      "{\"context\":1,\"format\":3,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"context\":1,\"format\":\"2\",\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"context\":1,\"format\":-2,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"context\":1,\"format\":2,\"settings\":1,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"context\":[],\"format\":2,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"context\":\"\",\"format\":2,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"context\":\"\\t\",\"format\":2,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"context\":null,\"format\":2,\"settings\":{},\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"context\":null,\"format\":2,\"settings\":[\"PRAGMA x\",null],\"statements\":" + stmts +
          ",\"transaction_id\":\"t\"}",
      "{\"context\":null,\"format\":2,\"settings\":[],\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"context\":null,\"format\":2,\"settings\":[\"PRAGMA journal_mode='WAL'\"],\"statements\":" + stmts +
          ",\"transaction_id\":\"t\"}",
      "{\"context\":null,\"format\":2,\"settings\":[\"PRAGMA cache_size='\\n'\"],\"statements\":" + stmts +
          ",\"transaction_id\":\"t\"}",
      "{\"context\":null,\"format\":2,\"statements\":[],\"transaction_id\":\"t\"}",
      "{\"context\":null,\"format\":2,\"statements\":[{\"outcome\":" + observed_text +
          ",\"params\":\"\",\"sql\":\"x\"}],\"transaction_id\":\"t\"}",
      "{\"context\":null,\"format\":2,\"statements\":[{\"outcome\":" + commit_text + ",\"params\":\"\",\"sql\":\"x\"}," +
          "{\"outcome\":" + commit_text + ",\"params\":\"\",\"sql\":\"y\"}],\"transaction_id\":\"t\"}",
      "{\"context\":null,\"format\":2,\"statements\":" + stmts + ",\"transaction_id\":\"t\"}",
      "{\"context\":\"job\",\"format\":2,\"settings\":[\"PRAGMA cache_size='-2000'\"],\"statements\":" + stmts +
          ",\"transaction_id\":\"t\"}",
  };
  // Its ID "a" differs from the "t" used by the cases, so the two recipes in a record do not clash
  // over their IDs.
  const std::string valid = "{\"statements\":" + plain_stmt + ",\"transaction_id\":\"a\"}";
  // Stops inside the open recipes array; `tail` closes it and opens the transaction_ids array,
  // which each call below fills and closes.
  const std::string head =
      "{\"client_id\":\"c\",\"encryption_key_id\":null,\"engine_profile\":\"rollback-v1\",\"format\":3,"
      "\"hot_pieces\":[],\"manifest_digest\":\"" + std::string(64, 'a') + "\",\"parent\":null,\"recipes\":[";
  const std::string tail = "],\"root\":\"" + std::string(64, 'b') + "\",\"seq\":0,\"transaction_ids\":[";
  for (const std::string& recipe : recipes) {
    expect_same_verdict(head + recipe + tail + "\"t\"]}");
    // The ID list follows the order of the recipes, "a" then "t" here and "t" then "a" below, so
    // that the recipe under test is the only source of a fault.
    expect_same_verdict(head + valid + "," + recipe + tail + "\"a\",\"t\"]}");
    expect_same_verdict(head + recipe + "," + valid + tail + "\"t\",\"a\"]}");
    // Misaligned transaction IDs and format 2 with checked recipes come after the recipes.
    expect_same_verdict(head + recipe + tail + "\"u\"]}");
    std::string format2 = head + recipe + tail + "\"t\"]}";
    // The 10 is the length of "format":3 with its quotes. The first match is the revision's own
    // format, because `head` comes before the recipes, so a recipe's format field is left alone.
    format2.replace(format2.find("\"format\":3"), 10, "\"format\":2");
    expect_same_verdict(format2);
  }
}

// Above the parallel threshold: the first fault in element order, however the runs
// finish, and equal recipes when nothing is wrong.
TEST(RecipeFormCheckTest, LargeRecordsKeepTheFirstFaultInElementOrder) {
  std::vector<Recipe> recipes;
  // Each recipe has 1500 bytes of params, which is 2000 characters in base64. With 3000 recipes
  // that makes 6,000,000 characters, above the 4,194,304 required below. The fill byte wraps at
  // 256, so recipe 256 is filled with 0 again.
  for (int i = 0; i < 3000; ++i) {
    recipes.push_back(plain_tx("tx-" + std::to_string(i), "INSERT INTO t VALUES (" + std::to_string(i) + ")",
                            base::Bytes(1500, static_cast<std::uint8_t>(i))));
  }
  const std::string record = record_of(recipes);
  ASSERT_GT(record.size(), std::size_t{4} << 20);
  expect_same_verdict(record);

  // Edits one field of the recipe with the given index in a copy of the text. The closing quote in
  // the search keeps index 7 from matching tx-70.
  auto break_recipe = [](std::string text, int index, std::string_view from, std::string_view to) {
    const std::size_t at = text.find("\"transaction_id\":\"tx-" + std::to_string(index) + "\"");
    // Searches backwards from the ID, because params and sql are written before transaction_id;
    // the nearest match before it belongs to the same recipe.
    const std::size_t field = text.rfind(from, at);
    // The replacement must leave well-formed JSON, or the parser would refuse the text before any
    // recipe rule. Turning "sql":" into "sql":1,"x":" makes the old SQL text the value of an extra
    // key.
    text.replace(field, from.size(), to);
    return text;
  };
  // Recipe 7's params are refused, and so is the SQL of recipe 2900.
  std::string broken = break_recipe(record, 2900, "\"sql\":\"", "\"sql\":1,\"x\":\"");
  // Recipe 7 is broken after recipe 2900, and this edit shifts the later text. That does no harm,
  // since each edit finds its place by ID and not by a saved offset.
  broken = break_recipe(broken, 7, "\"params\":\"", "\"params\":\"=");
  expect_same_verdict(broken);
  // The comparison above only shows that the readers agree. This pins which fault they agree on:
  // the params of recipe 7, not the SQL of recipe 2900.
  const WireResult<Revision> built = decode_revision(base::as_bytes(broken));
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().display().find("statement params are not canonical base64") != std::string::npos, true)
      << built.error().display();
}

TEST(RecipeFormCheckTest, KeptRecordBuildsItsRecipesOnceAndCopiesShareThem) {
  const std::string record = record_of({plain_tx("tx-1", "INSERT INTO t VALUES (1)", kOneNull),
                                        checked_tx("tx-2", "job", {"PRAGMA cache_size='-2000'"})});
  base::Bytes kept(record.begin(), record.end());
  const WireResult<Revision> deferred = decode_revision_keeping_record(kept);
  ASSERT_TRUE(deferred.has_value()) << deferred.error().display();
  EXPECT_TRUE(kept.empty());
  // Copied before plain_recipes is first called here, so the recipes are asked for through the
  // copy first and through the original afterwards.
  const Revision copy = *deferred;
  const std::vector<Recipe>* recipes = copy.plain_recipes();
  ASSERT_NE(recipes, nullptr);
  // Compares addresses, not contents: the copy and the original must hand out the same vector, so
  // building it separately for each would fail here.
  EXPECT_EQ(recipes, deferred->plain_recipes());
  // The revision on the right is a temporary that lives until the comparison is done, so its
  // recipe pointer may be used within this statement but not kept.
  EXPECT_EQ(*recipes, *decode_revision(base::as_bytes(record))->plain_recipes());
  const base::Bytes written = encode_revision(copy).value();
  // Although the reader took the buffer over, encoding has to give back the original record byte
  // for byte, checked recipe included.
  EXPECT_EQ(std::string(written.begin(), written.end()), record);
}

}  // namespace
}  // namespace quorvel::values

// The remote recipe digests a rebase preparation takes from the recipes' texts
// (check_revision_recipe_texts, remote_recipe_digest_of_text) against
// remote_recipe_digest of the recipes the building reader makes: the same digests
// and transaction IDs on every record it accepts, and the same error, first fault
// first, on every record it refuses, plain and sealed.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "branch/rebase_state.h"
#include "support/byte_variants.h"
#include "values/piece_codec.h"
#include "values/recipe.h"
#include "values/recipe_records.h"
#include "values/revision.h"
#include "values/revision_recipe_texts.h"

namespace quorvel::branch {
namespace {

using values::Digest;
using values::EncryptionKeyView;
using values::ExecutionObservation;
using values::ExecutionPhase;
using values::Recipe;
using values::RecipeStatement;
using values::Revision;
using values::StatementParams;
using values::StatementPredicate;
using values::WireResult;

// Each recipe's transaction ID and digest.
using Digests = std::vector<std::pair<std::string, Digest>>;

// Both the sealing side and the opening side use this key, so a list that fails to open under it
// fails for what the list holds.
constexpr std::array<std::uint8_t, 32> kSealingKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// Only the first byte is written out; aggregate initialisation sets the other 31 to zero. The
// array therefore has the full key length, and a refusal of this key cannot come from its size.
constexpr std::array<std::uint8_t, 32> kWrongSealingKey = {9};
// The array behind this view is constexpr at namespace scope, so it is initialised before this
// object and lives until the program ends.
const EncryptionKeyView kSealingKeyView(kSealingKey);
// The tests treat this as an opaque bindings blob. It holds zero bytes, so a statement's bindings
// cannot be handled as a C string on the way into the record's text.
const base::Bytes kOneNull = {'T', 'R', 'B', '1', 'S', 0, 0, 0, 1, 'N'};

// The character is repeated 64 times to give a well-formed digest without hashing anything. It
// must be a lower-case hex digit, as the 'a', 'b', 'c' and 'e' used here are, because value()
// takes the parse for granted.
Digest repeated(char c) { return values::parse_digest_str(std::string(64, c)).value(); }

// The two result codes agree with each other: 2067 is 8 * 256 + 19, so the low byte of the
// extended code is the primary code 19.
StatementPredicate observation() {
  return StatementPredicate{StatementPredicate::Observed{
      ExecutionObservation{ExecutionPhase::Step, 19, 2067, true, false, true}}};
}
// Covers the form that observation() leaves out: the fifth field of the observation is absent
// here, where observation() gives false, and a free text reason follows it. The digest of the text
// must come out right with both forms.
StatementPredicate refusal(std::string reason) {
  return StatementPredicate{StatementPredicate::NonReplayable{
      ExecutionObservation{ExecutionPhase::Prepare, 1, 1, false, std::nullopt, true}, std::move(reason)}};
}
// Pairs with the COMMIT statement that checked_tx puts last.
StatementPredicate commit_outcome() { return StatementPredicate{StatementPredicate::PhysicalCommit{}}; }

// Takes the statements by value, so the loop may move SQL and bindings out of its own copy. A
// caller that passes a named list, such as many_statements, keeps that list intact.
Recipe plain_tx(std::string id, std::vector<std::pair<std::string, base::Bytes>> statements) {
  std::vector<RecipeStatement> list;
  for (auto& [sql, params] : statements) {
    list.push_back(RecipeStatement{std::move(sql), StatementParams(std::move(params))});
  }
  return values::new_recipe(std::move(id), std::move(list)).value();
}

// Makes a checked recipe of two statements and two outcomes in the same order: `first` belongs to
// the INSERT and commit_outcome() to the COMMIT. Replacing `first` changes the predicate without
// changing the SQL.
Recipe checked_tx(std::string id, std::optional<std::string> context, std::vector<std::string> settings,
                  StatementPredicate first = observation()) {
  Recipe recipe = values::new_checked_recipe(std::move(id),
                                             {RecipeStatement{"INSERT INTO t VALUES(?)", StatementParams(kOneNull)},
                                              RecipeStatement{"COMMIT", {}}},
                                             {std::move(first), commit_outcome()}, std::move(context))
                      .value();
  // Settings are not an argument of new_checked_recipe, so they are set on the finished recipe. An
  // empty list goes through the same call, which keeps the cases with and without settings on one
  // path.
  return values::recipe_set_settings(std::move(recipe), std::move(settings)).value();
}

// Everything except the recipes and the key is fixed, so two revisions made here differ only by
// those. Without a key the recipes stay plain in the record.
Revision revision_of(std::vector<Recipe> recipes, std::optional<EncryptionKeyView> key) {
  const values::Manifest manifest{values::chunk_digest_list(std::vector<Digest>{repeated('a')}).chunk_digests};
  return values::build_revision(repeated('e'), manifest, "client-1", values::EngineProfile::WalExclusiveV1, 3,
                                std::move(recipes), {0}, key)
      .value();
}

// Returns a string because sealed_revision searches and edits the record as text. The bytes are
// copied by iterator range, so the length does not depend on a zero byte.
std::string record_of(const Revision& revision) {
  const base::Bytes bytes = values::encode_revision(revision).value();
  return std::string(bytes.begin(), bytes.end());
}

// The building reader's answer: check_revision_recipes, then remote_recipe_digest of
// each recipe.
WireResult<Digests> built_digests(const Revision& revision, std::optional<EncryptionKeyView> key) {
  // A refusal returns from here unchanged, before a digest is taken, so expect_same_answer
  // compares the reader's own error.
  QV_ASSIGN_OR_RETURN(std::vector<Recipe> recipes, values::check_revision_recipes(revision, key));
  Digests out;
  for (const Recipe& recipe : recipes) {
    QV_ASSIGN_OR_RETURN(Digest digest, remote_recipe_digest(recipe));
    // Digests are appended in list order, which makes the vector comparison sensitive to order as
    // well as to content.
    out.emplace_back(recipe.transaction_id(), std::move(digest));
  }
  return out;
}

// The preparation's answer from the texts: the revision's transaction IDs beside the
// digests of the texts. Null texts (plain recipes already built) fail the test: every
// revision given here holds texts.
WireResult<Digests> text_digests(const Revision& revision, std::optional<EncryptionKeyView> key) {
  // The check's error is passed on as it is, as built_digests does on its side; wrapping it would
  // break the comparison of the two errors.
  QV_ASSIGN_OR_RETURN(std::shared_ptr<const values::RecipeTexts> texts,
                      values::check_revision_recipe_texts(revision, key));
  EXPECT_NE(texts, nullptr);
  // EXPECT_NE records a failure but does not leave the function, and ASSERT_NE cannot be used in a
  // function that returns a value. This return keeps the null pointer from being read below.
  if (texts == nullptr) return Digests();
  // The loop takes the ID for element i from position i of the revision's list, so both lists must
  // have one length and one order.
  EXPECT_EQ(texts->elements.size(), revision.transaction_ids().size());
  Digests out;
  for (std::size_t i = 0; i < texts->elements.size(); ++i) {
    // A span is an offset and a size within texts->bytes. The digest is taken from that slice
    // directly, with no Recipe made in between.
    const values::JsonSpan& span = texts->elements[i];
    out.emplace_back(revision.transaction_ids()[i],
                     remote_recipe_digest_of_text(base::ByteView(texts->bytes).subspan(span.offset, span.size)));
  }
  return out;
}

// Holds for accepted and refused revisions alike: both sides must accept with equal digests or
// refuse with equal errors. A test that needs a refusal has to assert it separately, since two
// successes pass here too.
void expect_same_answer(const Revision& revision, std::optional<EncryptionKeyView> key) {
  const WireResult<Digests> built = built_digests(revision, key);
  const WireResult<Digests> texts = text_digests(revision, key);
  // The message is evaluated only when the assertion fails, and then exactly one side holds an
  // error. If the building reader accepted, the error shown is that of the texts, otherwise that
  // of the building reader.
  ASSERT_EQ(built.has_value(), texts.has_value()) << (built ? texts.error().display() : built.error().display());
  if (!built) {
    // Compares the error objects and not just their display text, which serves only as the failure
    // message.
    EXPECT_EQ(texts.error(), built.error()) << built.error().display();
  } else {
    EXPECT_EQ(*texts, *built);
  }
}

// A record read as the preparation reads it (recipes kept as the record's bytes) and
// the same record read by the building reader: the same digests. The record is
// sealed under kSealingKey when `key` is given.
void expect_same_digests_of_record(const std::vector<Recipe>& recipes, std::optional<EncryptionKeyView> key) {
  // Both readers start from one encoded record, so a difference between the digests cannot come
  // from encoding or sealing twice.
  const std::string record = record_of(revision_of(recipes, key));
  base::Bytes kept(record.begin(), record.end());
  const WireResult<Revision> on_demand = values::decode_revision_keeping_record(kept);
  const WireResult<Revision> building = values::decode_revision(base::as_bytes(record));
  ASSERT_TRUE(on_demand.has_value()) << on_demand.error().display();
  ASSERT_TRUE(building.has_value()) << building.error().display();
  // Without a key has_value() is false, so plain_recipes() must not be null; with a key it must be
  // null, since the recipes are sealed.
  EXPECT_EQ(on_demand->plain_recipes() == nullptr, key.has_value());  // builds a plain one's recipes
  // The call to plain_recipes() above has built the recipes of `on_demand`, and a revision with
  // built recipes no longer gives out its texts. A second copy of the record is decoded so that
  // text_digests meets an unbuilt one.
  base::Bytes again(record.begin(), record.end());
  const Revision unbuilt = values::decode_revision_keeping_record(again).value();
  const WireResult<Digests> texts = text_digests(unbuilt, key);
  const WireResult<Digests> built = built_digests(*building, key);
  ASSERT_TRUE(texts.has_value()) << texts.error().display();
  ASSERT_TRUE(built.has_value()) << built.error().display();
  EXPECT_EQ(*texts, *built);
  // Equal answers could both be empty or short; this ties their length to the recipes that went
  // in.
  EXPECT_EQ(texts->size(), recipes.size());
}

// Each row of the table is a recipe shape whose JSON text differs in some way: absent or present
// fields, escapes, multi-byte characters, mixed kinds, or sheer size.
TEST(RemoteRecipeTextDigestTest, TextDigestsAreTheBuiltRecipesDigests) {
  std::vector<Recipe> large_list;
  // The bindings come to 3,000 * 1,500 = 4,500,000 bytes over many elements. The fill byte is i
  // cut to eight bits, so recipe 256 is filled with 0 again, but its ID and SQL still set it
  // apart.
  for (int i = 0; i < 3000; ++i) {
    large_list.push_back(plain_tx("tx-" + std::to_string(i), {{"INSERT INTO t VALUES (" + std::to_string(i) + ")",
                                                               base::Bytes(1500, static_cast<std::uint8_t>(i))}}));
  }
  std::vector<std::pair<std::string, base::Bytes>> many_statements;
  // The opposite shape to large_list: 2,000 * 3,000 = 6,000,000 bytes of bindings within a single
  // list element.
  for (int i = 0; i < 2000; ++i) {
    many_statements.emplace_back("UPDATE t SET x = " + std::to_string(i), base::Bytes(3000, 7));
  }
  const std::vector<std::pair<std::string, std::vector<Recipe>>> table = {
      {"one plain recipe", {plain_tx("tx-1", {{"INSERT INTO t VALUES (1)", kOneNull}})}},
      {"plain, empty bindings and several statements",
       {plain_tx("tx-1", {{"DELETE FROM t", {}}, {"INSERT INTO t VALUES (?)", kOneNull}, {"", {}}})}},
      {"checked, no context, no settings", {checked_tx("tx-1", std::nullopt, {})}},
      {"checked with context and settings",
       {checked_tx("tx-1", "import \"job\"", {"PRAGMA main.foreign_keys='ON'", "PRAGMA cache_size='-2000'"})}},
      {"checked with a refused statement's outcome",
       {checked_tx("tx-1", "job", {}, refusal("no such table: \"u\"\n"))}},
      {"escapes", {plain_tx("tx\n\"2\"\\", {{"SELECT '\x01\x1f\t\b\f\r' || \"a\\b\" -- /", kOneNull}})}},
      {"unicode", {plain_tx("tx-\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
                         {{"SELECT '\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xf0\x9f\x98\x80\xef\xbf\xbf'", kOneNull}})}},
      {"plain and checked mixed",
       {plain_tx("a", {{"INSERT INTO t VALUES (1)", kOneNull}}),
        checked_tx("b", std::nullopt, {"PRAGMA cache_size='-2000'"}), plain_tx("c", {{"DELETE FROM t", {}}})}},
      {"3,000 recipes, above the parallel threshold", large_list},
      {"one transaction of 2,000 statements", {plain_tx("big", many_statements)}},
  };
  for (const auto& [name, recipes] : table) {
    SCOPED_TRACE(name);
    expect_same_digests_of_record(recipes, std::nullopt);
    // The same recipes again, now sealed, so the texts come from an opened list and not from the
    // record's own bytes.
    expect_same_digests_of_record(recipes, kSealingKeyView);
  }
}

// A sealed revision whose opened list is `list`, carrying `ids`, of wire format
// `format` (decode_revision keeps the format it reads).
Revision sealed_revision(const std::string& list, std::vector<std::string> ids, int format) {
  // seal_recipes takes the list as bytes, so a malformed list can be sealed like a good one. Its
  // fault shows only when a reader opens the list, which is what the callers compare.
  values::RevisionContent content{
      .parent = repeated('e'),
      .manifest_digest = repeated('b'),
      .root = repeated('c'),
      .client_id = "client-1",
      .engine_profile = values::EngineProfile::WalExclusiveV1,
      .encryption_key_id = values::encryption_key_identity(kSealingKeyView),
      .seq = 3,
      .transaction_ids = std::move(ids),
      .recipes = values::SealedRecipes{values::seal_recipes(kSealingKeyView, base::as_bytes(list)).value()},
      .hot_pieces = {},
  };
  std::string record = record_of(values::new_revision(std::move(content)).value());
  // The member is found by its exact text. If it were not there, find would give npos and replace
  // would throw std::out_of_range, so the record cannot pass on unedited.
  const std::string two = "\"format\":2";
  record.replace(record.find(two), two.size(), "\"format\":" + std::to_string(format));
  return values::decode_revision(base::as_bytes(record)).value();
}

// Seals many altered forms of one list and compares both readers on each, then varies the IDs and
// the wire format around the unaltered list.
TEST(RemoteRecipeTextDigestTest, SealedListsKeepTheBuildingVerdictOnEveryChangeAndCut) {
  // The recipes bring escaped quotes, a backslash, a newline, a context, a setting, a refusal
  // reason and empty bindings into the text, so a changed byte can land in each of these.
  const std::vector<Recipe> recipes = {plain_tx("tx-1", {{"INSERT INTO t VALUES (\"a\\b\")", kOneNull}}),
                                       checked_tx("tx\n2", std::nullopt, {}),
                                       checked_tx("tx-3", "job", {"PRAGMA cache_size='-2000'"}, refusal("no")),
                                       plain_tx("tx-4", {{"DELETE FROM t", {}}})};
  const base::Bytes list_bytes = values::encode_recipe_list(recipes).value();
  const std::string list(list_bytes.begin(), list_bytes.end());
  const std::vector<std::string> ids = {"tx-1", "tx\n2", "tx-3", "tx-4"};
  // Holds JSON punctuation, digits, letters, a control character that JSON strings must escape,
  // and 0xC3, which begins a two-byte UTF-8 sequence and is invalid without its second byte.
  const std::string alphabet = "\"\\,:[]{}-0129abcfnrstuxACTV=+/\x01\xc3";
  std::size_t inputs = 0;
  // Runs up to and including list.size(), so the position just after the last byte is varied too.
  // The stride thins out the positions.
  for (std::size_t at = 0; at <= list.size(); at += quorvel::test::kVariedPositionStride) {
    for (const std::string& input : quorvel::test::one_byte_variants(list, at, alphabet)) {
      SCOPED_TRACE(input);
      // The IDs stay those of the unaltered list. A change inside a transaction ID may therefore
      // leave good JSON that no longer matches the revision.
      expect_same_answer(sealed_revision(input, ids, 3), kSealingKeyView);
      ++inputs;
    }
  }
  // Guards against a loop that compares almost nothing. The bound shrinks with the stride: at a
  // stride of 4 there must be more than 2,500 inputs.
  EXPECT_GT(inputs, 10000u / quorvel::test::kVariedPositionStride);
  // What the revision adds to the list's own checks, in order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {list, {"tx-1", "tx\n2", "tx-3"}},                  // not aligned
      {list, {"tx-1", "tx\n2", "tx-4", "tx-3"}},          // not aligned
      {"[]", {}},                                         // empty and aligned
      {"{}", {}},                                         // not an array
      {"[" + list.substr(1, list.find(",{") - 1) + "," + list.substr(1), ids},  // a repeated ID
  };
  // In the last row the text from after the opening bracket up to the first ",{" is the first
  // recipe. Putting it before the rest turns [A,B,C,D] into [A,A,B,C,D].
  for (const auto& [text, case_ids] : cases) {
    SCOPED_TRACE(text);
    expect_same_answer(sealed_revision(text, case_ids, 3), kSealingKeyView);
  }
  // Format 2 refuses checked recipes, after every check of the list.
  expect_same_answer(sealed_revision(list, ids, 2), kSealingKeyView);
  // recipes[0] is plain, so this list meets format 2 without a checked recipe and shows the other
  // side of the rule above.
  const base::Bytes plain_list = values::encode_recipe_list(std::vector<Recipe>{recipes[0]}).value();
  expect_same_answer(sealed_revision(std::string(plain_list.begin(), plain_list.end()), {"tx-1"}, 2), kSealingKeyView);
}

// Covers the three mismatches of key and revision: sealed without a key, sealed with another key,
// and plain with a key.
TEST(RemoteRecipeTextDigestTest, KeysAreCheckedFirstAsTheBuildingReaderChecksThem) {
  const std::vector<Recipe> recipes = {plain_tx("tx-1", {{"INSERT INTO t VALUES (1)", kOneNull}})};
  const Revision sealed = revision_of(recipes, kSealingKeyView);
  std::string record = record_of(revision_of(recipes, std::nullopt));
  base::Bytes kept(record.begin(), record.end());
  // This revision still holds its texts unbuilt, so the text reader has something to return and
  // must refuse because of the key all the same.
  const Revision plain_kept = values::decode_revision_keeping_record(kept).value();
  for (const auto& [revision, key] : std::vector<std::pair<const Revision*, std::optional<EncryptionKeyView>>>{
           {&sealed, std::nullopt}, {&sealed, EncryptionKeyView(kWrongSealingKey)}, {&plain_kept, kSealingKeyView}}) {
    const auto built = built_digests(*revision, key);
    const auto texts = values::check_revision_recipe_texts(*revision, key);
    // Both refusals are asserted outright, because expect_same_answer would also pass if both
    // readers accepted the wrong key.
    ASSERT_FALSE(built.has_value());
    ASSERT_FALSE(texts.has_value());
    EXPECT_EQ(texts.error(), built.error()) << built.error().display();
  }
  // A sealed list opened with a key of the right identity but other bytes cannot be
  // told from a corrupt one: the same error either way.
  const Revision corrupt = sealed_revision("[", {}, 3);
  // The list is a lone opening bracket sealed under the right key, so both readers must give the
  // same error for it.
  expect_same_answer(corrupt, kSealingKeyView);
}

// Follows the texts through the change of state in a revision: available while the recipes are
// unbuilt, gone from the revision afterwards, yet still readable by a holder.
TEST(RemoteRecipeTextDigestTest, KeptTextsOutliveTheBuildAndBuiltRecipesHaveNone) {
  const std::vector<Recipe> recipes = {plain_tx("tx-1", {{"INSERT INTO t VALUES (1)", kOneNull}}),
                                       checked_tx("tx-2", "job", {})};
  const std::string record = record_of(revision_of(recipes, std::nullopt));
  base::Bytes kept(record.begin(), record.end());
  const Revision revision = values::decode_revision_keeping_record(kept).value();
  // Taken before plain_recipes() is called, since the revision stops giving the texts out after
  // that. The shared pointer keeps them alive.
  const std::shared_ptr<const values::RecipeTexts> texts = revision.kept_recipe_texts();
  ASSERT_NE(texts, nullptr);
  ASSERT_NE(revision.plain_recipes(), nullptr);  // builds them
  EXPECT_EQ(revision.kept_recipe_texts(), nullptr);
  // value() shows that this is a success holding null, not an error: a revision with built recipes
  // is valid but has no texts to offer.
  EXPECT_EQ(values::check_revision_recipe_texts(revision, std::nullopt).value(), nullptr);
  ASSERT_EQ(texts->elements.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const values::JsonSpan& span = texts->elements[i];
    // Compares the old texts with the recipes built from them, element by element, so the build
    // must have left the held bytes and spans unchanged.
    EXPECT_EQ(remote_recipe_digest_of_text(base::ByteView(texts->bytes).subspan(span.offset, span.size)),
              remote_recipe_digest((*revision.plain_recipes())[i]).value());
  }
  // Read by the building reader: no texts.
  EXPECT_EQ(values::decode_revision(base::as_bytes(record))->kept_recipe_texts(), nullptr);
}

}  // namespace
}  // namespace quorvel::branch

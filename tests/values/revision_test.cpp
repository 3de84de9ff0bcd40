/*
 * Pins the exact bytes, digests, refusal messages and checking order of revision records. A small
 * fixture of three pieces and two recipes is built through build_revision, written with
 * encode_revision and compared with literal records; decode_revision then reads those literals
 * back. Fault cases edit the same literals as JSON and expect one particular message. Recipes in
 * sealed records stay opaque until check_revision_recipes opens them with a key, and
 * verify_revision_objects ties a revision to its manifest and chunks. The literals and the fixture
 * builders describe the same data, so a change to one must be carried into the other.
 */
#include "values/revision.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "values/bucket_records.h"
#include "values/canonical_json.h"
#include "values/recipe_records.h"
#include "support/wire_matchers.h"
#include "values_test_support.h"

namespace quorvel::values {
namespace {

using quorvel::testing::FailsWithWire;
using quorvel::testing::WireOk;
using values_test::digest;
using values_test::invalid;
using values_test::repeated;

// Fixtures computed outside this code base from the record layouts: three piece
// digests "a"*64, "b"*64, "c"*64 form one chunk, the manifest lists that chunk, and
// the revision carries two recipes (tx-1 with the empty positional bindings
// "TRB1" "S" 00000000, tx-2 with no bindings).
constexpr std::string_view kChunkDigest =
    "7ba77ecd4814f9ec5909150371113a2048dedf7904101c72deef0e9ef1963321";
// This value is embedded in both literal records below, so a change to the manifest layout also
// changes those records and their digests.
constexpr std::string_view kManifestDigest =
    "35ac63310bc42551f6f2fbaf5778254ab7fcd4aac83252d0e13c488bdfb8c898";
// The root is the digest of the list of chunk digests, here a list holding just kChunkDigest. It
// is separate from the manifest digest, although both depend on the same list.
constexpr std::string_view kRoot =
    "19fbd3bf7e37db05060cba3b0e16bb57ddfe3f4f8ae681ee5a82a7975f75da35";
// An empty list still has a digest, and it serves as the root of a revision whose manifest has no
// chunks.
constexpr std::string_view kEmptyListDigest =
    "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// Keys stand in sorted order with no spaces, as the canonical writer leaves them. The nine binding
// bytes of tx-1 fill twelve base64 characters without padding, and the missing bindings of tx-2
// become an empty string, not null. Plain recipes go with a null encryption_key_id.
constexpr std::string_view kPlainRevision =
    R"j({"client_id":"client-1","encryption_key_id":null,"engine_profile":"wal-exclusive-v1",)j"
    R"j("format":2,"hot_pieces":[0,2],)j"
    R"j("manifest_digest":"35ac63310bc42551f6f2fbaf5778254ab7fcd4aac83252d0e13c488bdfb8c898",)j"
    R"j("parent":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",)j"
    R"j("recipes":[{"statements":[{"params":"VFJCMVMAAAAA","sql":"INSERT INTO t VALUES (1)"}],)j"
    R"j("transaction_id":"tx-1"},{"statements":[{"params":"","sql":"DELETE FROM t"}],)j"
    R"j("transaction_id":"tx-2"}],)j"
    R"j("root":"19fbd3bf7e37db05060cba3b0e16bb57ddfe3f4f8ae681ee5a82a7975f75da35",)j"
    R"j("seq":7,"transaction_ids":["tx-1","tx-2"]})j";
// Taken over the exact text above, so a change to a single character of the record must come with
// a new value here.
constexpr std::string_view kPlainRevisionDigest =
    "5dd9b73a84a83fbab2c50b6bc18d77a52f1b8bade5a311a977c0f8bc957760af";

// The same recipes sealed under the key 00 01 02 ... 1f (nonce = first 12 bytes of
// HMAC-SHA256(key, digest text of the recipe list), AES-256-GCM, no associated data).
constexpr std::string_view kSealedRevision =
    R"j({"client_id":"client-1",)j"
    R"j("encryption_key_id":"2e0292d2ef382776ea71435baeb0ed37440b470d6d7e09ca9514024635862b88",)j"
    R"j("engine_profile":"rollback-v1","format":2,"hot_pieces":[],)j"
    R"j("manifest_digest":"35ac63310bc42551f6f2fbaf5778254ab7fcd4aac83252d0e13c488bdfb8c898",)j"
    R"j("parent":null,"recipes_sealed":"Q9a45GokEjYC03ihU+66Bd/t1CqHQhDXRxufXzNWwplJqHeeDm5BVcL/)j"
    R"j(h02qFubqgerhdFIZb6qk0btvekAZQ5g/DzquAC5xvubKY3Rb888qbLpKQE7lxc7YvhV3kmlI2E7zDn8LWJu2SYey)j"
    R"j(lIWv1/484L5k6l64fuNsA9zztGyvNv7JT2QYVEtQ4ZMGuMi+eT6bERd6WxO7OfKJ4YTFwF3azmQWNMbIPTeqhMwV)j"
    R"j(seX/Fig4whpHUkA/eKr0kBe7bUHn2K7Pdj1MaLlerr4=",)j"
    R"j("root":"19fbd3bf7e37db05060cba3b0e16bb57ddfe3f4f8ae681ee5a82a7975f75da35",)j"
    R"j("seq":0,"transaction_ids":["tx-1","tx-2"]})j";
// A fixed digest for a sealed record is possible because the nonce is derived from the key and the
// recipe list. A random nonce would give different bytes on each build.
constexpr std::string_view kSealedRevisionDigest =
    "4fbcc99bf4b2386565fe0fd58f31a5eee45a2f1cad00639c67e52ca169ccd225";

// HMAC-SHA256 of the identity label under the keys 00..1f and ff..ff.
constexpr std::string_view kKeyIdentity =
    "2e0292d2ef382776ea71435baeb0ed37440b470d6d7e09ca9514024635862b88";
constexpr std::string_view kOtherKeyIdentity =
    "9ba0043b314c7ffb5c3739632df1e2ad44c1770f7f3250fdf93b26a308c7e732";

// By default byte i holds the value i, giving 00 to 1f; with other set, the 32 bytes are ff. The
// identities and the sealed record above were computed for exactly these keys.
std::array<std::uint8_t, 32> key_bytes(bool other = false) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = other ? 0xff : static_cast<std::uint8_t>(i);
  return key;
}

const std::array<std::uint8_t, 32> kKey = key_bytes();
const std::array<std::uint8_t, 32> kOtherKey = key_bytes(true);

// Makes a recipe with one statement and dereferences it unchecked, so the ID must not be empty.
// Empty params are fine and stand for no bindings.
Recipe plain_recipe(std::string id, std::string sql, base::Bytes params) {
  return *new_recipe(std::move(id), {RecipeStatement{std::move(sql), std::move(params)}});
}

// One statement needs exactly one outcome, and the last outcome must be the commit, so this is the
// smallest checked recipe. A single one of these in a list raises the revision's format from 2 to
// 3.
Recipe checked_recipe(std::string id) {
  return *new_checked_recipe(std::move(id), {RecipeStatement{"UPDATE t SET x = 1", {}}},
                             {StatementPredicate{StatementPredicate::PhysicalCommit{}}},
                             std::nullopt);
}

// The order, SQL and binding bytes must match the text of kPlainRevision and the content sealed in
// kSealedRevision. Changing them here breaks the byte comparisons and the sealed round trip.
std::vector<Recipe> fixture_recipes() {
  return {plain_recipe("tx-1", "INSERT INTO t VALUES (1)",
                       base::Bytes{'T', 'R', 'B', '1', 'S', 0, 0, 0, 0}),
          plain_recipe("tx-2", "DELETE FROM t", {})};
}

// The manifest holds chunk digests, not piece digests. Three pieces are far below the 256 that
// fill a chunk, so it has a single entry.
Manifest fixture_manifest() {
  return Manifest{
      chunk_digest_list(std::vector<Digest>{repeated('a'), repeated('b'), repeated('c')})
          .chunk_digests};
}

// Chunks are stored under their own digest, which is how the verifier finds them from a manifest
// entry. The cut is the same as in fixture_manifest, so the two fit together.
ChunkMap fixture_chunks() {
  ChunkMap chunks;
  ChunkedPieces pieces =
      chunk_digest_list(std::vector<Digest>{repeated('a'), repeated('b'), repeated('c')});
  for (std::size_t i = 0; i < pieces.chunks.size(); ++i) {
    chunks.emplace(pieces.chunk_digests[i], pieces.chunks[i]);
  }
  return chunks;
}

WireResult<Revision> decode(std::string_view text) { return decode_revision(base::as_bytes(text)); }

// The canonical bytes of a JSON object after `edit` changed it.
template <class Edit>
std::string edited(std::string_view record, Edit edit) {
  // The record has to parse and be an object: a failed EXPECT does not stop the function, and the
  // lines below dereference the result.
  auto value = canonical_json_parse(record);
  EXPECT_TRUE(value.has_value());
  edit(*value->as_object());
  // Writing the edited tree canonically matters because the reader refuses text in another form.
  // Without it a case would stop at a JSON error and not reach the fault it is about.
  return std::string(base::as_text(canonical_json_to_vec(*value)));
}

// Lets the fault cases state array contents as JSON text, including items of the wrong type. The
// text must be a canonical array, since the result is dereferenced after a check that does not
// stop the function.
WireValue::Array parse_array(std::string_view text) {
  auto value = canonical_json_parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return *value->as_array();
}

// The defaults match kPlainRevision: parent of 'e's, seq 7 and hot pieces 0 and 2. Passing a key
// seals the recipes instead, but the result is not kSealedRevision, which has another profile, no
// parent, seq 0 and no hot pieces.
WireResult<Revision> build_fixture(std::optional<EncryptionKeyView> key,
                                   std::vector<Recipe> recipes = fixture_recipes()) {
  return build_revision(repeated('e'), fixture_manifest(), "client-1",
                        EngineProfile::WalExclusiveV1, 7, std::move(recipes), {0, 2}, key);
}

// ---------------------------------------------------------------------------
// Derivations

TEST(RevisionDerivationTest, DigestOfDigestList) {
  EXPECT_EQ(digest_of_digest_list({}).text(), kEmptyListDigest);
  const std::vector<Digest> two = {repeated('1'), repeated('2')};
  EXPECT_EQ(digest_of_digest_list(two).text(),
            "055373d2d5916d7245990454c54ab62817bf787538ca4475c73a310b556aabef");
  // Repeats the way the fixture's root comes about, starting from the literal chunk digest. If the
  // list encoding changes, this line fails apart from the building code and so narrows the search.
  EXPECT_EQ(digest_of_digest_list(std::vector<Digest>{digest(kChunkDigest)}).text(), kRoot);
}

TEST(RevisionDerivationTest, ChunkDigestListCutsRunsOf256) {
  // Writes i as 64 hex digits padded with zeros, giving a distinct valid digest for each index;
  // the 65th character is the terminator. Distinct values are needed so that a swapped or repeated
  // piece shows up in the joined list below.
  auto piece = [](std::size_t i) {
    char text[65];
    std::snprintf(text, sizeof text, "%064zx", i);
    return digest(text);
  };
  struct Case {
    std::size_t pieces;
    std::vector<std::size_t> sizes;
  };
  // The sizes sit on the edges of the cut: 256 pieces fill one chunk, 257 leave a second chunk of
  // 1, and 512 give two full chunks with no empty one after them. No pieces give no chunks at all,
  // not one empty chunk.
  const Case cases[] = {{0, {}}, {1, {1}}, {256, {256}}, {257, {256, 1}}, {512, {256, 256}}};
  for (const Case& c : cases) {
    std::vector<Digest> digests;
    for (std::size_t i = 0; i < c.pieces; ++i) digests.push_back(piece(i));
    const ChunkedPieces chunked = chunk_digest_list(digests);
    ASSERT_EQ(chunked.chunks.size(), c.sizes.size()) << c.pieces;
    ASSERT_EQ(chunked.chunk_digests.size(), c.sizes.size());
    std::vector<Digest> joined;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(chunked.chunks[i].piece_digests().size(), c.sizes[i]);
      // The chunk's name must be the digest of its encoded bytes, because readers hash a stored
      // chunk again and compare the result with the manifest entry.
      EXPECT_EQ(chunked.chunk_digests[i], digest_of_bytes(encode_chunk(chunked.chunks[i])));
      joined.insert(joined.end(), chunked.chunks[i].piece_digests().begin(),
                    chunked.chunks[i].piece_digests().end());
    }
    // Joining the chunks must give back the input exactly, which rules out a piece lost, doubled
    // or moved at a chunk border. The size checks alone would miss that.
    EXPECT_EQ(joined, digests);
    // The comparisons above use encode_chunk on both sides and would follow a change in its
    // layout. These literal digests do not, so they pin the layout for a full chunk and for a
    // chunk of one.
    if (c.pieces == 257) {
      EXPECT_EQ(chunked.chunk_digests[0].text(),
                "0445f74d945b310863f36c4fd0fa4ae6b8888e35d3f535d5078d9f1aba2a9f58");
      EXPECT_EQ(chunked.chunk_digests[1].text(),
                "028921722396c1a37e92794114dac4e3c1d381d457f6fe0b1bb5f40f6dc73c03");
    }
  }
  // Ties the fixture builders to the literals. When many tests fail at once, this pair shows
  // whether the manifest derivation is the cause.
  EXPECT_EQ(fixture_manifest().chunk_digests, std::vector<Digest>{digest(kChunkDigest)});
  EXPECT_EQ(manifest_content_digest(fixture_manifest()).text(), kManifestDigest);
}

TEST(RevisionDerivationTest, EncryptionKeyIdentityIsHmacOfTheLabel) {
  // The first identity is also the encryption_key_id in the sealed literal, so a change here would
  // make existing sealed records disagree with their own key.
  EXPECT_EQ(encryption_key_identity(kKey).text(), kKeyIdentity);
  EXPECT_EQ(encryption_key_identity(kOtherKey).text(), kOtherKeyIdentity);
}

// ---------------------------------------------------------------------------
// Building, writing and reading

TEST(RevisionRecordTest, PlainRevisionHasExactBytesAndRoundTrips) {
  auto revision = build_fixture(std::nullopt);
  ASSERT_THAT(revision, WireOk());
  // Neither fixture recipe is checked, so the builder settles on format 2. The transaction IDs
  // below were not passed in either: the builder takes them from the recipes, in order.
  EXPECT_EQ(revision->format(), 2);
  EXPECT_EQ(revision->transaction_ids(), (std::vector<std::string>{"tx-1", "tx-2"}));
  EXPECT_EQ(revision->manifest_digest().text(), kManifestDigest);
  EXPECT_EQ(revision->root().text(), kRoot);
  EXPECT_FALSE(revision->encryption_key_id().has_value());
  auto bytes = encode_revision(*revision);
  ASSERT_THAT(bytes, WireOk());
  EXPECT_EQ(base::as_text(*bytes), kPlainRevision);
  EXPECT_EQ(digest_of_bytes(*bytes).text(), kPlainRevisionDigest);

  auto decoded = decode(kPlainRevision);
  ASSERT_THAT(decoded, WireOk());
  EXPECT_EQ(*decoded, *revision);
  // Encoding the decoded value must give back the same bytes. Since a revision is named by the
  // digest of its bytes, a field that changed form on reading would give it another name.
  EXPECT_EQ(*encode_revision(*decoded), *bytes);
}

// A revision whose recipes take megabytes (the size at which the record is written
// and read on several threads) is the record of its value tree, reads back equal,
// and reports the first faulty recipe, not the first one a thread finished.
TEST(RevisionRecordTest, LargeRecipeListsKeepTheTreeBytesAndTheFirstFault) {
  std::vector<Recipe> recipes;
  // 400 recipes of 10 statements with 4096 binding bytes come to 16,384,000 bytes. In base64 the
  // 4096 bytes take 5464 characters, so the record grows to about 21.9 million and passes the 16
  // MiB asserted below; the raw bytes alone would not.
  for (std::size_t i = 0; i < 400; ++i) {
    std::vector<RecipeStatement> statements;
    for (std::size_t s = 0; s < 10; ++s) {
      base::Bytes params(4096, static_cast<std::uint8_t>(i + s));
      // The SQL contains a double quote, which JSON must escape, so the fast writer's escaping is
      // compared with the generic writer's too. The fill byte varies with i and s, so bindings
      // swapped between neighbours would be noticed.
      statements.push_back(RecipeStatement{"INSERT INTO t VALUES (?1, '\"" + std::to_string(s) + "')", params});
    }
    recipes.push_back(*new_recipe("tx-" + std::to_string(i), std::move(statements)));
  }
  // A checked recipe at the very end makes the revision format 3 and gives the second half of the
  // test a late place to plant a fault.
  recipes.push_back(checked_recipe("tx-checked"));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(Revision revision, build_fixture(std::nullopt, recipes));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, encode_revision(revision));
  ASSERT_GT(bytes.size(), std::size_t{16} << 20);

  // The value tree of the same record, written by the generic writer.
  WireValue::Array recipe_items, ids, hot;
  // Recipes and IDs are collected in one pass because the two lists must run in the same order.
  // The tree is built by hand from here on, independent of encode_revision.
  for (const Recipe& recipe : recipes) {
    recipe_items.push_back(encode_recipe(recipe));
    ids.push_back(WireValue(recipe.transaction_id()));
  }
  hot.push_back(WireValue(0));
  hot.push_back(WireValue(2));
  WireValue::Object tree;
  tree.emplace("client_id", WireValue("client-1"));
  tree.emplace("encryption_key_id", WireValue());
  tree.emplace("engine_profile", WireValue("wal-exclusive-v1"));
  // Must be 3 because of the checked recipe at the end of the list. With plain recipes alone the
  // builder would have chosen 2.
  tree.emplace("format", WireValue(3));
  tree.emplace("hot_pieces", WireValue(std::move(hot)));
  tree.emplace("manifest_digest", WireValue(std::string(kManifestDigest)));
  tree.emplace("parent", WireValue(std::string(64, 'e')));
  tree.emplace("recipes", WireValue(std::move(recipe_items)));
  tree.emplace("root", WireValue(std::string(kRoot)));
  tree.emplace("seq", WireValue(7));
  tree.emplace("transaction_ids", WireValue(std::move(ids)));
  // The record written in parallel must equal the tree byte for byte, as splitting the work
  // between threads must not show in the output or its digest.
  EXPECT_EQ(bytes, canonical_json_to_vec(WireValue(std::move(tree))));

  QV_ASSERT_WIRE_OK_AND_ASSIGN(Revision decoded, decode_revision(bytes));
  EXPECT_EQ(decoded, revision);

  // A statement of recipe 7 without its "sql", and a checked recipe at the end with
  // a bad format: recipe 7's fault is the one reported.
  std::string text(bytes.begin(), bytes.end());
  // The revision itself has format 3, so the first "format":2 in the text belongs to the checked
  // recipe at the end. The replacement has the same ten characters in length and keeps the text
  // canonical, so just the recipe's version is at fault.
  const std::size_t late = text.find("\"format\":2");
  ASSERT_NE(late, std::string::npos);
  text.replace(late, 10, "\"format\":4");
  EXPECT_THAT(decode(text), FailsWithWire(invalid("unsupported checked recipe version")));
  // A recipe's statements are written before its transaction_id, so searching backwards from the
  // ID of tx-7 finds the last "sql" key of that same recipe. The closing quote in the search text
  // keeps tx-70 from matching. The late fault is still in the text, and "sqm" sorts into the same
  // place, so the record stays canonical and has exactly two faults.
  const std::size_t early = text.rfind("\"sql\":", text.find("\"transaction_id\":\"tx-7\""));
  text.replace(early, 6, "\"sqm\":");
  EXPECT_THAT(decode(text), FailsWithWire(invalid("statement has an invalid object shape")));
}

// The digest taken while the record is written (on the hashing thread for a large
// recipe list) is the SHA-256 of exactly the bytes encode_revision writes: plain and
// sealed records, small and large recipe lists.
TEST(RevisionRecordTest, TheDigestTakenWhileWritingIsTheRecordsDigest) {
  std::vector<Recipe> large;
  // 300 recipes of 8 statements with 4000 bytes give 9.6 million raw bytes, about 12.8 million in
  // base64. That clears the 8 MiB check at the end of the test.
  for (std::size_t i = 0; i < 300; ++i) {
    std::vector<RecipeStatement> statements;
    for (std::size_t s = 0; s < 8; ++s) {
      statements.push_back(
          RecipeStatement{"INSERT INTO t VALUES (?1)", base::Bytes(4000, static_cast<std::uint8_t>(i * 7 + s))});
    }
    large.push_back(*new_recipe("tx-" + std::to_string(i), std::move(statements)));
  }
  struct Case {
    std::string label;
    WireResult<Revision> revision;
    std::string expected_digest;  // empty: only against digest_of_bytes
  };
  std::vector<Case> cases;
  cases.push_back({"small plain", build_fixture(std::nullopt), std::string(kPlainRevisionDigest)});
  cases.push_back({"small sealed",
                   build_revision(std::nullopt, fixture_manifest(), "client-1", EngineProfile::RollbackV1, 0,
                                  fixture_recipes(), {}, kKey),
                   std::string(kSealedRevisionDigest)});
  // The large record has no literal digest; it is compared with a separate hash of the bytes
  // instead. The two small rows are also held to fixed values.
  cases.push_back({"large plain", build_fixture(std::nullopt, large), ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_THAT(c.revision, WireOk());
    QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, encode_revision(*c.revision));
    QV_ASSERT_WIRE_OK_AND_ASSIGN(EncodedRevision encoded, encode_revision_with_digest(*c.revision));
    EXPECT_TRUE(encoded.bytes == bytes);
    // Hashes the finished bytes in one go, independent of the digest taken during writing. A block
    // skipped, doubled or hashed out of order while writing would make the two differ.
    EXPECT_EQ(encoded.digest, digest_of_bytes(bytes));
    if (!c.expected_digest.empty()) {
      EXPECT_EQ(encoded.digest.text(), c.expected_digest);
    }
    // Guards the size of the test data: if someone shrinks the list, the case would quietly stop
    // covering large records. The label is what selects the row, so renaming it turns this check
    // off.
    if (c.label == "large plain") {
      EXPECT_GT(bytes.size(), std::size_t{8} << 20);
    }
  }
}

TEST(RevisionRecordTest, SealedRevisionHasExactBytesAndRoundTrips) {
  // These arguments must match the sealed literal: no parent, the rollback profile, seq 0 and no
  // hot pieces. The key is the one whose identity the record names.
  auto revision = build_revision(std::nullopt, fixture_manifest(), "client-1",
                                 EngineProfile::RollbackV1, 0, fixture_recipes(), {}, kKey);
  ASSERT_THAT(revision, WireOk());
  ASSERT_TRUE(revision->has_sealed_recipes());
  EXPECT_EQ(revision->encryption_key_id()->text(), kKeyIdentity);
  auto bytes = encode_revision(*revision);
  ASSERT_THAT(bytes, WireOk());
  EXPECT_EQ(base::as_text(*bytes), kSealedRevision);
  EXPECT_EQ(digest_of_bytes(*bytes).text(), kSealedRevisionDigest);

  // Sealing is deterministic: the same recipes and key give the same bytes.
  auto again = build_revision(std::nullopt, fixture_manifest(), "client-1",
                              EngineProfile::RollbackV1, 0, fixture_recipes(), {}, kKey);
  ASSERT_THAT(again, WireOk());
  EXPECT_EQ(*encode_revision(*again), *bytes);

  // Reading takes no key, so the decoded revision still holds sealed bytes and is compared in that
  // state. The recipes come out just in the next step, where the key is given.
  auto decoded = decode(kSealedRevision);
  ASSERT_THAT(decoded, WireOk());
  EXPECT_EQ(*decoded, *revision);
  auto recipes = check_revision_recipes(*decoded, EncryptionKeyView(kKey));
  ASSERT_THAT(recipes, WireOk());
  EXPECT_EQ(*recipes, fixture_recipes());
}

TEST(RevisionRecordTest, CheckedRecipesMakeFormat3PlainOrSealed) {
  // One checked recipe next to a plain one is enough for format 3. The mix also shows that the
  // choice does not depend on the last recipe, since the checked one comes first here.
  std::vector<Recipe> recipes = {checked_recipe("tx-1"), plain_recipe("tx-2", "SELECT 1", {})};
  auto plain = build_fixture(std::nullopt, recipes);
  ASSERT_THAT(plain, WireOk());
  EXPECT_EQ(plain->format(), 3);
  // The builder still sees the recipes before sealing them, so it can pick format 3. A reader of
  // the sealed record has to rely on the number written there.
  auto sealed = build_fixture(EncryptionKeyView(kKey), recipes);
  ASSERT_THAT(sealed, WireOk());
  EXPECT_EQ(sealed->format(), 3);
  // Both forms run through the same round trip, because the reader takes a different path for a
  // recipe array than for a sealed string.
  for (const Revision* revision : {&*plain, &*sealed}) {
    auto decoded = decode_revision(*encode_revision(*revision));
    ASSERT_THAT(decoded, WireOk());
    EXPECT_EQ(*decoded, *revision);
  }
  auto opened = check_revision_recipes(*sealed, EncryptionKeyView(kKey));
  ASSERT_THAT(opened, WireOk());
  EXPECT_EQ(*opened, recipes);
}

TEST(RevisionRecordTest, Format3WithoutCheckedRecipesKeepsItsFormat) {
  // The stored format is kept, not worked out again from the recipes. Lowering it to 2 would be
  // valid in itself, but the record would then encode to other bytes and no longer match its
  // digest.
  const std::string text = edited(kPlainRevision, [](WireValue::Object& o) { o["format"] = 3; });
  auto decoded = decode(text);
  ASSERT_THAT(decoded, WireOk());
  EXPECT_EQ(decoded->format(), 3);
  EXPECT_EQ(base::as_text(*encode_revision(*decoded)), text);
  const std::string sealed = edited(kSealedRevision, [](WireValue::Object& o) { o["format"] = 3; });
  // Format 3 is accepted here although the sealed recipes are all plain, as the reader cannot look
  // inside without a key.
  auto decoded_sealed = decode(sealed);
  ASSERT_THAT(decoded_sealed, WireOk());
  EXPECT_EQ(decoded_sealed->format(), 3);
}

TEST(RevisionRecordTest, EmptyRecipesAndLargestSeq) {
  // Goes straight to new_revision, which takes the content as it is. The transaction IDs are left
  // out and stay empty, which lines up with the empty recipe list.
  auto revision = new_revision(RevisionContent{
      .parent = std::nullopt,
      .manifest_digest = repeated('1'),
      .root = repeated('2'),
      .client_id = "c",
      .seq = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
      .recipes = std::vector<Recipe>{},
      .hot_pieces = {0, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
  });
  ASSERT_THAT(revision, WireOk());
  EXPECT_EQ(revision->format(), 2);
  auto decoded = decode_revision(*encode_revision(*revision));
  ASSERT_THAT(decoded, WireOk());
  EXPECT_EQ(*decoded, *revision);
}

TEST(RevisionRecordTest, BuildRefusesRepeatedTransactionIds) {
  // The SQL differs, so the two recipes are not equal; it is the shared ID alone that makes them
  // invalid.
  std::vector<Recipe> twice = {plain_recipe("tx-1", "A", {}), plain_recipe("tx-1", "B", {})};
  EXPECT_THAT(build_fixture(std::nullopt, twice),
              FailsWithWire(invalid("revision transaction IDs must be non-empty and unique")));
  // With a key the repeated ID is reported under another message, so the sealed path answers
  // before new_revision does its own check. Moving that check would change the error callers see.
  EXPECT_THAT(build_fixture(EncryptionKeyView(kKey), twice),
              FailsWithWire(invalid("transaction IDs must be unique")));
}

TEST(RevisionRecordTest, NewRevisionRefusesInCheckingOrder) {
  const auto max_wire = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Returns valid content, and each row edits its own copy. Whatever error a row produces
  // therefore comes from its edit.
  auto base = [] {
    return RevisionContent{.parent = std::nullopt,
                           .manifest_digest = repeated('1'),
                           .root = repeated('2'),
                           .client_id = "client-1",
                           .seq = 1,
                           .transaction_ids = {"tx-1", "tx-2"},
                           .recipes = fixture_recipes(),
                           .hot_pieces = {1, 4}};
  };
  struct Case {
    std::string name;
    RevisionContent content;
    std::string message;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, auto edit, std::string message) {
    RevisionContent content = base();
    edit(content);
    cases.push_back({std::move(name), std::move(content), std::move(message)});
  };
  add(
      "empty client",
      [](RevisionContent& c) {
        // The seq is out of range as well, yet the client error must be the one reported. Several
        // rows below plant a second, later fault in the same way to pin the order.
        c.client_id.clear();
        c.seq = ~0ull;
      },
      "revision client_id must be a non-empty string");
  add(
      "seq 2^63",
      [&](RevisionContent& c) {
        // This is 2^63, one above the largest value accepted in the test before. The empty
        // transaction ID is the later fault that must stay hidden.
        c.seq = max_wire + 1;
        c.transaction_ids = {""};
      },
      "revision seq exceeds the signed 64-bit wire range");
  add(
      "empty id",
      [](RevisionContent& c) {
        c.transaction_ids = {"tx-1", ""};
        c.hot_pieces = {2, 1};
      },
      "revision transaction IDs must be non-empty and unique");
  add(
      "repeated id",
      [](RevisionContent& c) {
        c.transaction_ids = {"tx-1", "tx-1"};
      },
      "revision transaction IDs must be non-empty and unique");
  add(
      "hot repeated",
      [](RevisionContent& c) {
        c.hot_pieces = {3, 3};
      },
      "hot piece indexes must be sorted and unique");
  add(
      "hot descending",
      [&](RevisionContent& c) {
        // A key ID beside plain recipes is a fault too, but sorting is checked first.
        c.hot_pieces = {5, 2};
        c.encryption_key_id = repeated('d');
      },
      "hot piece indexes must be sorted and unique");
  add(
      "hot 2^63",
      [&](RevisionContent& c) {
        // An index beyond the signed range gives the sorting message, although 1 and 2^63 are in
        // order. Range and order share one error, so the text alone does not tell which rule was
        // broken.
        c.hot_pieces = {1, max_wire + 1};
      },
      "hot piece indexes must be sorted and unique");
  add(
      "sealed without key",
      [](RevisionContent& c) {
        c.recipes = SealedRecipes{{1, 2, 3}};
      },
      "sealed recipes require an encryption key ID");
  add(
      "plain with key", [](RevisionContent& c) { c.encryption_key_id = repeated('f'); },
      "plaintext recipes and transaction IDs are not aligned");
  add(
      "plain reordered",
      [](RevisionContent& c) {
        // The IDs are the right set in the wrong order. They must match the recipes position by
        // position, so comparing them as sets would not be enough.
        c.transaction_ids = {"tx-2", "tx-1"};
      },
      "plaintext recipes and transaction IDs are not aligned");
  add(
      "plain missing id", [](RevisionContent& c) { c.transaction_ids = {"tx-1"}; },
      "plaintext recipes and transaction IDs are not aligned");
  for (Case& c : cases) {
    EXPECT_THAT(new_revision(std::move(c.content)), FailsWithWire(invalid(c.message))) << c.name;
  }
  // The counterpart to the refusals: three arbitrary bytes pass as sealed recipes once a key ID is
  // present. new_revision does not open them, so bad content comes to light when
  // check_revision_recipes is given the key. The format stays 2, since nothing tells it that
  // checked recipes are inside.
  auto sealed = base();
  sealed.recipes = SealedRecipes{{1, 2, 3}};
  sealed.encryption_key_id = repeated('f');
  auto ok = new_revision(std::move(sealed));
  ASSERT_THAT(ok, WireOk());
  EXPECT_EQ(ok->format(), 2);
}

// The rows follow the order in which the reader works: JSON form, recipe representation, object
// shape, format, profile, IDs, hot pieces, key ID, recipes, parent, manifest digest, root, client
// and seq. Many rows spoil the next field as well, so the expected message proves that the earlier
// one is read first.
TEST(RevisionRecordTest, ReaderRefusesEachFaultInCheckingOrder) {
  using Object = WireValue::Object;
  const std::string plain(kPlainRevision);
  const std::string sealed(kSealedRevision);
  // Has the right length and valid hex digits, so lowercase is the one rule it breaks.
  const std::string upper(64, 'A');
  struct Case {
    std::string name;
    std::string text;
    WireError error;
  };
  auto edit = [](const std::string& record, auto change) { return edited(record, change); };
  const std::vector<Case> cases = {
      {"not json", "", WireError::invalid_json("unexpected end of input")},
      {"not canonical", std::string(" ") + plain, WireError::invalid_json("unexpected value")},
      {"array", "[]", invalid("revision must be an object")},
      {"both",
       edit(plain,
            [](Object& o) {
              // Having both representations is reported before the bad format and before the extra
              // key, because the reader must know which of the two shapes to expect.
              o["recipes_sealed"] = "";
              o["format"] = 9;
            }),
       invalid("revision must carry exactly one recipe representation")},
      {"neither",
       edit(plain,
            [](Object& o) {
              o.erase("recipes");
              o["format"] = 9;
            }),
       invalid("revision must carry exactly one recipe representation")},
      {"empty object", "{}", invalid("revision must carry exactly one recipe representation")},
      {"extra key",
       edit(plain,
            [](Object& o) {
              // Format 9 would be refused on its own, but an unknown key is found first. Unknown
              // keys are not ignored, so adding a field to the record needs a change in the reader
              // too.
              o["x"] = 1;
              o["format"] = 9;
            }),
       invalid("revision has an invalid object shape")},
      {"missing seq", edit(plain, [](Object& o) { o.erase("seq"); }),
       invalid("revision has an invalid object shape")},
      {"format 4",
       edit(plain,
            [](Object& o) {
              // Format 4 must stop the reading before the profile is looked at, as the meaning of
              // the other fields depends on the format.
              o["format"] = 4;
              o["engine_profile"] = 1;
            }),
       invalid("unsupported revision format")},
      {"format text", edit(plain, [](Object& o) { o["format"] = "3"; }),
       invalid("unsupported revision format")},
      {"format 1", edit(sealed, [](Object& o) { o["format"] = 1; }),
       invalid("unsupported revision format")},
      {"profile number",
       edit(plain,
            [](Object& o) {
              o["engine_profile"] = 1;
              o["transaction_ids"] = 1;
            }),
       invalid("engine profile must be a string")},
      {"profile unknown", edit(plain, [](Object& o) { o["engine_profile"] = "WAL-EXCLUSIVE-V1"; }),
       invalid("revision engine profile is invalid")},
      {"ids object",
       edit(plain,
            [](Object& o) {
              o["transaction_ids"] = Object{};
              o["hot_pieces"] = 1;
            }),
       invalid("transaction_ids must be an array")},
      {"id number",
       edit(plain, [](Object& o) { o["transaction_ids"] = parse_array(R"(["tx-1",2])"); }),
       invalid("transaction_id must be a string")},
      {"id empty", edit(plain, [](Object& o) { o["transaction_ids"] = parse_array(R"([""])"); }),
       invalid("transaction_id must be a non-empty string")},
      {"hot text",
       edit(plain,
            [](Object& o) {
              // Hot pieces are read before the key ID here, but whether they are sorted is checked
              // much later, by new_revision. Type and sign are faults of reading; order is a fault
              // of the whole value.
              o["hot_pieces"] = "0";
              o["encryption_key_id"] = 1;
            }),
       invalid("hot_pieces must be an array")},
      {"hot negative", edit(plain, [](Object& o) { o["hot_pieces"] = parse_array("[0,-1]"); }),
       invalid("hot piece must be a non-negative integer")},
      {"hot text item", edit(plain, [](Object& o) { o["hot_pieces"] = parse_array(R"(["1"])"); }),
       invalid("hot piece must be a non-negative integer")},
      {"key id number",
       edit(plain,
            [](Object& o) {
              o["encryption_key_id"] = 5;
              o["recipes"] = 1;
            }),
       invalid("encryption key ID must be a string")},
      {"key id upper", edit(plain, [&](Object& o) { o["encryption_key_id"] = upper; }),
       invalid("encryption key ID is not a lowercase SHA-256 digest")},
      {"recipes object",
       edit(plain,
            [](Object& o) {
              // Recipes are read before the parent, although "parent" comes first in the text. The
              // order is the reader's own and not that of the sorted keys.
              o["recipes"] = Object{};
              o["parent"] = 1;
            }),
       invalid("recipes must be an array")},
      {"recipe number", edit(plain, [](Object& o) { o["recipes"] = parse_array("[1]"); }),
       invalid("recipe must be an object")},
      {"recipe empty statements",
       edit(plain,
            [](Object& o) {
              o["recipes"] = parse_array(R"([{"statements":[],"transaction_id":"tx-1"}])");
            }),
       invalid("recipe statements cannot be empty")},
      {"sealed number",
       edit(sealed,
            [](Object& o) {
              // The two rows after this one cover base64 that a lenient decoder would take. "QQ"
              // lacks its padding, and "QR==" sets bits that its single byte does not use.
              // Accepting them would give several texts for the same sealed bytes, and so several
              // digests for the same content.
              o["recipes_sealed"] = 1;
              o["parent"] = 1;
            }),
       invalid("recipes_sealed must be a string")},
      {"sealed unpadded", edit(sealed, [](Object& o) { o["recipes_sealed"] = "QQ"; }),
       invalid("recipes_sealed is not canonical base64")},
      {"sealed trailing bits", edit(sealed, [](Object& o) { o["recipes_sealed"] = "QR=="; }),
       invalid("recipes_sealed is not canonical base64")},
      {"parent number",
       edit(plain,
            [](Object& o) {
              o["parent"] = 1;
              o["manifest_digest"] = 1;
            }),
       invalid("parent revision must be a string")},
      {"parent short", edit(plain, [](Object& o) { o["parent"] = std::string(63, 'e'); }),
       invalid("parent revision is not a lowercase SHA-256 digest")},
      {"manifest null",
       edit(plain,
            [](Object& o) {
              o["manifest_digest"] = nullptr;
              o["root"] = 1;
            }),
       invalid("manifest digest must be a string")},
      {"manifest upper", edit(plain, [&](Object& o) { o["manifest_digest"] = upper; }),
       invalid("manifest digest is not a lowercase SHA-256 digest")},
      {"root null",
       edit(plain,
            [](Object& o) {
              o["root"] = nullptr;
              o["client_id"] = 1;
            }),
       invalid("revision root must be a string")},
      {"root text", edit(plain, [](Object& o) { o["root"] = "root"; }),
       invalid("revision root is not a lowercase SHA-256 digest")},
      {"client number",
       edit(plain,
            [](Object& o) {
              o["client_id"] = 1;
              o["seq"] = -1;
            }),
       invalid("client_id must be a string")},
      {"client empty", edit(plain, [](Object& o) { o["client_id"] = ""; }),
       invalid("client_id must be a non-empty string")},
      {"seq negative",
       edit(plain,
            [](Object& o) {
              // The repeated hot piece is an earlier field in reading order, but its fault is
              // found after the last field has been read. The seq error therefore comes first.
              o["seq"] = -1;
              o["hot_pieces"] = parse_array("[3,3]");
            }),
       invalid("revision seq must be a non-negative integer")},
      {"seq text", edit(plain, [](Object& o) { o["seq"] = "7"; }),
       invalid("revision seq must be a non-negative integer")},
      // The checks of new_revision come after every field has been read.
      {"ids repeated",
       edit(plain, [](Object& o) { o["transaction_ids"] = parse_array(R"(["tx-1","tx-1"])"); }),
       invalid("revision transaction IDs must be non-empty and unique")},
      {"hot repeated", edit(plain, [](Object& o) { o["hot_pieces"] = parse_array("[3,3]"); }),
       invalid("hot piece indexes must be sorted and unique")},
      {"hot descending", edit(plain, [](Object& o) { o["hot_pieces"] = parse_array("[5,2]"); }),
       invalid("hot piece indexes must be sorted and unique")},
      {"sealed key id null", edit(sealed, [](Object& o) { o["encryption_key_id"] = nullptr; }),
       invalid("sealed recipes require an encryption key ID")},
      {"plain with key id",
       edit(plain, [&](Object& o) { o["encryption_key_id"] = std::string(kKeyIdentity); }),
       invalid("plaintext recipes and transaction IDs are not aligned")},
      {"plain ids reordered",
       edit(plain, [](Object& o) { o["transaction_ids"] = parse_array(R"(["tx-2","tx-1"])"); }),
       invalid("plaintext recipes and transaction IDs are not aligned")},
  };
  for (const Case& c : cases) EXPECT_THAT(decode(c.text), FailsWithWire(c.error)) << c.name;
}

TEST(RevisionRecordTest, Format2WithPlainCheckedRecipeIsRefusedOnReading) {
  // The builder picks format 3 for this list, so a record that breaks the rule can be had just by
  // lowering the number in the text. Plain recipes are visible to the reader, which refuses them
  // at once; sealed ones pass until they are opened.
  auto revision = build_fixture(std::nullopt, {checked_recipe("tx-1")});
  ASSERT_THAT(revision, WireOk());
  const std::string text(base::as_text(*encode_revision(*revision)));
  const std::string format2 = edited(text, [](WireValue::Object& o) { o["format"] = 2; });
  EXPECT_THAT(decode(format2), FailsWithWire(invalid("checked recipes require revision format 3")));
}

// ---------------------------------------------------------------------------
// Keys and recipes

TEST(RevisionKeyTest, KeyIdentityChecks) {
  auto plain = decode(kPlainRevision);
  auto sealed = decode(kSealedRevision);
  ASSERT_THAT(plain, WireOk());
  ASSERT_THAT(sealed, WireOk());
  const EncryptionKeyView key(kKey);
  const EncryptionKeyView other(kOtherKey);
  EXPECT_THAT(check_revision_key_identity(*plain, std::nullopt), WireOk());
  // Configuring a key for a plain revision is an error and not ignored. The reverse case below, a
  // sealed revision without a key, gets its own error, so a caller can tell a missing key from a
  // wrong one.
  EXPECT_THAT(check_revision_key_identity(*plain, key),
              FailsWithWire(WireError::wrong_key_or_corrupt(
                  "configured encryption key disagrees with plaintext revision")));
  EXPECT_THAT(check_revision_key_identity(*sealed, key), WireOk());
  EXPECT_THAT(check_revision_key_identity(*sealed, std::nullopt),
              FailsWithWire(WireError::key_required()));
  EXPECT_THAT(
      check_revision_key_identity(*sealed, other),
      FailsWithWire(WireError::wrong_key_or_corrupt("revision encryption key identity disagrees")));

  // Opening runs the same identity check first. A wrong key is therefore reported as a disagreeing
  // identity, not as the failed authentication that decrypting with it would give.
  EXPECT_THAT(check_revision_recipes(*sealed, std::nullopt),
              FailsWithWire(WireError::key_required()));
  EXPECT_THAT(
      check_revision_recipes(*sealed, other),
      FailsWithWire(WireError::wrong_key_or_corrupt("revision encryption key identity disagrees")));
  EXPECT_THAT(check_revision_recipes(*plain, key),
              FailsWithWire(WireError::wrong_key_or_corrupt(
                  "configured encryption key disagrees with plaintext revision")));
  auto recipes = check_revision_recipes(*plain, std::nullopt);
  ASSERT_THAT(recipes, WireOk());
  EXPECT_EQ(*recipes, fixture_recipes());
}

TEST(RevisionKeyTest, OpenedRecipesMustMatchTheRevision) {
  const EncryptionKeyView key(kKey);
  // Sealed recipes are opaque to the reader, so disagreements surface on opening.
  const std::string reordered = edited(kSealedRevision, [](WireValue::Object& o) {
    // The IDs stand in plain text beside the sealed recipes, so they can be reordered without
    // touching the ciphertext. The same edit on a plain record is refused while reading.
    o["transaction_ids"] = parse_array(R"(["tx-2","tx-1"])");
  });
  auto revision = decode(reordered);
  ASSERT_THAT(revision, WireOk());
  EXPECT_THAT(check_revision_recipes(*revision, key),
              FailsWithWire(invalid("transaction IDs are not aligned with recipes")));

  // Repeats the format 2 case with sealed recipes: decoding accepts the lowered number, and the
  // rule is applied once the checked recipe has been opened.
  auto checked = build_fixture(key, {checked_recipe("tx-1")});
  ASSERT_THAT(checked, WireOk());
  const std::string format2 = edited(std::string(base::as_text(*encode_revision(*checked))),
                                     [](WireValue::Object& o) { o["format"] = 2; });
  auto checked2 = decode(format2);
  ASSERT_THAT(checked2, WireOk());
  EXPECT_EQ(checked2->format(), 2);
  EXPECT_THAT(check_revision_recipes(*checked2, key),
              FailsWithWire(invalid("checked recipes require revision format 3")));

  // Tampered ciphertext and truncated sealed bytes fail inside the open.
  const std::string tampered = edited(kSealedRevision, [](WireValue::Object& o) {
    std::string& text = *o["recipes_sealed"].as_string();
    // Swaps in 'A', or 'B' if an 'A' was there already, so the character does change. Length and
    // alphabet stay valid, which lets the record decode; AES-GCM authentication is then what
    // refuses it.
    text[20] = text[20] == 'A' ? 'B' : 'A';
  });
  auto tampered_revision = decode(tampered);
  ASSERT_THAT(tampered_revision, WireOk());
  EXPECT_THAT(check_revision_recipes(*tampered_revision, key),
              FailsWithWire(WireError::wrong_key_or_corrupt("authentication failed")));
  // "AAAA" is canonical base64 for three bytes, so the reader has no objection. The lack of length
  // is found before decryption is tried, which is why the message differs from the tampered case.
  const std::string short_sealed =
      edited(kSealedRevision, [](WireValue::Object& o) { o["recipes_sealed"] = "AAAA"; });
  auto short_revision = decode(short_sealed);
  ASSERT_THAT(short_revision, WireOk());
  EXPECT_THAT(check_revision_recipes(*short_revision, key),
              FailsWithWire(WireError::wrong_key_or_corrupt("ciphertext is truncated")));
}

// ---------------------------------------------------------------------------
// Verification against manifest and chunks

TEST(RevisionVerifyTest, ReturnsThePieceDigestsOfTheImage) {
  auto revision = build_fixture(std::nullopt);
  ASSERT_THAT(revision, WireOk());
  // On success the caller gets the piece digests themselves, in database order, so it need not
  // walk the manifest a second time.
  auto pieces = verify_revision_objects(*revision, fixture_manifest(), fixture_chunks());
  ASSERT_THAT(pieces, WireOk());
  EXPECT_EQ(*pieces, (std::vector<Digest>{repeated('a'), repeated('b'), repeated('c')}));
}

TEST(RevisionVerifyTest, EmptyManifestVerifiesWithoutHotPieces) {
  auto revision = build_revision(std::nullopt, Manifest{}, "c", EngineProfile::RollbackV1, 0, {},
                                 {}, std::nullopt);
  ASSERT_THAT(revision, WireOk());
  // With no chunks the root is the digest of the empty list. An empty database is thus a valid
  // image and needs no special case in the verifier.
  EXPECT_EQ(revision->root().text(), kEmptyListDigest);
  auto pieces = verify_revision_objects(*revision, Manifest{}, ChunkMap{});
  ASSERT_THAT(pieces, WireOk());
  EXPECT_TRUE(pieces->empty());
}

TEST(RevisionVerifyTest, RefusesInCheckingOrder) {
  const Manifest manifest = fixture_manifest();
  const ChunkMap chunks = fixture_chunks();
  // Builds a revision whose manifest digest and root fit the manifest it is given. The hot pieces
  // are not compared with the number of pieces at this stage, so rows below can pass an index that
  // is too high and still get a revision.
  auto make = [&](const Manifest& m, std::vector<std::uint64_t> hot) {
    return *build_revision(std::nullopt, m, "c", EngineProfile::RollbackV1, 0, {}, std::move(hot),
                           std::nullopt);
  };
  const Revision good = make(manifest, {0, 2});

  // A revision naming another manifest digest (same root).
  auto other_manifest = new_revision(RevisionContent{.parent = std::nullopt,
                                                     .manifest_digest = repeated('9'),
                                                     .root = good.root(),
                                                     .client_id = "c",
                                                     .recipes = std::vector<Recipe>{}});
  ASSERT_THAT(other_manifest, WireOk());
  // The revision was made from content alone, with no manifest to compare against, so the wrong
  // digest is first noticed here. The root does match, which leaves the manifest digest as the
  // sole fault.
  EXPECT_THAT(verify_revision_objects(*other_manifest, manifest, chunks),
              FailsWithWire(invalid("content-addressed object digest disagrees with its name")));

  // Right manifest digest, wrong root.
  auto other_root = new_revision(RevisionContent{.parent = std::nullopt,
                                                 .manifest_digest = good.manifest_digest(),
                                                 .root = repeated('9'),
                                                 .client_id = "c",
                                                 .recipes = std::vector<Recipe>{}});
  ASSERT_THAT(other_root, WireOk());
  EXPECT_THAT(verify_revision_objects(*other_root, manifest, chunks),
              FailsWithWire(invalid("revision root disagrees with its manifest")));

  // The manifest checks pass for this revision, so the search for chunks is reached. The message
  // ends with the digest of the missing chunk, which tells the caller what to fetch.
  EXPECT_THAT(verify_revision_objects(good, manifest, ChunkMap{}),
              FailsWithWire(invalid("manifest chunk is missing: " + std::string(kChunkDigest))));

  // A chunk stored under a name that is not its digest.
  ChunkMap misnamed;
  // A valid chunk with one piece is stored under the name of the fixture's three-piece chunk. The
  // lookup succeeds, so just hashing the chunk again can reveal the mix-up; without that, the
  // wrong pieces would be returned.
  misnamed.emplace(digest(kChunkDigest), *new_chunk({repeated('a')}));
  EXPECT_THAT(verify_revision_objects(good, manifest, misnamed),
              FailsWithWire(invalid("content-addressed object digest disagrees with its name")));
  // Resolving chunks without a revision makes the same check, so callers that skip
  // verify_revision_objects are told of the mismatch as well.
  EXPECT_THAT(resolve_manifest_chunks(manifest, misnamed),
              FailsWithWire(invalid("content-addressed object digest disagrees with its name")));

  // A hot piece index equal to the number of pieces.
  EXPECT_THAT(verify_revision_objects(make(manifest, {0, 3}), manifest, chunks),
              FailsWithWire(invalid("revision hot piece index is outside the database")));
  // With no pieces even index 0 is outside. This catches a check written as index > count - 1,
  // where the unsigned subtraction would wrap around and let it pass.
  EXPECT_THAT(verify_revision_objects(make(Manifest{}, {0}), Manifest{}, ChunkMap{}),
              FailsWithWire(invalid("revision hot piece index is outside the database")));
}

TEST(RevisionVerifyTest, ResolvesChunksInManifestOrder) {
  const std::vector<Digest> first = {repeated('1'), repeated('2')};
  const std::vector<Digest> second = {repeated('3')};
  const Chunk a = *new_chunk(first);
  const Chunk b = *new_chunk(second);
  ChunkMap chunks;
  chunks.emplace(chunk_content_digest(a), a);
  chunks.emplace(chunk_content_digest(b), b);
  // The manifest names b, a and b again, so the result must be 3, 1, 2, 3. It follows the manifest
  // and not the order of the map, and a chunk named twice gives its pieces twice. The two-piece
  // chunk in the middle also shows that resolving does not demand 256 pieces before the last
  // chunk.
  const Manifest manifest{
      {chunk_content_digest(b), chunk_content_digest(a), chunk_content_digest(b)}};
  auto pieces = resolve_manifest_chunks(manifest, chunks);
  ASSERT_THAT(pieces, WireOk());
  EXPECT_EQ(*pieces,
            (std::vector<Digest>{repeated('3'), repeated('1'), repeated('2'), repeated('3')}));
}

}  // namespace
}  // namespace quorvel::values

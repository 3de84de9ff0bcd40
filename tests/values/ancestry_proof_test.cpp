/*
 * Checks ancestry proofs from the root hash up to the range query built on them. A row of revision
 * digests is hashed to one root, the constructor joins that root with the revisions and an
 * optional predecessor, and the encoder and decoder carry the proof to JSON bytes and back. Fixed
 * root values pin the first step, and later tests reuse them as the stored root. Revisions are
 * named by single characters, so "12" means the digests 11..1 and 22..2, in that order. Refusals
 * are compared by exact error, which also fixes the order of the checks.
 */
#include "values/ancestry_proof.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "values/crypto.h"
#include "support/wire_matchers.h"
#include "values_test_support.h"

namespace quorvel::values {
namespace {

using quorvel::testing::FailsWithWire;
using values_test::invalid;
using values_test::repeated;

// Roots of the revisions "1"*64, "2"*64, ... computed outside this code base from
// the leaf, node and frontier arrays with the three domain labels.
constexpr std::string_view kRoot1 =
    "9e0c8a5fc56845e6219bb3a5bbd33d120af32975b801b2d5e3d602aecca5fd0f";
constexpr std::string_view kRoot2 =
    "2014dbec6071962e837f495e0bd296f2abd6e0992f13f5959ecb0dc9fcd10f54";
constexpr std::string_view kRoot3 =
    "1b66294ec94d366220400959e2753616c62196927ee7edc871adb5068382bde1";
constexpr std::string_view kRoot4 =
    "8a121f2b8add4c74edd6b07cc7d292e91dca4e79de3f8a7883d8a1eb170b15f9";
constexpr std::string_view kRoot7 =
    "65b76aba140afc08da435b17f2f87ea9362d4d1d09ca9a820ccd467b9c421de0";

std::string hex64(char c) { return std::string(64, c); }

// Gives one digest per character: "121" yields three digests of which the first and last are
// equal, and "" yields an empty list, so the same shorthand also serves the refused inputs.
std::vector<Digest> digests(std::string_view chars) {
  std::vector<Digest> out;
  for (char c : chars) out.push_back(repeated(c));
  return out;
}

std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A proof record from raw JSON texts of its fields, keys in canonical order.
std::string record(std::string_view format, std::string_view predecessor,
                   std::string_view revisions, std::string_view root) {
  // The texts are pasted in without quoting or checking, so callers add their own quotes and can
  // place wrongly typed values such as 7 or [null] in a field.
  return "{\"format\":" + std::string(format) + ",\"predecessor\":" + std::string(predecessor) +
         ",\"revisions\":" + std::string(revisions) + ",\"root\":" + std::string(root) + "}";
}

std::string list(std::string_view chars) {
  std::string out = "[";
  for (char c : chars) {
    // The size is 1 while only "[" has been written, so just the first element goes without a
    // comma: "12" gives ["11..1","22..2"].
    if (out.size() > 1) out += ",";
    out += json_string(hex64(c));
  }
  return out + "]";
}

WireResult<AncestryProof> decode_proof(std::string_view text) {
  return decode_ancestry_proof(base::as_bytes(text));
}

TEST(AncestryRootTest, FollowsTheAccumulatorShapes) {
  struct Case {
    std::string_view revisions;
    std::string_view root;
  };
  // The counts 1, 2 and 4 are powers of two while 3 and 7 are not, so lists that pair up evenly
  // and lists that leave a remainder are both covered.
  const Case cases[] = {
      {"1", kRoot1}, {"12", kRoot2}, {"123", kRoot3}, {"1234", kRoot4}, {"1234567", kRoot7}};
  for (const Case& c : cases) {
    const auto root = compute_ancestry_root(digests(c.revisions));
    ASSERT_TRUE(root.has_value()) << c.revisions;
    EXPECT_EQ(root->text(), c.root) << c.revisions;
  }
}

TEST(AncestryRootTest, ShapeForOneRevisionIsFrontierOverOneLeaf) {
  // H(["<frontier>",1,[H(["<leaf>","11..1"])]]) written out byte for byte.
  const std::string leaf_text =
      "[\"" + std::string(kAncestryLeafLabel) + "\"," + json_string(hex64('1')) + "]";
  // The leaf hash enters the outer array as quoted hex text, not as raw bytes, so it is turned
  // into a digest first to get at that text.
  const Digest leaf = digest_from_raw(sha256(base::as_bytes(leaf_text)));
  const std::string root_text =
      "[\"" + std::string(kAncestryFrontierLabel) + "\",1,[" + json_string(leaf.text()) + "]]";
  // The previous test ties compute_ancestry_root to the same constant, so the two together pin the
  // bytes that stand behind the root of a single revision.
  EXPECT_EQ(digest_from_raw(sha256(base::as_bytes(root_text))).text(), kRoot1);
}

// Hashing an empty list has a message of its own, different from the one new_ancestry_proof gives
// for the same list.
TEST(AncestryRootTest, EmptyListIsRefused) {
  EXPECT_THAT(compute_ancestry_root({}), FailsWithWire(invalid("ancestry proof cannot be empty")));
}

TEST(AncestryRootTest, LabelsAreDistinct) {
  EXPECT_NE(kAncestryLeafLabel, kAncestryNodeLabel);
  // A prefix test is stricter than inequality: equal labels would fail it, and so would a frontier
  // label that merely extends the leaf label.
  EXPECT_FALSE(kAncestryFrontierLabel.starts_with(kAncestryLeafLabel));
}

TEST(AncestryProofTest, EncodesCanonicalBytesAndReadsThemBack) {
  // No root is passed in; the constructor derives it from the revisions, so the expected value is
  // that of the list "12" whatever the predecessor is.
  auto proof = new_ancestry_proof(repeated('f'), digests("12"));
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(proof->root().text(), kRoot2);
  const base::Bytes bytes = encode_ancestry_proof(*proof);
  const std::string expected =
      record("2", json_string(hex64('f')), list("12"), json_string(kRoot2));
  EXPECT_EQ(base::as_text(bytes), expected);
  // A change made alike in record() and in the encoder would pass the text comparison; the fixed
  // digest of the whole record still catches it.
  EXPECT_EQ(digest_of_bytes(bytes).text(),
            "3f695ba0c67a70572445d85866c1c740c9230996169747cc8c92a69aefe69976");
  auto decoded = decode_ancestry_proof(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, *proof);
  // Decoding and encoding again must reproduce the bytes, so a digest taken over a record still
  // holds after it is read and rewritten.
  EXPECT_EQ(encode_ancestry_proof(*decoded), bytes);
}

// A proof without a predecessor keeps the key and writes null, and null reads back as an empty
// optional.
TEST(AncestryProofTest, WithoutPredecessorWritesNull) {
  auto proof = new_ancestry_proof(std::nullopt, digests("1"));
  ASSERT_TRUE(proof.has_value());
  const base::Bytes bytes = encode_ancestry_proof(*proof);
  EXPECT_EQ(base::as_text(bytes), record("2", "null", list("1"), json_string(kRoot1)));
  auto decoded = decode_ancestry_proof(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->predecessor().has_value());
  EXPECT_EQ(*decoded, *proof);
}

// In "121" the equal revisions are not neighbours, so comparing adjacent entries would not find
// them. The predecessors 2 and 3 match the second and third revision of "123", so checking the
// first revision alone would not do either.
TEST(AncestryProofTest, ConstructorRefusesInOrder) {
  struct Case {
    std::optional<Digest> predecessor;
    std::string_view revisions;
    std::string_view message;
  };
  const Case cases[] = {
      {std::nullopt, "", "ancestry proof revisions must be non-empty and unique"},
      {std::nullopt, "121", "ancestry proof revisions must be non-empty and unique"},
      // A duplicate is reported before a predecessor that repeats a revision.
      {repeated('1'), "11", "ancestry proof revisions must be non-empty and unique"},
      {repeated('2'), "123", "ancestry predecessor repeats a proof revision"},
      {repeated('3'), "123", "ancestry predecessor repeats a proof revision"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(new_ancestry_proof(c.predecessor, digests(c.revisions)),
                FailsWithWire(invalid(std::string(c.message))))
        << c.revisions;
  }
}

// Several rows hold more than one fault and expect the error of the earliest check: with
// predecessor 1, revisions 7 and root 7, only the predecessor is reported. Reordering the
// decoder's checks changes these errors.
TEST(AncestryProofTest, ReaderRefusesEachFaultInCheckingOrder) {
  const std::string pred = json_string(hex64('f'));
  const std::string good_list = list("12");
  // This root belongs to the list "12". Beside "21" or "123" it is well formed but does not match,
  // so those rows reach the last check; "21" also shows that the order of revisions enters the
  // root.
  const std::string root = json_string(kRoot2);
  // These are 64 valid hex digits, so only the lowercase rule can refuse them.
  const std::string upper = json_string(std::string(64, 'A'));
  struct Case {
    std::string text;
    WireError error;
  };
  // The space in {"format": 2} already fails in the JSON reader, before any field is looked at. A
  // record with no format gets the shape error, not a format error. An empty list passes the
  // element checks, so a bad root is reported first, and the non-empty rule applies only once the
  // root has been read.
  const Case cases[] = {
      {"", WireError::invalid_json("unexpected end of input")},
      {"{\"format\": 2}", WireError::invalid_json("unexpected value")},
      {"[]", invalid("ancestry proof must be an object")},
      {"\"proof\"", invalid("ancestry proof must be an object")},
      // The format is checked before the shape.
      {"{\"format\":3,\"x\":1}", WireError::unsupported_format(3)},
      {record("3", pred, good_list, root), WireError::unsupported_format(3)},
      {record("-1", pred, good_list, root), WireError::unsupported_format(-1)},
      {record("\"2\"", pred, good_list, root), invalid("wire format version must be an integer")},
      {record("null", pred, good_list, root), invalid("wire format version must be an integer")},
      {"{\"predecessor\":null,\"revisions\":" + good_list + ",\"root\":" + root + "}",
       invalid("ancestry proof has an invalid object shape")},
      {"{\"format\":2,\"predecessor\":null,\"revisions\":" + good_list + "}",
       invalid("ancestry proof has an invalid object shape")},
      {"{\"format\":2,\"predecessor\":null,\"revisions\":" + good_list + ",\"root\":" + root +
           ",\"x\":1}",
       invalid("ancestry proof has an invalid object shape")},
      {"{}", invalid("ancestry proof has an invalid object shape")},
      // Field by field: predecessor, revisions, elements, root.
      {record("2", "1", "7", "7"), invalid("ancestry predecessor must be a string")},
      {record("2", upper, "7", "7"),
       invalid("ancestry predecessor is not a lowercase SHA-256 digest")},
      {record("2", json_string(hex64('f').substr(1)), good_list, root),
       invalid("ancestry predecessor is not a lowercase SHA-256 digest")},
      {record("2", pred, "{}", "7"), invalid("ancestry revisions must be an array")},
      {record("2", pred, "[null]", "7"), invalid("ancestry revision must be a string")},
      {record("2", pred, "[" + json_string(hex64('1')) + ",\"x\"]", "7"),
       invalid("ancestry revision is not a lowercase SHA-256 digest")},
      {record("2", pred, "[]", "7"), invalid("ancestry root must be a string")},
      {record("2", pred, "[]", upper), invalid("ancestry root is not a lowercase SHA-256 digest")},
      // Then the list's rules, then the stored root.
      {record("2", pred, "[]", root),
       invalid("ancestry proof revisions must be non-empty and unique")},
      {record("2", pred, list("11"), root),
       invalid("ancestry proof revisions must be non-empty and unique")},
      {record("2", json_string(hex64('2')), list("123"), root),
       invalid("ancestry predecessor repeats a proof revision")},
      {record("2", pred, list("21"), root), invalid("ancestry proof root is inconsistent")},
      {record("2", pred, good_list, json_string(kRoot1)),
       invalid("ancestry proof root is inconsistent")},
      {record("2", pred, list("123"), root), invalid("ancestry proof root is inconsistent")},
  };
  for (const Case& c : cases) EXPECT_THAT(decode_proof(c.text), FailsWithWire(c.error)) << c.text;
}

// The arguments are the proof, a head and an optional floor; the result runs from the floor to the
// head with both included, or is empty when the proof cannot show that whole run.
TEST(AncestryProofTest, IntervalFromFloor) {
  const Digest a = repeated('a'), b = repeated('b'), c = repeated('c'), d = repeated('d');
  // The two proofs differ only in their predecessor: with none, the list starts the history, while
  // a predecessor says that something came before a.
  auto rooted = new_ancestry_proof(std::nullopt, {a, b, c});
  auto cut = new_ancestry_proof(repeated('0'), {a, b, c});
  ASSERT_TRUE(rooted.has_value());
  ASSERT_TRUE(cut.has_value());
  using Interval = std::optional<std::vector<Digest>>;
  EXPECT_EQ(ancestry_interval_from_floor(*rooted, c, b), Interval({b, c}));
  EXPECT_EQ(ancestry_interval_from_floor(*rooted, c, a), Interval({a, b, c}));
  EXPECT_EQ(ancestry_interval_from_floor(*rooted, c, c), Interval({c}));
  EXPECT_EQ(ancestry_interval_from_floor(*rooted, c, d), std::nullopt);
  // The head must be the last revision of the proof. Here b is in the list and a comes before it,
  // yet there is no result.
  EXPECT_EQ(ancestry_interval_from_floor(*rooted, b, a), std::nullopt);
  EXPECT_EQ(ancestry_interval_from_floor(*rooted, b, std::nullopt), std::nullopt);
  // No floor asks for the history back to its start, which a proof without a predecessor holds in
  // full.
  EXPECT_EQ(ancestry_interval_from_floor(*rooted, c, std::nullopt), Interval({a, b, c}));
  // The same question to the cut proof gives nothing, not the partial run a, b, c, because the
  // history goes on before a.
  EXPECT_EQ(ancestry_interval_from_floor(*cut, c, std::nullopt), std::nullopt);
  EXPECT_EQ(ancestry_interval_from_floor(*cut, c, b), Interval({b, c}));
  // The predecessor is not part of the proof, so it is no floor the proof reaches.
  EXPECT_EQ(ancestry_interval_from_floor(*cut, c, repeated('0')), std::nullopt);
}

}  // namespace
}  // namespace quorvel::values

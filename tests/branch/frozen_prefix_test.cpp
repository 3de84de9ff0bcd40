/*
 * Checks how a selection of local commits becomes a frozen prefix, and how its record is written,
 * read and compared with the outbox. Building cuts the page digests into chunks of up to 256,
 * digests the list of chunk digests into a manifest root, and digests an identity object naming
 * that root into the identifier. Encoding refuses a prefix whose identifier no longer follows from
 * its other fields. Decoding checks a record by itself, while the marker check rebuilds the prefix
 * from a selection and requires the record to agree with it.
 */
#include "branch/frozen_prefix.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "branch_record_test_support.h"
#include "values/revision.h"

namespace quorvel::branch {
namespace {

using testing::digest_of;
using testing::hex64;
using testing::make_commit;
using testing::RefusedWith;
using testing::text_of;
using testing::txn;
using testing::view;
using values::AfterImage;
using values::Digest;
using values::LocalCommit;

// Parses the full constants below, which digest_of cannot make because it repeats one character.
// The result is unwrapped unchecked, so the text must be a valid digest.
Digest digest(std::string_view text) { return values::parse_digest_str(text).value(); }

// Digests of the reference prefix, computed independently: the chunk
// {"format":2,"piece_digests":[a,c]}, the root of its one-element chunk list, and
// the identity object over no base and ["t1","t2"] (and over base e...e).
const std::string kChunk = "acf244ed63742980d9bd6385265dd234a60cb39de24d6c0208c4a73f2a2c6a70";
// The root is taken over the list of chunk digests and not over the pages, so even a single chunk
// gives a root that differs from kChunk.
const std::string kRoot = "71f434557987326d9bae5059431f6666dc92eff543afacb70918efb7c9f8d9fc";
const std::string kIdentifier = "9fddbb60f69c22236d374caed6fee4981726d90092594ec79333a733038b5e0b";
// Same commits and pages as kIdentifier; only the base revision differs.
const std::string kIdentifierOverE =
    "68af4e671aa954a3f5125ebc49b3d56f3c6c22bf97fcd3372d32cc2867ee9483";

// t1 grows the database to pages [a, b]; t2 rewrites page 1 to c.
SyncPrefixSelection reference_selection(std::optional<Digest> base = std::nullopt) {
  // The page counts run 0 to 2 and then 2 to 2, each commit starting from the count the one before
  // it left. The second member is the image after both commits: [a, b] with page 1 replaced gives
  // [a, c], so b appears in a commit but not in the image.
  return SyncPrefixSelection{
      {make_commit(0, "t1", 0, 2, {AfterImage{0, digest_of('a')}, AfterImage{1, digest_of('b')}}),
       make_commit(1, "t2", 2, 2, {AfterImage{1, digest_of('c')}})},
      {digest_of('a'), digest_of('c')},
      std::move(base)};
}

// The record keeps only the commits' IDs and count, and the manifest root in place of the page
// digests. That is why the prefix itself has to be rebuilt from the outbox.
std::string reference_record_text() {
  return "{\"base_revision\":null,\"commit_count\":2,\"format\":1,\"identifier\":\"" + kIdentifier +
         "\",\"manifest_root\":\"" + kRoot + "\",\"transaction_ids\":[\"t1\",\"t2\"]}";
}

TEST(FrozenPrefixTest, BuildsChunksAndIdentifierAndEncodesTheRecord) {
  // Building copies the selection's three parts unchanged and adds the chunks, their digests and
  // the identifier.
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefix prefix, new_frozen_prefix(reference_selection()));
  EXPECT_EQ(prefix.commits, reference_selection().commits);
  EXPECT_EQ(prefix.piece_digests, reference_selection().piece_digests);
  EXPECT_EQ(prefix.base_revision, std::nullopt);
  EXPECT_EQ(prefix.chunk_digests, std::vector<Digest>{digest(kChunk)});
  ASSERT_EQ(prefix.chunks.size(), 1u);
  EXPECT_EQ(prefix.chunks[0].piece_digests(), prefix.piece_digests);
  EXPECT_EQ(prefix.identifier, digest(kIdentifier));

  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, frozen_prefix_encode(prefix));
  EXPECT_EQ(text_of(bytes), reference_record_text());
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefixRecord record, frozen_prefix_decode(bytes));
  // The identifier check returns the record view of the prefix, so encoding and then decoding must
  // arrive at the same record as this direct route.
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefixRecord view_of_prefix,
                               frozen_prefix_check_identifier(prefix));
  EXPECT_EQ(record, view_of_prefix);
  EXPECT_EQ(record,
            (FrozenPrefixRecord{
                {txn("t1"), txn("t2")}, digest(kIdentifier), digest(kRoot), std::nullopt, 2}));
}

TEST(FrozenPrefixTest, IdentityObjectCarriesTheBaseRevisionOrNull) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefix over_e,
                               new_frozen_prefix(reference_selection(digest_of('e'))));
  EXPECT_EQ(over_e.identifier, digest(kIdentifierOverE));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(base::Bytes bytes, frozen_prefix_encode(over_e));
  EXPECT_THAT(text_of(bytes), ::testing::StartsWith("{\"base_revision\":\"" + hex64('e') + "\","));
  // The identity object is built from the chunk digests alone. It has the record's members except
  // the identifier, which cannot be part of the object it is the digest of.
  QV_ASSERT_WIRE_OK_AND_ASSIGN(
      values::WireValue identity,
      frozen_prefix_identity(reference_selection().commits, std::nullopt, {digest(kChunk)}));
  EXPECT_EQ(text_of(values::canonical_json_to_vec(identity)),
            "{\"base_revision\":null,\"commit_count\":2,\"format\":1,\"manifest_root\":\"" + kRoot +
                "\",\"transaction_ids\":[\"t1\",\"t2\"]}");
}

TEST(FrozenPrefixTest, CutsTheImageIntoChunksOf256) {
  // 256 pages fill one chunk exactly and must not leave an empty second one. 257 gives chunks of
  // 256 and 1, and 300 gives 256 and 44.
  for (std::size_t pages : {256u, 257u, 300u}) {
    std::vector<AfterImage> images;
    std::vector<Digest> pieces;
    for (std::uint64_t i = 0; i < pages; ++i) {
      // Digesting the decimal index gives each page its own digest, so pages that were swapped or
      // repeated would change the chunk digests.
      const Digest d = values::digest_of_bytes(base::as_bytes(std::to_string(i)));
      images.push_back(AfterImage{i, d});
      pieces.push_back(d);
    }
    SyncPrefixSelection selection{{make_commit(0, "t", 0, pages, images)}, pieces, std::nullopt};
    QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefix prefix, new_frozen_prefix(selection));
    const std::size_t chunks = pages == 256 ? 1 : 2;
    ASSERT_EQ(prefix.chunks.size(), chunks) << pages;
    EXPECT_EQ(prefix.chunks[0].piece_digests().size(), 256u);
    if (chunks == 2) {
      EXPECT_EQ(prefix.chunks[1].piece_digests().size(), pages - 256);
    }
    // This recomputes the identifier from the prefix's fields and hands back the root, which must
    // equal the digest of the whole list of chunk digests, whether it holds one or two.
    QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefixRecord record, frozen_prefix_check_identifier(prefix));
    EXPECT_EQ(record.manifest_root, values::digest_of_digest_list(prefix.chunk_digests));
  }
}

TEST(FrozenPrefixTest, AnEmptyImageHasNoChunks) {
  // One commit that shrinks a one-page database to nothing.
  SyncPrefixSelection selection{{make_commit(0, "t", 1, 0, {})}, {}, digest_of('e')};
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefix prefix, new_frozen_prefix(selection));
  EXPECT_TRUE(prefix.chunks.empty());
  EXPECT_TRUE(prefix.chunk_digests.empty());
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefixRecord record, frozen_prefix_check_identifier(prefix));
  // SHA-256 of "[]".
  EXPECT_EQ(record.manifest_root.text(),
            "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
}

TEST(FrozenPrefixTest, RefusesAPrefixWithoutCommits) {
  // The selection has a page but no commits, so the refusal is due to the missing commits and not
  // to an empty image.
  EXPECT_THAT(new_frozen_prefix(SyncPrefixSelection{{}, {digest_of('a')}, std::nullopt}),
              RefusedWith("a frozen prefix must contain at least one commit"));
}

TEST(FrozenPrefixTest, CommitOrderChangesTheIdentifier) {
  // Both commits write the same page with the same digest, so either order gives the same image,
  // root and base. Only the ID list differs, ["x","y"] against ["y","x"], and that must be enough
  // to change the identifier.
  const LocalCommit x = make_commit(0, "x", 1, 1, {AfterImage{0, digest_of('a')}});
  const LocalCommit y = make_commit(1, "y", 1, 1, {AfterImage{0, digest_of('a')}});
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefix xy,
                               new_frozen_prefix({{x, y}, {digest_of('a')}, std::nullopt}));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefix yx,
                               new_frozen_prefix({{y, x}, {digest_of('a')}, std::nullopt}));
  EXPECT_NE(xy.identifier, yx.identifier);
}

TEST(FrozenPrefixTest, RefusesAPrefixWhoseIdentifierNoLongerMatches) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefix prefix, new_frozen_prefix(reference_selection()));
  // Each copy changes one field and leaves the others as built. The identifier covers the chunk
  // digests, through the root, and the base revision, so a change to either breaks the match just
  // as a replaced identifier does.
  FrozenPrefix wrong_identifier = prefix;
  wrong_identifier.identifier = digest_of('f');
  FrozenPrefix wrong_chunks = prefix;
  wrong_chunks.chunk_digests = {digest_of('f')};
  FrozenPrefix wrong_base = prefix;
  wrong_base.base_revision = digest_of('e');
  // The encoder must give the same refusal as the check, so that a prefix changed after it was
  // built cannot be written as a record.
  for (const FrozenPrefix* bad : {&wrong_identifier, &wrong_chunks, &wrong_base}) {
    EXPECT_THAT(frozen_prefix_check_identifier(*bad),
                RefusedWith("frozen prefix identifier disagrees with its snapshot"));
    EXPECT_THAT(frozen_prefix_encode(*bad),
                RefusedWith("frozen prefix identifier disagrees with its snapshot"));
  }
}

TEST(FrozenPrefixTest, RefusesMalformedRecordsInCheckingOrder) {
  struct Case {
    // Values are JSON text. A key the reference lacks, such as extra, is added as a new member.
    std::map<std::string, std::string> changes;  // an empty value removes the key
    std::string message;
  };
  const std::string d = "\"" + hex64('d') + "\"";
  // Members are checked in the order format, commit count, transaction IDs, identifier, base
  // revision, manifest root, after the set of members itself. The count is compared with the IDs
  // before the identifier is read: 3 against two IDs is refused, and so is 0 with an empty list,
  // although those two agree.
  const std::vector<Case> cases = {
      {{{"extra", "1"}, {"format", "2"}}, "frozen prefix has an invalid object shape"},
      {{{"identifier", ""}}, "frozen prefix has an invalid object shape"},
      {{{"format", "2"}, {"commit_count", "-1"}}, "frozen prefix format is unsupported"},
      {{{"format", "\"1\""}}, "frozen prefix format is unsupported"},
      {{{"commit_count", "-1"}, {"transaction_ids", "1"}},
       "frozen commit count must be a non-negative integer"},
      {{{"transaction_ids", "{}"}, {"commit_count", "0"}},
       "frozen transaction_ids must be an array"},
      {{{"transaction_ids", "[\"t1\",2]"}}, "frozen transaction ID must be a string"},
      {{{"transaction_ids", "[\"t1\",\"t 2\"]"}},
       "frozen transaction ID is not a portable transaction ID"},
      {{{"commit_count", "0"}, {"transaction_ids", "[]"}, {"identifier", "1"}},
       "frozen prefix commit count is invalid"},
      {{{"commit_count", "3"}, {"identifier", "1"}}, "frozen prefix commit count is invalid"},
      {{{"identifier", "1"}, {"base_revision", "1"}}, "frozen prefix identifier must be a string"},
      {{{"identifier", "\"abc\""}}, "frozen prefix identifier is not a lowercase SHA-256 digest"},
      {{{"base_revision", "1"}, {"manifest_root", "1"}}, "frozen base revision must be a string"},
      {{{"manifest_root", "null"}}, "frozen manifest root must be a string"},
  };
  // A record that decodes when left unchanged, since its count of 2 matches its two IDs. The
  // digests need only be well formed, because the decoder does not recompute the identifier.
  const std::map<std::string, std::string> reference = {
      {"base_revision", "null"}, {"commit_count", "2"}, {"format", "1"},
      {"identifier", d},         {"manifest_root", d},  {"transaction_ids", "[\"t1\",\"t2\"]"}};
  for (const Case& c : cases) {
    auto fields = reference;
    for (const auto& [key, value] : c.changes) {
      if (value.empty()) {
        fields.erase(key);
      } else {
        fields[key] = value;
      }
    }
    // The map yields its keys in name order, which canonical JSON requires. In any other order the
    // text could be refused for its form before the intended message was reached.
    std::string text = "{";
    for (const auto& [key, value] : fields) {
      if (text.size() > 1) text += ",";
      text += "\"" + key + "\":" + value;
    }
    text += "}";
    EXPECT_THAT(frozen_prefix_decode(view(text)), RefusedWith(c.message)) << text;
  }
  EXPECT_THAT(frozen_prefix_decode(view("1")), RefusedWith("frozen prefix must be an object"));
  // Repeated IDs are not this reader's concern; the marker check compares them.
  std::string repeated = reference_record_text();
  // The four characters are t2 with its two quotes. The list becomes ["t1","t1"], so the count of
  // 2 still holds and the record decodes.
  repeated.replace(repeated.find("\"t2\""), 4, "\"t1\"");
  EXPECT_TRUE(frozen_prefix_decode(view(repeated)));
}

TEST(FrozenPrefixTest, MarkerCheckRebuildsThePrefixFromTheOutbox) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefixRecord stored,
                               frozen_prefix_decode(view(reference_record_text())));
  // The stored record has no commits or chunks, so the check takes them from the selection and
  // returns the complete prefix, equal to one built directly.
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefix rebuilt,
                               frozen_prefix_check_marker(stored, reference_selection()));
  EXPECT_EQ(rebuilt, new_frozen_prefix(reference_selection()).value());
}

TEST(FrozenPrefixTest, MarkerCheckRefusesARecordThatDisagreesWithTheOutbox) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(FrozenPrefixRecord stored,
                               frozen_prefix_decode(view(reference_record_text())));
  struct Case {
    std::string name;
    SyncPrefixSelection selection;
  };
  // Each selection departs from the reference in one respect. The first renames the second commit
  // and keeps its effect on the pages; the next one puts b back on page 1, which changes the root;
  // the last drops t2, leaving one commit against a stored count of 2.
  SyncPrefixSelection other_ids = reference_selection();
  other_ids.commits[1] = make_commit(1, "t3", 2, 2, {AfterImage{1, digest_of('c')}});
  SyncPrefixSelection other_image = reference_selection();
  other_image.piece_digests[1] = digest_of('b');
  SyncPrefixSelection one_commit = reference_selection();
  one_commit.commits.pop_back();
  const std::vector<Case> cases = {
      {"transaction IDs differ", other_ids},
      {"image differs", other_image},
      {"base revision differs", reference_selection(digest_of('e'))},
      {"commit count differs", one_commit},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(frozen_prefix_check_marker(stored, c.selection),
                RefusedWith("frozen prefix marker disagrees with the outbox"))
        << c.name;
  }
  // Each field alone is compared: a record that differs only in its manifest root.
  FrozenPrefixRecord other_root = stored;
  // The stored identifier still equals the rebuilt one here, so comparing identifiers alone would
  // accept this record.
  other_root.manifest_root = digest_of('f');
  EXPECT_THAT(frozen_prefix_check_marker(other_root, reference_selection()),
              RefusedWith("frozen prefix marker disagrees with the outbox"));
  // Swapping the IDs leaves the count, root and identifier as they were, so the lists must be
  // compared in order and not as sets.
  FrozenPrefixRecord other_order = stored;
  std::swap(other_order.transaction_ids[0], other_order.transaction_ids[1]);
  EXPECT_THAT(frozen_prefix_check_marker(other_order, reference_selection()),
              RefusedWith("frozen prefix marker disagrees with the outbox"));
}

}  // namespace
}  // namespace quorvel::branch

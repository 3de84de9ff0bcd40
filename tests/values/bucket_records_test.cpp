/*
 * Pins the stored form of the head, floor, chunk and manifest records. The tests encode a record,
 * compare the result with literal text, then decode it and compare the value, so writer and reader
 * are held to one form. Tables of hand-written inputs go straight to the decoders; some rows break
 * several rules at once, and the expected error fixes which rule is checked first. JSON faults
 * surface before record rules, so the rows meant to reach a record rule are spelled as canonical
 * JSON with sorted keys.
 */
#include "values/bucket_records.h"
#include "support/wire_matchers.h"
#include "values_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::values {
namespace {

using quorvel::testing::FailsWithWire;
using quorvel::testing::RefusedWith;
using values_test::digest;
using values_test::text_of;

// Sixty-four lowercase hex characters is the length of a SHA-256 digest in text form, so these
// pass the digest check. They sort a, b, c, which lets the manifest test use b before a to show
// that order is kept.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// A literal passed here becomes a temporary string that dies at the end of the full expression, so
// hand the result straight to a decoder instead of storing it.
base::ByteView view(const std::string& text) { return base::as_bytes(text); }

// "[\"<d>\",\"<d>\",...]" for `count` copies of `d`.
std::string digest_list_text(const std::string& d, std::size_t count) {
  // A count of 0 gives "[]" and a count of 2 gives two quoted digests with one comma between them.
  // Building the text by hand is needed for counts that new_chunk refuses, because no Chunk exists
  // to encode.
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += "\"" + d + "\"";
  }
  return out + "]";
}

// ---------------------------------------------------------------------------
// Head

TEST(HeadRecordTest, WritesCanonicalBytesWithAndWithoutProofAndReadsThemBack) {
  // An absent proof leaves its key out of the text; it is not written as null. When present,
  // "ancestry_proof" comes first because keys are sorted. The two heads also cover both states
  // used here and the lowest epoch, 0.
  const Head without{digest(kA), 7, std::nullopt, HeadState::Open};
  const std::string without_text = "{\"epoch\":7,\"revision\":\"" + kA + "\",\"state\":\"open\"}";
  const Head with{digest(kA), 0, digest(kC), HeadState::Cleaning};
  const std::string with_text = "{\"ancestry_proof\":\"" + kC + "\",\"epoch\":0,\"revision\":\"" +
                                kA + "\",\"state\":\"cleaning\"}";

  for (const auto& [head, text] : {std::pair{without, without_text}, std::pair{with, with_text}}) {
    auto bytes = encode_head(head);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(text_of(*bytes), text);
    auto back = decode_head(*bytes);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, head);
  }
}

TEST(HeadRecordTest, EpochMustFitTheSignedWireRange) {
  // The field is unsigned but the wire integer is signed, so the limit is 2^63 - 1 =
  // 9223372036854775807. Adding 1 still fits in uint64_t, so the refusal below comes from the
  // encoder's range check and not from a wrapped value.
  const std::uint64_t largest = (std::uint64_t{1} << 63) - 1;
  auto ok = encode_head(Head{digest(kA), largest, std::nullopt, HeadState::Open});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(decode_head(*ok)->epoch, largest);
  EXPECT_THAT(encode_head(Head{digest(kA), largest + 1, std::nullopt, HeadState::Open}),
              RefusedWith("head epoch exceeds the signed 64-bit wire range"));
}

TEST(HeadRecordTest, ReaderReportsTheFirstBrokenRuleInOrder) {
  const std::string rev = "\"revision\":\"" + kA + "\"";
  struct Case {
    std::string text;
    const char* message;
  };
  // A missing key, an extra key and a misspelled key share one shape message. After the shape
  // comes the state, then the revision, then the epoch: a row with epoch -1 and a null revision
  // reports the revision, and -1 is reported only once state and revision are good. A proof that
  // is present must be a digest string, so null is refused and does not count as absent.
  const std::vector<Case> cases = {
      {"[]", "head must be an object"},
      {"\"open\"", "head must be an object"},
      {"{\"epoch\":1," + rev + "}", "head has an invalid object shape"},
      {"{\"epoch\":1," + rev + ",\"state\":\"open\",\"x\":1}", "head has an invalid object shape"},
      {"{\"ancestry\":null,\"epoch\":1," + rev + ",\"state\":\"open\"}",
       "head has an invalid object shape"},
      // The state is read before everything else, so a bad state wins over a bad
      // revision and a bad epoch.
      {"{\"epoch\":-1,\"revision\":1,\"state\":1}", "head state must be a string"},
      {"{\"epoch\":-1,\"revision\":1,\"state\":\"\"}", "head state must be a non-empty string"},
      {"{\"epoch\":1," + rev + ",\"state\":\"Open\"}", "head state is invalid"},
      {"{\"epoch\":1," + rev + ",\"state\":\"closed\"}", "head state is invalid"},
      {"{\"epoch\":-1,\"revision\":null,\"state\":\"open\"}", "head revision must be a string"},
      {"{\"epoch\":-1,\"revision\":\"" + std::string(64, 'A') + "\",\"state\":\"open\"}",
       "head revision is not a lowercase SHA-256 digest"},
      {"{\"epoch\":-1," + rev + ",\"state\":\"open\"}",
       "head epoch must be a non-negative integer"},
      {"{\"epoch\":\"1\"," + rev + ",\"state\":\"open\"}",
       "head epoch must be a non-negative integer"},
      {"{\"ancestry_proof\":null,\"epoch\":1," + rev + ",\"state\":\"open\"}",
       "head ancestry proof must be a string"},
      {"{\"ancestry_proof\":\"abc\",\"epoch\":1," + rev + ",\"state\":\"open\"}",
       "head ancestry proof is not a lowercase SHA-256 digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(decode_head(view(c.text)), RefusedWith(c.message));
  }
}

TEST(HeadRecordTest, JsonFaultsPassThroughUnchanged) {
  // Nothing but the key order is wrong here: "revision" stands before "epoch". The error must keep
  // its JSON kind and not be turned into an invalid record.
  const std::string reordered = "{\"revision\":\"" + kA + "\",\"epoch\":1,\"state\":\"open\"}";
  EXPECT_THAT(decode_head(view(reordered)), FailsWithWire(WireError::non_canonical_json()));
  const std::string spaced = "{\"epoch\": 1}";
  // The space sits where a value should start, so it is an unexpected value and not a
  // non-canonical form. The missing keys are never reached.
  EXPECT_THAT(decode_head(view(spaced)),
              FailsWithWire(WireError::invalid_json("unexpected value")));
  EXPECT_THAT(decode_head(view("")),
              FailsWithWire(WireError::invalid_json("unexpected end of input")));
}

// ---------------------------------------------------------------------------
// Floor

TEST(FloorRecordTest, HoldsTheBareDigestText) {
  // The stored floor is the 64 characters alone, with no JSON quotes and no final newline.
  EXPECT_EQ(text_of(encode_floor(digest(kB))), kB);
  auto floor = decode_floor(view(kB));
  ASSERT_TRUE(floor.has_value());
  EXPECT_EQ(floor->text(), kB);
}

TEST(FloorRecordTest, RefusesAnythingAroundOrInsteadOfTheDigest) {
  // These inputs are valid UTF-8 but not a digest. The last is 62 letters plus a two-byte
  // character, so it is 64 bytes long and a check of length alone would let it through.
  for (const std::string& bad : {kB + "\n", " " + kB, "\"" + kB + "\"", std::string(64, 'B'),
                                 kB.substr(1), std::string(), std::string(62, 'b') + "\xc3\xa9"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(decode_floor(view(bad)), RefusedWith("floor is not a lowercase SHA-256 digest"));
  }
  // These inputs are malformed UTF-8 and get the other message: a stray 0xff, an overlong form, an
  // encoded surrogate and a sequence cut short. The first is 64 bytes long, so the encoding is
  // judged before the digest form.
  for (const std::string& bad : {kB.substr(1) + "\xff", std::string("\xc0\xaf"),
                                 std::string("\xed\xa0\x80"), kB.substr(2) + "\xc3"}) {
    EXPECT_THAT(decode_floor(view(bad)), RefusedWith("floor is not ASCII"));
  }
}

// ---------------------------------------------------------------------------
// Chunk and manifest

TEST(ChunkRecordTest, FixedBytesAndContentAddress) {
  auto chunk = new_chunk({digest(kA)});
  ASSERT_TRUE(chunk.has_value());
  const std::string text = "{\"format\":2,\"piece_digests\":[\"" + kA + "\"]}";
  EXPECT_EQ(text_of(encode_chunk(*chunk)), text);
  // SHA-256 of the text above: any client writing this chunk names it so.
  EXPECT_EQ(chunk_content_digest(*chunk).text(),
            "8ee04d6a7c7b5c564664db55e0eab5911b79f429a92abc058bb81c625f4d2139");

  // The content address is taken over the encoded bytes, so a decoded chunk must encode to the
  // same bytes or it would be filed under another name.
  auto back = decode_chunk(encode_chunk(*chunk));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *chunk);
  EXPECT_EQ(chunk_content_digest(*back), chunk_content_digest(*chunk));
}

TEST(ChunkRecordTest, HoldsOneTo256Digests) {
  // Both sides of each bound are tried: 0 and 257 are refused, 256 is accepted and survives a
  // round trip.
  EXPECT_THAT(new_chunk({}), RefusedWith("chunk piece count is invalid"));
  EXPECT_THAT(new_chunk(std::vector<Digest>(257, digest(kA))),
              RefusedWith("chunk piece count is invalid"));
  auto full = new_chunk(std::vector<Digest>(256, digest(kA)));
  ASSERT_TRUE(full.has_value());
  auto back = decode_chunk(encode_chunk(*full));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->piece_digests().size(), 256u);

  // The reader has to enforce the count itself, since stored bytes do not pass through new_chunk.
  for (std::size_t count : {std::size_t{0}, std::size_t{257}}) {
    const std::string text = "{\"format\":2,\"piece_digests\":" + digest_list_text(kA, count) + "}";
    EXPECT_THAT(decode_chunk(view(text)), RefusedWith("chunk piece count is invalid"));
  }
}

TEST(ChunkRecordTest, ReaderReportsTheFirstBrokenRuleInOrder) {
  const std::string list = "[\"" + kA + "\"]";
  struct Case {
    std::string text;
    // A whole WireError is compared, because an unsupported version is an error of its own that
    // carries the number, not an invalid record with a message.
    WireError error;
  };
  // The order is object, shape, format, list type, then the elements from left to right. With
  // format 3 and a list that is the number 1, the version wins. In the last two rows the bad
  // elements swap places, and the first one met decides the message.
  const std::vector<Case> cases = {
      {"[]", WireError::invalid_record("chunk must be an object")},
      // Shape before format: the extra key wins over the unsupported format.
      {"{\"format\":3,\"piece_digests\":" + list + ",\"x\":1}",
       WireError::invalid_record("chunk has an invalid object shape")},
      {"{\"format\":2}", WireError::invalid_record("chunk has an invalid object shape")},
      {"{\"format\":\"2\",\"piece_digests\":1}",
       WireError::invalid_record("wire format version must be an integer")},
      {"{\"format\":3,\"piece_digests\":1}", WireError::unsupported_format(3)},
      {"{\"format\":2,\"piece_digests\":{}}",
       WireError::invalid_record("piece_digests must be an array")},
      {"{\"format\":2,\"piece_digests\":[\"" + kA + "\",1,\"x\"]}",
       WireError::invalid_record("piece digest must be a string")},
      {"{\"format\":2,\"piece_digests\":[\"" + kA + "\",\"x\",1]}",
       WireError::invalid_record("piece digest is not a lowercase SHA-256 digest")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(decode_chunk(view(c.text)), FailsWithWire(c.error));
  }
}

TEST(ManifestRecordTest, EmptyAndNonEmptyRoundTripWithFixedBytes) {
  // Unlike a chunk, a manifest may hold no digests; the empty list is still written out, and its
  // bytes have a fixed digest.
  const Manifest empty{};
  EXPECT_EQ(text_of(encode_manifest(empty)), "{\"chunk_digests\":[],\"format\":2}");
  EXPECT_EQ(manifest_content_digest(empty).text(),
            "3aad23437d22be44a1a0cadcf96565a9e01ec5b26fa7f35663e8e984b5e36873");
  auto empty_back = decode_manifest(encode_manifest(empty));
  ASSERT_TRUE(empty_back.has_value());
  EXPECT_EQ(*empty_back, empty);

  const Manifest two{{digest(kB), digest(kA)}};
  EXPECT_EQ(text_of(encode_manifest(two)),
            "{\"chunk_digests\":[\"" + kB + "\",\"" + kA + "\"],\"format\":2}");
  auto back = decode_manifest(encode_manifest(two));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, two);  // order kept as written, not sorted

  // No upper bound on the number of chunks.
  const Manifest many{std::vector<Digest>(1000, digest(kC))};
  EXPECT_EQ(decode_manifest(encode_manifest(many)).value(), many);
}

TEST(ManifestRecordTest, ReaderReportsTheFirstBrokenRuleInOrder) {
  struct Case {
    std::string text;
    WireError error;
  };
  // The third row has the right number of keys but a wrong name, so counting keys would not be
  // enough. Format 1 is refused just as a higher number is: the reader takes version 2 alone.
  const std::vector<Case> cases = {
      {"null", WireError::invalid_record("manifest must be an object")},
      {"{\"chunk_digests\":[],\"format\":2,\"piece_digests\":[]}",
       WireError::invalid_record("manifest has an invalid object shape")},
      {"{\"format\":2,\"piece_digests\":[]}",
       WireError::invalid_record("manifest has an invalid object shape")},
      {"{\"chunk_digests\":[],\"format\":null}",
       WireError::invalid_record("wire format version must be an integer")},
      {"{\"chunk_digests\":[],\"format\":1}", WireError::unsupported_format(1)},
      {"{\"chunk_digests\":\"\",\"format\":2}",
       WireError::invalid_record("chunk_digests must be an array")},
      {"{\"chunk_digests\":[null],\"format\":2}",
       WireError::invalid_record("chunk digest must be a string")},
      {"{\"chunk_digests\":[\"" + std::string(64, 'F') + "\"],\"format\":2}",
       WireError::invalid_record("chunk digest is not a lowercase SHA-256 digest")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(decode_manifest(view(c.text)), FailsWithWire(c.error));
  }
}

}  // namespace
}  // namespace quorvel::values

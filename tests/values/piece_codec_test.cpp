/*
 * Checks how a fixed-size page is compressed, optionally encrypted and wrapped in an envelope, and
 * how it is opened again under its digest. The path out is page, zstd frame, optional AES-256-GCM
 * and a two-byte header; opening reverses it and compares the plaintext with the digest given as
 * its name. Fixed bytes pin the output, while hand-built envelopes and frames reach each refusal
 * and fix the order of the checks. Recipe lists are sealed more simply, with neither header nor
 * compression. The helpers at the top use fixed seeds, so pages are the same in each run.
 */
#include "values/piece_codec.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "values/crypto.h"
#include "support/child_process.h"
#include "support/openssl_allocation_faults.h"
#include "support/wire_matchers.h"

namespace quorvel::values {
namespace {

using quorvel::testing::FailsWithWire;

using base::Bytes;
using base::ByteView;

// Reads two digits at a time, so "28b5" gives the bytes 28 and b5. An odd last digit is dropped
// without notice, and std::stoi throws on a pair that does not start as a number, so use it on
// well-formed fixtures.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies the parts in order. Taking views lets a nonce array, a Bytes and a temporary be mixed in
// one call; the temporaries live until the call ends.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Byte i is first + i * step, cut to eight bits. A step of 0 repeats one byte, so key_of(0xAA, 0)
// is 32 times AA.
std::array<std::uint8_t, 32> key_of(std::uint8_t first, std::uint8_t step) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i * step);
  return key;
}

// Key 00 01 02 ... 1f, the key of the byte fixtures below.
const std::array<std::uint8_t, 32> kKeyA = key_of(0, 1);
const std::array<std::uint8_t, 32> kKeyB = key_of(0xAA, 0);

Bytes zero_page() { return Bytes(kPieceSize, 0); }

// A page like a table leaf: a header, row cells of small integers, repeated words
// and random identifiers, and a zero-filled free area. Partly compressible.
Bytes table_page(std::uint32_t seed) {
  // std::mt19937's sequence is fixed by the C++ standard, so a seed names the same page on every
  // platform. The values are reduced with % and casts because the output of the standard
  // distributions is left to the library.
  std::mt19937 rng(seed);
  Bytes page(kPieceSize, 0);
  static constexpr std::string_view kWords[] = {"alpha", "bravo", "charlie", "delta", "echo"};
  std::size_t at = 100;
  // A pass writes at most 1 + 7 + 16 = 24 bytes, well inside the 120 kept free, so the rows end
  // before three quarters of the page (49,152 of 65,536) and the last quarter stays zero.
  while (at + 120 < kPieceSize * 3 / 4) {
    page[at++] = static_cast<std::uint8_t>(rng() % 8);
    const std::string_view word = kWords[rng() % 5];
    for (char c : word) page[at++] = static_cast<std::uint8_t>(c);
    for (int i = 0; i < 16; ++i) page[at++] = static_cast<std::uint8_t>(rng());
  }
  // Set after the rows, which start at offset 100, so the rest of the header area stays zero.
  page[0] = 0x0D;
  return page;
}

// Random bytes do not compress, so this page covers the case where the frame comes out no smaller
// than its content.
Bytes random_page(std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes page(kPieceSize);
  for (auto& b : page) b = static_cast<std::uint8_t>(rng());
  return page;
}

// The payload is taken as it is, without checks, so that tests can write envelopes the encoder
// would not produce. In the flags, 1 marks a zstd frame, 2 a sealed payload and 3 both.
Bytes envelope(std::uint8_t flags, ByteView payload) {
  Bytes out{kPieceEnvelopeVersion, flags};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A zstd frame written by hand: single segment, the given content size in the
// two-byte field (size - 256, little endian), an optional one-byte dictionary ID,
// then one raw block holding `content`.
Bytes raw_block_frame(std::uint32_t recorded_size, ByteView content, std::uint8_t dictionary_id = 0) {
  Bytes frame{0x28, 0xB5, 0x2F, 0xFD};
  // 0x61 is 0x60 with the lowest bits set to announce a one-byte dictionary ID, which must then
  // follow directly, before the content size.
  frame.push_back(dictionary_id != 0 ? 0x61 : 0x60);
  if (dictionary_id != 0) frame.push_back(dictionary_id);
  // The two-byte form stores the size minus 256, so recorded_size must lie between 256 and 65,791;
  // a smaller one would wrap. A full page gives 65,280, which is FF00 and is written as 00 FF.
  const std::uint32_t field = recorded_size - 256;
  frame.push_back(static_cast<std::uint8_t>(field));
  frame.push_back(static_cast<std::uint8_t>(field >> 8));
  // Bit 0 marks the last block, the next two bits are the type (0 for raw), and the size sits
  // above them. For 65,536 bytes that is 0x80001, written 01 00 08. The size comes from the
  // content and not from recorded_size, so the two can be made to disagree.
  const std::uint32_t block_header = (static_cast<std::uint32_t>(content.size()) << 3) | 1;  // last, raw
  frame.push_back(static_cast<std::uint8_t>(block_header));
  frame.push_back(static_cast<std::uint8_t>(block_header >> 8));
  frame.push_back(static_cast<std::uint8_t>(block_header >> 16));
  frame.insert(frame.end(), content.begin(), content.end());
  return frame;
}

// SHA-256 of the all-zero page, written out so that the tests compare with a constant and not with
// the code's own result.
constexpr std::string_view kZeroDigest = "de2f256064a0af797747c2b97505dc0b9f3df0de4f489eac731c23ae9ca9cc31";
// zstd 1.5.7 level 3 frame of the zero page: magic 28 b5 2f fd; descriptor 60
// (single segment, two-byte content size, no checksum, no dictionary ID); content
// size 00 ff (65,536 - 256); then one compressed block.
constexpr std::string_view kZeroFrame = "28b52ffd6000ff5500001000000100fb7f1d6001";
// HMAC-SHA256(key 00..1f, the zero page's digest text), first 12 bytes.
constexpr std::string_view kZeroNonceKeyA = "dab343c40de6bec2087aad86";
// 02 03, that nonce, then AES-256-GCM of kZeroFrame with its tag.
constexpr std::string_view kZeroSealedKeyA =
    "0203dab343c40de6bec2087aad86d68ebcf850367c0b1d59553accd9eda03dd62f635d58fd9d455507d08eae0d94ea644"
    "c39";

TEST(PieceCodecTest, LinkedZstdIsTheVersionThatMayCompress) {
  // zstd's number is major * 10000 + minor * 100 + release. The compressed bytes may differ
  // between zstd releases, so the fixed frame and sealed bytes are tied to this one.
  EXPECT_EQ(ZSTD_versionNumber(), 10507u);
  EXPECT_EQ(ZSTD_versionNumber(), kRequiredZstdVersion);
}

TEST(PieceCodecTest, PrimitivesMatchFixtures) {
  EXPECT_EQ(sha256_hex(zero_page()), kZeroDigest);
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::array<std::uint8_t, 32> raw{};
  raw[0] = 0x0F;
  raw[31] = 0xA0;
  // The leading zero of 0F must be kept. The 30 zero bytes in between give the 60 zeros, for 64
  // characters in all.
  EXPECT_EQ(lowercase_hex_32(raw), "0f" + std::string(60, '0') + "a0");
  EXPECT_EQ(base::hex_lower(derive_piece_nonce(kKeyA, kZeroDigest)), kZeroNonceKeyA);
}

TEST(PieceCodecTest, PlainZeroPageHasTheFixedBytes) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes plain, encode_plain_piece(zero_page()));
  // The prefix 0201 is envelope version 2 with flags 1, compressed and not sealed.
  EXPECT_EQ(base::hex_lower(plain), "0201" + std::string(kZeroFrame));
}

TEST(PieceCodecTest, SealedZeroPageHasTheFixedBytes) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes sealed, seal_piece(kKeyA, zero_page()));
  // An exact match is possible because the nonce is derived from the key and the digest instead of
  // drawn at random. The result has 2 header bytes, 12 of nonce, 20 of encrypted frame and 16 of
  // tag, 50 in total.
  EXPECT_EQ(base::hex_lower(sealed), kZeroSealedKeyA);
}

TEST(PieceCodecTest, FrameRecordsContentSizeWithoutChecksumOrDictionary) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes frame, compress_piece(table_page(7)));
  EXPECT_LE(frame.size(), ZSTD_compressBound(kPieceSize));
  ZSTD_FrameHeader header{};
  // Zero means the header was parsed completely; a positive result would be the number of input
  // bytes needed.
  ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  EXPECT_EQ(header.frameType, ZSTD_frame);
  // The reader refuses a frame without this size, as the sizeless case below shows, so the writer
  // has to record it.
  EXPECT_EQ(header.frameContentSize, kPieceSize);
  EXPECT_EQ(header.checksumFlag, 0u);
  EXPECT_EQ(header.dictID, 0u);
  // The first frame covers the whole buffer, so nothing trails it.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
}

TEST(PieceCodecTest, RoundTripsPlainAndSealed) {
  // Covers two pages of a single repeated byte, one that compresses in part and one that does not
  // compress.
  const std::vector<Bytes> pages = {zero_page(), Bytes(kPieceSize, 0xFF), table_page(1), random_page(2)};
  for (const Bytes& page : pages) {
    // The digest of the page serves as its name; open_piece needs it for the nonce check and for
    // the final check of the plaintext.
    const std::string digest = sha256_hex(page);
    QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes plain, encode_plain_piece(page));
    ASSERT_EQ(plain[0], 2);
    ASSERT_EQ(plain[1], 1);
    QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes opened_plain, open_piece(digest, plain, std::nullopt));
    EXPECT_EQ(opened_plain, page);

    QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes sealed, seal_piece(kKeyA, page));
    ASSERT_EQ(sealed[0], 2);
    ASSERT_EQ(sealed[1], 3);
    // Both forms wrap the same frame, so sealing adds exactly a 12-byte nonce and a 16-byte tag.
    EXPECT_EQ(sealed.size(), plain.size() + kPieceNonceSize + kPieceTagSize);
    QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes opened_sealed, open_piece(digest, sealed, kKeyA));
    EXPECT_EQ(opened_sealed, page);

    // Deterministic: the same page under the same key gives the same bytes.
    QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes again, seal_piece(kKeyA, page));
    EXPECT_EQ(again, sealed);
    // Naming the page by its digest text seals it the same way without hashing it.
    QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes named, seal_named_piece(kKeyA, page, digest));
    EXPECT_EQ(named, sealed);
    // The key enters both the nonce and the encryption, so another key changes the stored bytes of
    // the same page.
    QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes other_key, seal_piece(kKeyB, page));
    EXPECT_NE(other_key, sealed);
  }
}

// OpenSSL without memory (every allocation it asks for failing, in a forked
// child): plain pieces still encode and open under their true names, and sealing
// or opening a sealed piece is out of memory (std::bad_alloc), never a piece that
// reads as damaged or sealed under a wrong nonce.
TEST(PieceCodecTest, OpenSslWithoutMemoryIsOutOfMemoryAndNeverAWrongPiece) {
  if (!testing::openssl_allocation_faults_available()) GTEST_SKIP() << "OpenSSL was used before the test could fail it";
  const std::string found = testing::run_in_child([]() -> std::string {
    const Bytes page = table_page(5);
    const std::string digest = sha256_hex(page);
    // Sealed while memory is still available, because the failing open below needs a genuine
    // envelope.
    const auto sealed = seal_piece(kKeyA, page);
    if (!sealed) return "could not seal before the fault";
    std::string findings;
    // From here until the lambda returns, OpenSSL's allocations fail; work that needs the cipher
    // to succeed belongs above this line.
    testing::FailingOpenSslAllocations fault;
    if (sha256_hex(page) != digest) findings += "the digest changed without memory\n";
    const auto plain = encode_plain_piece(page);
    // The plain path uses zstd and the digest but no cipher, so it must go on working under the
    // fault.
    if (!plain) {
      findings += "the plain envelope failed: " + plain.error().display() + "\n";
    } else {
      const auto opened = open_piece(digest, *plain, std::nullopt);
      if (!opened || *opened != page) findings += "the plain envelope did not open under its name\n";
    }
    // Any return is a finding, even an error result: a caller would take such an error as a
    // statement about the piece, when the real cause is memory. The text records which error came
    // back.
    const auto out_of_memory = [&](const char* what, auto call) {
      try {
        const auto result = call();
        findings += std::string(what) + " without memory gave " +
                    (result ? std::string("bytes") : result.error().display()) + "\n";
      } catch (const std::bad_alloc&) {
      }
    };
    out_of_memory("sealing a piece", [&] { return seal_named_piece(kKeyA, page, digest); });
    out_of_memory("opening a sealed piece", [&] { return open_piece(digest, *sealed, kKeyA); });
    out_of_memory("sealing recipes", [&] { return seal_recipes(kKeyA, page); });
    return findings;
  });
  EXPECT_EQ(found, "");
}

TEST(PieceCodecTest, ReaderAcceptsUncompressedForms) {
  const Bytes page = table_page(3);
  const std::string digest = sha256_hex(page);
  // The encoder always compresses, so the flags 0 form is built by hand. The page follows the
  // header directly.
  EXPECT_EQ(open_piece(digest, envelope(0, page), std::nullopt), page);

  const auto nonce = derive_piece_nonce(kKeyA, digest);
  // The nonce has to be the one derived from the digest, or open_piece refuses before decrypting.
  // The page is sealed uncompressed, hence flags 2.
  const auto ciphertext = aes256gcm_seal(kKeyA, nonce, {}, page);
  ASSERT_TRUE(ciphertext);
  EXPECT_EQ(open_piece(digest, envelope(2, concat({nonce, *ciphertext})), kKeyA), page);

  // Any valid single frame is read, not only the frames this codec writes.
  EXPECT_EQ(open_piece(digest, envelope(1, raw_block_frame(kPieceSize, page)), std::nullopt), page);
}

TEST(PieceCodecTest, WrongPieceSizeCarriesTheLength) {
  // No bytes, one byte short and one byte over: a piece is one full page, and shorter input is
  // refused instead of padded.
  for (std::size_t size : {std::size_t{0}, kPieceSize - 1, kPieceSize + 1}) {
    const Bytes input(size, 1);
    const auto expected = WireError::wrong_piece_size(size);
    EXPECT_THAT(compress_piece(input), FailsWithWire(expected));
    EXPECT_THAT(encode_plain_piece(input), FailsWithWire(expected));
    EXPECT_THAT(seal_piece(kKeyA, input), FailsWithWire(expected));
  }
  EXPECT_EQ(WireError::wrong_piece_size(65535).display(), "piece has 65535 bytes");
}

TEST(PieceCodecTest, OtherZstdVersionRefusesToCompressAfterTheSizeCheck) {
  // 10506 and 10508 lie directly on either side of the required 10507, so a newer library is
  // refused just like an older one.
  EXPECT_THAT(detail::compress_piece_for_version(zero_page(), 10506),
              FailsWithWire(WireError::wrong_zstd_version(10506)));
  EXPECT_THAT(detail::compress_piece_for_version(zero_page(), 10508),
              FailsWithWire(WireError::wrong_zstd_version(10508)));
  // Both the length and the version are wrong here, and the size error wins.
  EXPECT_THAT(detail::compress_piece_for_version(Bytes(10, 0), 10506),
              FailsWithWire(WireError::wrong_piece_size(10)));
  EXPECT_EQ(WireError::wrong_zstd_version(10506).display(), "libzstd version 10506 is not 1.5.7");
}

// One malformed envelope and the error it must give. All rows are opened without a key, so none of
// them is sealed.
struct EnvelopeCase {
  std::string name;
  Bytes envelope;
  WireError expected;
};

TEST(PieceCodecTest, MalformedEnvelopesGiveTheFirstFailingCheck) {
  const Bytes page = zero_page();
  const Bytes frame = from_hex(kZeroFrame);
  Bytes frame_plus_byte = frame;
  frame_plus_byte.push_back(0);
  const Bytes short_page(kPieceSize - 1, 0);
  // A frame written without its content size.
  Bytes sizeless(ZSTD_compressBound(kPieceSize));
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
    // Streaming without a pledged size leaves the size out of the header.
    ZSTD_outBuffer out{sizeless.data(), sizeless.size(), 0};
    ZSTD_inBuffer in{page.data(), page.size(), 0};
    // Zero means the frame is finished and fully flushed. One call is enough because the buffer
    // has the size given by ZSTD_compressBound.
    ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
    // Cuts the buffer to the bytes written; the unused rest would otherwise count as trailing data
    // and be refused for that reason.
    sizeless.resize(out.pos);
    ZSTD_freeCCtx(cctx);
  }
  // Shows that the fixture is one complete frame lacking only its content size, so the refusal in
  // the table can have no other cause.
  ASSERT_EQ(ZSTD_getFrameContentSize(sizeless.data(), sizeless.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  ASSERT_EQ(ZSTD_findFrameCompressedSize(sizeless.data(), sizeless.size()), sizeless.size());
  // A frame that records 65,536 bytes but holds 65,535.
  Bytes lying_frame = raw_block_frame(kPieceSize, short_page);
  // A skippable frame: its magic number 184D2A50 in little endian, a four-byte length of 1 and one
  // content byte. It is well formed but holds no page.
  const Bytes skippable = {0x50, 0x2A, 0x4D, 0x18, 0x01, 0x00, 0x00, 0x00, 0x00};

  const auto invalid_frame = WireError::wrong_key_or_corrupt("piece compression frame is invalid");
  const auto wrong_size = WireError::wrong_key_or_corrupt("piece plaintext has the wrong size");
  // The version is checked first, then the flags, then the presence of a payload, and then the
  // content. So {3} is an unsupported format and not missing flags, and {2, 255} has unknown flags
  // and not a missing payload. The page used is the one kZeroDigest names, so a skipped check
  // would show up as a successful open or another error.
  const std::vector<EnvelopeCase> cases = {
      {"empty", {}, WireError::invalid_piece("missing version")},
      {"version 3 alone", {3}, WireError::unsupported_format(3)},
      {"version 3 with payload", {3, 1, 0}, WireError::unsupported_format(3)},
      {"version 0", {0, 1, 0}, WireError::unsupported_format(0)},
      {"version 255", {255}, WireError::unsupported_format(255)},
      {"version only", {2}, WireError::invalid_piece("missing flags")},
      {"flags 4 with payload", {2, 4, 0}, WireError::invalid_piece("unknown flags")},
      {"flags 255 without payload", {2, 255}, WireError::invalid_piece("unknown flags")},
      {"flags 1 without payload", {2, 1}, WireError::invalid_piece("missing payload")},
      {"flags 0 without payload", {2, 0}, WireError::invalid_piece("missing payload")},
      {"flags 0 short page", envelope(0, short_page), wrong_size},
      {"flags 0 long page", envelope(0, concat({page, Bytes{0}})), wrong_size},
      {"flags 1 garbage", envelope(1, Bytes{1, 2, 3}), invalid_frame},
      {"flags 1 truncated frame", envelope(1, ByteView(frame).first(frame.size() - 1)), invalid_frame},
      {"flags 1 trailing byte", envelope(1, frame_plus_byte), invalid_frame},
      {"flags 1 two frames", envelope(1, concat({frame, frame})), invalid_frame},
      {"flags 1 without content size", envelope(1, sizeless), invalid_frame},
      {"flags 1 content size 65535", envelope(1, raw_block_frame(kPieceSize - 1, short_page)), invalid_frame},
      {"flags 1 dictionary ID", envelope(1, raw_block_frame(kPieceSize, page, 7)), invalid_frame},
      {"flags 1 block shorter than recorded", envelope(1, lying_frame), invalid_frame},
      {"flags 1 skippable frame", envelope(1, skippable), invalid_frame},
      {"flags 1 raw page", envelope(1, page), invalid_frame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(open_piece(kZeroDigest, c.envelope, std::nullopt), FailsWithWire(c.expected));
  }
  // The hand-made frame is valid once it carries what it promises.
  EXPECT_EQ(open_piece(kZeroDigest, envelope(1, raw_block_frame(kPieceSize, page)), std::nullopt), page);
}

TEST(PieceCodecTest, ExpectedDigestIsCheckedFirst) {
  QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes plain, encode_plain_piece(zero_page()));
  const auto bad_digest = WireError::invalid_record("piece digest is not a lowercase SHA-256 digest");
  std::string upper(kZeroDigest);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // Upper case, 63 and 65 characters, an empty text, and 64 characters ending in a non-hex letter.
  for (const std::string& digest : {upper, std::string(kZeroDigest.substr(1)), std::string(kZeroDigest) + "0",
                                    std::string(), std::string(63, '0') + "g"}) {
    EXPECT_THAT(open_piece(digest, plain, std::nullopt), FailsWithWire(bad_digest));
    // The empty envelope would fail by itself with a missing version, so getting the digest error
    // here proves the order.
    EXPECT_THAT(open_piece(digest, {}, kKeyA), FailsWithWire(bad_digest));
  }
  // A well-formed digest of another page can only be caught at the end, once the plaintext has
  // been recovered and hashed.
  EXPECT_THAT(open_piece(sha256_hex(table_page(1)), plain, std::nullopt),
              FailsWithWire(WireError::wrong_key_or_corrupt("piece plaintext digest is incorrect")));
}

TEST(PieceCodecTest, KeyMustAgreeWithTheEnvelope) {
  const Bytes page = table_page(4);
  const std::string digest = sha256_hex(page);
  QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes plain, encode_plain_piece(page));
  QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes sealed, seal_piece(kKeyA, page));
  const auto disagrees =
      WireError::wrong_key_or_corrupt("configured encryption key disagrees with plaintext piece");
  // A key is not ignored when the piece is plain. Opening such a piece anyway would hide that
  // stored data does not match the configured encryption.
  EXPECT_THAT(open_piece(digest, plain, kKeyA), FailsWithWire(disagrees));
  EXPECT_THAT(open_piece(digest, envelope(0, page), kKeyA), FailsWithWire(disagrees));
  EXPECT_THAT(open_piece(digest, sealed, std::nullopt), FailsWithWire(WireError::key_required()));
  // Flags 2 without a key, and a sealed payload too short to check: the key comes first.
  EXPECT_THAT(open_piece(digest, Bytes{2, 2, 0}, std::nullopt), FailsWithWire(WireError::key_required()));
  // kKeyB derives a different nonce from the same digest, so the mismatch is reported before any
  // decryption. That is why the message names the nonce or the key.
  EXPECT_THAT(open_piece(digest, sealed, kKeyB),
              FailsWithWire(WireError::wrong_key_or_corrupt("piece nonce or key is incorrect")));
}

TEST(PieceCodecTest, SealedEnvelopeIsBoundToItsNameAndItsBytes) {
  const Bytes page = table_page(5);
  const std::string digest = sha256_hex(page);
  QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes sealed, seal_piece(kKeyA, page));
  const auto nonce_wrong = WireError::wrong_key_or_corrupt("piece nonce or key is incorrect");
  const auto auth_failed = WireError::wrong_key_or_corrupt("piece authentication failed");
  const auto truncated = WireError::wrong_key_or_corrupt("piece ciphertext is truncated");

  // Stored under another piece's name: the nonce derives from the name.
  EXPECT_THAT(open_piece(kZeroDigest, sealed, kKeyA), FailsWithWire(nonce_wrong));

  Bytes flipped_nonce = sealed;
  // Index 2 is the first nonce byte, right after version and flags.
  flipped_nonce[2] ^= 0x01;
  EXPECT_THAT(open_piece(digest, flipped_nonce, kKeyA), FailsWithWire(nonce_wrong));
  // With a 12-byte nonce these are byte 14, the first of the ciphertext, then one from the middle,
  // and the last byte of the tag. The nonce is intact in all three, so the tag check has to catch
  // them.
  for (std::size_t at : {std::size_t{2 + kPieceNonceSize}, sealed.size() / 2, sealed.size() - 1}) {
    Bytes flipped = sealed;
    flipped[at] ^= 0x40;
    EXPECT_THAT(open_piece(digest, flipped, kKeyA), FailsWithWire(auth_failed)) << "byte " << at;
  }
  // A view into sealed, so sealed must stay unchanged while it is used; the tests here alter
  // copies.
  const ByteView nonce = ByteView(sealed).subspan(2, kPieceNonceSize);
  // The shortest payload allowed is 12 + 16 = 28 bytes. Eleven bytes, and then 27 on the next
  // line, are truncated; 28 with an all-zero tag gets past the length check and fails
  // authentication.
  EXPECT_THAT(open_piece(digest, envelope(3, nonce.first(kPieceNonceSize - 1)), kKeyA), FailsWithWire(truncated));
  EXPECT_THAT(open_piece(digest, envelope(3, concat({nonce, Bytes(kPieceTagSize - 1, 0)})), kKeyA),
              FailsWithWire(truncated));
  EXPECT_THAT(open_piece(digest, envelope(3, concat({nonce, Bytes(kPieceTagSize, 0)})), kKeyA),
              FailsWithWire(auth_failed));
  // Truncated ciphertext with the right nonce fails authentication.
  EXPECT_THAT(open_piece(digest, ByteView(sealed).first(sealed.size() - 1), kKeyA), FailsWithWire(auth_failed));
  // Sealed form with the compressed flag cleared: the plaintext is then the frame, of the wrong size.
  Bytes as_flags_2 = sealed;
  // Authentication still succeeds with the changed flag, so the size check is what refuses this
  // envelope.
  as_flags_2[1] = 2;
  EXPECT_THAT(open_piece(digest, as_flags_2, kKeyA),
              FailsWithWire(WireError::wrong_key_or_corrupt("piece plaintext has the wrong size")));
}

TEST(PieceCodecTest, AuthenticContentIsStillCheckedAsAPiece) {
  // A key holder sealing content under another piece's nonce: authentic, but not that piece.
  const Bytes page = table_page(6);
  const std::string digest = sha256_hex(page);
  const auto nonce = derive_piece_nonce(kKeyA, digest);
  // The other page is itself a valid piece of the right size. Sealed under the nonce for digest,
  // it passes the nonce check, authentication and decompression, which leaves the digest
  // comparison as the check that stops it.
  QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes other_frame, compress_piece(table_page(8)));
  const auto other = aes256gcm_seal(kKeyA, nonce, {}, other_frame);
  ASSERT_TRUE(other);
  EXPECT_THAT(open_piece(digest, envelope(3, concat({nonce, *other})), kKeyA),
              FailsWithWire(WireError::wrong_key_or_corrupt("piece plaintext digest is incorrect")));
  // Four bytes that are authentic but no zstd frame: decrypted data goes through the same frame
  // check as a plain piece.
  const auto garbage = aes256gcm_seal(kKeyA, nonce, {}, Bytes{1, 2, 3, 4});
  ASSERT_TRUE(garbage);
  EXPECT_THAT(open_piece(digest, envelope(3, concat({nonce, *garbage})), kKeyA),
              FailsWithWire(WireError::wrong_key_or_corrupt("piece compression frame is invalid")));
}

TEST(SealedRecipesTest, MatchFixturesAndRoundTrip) {
  // Independent AES-256-GCM with key 00..1f, nonce from HMAC of the list's digest text.
  EXPECT_EQ(base::hex_lower(*seal_recipes(kKeyA, base::as_bytes(R"([{"sql":"x"}])"))),
            "80d59ef92cf122619f7e39a00efcc689a29b1a123eeb190582b516af0d4363ad6443bc871715073a42");
  // An empty list is valid and seals to just a nonce and a tag, 28 bytes.
  EXPECT_EQ(base::hex_lower(*seal_recipes(kKeyA, {})), "1d599a6a088a2ac210a6cdab4e04adfafb3952d833a37145634c98fc");

  // Unlike pieces, lists have no fixed length: none, 2 bytes, a page's worth and 1 MiB. The exact
  // growth of 28 bytes, even for the repetitive last one, shows that nothing is compressed.
  const std::vector<Bytes> lists = {Bytes{}, base::to_bytes("[]"), random_page(9), Bytes(1 << 20, 'r')};
  for (const Bytes& list : lists) {
    QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes sealed, seal_recipes(kKeyA, list));
    EXPECT_EQ(sealed.size(), list.size() + 28);
    EXPECT_EQ(seal_recipes(kKeyA, list), sealed);
    EXPECT_EQ(open_sealed_recipes(kKeyA, sealed), list);
  }
}

TEST(SealedRecipesTest, RefusalsInOrder) {
  const Bytes list = base::to_bytes(R"([{"id":"t1"}])");
  QV_ASSERT_WIRE_OK_AND_ASSIGN(const Bytes sealed, seal_recipes(kKeyA, list));
  const auto truncated = WireError::wrong_key_or_corrupt("ciphertext is truncated");
  const auto auth_failed = WireError::wrong_key_or_corrupt("authentication failed");
  // One byte less than nonce and tag together. The 28 zero bytes two lines down pass this length
  // check and fail authentication instead.
  EXPECT_THAT(open_sealed_recipes(kKeyA, Bytes(27, 0)), FailsWithWire(truncated));
  EXPECT_THAT(open_sealed_recipes(kKeyA, {}), FailsWithWire(truncated));
  EXPECT_THAT(open_sealed_recipes(kKeyA, Bytes(28, 0)), FailsWithWire(auth_failed));
  // For a piece, a wrong key shows in the nonce, which can be derived from the name. A list's
  // nonce depends on its plaintext, so there is nothing to compare before decryption and a wrong
  // key fails authentication.
  EXPECT_THAT(open_sealed_recipes(kKeyB, sealed), FailsWithWire(auth_failed));
  // The nonce's first byte, the first byte of ciphertext and the last byte of the tag. A changed
  // nonce also ends as an authentication failure, since the canonical check comes after
  // decryption.
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, sealed.size() - 1}) {
    Bytes flipped = sealed;
    flipped[at] ^= 0x08;
    EXPECT_THAT(open_sealed_recipes(kKeyA, flipped), FailsWithWire(auth_failed)) << "byte " << at;
  }
  // Authentic under a nonce that is not the one derived from the plaintext.
  const std::array<std::uint8_t, 12> random_nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The tag is right for this nonce, so decryption succeeds; the refusal comes from deriving the
  // nonce again from the recovered list and comparing. This leaves one sealed form per key and
  // list.
  const auto other = aes256gcm_seal(kKeyA, random_nonce, {}, list);
  ASSERT_TRUE(other);
  EXPECT_THAT(open_sealed_recipes(kKeyA, concat({random_nonce, *other})),
              FailsWithWire(WireError::wrong_key_or_corrupt("nonce is not canonical")));
}

TEST(SealedRecipesTest, LengthsBeyondTheCipherLayerAreRefusedUnread) {
  // The cipher layer counts bytes in an int; a longer input must be refused, never
  // truncated. Only the first 12 bytes of this view exist, and only they may be read.
  Bytes backing(64, 0);
  // 2^32 + 5 would become 5 if cut to 32 bits, a length that looks harmless. The view claims far
  // more than the 64 bytes behind it, so reading on would leave the buffer.
  const ByteView huge(backing.data(), (std::size_t{1} << 32) + 5);
  EXPECT_THAT(open_sealed_recipes(kKeyA, huge),
              FailsWithWire(WireError::wrong_key_or_corrupt("authentication failed")));
  // Sealing has to check the length before deriving the nonce, because that derivation hashes the
  // whole list.
  EXPECT_THAT(seal_recipes(kKeyA, huge), FailsWithWire(WireError::crypto()));
}

TEST(PieceCodecTest, MapZstdErrorNamesTheError) {
  // Values outside zstd's error range are ordinary results, such as sizes, and pass through
  // unchanged, zero included.
  EXPECT_EQ(map_zstd_error(17), 17u);
  EXPECT_EQ(map_zstd_error(0), 0u);
  // zstd returns an error as its negated code in a size_t, near the top of the range; the signed
  // step builds such a value from the enumerator.
  const auto code = static_cast<std::size_t>(-static_cast<std::ptrdiff_t>(ZSTD_error_corruption_detected));
  EXPECT_THAT(map_zstd_error(code), FailsWithWire(WireError::compression("Data corruption detected")));
  EXPECT_EQ(map_zstd_error(code).error().display(), "zstd failure: Data corruption detected");
}

}  // namespace
}  // namespace quorvel::values

#undef ZSTD_STATIC_LINKING_ONLY

/*
 * Checks the SHA-256, HMAC-SHA-256 and AES-256-GCM functions against fixed expected values and
 * against each other. Digests are compared as lowercase hex, and the incremental builder must end
 * in the same bytes as the one-shot call. The cipher is driven as a seal followed by an open under
 * the same key, nonce and associated data, and then with one of these inputs changed. One test
 * runs in a forked child, where it seals first and only then makes OpenSSL's allocations fail.
 */
#include "values/crypto.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "base/bytes.h"
#include "support/child_process.h"
#include "support/openssl_allocation_faults.h"

namespace quorvel::values {
namespace {

using base::as_bytes;
using base::hex_lower;

TEST(CryptoTest, Sha256KnownVectors) {
  EXPECT_EQ(hex_lower(sha256(as_bytes(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(sha256(as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Builder builder;
  builder.update(as_bytes("a"));
  builder.update(as_bytes("bc"));
  EXPECT_EQ(builder.finish(), sha256(as_bytes("abc")));
}

TEST(CryptoTest, HmacSha256Rfc4231Vectors) {
  struct Case {
    const char* what;
    base::Bytes key, data;
    const char* mac;
  };
  // The keys sit on both sides of SHA-256's 64-byte block: 20 and 4 bytes are padded with zeros to
  // a block, while 131 bytes are first hashed down to 32.
  const Case cases[] = {
      {"case 1", base::Bytes(20, 0x0b), base::to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", base::to_bytes("Jefe"), base::to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", base::Bytes(20, 0xaa), base::Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 6: a key longer than a block is hashed first", base::Bytes(131, 0xaa),
       base::to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex_lower(hmac_sha256(c.key, c.data)), c.mac) << c.what;
}

TEST(CryptoTest, TheBuilderAgreesWithTheOneShotDigestAcrossBlockBoundaries) {
  base::Bytes data(300);
  // Seven is odd, so i * 7 modulo 256 repeats only after 256 bytes; a dropped or swapped 64-byte
  // block would change the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // The first update ends just below, at or just past a 64-byte block, or leaves one of the two
  // updates empty (0 and 300). The total stays 300 bytes.
  for (const std::size_t split : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 128u, 300u}) {
    Sha256Builder builder;
    builder.update(base::ByteView(data).first(split));
    builder.update(base::ByteView(data).subspan(split));
    EXPECT_EQ(builder.finish(), sha256(data)) << split;
  }
}

// With every allocation OpenSSL asks for failing (in a forked child, so that
// OpenSSL's state in the test binary is not left short), the digests are still
// the right ones and ask for nothing, and the cipher reports out of memory
// (std::bad_alloc) instead of output or a verdict on the bytes.
TEST(CryptoTest, DigestsNeedNoMemoryFromOpenSslAndTheCipherWithoutItIsOutOfMemory) {
  if (!testing::openssl_allocation_faults_available()) GTEST_SKIP() << "OpenSSL was used before the test could fail it";
  const std::string found = testing::run_in_child([]() -> std::string {
    const base::Bytes key(32, 0x11), nonce(12, 0x22);
    // Must come before the fault starts: the open check below needs real ciphertext, which cannot
    // be made once allocations fail.
    const auto sealed = aes256gcm_seal(key, nonce, {}, base::to_bytes("page"));
    if (!sealed) return "could not seal before the fault";
    // Findings travel back as text because a failed EXPECT in the forked child would be recorded
    // only in the child's copy of the test state.
    std::string findings;
    testing::FailingOpenSslAllocations fault;
    if (hex_lower(sha256(as_bytes("abc"))) != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
      findings += "sha256 without memory gave a wrong digest\n";
    Sha256Builder builder;
    builder.update(as_bytes("abc"));
    if (builder.finish() != sha256(as_bytes("abc"))) findings += "the builder without memory gave a wrong digest\n";
    if (hex_lower(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))) !=
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843")
      findings += "hmac without memory gave a wrong mac\n";
    // Has to be read before the first cipher call, since those calls are expected to raise the
    // same counter.
    if (fault.refused() != 0) findings += "the digests asked OpenSSL for memory\n";
    // A call passes only by throwing std::bad_alloc; a normal return, with or without a value,
    // becomes a finding.
    const auto out_of_memory = [&](const char* what, auto call) {
      try {
        (void)call();
        findings += std::string(what) + " without memory did not report it\n";
      } catch (const std::bad_alloc&) {
      }
    };
    out_of_memory("seal", [&] { return aes256gcm_seal(key, nonce, {}, base::to_bytes("page")); });
    out_of_memory("open", [&] { return aes256gcm_open(key, nonce, {}, *sealed); });
    // Guards against an empty pass: a bad_alloc counts for little if OpenSSL was never refused
    // anything.
    if (fault.refused() == 0) findings += "the cipher asked OpenSSL for no memory\n";
    return findings;
  });
  EXPECT_EQ(found, "");
}

TEST(CryptoTest, AesGcmRoundTripAndTamperDetection) {
  const base::Bytes key(32, 0x11), nonce(12, 0x22), aad = base::to_bytes("name");
  const base::Bytes plain = base::to_bytes("page bytes");
  auto sealed = aes256gcm_seal(key, nonce, aad, plain);
  ASSERT_TRUE(sealed);
  // The 16-byte tag is part of the output: 10 bytes of plaintext give 26.
  EXPECT_EQ(sealed->size(), plain.size() + 16);
  EXPECT_EQ(aes256gcm_open(key, nonce, aad, *sealed), plain);

  // Each flip is XORed into the first byte of its input, so 1 changes the lowest bit and 0 leaves
  // the input alone. With one flip per row, a failure points at a single input.
  struct Case {
    const char* what;
    int key_flip, nonce_flip, aad_flip, body_flip;
  };
  for (const Case& c : {Case{"key", 1, 0, 0, 0}, Case{"nonce", 0, 1, 0, 0}, Case{"aad", 0, 0, 1, 0},
                        Case{"ciphertext", 0, 0, 0, 1}}) {
    base::Bytes k = key, n = nonce, a = aad, s = *sealed;
    k[0] ^= static_cast<std::uint8_t>(c.key_flip);
    n[0] ^= static_cast<std::uint8_t>(c.nonce_flip);
    a[0] ^= static_cast<std::uint8_t>(c.aad_flip);
    s[0] ^= static_cast<std::uint8_t>(c.body_flip);
    EXPECT_FALSE(aes256gcm_open(k, n, a, s)) << c.what;
  }
  EXPECT_FALSE(aes256gcm_open(key, nonce, aad, base::Bytes(15))) << "shorter than the tag";
}

TEST(CryptoTest, EmptyPlaintextSealsToATagOnly) {
  const base::Bytes key(32, 1), nonce(12, 2);
  auto sealed = aes256gcm_seal(key, nonce, {}, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 16u);
  auto opened = aes256gcm_open(key, nonce, {}, *sealed);
  // The result must be present and empty, which keeps an empty plaintext apart from a refused
  // open.
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

}  // namespace
}  // namespace quorvel::values

#include "values/crypto.h"

#include <gtest/gtest.h>

#include "base/bytes.h"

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

TEST(CryptoTest, HmacSha256Rfc4231Case2) {
  EXPECT_EQ(hex_lower(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(CryptoTest, AesGcmRoundTripAndTamperDetection) {
  const base::Bytes key(32, 0x11), nonce(12, 0x22), aad = base::to_bytes("name");
  const base::Bytes plain = base::to_bytes("page bytes");
  auto sealed = aes256gcm_seal(key, nonce, aad, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), plain.size() + 16);
  EXPECT_EQ(aes256gcm_open(key, nonce, aad, *sealed), plain);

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
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

}  // namespace
}  // namespace quorvel::values

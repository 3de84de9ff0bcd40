// SHA-256, HMAC-SHA256, AES-256-GCM and randomness over OpenSSL. This is the only
// file that talks to OpenSSL; every failure it reports is translated here.
// All functions are pure apart from random_bytes and are safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace quorvel::values {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(base::ByteView data);

// Incremental SHA-256 for inputs assembled from several parts.
class Sha256Builder {
 public:
  Sha256Builder();
  ~Sha256Builder();
  Sha256Builder(const Sha256Builder&) = delete;
  Sha256Builder& operator=(const Sha256Builder&) = delete;
  void update(base::ByteView data);
  Sha256 finish();

 private:
  void* context_;
};

Sha256 hmac_sha256(base::ByteView key, base::ByteView data);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
// Open returns nothing when the tag does not verify (wrong key or corrupt data).
std::optional<base::Bytes> aes256gcm_seal(base::ByteView key, base::ByteView nonce,
                                          base::ByteView aad, base::ByteView plaintext);
std::optional<base::Bytes> aes256gcm_open(base::ByteView key, base::ByteView nonce,
                                          base::ByteView aad, base::ByteView sealed);

// Cryptographically strong random bytes; false only if the generator fails.
bool random_bytes(std::uint8_t* out, std::size_t size);

}  // namespace quorvel::values

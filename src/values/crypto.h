// SHA-256, HMAC-SHA256, AES-256-GCM and randomness over OpenSSL. This is the only
// file that talks to OpenSSL; every failure it reports is translated here.
// All functions are pure apart from random_bytes and are safe from any thread.
//
// The digests never fail and never allocate: they run OpenSSL's SHA-256 block
// functions over a context on the caller's stack, so a digest can neither come
// back short of memory (and be used as a wrong name) nor touch OpenSSL's global
// state, which a thread still hashing while the process exits would find torn
// down. The cipher needs OpenSSL's contexts: a context or cipher set-up OpenSSL
// cannot allocate is the caller's std::bad_alloc, as for the output buffer
// allocated beside it, and never reads as a wrong key.
//
// OpenSSL is initialised when the library is loaded, without its exit handler, and
// the cipher is fetched once then: the first use of the cipher mid-sync does not
// meet OpenSSL's lazy set-up, and the library's threads may go on using OpenSSL
// while the process exits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "base/bytes.h"

namespace quorvel::values {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(base::ByteView data);

// Incremental SHA-256 for inputs assembled from several parts.
class Sha256Builder {
 public:
  Sha256Builder();
  Sha256Builder(const Sha256Builder&) = delete;
  Sha256Builder& operator=(const Sha256Builder&) = delete;
  void update(base::ByteView data);
  Sha256 finish();

  // The size of OpenSSL's SHA-256 context, held inline (checked where it is used).
  static constexpr std::size_t kContextBytes = 112;

 private:
  alignas(8) std::array<std::byte, kContextBytes> context_;
};

Sha256 hmac_sha256(base::ByteView key, base::ByteView data);

// Why a cipher call gave no output: the key or nonce has the wrong size, the tag
// does not verify (wrong key or corrupt data, opening only), or OpenSSL failed
// after the context was set up.
enum class CipherFailure : std::uint8_t { InvalidInput, Unauthentic, Library };
using CipherResult = std::expected<base::Bytes, CipherFailure>;

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
// Throws std::bad_alloc when OpenSSL has no memory for the cipher's context.
CipherResult aes256gcm_seal(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                            base::ByteView plaintext);
CipherResult aes256gcm_open(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                            base::ByteView sealed);

// Cryptographically strong random bytes; false only if the generator fails.
bool random_bytes(std::uint8_t* out, std::size_t size);

// Initialises OpenSSL without its exit handler and fetches the cipher; true when
// both are done. It runs once when the library is loaded; a later call retries
// what failed then. Any thread may call it.
bool crypto_initialize();

}  // namespace quorvel::values

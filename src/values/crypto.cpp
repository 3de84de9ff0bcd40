#include "values/crypto.h"

// SHA-256's block functions are what keeps a digest free of allocation; OpenSSL 3
// marks them deprecated in favour of EVP, whose every digest allocates a context.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#undef OPENSSL_SUPPRESS_DEPRECATED

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

namespace quorvel::values {
namespace {

static_assert(sizeof(SHA256_CTX) == Sha256Builder::kContextBytes);
static_assert(alignof(SHA256_CTX) <= 8);

constexpr std::size_t kHmacBlockSize = 64;

// SHA256_Init, SHA256_Update and SHA256_Final only ever return 1; a digest that
// came back otherwise would be a wrong name for its bytes, so it is never used.
void digest_step(int result) {
  if (result != 1) throw std::bad_alloc();
}

class Sha256Context {
 public:
  Sha256Context() { digest_step(SHA256_Init(&context_)); }
  void update(base::ByteView data) { digest_step(SHA256_Update(&context_, data.data(), data.size())); }
  Sha256 finish() {
    Sha256 out{};
    digest_step(SHA256_Final(out.data(), &context_));
    return out;
  }

 private:
  SHA256_CTX context_;
};

}  // namespace

Sha256 sha256(base::ByteView data) {
  Sha256Context context;
  context.update(data);
  return context.finish();
}

namespace {

SHA256_CTX* builder_context(std::array<std::byte, Sha256Builder::kContextBytes>& storage) {
  return std::launder(reinterpret_cast<SHA256_CTX*>(storage.data()));
}

}  // namespace

Sha256Builder::Sha256Builder() {
  digest_step(SHA256_Init(new (context_.data()) SHA256_CTX{}));
}

void Sha256Builder::update(base::ByteView data) {
  digest_step(SHA256_Update(builder_context(context_), data.data(), data.size()));
}

Sha256 Sha256Builder::finish() {
  Sha256 out{};
  digest_step(SHA256_Final(out.data(), builder_context(context_)));
  return out;
}

// HMAC (RFC 2104) over the same block functions: SHA-256 of the key padded with
// 0x5c, then of the key padded with 0x36 and the data; a key longer than a block
// is hashed first.
Sha256 hmac_sha256(base::ByteView key, base::ByteView data) {
  std::array<std::uint8_t, kHmacBlockSize> block{};
  if (key.size() > kHmacBlockSize) {
    const Sha256 hashed = sha256(key);
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<std::uint8_t, kHmacBlockSize> pad{};
  for (std::size_t i = 0; i < kHmacBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  Sha256Context inner;
  inner.update(pad);
  inner.update(data);
  const Sha256 inner_digest = inner.finish();
  for (std::size_t i = 0; i < kHmacBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  Sha256Context outer;
  outer.update(pad);
  outer.update(inner_digest);
  return outer.finish();
}

namespace {

constexpr std::size_t kTagSize = 16;

// OpenSSL takes int lengths: feed long inputs in pieces so nothing is ever cut short.
constexpr std::size_t kMaxUpdate = 1u << 30;

// The cipher, fetched once and kept for the life of the process (never freed, so
// no exit-time destructor can pull it from under a thread still sealing).
std::atomic<EVP_CIPHER*> fetched_cipher{nullptr};

// The fetched cipher, fetching it now if loading could not; nullptr when OpenSSL
// cannot (out of memory, or no provider offers it).
EVP_CIPHER* aes_256_gcm() {
  EVP_CIPHER* cipher = fetched_cipher.load(std::memory_order_acquire);
  if (cipher != nullptr) return cipher;
  cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) return nullptr;
  EVP_CIPHER* expected = nullptr;
  if (!fetched_cipher.compare_exchange_strong(expected, cipher, std::memory_order_acq_rel)) {
    EVP_CIPHER_free(cipher);
    return expected;
  }
  return cipher;
}

template <class Update>
bool update_in_pieces(Update update, EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in,
                      std::size_t size, std::size_t& written) {
  written = 0;
  while (size > 0) {
    const std::size_t piece = size < kMaxUpdate ? size : kMaxUpdate;
    int len = 0;
    if (update(ctx, out == nullptr ? nullptr : out + written, &len, in, static_cast<int>(piece)) != 1)
      return false;
    written += static_cast<std::size_t>(len);
    in += piece;
    size -= piece;
  }
  return true;
}

struct CipherContext {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx); }
};

// A context set up for `key` and `nonce` in the given direction. Setting one up
// allocates (the context, the provider's own state); a failure there is OpenSSL
// out of memory, reported as std::bad_alloc like the caller's own buffers.
void set_up_cipher(CipherContext& c, bool encrypt, base::ByteView key, base::ByteView nonce) {
  EVP_CIPHER* cipher = aes_256_gcm();
  if (c.ctx == nullptr || cipher == nullptr) throw std::bad_alloc();
  if (EVP_CipherInit_ex(c.ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_CipherInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0) != 1)
    throw std::bad_alloc();
}

}  // namespace

CipherResult aes256gcm_seal(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                            base::ByteView plaintext) {
  if (key.size() != 32 || nonce.size() != 12) return std::unexpected(CipherFailure::InvalidInput);
  CipherContext c;
  set_up_cipher(c, true, key, nonce);
  int len = 0;
  base::Bytes out(plaintext.size() + kTagSize);
  std::size_t ignored = 0;
  if (!update_in_pieces(EVP_EncryptUpdate, c.ctx, nullptr, aad.data(), aad.size(), ignored))
    return std::unexpected(CipherFailure::Library);
  std::size_t written = 0;
  if (!update_in_pieces(EVP_EncryptUpdate, c.ctx, out.data(), plaintext.data(), plaintext.size(), written))
    return std::unexpected(CipherFailure::Library);
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + written, &len) != 1)
    return std::unexpected(CipherFailure::Library);
  written += static_cast<std::size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + written) != 1)
    return std::unexpected(CipherFailure::Library);
  out.resize(written + kTagSize);
  return out;
}

CipherResult aes256gcm_open(base::ByteView key, base::ByteView nonce, base::ByteView aad,
                            base::ByteView sealed) {
  if (key.size() != 32 || nonce.size() != 12) return std::unexpected(CipherFailure::InvalidInput);
  // Bytes too short to carry a tag cannot be authentic.
  if (sealed.size() < kTagSize) return std::unexpected(CipherFailure::Unauthentic);
  CipherContext c;
  set_up_cipher(c, false, key, nonce);
  const std::size_t body = sealed.size() - kTagSize;
  base::Bytes out(body);
  int len = 0;
  std::size_t ignored = 0;
  if (!update_in_pieces(EVP_DecryptUpdate, c.ctx, nullptr, aad.data(), aad.size(), ignored))
    return std::unexpected(CipherFailure::Library);
  std::size_t written = 0;
  if (!update_in_pieces(EVP_DecryptUpdate, c.ctx, out.data(), sealed.data(), body, written))
    return std::unexpected(CipherFailure::Library);
  base::Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end());
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return std::unexpected(CipherFailure::Library);
  // The one verdict on the bytes themselves: the tag does not verify.
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + written, &len) != 1)
    return std::unexpected(CipherFailure::Unauthentic);
  out.resize(written + static_cast<std::size_t>(len));
  return out;
}

bool random_bytes(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    const std::size_t piece = size < kMaxUpdate ? size : kMaxUpdate;
    if (RAND_bytes(out, static_cast<int>(piece)) != 1) return false;
    out += piece;
    size -= piece;
  }
  return true;
}

bool crypto_initialize() {
  // Without its exit handler OpenSSL keeps its state until the process is gone: a
  // library thread still sealing or fetching while main returns finds it intact.
  // Only the first initialisation in the process decides this; an application
  // that initialised OpenSSL before loading the library keeps its own choice.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) return false;
  return aes_256_gcm() != nullptr;
}

namespace {

// Loading the library initialises OpenSSL; what fails here (no memory at load) is
// tried again where it is needed, and reported there.
[[gnu::constructor]] void initialize_crypto_at_load() { (void)crypto_initialize(); }

}  // namespace

}  // namespace quorvel::values

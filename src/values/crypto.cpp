#include "values/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace quorvel::values {

Sha256 sha256(base::ByteView data) {
  Sha256 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// A context that cannot be allocated is reported like any other allocation
// failure (std::bad_alloc), which the export guard turns into internal_failure.
Sha256Builder::Sha256Builder() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}

Sha256Builder::~Sha256Builder() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Builder::update(base::ByteView data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size());
}

Sha256 Sha256Builder::finish() {
  Sha256 out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &length);
  return out;
}

Sha256 hmac_sha256(base::ByteView key, base::ByteView data) {
  Sha256 out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &length);
  return out;
}

namespace {

constexpr std::size_t kTagSize = 16;

// OpenSSL takes int lengths: feed long inputs in pieces so nothing is ever cut short.
constexpr std::size_t kMaxUpdate = 1u << 30;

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

}  // namespace

std::optional<base::Bytes> aes256gcm_seal(base::ByteView key, base::ByteView nonce,
                                          base::ByteView aad, base::ByteView plaintext) {
  if (key.size() != 32 || nonce.size() != 12) return std::nullopt;
  CipherContext c;
  if (c.ctx == nullptr) return std::nullopt;
  int len = 0;
  base::Bytes out(plaintext.size() + kTagSize);
  if (EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  std::size_t ignored = 0;
  if (!update_in_pieces(EVP_EncryptUpdate, c.ctx, nullptr, aad.data(), aad.size(), ignored))
    return std::nullopt;
  std::size_t written = 0;
  if (!update_in_pieces(EVP_EncryptUpdate, c.ctx, out.data(), plaintext.data(), plaintext.size(), written))
    return std::nullopt;
  if (EVP_EncryptFinal_ex(c.ctx, out.data() + written, &len) != 1) return std::nullopt;
  written += static_cast<std::size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + written) != 1)
    return std::nullopt;
  out.resize(written + kTagSize);
  return out;
}

std::optional<base::Bytes> aes256gcm_open(base::ByteView key, base::ByteView nonce,
                                          base::ByteView aad, base::ByteView sealed) {
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < kTagSize) return std::nullopt;
  CipherContext c;
  if (c.ctx == nullptr) return std::nullopt;
  const std::size_t body = sealed.size() - kTagSize;
  base::Bytes out(body);
  int len = 0;
  if (EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), nonce.data()) != 1)
    return std::nullopt;
  std::size_t ignored = 0;
  if (!update_in_pieces(EVP_DecryptUpdate, c.ctx, nullptr, aad.data(), aad.size(), ignored))
    return std::nullopt;
  std::size_t written = 0;
  if (!update_in_pieces(EVP_DecryptUpdate, c.ctx, out.data(), sealed.data(), body, written))
    return std::nullopt;
  base::Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end());
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1) return std::nullopt;
  if (EVP_DecryptFinal_ex(c.ctx, out.data() + written, &len) != 1) return std::nullopt;
  out.resize(written + static_cast<std::size_t>(len));
  return out;
}

bool random_bytes(std::uint8_t* out, std::size_t size) {
  return RAND_bytes(out, static_cast<int>(size)) == 1;
}

}  // namespace quorvel::values

// Piece envelope and sealed recipes.
//
// Piece envelope (bytes):
//   offset 0  1 byte   version, always 2
//   offset 1  1 byte   flags: bit 0 (1) payload is a zstd frame,
//                             bit 1 (2) payload is sealed with AES-256-GCM;
//                             values above 3 are invalid
//   offset 2  rest     payload:
//     flags 0: the 65,536 plaintext bytes
//     flags 1: one zstd frame whose content is the 65,536 plaintext bytes
//     flags 2: 12-byte nonce, AES-256-GCM ciphertext of the plaintext, 16-byte tag
//     flags 3: 12-byte nonce, AES-256-GCM ciphertext of the zstd frame, 16-byte tag
// Writers produce flags 1 (plain) and flags 3 (sealed); the reader accepts all four.
//
// Sealed recipes (bytes): 12-byte nonce, AES-256-GCM ciphertext of the recipe list,
// 16-byte tag; no version, no flags, no compression.
//
// Nonce: the first 12 bytes of HMAC-SHA256(key, the 64 ASCII bytes of the digest
// text of the plaintext) -- the page before compression, or the recipe list. GCM
// uses it as its 96-bit nonce with no associated data. Because the nonce is a
// function of the plaintext, the ciphertext must be too: the zstd frame written
// here (level 3, content size recorded, no checksum, no dictionary ID, single
// threaded) is only produced by libzstd 1.5.7, so that one page never meets one
// nonce with two different frames.
#include "values/piece_codec.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
// Only this file uses the advanced API: the request ends here, not in the next
// source of its unity batch.
#undef ZSTD_STATIC_LINKING_ONLY

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "values/crypto.h"

namespace quorvel::values {
namespace {

constexpr std::size_t kDigestTextSize = 64;
// The cipher layer takes lengths as int; larger inputs are refused before they
// reach it rather than being truncated.
constexpr std::size_t kMaxCipherInput = static_cast<std::size_t>(INT_MAX) - kPieceTagSize;

struct CCtxFree {
  void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// zstd without memory for its context or its buffers is out of memory, like the
// piece buffers allocated beside it (std::bad_alloc), never a compression or
// frame error that would read as a damaged piece.
void throw_if_zstd_out_of_memory(std::size_t code) {
  if (ZSTD_isError(code) && ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) throw std::bad_alloc();
}

// The one place that turns a zstd error code into a wire error.
WireError zstd_failure(std::size_t code) {
  throw_if_zstd_out_of_memory(code);
  const char* name = ZSTD_getErrorName(code);
  return WireError::compression(name != nullptr && *name != '\0' ? std::string(name)
                                                                  : std::string("unknown error"));
}

bool is_digest_text(std::string_view text) {
  if (text.size() != kDigestTextSize) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

WireResult<void> set_parameter(ZSTD_CCtx* context, ZSTD_cParameter parameter, int value) {
  const std::size_t code = ZSTD_CCtx_setParameter(context, parameter, value);
  if (ZSTD_isError(code)) return wire_fail(zstd_failure(code));
  return {};
}

// Sealing fails only as OpenSSL's own error (Crypto); OpenSSL out of memory is
// std::bad_alloc from the cipher.
WireResult<base::Bytes> gcm_seal(EncryptionKeyView key, base::ByteView nonce,
                                 base::ByteView plaintext) {
  if (plaintext.size() > kMaxCipherInput) return wire_fail(WireError::crypto());
  CipherResult sealed = aes256gcm_seal(key, nonce, {}, plaintext);
  if (!sealed) return wire_fail(WireError::crypto());
  return std::move(*sealed);
}

// Opening: a tag that does not verify is WrongKeyOrCorrupt with `unauthentic`;
// OpenSSL failing otherwise is its own error (Crypto), not a verdict on the bytes.
WireResult<base::Bytes> gcm_open(EncryptionKeyView key, base::ByteView nonce, base::ByteView sealed,
                                 std::string_view unauthentic) {
  if (sealed.size() > kMaxCipherInput + kPieceTagSize)
    return wire_fail(WireError::wrong_key_or_corrupt(unauthentic));
  CipherResult opened = aes256gcm_open(key, nonce, {}, sealed);
  if (opened) return std::move(*opened);
  if (opened.error() == CipherFailure::Library) return wire_fail(WireError::crypto());
  return wire_fail(WireError::wrong_key_or_corrupt(unauthentic));
}

// Step 5 of opening: the payload (after any decryption) as the 65,536 plaintext bytes.
WireResult<base::Bytes> decompress_payload(base::ByteView payload) {
  constexpr std::string_view kInvalidFrame = "piece compression frame is invalid";
  ZSTD_FrameHeader header{};
  const std::size_t header_code = ZSTD_getFrameHeader(&header, payload.data(), payload.size());
  // 0 means a complete header was read; above 0 means the input is too short for one.
  if (header_code != 0 || header.frameType != ZSTD_frame ||
      header.frameContentSize != kPieceSize || header.dictID != 0)
    return wire_fail(WireError::wrong_key_or_corrupt(kInvalidFrame));
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
  if (ZSTD_isError(frame_size) || frame_size != payload.size())
    return wire_fail(WireError::wrong_key_or_corrupt(kInvalidFrame));

  std::unique_ptr<ZSTD_DCtx, DCtxFree> context(ZSTD_createDCtx());
  if (!context) throw std::bad_alloc();
  base::Bytes plaintext(kPieceSize);
  const std::size_t written =
      ZSTD_decompressDCtx(context.get(), plaintext.data(), plaintext.size(), payload.data(), payload.size());
  throw_if_zstd_out_of_memory(written);
  if (ZSTD_isError(written)) return wire_fail(WireError::wrong_key_or_corrupt(kInvalidFrame));
  if (written != kPieceSize)
    return wire_fail(WireError::wrong_key_or_corrupt("piece plaintext has the wrong size"));
  return plaintext;
}

}  // namespace

std::array<std::uint8_t, kPieceNonceSize> derive_piece_nonce(EncryptionKeyView key,
                                                             std::string_view digest_text) {
  const Sha256 mac = hmac_sha256(key, base::as_bytes(digest_text));
  std::array<std::uint8_t, kPieceNonceSize> nonce{};
  std::memcpy(nonce.data(), mac.data(), nonce.size());
  return nonce;
}

std::string sha256_hex(base::ByteView bytes) { return lowercase_hex_32(sha256(bytes)); }

std::string lowercase_hex_32(std::span<const std::uint8_t, 32> bytes) {
  return base::hex_lower(bytes);
}

WireResult<std::size_t> map_zstd_error(std::size_t code) {
  if (ZSTD_isError(code)) return wire_fail(zstd_failure(code));
  return code;
}

namespace detail {

WireResult<base::Bytes> compress_piece_for_version(base::ByteView plaintext,
                                                   std::uint32_t zstd_version) {
  if (plaintext.size() != kPieceSize) return wire_fail(WireError::wrong_piece_size(plaintext.size()));
  if (zstd_version != kRequiredZstdVersion) return wire_fail(WireError::wrong_zstd_version(zstd_version));
  std::unique_ptr<ZSTD_CCtx, CCtxFree> context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  auto* cctx = context.get();
  QV_TRY(set_parameter(cctx, ZSTD_c_compressionLevel, 3));
  QV_TRY(set_parameter(cctx, ZSTD_c_contentSizeFlag, 1));
  QV_TRY(set_parameter(cctx, ZSTD_c_checksumFlag, 0));
  QV_TRY(set_parameter(cctx, ZSTD_c_dictIDFlag, 0));
  QV_TRY(set_parameter(cctx, ZSTD_c_nbWorkers, 0));
  base::Bytes frame(ZSTD_compressBound(kPieceSize));
  QV_ASSIGN_OR_RETURN(const std::size_t size,
                      map_zstd_error(ZSTD_compress2(cctx, frame.data(), frame.size(), plaintext.data(),
                                                    plaintext.size())));
  frame.resize(size);
  return frame;
}

}  // namespace detail

WireResult<base::Bytes> compress_piece(base::ByteView plaintext) {
  return detail::compress_piece_for_version(plaintext, static_cast<std::uint32_t>(ZSTD_versionNumber()));
}

WireResult<base::Bytes> encode_plain_piece(base::ByteView plaintext) {
  QV_ASSIGN_OR_RETURN(const base::Bytes frame, compress_piece(plaintext));
  base::Bytes envelope;
  envelope.reserve(2 + frame.size());
  envelope.push_back(kPieceEnvelopeVersion);
  envelope.push_back(kPieceFlagZstd);
  envelope.insert(envelope.end(), frame.begin(), frame.end());
  return envelope;
}

WireResult<base::Bytes> seal_piece(EncryptionKeyView key, base::ByteView plaintext) {
  return seal_named_piece(key, plaintext, sha256_hex(plaintext));
}

WireResult<base::Bytes> seal_named_piece(EncryptionKeyView key, base::ByteView plaintext,
                                         std::string_view digest_text) {
  QV_ASSIGN_OR_RETURN(const base::Bytes frame, compress_piece(plaintext));
  const auto nonce = derive_piece_nonce(key, digest_text);
  QV_ASSIGN_OR_RETURN(const base::Bytes sealed, gcm_seal(key, nonce, frame));
  base::Bytes envelope;
  envelope.reserve(2 + nonce.size() + sealed.size());
  envelope.push_back(kPieceEnvelopeVersion);
  envelope.push_back(kPieceFlagZstd | kPieceFlagSealed);
  envelope.insert(envelope.end(), nonce.begin(), nonce.end());
  envelope.insert(envelope.end(), sealed.begin(), sealed.end());
  return envelope;
}

WireResult<base::Bytes> open_piece(std::string_view expected_digest, base::ByteView envelope,
                                   std::optional<EncryptionKeyView> key) {
  if (!is_digest_text(expected_digest))
    return wire_fail(WireError::invalid_record("piece digest is not a lowercase SHA-256 digest"));
  if (envelope.empty()) return wire_fail(WireError::invalid_piece("missing version"));
  if (envelope[0] != kPieceEnvelopeVersion) return wire_fail(WireError::unsupported_format(envelope[0]));
  if (envelope.size() < 2) return wire_fail(WireError::invalid_piece("missing flags"));
  const std::uint8_t flags = envelope[1];
  if (flags > (kPieceFlagZstd | kPieceFlagSealed))
    return wire_fail(WireError::invalid_piece("unknown flags"));
  if (envelope.size() < 3) return wire_fail(WireError::invalid_piece("missing payload"));

  base::ByteView payload = envelope.subspan(2);
  base::Bytes decrypted;  // owns the payload when it was sealed
  if ((flags & kPieceFlagSealed) != 0) {
    if (!key) return wire_fail(WireError::key_required());
    if (payload.size() < kPieceNonceSize + kPieceTagSize)
      return wire_fail(WireError::wrong_key_or_corrupt("piece ciphertext is truncated"));
    const auto nonce = derive_piece_nonce(*key, expected_digest);
    if (!std::equal(nonce.begin(), nonce.end(), payload.begin()))
      return wire_fail(WireError::wrong_key_or_corrupt("piece nonce or key is incorrect"));
    QV_ASSIGN_OR_RETURN(decrypted,
                        gcm_open(*key, nonce, payload.subspan(kPieceNonceSize), "piece authentication failed"));
    payload = decrypted;
  } else if (key) {
    return wire_fail(
        WireError::wrong_key_or_corrupt("configured encryption key disagrees with plaintext piece"));
  }

  base::Bytes plaintext;
  if ((flags & kPieceFlagZstd) != 0) {
    QV_ASSIGN_OR_RETURN(plaintext, decompress_payload(payload));
  } else {
    if (payload.size() != kPieceSize)
      return wire_fail(WireError::wrong_key_or_corrupt("piece plaintext has the wrong size"));
    plaintext.assign(payload.begin(), payload.end());
  }

  if (sha256_hex(plaintext) != expected_digest)
    return wire_fail(WireError::wrong_key_or_corrupt("piece plaintext digest is incorrect"));
  return plaintext;
}

WireResult<base::Bytes> seal_recipes(EncryptionKeyView key, base::ByteView recipe_list) {
  if (recipe_list.size() > kMaxCipherInput) return wire_fail(WireError::crypto());
  const auto nonce = derive_piece_nonce(key, sha256_hex(recipe_list));
  QV_ASSIGN_OR_RETURN(const base::Bytes sealed, gcm_seal(key, nonce, recipe_list));
  base::Bytes out;
  out.reserve(nonce.size() + sealed.size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

WireResult<base::Bytes> open_sealed_recipes(EncryptionKeyView key, base::ByteView sealed) {
  if (sealed.size() < kPieceNonceSize + kPieceTagSize)
    return wire_fail(WireError::wrong_key_or_corrupt("ciphertext is truncated"));
  const base::ByteView nonce = sealed.first(kPieceNonceSize);
  QV_ASSIGN_OR_RETURN(base::Bytes plaintext,
                      gcm_open(key, nonce, sealed.subspan(kPieceNonceSize), "authentication failed"));
  const auto canonical = derive_piece_nonce(key, sha256_hex(plaintext));
  if (!std::equal(canonical.begin(), canonical.end(), nonce.begin()))
    return wire_fail(WireError::wrong_key_or_corrupt("nonce is not canonical"));
  return plaintext;
}

}  // namespace quorvel::values

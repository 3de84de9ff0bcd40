// The piece codec: how one 65,536-byte database page (a piece, named by the SHA-256
// of its plaintext) is compressed with zstd, optionally sealed with AES-256-GCM
// under the application's 32-byte key, and wrapped in the piece envelope that goes
// to the bucket; the same sealing for recipe lists (sealed recipes); and the reader
// checks that decide whether fetched bytes can be trusted as a given piece.
//
// Every function is pure and safe to call from any thread: each call makes its own
// zstd context and buffers, nothing is cached, and a failed call leaves no state.
// zstd or OpenSSL without memory for their contexts is std::bad_alloc, as for the
// buffers allocated beside them: out of memory, never a damaged piece.
// Sealing is deterministic (the nonce derives from the key and the plaintext's
// digest), so the same page under the same key always gives the same bytes; that
// is why compression is pinned to libzstd 1.5.7.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "values/wire_error.h"

namespace quorvel::values {

inline constexpr std::size_t kPieceSize = 65536;
inline constexpr std::size_t kEncryptionKeySize = 32;
inline constexpr std::size_t kPieceNonceSize = 12;
inline constexpr std::size_t kPieceTagSize = 16;
inline constexpr std::uint8_t kPieceEnvelopeVersion = 2;
inline constexpr std::uint8_t kPieceFlagZstd = 1;
inline constexpr std::uint8_t kPieceFlagSealed = 2;
// libzstd 1.5.7, the only version allowed to compress (ZSTD_versionNumber()).
inline constexpr std::uint32_t kRequiredZstdVersion = 10507;

// The application's encryption key: AES-256 key and HMAC-SHA256 key at once. Every
// layer that holds a key holds this type.
using EncryptionKey = std::array<std::uint8_t, kEncryptionKeySize>;
using EncryptionKeyView = std::span<const std::uint8_t, kEncryptionKeySize>;

// The zstd frame of a 65,536-byte plaintext: level 3, content size recorded, no
// checksum, no dictionary ID, no worker threads. WrongPieceSize for another length,
// WrongZstdVersion when the linked libzstd is not 1.5.7, Compression on a zstd
// failure.
WireResult<base::Bytes> compress_piece(base::ByteView plaintext);

// The plain envelope: 02 01 then the frame of compress_piece.
WireResult<base::Bytes> encode_plain_piece(base::ByteView plaintext);

// The sealed envelope: 02 03, the nonce derived from the plaintext's digest text,
// then the AES-256-GCM ciphertext of the frame and its tag. Crypto when OpenSSL
// fails; the errors of compress_piece pass through.
WireResult<base::Bytes> seal_piece(EncryptionKeyView key, base::ByteView plaintext);
// seal_piece of a plaintext whose digest text the caller has just checked, so the
// page is not hashed a second time; with any other text the envelope would carry a
// nonce that no reader derives.
WireResult<base::Bytes> seal_named_piece(EncryptionKeyView key, base::ByteView plaintext,
                                         std::string_view digest_text);

// The 65,536 plaintext bytes of an envelope (any of flags 0 to 3), after checking
// that they are the piece named by `expected_digest` (64 lowercase hexadecimal
// characters) and that the envelope's sealing agrees with the configured key.
WireResult<base::Bytes> open_piece(std::string_view expected_digest, base::ByteView envelope,
                                   std::optional<EncryptionKeyView> key);

// Sealed recipes: the nonce derived from the list's digest text, then the
// AES-256-GCM ciphertext of the list and its tag (input length plus 28 bytes).
WireResult<base::Bytes> seal_recipes(EncryptionKeyView key, base::ByteView recipe_list);
// The recipe list back, or WrongKeyOrCorrupt "ciphertext is truncated",
// "authentication failed" or "nonce is not canonical".
WireResult<base::Bytes> open_sealed_recipes(EncryptionKeyView key, base::ByteView sealed);

// The 12-byte nonce for a plaintext whose digest text is given: the first 12 bytes
// of HMAC-SHA256(key, the 64 ASCII bytes of the digest text).
std::array<std::uint8_t, kPieceNonceSize> derive_piece_nonce(EncryptionKeyView key,
                                                             std::string_view digest_text);

// SHA-256 of the bytes as 64 lowercase hexadecimal characters (a digest text).
std::string sha256_hex(base::ByteView bytes);
// 32 bytes as 64 lowercase hexadecimal characters, high nibble first.
std::string lowercase_hex_32(std::span<const std::uint8_t, 32> bytes);

// A zstd return code as a size, or Compression carrying zstd's name for the error
// ("unknown error" when zstd has none).
WireResult<std::size_t> map_zstd_error(std::size_t code);

namespace detail {
// compress_piece with the libzstd version number given instead of asked for, so
// the version gate can be exercised against the one library that is linked.
WireResult<base::Bytes> compress_piece_for_version(base::ByteView plaintext,
                                                   std::uint32_t zstd_version);
}  // namespace detail

}  // namespace quorvel::values

/*
 * Builds each wire error from a kind and at most one payload, and turns it into display text or a
 * runtime error. The factories share one private constructor and fill either the text or the
 * number, leaving the other empty or zero, so that the defaulted equality compares like with like.
 * display() picks the wording by kind, and both runtime conversions use its result as their
 * message.
 */
#include "values/wire_error.h"

#include <string>

namespace quorvel::values {

WireError WireError::compression(std::string zstd_error_name) {
  return WireError(WireErrorKind::Compression, std::move(zstd_error_name), 0);
}
WireError WireError::crypto() { return WireError(WireErrorKind::Crypto, {}, 0); }
WireError WireError::duplicate_key(std::string key) {
  return WireError(WireErrorKind::DuplicateKey, std::move(key), 0);
}
WireError WireError::invalid_json(std::string_view message) {
  return WireError(WireErrorKind::InvalidJson, std::string(message), 0);
}
WireError WireError::invalid_piece(std::string_view message) {
  return WireError(WireErrorKind::InvalidPiece, std::string(message), 0);
}
WireError WireError::invalid_record(std::string message) {
  return WireError(WireErrorKind::InvalidRecord, std::move(message), 0);
}
WireError WireError::key_required() { return WireError(WireErrorKind::KeyRequired, {}, 0); }
WireError WireError::non_canonical_json() {
  return WireError(WireErrorKind::NonCanonicalJson, {}, 0);
}
// The signed version is kept in the unsigned number_ modulo 2^64 and cast back by
// format_version(): -1 is stored as 18446744073709551615 and still displays as -1.
WireError WireError::unsupported_format(std::int64_t version) {
  return WireError(WireErrorKind::UnsupportedFormat, {}, static_cast<std::uint64_t>(version));
}
WireError WireError::wrong_key_or_corrupt(std::string_view message) {
  return WireError(WireErrorKind::WrongKeyOrCorrupt, std::string(message), 0);
}
WireError WireError::wrong_piece_size(std::uint64_t size) {
  return WireError(WireErrorKind::WrongPieceSize, {}, size);
}
WireError WireError::wrong_zstd_version(std::uint32_t version) {
  return WireError(WireErrorKind::WrongZstdVersion, {}, version);
}

std::string WireError::display() const {
  switch (kind_) {
    case WireErrorKind::Compression:
      return "zstd failure: " + text_;
    case WireErrorKind::Crypto:
      return "AES-256-GCM operation failed";
    case WireErrorKind::DuplicateKey:
      return "duplicate JSON key: " + text_;
    case WireErrorKind::InvalidJson:
      return "invalid wire JSON: " + text_;
    case WireErrorKind::InvalidPiece:
      return "invalid piece envelope: " + text_;
    case WireErrorKind::InvalidRecord:
      return "invalid wire record: " + text_;
    case WireErrorKind::KeyRequired:
      return "piece encryption key is required";
    case WireErrorKind::NonCanonicalJson:
      return "wire JSON is not canonical";
    case WireErrorKind::UnsupportedFormat:
      return "unsupported wire format version: " + std::to_string(format_version());
    case WireErrorKind::WrongKeyOrCorrupt:
      return text_;
    case WireErrorKind::WrongPieceSize:
      return "piece has " + std::to_string(number_) + " bytes";
    case WireErrorKind::WrongZstdVersion:
      return "libzstd version " + std::to_string(number_) + " is not 1.5.7";
  }
  // Reached only when kind_ holds no listed enumerator. The switch has no default, so a compiler
  // that checks enum switches can point out a new variant without a text.
  return "unknown wire error";
}

base::RuntimeError wire_error_to_runtime(const WireError& error) {
  // Integrity stands unless a case replaces it. Because the switch has a default, a new
  // WireErrorKind silently becomes an integrity error until it gets its own case here.
  base::ErrorKind kind = base::ErrorKind::Integrity;
  switch (error.kind()) {
    case WireErrorKind::Crypto:
    case WireErrorKind::WrongKeyOrCorrupt:
      kind = base::ErrorKind::WrongKeyOrCorrupt;
      break;
    case WireErrorKind::KeyRequired:
      kind = base::ErrorKind::KeyRequired;
      break;
    case WireErrorKind::UnsupportedFormat:
      kind = base::ErrorKind::FormatVersionUnsupported;
      break;
    default:
      break;
  }
  return wire_error_to_runtime(error, kind);
}

base::RuntimeError wire_error_to_runtime(const WireError& error, base::ErrorKind kind) {
  return base::make_error(kind, error.display());
}

}  // namespace quorvel::values

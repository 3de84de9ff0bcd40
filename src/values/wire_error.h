// WireError is the error of canonical JSON, of every wire record reader and writer
// and of the piece codec. It is a plain value (no shared state) owned by whoever
// holds it; any thread may create, copy or convert one.
//
// The twelve variants are a fixed list: the enumerator's value is the discriminant
// (0 to 11) and `display()` gives the fixed text of each variant. A wire error
// crosses into the runtime through exactly one of the conversions below: the
// standard mapping or a conversion with a kind the caller chooses.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace quorvel::values {

enum class WireErrorKind : std::uint8_t {
  Compression = 0,        // payload: the zstd error name
  Crypto = 1,             // no payload
  DuplicateKey = 2,       // payload: the repeated key
  InvalidJson = 3,        // payload: the parser message
  InvalidPiece = 4,       // payload: what is wrong with the envelope
  InvalidRecord = 5,      // payload: what is wrong with the record
  KeyRequired = 6,        // no payload
  NonCanonicalJson = 7,   // no payload
  UnsupportedFormat = 8,  // payload: signed 64-bit format version
  WrongKeyOrCorrupt = 9,  // payload: the text shown alone
  WrongPieceSize = 10,    // payload: unsigned 64-bit size
  WrongZstdVersion = 11,  // payload: unsigned 32-bit libzstd version number
};

class WireError {
 public:
  static WireError compression(std::string zstd_error_name);
  static WireError crypto();
  static WireError duplicate_key(std::string key);
  static WireError invalid_json(std::string_view message);
  static WireError invalid_piece(std::string_view message);
  static WireError invalid_record(std::string message);
  static WireError key_required();
  static WireError non_canonical_json();
  static WireError unsupported_format(std::int64_t version);
  static WireError wrong_key_or_corrupt(std::string_view message);
  static WireError wrong_piece_size(std::uint64_t size);
  static WireError wrong_zstd_version(std::uint32_t version);

  WireErrorKind kind() const { return kind_; }
  // The text payload of Compression, DuplicateKey, InvalidJson, InvalidPiece,
  // InvalidRecord and WrongKeyOrCorrupt; empty for the other variants.
  const std::string& text() const { return text_; }
  // The numeric payload: the version of UnsupportedFormat (as its signed value),
  // the size of WrongPieceSize, the version number of WrongZstdVersion; else 0.
  std::int64_t format_version() const { return static_cast<std::int64_t>(number_); }
  std::uint64_t number() const { return number_; }

  // The display text, e.g. "invalid wire record: " + payload.
  std::string display() const;

  bool operator==(const WireError&) const = default;

 private:
  WireError(WireErrorKind kind, std::string text, std::uint64_t number)
      : kind_(kind), text_(std::move(text)), number_(number) {}

  WireErrorKind kind_;
  std::string text_;
  std::uint64_t number_;
};

template <class T>
using WireResult = std::expected<T, WireError>;

inline std::unexpected<WireError> wire_fail(WireError error) {
  return std::unexpected<WireError>(std::move(error));
}

// The standard conversion: Crypto and WrongKeyOrCorrupt become wrong_key_or_corrupt,
// KeyRequired becomes key_required, UnsupportedFormat becomes
// format_version_unsupported, every other variant integrity_error. The message is
// the display text; there is no detail.
base::RuntimeError wire_error_to_runtime(const WireError& error);
// Conversion with one fixed kind chosen by the caller; message as above.
base::RuntimeError wire_error_to_runtime(const WireError& error, base::ErrorKind kind);

// Result adapters for use with QV_TRY / QV_ASSIGN_OR_RETURN inside functions that
// return base::Result: QV_ASSIGN_OR_RETURN(auto v, wire_to_runtime(read_x(...))).
template <class T>
base::Result<T> wire_to_runtime(WireResult<T>&& result) {
  if (!result) return base::fail(wire_error_to_runtime(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
template <class T>
base::Result<T> wire_to_runtime(WireResult<T>&& result, base::ErrorKind kind) {
  if (!result) return base::fail(wire_error_to_runtime(result.error(), kind));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace quorvel::values

// StatementParams: a recipe statement's encoded bindings. They are built from the
// bytes when a statement runs, and read back from stored records as their canonical
// base64 text, which is checked when the record is read but decoded only when the
// bytes are asked for: opening a branch reads every outbox record, and most of their
// bindings are only ever written out again as the same text.
//
// Either form gives the same value: equality, size and the base64 text are those of
// the bytes. A value is immutable once built (no cache filled on read), so any thread
// may copy or read its own or a shared const one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "values/wire_error.h"

namespace quorvel::values {

class StatementParams {
 public:
  StatementParams() = default;
  // Implicit: the bytes are the value.
  StatementParams(base::Bytes bytes) : value_(std::move(bytes)) {}
  StatementParams(std::initializer_list<std::uint8_t> bytes) : value_(base::Bytes(bytes)) {}

  // The value of a canonical base64 text, checked here and decoded later; the
  // InvalidRecord error of decode_canonical_base64 when the text is not canonical.
  static WireResult<StatementParams> from_canonical_base64(std::string text);

  // The bytes (decoded from the text when held as text).
  base::Bytes bytes() const;
  // The number of bytes.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Appends the canonical base64 text of the bytes.
  void append_base64(base::Bytes& out) const;
  std::string base64() const;

  bool operator==(const StatementParams& other) const;

 private:
  struct Base64Text {
    std::string text;  // canonical, checked
  };
  std::variant<base::Bytes, Base64Text> value_;
};

}  // namespace quorvel::values

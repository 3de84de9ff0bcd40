/*
 * Turns parsed JSON values into typed record fields, and digests and counters back into wire form.
 * The object that expect_wire_object accepts is the one take_wire_field looks keys up in, and the
 * value found there goes on to a reader for its type. Failures come back as results built through
 * invalid_record_error, except a format number that differs from the expected one, which has its
 * own error kind.
 */
#include "values/field_readers.h"

#include <limits>
#include <utility>

namespace quorvel::values {
namespace {

// "<label><suffix>", e.g. "head revision" + " must be a string".
WireError labelled(std::string_view label, std::string_view suffix) {
  std::string message;
  message.reserve(label.size() + suffix.size());
  message += label;
  message += suffix;
  return invalid_record_error(std::move(message));
}

}  // namespace

WireError invalid_record_error(std::string text) {
  return WireError::invalid_record(std::move(text));
}

WireResult<const WireValue*> take_wire_field(const WireValue::Object& object,
                                             std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) {
    std::string message = "missing ";
    message += key;
    return wire_fail(invalid_record_error(std::move(message)));
  }
  // Points into the caller's object, so nothing is copied and the object must stay alive and
  // unmodified while the pointer is used.
  return &it->second;
}

WireResult<const WireValue::Object*> expect_wire_object(const WireValue& value,
                                                        std::span<const std::string_view> keys,
                                                        std::string_view label) {
  const WireValue::Object* object = value.as_object();
  if (object == nullptr) return wire_fail(labelled(label, " must be an object"));
  // Equal counts plus every listed key present rule out extra keys, but only if the list has no
  // duplicates. With keys {a, b}, an object {a, c} passes the count and fails on b; a list {a, a}
  // would let {a, c} through.
  bool shape_ok = object->size() == keys.size();
  for (std::size_t i = 0; shape_ok && i < keys.size(); ++i) {
    shape_ok = object->find(keys[i]) != object->end();
  }
  if (!shape_ok) return wire_fail(labelled(label, " has an invalid object shape"));
  return object;
}

WireResult<const WireValue::Object*> expect_wire_object(
    const WireValue& value, std::initializer_list<std::string_view> keys, std::string_view label) {
  // The span borrows the list's backing array, which lives until this call returns; the result
  // points into the value, not into the keys.
  return expect_wire_object(value, std::span<const std::string_view>(keys.begin(), keys.size()),
                            label);
}

WireResult<const WireValue::Array*> expect_wire_array(const WireValue& value,
                                                      std::string_view label) {
  const WireValue::Array* array = value.as_array();
  if (array == nullptr) return wire_fail(labelled(label, " must be an array"));
  return array;
}

WireResult<std::string> read_wire_string(const WireValue& value, std::string_view label) {
  const std::string* text = value.as_string();
  if (text == nullptr) return wire_fail(labelled(label, " must be a string"));
  return *text;
}

WireResult<std::string> read_wire_nonempty_string(const WireValue& value, std::string_view label) {
  const std::string* text = value.as_string();
  if (text == nullptr) return wire_fail(labelled(label, " must be a string"));
  if (text->empty()) return wire_fail(labelled(label, " must be a non-empty string"));
  return *text;
}

WireResult<std::uint64_t> read_wire_u64(const WireValue& value, std::string_view label) {
  const std::int64_t* number = value.as_integer();
  if (number == nullptr || *number < 0) {
    return wire_fail(labelled(label, " must be a non-negative integer"));
  }
  // Lossless, since negatives were refused above; the largest result is therefore 2^63 - 1, not
  // the full unsigned range.
  return static_cast<std::uint64_t>(*number);
}

WireResult<Digest> read_wire_digest(const WireValue& value, std::string_view label) {
  const std::string* text = value.as_string();
  if (text == nullptr) return wire_fail(labelled(label, " must be a string"));
  auto digest = parse_digest_str(*text);
  // The validator's own field and message are dropped so that the error names the caller's label.
  if (!digest) return wire_fail(labelled(label, " is not a lowercase SHA-256 digest"));
  return std::move(*digest);
}

WireResult<std::optional<Digest>> read_wire_optional_digest(const WireValue& value,
                                                            std::string_view label) {
  // Null must be handled first, because read_wire_digest would refuse it as not a string.
  if (value.is_null()) return std::optional<Digest>();
  QV_ASSIGN_OR_RETURN(Digest digest, read_wire_digest(value, label));
  return std::optional<Digest>(std::move(digest));
}

WireResult<void> read_wire_format_version(const WireValue& value, std::int64_t expected) {
  const std::int64_t* number = value.as_integer();
  if (number == nullptr) {
    return wire_fail(invalid_record_error("wire format version must be an integer"));
  }
  if (*number != expected) return wire_fail(WireError::unsupported_format(*number));
  return {};
}

WireResult<std::int64_t> check_wire_i64(std::uint64_t value, std::string_view label) {
  // Compared as unsigned: 9223372036854775807 passes, while 9223372036854775808 is refused here
  // because the cast below would make it negative.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return wire_fail(labelled(label, " exceeds the signed 64-bit wire range"));
  }
  return static_cast<std::int64_t>(value);
}

WireValue digest_to_wire(const Digest& digest) { return WireValue(digest.text()); }

WireValue optional_digest_to_wire(const std::optional<Digest>& digest) {
  // A default-built WireValue is the JSON null that read_wire_optional_digest reads back as none.
  if (!digest) return WireValue();
  return digest_to_wire(*digest);
}

}  // namespace quorvel::values

// The shared field readers and writers of every wire record, bucket or local.
//
// A record is read from its canonical JSON object against an exact key set, and
// each field of the wrong form is refused with InvalidRecord carrying a message
// made of the field's label and a fixed template, such as "head revision must be a
// string" or "missing tag". The label is the static text put in place of "{}".
//
// Every function is pure (no I/O, no shared state) and any thread may call it.
// Readers that hand back a pointer point into the value passed in, which must
// outlive the pointer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "values/canonical_json.h"
#include "values/domain.h"
#include "values/wire_error.h"

namespace quorvel::values {

// The InvalidRecord error carrying the text.
WireError invalid_record_error(std::string text);

// The value under `key`, or "missing <key>".
WireResult<const WireValue*> take_wire_field(const WireValue::Object& object, std::string_view key);

// The object if it holds exactly the listed keys. Not an object: "<label> must be
// an object"; a key count different from the list's length or a listed key
// missing: "<label> has an invalid object shape". The count is compared first, and
// since object keys are unique the listed keys are then all there is.
WireResult<const WireValue::Object*> expect_wire_object(const WireValue& value,
                                                        std::span<const std::string_view> keys,
                                                        std::string_view label);
WireResult<const WireValue::Object*> expect_wire_object(
    const WireValue& value, std::initializer_list<std::string_view> keys, std::string_view label);

// The elements, or "<label> must be an array".
WireResult<const WireValue::Array*> expect_wire_array(const WireValue& value,
                                                      std::string_view label);

// The text, or "<label> must be a string".
WireResult<std::string> read_wire_string(const WireValue& value, std::string_view label);

// As read_wire_string; an empty text gives "<label> must be a non-empty string".
WireResult<std::string> read_wire_nonempty_string(const WireValue& value, std::string_view label);

// An integer of at least 0, else "<label> must be a non-negative integer".
WireResult<std::uint64_t> read_wire_u64(const WireValue& value, std::string_view label);

// Not a string: "<label> must be a string"; not exactly 64 characters of [0-9a-f]:
// "<label> is not a lowercase SHA-256 digest".
WireResult<Digest> read_wire_digest(const WireValue& value, std::string_view label);

// Null gives none; any other value is read as read_wire_digest.
WireResult<std::optional<Digest>> read_wire_optional_digest(const WireValue& value,
                                                            std::string_view label);

// The record format number under "format": not an integer gives "wire format version
// must be an integer", an integer other than `expected` the UnsupportedFormat error
// carrying it. Used by the records whose format is checked that way (chunk,
// manifest, ancestry proof).
WireResult<void> read_wire_format_version(const WireValue& value, std::int64_t expected);

// A u64 counter as a wire integer: 2^63 or more gives "<label> exceeds the signed
// 64-bit wire range".
WireResult<std::int64_t> check_wire_i64(std::uint64_t value, std::string_view label);

// The digest as a string value.
WireValue digest_to_wire(const Digest& digest);

// The digest as a string value, or null when absent.
WireValue optional_digest_to_wire(const std::optional<Digest>& digest);

}  // namespace quorvel::values

// Helpers the branch's stored-record codecs share: the refusal of a malformed
// record, field access into an object whose keys were already checked, the record
// format numbers and the identifier of a canonical JSON identity.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "values/canonical_json.h"
#include "values/domain.h"
#include "values/wire_error.h"

namespace quorvel::branch {

// "format" of a record holding a plain recipe, and of one holding a checked recipe.
inline constexpr std::int64_t kPlainFormat = 1;
inline constexpr std::int64_t kCheckedFormat = 2;

inline std::unexpected<values::WireError> refuse(std::string message) {
  return values::wire_fail(values::WireError::invalid_record(std::move(message)));
}

// The value of `key`, which the caller's key check guarantees is present.
inline const values::WireValue& field(const values::WireValue::Object& object,
                                      std::string_view key) {
  return object.find(key)->second;
}

// The digest of the identity's canonical JSON bytes.
inline values::Digest identifier_of(const values::WireValue& identity) {
  return values::digest_of_bytes(values::canonical_json_to_vec(identity));
}

}  // namespace quorvel::branch

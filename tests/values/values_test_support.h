// Helpers shared by the values tests: record text, parsed JSON values, digests
// from repeated characters, and the statement outcomes and bindings recipes hold.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "values/canonical_json.h"
#include "values/domain.h"
#include "values/recipe.h"
#include "values/wire_error.h"

namespace quorvel::values::values_test {

// Encoded bytes as text.
inline std::string text_of(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A value's canonical JSON text.
inline std::string text_of(const WireValue& value) { return text_of(canonical_json_to_vec(value)); }

// The value of canonical JSON text; a test failure (and the null value) when it
// does not parse.
inline WireValue parse(const std::string& text) {
  auto value = canonical_json_parse(std::string_view(text));
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(WireValue());
}

inline WireError invalid(std::string text) { return WireError::invalid_record(std::move(text)); }

// The digest of 64 hex characters.
inline Digest digest(std::string_view text) { return parse_digest_str(text).value(); }

// The digest whose 64 hex characters are all `c`.
inline Digest repeated(char c) { return digest(std::string(64, c)); }

// A writing statement whose step failed a UNIQUE constraint (19/2067) inside a
// transaction.
inline StatementPredicate observed_constraint() {
  return StatementPredicate{StatementPredicate::Observed{
      ExecutionObservation{ExecutionPhase::Step, 19, 2067, true, false, true}}};
}

inline StatementPredicate physical_commit() { return StatementPredicate{StatementPredicate::PhysicalCommit{}}; }

inline StatementPredicate refused(ExecutionObservation observation, std::string reason) {
  return StatementPredicate{StatementPredicate::NonReplayable{observation, std::move(reason)}};
}

// The bindings of one positional NULL parameter.
inline const base::Bytes kOneNull = {'T', 'R', 'B', '1', 'S', 0, 0, 0, 1, 'N'};

}  // namespace quorvel::values::values_test

// The wire form of statement predicates and execution observations: the expected
// outcome that a checked recipe stores under "outcome" for each of its statements.
//
// The writer gives the predicate's canonical JSON object and never fails; the
// reader checks the exact key set of each variant, every field's form, and finally
// the predicate validity rule, so every predicate it accepts is one a checked recipe
// may hold. Booleans travel as the integers 0 and 1. All functions are pure and any
// thread may call them.
#pragma once

#include <cstdint>
#include <string_view>

#include "values/canonical_json.h"
#include "values/recipe.h"
#include "values/wire_error.h"

namespace quorvel::values {

// {"tag":"physical_commit"}, {"observation":{...},"tag":"observed"} or
// {"observation":{...},"reason":"...","tag":"non_replayable"}.
WireValue encode_statement_predicate(const StatementPredicate& predicate);

// The predicate in `value`, or InvalidRecord with the first rule broken.
WireResult<StatementPredicate> decode_statement_predicate(const WireValue& value);

// A SQLite result code under `key`: "missing <key>", "error code must be an
// integer", "error code out of range" (outside the signed 32-bit range).
WireResult<std::int32_t> read_result_code(const WireValue::Object& object, std::string_view key);

// A flag under `key` written as 0 or 1: "missing <key>", else "execution state must
// be boolean" for any other value.
WireResult<bool> read_state_flag(const WireValue::Object& object, std::string_view key);

}  // namespace quorvel::values

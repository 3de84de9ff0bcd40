// The refusal of a record whose text breaks its form, for the values' record
// readers.
#pragma once

#include <string>
#include <utility>

#include "values/field_readers.h"
#include "values/wire_error.h"

namespace quorvel::values {

inline WireError invalid(std::string text) { return invalid_record_error(std::move(text)); }

}  // namespace quorvel::values

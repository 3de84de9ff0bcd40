// WireValue's copy, move and destruction, kept out of line (and out of the parser's
// translation unit) so the recursive variant is not inlined into every caller.
#include "values/canonical_json.h"

namespace quorvel::values {

WireValue::WireValue(const WireValue& other) = default;
WireValue::WireValue(WireValue&& other) noexcept = default;
WireValue& WireValue::operator=(const WireValue& other) = default;
WireValue& WireValue::operator=(WireValue&& other) noexcept = default;
WireValue::~WireValue() = default;

}  // namespace quorvel::values

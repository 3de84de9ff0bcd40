// Canonical JSON parser over arbitrary bytes: it must never crash, it must give the
// reference verdict (lenient parse, then the writer's bytes compared with the input),
// and whatever it accepts must be exactly the writer's encoding of the parsed value.
// The deferring parse (a large array checked but built element by element later)
// must give the same verdicts, and its elements the same value.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "values/canonical_json.h"
#include "values/canonical_json_reference.h"

namespace {

// The deferring parse of the input with `key` (empty: the outermost array) against
// the whole parse's verdict.
void check_deferred(quorvel::base::ByteView input, std::string_view key,
                    const quorvel::values::WireResult<quorvel::values::WireValue>& whole) {
  using namespace quorvel::values;
  auto deferred = canonical_json_parse_deferring(input, key);
  if (deferred.has_value() != whole.has_value()) std::abort();
  if (!deferred) {
    if (!(deferred.error() == whole.error())) std::abort();
    return;
  }
  WireValue rebuilt = deferred->value;
  if (deferred->deferred) {
    WireValue::Array* target = nullptr;
    if (key.empty()) {
      target = rebuilt.as_array();
    } else if (WireValue::Object* object = rebuilt.as_object()) {
      auto found = object->find(key);
      if (found != object->end()) target = found->second.as_array();
    }
    if (target == nullptr || !target->empty()) std::abort();
    for (const JsonSpan& span : deferred->elements) {
      auto element = canonical_json_parse_deferred_element(input, span, key.empty() ? 1 : 2);
      if (!element) std::abort();
      target->push_back(std::move(*element));
    }
  } else if (!deferred->elements.empty()) {
    std::abort();
  }
  if (!(rebuilt == *whole)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const quorvel::base::ByteView input(data, size);
  auto value = quorvel::values::canonical_json_parse(input);
  check_deferred(input, "", value);
  check_deferred(input, "a", value);
  auto reference = quorvel::values::canonical_json_parse_by_reencoding(input);
  if (value.has_value() != reference.has_value()) std::abort();
  if (!value) {
    if (!(value.error() == reference.error())) std::abort();
    // Every refusal has a display text.
    if (value.error().display().empty()) std::abort();
    return 0;
  }
  if (!(*value == *reference)) std::abort();
  const quorvel::base::Bytes encoded = quorvel::values::canonical_json_to_vec(*value);
  if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), data)) std::abort();
  return 0;
}

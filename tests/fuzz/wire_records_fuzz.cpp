// Reads arbitrary bytes as each of the bucket and recipe records. Canonical JSON
// gives every record one encoding, so whatever a reader accepts must be written back
// by its writer as the very same bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "values/bucket_records.h"
#include "values/recipe_records.h"

namespace {

void require_same(const quorvel::base::Bytes& written, quorvel::base::ByteView input) {
  if (!std::equal(written.begin(), written.end(), input.begin(), input.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace values = quorvel::values;
  const quorvel::base::ByteView input(data, size);

  if (auto head = values::decode_head(input)) {
    auto written = values::encode_head(*head);
    if (!written) std::abort();
    require_same(*written, input);
  }
  if (auto floor = values::decode_floor(input)) require_same(values::encode_floor(*floor), input);
  if (auto chunk = values::decode_chunk(input)) require_same(values::encode_chunk(*chunk), input);
  if (auto manifest = values::decode_manifest(input)) {
    require_same(values::encode_manifest(*manifest), input);
  }
  if (auto recipes = values::decode_recipe_list(input)) {
    auto written = values::encode_recipe_list(*recipes);
    if (!written) std::abort();
    require_same(*written, input);
  }
  return 0;
}

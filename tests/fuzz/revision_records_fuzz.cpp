// Reads arbitrary bytes as a revision record and as an ancestry proof. Whatever a
// reader accepts must be written back as the very same bytes (canonical JSON), and
// opening the recipes of an accepted revision must answer with a result, never a
// crash, whatever the sealed bytes hold. The reader that only checks the form of
// plain recipes (decode_revision_keeping_record) must give the building reader's
// verdict: the same error, or an equal revision once its recipes are built.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

#include "base/bytes.h"
#include "values/ancestry_proof.h"
#include "values/revision.h"

namespace {

void require_same(const quorvel::base::Bytes& written, quorvel::base::ByteView input) {
  if (!std::equal(written.begin(), written.end(), input.begin(), input.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace values = quorvel::values;
  const quorvel::base::ByteView input(data, size);

  const auto built = values::decode_revision(input);
  quorvel::base::Bytes kept(input.begin(), input.end());
  const auto deferred = values::decode_revision_keeping_record(kept);
  if (built.has_value() != deferred.has_value()) std::abort();
  if (!built && !(built.error() == deferred.error())) std::abort();
  if (built && !(*built == *deferred)) std::abort();

  if (const auto& revision = built) {
    auto written = values::encode_revision(*revision);
    if (!written) std::abort();
    require_same(*written, input);
    // The seeds' sealed revisions use the key 00 01 ... 1f.
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    const auto with_key = revision->has_sealed_recipes()
                              ? std::optional<values::EncryptionKeyView>(key)
                              : std::nullopt;
    auto recipes = values::check_revision_recipes(*revision, with_key);
    if (recipes && !revision->has_sealed_recipes() &&
        recipes->size() != revision->transaction_ids().size()) {
      std::abort();
    }
  }
  if (auto proof = values::decode_ancestry_proof(input)) {
    require_same(values::encode_ancestry_proof(*proof), input);
  }
  return 0;
}

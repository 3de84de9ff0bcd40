// Pages, digests and batch keys for the prefetch installation tests.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "prefetch/install_verification.h"
#include "values/domain.h"

namespace quorvel::prefetch::testing {

// A full page whose bytes depend on `seed` (different seeds, different pages).
inline base::Bytes test_page(std::uint8_t seed, std::size_t size = kPrefetchPageSize) {
  base::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed * 31 + i * 7);
  return bytes;
}

inline values::Digest test_page_digest(std::uint8_t seed) {
  return values::digest_of_bytes(test_page(seed));
}

// The identity of a made-up base revision.
inline values::Digest test_base(std::string_view name) {
  return values::digest_of_bytes(base::as_bytes(name));
}

inline InstallBatchKey test_key(std::string_view base_name = "base-a", std::uint64_t token = 7,
                                std::uint64_t generation = 3, std::uint64_t sequence = 0) {
  return InstallBatchKey{test_base(base_name), token, generation, sequence};
}

}  // namespace quorvel::prefetch::testing

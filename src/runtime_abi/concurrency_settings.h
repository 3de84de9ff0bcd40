// Adaptive concurrency settings shared by the upload and prefetch option records:
// the one place their rules are checked. Pure; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>

#include "base/result.h"

namespace quorvel::runtime_abi {

// Positive settings with minimum <= base <= maximum; a starting limit, when given,
// lies between minimum and maximum.
struct AdaptiveConcurrencySettings {
  std::uint32_t minimum = 0;
  std::uint32_t base = 0;
  std::uint32_t maximum = 0;
  std::uint32_t sample_window = 0;
  std::optional<std::uint32_t> starting_limit;
  // The limit the policy starts at: the starting limit when given, else the minimum.
  std::uint32_t start_limit() const { return starting_limit.value_or(minimum); }
  bool operator==(const AdaptiveConcurrencySettings&) const = default;
};

// Builds adaptive settings with the rules of the transfer layer: "adaptive
// concurrency settings must be positive", "adaptive concurrency bounds are not
// ordered", "adaptive concurrency starting limit is outside bounds".
base::Result<AdaptiveConcurrencySettings> validate_adaptive_concurrency(
    std::uint32_t minimum, std::uint32_t base, std::uint32_t maximum, std::uint32_t sample_window,
    std::optional<std::uint32_t> starting_limit);

}  // namespace quorvel::runtime_abi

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

// The rules of adaptive concurrency settings, over the policy's own 64-bit widths,
// checked in this order (all contract_violation): a zero setting "adaptive
// concurrency settings must be positive"; maximum < initial or initial < minimum
// "adaptive concurrency bounds are not ordered"; a starting limit outside
// [minimum, maximum] "adaptive concurrency starting limit is outside bounds"; a
// window above kMaxAdaptiveSampleWindow, whose baseline ring of eight windows
// would not fit in 64 bits, "adaptive sample window is too large".
inline constexpr std::uint64_t kMaxAdaptiveSampleWindow = 2'305'843'009'213'693'951ULL;  // (2^64 - 1) / 8
base::Result<> check_adaptive_concurrency(std::uint64_t minimum, std::uint64_t initial, std::uint64_t maximum,
                                          std::uint64_t sample_window, std::optional<std::uint64_t> starting_limit);

// Builds adaptive settings with the rules of the transfer layer: "adaptive
// concurrency settings must be positive", "adaptive concurrency bounds are not
// ordered", "adaptive concurrency starting limit is outside bounds".
base::Result<AdaptiveConcurrencySettings> validate_adaptive_concurrency(
    std::uint32_t minimum, std::uint32_t base, std::uint32_t maximum, std::uint32_t sample_window,
    std::optional<std::uint32_t> starting_limit);

}  // namespace quorvel::runtime_abi

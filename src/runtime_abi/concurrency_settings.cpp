/*
 * Checks the bounds of an adaptive concurrency policy and builds the settings from them. The
 * 32-bit builder widens its values into the 64-bit check, so both entry points share one set of
 * rules and one order of errors.
 */
#include "runtime_abi/concurrency_settings.h"

namespace quorvel::runtime_abi {

base::Result<> check_adaptive_concurrency(std::uint64_t minimum, std::uint64_t initial, std::uint64_t maximum,
                                          std::uint64_t sample_window, std::optional<std::uint64_t> starting_limit) {
  if (minimum == 0 || initial == 0 || maximum == 0 || sample_window == 0) {
    return base::fail(base::ErrorKind::ContractViolation, "adaptive concurrency settings must be positive");
  }
  if (!(minimum <= initial && initial <= maximum)) {
    return base::fail(base::ErrorKind::ContractViolation, "adaptive concurrency bounds are not ordered");
  }
  // Both ends are allowed: with bounds 1 and 128, a starting limit of 128 passes and 129 fails.
  if (starting_limit && (*starting_limit < minimum || *starting_limit > maximum)) {
    return base::fail(base::ErrorKind::ContractViolation, "adaptive concurrency starting limit is outside bounds");
  }
  if (sample_window > kMaxAdaptiveSampleWindow) {
    return base::fail(base::ErrorKind::ContractViolation, "adaptive sample window is too large");
  }
  return {};
}

base::Result<AdaptiveConcurrencySettings> validate_adaptive_concurrency(
    std::uint32_t minimum, std::uint32_t base, std::uint32_t maximum, std::uint32_t sample_window,
    std::optional<std::uint32_t> starting_limit) {
  // A 32-bit window is far below kMaxAdaptiveSampleWindow, so the window-size error cannot arise
  // on this path.
  QV_TRY(check_adaptive_concurrency(minimum, base, maximum, sample_window, starting_limit));
  return AdaptiveConcurrencySettings{minimum, base, maximum, sample_window, starting_limit};
}

}  // namespace quorvel::runtime_abi

#include "runtime_abi/concurrency_settings.h"

namespace quorvel::runtime_abi {

base::Result<AdaptiveConcurrencySettings> validate_adaptive_concurrency(
    std::uint32_t minimum, std::uint32_t base, std::uint32_t maximum, std::uint32_t sample_window,
    std::optional<std::uint32_t> starting_limit) {
  if (minimum == 0 || base == 0 || maximum == 0 || sample_window == 0) {
    return base::fail(base::ErrorKind::ContractViolation, "adaptive concurrency settings must be positive");
  }
  if (!(minimum <= base && base <= maximum)) {
    return base::fail(base::ErrorKind::ContractViolation, "adaptive concurrency bounds are not ordered");
  }
  if (starting_limit && (*starting_limit < minimum || *starting_limit > maximum)) {
    return base::fail(base::ErrorKind::ContractViolation, "adaptive concurrency starting limit is outside bounds");
  }
  return AdaptiveConcurrencySettings{minimum, base, maximum, sample_window, starting_limit};
}

}  // namespace quorvel::runtime_abi

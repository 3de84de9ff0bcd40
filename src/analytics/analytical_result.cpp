/*
 * Compares two result values: the alternatives must match first, then doubles go by raw bits and
 * the rest by variant equality.
 */
#include "analytics/analytical_result.h"

#include <bit>

namespace quorvel::analytics {

bool operator==(const AnalyticalValue& a, const AnalyticalValue& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const double* x = std::get_if<double>(&a.value)) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b.value));
  }
  return a.value == b.value;
}

}  // namespace quorvel::analytics

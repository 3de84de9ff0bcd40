#include "runtime_abi/registries.h"

#include <atomic>
#include <limits>

namespace quorvel::runtime_abi {
namespace {

constexpr std::uint64_t kLastValue = std::numeric_limits<std::uint64_t>::max();

// The next value to hand out. Constant-initialised, so it is ready before any
// static constructor of another translation unit could draw from it.
constinit std::atomic<std::uint64_t> g_next_identifier{1};

}  // namespace

base::Result<std::uint64_t> draw_identifier(std::string_view noun) {
  std::uint64_t value = g_next_identifier.load(std::memory_order_relaxed);
  do {
    if (value == kLastValue) {
      std::string message(noun);
      message += " token space is exhausted";
      return base::fail(base::ErrorKind::InternalFailure, std::move(message));
    }
    // On failure compare_exchange_weak reloads `value` with what another thread
    // stored, and the loop retries from there.
  } while (!g_next_identifier.compare_exchange_weak(value, value + 1, std::memory_order_relaxed));
  return value;
}

std::uint64_t identifier_counter_for_testing() {
  return g_next_identifier.load(std::memory_order_relaxed);
}

void set_identifier_counter_for_testing(std::uint64_t next) {
  g_next_identifier.store(next, std::memory_order_relaxed);
}

}  // namespace quorvel::runtime_abi

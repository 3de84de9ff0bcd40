#include "application_abi/handle_counter.h"

#include <atomic>
#include <limits>
#include <string>

#include "application_abi/error_record.h"

namespace quorvel::application_abi {
namespace {

constexpr std::uint64_t kLastValue = std::numeric_limits<std::uint64_t>::max();

// Constant-initialised, so it is ready before any static constructor could draw.
constinit std::atomic<std::uint64_t> g_next_handle{1};

}  // namespace

sdk::SdkResult<std::uint64_t> draw_application_handle(std::string_view noun) {
  std::uint64_t value = g_next_handle.load(std::memory_order_relaxed);
  do {
    if (value == kLastValue) return std::unexpected(internal_failure(std::string(noun) + " handle space is exhausted"));
    // A failed exchange reloads `value` with what another thread stored; the loop
    // retries from there.
  } while (!g_next_handle.compare_exchange_weak(value, value + 1, std::memory_order_relaxed));
  return value;
}

std::uint64_t application_handle_counter_for_testing() { return g_next_handle.load(std::memory_order_relaxed); }

void set_application_handle_counter_for_testing(std::uint64_t next) {
  g_next_handle.store(next, std::memory_order_relaxed);
}

}  // namespace quorvel::application_abi

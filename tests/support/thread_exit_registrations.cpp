#include "support/thread_exit_registrations.h"

#include <atomic>

namespace quorvel::testing {
namespace {

std::atomic<std::uint64_t> all_registrations{0};
thread_local std::uint64_t this_thread_registrations = 0;

}  // namespace

std::uint64_t this_thread_exit_registrations() { return this_thread_registrations; }
std::uint64_t all_thread_exit_registrations() { return all_registrations.load(); }

}  // namespace quorvel::testing

// glibc's registration, which the C++ runtime's own entry point calls.
extern "C" int __cxa_thread_atexit_impl(void (*destructor)(void*), void* object, void* dso_handle);

// The entry point the compiler calls at the first use of such a thread_local.
extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void* dso_handle) noexcept {
  ++quorvel::testing::this_thread_registrations;
  quorvel::testing::all_registrations.fetch_add(1);
  return __cxa_thread_atexit_impl(destructor, object, dso_handle);
}

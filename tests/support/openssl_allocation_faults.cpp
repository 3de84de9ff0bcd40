/*
 * Routes OpenSSL's memory calls through a process-wide switch. The load-time constructor installs
 * the functions, a FailingOpenSslAllocations turns the switch on and off, and the allocating
 * functions read it on each call and count what they refuse.
 */
#include "support/openssl_allocation_faults.h"

#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>

namespace quorvel::testing {
namespace {

// These are constant-initialised, so they are ready before the early constructor below stores to
// one.
std::atomic<bool> openssl_memory_installed{false};
std::atomic<bool> openssl_failing{false};
std::atomic<std::uint64_t> openssl_refusals{0};

void* openssl_malloc(std::size_t size, const char*, int) {
  if (openssl_failing.load(std::memory_order_relaxed)) {
    openssl_refusals.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  return std::malloc(size);
}

void* openssl_realloc(void* memory, std::size_t size, const char*, int) {
  if (openssl_failing.load(std::memory_order_relaxed)) {
    openssl_refusals.fetch_add(1, std::memory_order_relaxed);
    // As with a failed std::realloc, the old block stays valid and still belongs to the caller.
    return nullptr;
  }
  return std::realloc(memory, size);
}

// Doesn't look at the switch, so blocks from before arming can be released while allocations fail.
void openssl_free(void* memory, const char*, int) { std::free(memory); }

// Priority 101 runs before the constructors of default priority, the library's
// OpenSSL initialisation at load among them.
[[gnu::constructor(101)]] void install_openssl_memory_functions() {
  openssl_memory_installed.store(CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free) == 1);
}

}  // namespace

FailingOpenSslAllocations::FailingOpenSslAllocations() {
  // Cleared before the switch goes on, so no refusal that follows is wiped.
  openssl_refusals.store(0);
  openssl_failing.store(true);
}

FailingOpenSslAllocations::~FailingOpenSslAllocations() { openssl_failing.store(false); }

std::uint64_t FailingOpenSslAllocations::refused() const { return openssl_refusals.load(); }

bool openssl_allocation_faults_available() { return openssl_memory_installed.load(); }

}  // namespace quorvel::testing

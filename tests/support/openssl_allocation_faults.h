// Fails OpenSSL's own allocations. Linking this file installs, before anything in
// the test binary uses OpenSSL (a constructor of the highest priority), memory
// functions that forward to malloc, realloc and free; while a
// FailingOpenSslAllocations lives, every allocation OpenSSL asks for fails, on
// every thread, as it would in a process out of memory.
//
// OpenSSL takes memory functions only before its first allocation: in a binary
// where something used OpenSSL earlier (a shared library's constructor) they are
// not installed, and openssl_allocation_faults_available() says so.
#pragma once

#include <cstdint>

namespace quorvel::testing {

class FailingOpenSslAllocations {
 public:
  FailingOpenSslAllocations();
  ~FailingOpenSslAllocations();
  FailingOpenSslAllocations(const FailingOpenSslAllocations&) = delete;
  FailingOpenSslAllocations& operator=(const FailingOpenSslAllocations&) = delete;

  // How many allocations OpenSSL asked for (and was refused) since arming.
  std::uint64_t refused() const;
};

// Whether the memory functions were installed.
bool openssl_allocation_faults_available();

}  // namespace quorvel::testing

// Counts the bytes the calling thread asks operator new for, in allocations of at
// least a threshold size, while a LargeAllocationCount lives. Linking this file
// replaces the global scalar operator new and delete of the test binary with ones
// that forward to malloc and free and count; nothing is counted outside a count.
//
// A test of how a container grows reads the count of a run of n items and of 4n:
// a vector that grows geometrically asks for a total proportional to n, one that
// grows by a fixed step asks for one proportional to n squared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::testing {

class LargeAllocationCount {
 public:
  explicit LargeAllocationCount(std::size_t threshold_bytes);
  ~LargeAllocationCount();
  LargeAllocationCount(const LargeAllocationCount&) = delete;
  LargeAllocationCount& operator=(const LargeAllocationCount&) = delete;

  // Bytes asked for so far by this thread in allocations of at least the threshold.
  std::uint64_t bytes() const;
};

// False under ThreadSanitizer, whose builds keep the runtime's own operator new:
// a replacement in the test binary would make DuckDB's allocations (which the
// sanitizer cannot follow inside the uninstrumented library) look like our races.
// The counting tests skip there; the other builds run them.
bool allocation_counting_available();

}  // namespace quorvel::testing

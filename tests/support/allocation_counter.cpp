#include "support/allocation_counter.h"

#include "support/allocation_faults.h"

#include <cstdlib>
#include <new>

namespace quorvel::testing {
namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_threshold = 0;
thread_local std::uint64_t t_bytes = 0;

// The failing allocation of this thread: 0 when not armed.
thread_local std::uint64_t t_fail_at = 0;
thread_local std::uint64_t t_allocations = 0;
thread_local bool t_fault_armed = false;
thread_local bool t_fault_fired = false;

[[maybe_unused]] void* allocate(std::size_t size) {
  if (t_counting && size >= t_threshold) t_bytes += size;
  if (t_fault_armed) {
    ++t_allocations;
    if (t_allocations == t_fail_at && !t_fault_fired) {
      t_fault_fired = true;
      throw std::bad_alloc();
    }
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

LargeAllocationCount::LargeAllocationCount(std::size_t threshold_bytes) {
  t_threshold = threshold_bytes;
  t_bytes = 0;
  t_counting = true;
}

LargeAllocationCount::~LargeAllocationCount() { t_counting = false; }

std::uint64_t LargeAllocationCount::bytes() const { return t_bytes; }

#ifdef __SANITIZE_THREAD__
bool allocation_counting_available() { return false; }
#else
bool allocation_counting_available() { return true; }
#endif

FailingAllocation::FailingAllocation(std::uint64_t nth) {
  t_fail_at = nth;
  t_allocations = 0;
  t_fault_fired = false;
  t_fault_armed = true;
}

FailingAllocation::~FailingAllocation() {
  t_fault_armed = false;
  t_fail_at = 0;
}

bool FailingAllocation::fired() const { return t_fault_fired; }

std::uint64_t FailingAllocation::allocations() const { return t_allocations; }

void FailingAllocation::disarm() { t_fail_at = 0; }

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
bool allocation_faults_available() { return false; }
#else
bool allocation_faults_available() { return true; }
#endif

}  // namespace quorvel::testing

#ifndef __SANITIZE_THREAD__
// The scalar forms, which containers' allocators call; the aligned forms stay the
// runtime's own. The array forms are replaced too (as a matching pair) outside
// AddressSanitizer, so that a failing-allocation sweep reaches them; under it they
// stay the sanitizer's.
void* operator new(std::size_t size) { return quorvel::testing::allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#ifndef __SANITIZE_ADDRESS__
void* operator new[](std::size_t size) { return quorvel::testing::allocate(size); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#endif
#endif

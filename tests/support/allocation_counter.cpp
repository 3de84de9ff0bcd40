#include "support/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace quorvel::testing {
namespace {

thread_local bool t_counting = false;
thread_local std::size_t t_threshold = 0;
thread_local std::uint64_t t_bytes = 0;

[[maybe_unused]] void* allocate(std::size_t size) {
  if (t_counting && size >= t_threshold) t_bytes += size;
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

}  // namespace quorvel::testing

#ifndef __SANITIZE_THREAD__
// Only the scalar forms, which containers' allocators call; the array forms stay
// the runtime's own (a sanitizer's among them), always as a matching pair.
void* operator new(std::size_t size) { return quorvel::testing::allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#endif

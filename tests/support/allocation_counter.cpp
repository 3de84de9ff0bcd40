/*
 * Routes operator new, where the sanitizer build permits, through allocate(), a malloc wrapper
 * that can tally bytes or throw std::bad_alloc at a chosen allocation. The guard classes hold no
 * data: their constructors and destructors set and clear the variables below, which allocate()
 * consults. Byte counts and the own-thread fault are thread_local, so a guard must be queried and
 * destroyed on the thread that made it, and two of one kind there would share state. The
 * other-threads fault uses atomics because several threads advance one count.
 */
#include "support/allocation_counter.h"

#include "support/allocation_faults.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace quorvel::testing {
namespace {

// Constant initialisers matter: operator new can run before main, when allocate() already reads
// these.
thread_local bool t_counting = false;
thread_local std::size_t t_threshold = 0;
thread_local std::uint64_t t_bytes = 0;

// The failing allocation of this thread: 0 when not armed.
thread_local std::uint64_t t_fail_at = 0;
thread_local std::uint64_t t_allocations = 0;
thread_local bool t_fault_armed = false;
thread_local bool t_fault_fired = false;

// The other-threads mode: one count over every thread but the arming one.
std::atomic<bool> g_others_armed{false};
std::atomic<std::uint64_t> g_others_fail_at{0};
std::atomic<std::uint64_t> g_others_allocations{0};
std::atomic<bool> g_others_fired{false};
thread_local bool t_others_armer = false;

[[maybe_unused]] void* allocate(std::size_t size) {
  // Tallied before the fault checks, so a request that then throws is included. With a threshold
  // of 1000, requests of 999 and 1000 bytes add 1000.
  if (t_counting && size >= t_threshold) t_bytes += size;
  if (g_others_armed.load(std::memory_order_acquire) && !t_others_armer) {
    // fetch_add returns the old value; adding 1 gives concurrent callers distinct numbers starting
    // at 1.
    const std::uint64_t count = g_others_allocations.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (count == g_others_fail_at.load(std::memory_order_acquire) &&
        !g_others_fired.exchange(true, std::memory_order_acq_rel)) {
      throw std::bad_alloc();
    }
  }
  if (t_fault_armed) {
    ++t_allocations;
    if (t_allocations == t_fail_at && !t_fault_fired) {
      t_fault_fired = true;
      throw std::bad_alloc();
    }
  }
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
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

// Allocation numbers start at 1, so a target of 0 matches none. t_fault_armed stays set to keep
// the count running.
void FailingAllocation::disarm() { t_fail_at = 0; }

FailingAllocationOnOtherThreads::FailingAllocationOnOtherThreads(std::uint64_t nth) {
  t_others_armer = true;
  g_others_fail_at.store(nth, std::memory_order_release);
  g_others_allocations.store(0, std::memory_order_release);
  g_others_fired.store(false, std::memory_order_release);
  // Stored last: this release pairs with the acquire load in allocate(), so a thread that sees the
  // flag also sees the new target and the zeroed count.
  g_others_armed.store(true, std::memory_order_release);
}

FailingAllocationOnOtherThreads::~FailingAllocationOnOtherThreads() {
  g_others_armed.store(false, std::memory_order_release);
  g_others_fail_at.store(0, std::memory_order_release);
  t_others_armer = false;
}

bool FailingAllocationOnOtherThreads::fired() const { return g_others_fired.load(std::memory_order_acquire); }

std::uint64_t FailingAllocationOnOtherThreads::allocations() const {
  return g_others_allocations.load(std::memory_order_acquire);
}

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
// allocate() hands out malloc memory, so the deletes must stay paired with it through free.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#ifndef __SANITIZE_ADDRESS__
void* operator new[](std::size_t size) { return quorvel::testing::allocate(size); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
#endif
#endif

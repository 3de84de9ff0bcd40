// A test allocator that fails one allocation: while a FailingAllocation lives, the
// calling thread's allocations through operator new (scalar and array forms) are
// counted from 1, and the Nth throws std::bad_alloc, once; the ones after it succeed
// again. Other threads are never failed. The replacement operators live in
// allocation_counter.cpp, which every test binary linking the test support gets.
//
// A sweep arms N = 1, 2, ... around one call until a run ends without the fault
// firing (the call needed fewer than N allocations), so every allocation of the
// call has failed once.
//
// Not available under ThreadSanitizer (see allocation_counting_available) nor under
// AddressSanitizer, whose allocator a sweep would fight: use
// allocation_faults_available() to skip.
#pragma once

#include <cstdint>

namespace quorvel::testing {

class FailingAllocation {
 public:
  explicit FailingAllocation(std::uint64_t nth);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the Nth allocation was reached (and failed).
  bool fired() const;
  // How many allocations this thread asked for since arming.
  std::uint64_t allocations() const;
  // Stops failing from now on (the count still runs), for the checks after a call.
  void disarm();
};

// A second, separate mode for the helper threads of a call: while a
// FailingAllocationOnOtherThreads lives, the allocations of every thread except the
// one that armed it are counted together from 1, and the Nth throws std::bad_alloc,
// once. The arming thread is never failed. Which thread takes the Nth allocation is
// up to the scheduler, so a test arms it where only the threads it means to fail
// allocate. The same availability as FailingAllocation.
class FailingAllocationOnOtherThreads {
 public:
  explicit FailingAllocationOnOtherThreads(std::uint64_t nth);
  ~FailingAllocationOnOtherThreads();
  FailingAllocationOnOtherThreads(const FailingAllocationOnOtherThreads&) = delete;
  FailingAllocationOnOtherThreads& operator=(const FailingAllocationOnOtherThreads&) = delete;

  // Whether the Nth allocation was reached (and failed).
  bool fired() const;
  // How many allocations the other threads asked for since arming.
  std::uint64_t allocations() const;
};

// True in the ordinary build: false under ThreadSanitizer and AddressSanitizer.
bool allocation_faults_available();

}  // namespace quorvel::testing

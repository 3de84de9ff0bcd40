// Running a step that only reads or computes with its failed allocation turned into
// the runtime's out-of-memory error.
//
// An owner job whose step changed nothing yet (it reads the owner's state and builds
// values of its own) can answer a std::bad_alloc there as running out of memory and
// go on serving: the state is as the step found it. A step that changes the state
// must not be run through this; a failed allocation part way through it is left to
// the owner's panic path.
#pragma once

#include <new>
#include <type_traits>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace quorvel::base {

// Runs `work` (a callable returning a base::Result) and returns its result, or
// out_of_memory_error() when it throws std::bad_alloc. The poison marks the failed
// allocation left on this thread's locks are forgiven: `work` changed nothing.
template <class Work>
std::invoke_result_t<Work&> out_of_memory_as_error(Work&& work) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    forgive_out_of_memory_poisoning();
  }
  return fail(out_of_memory_error());
}

}  // namespace quorvel::base

// Answering a failed allocation as an error where it changed nothing. A step that
// allocates (its buffers, or the contexts zstd and OpenSSL allocate for it) and
// has changed nothing shared when it runs out of memory is run through
// out_of_memory_as_error: its std::bad_alloc becomes out_of_memory_error() and the
// caller fails as it would for any other error of that step. Any thread may use it.
#pragma once

#include <new>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace quorvel::base {

// Runs `work` (returning a Result) with a std::bad_alloc it throws answered as
// out_of_memory_error(); the poison marks the unwinding left are forgiven, since
// nothing guarded was changed.
template <class Work>
auto out_of_memory_as_error(Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    forgive_out_of_memory_poisoning();
    return fail(out_of_memory_error());
  }
}

}  // namespace quorvel::base

// The runtime error record ErrorV1 at the C boundary, and the shell every Runtime
// ABI export runs its work in.
//
// export_shell(error, work) is the calling convention of every export except the
// version function and the record _init_v1/_size_v1 functions:
//   extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_thing_do_v1(..., ErrorV1* error) {
//     return runtime_abi::export_shell(error, [&]() -> base::Result<> {
//       ...checks, lookups, the operation, writing the outputs...
//       return {};
//     });
//   }
// It resets the record (without reading it) before anything else, runs the work
// under a catch-all guard so that no exception ever leaves an export, and maps the
// result onto the return code: 0 for success, else the kind's code, which it also
// writes into the record together with the message as a registered runtime buffer.
//
// The caller owns the record; the functions here keep no state of their own and
// may be called from any thread. The only shared structure they touch is the
// buffer registry.
#pragma once

#include <cstdint>
#include <new>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "quorvel/runtime_abi.h"

namespace quorvel::runtime_abi {

inline constexpr std::uint32_t kErrorRecordSize = 48;
inline constexpr std::uint32_t kAbiVersion = 1;
inline constexpr char kPanicMessage[] = "panic crossed the quorvel Runtime ABI boundary";
inline constexpr char kOutOfMemoryMessage[] = "out of memory in the quorvel Runtime ABI";
static_assert(std::string_view(kOutOfMemoryMessage) == base::kOutOfMemoryMessage,
              "a failed allocation reads the same whether caught at the boundary or below it");

// The Runtime ABI code of a kind, from the constant table (1 to 25, never 0).
std::uint32_t runtime_error_code(base::ErrorKind kind);

// Writes {48, 1, zeros} into *record; null is ignored. Does not release a message
// buffer the record may still name.
void reset_error_record(ErrorV1* record) noexcept;

// Fills *record from `error` in one go. Null: does nothing and registers nothing.
// The message is registered as a runtime buffer (an empty message gives the empty
// buffer); if that registration fails the record gets the empty buffer and keeps
// the error's code: the record never reports an error of its own making.
void write_runtime_error(ErrorV1* record, const base::RuntimeError& error) noexcept;

// Writes the error into the record and returns its code.
std::uint32_t report_runtime_error(ErrorV1* record, const base::RuntimeError& error) noexcept;

// Reports an exception caught at the boundary: internal_failure with kPanicMessage;
// the exception's payload is discarded. Allocates nothing but the message buffer,
// so it cannot fail itself. Returns 1.
std::uint32_t report_panic(ErrorV1* record) noexcept;
// Reports a std::bad_alloc caught at the boundary: internal_failure with
// kOutOfMemoryMessage. Returns 1.
std::uint32_t report_out_of_memory(ErrorV1* record) noexcept;

template <class Work>
std::uint32_t export_shell(ErrorV1* error, Work&& work) noexcept {
  reset_error_record(error);
  base::begin_boundary_call();
  bool out_of_memory = false;
  try {
    base::Result<> result = std::forward<Work>(work)();
    if (result) return 0;
    return report_runtime_error(error, result.error());
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (...) {
  }
  // Reported outside the handler so that the caught exception is gone by then.
  // A failed allocation is this call's failure alone: the locks it poisoned on the
  // way out work again. Any other exception is a panic and its locks stay poisoned.
  if (out_of_memory) {
    base::forgive_out_of_memory_poisoning();
  } else {
    base::keep_poisoning();
  }
  return out_of_memory ? report_out_of_memory(error) : report_panic(error);
}

}  // namespace quorvel::runtime_abi

// The shell every Application ABI operation export runs in, and the argument and
// output checks of its first steps.
//
// An export is written as
//   extern "C" QUORVEL_EXPORT uint32_t quorvel_thing_do_v1(..., QuorvelErrorV1* error) {
//     return application_abi::guard_export(error, [&]() -> sdk::SdkResult<void> {
//       QV_TRY(check_output_record(out, out_size, sizeof(*out), "thing status"));
//       clear_output_record(out);
//       QV_ASSIGN_OR_RETURN(std::string_view sql, check_text_argument(sql_data, sql_len, "SQL"));
//       QV_ASSIGN_OR_RETURN(auto thing, gate_thing(handle));   // lookup, lock, state checks
//       QV_ASSIGN_OR_RETURN(auto value, sdk::thing_do(*thing->object, sql));
//       ...copy value into *out...
//       return {};
//     });
//   }
// guard_export resets the record before anything else (also when the call later
// succeeds), runs the work under a catch-all guard and returns 0 or 1, filling the
// record from the failure. An exception that escapes the work is the panic of this
// layer: its payload is dropped, the record says "panic crossed the quorvel
// Application ABI boundary", and every entry lock the work held while it unwound
// is poisoned (base::PoisonGuard), so later calls on that object report the
// poisoning instead of working on half-changed state. An allocation failure
// (std::bad_alloc) is reported as such: "out of memory in the quorvel Application
// ABI", and is not a panic: the locks it unwound through are not left poisoned
// (base::forgive_out_of_memory_poisoning). The close and release exports take a poisoned entry all the same, so a
// caller can always give its objects (and the directory a Database holds) back.
//
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "application_abi/error_record.h"
#include "base/mutex.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/sdk_error.h"

namespace quorvel::application_abi {

template <class Work>
std::uint32_t guard_export(QuorvelErrorV1* error, Work&& work) noexcept {
  reset_error_record(error);
  base::begin_boundary_call();
  bool out_of_memory = false;
  try {
    sdk::SdkResult<void> result = std::forward<Work>(work)();
    if (result) return 0;
    fill_error_record(error, result.error());
    return 1;
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  } catch (...) {
  }
  // Filled outside the handler, once the caught exception is gone.
  // A failed allocation is this call's failure alone: the locks it poisoned on the
  // way out work again. Any other exception is a panic and its locks stay poisoned.
  if (out_of_memory) {
    base::forgive_out_of_memory_poisoning();
  } else {
    base::keep_poisoning();
  }
  fill_error_record(error, out_of_memory ? out_of_memory_error() : panic_error());
  return 1;
}

// Borrowed text of a text argument. A length of 0 is the empty text whatever the
// pointer; a null pointer with a nonzero length fails with "<name> data is null for
// a nonempty slice" ("Pass readable bytes and retry."), bytes that are not UTF-8
// with "<name> is not valid UTF-8" ("Pass valid UTF-8 and retry."); both
// invalid_argument.
sdk::SdkResult<std::string_view> check_text_argument(const void* data, std::uint64_t length, std::string_view name);

// A text that names something outside the process (a path, a client ID, a
// library): a NUL byte inside it would cut the name short where the operating
// system reads it, so it is refused before anything touches the file system:
// invalid_argument "<name> contains a NUL byte" ("Remove the NUL byte and retry.").
sdk::SdkResult<void> refuse_nul_byte(std::string_view text, std::string_view name);

// Borrowed bytes that need not be UTF-8 (a blob): only the null-data test applies.
sdk::SdkResult<std::string_view> check_bytes_argument(const void* data, std::uint64_t length, std::string_view name);

// An output record: null fails with "<label> output is null" ("Pass a writable
// output structure and retry."), a size argument other than `expected_size` with
// "<label> output has the wrong structure size" ("Use the matching Application ABI
// header and retry."); both invalid_argument.
sdk::SdkResult<void> check_output_record(const void* out, std::uint32_t out_size, std::size_t expected_size,
                                         std::string_view label);

// A scalar or handle output: null fails with "<label> output is null" and the
// export's own remediation.
sdk::SdkResult<void> check_output_pointer(const void* out, std::string_view label, std::string_view remediation);

// Writes the record's struct_size followed by zeros (the cleared state of an output
// record that has no init function of its own).
template <class Record>
void clear_output_record(Record* out) {
  std::memset(static_cast<void*>(out), 0, sizeof(Record));
  out->struct_size = static_cast<std::uint32_t>(sizeof(Record));
}

// Text an object keeps owning, as a slice: an empty text is {NULL, 0}.
inline QuorvelSlice make_slice(std::string_view text) {
  if (text.empty()) return QuorvelSlice{nullptr, 0};
  return QuorvelSlice{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The first check of every close export: inside a host storage callback on this
// thread, invalid_state "recursive close from a storage callback is refused"
// ("Close the owner after the storage callback returns.").
sdk::SdkResult<void> refuse_close_in_storage_callback();

}  // namespace quorvel::application_abi

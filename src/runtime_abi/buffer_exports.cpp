// The runtime buffer release export.
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/runtime_buffers.h"

namespace abi = quorvel::runtime_abi;

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_buffer_release_v1(uint64_t token,
                                                                     ErrorV1* error) {
  // The lambda returns the registry's result, and the shell turns a failure into a return code and
  // a filled error record.
  return abi::export_shell(error, [&] { return abi::release_token(abi::buffer_registry(), token); });
}

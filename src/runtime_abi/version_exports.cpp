// Version exports of the Runtime ABI: they take nothing and cannot fail.
#include "quorvel/runtime_abi.h"
#include "runtime_abi/call_guards.h"

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_abi_version_v1(void) { return 1; }

// 1 while the calling thread runs inside a host storage callback, else 0. A host
// callback can ask this before it calls back into the library.
extern "C" QUORVEL_EXPORT uint32_t quorvel_internal_storage_callback_active_v1(void) {
  return quorvel::runtime_abi::inside_storage_callback() ? 1 : 0;
}

// Version exports of the Runtime ABI: they take nothing and cannot fail.
#include "quorvel/runtime_abi.h"

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_abi_version_v1(void) { return 1; }

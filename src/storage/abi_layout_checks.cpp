// Pins the layouts of the records in quorvel/runtime_abi.h for the C++ compiler;
// tests/abi/runtime_abi_layout_test.c does the same for the C compiler.
#include <cstddef>

#include "quorvel/runtime_abi.h"

#define QV_LAYOUT(condition) static_assert(condition, #condition)
#include "quorvel/runtime_abi_layout.inc"
#undef QV_LAYOUT

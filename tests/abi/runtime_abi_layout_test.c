/* Compiles the public Runtime ABI header as C11 and pins every record's size and
 * field offsets for the C compiler; running it checks the version export. */
#include <stddef.h>
#include <stdio.h>

#include "quorvel/runtime_abi.h"

#define QV_LAYOUT(condition) _Static_assert(condition, #condition)
#include "quorvel/runtime_abi_layout.inc"

int main(void) {
  if (quorvel_runtime_abi_version_v1() != 1) {
    fprintf(stderr, "unexpected Runtime ABI version\n");
    return 1;
  }
  return 0;
}

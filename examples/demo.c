/* A first look at quorvel from C: load the library and ask which Runtime ABI it
 * speaks. The demo grows with the library; see README.md for what exists today. */
#include <stdio.h>

#include "quorvel/runtime_abi.h"

int main(void) {
  printf("quorvel Runtime ABI version %u\n", quorvel_runtime_abi_version_v1());
  return 0;
}

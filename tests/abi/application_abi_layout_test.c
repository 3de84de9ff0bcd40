/* Compiles the public Application ABI header as C11 and pins its record layouts for
 * the C compiler; running it checks the version export and the status record's
 * init and size functions. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "quorvel/application_abi_v1.h"

#define QV_LAYOUT(condition) _Static_assert(condition, #condition)
#include "quorvel/application_abi_v1_layout.inc"

int main(void) {
  QuorvelAutoSyncDriverStatusV1 status;
  memset(&status, 0xFF, sizeof status);
  quorvel_auto_sync_driver_status_init_v1(&status);
  if (quorvel_c_sdk_version_v1() != 1 || quorvel_auto_sync_driver_status_size_v1() != sizeof status ||
      status.struct_size != sizeof status || status.abi_version != 1 || status.state != 0) {
    fprintf(stderr, "unexpected Application ABI answers\n");
    return 1;
  }
  return 0;
}

// Exports of the runtime error record: its init and size functions. Neither can
// fail, so neither runs in the export shell.
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"

extern "C" QUORVEL_EXPORT void quorvel_runtime_error_init_v1(ErrorV1* error) {
  quorvel::runtime_abi::reset_error_record(error);
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_error_size_v1(void) {
  return quorvel::runtime_abi::kErrorRecordSize;
}

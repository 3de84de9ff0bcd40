// The exports of the Application ABI frame itself: the error record's init, size
// and release, the buffer release and the ABI version. (The storage-callback
// probe, quorvel_internal_storage_callback_active_v1, is the Runtime ABI's.)
// None of them takes an error record; none can panic (each is noexcept and only
// releases runtime buffers, which reports failures as results).
#include <cstddef>
#include <cstdint>

#include "application_abi/error_record.h"
#include "quorvel/application_abi_v1.h"

namespace app = quorvel::application_abi;

#define QV_LAYOUT(condition) static_assert(condition, #condition)
#include "quorvel/application_abi_v1_layout.inc"
#undef QV_LAYOUT

extern "C" {

QUORVEL_EXPORT void quorvel_error_init_v1(QuorvelErrorV1* error) { app::reset_error_record(error); }

QUORVEL_EXPORT uint32_t quorvel_error_size_v1(void) { return sizeof(QuorvelErrorV1); }

QUORVEL_EXPORT uint32_t quorvel_error_release_v1(QuorvelErrorV1* error) {
  if (error == nullptr) return 0;
  // A record of another layout is not ours to interpret: leave it as it is.
  if (error->struct_size != app::kErrorRecordSize || error->abi_version != app::kAbiVersion) return 1;
  const bool released = app::release_error_buffers(*error);
  app::reset_error_record(error);
  return released ? 0 : 1;
}

QUORVEL_EXPORT uint32_t quorvel_buffer_release_v1(QuorvelBuffer* buffer) {
  if (buffer == nullptr) return 0;
  const bool released = app::release_buffer(*buffer);
  *buffer = app::kEmptyBuffer;
  return released ? 0 : 1;
}

QUORVEL_EXPORT uint32_t quorvel_application_abi_version_v1(void) { return app::kAbiVersion; }

}  // extern "C"

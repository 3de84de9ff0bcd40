// The local session-open exports: the filesystem container or a host local
// adapter, with default or caller-supplied attachment options. Each checks its
// pointers in parameter order, clears the handle output first and writes it only
// on success.
#include <cstdint>
#include <string>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "session/export_support.h"
#include "session/session_open.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace session = quorvel::session;

namespace {

using quorvel::session::contract;

// Shared body of the four open exports, which differ only in the request they build; the two flags
// tell it and open_local_session which pointers count.
uint32_t open_export(session::LocalOpenRequest request, uint64_t* out_session, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // This check has to come first, as the next line writes through the pointer.
    if (out_session == nullptr) return contract("open handle output is null");
    *out_session = 0;
    if (request.options == nullptr) return contract("open options are null");
    // Null is an error only for the configured forms; the other two pass null here on purpose.
    if (request.configured && request.attachment == nullptr) return contract("attachment options are null");
    // On failure this returns before the write below, so the caller's handle stays 0.
    QV_ASSIGN_OR_RETURN(const uint64_t handle, session::open_local_session(request));
    *out_session = handle;
    return {};
  });
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_v1(const OpenOptionsV1* options,
                                                                   uint64_t* out_session, ErrorV1* error) {
  // The values follow LocalOpenRequest's field order: options, attachment, configured,
  // local_adapter, host_adapter.
  return open_export({options, nullptr, false, nullptr, false}, out_session, error);
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_configured_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment, uint64_t* out_session, ErrorV1* error) {
  return open_export({options, attachment, true, nullptr, false}, out_session, error);
}

// The adapter pointer is not const because the open resets the caller's record once it takes the
// adapter over.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_with_local_v1(const OpenOptionsV1* options,
                                                                              LocalAdapterV1* local_adapter,
                                                                              uint64_t* out_session,
                                                                              ErrorV1* error) {
  return open_export({options, nullptr, false, local_adapter, true}, out_session, error);
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_with_local_configured_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment, LocalAdapterV1* local_adapter,
    uint64_t* out_session, ErrorV1* error) {
  // With both flags set, the attachment options and the adapter are both validated before the
  // take-over.
  return open_export({options, attachment, true, local_adapter, true}, out_session, error);
}

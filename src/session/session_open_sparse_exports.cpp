// The sparse session-open exports: a session bound to an exchange, on the filesystem
// container or a host local adapter, with or without prefetch options. Each clears
// the handle output first, checks its record pointers for null in parameter order
// (the adapter pointer is the adapter check's, the exchange handle the attach's)
// and writes the handle only on success.
#include <cstdint>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "session/export_support.h"
#include "session/session_open_sparse.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace session = quorvel::session;

namespace {

using quorvel::session::contract;

// Shared body of the four exports below. prefetch_form travels beside the request because a null
// prefetch pointer is correct in the forms without prefetch options and an error in the others,
// and the pointer alone cannot tell them apart.
uint32_t sparse_open_export(session::SparseOpenRequest request, bool prefetch_form, uint64_t* out_session,
                            ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // Has to come before the clear, which writes through this pointer.
    if (out_session == nullptr) return contract("open handle output is null");
    *out_session = 0;
    if (request.options == nullptr) return contract("open options are null");
    if (request.attachment == nullptr) return contract("attachment options are null");
    if (request.sparse == nullptr) return contract("sparse options are null");
    // The forms without prefetch options pass false with a null pointer and go on; a prefetch form
    // given null stops here, before the open is called.
    if (prefetch_form && request.prefetch == nullptr) return contract("prefetch options are null");
    // A failed open returns its error from the lambda here, so the caller finds the 0 written
    // above and not a stale handle.
    QV_ASSIGN_OR_RETURN(const uint64_t handle, session::open_sparse_session(request));
    *out_session = handle;
    return {};
  });
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_sparse_v1(const OpenOptionsV1* options,
                                                                          const AttachmentOptionsV1* attachment,
                                                                          const SparseOptionsV1* sparse,
                                                                          uint64_t exchange, uint64_t* out_session,
                                                                          ErrorV1* error) {
  // The braces fill SparseOpenRequest by position: the two nulls are prefetch and local_adapter,
  // followed by host_adapter and exchange. Swapping the two pointer fields in the struct would
  // still compile here.
  return sparse_open_export({options, attachment, sparse, nullptr, nullptr, false, exchange}, false, out_session,
                            error);
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_sparse_prefetch_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment, const SparseOptionsV1* sparse,
    const PrefetchOptionsV1* prefetch, uint64_t exchange, uint64_t* out_session, ErrorV1* error) {
  return sparse_open_export({options, attachment, sparse, prefetch, nullptr, false, exchange}, true, out_session,
                            error);
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_with_local_sparse_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment, const SparseOptionsV1* sparse,
    LocalAdapterV1* local_adapter, uint64_t exchange, uint64_t* out_session, ErrorV1* error) {
  // host_adapter is true whatever the pointer holds, so a null adapter still counts as the host
  // form and does not pass for the filesystem one.
  return sparse_open_export({options, attachment, sparse, nullptr, local_adapter, true, exchange}, false,
                            out_session, error);
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_session_open_with_local_sparse_prefetch_v1(
    const OpenOptionsV1* options, const AttachmentOptionsV1* attachment, const SparseOptionsV1* sparse,
    const PrefetchOptionsV1* prefetch, LocalAdapterV1* local_adapter, uint64_t exchange, uint64_t* out_session,
    ErrorV1* error) {
  // With both flags true, a null prefetch is reported before the adapter is looked at.
  return sparse_open_export({options, attachment, sparse, prefetch, local_adapter, true, exchange}, true,
                            out_session, error);
}

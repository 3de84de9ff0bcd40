// The exchange's driving exports: ensure current (pending maintenance, then the
// head check) and the two execute forms, which publish a prepared sync and hand
// out its sync-outcome token (exchange_handles.h).
#include <cstdint>

#include "base/result.h"
#include "exchange/exchange_context.h"
#include "exchange_abi/exchange_handles.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/status_records.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace xabi = quorvel::exchange_abi;

// Pending maintenance and the head check both happen inside the context, so this export only finds
// the exchange and holds it. Success carries no data, which is why there is no output record to
// reset.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_ensure_current_v1(uint64_t exchange,
                                                                              ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // The hold has to stay a named local: it carries the lifecycle lock, and a temporary would
    // drop that lock before the context call on the next line.
    QV_ASSIGN_OR_RETURN(const rt::OpenExchangeHold hold, rt::lock_open_exchange(exchange));
    return hold.context().ensure_current();
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_execute_v1(uint64_t exchange,
                                                                       uint64_t prepared_token,
                                                                       SyncOutcomeV1* out,
                                                                       uint32_t out_size,
                                                                       ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // The record is checked before anything is published, so a bad pointer or size cannot cost the
    // caller the outcome of a finished publication. It also makes the dereference of out below
    // valid.
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_TRY(rt::refuse_exchange_call_in_storage_callback());
    // The null stands for absent upload options, which makes this form equal to the other execute
    // export called with null uploads.
    return xabi::execute_exchange(exchange, prepared_token, nullptr, *out);
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_execute_with_uploads_v1(
    uint64_t exchange, uint64_t prepared_token, const UploadOptionsV1* uploads, SyncOutcomeV1* out,
    uint32_t out_size, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_TRY(rt::refuse_exchange_call_in_storage_callback());
    // The uploads pointer goes on unchecked because execute_exchange converts it first, before it
    // looks up the token or takes a lock.
    return xabi::execute_exchange(exchange, prepared_token, uploads, *out);
  });
}

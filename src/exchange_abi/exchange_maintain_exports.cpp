// The exchange's collection exports: an explicit collection, and the pending
// retention maintenance with or without its report. A deferred collection is a
// success here (deferred 1 in the report).
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "exchange/collection.h"
#include "exchange/exchange_context.h"
#include "exchange_abi/exchange_handles.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/status_records.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace exchange = quorvel::exchange;
namespace xabi = quorvel::exchange_abi;

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_collect_v1(uint64_t handle,
                                                                       uint64_t keep_last,
                                                                       uint32_t recover_abandoned,
                                                                       CollectionReportV1* out,
                                                                       uint32_t out_size,
                                                                       ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // The record is reset before the arguments are judged, so a call refused for a bad keep_last
    // still leaves a reset report behind.
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_TRY(rt::refuse_exchange_call_in_storage_callback());
    // Zero would ask to retain no revision at all, so it is refused before the exchange is locked;
    // 1 is the smallest accepted value.
    if (keep_last == 0) {
      return base::fail(base::ErrorKind::ContractViolation, "keep_last must be positive");
    }
    // The flag is strict: 2 is an error and does not count as true. After this check the
    // comparison with 1 below loses no information.
    if (recover_abandoned > 1) {
      return base::fail(base::ErrorKind::ContractViolation, "recover_abandoned must be zero or one");
    }
    QV_ASSIGN_OR_RETURN(const rt::OpenExchangeHold hold, rt::lock_open_exchange(handle));
    // The explicit keep_last is handed to the context for this call, whatever retention bounds the
    // exchange was opened with. The hold keeps the lifecycle lock for the whole collection, so a
    // close waits until it has ended.
    QV_ASSIGN_OR_RETURN(const exchange::CollectionReport report,
                        hold.context().collect(keep_last, recover_abandoned == 1));
    rt::write_collection_report(xabi::collection_report_record(report), *out);
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_maintain_v1(uint64_t handle,
                                                                        ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_ASSIGN_OR_RETURN(const rt::OpenExchangeHold hold, rt::lock_open_exchange(handle));
    // Only failure matters in this form. The optional report is discarded, so the caller cannot
    // tell a run that collected from one that had nothing to report; the report form below exists
    // for that.
    QV_TRY(hold.context().maintain());
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_maintain_report_v1(
    uint64_t handle, CollectionReportV1* out, uint32_t out_size, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_TRY(rt::refuse_exchange_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(const rt::OpenExchangeHold hold, rt::lock_open_exchange(handle));
    // An empty optional is a success too and means that this maintenance run produced no
    // collection report.
    QV_ASSIGN_OR_RETURN(const std::optional<exchange::CollectionReport> report,
                        hold.context().maintain());
    // Without a report the record keeps the state prepare_output_record gave it, and the call
    // still returns success. A report whose collection was deferred is written like any other.
    if (report) rt::write_collection_report(xabi::collection_report_record(*report), *out);
    return {};
  });
}

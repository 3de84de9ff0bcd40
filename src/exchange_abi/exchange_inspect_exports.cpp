// The exchange's inspection exports: status (the context's retention state, no
// bucket traffic), the bucket adapter's counters and the current remote revision
// (which runs pending maintenance first). Each checks and resets its outputs,
// refuses a call from inside a storage callback, holds the open exchange for the
// work and writes the outputs only on success.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/result.h"
#include "exchange/exchange_context.h"
#include "exchange_abi/exchange_handles.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/status_records.h"
#include "values/domain.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace xabi = quorvel::exchange_abi;

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_status_v1(uint64_t exchange,
                                                                      ExchangeStatusV1* out,
                                                                      uint32_t out_size,
                                                                      ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // The reset comes before the refusal and the lookup, so a call that fails later leaves a reset
    // record and not stale values from an earlier call.
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_TRY(rt::refuse_exchange_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(const rt::OpenExchangeHold hold, rt::lock_open_exchange(exchange));
    QV_ASSIGN_OR_RETURN(const auto status, hold.context().status());
    // The status passes through two forms: the context's own type becomes the runtime snapshot,
    // and the writer puts that into the ABI record. The context type thus stays independent of the
    // record layout.
    rt::write_exchange_status(xabi::exchange_status_record(status), *out);
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_bucket_counters_v1(
    uint64_t exchange, BucketCounterSnapshotV1* out, uint32_t out_size, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(rt::prepare_output_record(out, out_size));
    QV_TRY(rt::refuse_exchange_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(const rt::OpenExchangeHold hold, rt::lock_open_exchange(exchange));
    // The counters come from the registered exchange's adapter and not from the context. The hold
    // is still needed, because close_exchange closes that adapter under the same lifecycle lock.
    rt::write_bucket_counters(hold.exchange().bucket()->counters(), *out);
    return {};
  });
}

// Unlike the record exports, this one takes no output size: the caller must provide 32 writable
// bytes for the revision.
extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_current_revision_v1(
    uint64_t exchange, uint8_t* revision, uint32_t* has_revision, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    // Both pointers are checked before either is written, so a call with one null output leaves
    // the other one untouched.
    if (revision == nullptr || has_revision == nullptr) {
      return base::fail(base::ErrorKind::ContractViolation, "current-revision output is null");
    }
    // Clearing both outputs before the refusal and the lookup means that each later failure leaves
    // the flag at 0 and the bytes at zero.
    std::memset(revision, 0, 32);
    *has_revision = 0;
    QV_TRY(rt::refuse_exchange_call_in_storage_callback());
    QV_ASSIGN_OR_RETURN(const rt::OpenExchangeHold hold, rt::lock_open_exchange(exchange));
    QV_ASSIGN_OR_RETURN(const std::optional<quorvel::values::Digest> current,
                        hold.context().current_revision());
    // A bucket without a current revision is a success with the flag at 0 and 32 zero bytes, so
    // callers have to test the flag and not the bytes.
    if (current) {
      const quorvel::values::DigestRaw raw = quorvel::values::digest_to_raw(*current);
      // The copy length comes from the raw digest and not from the 32 cleared above; the two have
      // to agree, or the copy would leave the caller's buffer.
      std::copy(raw.begin(), raw.end(), revision);
      *has_revision = 1;
    }
    return {};
  });
}

// The two exchange-open exports: a filesystem bucket root or a host bucket adapter
// becomes a registered exchange. The handle output is checked and cleared first;
// nothing is registered and the output stays 0 when any later step fails.
#include <cstdint>
#include <string>

#include "base/result.h"
#include "exchange_abi/exchange_handles.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/option_records.h"
#include "runtime_abi/registered_exchange.h"
#include "runtime_abi/statement_call_records.h"

namespace rt = quorvel::runtime_abi;
namespace base = quorvel::base;
namespace xabi = quorvel::exchange_abi;

namespace {

// Shared first step of both opens. The output is cleared before the storage-callback refusal, so a
// refused call also leaves 0 and the caller cannot mistake an old value for a new handle.
base::Result<> clear_handle_output(std::uint64_t* out_exchange) {
  if (out_exchange == nullptr) {
    return base::fail(base::ErrorKind::ContractViolation, "exchange handle output is null");
  }
  *out_exchange = 0;
  return rt::refuse_exchange_call_in_storage_callback();
}

}  // namespace

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_open_filesystem_v1(
    const ExchangeOptionsV1* options, const uint8_t* root, uint64_t root_len,
    uint64_t* out_exchange, ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(clear_handle_output(out_exchange));
    // The options are converted before the root is looked at, so when both are bad the caller sees
    // the options error. The checked copy is used from here on, not the caller's record.
    QV_ASSIGN_OR_RETURN(const rt::ExchangeOptions checked,
                        rt::validate_exchange_options_record(options));
    QV_ASSIGN_OR_RETURN(const std::string root_text,
                        rt::path_text_argument(root, root_len, "bucket root"));
    // An empty root is refused here, before the store is opened or a path is resolved.
    if (root_text.empty()) {
      return base::fail(base::ErrorKind::ContractViolation, "bucket root must not be empty");
    }
    // The handle is written only if the open succeeded; on an error the macro returns first and
    // the output keeps the 0 set above.
    QV_ASSIGN_OR_RETURN(*out_exchange, xabi::open_filesystem_exchange(checked, root_text));
    return {};
  });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_open_with_bucket_v1(
    const ExchangeOptionsV1* options, const BucketAdapterV1* bucket, uint64_t* out_exchange,
    ErrorV1* error) {
  return rt::export_shell(error, [&]() -> base::Result<> {
    QV_TRY(clear_handle_output(out_exchange));
    QV_ASSIGN_OR_RETURN(const rt::ExchangeOptions checked,
                        rt::validate_exchange_options_record(options));
    // The bucket record is passed on unchecked, since open_host_exchange validates it before using
    // it.
    QV_ASSIGN_OR_RETURN(*out_exchange, xabi::open_host_exchange(checked, bucket));
    return {};
  });
}

// The error the SDK makes itself when the runtime breaks the call contract (a
// record or buffer it cannot accept). Kept apart from the call convention so the
// decoders of runtime records link without the runtime.
#include "sdk/runtime_client.h"

namespace quorvel::sdk {

RuntimeCallError sdk_contract_error(std::string message) {
  return RuntimeCallError{std::move(message), kSdkContractCode, 0, 0};
}

}  // namespace quorvel::sdk

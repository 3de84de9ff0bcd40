// Close and release of an exchange handle (exchange_handles.h): close ends the
// working state and closes the bucket adapter once; release removes a closed
// exchange from the registry.
#include <cstdint>

#include "exchange_abi/exchange_handles.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"

namespace rt = quorvel::runtime_abi;
namespace xabi = quorvel::exchange_abi;

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_close_v1(uint64_t exchange,
                                                                     ErrorV1* error) {
  return rt::export_shell(error, [&] { return xabi::close_exchange(exchange); });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_release_v1(uint64_t exchange,
                                                                       ErrorV1* error) {
  return rt::export_shell(error, [&] { return xabi::release_exchange(exchange); });
}

// Release exports of the bare tokens: sync outcomes, prepared syncs and prepared
// rebases. They check nothing but the token: any caller holding one may release
// it, whatever became of the session that produced it, and the release leaves the
// local branch untouched.
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/runtime_buffers.h"
#include "runtime_abi/token_registries.h"

namespace abi = quorvel::runtime_abi;

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_outcome_release_v1(uint64_t token,
                                                                      ErrorV1* error) {
  return abi::export_shell(error,
                           [&] { return abi::release_token(abi::sync_outcome_registry(), token); });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_prepared_release_v1(uint64_t token,
                                                                       ErrorV1* error) {
  return abi::export_shell(
      error, [&] { return abi::release_token(abi::prepared_sync_registry(), token); });
}

extern "C" QUORVEL_EXPORT uint32_t quorvel_runtime_rebase_release_v1(uint64_t token,
                                                                     ErrorV1* error) {
  return abi::export_shell(
      error, [&] { return abi::release_token(abi::prepared_rebase_registry(), token); });
}

// Init and size exports of the option records: SyncPolicyV1, ExchangeOptionsV1,
// UploadOptionsV1, KeyRotationOptionsV1 and DuckDbOptionsV1. They take no error
// record and cannot fail; a null record is ignored.
#include "quorvel/runtime_abi.h"
#include "runtime_abi/option_records.h"

namespace rt = quorvel::runtime_abi;

extern "C" {

QUORVEL_EXPORT void quorvel_runtime_sync_policy_init_v1(SyncPolicyV1* record) {
  rt::init_sync_policy(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_sync_policy_size_v1(void) { return rt::kSyncPolicySize; }

QUORVEL_EXPORT void quorvel_runtime_exchange_options_init_v1(ExchangeOptionsV1* record) {
  rt::init_exchange_options(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_exchange_options_size_v1(void) {
  return rt::kExchangeOptionsSize;
}

QUORVEL_EXPORT void quorvel_runtime_upload_options_init_v1(UploadOptionsV1* record) {
  rt::init_upload_options(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_upload_options_size_v1(void) {
  return rt::kUploadOptionsSize;
}

QUORVEL_EXPORT void quorvel_runtime_key_rotation_options_init_v1(KeyRotationOptionsV1* record) {
  rt::init_key_rotation_options(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_key_rotation_options_size_v1(void) {
  return rt::kKeyRotationOptionsSize;
}

QUORVEL_EXPORT void quorvel_runtime_duckdb_options_init_v1(DuckDbOptionsV1* record) {
  rt::init_duckdb_options(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_duckdb_options_size_v1(void) {
  return rt::kDuckDbOptionsSize;
}

}  // extern "C"

// The _init_v1 and _size_v1 exports of the session-open records, the statement-call
// record and the host callback records. They take no error record and cannot fail:
// init writes the header and defaults and zeroes every other byte (a null pointer
// is ignored); size returns the record's struct_size.
#include <cstring>

#include "quorvel/runtime_abi.h"
#include "runtime_abi/open_records.h"
#include "runtime_abi/statement_call_records.h"

namespace {

// Holds the same value as kRecordAbiVersion in record_support.h, which is not included here, so
// the two have to change together.
constexpr std::uint32_t kHostRecordAbiVersion = 1;

// Header {sizeof(Record), 1}, every other byte zero.
template <class Record>
void init_header_only(Record* record) {
  if (record == nullptr) return;
  // Clearing comes first because it covers the whole record, header and padding included; done
  // after the two assignments below, it would wipe them out.
  std::memset(record, 0, sizeof(Record));
  record->struct_size = static_cast<std::uint32_t>(sizeof(Record));
  record->abi_version = kHostRecordAbiVersion;
}

}  // namespace

namespace runtime_abi = quorvel::runtime_abi;

extern "C" {

// The pointer is passed on unchecked; unlike init_header_only, the null case is left to the
// init_open_options call.
QUORVEL_EXPORT void quorvel_runtime_open_options_init_v1(OpenOptionsV1* record) {
  runtime_abi::init_open_options(record);
}
// The size comes from a named constant here, while the records further down use sizeof, so a
// change to the struct has to be matched in that constant.
QUORVEL_EXPORT uint32_t quorvel_runtime_open_options_size_v1(void) {
  return runtime_abi::kOpenOptionsSize;
}

QUORVEL_EXPORT void quorvel_runtime_attachment_options_init_v1(AttachmentOptionsV1* record) {
  runtime_abi::init_attachment_options(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_attachment_options_size_v1(void) {
  return runtime_abi::kAttachmentOptionsSize;
}

QUORVEL_EXPORT void quorvel_runtime_sparse_options_init_v1(SparseOptionsV1* record) {
  runtime_abi::init_sparse_options(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_sparse_options_size_v1(void) {
  return runtime_abi::kSparseOptionsSize;
}

QUORVEL_EXPORT void quorvel_runtime_prefetch_options_init_v1(PrefetchOptionsV1* record) {
  runtime_abi::init_prefetch_options(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_prefetch_options_size_v1(void) {
  return runtime_abi::kPrefetchOptionsSize;
}

QUORVEL_EXPORT void quorvel_runtime_statement_call_init_v1(StatementCallV1* record) {
  runtime_abi::init_statement_call(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_statement_call_size_v1(void) {
  return runtime_abi::kStatementCallSize;
}

// From here on the init exports share init_header_only, which deduces the record type from the
// pointer. Growing a struct therefore changes both the struct_size written and the size export,
// with no constant to update.
QUORVEL_EXPORT void quorvel_runtime_local_counter_snapshot_init_v1(
    LocalCounterSnapshotV1* record) {
  init_header_only(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_local_counter_snapshot_size_v1(void) {
  return sizeof(LocalCounterSnapshotV1);
}

QUORVEL_EXPORT void quorvel_runtime_transfer_observation_init_v1(TransferObservationV1* record) {
  init_header_only(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_transfer_observation_size_v1(void) {
  return sizeof(TransferObservationV1);
}

QUORVEL_EXPORT void quorvel_runtime_local_adapter_init_v1(LocalAdapterV1* record) {
  init_header_only(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_local_adapter_size_v1(void) {
  return sizeof(LocalAdapterV1);
}

// A host calls this before it fills the record: user_data and callbacks set earlier would be
// zeroed along with everything else.
QUORVEL_EXPORT void quorvel_runtime_bucket_adapter_init_v1(BucketAdapterV1* record) {
  init_header_only(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_bucket_adapter_size_v1(void) {
  return sizeof(BucketAdapterV1);
}

QUORVEL_EXPORT void quorvel_runtime_concurrency_policy_init_v1(ConcurrencyPolicyV1* record) {
  init_header_only(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_concurrency_policy_size_v1(void) {
  return sizeof(ConcurrencyPolicyV1);
}

QUORVEL_EXPORT void quorvel_runtime_host_error_init_v1(HostErrorV1* record) {
  init_header_only(record);
}
QUORVEL_EXPORT uint32_t quorvel_runtime_host_error_size_v1(void) {
  return sizeof(HostErrorV1);
}

// This record gets a size export only; no init export is defined for it here, so nothing in this
// group writes a header into it.
QUORVEL_EXPORT uint32_t quorvel_runtime_local_operation_size_v1(void) {
  return sizeof(LocalOperationV1);
}

}  // extern "C"

// Opening exchanges and the exchange calls: current revision, status, collection
// and key rotation, with the checks on the records the runtime writes.
#include "sdk/exchange_calls.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/utf8.h"
#include "sdk/sdk_call_support.h"

namespace quorvel::sdk {
namespace {

// These texts report answers from the runtime that contradict themselves, and they reach the
// caller through sdk_contract_failure. The header quotes most of them word for word, so a change
// of wording belongs in both places.
constexpr std::string_view kInvalidCurrentRevisionFlag = "quorvel Runtime returned an invalid current-revision flag";
constexpr std::string_view kAbsentNonzeroCurrentRevision =
    "quorvel Runtime returned an absent nonzero current revision";
constexpr std::string_view kInvalidExchangeStatusFlag = "quorvel Runtime returned an invalid exchange-status flag";
constexpr std::string_view kAbsentNonzeroRetainedCount = "quorvel Runtime returned an absent nonzero retained count";
constexpr std::string_view kNoCollectionReport = "quorvel Runtime returned no report for explicit collection";
constexpr std::string_view kInvalidKeyRotationFlag = "quorvel Runtime returned an invalid key-rotation flag";
constexpr std::string_view kAbsentNonzeroSourceKeyIdentity =
    "quorvel Runtime returned an absent nonzero source key identity";

// Also used on the source key identity, since revision_of yields the same type for key identities.
bool is_zero_revision(const Revision& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

// Shared end of both opens. A zero handle is refused even though the runtime call succeeded, so no
// holder is ever built around it here; an adapter copy passed in is then released with the
// arguments.
RuntimeCallResult<std::shared_ptr<ExchangeHolder>> exchange_holder_of(
    std::uint64_t handle, std::shared_ptr<const BucketAdapterV1> adapter,
    std::shared_ptr<BucketAdapterCallContext> context) {
  if (handle == 0) return sdk_contract_failure(std::string(kZeroExchangeHandle));
  return std::make_shared<ExchangeHolder>(handle, std::move(adapter), std::move(context));
}

}  // namespace

ExchangeOptionsV1 build_exchange_options(const RemoteSettings& settings) {
  ExchangeOptionsV1 record = headed_record<ExchangeOptionsV1>();
  record.immutable_read_concurrency = settings.read_concurrency;
  record.immutable_write_concurrency = settings.write_concurrency;
  // Without retention both fields stay as headed_record made them. With the defaults of
  // ExchangeRetention the record carries target 10 and high watermark 20; no check here compares
  // the two.
  if (settings.retention) {
    record.retention_target = settings.retention->keep_last;
    record.retention_high_watermark = settings.retention->collect_at;
  }
  return record;
}

// The record borrows the client ID's bytes instead of copying them, so `settings` must stay alive
// and unchanged until the runtime call that takes the record has returned. The keys and the
// revision are copied in.
KeyRotationOptionsV1 build_key_rotation_options(const KeyRotationSettings& settings) {
  KeyRotationOptionsV1 record = headed_record<KeyRotationOptionsV1>();
  record.engine_profile = runtime_engine_profile(settings.engine_profile);
  record.immutable_read_concurrency = settings.read_concurrency;
  record.immutable_write_concurrency = settings.write_concurrency;
  record.client_id = arg_data(std::string_view(settings.client_id));
  record.client_id_len = settings.client_id.size();
  // The flag, not the key bytes, tells the runtime that a source key was given. The revision below
  // works the same way, so a flag must be set together with its bytes.
  if (settings.source_key) {
    record.flags |= QUORVEL_KEY_ROTATION_SOURCE_KEY_V1;
    std::memcpy(record.source_key, settings.source_key->data(), sizeof record.source_key);
  }
  // The target key is required by its type, so it has no flag and is copied unconditionally.
  std::memcpy(record.new_key, settings.target_key.data(), sizeof record.new_key);
  if (settings.revision) {
    record.flags |= QUORVEL_KEY_ROTATION_REVISION_V1;
    std::memcpy(record.revision, settings.revision->data(), sizeof record.revision);
  }
  return record;
}

// Accepts two shapes only: flag 1 with any bytes, or flag 0 with all bytes zero. Flag 2 fails at
// once; flag 0 with a single nonzero byte fails too, since the two parts of the answer disagree;
// flag 0 with zeros gives nullopt.
RuntimeCallResult<std::optional<Revision>> decode_current_revision(std::uint32_t present, const Revision& bytes) {
  if (present > 1) return sdk_contract_failure(std::string(kInvalidCurrentRevisionFlag));
  if (present == 0) {
    if (!is_zero_revision(bytes)) return sdk_contract_failure(std::string(kAbsentNonzeroCurrentRevision));
    return std::nullopt;
  }
  return bytes;
}

RuntimeCallResult<ExchangeStatus> decode_exchange_status(const ExchangeStatusV1& record) {
  if (record.has_retained_revision_count > 1 || record.maintenance_pending > 1) {
    return sdk_contract_failure(std::string(kInvalidExchangeStatusFlag));
  }
  // A count without its flag is a contradiction: flag 0 with count 3 fails, while flag 1 with
  // count 0 is valid and gives a present 0, distinct from an absent count.
  if (record.has_retained_revision_count == 0 && record.retained_revision_count != 0) {
    return sdk_contract_failure(std::string(kAbsentNonzeroRetainedCount));
  }
  ExchangeStatus status;
  if (record.has_retained_revision_count == 1) status.retained_count = record.retained_revision_count;
  status.maintenance_pending = record.maintenance_pending == 1;
  status.maintenance_failures = record.retention_evaluation_failures;
  // The collection fields lie in the same record and have their own checks; a failure there fails
  // the whole status. No collection report is a valid answer here, unlike in collect_exchange.
  QV_ASSIGN_OR_RETURN(status.last_collection, decode_collection_report(record));
  return status;
}

RuntimeCallResult<KeyRotationReport> decode_key_rotation_report(const KeyRotationReportV1& record) {
  if (record.has_source_key_id > 1 || record.published > 1) {
    return sdk_contract_failure(std::string(kInvalidKeyRotationFlag));
  }
  // Read before the flag is consulted, because an absent identity must still be checked for stray
  // nonzero bytes.
  const Revision source_key_identity = revision_of(record.source_key_id);
  if (record.has_source_key_id == 0 && !is_zero_revision(source_key_identity)) {
    return sdk_contract_failure(std::string(kAbsentNonzeroSourceKeyIdentity));
  }
  KeyRotationReport report;
  report.piece_count = record.piece_count;
  report.source_revision = revision_of(record.source_revision);
  report.target_revision = revision_of(record.target_revision);
  if (record.has_source_key_id == 1) report.source_key_identity = source_key_identity;
  report.target_key_identity = revision_of(record.target_key_id);
  report.published = record.published == 1;
  return report;
}

RuntimeCallResult<std::shared_ptr<ExchangeHolder>> open_directory_exchange(std::string_view bucket_root,
                                                                           const RemoteSettings& settings) {
  if (!base::is_utf8(bucket_root)) return sdk_contract_failure("bucket root must be valid UTF-8");
  const ExchangeOptionsV1 options = build_exchange_options(settings);
  // Starting from 0 lets exchange_holder_of catch a call that reports success without writing a
  // handle.
  std::uint64_t handle = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_exchange_open_filesystem_v1(&options, arg_data(bucket_root), bucket_root.size(), &handle,
                                                       error);
  }));
  return exchange_holder_of(handle, nullptr, nullptr);
}

RuntimeCallResult<std::shared_ptr<ExchangeHolder>> open_adapter_exchange(const BucketAdapterV1& adapter,
                                                                         const RemoteSettings& settings) {
  const ExchangeOptionsV1 options = build_exchange_options(settings);
  // The copy is made before the call so that the runtime gets the address of the very record the
  // holder will keep. Moving the shared pointer afterwards does not move the record, and a failed
  // open frees it on return.
  auto copy = std::make_shared<const BucketAdapterV1>(adapter);
  std::uint64_t handle = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_exchange_open_with_bucket_v1(&options, copy.get(), &handle, error);
  }));
  return exchange_holder_of(handle, std::move(copy), std::make_shared<BucketAdapterCallContext>());
}

RuntimeCallResult<std::optional<Revision>> read_current_revision(const ExchangeHolder& exchange) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, exchange_handle_of(exchange));
  // The nesting is not used by name: it is a local so that it lasts through the runtime call and
  // the decoding, and ends on every return.
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_exchange_adapter_nesting(exchange));
  // Both outputs start at zero, so an empty bucket's answer passes the absent check even if the
  // runtime leaves the bytes untouched.
  Revision revision{};
  std::uint32_t present = 0;
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_exchange_current_revision_v1(handle, revision.data(), &present, error);
  }));
  return decode_current_revision(present, revision);
}

RuntimeCallResult<ExchangeStatus> read_exchange_status(const ExchangeHolder& exchange) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, exchange_handle_of(exchange));
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_exchange_adapter_nesting(exchange));
  ExchangeStatusV1 record = zeroed_record<ExchangeStatusV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_exchange_status_v1(handle, &record, record_size<ExchangeStatusV1>(), error);
  }));
  return decode_exchange_status(record);
}

RuntimeCallResult<CollectionReport> collect_exchange(const ExchangeHolder& exchange, std::uint64_t keep_last,
                                                     bool recover_abandoned) {
  // Checked before the handle, so a zero keep_last is reported as such even on a closed exchange.
  if (keep_last == 0) return sdk_contract_failure("keep_last must be positive");
  QV_ASSIGN_OR_RETURN(const std::uint64_t handle, exchange_handle_of(exchange));
  QV_ASSIGN_OR_RETURN(AdapterCallNesting nesting, enter_exchange_adapter_nesting(exchange));
  CollectionReportV1 record = headed_record<CollectionReportV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_exchange_collect_v1(handle, keep_last, recover_abandoned ? 1 : 0, &record,
                                               record_size<CollectionReportV1>(), error);
  }));
  // Two separate failures: a malformed report is returned by the decoding itself, and a
  // well-formed answer without a report is refused on the next line, because an explicit
  // collection has to account for itself.
  QV_ASSIGN_OR_RETURN(std::optional<CollectionReport> report, decode_collection_report(record));
  if (!report) return sdk_contract_failure(std::string(kNoCollectionReport));
  return std::move(*report);
}

RuntimeCallResult<KeyRotationReport> runtime_rotate_encryption_key(const ExchangeHolder& source,
                                                                   const ExchangeHolder& target,
                                                                   const KeyRotationSettings& settings) {
  // The options point into the caller's `settings`, which outlives the call below.
  const KeyRotationOptionsV1 options = build_key_rotation_options(settings);
  QV_ASSIGN_OR_RETURN(const std::uint64_t source_handle, exchange_handle_of(source));
  // Both handles are checked before either nesting is entered, so a closed target leaves the
  // source's nesting alone as well. If entering the target's nesting fails, the source's ends on
  // return.
  QV_ASSIGN_OR_RETURN(const std::uint64_t target_handle, exchange_handle_of(target));
  QV_ASSIGN_OR_RETURN(AdapterCallNesting source_nesting, enter_exchange_adapter_nesting(source));
  QV_ASSIGN_OR_RETURN(AdapterCallNesting target_nesting, enter_exchange_adapter_nesting(target));
  KeyRotationReportV1 record = headed_record<KeyRotationReportV1>();
  QV_TRY(call_runtime([&](ErrorV1* error) {
    return quorvel_runtime_rotate_encryption_key_v1(&options, source_handle, target_handle, &record,
                                                    record_size<KeyRotationReportV1>(), error);
  }));
  return decode_key_rotation_report(record);
}

}  // namespace quorvel::sdk

// The runtime option records the session calls fill from the SDK's settings:
// OpenOptionsV1, AttachmentOptionsV1, PrefetchOptionsV1 and SyncPolicyV1. Every
// record starts all zero with its size and ABI version 1; the bytes a table does
// not name stay zero.
#include <cstring>

#include "sdk/session_calls.h"

namespace quorvel::sdk {
namespace {

// The open record's further numeric limit; the runtime passes it on unchanged.
constexpr std::uint64_t kOpenFurtherLimit = 100;

// The fixed part of every prefetch request.
constexpr std::uint32_t kPrefetchAdaptive = 2;
// 7 is binary 111, one bit for each of the three features listed.
constexpr std::uint32_t kPrefetchAllFeatures = 7;  // statement, background, starting limit given
constexpr std::uint32_t kPrefetchConcurrency = 128;
constexpr std::uint32_t kPrefetchPendingPages = 4096;
// The adaptive limits are ordered minimum 1, base 16, maximum 128, and the starting limit of 16
// equals the base. A change to one of them should keep the base and the starting limit between the
// minimum and the maximum.
constexpr std::uint32_t kAdaptiveMinimum = 1;
constexpr std::uint32_t kAdaptiveBase = 16;
constexpr std::uint32_t kAdaptiveMaximum = 128;
constexpr std::uint32_t kAdaptiveWindow = 8;
constexpr std::uint32_t kAdaptiveStartingLimit = 16;
constexpr std::uint32_t kStatementTraceValue = 8;
constexpr std::uint32_t kStatementTraceBound = 128;
constexpr std::uint32_t kSecondStatementTraceBound = 2048;

// Neither mode is 0, so a policy record whose mode was left at its zero start differs from both.
constexpr std::uint32_t kSyncModeAutomatic = 1;
constexpr std::uint32_t kSyncModeManual = 2;

}  // namespace

// The text fields are borrowed: root, client_id and the settings' database path are passed as
// pointer and length, so those strings must outlive every use of the returned record. The
// encryption key is different, because its bytes are copied into the record.
OpenOptionsV1 build_open_options(std::string_view root, std::optional<std::string_view> client_id,
                                 const OpenSettings& settings) {
  OpenOptionsV1 record = headed_record<OpenOptionsV1>();
  record.root = arg_data(root);
  record.root_len = root.size();
  // An empty client id counts as none, and both of its fields stay zero. The database path below
  // has no such test: one that is present but empty is still written, with length 0.
  if (client_id && !client_id->empty()) {
    record.client_id = arg_data(*client_id);
    record.client_id_len = client_id->size();
  }
  if (settings.database_path) {
    record.database_path = arg_data(std::string_view(*settings.database_path));
    record.database_path_len = settings.database_path->size();
  }
  record.local_budget_bytes = settings.local_budget_bytes;
  record.minimum_local_budget_bytes = settings.minimum_local_budget_bytes;
  record.local_setting = kOpenFurtherLimit;
  record.local_compaction_bytes = settings.local_compaction_bytes;
  record.engine_profile = runtime_engine_profile(settings.engine_profile);
  if (settings.encryption_key) {
    // The flag is set together with the key, so a record without a key has neither. Plain
    // assignment is enough because this function sets no other flag. The copy length is the record
    // field's size, so the settings' key must hold at least that many bytes.
    record.flags = QUORVEL_OPEN_ENCRYPTION_KEY_V1;
    std::memcpy(record.encryption_key, settings.encryption_key->data(), sizeof record.encryption_key);
  }
  return record;
}

RuntimeCallResult<AttachmentOptionsV1> build_attachment_options(const ConnectionSettings& settings) {
  AttachmentOptionsV1 record = headed_record<AttachmentOptionsV1>();
  // The setting is sent one higher than its enumerator, so an enumerator of value 0 goes out as 1.
  // The order of that enumeration is therefore part of what the runtime receives.
  record.wal_validation = static_cast<std::uint32_t>(settings.wal_validation) + 1;
  const CheckpointPolicy& checkpoint = settings.checkpoint;
  // Without an automatic checkpoint the limits are neither checked nor sent, and the flag and both
  // fields stay zero.
  if (checkpoint.automatic) {
    if (checkpoint.soft_limit_bytes == 0) return sdk_contract_failure("checkpoint soft limit must be positive");
    // Equal limits are allowed: a soft limit of 4096 with a forced threshold of 4096 passes, while
    // 4095 is refused. As the soft limit is already known to be positive, the threshold is
    // positive too.
    if (checkpoint.forced_threshold_bytes < checkpoint.soft_limit_bytes) {
      return sdk_contract_failure("forced checkpoint threshold must not be below the soft limit");
    }
    record.flags = QUORVEL_ATTACHMENT_CHECKPOINT_POLICY_V1;
    record.checkpoint_soft_limit = checkpoint.soft_limit_bytes;
    record.forced_checkpoint_threshold = checkpoint.forced_threshold_bytes;
  }
  return record;
}

SparseOptionsV1 build_sparse_options(const std::optional<Revision>& revision) {
  SparseOptionsV1 record = headed_record<SparseOptionsV1>();
  if (revision) {
    // The flag tells an exact revision from none, so the revision bytes alone need not: even a
    // revision of all zero bytes is marked as given.
    record.flags = QUORVEL_SPARSE_EXACT_REVISION_V1;
    std::memcpy(record.revision, revision->data(), sizeof record.revision);
  }
  return record;
}

// Only the background target and the memory budget come from the request. The rest is the same for
// every prefetch, so tuning it means changing the constants above.
PrefetchOptionsV1 build_prefetch_options(const PrefetchRequest& request) {
  PrefetchOptionsV1 record = headed_record<PrefetchOptionsV1>();
  record.policy_kind = kPrefetchAdaptive;
  record.flags = kPrefetchAllFeatures;
  record.background_target = request.background_target_bytes;
  record.memory_budget_bytes = request.memory_budget_bytes;
  record.prefetch_concurrency = kPrefetchConcurrency;
  record.pending_page_maximum = kPrefetchPendingPages;
  record.fixed_limit = 0;
  record.adaptive_minimum_limit = kAdaptiveMinimum;
  record.adaptive_base_limit = kAdaptiveBase;
  record.adaptive_maximum_limit = kAdaptiveMaximum;
  record.adaptive_sample_window = kAdaptiveWindow;
  record.adaptive_starting_limit = kAdaptiveStartingLimit;
  record.statement_trace_value = kStatementTraceValue;
  record.statement_trace_bound = kStatementTraceBound;
  record.second_statement_trace_bound = kSecondStatementTraceBound;
  return record;
}

SyncPolicyV1 build_sync_policy(const SdkSyncPolicy& policy) {
  SyncPolicyV1 record = headed_record<SyncPolicyV1>();
  // Any mode other than Automatic is sent as manual, which would include an enumerator added
  // later. The intervals below are copied as given.
  record.mode = policy.mode == SyncMode::Automatic ? kSyncModeAutomatic : kSyncModeManual;
  record.outbound_debounce_ms = policy.outbound_debounce_ms;
  record.active_pull_interval_ms = policy.active_pull_interval_ms;
  record.idle_pull_interval_ms = policy.idle_pull_interval_ms;
  record.initial_retry_interval_ms = policy.initial_retry_interval_ms;
  record.maximum_retry_interval_ms = policy.maximum_retry_interval_ms;
  return record;
}

}  // namespace quorvel::sdk

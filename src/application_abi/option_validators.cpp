// The option records: sync policy, connection options, retention policy, Remote
// options, open options and re-encryption options.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/records.h"
#include "application_abi/sync_result_record.h"
#include "application_abi/validator_refusals.h"
#include "application_abi/validators.h"

namespace quorvel::application_abi {
namespace {

constexpr std::string_view kDocumentedFlags = "Set only documented option flags and retry.";
// One day in milliseconds, 24 * 60 * 60 * 1000. The bound itself is accepted; 86,400,001 is
// refused.
constexpr std::uint64_t kMaximumTimeoutMs = 86'400'000;
// The flag bits an open options record may carry: 0 key, 1 client ID, 2 (unused
// so far, accepted), 3 analytical engine.
constexpr std::uint32_t kOpenOptionFlags = 15;

// Used to spot a 32-byte field that was filled in while its flag is clear. The array reference
// parameter fixes the length at 32 when compiling, so a plain pointer cannot be passed.
bool all_zero(const std::uint8_t (&bytes)[32]) {
  return std::all_of(std::begin(bytes), std::end(bytes), [](std::uint8_t byte) { return byte == 0; });
}

std::array<std::uint8_t, 32> copy32(const std::uint8_t (&bytes)[32]) {
  std::array<std::uint8_t, 32> copy{};
  std::memcpy(copy.data(), bytes, copy.size());
  return copy;
}

// The caller's open options as a whole record: a shorter accepted record is read
// for its own bytes only, the rest taken from the init values.
sdk::SdkResult<QuorvelOpenOptionsV1> read_open_options(const QuorvelOpenOptionsV1& record) {
  // Only the listed sizes are accepted, so struct_size can never make the copy below run past the
  // end of `whole`. Any size in between, such as 200, is refused.
  switch (record.struct_size) {
    case 192:
    case 208:
    case 224:
    case sizeof(QuorvelOpenOptionsV1): {
      QuorvelOpenOptionsV1 whole = initial_open_options();
      // For a record of 208 bytes, the first 208 come from the caller and everything after them
      // keeps its init value. The copy also brings in the caller's struct_size, which is why the
      // full size is written back afterwards.
      std::memcpy(static_cast<void*>(&whole), &record, record.struct_size);
      whole.struct_size = sizeof(QuorvelOpenOptionsV1);
      return whole;
    }
    default:
      return wrong_size("open options");
  }
}

}  // namespace

// Automatic mode hands the five timers to the SDK's validation. Manual mode starts from the
// default policy and changes only the mode, so timer values in a manual record are neither checked
// nor kept.
sdk::SdkResult<sdk::SdkSyncPolicy> check_sync_policy_record(const QuorvelSyncPolicyV1& record) {
  if (record.struct_size != sizeof(QuorvelSyncPolicyV1)) return wrong_size("sync policy");
  switch (record.mode) {
    case QUORVEL_SYNC_AUTOMATIC_V1:
      return sdk::validate_sync_timers(record.outbound_debounce_ms, record.active_pull_interval_ms,
                                       record.idle_pull_interval_ms, record.retry_initial_ms, record.retry_max_ms);
    case QUORVEL_SYNC_MANUAL_V1: {
      sdk::SdkSyncPolicy policy = sdk::kDefaultSyncPolicy;
      policy.mode = sdk::SyncMode::Manual;
      return policy;
    }
    default:
      return refuse("sync policy mode is invalid", "Use automatic or manual synchronization.");
  }
}

sdk::SdkResult<sdk::ConnectionOptions> check_connection_options_record(const QuorvelConnectionOptionsV1& record) {
  if (record.struct_size != sizeof(QuorvelConnectionOptionsV1)) return wrong_size("connection options");
  if (record.reserved != 0) {
    return refuse("connection options reserved field must be zero",
                  "Initialize the options before setting documented fields.");
  }
  // Starts from the SDK defaults. A disabled prefetch or checkpoint mode leaves the matching byte
  // limits at those defaults and ignores what the record holds for them, so out-of-range limits do
  // not matter there.
  sdk::ConnectionOptions options;
  switch (record.prefetch_mode) {
    case QUORVEL_POLICY_AUTOMATIC_V1:
      if (record.prefetch_memory_budget_bytes == 0) {
        return refuse("prefetch memory budget must be positive", "Raise the memory budget and retry.");
      }
      options.automatic_prefetch = true;
      options.prefetch_target_bytes = record.prefetch_target_bytes;
      options.prefetch_memory_budget_bytes = record.prefetch_memory_budget_bytes;
      break;
    case QUORVEL_POLICY_DISABLED_V1:
      options.automatic_prefetch = false;
      break;
    default:
      return refuse("prefetch policy mode is invalid", "Use automatic or disabled prefetching.");
  }
  switch (record.checkpoint_mode) {
    case QUORVEL_POLICY_AUTOMATIC_V1:
      // Requiring soft to be at least 1 and no greater than forced makes forced positive as well.
      // Equal limits pass: soft 4096 with forced 4096 is accepted, while soft 4096 with forced
      // 4095 is refused.
      if (record.checkpoint_soft_bytes < 1 || record.checkpoint_soft_bytes > record.checkpoint_forced_bytes) {
        return refuse("checkpoint limits must be positive and forced must not be below soft",
                      "Correct the checkpoint limits and retry.");
      }
      options.checkpoint = sdk::CheckpointPolicy{true, record.checkpoint_soft_bytes, record.checkpoint_forced_bytes};
      break;
    case QUORVEL_POLICY_DISABLED_V1:
      options.checkpoint.automatic = false;
      break;
    default:
      return refuse("checkpoint policy mode is invalid", "Use automatic or disabled checkpointing.");
  }
  // These two limits are checked whatever the prefetch and checkpoint modes are. A timeout of 0 is
  // accepted, but maximum_rows must be at least 1.
  if (record.timeout_ms > kMaximumTimeoutMs || record.maximum_rows < 1) {
    return refuse("connection timeout or result limit is outside the supported bounds",
                  "Use a timeout up to one day and a positive maximum_rows.");
  }
  options.busy_timeout_ms = record.timeout_ms;
  options.maximum_rows = record.maximum_rows;
  return options;
}

sdk::SdkResult<sdk::ExchangeRetention> check_retention_policy_record(const QuorvelRetentionPolicyV1& record) {
  if (record.struct_size != sizeof(QuorvelRetentionPolicyV1)) return wrong_size("retention policy");
  if (record.reserved != 0) {
    return refuse("retention policy reserved field must be zero",
                  "Initialize the policy before setting documented fields.");
  }
  // The comparison is strict: keep_last 10 with collect_at 20 passes, 10 with 10 does not. The
  // smallest accepted pair is therefore 1 and 2.
  if (record.keep_last < 1 || record.keep_last >= record.collect_at) {
    return refuse("retention keep_last must be positive and collect_at must be greater",
                  "Correct the retention bounds and retry.");
  }
  return sdk::ExchangeRetention{record.keep_last, record.collect_at};
}

sdk::SdkResult<sdk::RemoteSettings> check_remote_options_record(const QuorvelRemoteOptionsV1* record) {
  // A null record is not the same as a record without the retention flag. Null gives read
  // concurrency 32, write concurrency 16 and a retention of 10 and 20; a record without the flag
  // gives its own concurrency values and no retention at all.
  if (record == nullptr) return sdk::RemoteSettings{32, 16, sdk::ExchangeRetention{10, 20}};
  if (record->struct_size != sizeof(QuorvelRemoteOptionsV1)) return wrong_size("remote options");
  if (record->flags > QUORVEL_REMOTE_RETENTION_V1) return refuse("remote options contain unknown flags", kDocumentedFlags);
  sdk::RemoteSettings settings{record->read_concurrency, record->write_concurrency, std::nullopt};
  // The nested retention record, its struct_size included, is looked at only when the flag is set,
  // so a caller that leaves the flag clear need not initialise it.
  if ((record->flags & QUORVEL_REMOTE_RETENTION_V1) != 0) {
    QV_ASSIGN_OR_RETURN(settings.retention, check_retention_policy_record(record->retention));
  }
  return settings;
}

sdk::SdkResult<sdk::OpenOptions> check_open_options_record(const QuorvelOpenOptionsV1* record) {
  sdk::OpenOptions options;
  // Null means the SDK's default options as constructed; none of the checks below run for it.
  if (record == nullptr) return options;
  // Everything below must read `whole` and not `*record`: a caller with a shorter accepted record
  // may not own the memory behind the later fields.
  QV_ASSIGN_OR_RETURN(const QuorvelOpenOptionsV1 whole, read_open_options(*record));
  // Comparing by size works because 15 is the four lowest bits with no gap: any higher bit makes
  // the value at least 16. A mask with a hole in it would need a bitwise test instead.
  if (whole.flags > kOpenOptionFlags) return refuse("open options contain unknown flags", kDocumentedFlags);
  if ((whole.flags & QUORVEL_OPEN_ENCRYPTION_KEY_V1) != 0) {
    options.encryption_key = copy32(whole.encryption_key);
  } else if (!all_zero(whole.encryption_key)) {
    return refuse("encryption key bytes require the encryption-key flag",
                  "Set the encryption-key flag or clear the inactive field.");
  }
  if ((whole.flags & QUORVEL_OPEN_CLIENT_ID_V1) != 0) {
    QV_ASSIGN_OR_RETURN(const std::string_view client_id,
                        check_text_argument(whole.client_id, whole.client_id_length, "client ID"));
    QV_TRY(refuse_nul_byte(client_id, "client ID"));
    // The checked view still points into the caller's memory, so the text is copied into a string
    // that the options own and can carry beyond this call.
    options.client_id = std::string(client_id);
  } else if (whole.client_id_length != 0) {
    // Only the length decides: a pointer left set with length 0 is accepted.
    return refuse("client ID bytes require the client-ID flag", "Set the client-ID flag or clear the inactive field.");
  }
  if ((whole.flags & QUORVEL_OPEN_ANALYTICAL_ENGINE_V1) != 0) {
    QV_ASSIGN_OR_RETURN(const std::string_view engine, check_text_argument(whole.analytical_engine,
                                                                           whole.analytical_engine_length,
                                                                           "analytical engine"));
    QV_TRY(refuse_nul_byte(engine, "analytical engine"));
    options.analytical_engine = std::string(engine);
  } else if (whole.analytical_engine_length != 0) {
    return refuse("analytical engine bytes require the analytical-engine flag",
                  "Set the analytical-engine flag or clear the inactive field.");
  }
  // The two nested records carry their own struct_size and are checked whatever the flags say.
  // When a shorter open options record ends before one of their fields, the init value of that
  // field is what gets checked.
  QV_ASSIGN_OR_RETURN(options.sync_policy, check_sync_policy_record(whole.sync_policy));
  QV_ASSIGN_OR_RETURN(options.connection, check_connection_options_record(whole.connection));
  // The observer pointer alone decides: user data set without an observer is ignored and causes no
  // failure.
  if (whole.sync_observer != nullptr) {
    options.sync_observer = wrap_application_sync_observer(whole.sync_observer, whole.observer_user_data);
  }
  options.local_budget_bytes = whole.local_budget_bytes;
  options.minimum_local_budget_bytes = whole.minimum_local_budget_bytes;
  options.local_compaction_bytes = whole.local_compaction_bytes;
  return options;
}

// Tests only presence and size and reads no other field, so it can serve as an early check before
// the full one, which calls it again.
sdk::SdkResult<void> check_reencrypt_options_present(const QuorvelReencryptOptionsV1* record) {
  if (record == nullptr) {
    return refuse("reencryption options are null", "Pass initialized reencryption options and retry.");
  }
  if (record->struct_size != sizeof(QuorvelReencryptOptionsV1)) return wrong_size("reencryption options");
  return {};
}

sdk::SdkResult<ReencryptRequest> check_reencrypt_options_record(const QuorvelReencryptOptionsV1& record) {
  QV_TRY(check_reencrypt_options_present(&record));
  // The test below relies on the known flags filling the lowest bits without a gap; a new flag has
  // to be added to this mask and keep that true.
  constexpr std::uint32_t kKnownFlags = QUORVEL_REENCRYPT_SOURCE_KEY_V1 | QUORVEL_REENCRYPT_REVISION_V1;
  if (record.flags > kKnownFlags) return refuse("reencryption options contain unknown flags", kDocumentedFlags);
  ReencryptRequest request;
  // The target key has no flag and is copied every time, unlike the source key and the revision,
  // which are taken only with their flags and must otherwise be all zero.
  request.target_key = copy32(record.target_key);
  if ((record.flags & QUORVEL_REENCRYPT_SOURCE_KEY_V1) != 0) {
    request.source_key = copy32(record.source_key);
  } else if (!all_zero(record.source_key)) {
    return refuse("source-key bytes require the source-key flag",
                  "Set the source-key flag or clear the inactive field.");
  }
  if ((record.flags & QUORVEL_REENCRYPT_REVISION_V1) != 0) {
    request.revision = copy32(record.revision);
  } else if (!all_zero(record.revision)) {
    return refuse("revision bytes require the revision flag", "Set the revision flag or clear the inactive field.");
  }
  return request;
}

}  // namespace quorvel::application_abi

/*
 * Fills caller-supplied option records with defaults and turns filled records into checked C++
 * settings for sync, exchange, upload, key rotation and DuckDB. An init function zeroes the
 * record, stamps its size and ABI version, then writes the defaults that are not zero. The
 * matching validate function tests null, size and version before it reads other fields, and the
 * first broken rule ends the call with a violation. Init and validation share the size constants
 * and must change together: a field left at zero by init has to mean absent, or be one the caller
 * must fill in. No state is kept between calls.
 */
#include "runtime_abi/option_records.h"

#include "runtime_abi/auto_sync_state.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "runtime_abi/record_support.h"
#include "runtime_abi/statement_call_records.h"
#include "storage/host_concurrency_policy.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;

// Zeroes the whole record, padding and reserved fields included, so a field that gets no explicit
// default reads as zero or null. The record must not be null; each init function tests that first.
// The header is written after the memset, which would otherwise wipe it.
template <class Record>
void zero_with_header(Record* record, std::uint32_t size) {
  std::memset(record, 0, sizeof(Record));
  record->struct_size = size;
  record->abi_version = kRecordAbiVersion;
}

struct NamedDuration {
  std::string_view name;
  std::uint64_t value;
};

}  // namespace

// ---------------------------------------------------------------------------
// Init defaults

void init_sync_policy(SyncPolicyV1* record) {
  if (record == nullptr) return;
  zero_with_header(record, kSyncPolicySize);
  // The durations are read from a default-constructed SyncPolicy, so a changed default there
  // reaches the C record without an edit here. The reserved field stays zero, as
  // validate_sync_policy demands.
  const SyncPolicy defaults;
  record->mode = QUORVEL_SYNC_MODE_AUTOMATIC_V1;
  record->outbound_debounce_ms = defaults.outbound_debounce_ms;
  record->active_pull_interval_ms = defaults.active_pull_interval_ms;
  record->idle_pull_interval_ms = defaults.idle_pull_interval_ms;
  record->initial_retry_interval_ms = defaults.initial_retry_interval_ms;
  record->maximum_retry_interval_ms = defaults.maximum_retry_interval_ms;
}

// Both retention fields stay zero, which validate_exchange_options_record accepts as no retention
// bounds.
void init_exchange_options(ExchangeOptionsV1* record) {
  if (record == nullptr) return;
  zero_with_header(record, kExchangeOptionsSize);
  record->immutable_read_concurrency = 16;
  record->immutable_write_concurrency = 16;
}

// Yields a record that passes the fixed-policy rules: flags, adaptive fields and custom_policy
// stay zero, and fixed_limit is 16. A caller who changes policy_kind to adaptive or custom must
// also reset fixed_limit to 0, since both of those kinds refuse a nonzero one.
void init_upload_options(UploadOptionsV1* record) {
  if (record == nullptr) return;
  zero_with_header(record, kUploadOptionsSize);
  record->policy_kind = QUORVEL_UPLOAD_POLICY_FIXED_V1;
  record->upload_concurrency_maximum = kMaxUploadConcurrency;
  record->upload_pending_object_maximum = kMaxUploadPendingObjects;
  record->fixed_limit = 16;
}

void init_key_rotation_options(KeyRotationOptionsV1* record) {
  if (record == nullptr) return;
  zero_with_header(record, kKeyRotationOptionsSize);
  // The value 2 is what validate_key_rotation_options maps to WalExclusiveV1. The new key is left
  // all zero, which validation refuses, so the caller has to supply one before the record is
  // usable.
  record->engine_profile = 2;
  record->immutable_read_concurrency = 16;
  record->immutable_write_concurrency = 16;
}

// The source is left null with length zero; the caller must set it, because an empty source is
// refused.
void init_duckdb_options(DuckDbOptionsV1* record) {
  if (record == nullptr) return;
  zero_with_header(record, kDuckDbOptionsSize);
  record->reader_count = 4;
}

// ---------------------------------------------------------------------------
// SyncPolicyV1

base::Result<SyncPolicy> validate_sync_policy(const SyncPolicyV1* record) {
  if (record == nullptr) return violation("sync policy is null");
  // The size is compared before later fields are read, because a record built to another layout
  // may not hold them where this code looks.
  if (record->struct_size != kSyncPolicySize) {
    return violation("sync policy has the wrong structure size");
  }
  if (record->abi_version != kRecordAbiVersion) {
    return violation("sync policy has an unsupported ABI version");
  }
  if (record->reserved != 0) return violation("sync policy reserved field must be zero");

  SyncPolicy policy;
  switch (record->mode) {
    case QUORVEL_SYNC_MODE_MANUAL_V1:
      policy.mode = SyncMode::Manual;
      break;
    case QUORVEL_SYNC_MODE_AUTOMATIC_V1:
      policy.mode = SyncMode::Automatic;
      break;
    default:
      return violation("sync policy mode is unknown");
  }

  // The local policy only carries the mode to this call. The returned policy is the one built by
  // validate_sync_policy_values, which gets the five durations exactly as the caller gave them;
  // none is checked before this point.
  return validate_sync_policy_values(policy.mode == SyncMode::Manual, record->outbound_debounce_ms,
                                     record->active_pull_interval_ms, record->idle_pull_interval_ms,
                                     record->initial_retry_interval_ms,
                                     record->maximum_retry_interval_ms);
}

// ---------------------------------------------------------------------------
// ExchangeOptionsV1

base::Result<> check_immutable_concurrency(std::uint32_t read, std::uint32_t write) {
  // The values are unsigned, so "less than 1" catches just zero. Read is tested before write, so
  // when both are out of range the read message is reported. Key rotation uses this same check, so
  // a changed limit affects both records.
  if (read < 1 || read > kMaxImmutableReadConcurrency) {
    return violation("immutable read concurrency must be between 1 and " +
                     std::to_string(kMaxImmutableReadConcurrency));
  }
  if (write < 1 || write > kMaxImmutableWriteConcurrency) {
    return violation("immutable write concurrency must be between 1 and " +
                     std::to_string(kMaxImmutableWriteConcurrency));
  }
  return {};
}

base::Result<ExchangeOptions> validate_exchange_options_record(const ExchangeOptionsV1* record) {
  if (record == nullptr) return violation("exchange options are null");
  if (record->struct_size != kExchangeOptionsSize) {
    return violation("exchange options have the wrong structure size");
  }
  if (record->abi_version != kRecordAbiVersion) {
    return violation("exchange options have an unsupported ABI version");
  }
  QV_TRY(check_immutable_concurrency(record->immutable_read_concurrency,
                                     record->immutable_write_concurrency));
  ExchangeOptions options;
  options.read_concurrency = record->immutable_read_concurrency;
  options.write_concurrency = record->immutable_write_concurrency;

  const std::uint64_t target = record->retention_target;
  const std::uint64_t watermark = record->retention_high_watermark;
  // Both zero means no retention, and options.retention is left as constructed. Past this line at
  // least one value is positive, so the next test catches exactly the half-filled pairs, such as
  // target 0 with watermark 500.
  if (target == 0 && watermark == 0) return options;
  if (target == 0 || watermark == 0) {
    return violation("retention target and high watermark must both be zero or both be positive");
  }
  // Equality is refused too: target 100 needs a watermark of at least 101.
  if (watermark <= target) return violation("retention high watermark must exceed its target");
  options.retention = RetentionBounds{target, watermark};
  return options;
}

// ---------------------------------------------------------------------------
// UploadOptionsV1


namespace {

// Includes the starting limit, so a fixed or custom record is refused for a leftover in that field
// even when the other four are zero.
bool any_adaptive_field(const UploadOptionsV1& record) {
  return record.adaptive_minimum_limit != 0 || record.adaptive_base_limit != 0 ||
         record.adaptive_maximum_limit != 0 || record.adaptive_sample_window != 0 ||
         record.adaptive_starting_limit != 0;
}

// Picks the concurrency policy from policy_kind. Each kind refuses values that belong to another
// kind instead of ignoring them, so a half-converted record fails with a message. The caller must
// have checked size and version already.
base::Result<UploadConcurrency> upload_concurrency(const UploadOptionsV1& record) {
  switch (record.policy_kind) {
    case QUORVEL_UPLOAD_POLICY_FIXED_V1: {
      if (record.flags != 0 || any_adaptive_field(record) || record.custom_policy != nullptr) {
        return violation("fixed upload options contain non-fixed values");
      }
      if (record.fixed_limit == 0) return violation("concurrency limit must be positive");
      return FixedConcurrencySettings{record.fixed_limit};
    }
    case QUORVEL_UPLOAD_POLICY_ADAPTIVE_V1: {
      // A greater-than test works as an unknown-flag check only while the starting-limit flag is
      // the lowest bit and the sole flag. Adding a flag calls for a mask, as in
      // validate_key_rotation_options.
      if (record.flags > QUORVEL_UPLOAD_ADAPTIVE_STARTING_LIMIT_V1) {
        return violation("adaptive upload options contain unknown flags");
      }
      if (record.fixed_limit != 0 || record.custom_policy != nullptr) {
        return violation("adaptive upload options contain non-adaptive values");
      }
      const bool starting_given = (record.flags & QUORVEL_UPLOAD_ADAPTIVE_STARTING_LIMIT_V1) != 0;
      if (!starting_given && record.adaptive_starting_limit != 0) {
        return violation("adaptive starting limit is present without its flag");
      }
      // The flag, not the value, decides whether a starting limit was given. With the flag set and
      // the field 0, the validator receives an actual 0; with the flag clear it receives nullopt.
      QV_ASSIGN_OR_RETURN(
          auto settings,
          validate_adaptive_concurrency(
              record.adaptive_minimum_limit, record.adaptive_base_limit,
              record.adaptive_maximum_limit, record.adaptive_sample_window,
              starting_given ? std::optional<std::uint32_t>(record.adaptive_starting_limit)
                             : std::nullopt));
      return settings;
    }
    case QUORVEL_UPLOAD_POLICY_CUSTOM_V1: {
      if (record.flags != 0 || record.fixed_limit != 0 || any_adaptive_field(record)) {
        return violation("custom upload options contain built-in policy values");
      }
      // Must come before the next line, which dereferences custom_policy; the pointer is handed
      // over untested, null included.
      QV_TRY(storage::host_concurrency_policy_check(record.custom_policy));
      return CustomConcurrencySettings{*record.custom_policy};
    }
    default:
      return violation("upload policy kind is invalid");
  }
}

}  // namespace

// A null record is a success here and gives an empty optional, whereas the other validators in
// this file refuse null. Callers must tell "no options" from an error.
base::Result<std::optional<UploadOptions>> validate_upload_options(const UploadOptionsV1* record) {
  if (record == nullptr) return std::optional<UploadOptions>();
  if (record->struct_size != kUploadOptionsSize) {
    return violation("upload options have the wrong structure size");
  }
  if (record->abi_version != kRecordAbiVersion) {
    return violation("upload options have an unsupported ABI version");
  }
  // The policy is checked before the two maximums, so its violation is the one reported when both
  // are wrong.
  QV_ASSIGN_OR_RETURN(UploadConcurrency concurrency, upload_concurrency(*record));
  if (record->upload_concurrency_maximum < 1 ||
      record->upload_concurrency_maximum > kMaxUploadConcurrency) {
    // The bound is literal text here and in the pending-object message, so changing either
    // constant means editing its message as well.
    return violation("upload concurrency maximum must be between 1 and 128");
  }
  if (record->upload_pending_object_maximum < 1 ||
      record->upload_pending_object_maximum > kMaxUploadPendingObjects) {
    return violation("upload pending-object maximum must be between 1 and 128");
  }
  return std::optional<UploadOptions>(UploadOptions{std::move(concurrency),
                                                    record->upload_concurrency_maximum,
                                                    record->upload_pending_object_maximum});
}

// ---------------------------------------------------------------------------
// KeyRotationOptionsV1

base::Result<KeyRotationOptions> validate_key_rotation_options(const KeyRotationOptionsV1* record) {
  if (record == nullptr) return violation("key-rotation options are null");
  if (record->struct_size != kKeyRotationOptionsSize) {
    return violation("key-rotation options have the wrong structure size");
  }
  if (record->abi_version != kRecordAbiVersion) {
    return violation("key-rotation options have an unsupported ABI version");
  }
  constexpr std::uint32_t kKnownFlags =
      QUORVEL_KEY_ROTATION_SOURCE_KEY_V1 | QUORVEL_KEY_ROTATION_REVISION_V1;
  // Masks off the two known bits; whatever remains is unknown and refused, so a new flag must be
  // added to kKnownFlags first.
  if ((record->flags & ~kKnownFlags) != 0) {
    return violation("key-rotation options contain unknown flags");
  }
  // Left without a value on purpose: each case assigns it or returns. A new case must do the same,
  // or the result would carry an indeterminate profile.
  values::EngineProfile profile;
  switch (record->engine_profile) {
    case 1:
      profile = values::EngineProfile::RollbackV1;
      break;
    case 2:
      profile = values::EngineProfile::WalExclusiveV1;
      break;
    default:
      return violation("key-rotation engine_profile is invalid");
  }
  QV_TRY(check_immutable_concurrency(record->immutable_read_concurrency,
                                     record->immutable_write_concurrency));

  QV_ASSIGN_OR_RETURN(values::ClientId client_id,
                      client_id_argument(record->client_id, record->client_id_len, "key-rotation client_id",
                                         kDefaultKeyRotationClientId));

  if (all_zero(record->new_key)) return violation("new encryption key must not be all zero");
  std::optional<EncryptionKey> source_key;
  // Without the flag the source_key bytes are ignored, and the comparison with the new key is
  // skipped.
  if ((record->flags & QUORVEL_KEY_ROTATION_SOURCE_KEY_V1) != 0) {
    if (std::memcmp(record->source_key, record->new_key, sizeof(record->new_key)) == 0) {
      return violation("new encryption key must differ from the source key");
    }
    // The optional must hold a key before data() may be written through.
    source_key.emplace();
    std::memcpy(source_key->data(), record->source_key, source_key->size());
  }
  EncryptionKey new_key;
  std::memcpy(new_key.data(), record->new_key, new_key.size());

  std::optional<values::Digest> revision;
  // Revision bytes without the flag are ignored, not refused, unlike the upload starting limit.
  if ((record->flags & QUORVEL_KEY_ROTATION_REVISION_V1) != 0) {
    values::DigestRaw raw;
    std::memcpy(raw.data(), record->revision, raw.size());
    revision = values::digest_from_raw(raw);
  }
  // The values are matched by position. Read and write concurrency are neighbours of the same
  // type, so swapping them would still compile.
  return KeyRotationOptions{profile,
                            record->immutable_read_concurrency,
                            record->immutable_write_concurrency,
                            std::move(client_id),
                            source_key,
                            new_key,
                            std::move(revision)};
}

// ---------------------------------------------------------------------------
// DuckDbOptionsV1

base::Result<DuckDbOptions> validate_duckdb_options(const DuckDbOptionsV1* record) {
  if (record == nullptr) return violation("DuckDB options are null");
  if (record->struct_size != kDuckDbOptionsSize) {
    return violation("DuckDB options have the wrong structure size");
  }
  if (record->abi_version != kRecordAbiVersion) {
    return violation("DuckDB options have an unsupported ABI version");
  }
  // Only 0 and 1 get past this test, which lets the last line compare flags with 1 instead of
  // masking a bit.
  if (record->flags > 1) return violation("DuckDB options contain unknown flags");
  // The text is held in a std::string of its own, which is then moved into the result.
  QV_ASSIGN_OR_RETURN(std::string source,
                      copy_text_argument(record->source, record->source_len, "DuckDB source"));
  if (source.empty()) return violation("DuckDB source must not be empty");
  // A NUL byte inside the path is the library loader's refusal, made before the path
  // reaches the file system.
  if (record->reader_count < 1 || record->reader_count > kMaxDuckDbReaders) {
    return violation("DuckDB reader count must be between 1 and " +
                     std::to_string(kMaxDuckDbReaders));
  }
  return DuckDbOptions{std::move(source), record->reader_count, record->flags == 1};
}

}  // namespace quorvel::runtime_abi

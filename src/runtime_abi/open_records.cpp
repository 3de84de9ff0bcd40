// The session-open records, little-endian, natural alignment, pointers 64-bit:
//
// OpenOptionsV1 (128 bytes)
//   0 u32 struct_size 128 | 4 u32 abi_version 1
//   8 ptr+u64 root | 24 ptr+u64 client_id | 40 ptr+u64 database_path
//  56 u64 local budget bytes | 64 u64 minimum local budget bytes
//  72 u64 local setting | 80 u64 local compaction bytes
//  88 u32 engine_profile (1 rollback-v1, 2 wal-exclusive-v1) | 92 u32 flags (bit 0 key)
//  96 32 bytes encryption key
//
// AttachmentOptionsV1 (32 bytes)
//   0 u32 struct_size 32 | 4 u32 abi_version 1 | 8 u32 wal_validation (1, 2)
//  12 u32 flags (bit 0 checkpoint policy) | 16 u64 soft limit | 24 u64 forced threshold
//
// SparseOptionsV1 (48 bytes)
//   0 u32 struct_size 48 | 4 u32 abi_version 1 | 8 u32 flags (bit 0 exact revision)
//  12 u32 reserved | 16 32 bytes raw revision digest
//
// PrefetchOptionsV1 (80 bytes)
//   0 u32 struct_size 80 | 4 u32 abi_version 1 | 8 u32 policy kind (1 fixed, 2 adaptive)
//  12 u32 flags (bit 0 statement, bit 1 background, bit 2 adaptive starting limit)
//  16 u64 background target | 24 u64 memory budget bytes | 32 u32 prefetch concurrency
//  36 u32 pending-page maximum | 40 u32 fixed limit | 44 u32 adaptive minimum
//  48 u32 adaptive base | 52 u32 adaptive maximum | 56 u32 adaptive sample window
//  60 u32 adaptive starting limit | 64 u32 statement trace value
//  68 u32 statement trace bound | 72 u32 second statement trace bound | 76 u32 reserved
#include "runtime_abi/open_records.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime_abi/record_support.h"
#include "runtime_abi/statement_call_records.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;

// These masks list the flag bits each record may carry. A new flag has to be added to its mask, or
// check_flags refuses every record that sets it.
constexpr std::uint32_t kOpenKnownFlags = QUORVEL_OPEN_ENCRYPTION_KEY_V1;
constexpr std::uint32_t kAttachmentKnownFlags = QUORVEL_ATTACHMENT_CHECKPOINT_POLICY_V1;
constexpr std::uint32_t kSparseKnownFlags = QUORVEL_SPARSE_EXACT_REVISION_V1;
// init_prefetch_options also writes this whole mask as the default flags, so a flag added here is
// switched on by default as well.
constexpr std::uint32_t kPrefetchKnownFlags = QUORVEL_PREFETCH_STATEMENT_V1 |
                                              QUORVEL_PREFETCH_BACKGROUND_V1 |
                                              QUORVEL_PREFETCH_ADAPTIVE_STARTING_LIMIT_V1;

// The header and flag checks every input record starts with, in their order.
// `what` is the record's plural name ("open options").
template <class Record>
base::Result<> check_header(const Record* record, std::uint32_t expected_size,
                            std::string_view what) {
  const std::string name(what);
  if (record == nullptr) return contract(name + " are null");
  // The size must match exactly, not just be large enough, so a record of another layout is
  // refused before its later fields are read.
  if (record->struct_size != expected_size) {
    return contract(name + " have the wrong structure size");
  }
  if (record->abi_version != kRecordAbiVersion) {
    return contract(name + " have an unsupported ABI version");
  }
  return {};
}

base::Result<> check_flags(std::uint32_t flags, std::uint32_t known, std::string_view what) {
  // With known = 1, flags = 3 leaves 2 after the mask and fails, while flags = 1 leaves 0 and
  // passes.
  if ((flags & ~known) != 0) return contract(std::string(what) + " contain unknown flags");
  return {};
}

base::Result<PrefetchConcurrency> check_fixed_concurrency(const PrefetchOptionsV1& record) {
  // Leftover adaptive values are refused, not ignored. The init defaults are adaptive, so a caller
  // who changes only policy_kind to fixed fails here; the adaptive fields and the starting-limit
  // flag must be cleared too, and fixed_limit set.
  const bool adaptive_values =
      (record.flags & QUORVEL_PREFETCH_ADAPTIVE_STARTING_LIMIT_V1) != 0 ||
      record.adaptive_minimum_limit != 0 || record.adaptive_base_limit != 0 ||
      record.adaptive_maximum_limit != 0 || record.adaptive_sample_window != 0 ||
      record.adaptive_starting_limit != 0;
  if (adaptive_values) return contract("fixed prefetch options contain adaptive values");
  if (record.fixed_limit == 0) return contract("concurrency limit must be positive");
  return FixedPrefetchConcurrency{record.fixed_limit};
}

// This one-argument overload checks only how the record's fields fit together; the numeric rules
// are applied by validate_adaptive_concurrency at the end.
base::Result<PrefetchConcurrency> check_adaptive_concurrency(const PrefetchOptionsV1& record) {
  const bool starting_flag = (record.flags & QUORVEL_PREFETCH_ADAPTIVE_STARTING_LIMIT_V1) != 0;
  if (record.fixed_limit != 0) return contract("adaptive prefetch options contain a fixed limit");
  // The opposite case, the flag with a zero limit, is caught by the call below: the minimum is at
  // least 1 there, so zero lies outside the bounds.
  if (!starting_flag && record.adaptive_starting_limit != 0) {
    return contract("adaptive prefetch starting limit is present without its flag");
  }
  return validate_adaptive_concurrency(
      record.adaptive_minimum_limit, record.adaptive_base_limit, record.adaptive_maximum_limit,
      record.adaptive_sample_window,
      starting_flag ? std::optional<std::uint32_t>(record.adaptive_starting_limit) : std::nullopt);
}

}  // namespace

// ---------------------------------------------------------------------------
// Init defaults

void init_open_options(OpenOptionsV1* record) {
  if (record == nullptr) return;
  // Zeroing leaves the pointers null, the lengths zero and the key flag off. The root therefore
  // starts out empty, and since validation refuses an empty root, the caller has to supply one.
  std::memset(record, 0, sizeof(*record));
  record->struct_size = kOpenOptionsSize;
  record->abi_version = kRecordAbiVersion;
  record->local_budget_bytes = kDefaultLocalBudgetBytes;
  record->minimum_local_budget_bytes = kDefaultMinimumLocalBudgetBytes;
  record->local_setting = kDefaultLocalSetting;
  record->local_compaction_bytes = kDefaultLocalCompactionBytes;
  // A zero profile is not valid, so the cleared record needs an explicit choice here.
  record->engine_profile = QUORVEL_ENGINE_PROFILE_WAL_EXCLUSIVE_V1;
}

void init_attachment_options(AttachmentOptionsV1* record) {
  if (record == nullptr) return;
  std::memset(record, 0, sizeof(*record));
  record->struct_size = kAttachmentOptionsSize;
  record->abi_version = kRecordAbiVersion;
  // Zero is neither the on nor the off value, so even "off" has to be written out for the record
  // to validate.
  record->wal_validation = QUORVEL_WAL_VALIDATION_OFF_V1;
  // With this flag set, validation reads the two limits below, and both must be positive.
  record->flags = QUORVEL_ATTACHMENT_CHECKPOINT_POLICY_V1;
  record->checkpoint_soft_limit = kDefaultCheckpointSoftLimit;
  record->forced_checkpoint_threshold = kDefaultForcedCheckpointThreshold;
}

void init_sparse_options(SparseOptionsV1* record) {
  if (record == nullptr) return;
  // The cleared flags and revision already form a valid request with no exact revision, so only
  // the header is filled in afterwards.
  std::memset(record, 0, sizeof(*record));
  record->struct_size = kSparseOptionsSize;
  record->abi_version = kRecordAbiVersion;
}

void init_prefetch_options(PrefetchOptionsV1* record) {
  if (record == nullptr) return;
  std::memset(record, 0, sizeof(*record));
  record->struct_size = kPrefetchOptionsSize;
  record->abi_version = kRecordAbiVersion;
  record->policy_kind = QUORVEL_PREFETCH_POLICY_ADAPTIVE_V1;
  // All known flags are on, so the fields each of them governs must hold acceptable values too.
  // Only background_target stays zero, which the background flag permits.
  record->flags = kPrefetchKnownFlags;
  record->memory_budget_bytes = kDefaultPrefetchMemoryBudget;
  record->prefetch_concurrency = 128;
  record->pending_page_maximum = 4096;
  // These defaults depend on each other: 1 <= 16 <= 128 holds and the starting limit 16 lies
  // within the bounds. Raising the minimum above 16 alone would make the default record fail
  // validation.
  record->adaptive_minimum_limit = 1;
  record->adaptive_base_limit = 16;
  record->adaptive_maximum_limit = 128;
  record->adaptive_sample_window = 8;
  record->adaptive_starting_limit = 16;
  record->statement_trace_value = 8;
  // Both trace bounds must be nonzero while the statement flag is set; the trace value has no such
  // rule.
  record->statement_trace_bound = 128;
  record->second_statement_trace_bound = 2048;
}

// ---------------------------------------------------------------------------
// AttachmentOptionsV1

base::Result<AttachmentSettings> validate_attachment_options(const AttachmentOptionsV1* record) {
  constexpr std::string_view kWhat = "attachment options";
  QV_TRY(check_header(record, kAttachmentOptionsSize, kWhat));
  QV_TRY(check_flags(record->flags, kAttachmentKnownFlags, kWhat));

  AttachmentSettings settings;
  if (record->wal_validation == QUORVEL_WAL_VALIDATION_OFF_V1) {
    settings.wal_validation = false;
  } else if (record->wal_validation == QUORVEL_WAL_VALIDATION_ON_V1) {
    settings.wal_validation = true;
  } else {
    return contract("wal_validation is invalid");
  }

  // Without the flag the two limits are ignored even when nonzero, unlike the prefetch record,
  // where values of a disabled part are refused. The reset makes the absence explicit whatever a
  // new AttachmentSettings holds.
  if ((record->flags & QUORVEL_ATTACHMENT_CHECKPOINT_POLICY_V1) == 0) {
    settings.checkpoint_policy.reset();
    return settings;
  }
  const std::uint64_t soft = record->checkpoint_soft_limit;
  const std::uint64_t forced = record->forced_checkpoint_threshold;
  if (soft == 0) return contract("checkpoint soft limit must be a positive integer");
  if (forced == 0) return contract("forced checkpoint threshold must be a positive integer");
  // Equal limits are accepted: soft 1000 with forced 1000 passes, forced 999 does not.
  if (forced < soft) return contract("forced checkpoint threshold must not be below the soft limit");
  settings.checkpoint_policy = CheckpointPolicySettings{soft, forced};
  return settings;
}

// ---------------------------------------------------------------------------
// OpenOptionsV1

std::string default_database_path(std::string_view root) {
  std::string path(root);
  // The root "/data" gains a slash and "/data/" keeps its own, so both give the same path. An
  // empty root would yield a file directly under "/", but validate_open_options refuses that root
  // before calling this.
  if (path.empty() || path.back() != '/') path += '/';
  path += kDefaultDatabaseFileName;
  return path;
}

base::Result<OpenConfiguration> validate_open_options(const OpenOptionsV1* record) {
  constexpr std::string_view kWhat = "open options";
  QV_TRY(check_header(record, kOpenOptionsSize, kWhat));
  QV_TRY(check_flags(record->flags, kOpenKnownFlags, kWhat));
  if (record->local_compaction_bytes == 0) {
    return contract("local compaction threshold must be positive");
  }

  // The text is taken into a std::string, so the root in the configuration does not depend on the
  // caller's pointer after the call.
  QV_ASSIGN_OR_RETURN(std::string root, path_text_argument(record->root, record->root_len, "root"));
  if (root.empty()) return contract("root must not be empty");

  QV_ASSIGN_OR_RETURN(values::ClientId client_id,
                      client_id_argument(record->client_id, record->client_id_len, "client_id"));

  values::EngineProfile engine_profile;
  if (record->engine_profile == QUORVEL_ENGINE_PROFILE_ROLLBACK_V1) {
    engine_profile = values::EngineProfile::RollbackV1;
  } else if (record->engine_profile == QUORVEL_ENGINE_PROFILE_WAL_EXCLUSIVE_V1) {
    engine_profile = values::EngineProfile::WalExclusiveV1;
  } else {
    return contract("engine_profile is invalid");
  }

  QV_ASSIGN_OR_RETURN(std::string database_path,
                      path_text_argument(record->database_path, record->database_path_len,
                                         "database_path"));
  // An empty path is a request for the default and not an error. This has to follow the root
  // checks, because the default is built from the root.
  if (database_path.empty()) database_path = default_database_path(root);

  std::optional<EncryptionKey> encryption_key;
  // Without the flag the key bytes are not looked at and the configuration carries no key.
  if ((record->flags & QUORVEL_OPEN_ENCRYPTION_KEY_V1) != 0) {
    // The all-zero key is the init default: sealing under it would protect nothing.
    if (all_zero(record->encryption_key)) {
      return base::fail(base::contract_violation_with_context(
          "encryption_key", "encryption key must not be all zero bytes"));
    }
    EncryptionKey key;
    // The length comes from the destination, so EncryptionKey must not be longer than the record's
    // 32-byte field.
    std::memcpy(key.data(), record->encryption_key, key.size());
    encryption_key = key;
  }

  // The two budgets and local_setting are passed on as given. The connection settings are plain
  // defaults at this point; validate_configured_open replaces them with those of the attachment
  // record.
  return OpenConfiguration{
      .root = std::move(root),
      .client_id = std::move(client_id),
      .database_path = std::move(database_path),
      .local_budget_bytes = record->local_budget_bytes,
      .minimum_local_budget_bytes = record->minimum_local_budget_bytes,
      .local_setting = record->local_setting,
      .local_compaction_bytes = record->local_compaction_bytes,
      .encryption_key = encryption_key,
      .engine_profile = engine_profile,
      .connection_settings = AttachmentSettings{},
  };
}

base::Result<OpenConfiguration> validate_configured_open(const OpenOptionsV1* open,
                                                         const AttachmentOptionsV1* attachment) {
  // The open record is checked in full first, so when both records are wrong the caller sees the
  // error of the open options.
  QV_ASSIGN_OR_RETURN(OpenConfiguration configuration, validate_open_options(open));
  QV_ASSIGN_OR_RETURN(configuration.connection_settings, validate_attachment_options(attachment));
  return configuration;
}

// ---------------------------------------------------------------------------
// SparseOptionsV1

base::Result<std::optional<values::Digest>> validate_sparse_options(
    const SparseOptionsV1* record) {
  constexpr std::string_view kWhat = "sparse options";
  QV_TRY(check_header(record, kSparseOptionsSize, kWhat));
  QV_TRY(check_flags(record->flags, kSparseKnownFlags, kWhat));
  if (record->reserved != 0) return contract("sparse options reserved field must be zero");
  // An empty optional tells the caller that no exact revision was asked for. Revision bytes given
  // without the flag are a contradiction and are refused, so a forgotten flag does not silently
  // drop the requested revision.
  if ((record->flags & QUORVEL_SPARSE_EXACT_REVISION_V1) == 0) {
    if (!all_zero(record->revision)) {
      return contract("sparse revision must be zero when exact revision is disabled");
    }
    return std::optional<values::Digest>();
  }
  values::DigestRaw raw;
  // The digest is built from a copy of the raw bytes, so it holds no pointer into the caller's
  // record.
  std::memcpy(raw.data(), record->revision, raw.size());
  return std::optional<values::Digest>(values::digest_from_raw(raw));
}

// ---------------------------------------------------------------------------
// PrefetchOptionsV1

base::Result<PrefetchConfiguration> validate_prefetch_options(const PrefetchOptionsV1* record) {
  constexpr std::string_view kWhat = "prefetch options";
  QV_TRY(check_header(record, kPrefetchOptionsSize, kWhat));
  QV_TRY(check_flags(record->flags, kPrefetchKnownFlags, kWhat));
  if (record->reserved != 0) return contract("prefetch options reserved field must be zero");

  PrefetchConfiguration configuration;
  if ((record->flags & QUORVEL_PREFETCH_STATEMENT_V1) != 0) {
    // The trace value may be zero even when statement prefetch is on; only the two bounds must be
    // positive.
    if (record->statement_trace_bound == 0 || record->second_statement_trace_bound == 0) {
      return contract("statement trace bounds must be positive");
    }
    configuration.statement = StatementPrefetchSettings{
        record->statement_trace_value, record->statement_trace_bound,
        record->second_statement_trace_bound};
  } else if (record->statement_trace_value != 0 || record->statement_trace_bound != 0 ||
             record->second_statement_trace_bound != 0) {
    // Clearing only the statement flag on an init record ends here, because the defaults 8, 128
    // and 2048 are still in place; all three fields must be zeroed with it.
    return contract("disabled statement prefetch contains statement-policy values");
  }

  if ((record->flags & QUORVEL_PREFETCH_BACKGROUND_V1) != 0) {
    // The settings object only marks background prefetch as enabled. The target is stored
    // separately at the end, and a zero target is accepted while the flag is set.
    configuration.background = BackgroundPrefetchSettings{};
  } else if (record->background_target != 0) {
    return contract("disabled background prefetch has a nonzero target");
  }

  if (record->policy_kind == QUORVEL_PREFETCH_POLICY_FIXED_V1) {
    // The policy kind decides which alternative the concurrency setting holds, and each checker
    // refuses values that belong to the other kind.
    QV_ASSIGN_OR_RETURN(configuration.concurrency, check_fixed_concurrency(*record));
  } else if (record->policy_kind == QUORVEL_PREFETCH_POLICY_ADAPTIVE_V1) {
    QV_ASSIGN_OR_RETURN(configuration.concurrency, check_adaptive_concurrency(*record));
  } else {
    return contract("prefetch policy kind is invalid");
  }

  if (record->memory_budget_bytes < kMinPrefetchMemoryBudget) {
    return contract("prefetch memory budget must contain at least one page");
  }
  // This bound is checked on its own: the fixed or adaptive limits accepted above are not compared
  // with it.
  if (record->prefetch_concurrency == 0 || record->prefetch_concurrency > kMaxPrefetchConcurrency) {
    return contract("absolute prefetch concurrency is outside safe bounds");
  }
  if (record->pending_page_maximum == 0 || record->pending_page_maximum > kMaxPendingPages) {
    return contract("pending-page maximum is outside safe bounds");
  }
  // The remaining fields are copied once every check has passed; a failure above returns only the
  // error, and the partly filled configuration is dropped.
  configuration.background_target = record->background_target;
  configuration.memory_budget_bytes = record->memory_budget_bytes;
  configuration.prefetch_concurrency = record->prefetch_concurrency;
  configuration.pending_page_maximum = record->pending_page_maximum;
  return configuration;
}

}  // namespace quorvel::runtime_abi

// The checks of the four records a session open reads: OpenOptionsV1,
// AttachmentOptionsV1, SparseOptionsV1 and PrefetchOptionsV1. Each validate_*
// function reads the caller's record in place, applies its rules in a fixed order
// (null record, size, version, flags, reserved fields, field rules) and returns
// plain validated values that own copies of everything they need; the first rule
// broken is reported as contract_violation with its message. The record init
// defaults live here too, so the init exports and the checks agree.
//
// Pure functions: no shared state, no locks; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/concurrency_settings.h"
#include "values/domain.h"
#include "values/piece_codec.h"

namespace quorvel::runtime_abi {

inline constexpr std::uint32_t kOpenOptionsSize = 128;
inline constexpr std::uint32_t kAttachmentOptionsSize = 32;
inline constexpr std::uint32_t kSparseOptionsSize = 48;
inline constexpr std::uint32_t kPrefetchOptionsSize = 80;

// OpenOptionsV1 defaults.
inline constexpr std::uint64_t kDefaultLocalBudgetBytes = 1'073'741'824;
inline constexpr std::uint64_t kDefaultMinimumLocalBudgetBytes = 10'485'760;
inline constexpr std::uint64_t kDefaultLocalSetting = 100;
inline constexpr std::uint64_t kDefaultLocalCompactionBytes = 268'435'456;
// The database file inside the root when the options name no database path.
inline constexpr std::string_view kDefaultDatabaseFileName = "quorvel_runtime-engine";

// The connection checkpoint policy defaults (AttachmentOptionsV1 and plain opens).
inline constexpr std::uint64_t kDefaultCheckpointSoftLimit = 67'108'864;
inline constexpr std::uint64_t kDefaultForcedCheckpointThreshold = 134'217'728;

// PrefetchOptionsV1 defaults and bounds.
inline constexpr std::uint64_t kDefaultPrefetchMemoryBudget = 67'108'864;
inline constexpr std::uint64_t kMinPrefetchMemoryBudget = 65'536;  // one page
inline constexpr std::uint32_t kMaxPrefetchConcurrency = 256;
inline constexpr std::uint32_t kMaxPendingPages = 65'536;

// ---------------------------------------------------------------------------
// Init defaults: header, defaults, every other byte zero. A null record is ignored.

void init_open_options(OpenOptionsV1* record);
void init_attachment_options(AttachmentOptionsV1* record);
void init_sparse_options(SparseOptionsV1* record);
void init_prefetch_options(PrefetchOptionsV1* record);

// ---------------------------------------------------------------------------
// AttachmentOptionsV1

// The soft and forced checkpoint limits of one connection; 0 < soft <= forced.
struct CheckpointPolicySettings {
  std::uint64_t soft_limit = kDefaultCheckpointSoftLimit;
  std::uint64_t forced_threshold = kDefaultForcedCheckpointThreshold;
  bool operator==(const CheckpointPolicySettings&) const = default;
};

// The settings of each SQLite connection a session attaches.
struct AttachmentSettings {
  std::optional<CheckpointPolicySettings> checkpoint_policy = CheckpointPolicySettings{};
  bool wal_validation = true;
  bool operator==(const AttachmentSettings&) const = default;
};

// "attachment options are null", "attachment options have the wrong structure
// size", "... have an unsupported ABI version", "... contain unknown flags",
// "wal_validation is invalid", then with flag bit 0: "checkpoint soft limit must be
// a positive integer", "forced checkpoint threshold must be a positive integer",
// "forced checkpoint threshold must not be below the soft limit".
base::Result<AttachmentSettings> validate_attachment_options(const AttachmentOptionsV1* record);

// ---------------------------------------------------------------------------
// OpenOptionsV1

using EncryptionKey = values::EncryptionKey;

// What a session open is configured with. The connection settings are the
// defaults (policy present with the default limits, WAL validation on) unless an
// AttachmentOptionsV1 replaced them (validate_configured_open).
struct OpenConfiguration {
  std::string root;                // not empty
  values::ClientId client_id;
  std::string database_path;       // as given, or root joined with the default file name
  std::uint64_t local_budget_bytes = kDefaultLocalBudgetBytes;
  std::uint64_t minimum_local_budget_bytes = kDefaultMinimumLocalBudgetBytes;
  std::uint64_t local_setting = kDefaultLocalSetting;
  std::uint64_t local_compaction_bytes = kDefaultLocalCompactionBytes;  // positive
  std::optional<EncryptionKey> encryption_key;  // never all zero
  values::EngineProfile engine_profile = values::EngineProfile::WalExclusiveV1;
  AttachmentSettings connection_settings;
};

// "open options are null", "open options have the wrong structure size", "... have
// an unsupported ABI version", "... contain unknown flags", "local compaction
// threshold must be positive", the path rules under root ("root is too long"
// beyond the platform's path limit), "root must not be empty", the text rules
// under client_id, "client_id: client_id is not a portable non-empty token" (a
// length beyond the longest token before the UTF-8 rule), "engine_profile is
// invalid", the path rules under database_path, and with flag bit 0
// "encryption_key: encryption key must not be
// all zero bytes" (the all-zero key is the init default and known to everyone, so
// data sealed under it would be readable by anyone).
base::Result<OpenConfiguration> validate_open_options(const OpenOptionsV1* record);

// validate_open_options, then validate_attachment_options, whose result replaces the
// default connection settings.
base::Result<OpenConfiguration> validate_configured_open(const OpenOptionsV1* open,
                                                         const AttachmentOptionsV1* attachment);

// root joined with the default database file name: one "/" between them, none
// added when the root already ends with one.
std::string default_database_path(std::string_view root);

// ---------------------------------------------------------------------------
// SparseOptionsV1

// "sparse options are null", "sparse options have the wrong structure size", "...
// have an unsupported ABI version", "... contain unknown flags", "sparse options
// reserved field must be zero", "sparse revision must be zero when exact revision
// is disabled". Returns the pinned revision (flag bit 0; any 32 bytes), or none
// (the session follows the remote head).
base::Result<std::optional<values::Digest>> validate_sparse_options(
    const SparseOptionsV1* record);

// ---------------------------------------------------------------------------
// PrefetchOptionsV1

// The three statement-prefetch values, handed to the prefetch runtime; both trace
// bounds are positive.
struct StatementPrefetchSettings {
  std::uint32_t trace_value = 0;
  std::uint32_t trace_bound = 0;
  std::uint32_t second_trace_bound = 0;
  bool operator==(const StatementPrefetchSettings&) const = default;
};

// Background prefetch is on; the policy's state (one u64) starts at 0.
struct BackgroundPrefetchSettings {
  bool operator==(const BackgroundPrefetchSettings&) const = default;
};

struct FixedPrefetchConcurrency {
  std::uint32_t limit = 0;  // positive
  bool operator==(const FixedPrefetchConcurrency&) const = default;
};

using AdaptivePrefetchConcurrency = AdaptiveConcurrencySettings;

using PrefetchConcurrency = std::variant<FixedPrefetchConcurrency, AdaptivePrefetchConcurrency>;

struct PrefetchConfiguration {
  std::optional<StatementPrefetchSettings> statement;    // flag bit 0
  std::optional<BackgroundPrefetchSettings> background;  // flag bit 1
  PrefetchConcurrency concurrency;
  std::uint64_t background_target = 0;
  std::uint64_t memory_budget_bytes = kDefaultPrefetchMemoryBudget;  // >= 65536
  std::uint32_t prefetch_concurrency = 128;                           // 1 to 256
  std::uint32_t pending_page_maximum = 4096;                          // 1 to 65536
  bool operator==(const PrefetchConfiguration&) const = default;
};

// "prefetch options are null", "prefetch options have the wrong structure size",
// "... have an unsupported ABI version", "... contain unknown flags", "prefetch
// options reserved field must be zero", "statement trace bounds must be positive",
// "disabled statement prefetch contains statement-policy values", "disabled
// background prefetch has a nonzero target", "fixed prefetch options contain
// adaptive values", "concurrency limit must be positive", "adaptive prefetch options
// contain a fixed limit", "adaptive prefetch starting limit is present without its
// flag", "adaptive concurrency settings must be positive", "adaptive concurrency
// bounds are not ordered", "adaptive concurrency starting limit is outside bounds",
// "prefetch policy kind is invalid", "prefetch memory budget must contain at least
// one page", "absolute prefetch concurrency is outside safe bounds", "pending-page
// maximum is outside safe bounds".
base::Result<PrefetchConfiguration> validate_prefetch_options(const PrefetchOptionsV1* record);

}  // namespace quorvel::runtime_abi

// The checks of the synchronisation-side option records of the Runtime ABI:
// SyncPolicyV1, ExchangeOptionsV1, UploadOptionsV1, KeyRotationOptionsV1 and
// DuckDbOptionsV1. Each validate_* function reads the caller's record in place,
// applies its rules in a fixed order (size, version, flags, reserved fields, field
// rules) and returns plain validated values that own copies of everything they
// need; the first rule broken is reported as contract_violation with its message.
// The record init defaults live here too, so the init exports and the checks agree.
//
// Pure functions: no shared state, no locks; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/concurrency_settings.h"
#include "values/domain.h"
#include "values/piece_codec.h"

namespace quorvel::runtime_abi {

inline constexpr std::uint32_t kSyncPolicySize = 56;
inline constexpr std::uint32_t kExchangeOptionsSize = 32;
inline constexpr std::uint32_t kUploadOptionsSize = 56;
inline constexpr std::uint32_t kKeyRotationOptionsSize = 136;
inline constexpr std::uint32_t kDuckDbOptionsSize = 32;

// ---------------------------------------------------------------------------
// Init defaults: header, defaults, every other byte zero. A null record is ignored.

void init_sync_policy(SyncPolicyV1* record);
void init_exchange_options(ExchangeOptionsV1* record);
void init_upload_options(UploadOptionsV1* record);
void init_key_rotation_options(KeyRotationOptionsV1* record);
void init_duckdb_options(DuckDbOptionsV1* record);

// ---------------------------------------------------------------------------
// SyncPolicyV1

// Numbered as the automatic-sync state keeps it; the records number them + 1
// (1 automatic, 2 manual).
enum class SyncMode : std::uint8_t { Automatic = 0, Manual = 1 };

inline constexpr std::uint64_t kMaxSyncIntervalMs = 86'400'000;  // one day

struct SyncPolicy {
  SyncMode mode = SyncMode::Automatic;
  std::uint64_t outbound_debounce_ms = 30;
  std::uint64_t active_pull_interval_ms = 200;
  std::uint64_t idle_pull_interval_ms = 1000;
  std::uint64_t initial_retry_interval_ms = 250;
  std::uint64_t maximum_retry_interval_ms = 30000;
  bool operator==(const SyncPolicy&) const = default;
};

// "sync policy is null", "sync policy has the wrong structure size", "... has an
// unsupported ABI version", "sync policy reserved field must be zero", "sync policy
// mode is unknown", "sync <name> must be between 1 and 86400000 milliseconds" (first
// duration in field order), "sync idle pull interval must be at least the active
// pull interval", "sync maximum retry interval must be at least the initial retry
// interval".
base::Result<SyncPolicy> validate_sync_policy(const SyncPolicyV1* record);

// ---------------------------------------------------------------------------
// ExchangeOptionsV1

inline constexpr std::uint32_t kMaxImmutableReadConcurrency = 256;
inline constexpr std::uint32_t kMaxImmutableWriteConcurrency = 128;

struct RetentionBounds {
  std::uint64_t target = 0;
  std::uint64_t high_watermark = 0;  // above target
  bool operator==(const RetentionBounds&) const = default;
};

struct ExchangeOptions {
  std::uint32_t read_concurrency = 16;
  std::uint32_t write_concurrency = 16;
  std::optional<RetentionBounds> retention;  // none: keep all history
  bool operator==(const ExchangeOptions&) const = default;
};

// "exchange options are null", wrong size, unsupported ABI version, "immutable read
// concurrency must be between 1 and 256", "immutable write concurrency must be
// between 1 and 128", "retention target and high watermark must both be zero or both
// be positive", "retention high watermark must exceed its target".
base::Result<ExchangeOptions> validate_exchange_options_record(const ExchangeOptionsV1* record);

// The two concurrency rules, shared with the key-rotation options.
base::Result<> check_immutable_concurrency(std::uint32_t read, std::uint32_t write);

// ---------------------------------------------------------------------------
// UploadOptionsV1

inline constexpr std::uint32_t kMaxUploadConcurrency = 128;
inline constexpr std::uint32_t kMaxUploadPendingObjects = 128;

struct FixedConcurrencySettings {
  std::uint32_t limit = 0;  // positive
  bool operator==(const FixedConcurrencySettings&) const = default;
};


// The host's policy table as checked, copied out of the caller's memory (the
// callbacks and user data are the host's; nothing here owns them).
struct CustomConcurrencySettings {
  ConcurrencyPolicyV1 table{};
};

using UploadConcurrency =
    std::variant<FixedConcurrencySettings, AdaptiveConcurrencySettings, CustomConcurrencySettings>;

struct UploadOptions {
  UploadConcurrency concurrency;
  std::uint32_t concurrency_maximum = 128;     // 1 to 128
  std::uint32_t pending_object_maximum = 128;  // 1 to 128
};


// A null record means no upload options (the exchange's defaults apply). Otherwise:
// wrong size, unsupported ABI version, then by kind ("fixed upload options contain
// non-fixed values", "concurrency limit must be positive"; "adaptive upload options
// contain unknown flags", "adaptive upload options contain non-adaptive values",
// "adaptive starting limit is present without its flag", the adaptive rules;
// "custom upload options contain built-in policy values", the host policy checks;
// "upload policy kind is invalid"), then "upload concurrency maximum must be between
// 1 and 128" and "upload pending-object maximum must be between 1 and 128".
base::Result<std::optional<UploadOptions>> validate_upload_options(const UploadOptionsV1* record);

// ---------------------------------------------------------------------------
// KeyRotationOptionsV1

using EncryptionKey = values::EncryptionKey;

inline constexpr std::string_view kDefaultKeyRotationClientId = "key-rotation";

struct KeyRotationOptions {
  values::EngineProfile engine_profile = values::EngineProfile::WalExclusiveV1;
  std::uint32_t read_concurrency = 16;
  std::uint32_t write_concurrency = 16;
  values::ClientId client_id;
  std::optional<EncryptionKey> source_key;  // flag bit 0
  EncryptionKey new_key{};                  // never all zero
  std::optional<values::Digest> revision;   // flag bit 1
};

// "key-rotation options are null", wrong size, unsupported ABI version, "key-rotation
// options contain unknown flags", "key-rotation engine_profile is invalid", the two
// concurrency messages, the client_id text and token rules ("client_id: client_id is
// not a portable non-empty token"), "new encryption key must not be all zero", "new
// encryption key must differ from the source key". The new key seals everything the
// rotation writes, so the all-zero key (the init default, and known to anyone) is
// refused; the source key only opens existing data and may be anything.
base::Result<KeyRotationOptions> validate_key_rotation_options(const KeyRotationOptionsV1* record);

// ---------------------------------------------------------------------------
// DuckDbOptionsV1

inline constexpr std::uint32_t kMaxDuckDbReaders = 64;

struct DuckDbOptions {
  std::string library_path;
  std::uint32_t reader_count = 4;
  bool read_only = false;  // flag bit 0
  bool operator==(const DuckDbOptions&) const = default;
};

// "DuckDB options are null", wrong size, unsupported ABI version, "DuckDB options
// contain unknown flags", the text rules under "DuckDB source", "DuckDB source must
// not be empty", "DuckDB reader count must be between 1 and 64".
base::Result<DuckDbOptions> validate_duckdb_options(const DuckDbOptionsV1* record);

}  // namespace quorvel::runtime_abi

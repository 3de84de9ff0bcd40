// The SDK's calls around runtime exchanges: opening a bucket directory or an
// application bucket adapter as an exchange, reading the bucket's current revision
// and the exchange's status, collecting history, and rotating the encryption key
// into a fresh bucket. Each call follows the runtime client's convention
// (runtime_client.h); the exchange handle is checked before the holder's bucket
// adapter call nesting is entered, so a closed exchange leaves the nesting alone.
//
// Ownership: an open returns the new exchange holder, which owns the runtime
// exchange (its last reference closes and releases it) and, for an adapter, the
// copy of the application's record and its call context.
//
// Threads: any thread; the runtime exchange does its own locking.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvel/runtime_abi.h"
#include "sdk/decode_status.h"
#include "sdk/runtime_client.h"
#include "sdk/session_calls.h"

namespace quorvel::sdk {

// Bounded retention of a bucket's history: keep the newest keep_last revisions,
// collect when collect_at are retained.
struct ExchangeRetention {
  std::uint64_t keep_last = 10;
  std::uint64_t collect_at = 20;
  bool operator==(const ExchangeRetention&) const = default;
};

// What an exchange open needs from the Remote's options.
struct RemoteSettings {
  std::uint32_t read_concurrency = 32;
  std::uint32_t write_concurrency = 16;
  std::optional<ExchangeRetention> retention;  // absent: keep all history
};

struct ExchangeStatus {
  std::optional<std::uint64_t> retained_count;  // present while the retained history is cached
  bool maintenance_pending = false;
  std::uint64_t maintenance_failures = 0;
  std::optional<CollectionReport> last_collection;
  bool operator==(const ExchangeStatus&) const = default;
};

struct KeyRotationSettings {
  std::uint8_t engine_profile = 1;  // 0 rollback-v1, 1 wal-exclusive-v1
  std::uint32_t read_concurrency = 32;
  std::uint32_t write_concurrency = 16;
  std::string client_id;  // empty: the runtime's own
  std::optional<EncryptionKey> source_key;
  EncryptionKey target_key{};
  std::optional<Revision> revision;  // absent: the source's head
};

struct KeyRotationReport {
  std::uint64_t piece_count = 0;                   // offset 16
  Revision source_revision{};                      // offset 24
  Revision target_revision{};                      // offset 56
  std::optional<Revision> source_key_identity;     // offset 88
  Revision target_key_identity{};                  // offset 120
  bool published = false;                          // the status flag
  bool operator==(const KeyRotationReport&) const = default;
};

// The exchange record of the settings: concurrencies and the retention pair (both
// 0 without retention).
ExchangeOptionsV1 build_exchange_options(const RemoteSettings& settings);
// The key-rotation record; its client ID pointer points into settings.client_id.
KeyRotationOptionsV1 build_key_rotation_options(const KeyRotationSettings& settings);

// The checks on the answers, on their own.
// "quorvel Runtime returned an invalid current-revision flag", "quorvel Runtime
// returned an absent nonzero current revision".
RuntimeCallResult<std::optional<Revision>> decode_current_revision(std::uint32_t present, const Revision& bytes);
// "quorvel Runtime returned an invalid exchange-status flag", "quorvel Runtime
// returned an absent nonzero retained count", and the collection report's checks.
RuntimeCallResult<ExchangeStatus> decode_exchange_status(const ExchangeStatusV1& record);
// "quorvel Runtime returned an invalid key-rotation flag", "quorvel Runtime
// returned an absent nonzero source key identity".
RuntimeCallResult<KeyRotationReport> decode_key_rotation_report(const KeyRotationReportV1& record);

// Opens the filesystem bucket under `bucket_root` ("bucket root must be valid
// UTF-8" before any call).
RuntimeCallResult<std::shared_ptr<ExchangeHolder>> open_directory_exchange(std::string_view bucket_root,
                                                                           const RemoteSettings& settings);
// Opens an exchange on a copy of the application's bucket adapter record; the
// holder keeps the copy and a fresh call context.
RuntimeCallResult<std::shared_ptr<ExchangeHolder>> open_adapter_exchange(const BucketAdapterV1& adapter,
                                                                         const RemoteSettings& settings);

// The bucket's current revision; nullopt for an empty bucket.
RuntimeCallResult<std::optional<Revision>> read_current_revision(const ExchangeHolder& exchange);
RuntimeCallResult<ExchangeStatus> read_exchange_status(const ExchangeHolder& exchange);
// Collects history beyond the newest keep_last revisions, or finishes an abandoned
// collection. "keep_last must be positive" before any call; "quorvel Runtime
// returned no report for explicit collection" when the runtime produced none.
RuntimeCallResult<CollectionReport> collect_exchange(const ExchangeHolder& exchange, std::uint64_t keep_last,
                                                     bool recover_abandoned);

// Re-seals the source's retained history under the target key into the target.
RuntimeCallResult<KeyRotationReport> runtime_rotate_encryption_key(const ExchangeHolder& source,
                                                                   const ExchangeHolder& target,
                                                                   const KeyRotationSettings& settings);

}  // namespace quorvel::sdk

// The operations of a Remote, the application's object for one bucket: opening a
// bucket directory or an application bucket adapter as a runtime exchange, its
// status, collecting old history under a bounded retention policy, recovering a
// collection an earlier process abandoned, and close.
//
// A Remote shares its exchange holder with every Database and Snapshot opened on
// it; close refuses while any of them still holds a reference. Recovery of an
// abandoned collection reports what the runtime did, which may be to defer the
// collection to a later run: it does not promise to finish it.
//
// Threads: the Remote has no operation lock; the Application ABI serialises calls
// on one Remote through its registry entry. The exchange does its own locking, so
// the Databases and Snapshots sharing it may use it at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "quorvel/runtime_abi.h"
#include "sdk/decode_status.h"
#include "sdk/exchange_calls.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"

namespace quorvel::sdk {

// The Remote's options: read concurrency 1..=256, write concurrency 1..=128, and a
// bounded retention policy or none (unbounded).
using RemoteOptions = RemoteSettings;
// Bounded (keep_last, collect_at), or nullopt for unbounded.
using RetentionPolicy = std::optional<ExchangeRetention>;

// keep_last of a recovery on a Remote without a bounded policy.
inline constexpr std::uint64_t kDefaultRecoveryKeepLast = 10;

struct RemoteStatus {
  bool retained_count_present = false;  // the exchange holds a retained history in its cache
  std::uint64_t retained_count = 0;     // its length; 0 when absent
  std::uint64_t maintenance_failures = 0;
  bool maintenance_pending = false;
  bool closed = false;
  bool operator==(const RemoteStatus&) const = default;
};

// Failures: invalid_argument "remote directory path is empty" (directory only),
// then "remote concurrency is outside the supported bounds" (nothing opened); the
// runtime's, mapped.
SdkResult<std::shared_ptr<Remote>> remote_from_directory(std::string_view directory, const RemoteOptions& options);
SdkResult<std::shared_ptr<Remote>> remote_from_storage(const BucketAdapterV1& adapter, const RemoteOptions& options);

// A closed Remote answers closed with zeros without asking the runtime.
SdkResult<RemoteStatus> remote_status(const Remote& remote);

// Keeps the newest keep_last revisions of the bucket's retained history and deletes
// what they no longer reach. invalid_argument "collect needs a bounded retention
// policy" for an unbounded policy, remote_closed "remote is closed"; keep_last 0 is
// refused before the runtime with invalid_state "keep_last must be positive".
SdkResult<CollectionReport> remote_collect(const Remote& remote, const RetentionPolicy& policy);

// Runs the runtime's recovery of an abandoned collection with the Remote's own
// keep_last (10 without a bounded policy); the report may say it deferred.
SdkResult<CollectionReport> remote_recover_abandoned_collection(const Remote& remote);

// Closes the exchange (close, then release) and marks the Remote closed; a closed
// Remote succeeds at once. invalid_state "remote still has open databases or
// snapshots" while any Database or Snapshot holds the exchange; a runtime failure
// leaves the Remote open.
SdkResult<void> remote_close(Remote& remote);

// The SQLite engine profile (0 rollback-v1, 1 wal-exclusive-v1) of the last
// Database or Snapshot opened on a Remote's exchange, remembered for as long as the
// exchange lives; re-encryption reads the source's profile from it.
void note_remote_engine_profile(const std::shared_ptr<ExchangeHolder>& exchange, std::uint8_t engine_profile);
std::optional<std::uint8_t> remote_engine_profile(const ExchangeHolder& exchange);

}  // namespace quorvel::sdk

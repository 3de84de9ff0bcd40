// The open options of a Database or Snapshot and what the open path derives from
// them before any runtime call: the bound checks, the sync timers' check, the
// runtime session settings, and the analytical engine's library path. Also the one
// helper that appends a clean-up failure to an error.
//
// Pure functions apart from reading the working directory; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sdk/database_sync.h"
#include "sdk/decode_status.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"
#include "sdk/session_calls.h"

namespace quorvel::sdk {

// The application's observer of automatic synchronisation: called on the driver's
// thread with the result of each automatic step (deliver_sync_event).
using SyncObserver = std::function<void(const SyncResult&)>;

// The init values of the Application ABI's sync policy record.
inline constexpr SdkSyncPolicy kDefaultSyncPolicy{SyncMode::Automatic, 30, 200, 1000, 250, 30000};

// The longest busy timeout and the longest sync timer, one day in milliseconds.
inline constexpr std::uint64_t kMaximumTimeoutMs = 86'400'000;

struct OpenOptions {
  std::optional<std::string> client_id;  // when given, the identity the directory must have
  std::uint64_t local_budget_bytes = 1ull << 30;
  std::uint64_t minimum_local_budget_bytes = 10ull << 20;
  std::uint64_t local_compaction_bytes = 256ull << 20;
  SdkSyncPolicy sync_policy = kDefaultSyncPolicy;
  std::optional<EncryptionKey> encryption_key;
  ConnectionOptions connection;
  std::optional<std::string> analytical_engine;  // path or file name of the DuckDB library
  SyncObserver sync_observer;                    // empty: none
  // The SQLite engine profile of the session: 1 wal-exclusive-v1 (what every open
  // through the Application ABI uses), 0 rollback-v1.
  std::uint8_t engine_profile = 1;
};

// In this order, each invalid_argument in category Caller:
//   timeout above one day or maximum_rows 0: "connection timeout or result limit is
//   outside the supported bounds";
//   "local_budget_bytes must be at least minimum_local_budget_bytes";
//   "local_compaction_bytes must be positive".
SdkResult<void> check_open_option_bounds(const OpenOptions& options);

// The encryption key, checked before an open touches the directory: the all-zero key
// (the record's default, known to everyone) is refused with the runtime's own
// refusal, invalid_state "encryption_key: encryption key must not be all zero bytes".
SdkResult<void> check_open_encryption_key(const OpenOptions& options);

// The automatic policy with these five timers (outbound debounce, active and idle
// pull intervals, initial and maximum retry intervals), or invalid_argument:
// "sync timers must be from 1 through 86400000 milliseconds", "idle_pull_interval_ms
// must be at least active_pull_interval_ms", "retry_max_ms must be at least
// retry_initial_ms".
SdkResult<SdkSyncPolicy> validate_sync_timers(std::uint64_t outbound_debounce_ms, std::uint64_t active_pull_interval_ms,
                                              std::uint64_t idle_pull_interval_ms, std::uint64_t retry_initial_ms,
                                              std::uint64_t retry_max_ms);

// The runtime session settings of an open: the budgets, the engine profile, the
// sync policy and key, the checkpoint policy of the connection options, and - only
// for a session bound to a Remote - automatic prefetching (when the options select
// it) and the sync observer, wrapped for the automatic-sync driver.
OpenSettings build_session_options(const OpenOptions& options, bool bound_to_remote);

// A bare library name or an absolute path is kept; a relative path of two or more
// components is made absolute against the working directory, lexically (no link is
// followed). When that fails or is not valid UTF-8 the path is kept as given.
AnalyticalEnginePath resolve_analytical_engine_path(std::string_view analytical_engine);

// `path` made absolute against the working directory, lexically: "." components and
// repeated slashes dropped, ".." kept, no link followed. nullopt when the working
// directory cannot be read.
std::optional<std::string> lexical_absolute_path(std::string_view path);

// `error` with " (<step> also failed: <cleanup message>)" appended to its message;
// its code, remediation and category are kept.
SdkError append_failure_note(SdkError error, std::string_view step, const SdkError& cleanup);

}  // namespace quorvel::sdk

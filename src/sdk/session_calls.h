// The SDK's calls around runtime sessions: opening a configured local session or a
// sparse session bound to a Remote's exchange, connecting further runtime
// connections, installing a sync policy (and keeping the session's automatic-sync
// driver in step with it), and reading the session's status. Each call follows the
// runtime client's convention (runtime_client.h): settings are checked and the
// runtime records filled before any runtime call, the answers are checked, and
// every refusal the SDK makes carries code 18.
//
// Ownership: an open returns the new session holder, which owns the runtime session
// from then on (its last reference closes and releases it). A session that opened
// but whose policy could not be installed is closed and released again before the
// error is returned, so no half-open holder is ever handed out.
//
// Threads: any thread; the owning SDK object's operation lock serialises the calls
// of one session. The driver slot has a mutex of its own (session_driver_calls.h).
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
#include "sdk/statement_target.h"

namespace quorvel::sdk {

using Revision = std::array<std::uint8_t, 32>;
using EncryptionKey = std::array<std::uint8_t, 32>;

// When a connection checkpoints its WAL: automatically, soft at the soft limit and
// forced at the forced threshold (bytes of WAL), or never by itself.
struct CheckpointPolicy {
  bool automatic = true;
  std::uint64_t soft_limit_bytes = 64ull << 20;
  std::uint64_t forced_threshold_bytes = 128ull << 20;
  bool operator==(const CheckpointPolicy&) const = default;
};

// Prefetching of a connection that reads from a Remote: the two values the
// application chooses; everything else of the runtime's prefetch options is fixed.
struct PrefetchRequest {
  std::uint64_t background_target_bytes = 0;
  std::uint64_t memory_budget_bytes = 64ull << 20;
  bool operator==(const PrefetchRequest&) const = default;
};

// The settings of one runtime connection (the session's default one or a further
// one).
struct ConnectionSettings {
  std::uint8_t wal_validation = 0;  // 0 off, 1 on
  CheckpointPolicy checkpoint;
  std::optional<PrefetchRequest> prefetch;  // only for sessions bound to a Remote
};

// What a session open needs besides its root directory and client identity.
struct OpenSettings {
  std::uint64_t local_budget_bytes = 1ull << 30;
  std::uint64_t minimum_local_budget_bytes = 10ull << 20;
  std::uint64_t local_compaction_bytes = 256ull << 20;
  std::uint8_t engine_profile = 1;  // 0 rollback-v1, 1 wal-exclusive-v1
  std::optional<EncryptionKey> encryption_key;
  std::optional<std::string> database_path;  // absent: the runtime's default file under the root
  SdkSyncPolicy sync_policy{SyncMode::Automatic, 30, 200, 1000, 250, 30000};
  ConnectionSettings connection;
  // Receives the status of every automatic-sync step the driver starts (on the
  // driver's thread); empty for none.
  AutoSyncObserver observer;
};

// ---- Runtime records ----

// The open record of a session. The pointers point into `root`, `client_id` and
// settings.database_path, which must outlive the record.
OpenOptionsV1 build_open_options(std::string_view root, std::optional<std::string_view> client_id,
                                 const OpenSettings& settings);
// Automatic checkpoints need a positive soft limit ("checkpoint soft limit must be
// positive") and a forced threshold not below it ("forced checkpoint threshold must
// not be below the soft limit"); a disabled policy writes flags 0 and zero limits.
RuntimeCallResult<AttachmentOptionsV1> build_attachment_options(const ConnectionSettings& settings);
// The remote binding of a sparse open: the exact-revision flag and the revision
// when one is pinned, all zero otherwise.
SparseOptionsV1 build_sparse_options(const std::optional<Revision>& revision);
// Adaptive concurrency with statement and background prefetch; only the target and
// the budget come from the request.
PrefetchOptionsV1 build_prefetch_options(const PrefetchRequest& request);
// The runtime's policy record (mode 1 automatic, 2 manual, the five timers).
SyncPolicyV1 build_sync_policy(const SdkSyncPolicy& policy);

// ---- Opening ----

// Opens a local session in `root` and installs settings.sync_policy on it.
RuntimeCallResult<std::shared_ptr<SessionHolder>> open_configured_session(std::string_view root,
                                                                          std::optional<std::string_view> client_id,
                                                                          const OpenSettings& settings);

// Opens a sparse session in `root` that reads the pages it lacks from the
// exchange's bucket, pinned read-only to `revision` when one is given, and installs
// settings.sync_policy. The holder shares the exchange's bucket adapter call
// context, if any.
RuntimeCallResult<std::shared_ptr<SessionHolder>> open_sparse_session(std::string_view root,
                                                                      std::optional<std::string_view> client_id,
                                                                      const std::optional<Revision>& revision,
                                                                      const OpenSettings& settings,
                                                                      const ExchangeHolder& exchange);

// Opens a further runtime connection on the session; the target owns it.
RuntimeCallResult<std::shared_ptr<ConnectionStatementTarget>> connect_runtime_connection(
    const std::shared_ptr<SessionHolder>& session, const ConnectionSettings& settings);

// ---- Sync policy ----

// Checks and installs the policy, reads the automatic-sync status back and aligns
// the driver with it: a manual mode or a Manual, Unbound or Closed state retires the
// driver; otherwise the running driver is woken, or one is started. Returns the
// status read back; a failure to align the driver is returned instead.
RuntimeCallResult<AutoSyncStatus> set_sync_policy(SessionHolder& session, const SdkSyncPolicy& policy);

// ---- Status ----

struct SessionStatus {
  bool open = false;
  bool exact_revision = false;  // the runtime's second flag
  bool closed = false;
  bool operator==(const SessionStatus&) const = default;
};

// The branch values the runtime reports, passed on unchanged.
struct BranchStatus {
  std::uint64_t database_pages = 0;            // offset 16
  std::uint64_t pending_transactions = 0;      // offset 24: local commits waiting in the outbox
  std::uint64_t resident_piece_bytes = 0;      // offset 32
  std::uint64_t cache_piece_bytes = 0;         // offset 40
  std::uint64_t local_budget_bytes = 0;        // offset 48
  std::optional<Revision> base_revision;       // the revision the local branch stands on
  std::optional<Revision> second_revision;     // the frozen prefix's identifier
  bool wal_exclusive = false;                  // the u32 at offset 8 (engine profile, from 1) is not 1
  bool operator==(const BranchStatus&) const = default;
};

// A Database's combined status, read in this order.
struct DatabaseRuntimeStatus {
  BranchStatus branch;
  SessionStatus session;
  AutoSyncStatus auto_sync;
  std::uint64_t connection_count = 0;
  bool operator==(const DatabaseRuntimeStatus&) const = default;
};

// The checks on the records, on their own: "quorvel Runtime returned an invalid
// session status" for a flag above 1 or a nonzero reserved word.
RuntimeCallResult<SessionStatus> decode_session_status(const SessionStatusV1& record);
BranchStatus decode_branch_status(const BranchStatusV1& record);

RuntimeCallResult<AutoSyncStatus> read_auto_sync_status(const SessionHolder& session);
RuntimeCallResult<BranchStatus> read_branch_status(const SessionHolder& session);
RuntimeCallResult<SessionStatus> read_session_status(const SessionHolder& session);
RuntimeCallResult<std::uint64_t> read_connection_count(const SessionHolder& session);
// Branch status, session status, automatic-sync status and connection count; the
// first failure is the result.
RuntimeCallResult<DatabaseRuntimeStatus> read_database_status(const SessionHolder& session);

}  // namespace quorvel::sdk

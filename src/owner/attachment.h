// CapturedAttachment is the state a connection owner (and the database owner) keeps
// for its one SQLite connection: it binds that connection to the capture of the
// database's engine profile, to the capture VFS registered for it and to the local
// branch. The owner builds it `pending` around the AttachmentOpenParameters it was
// started with; materialization turns it into a working attachment (capture
// attached, VFS registered, SQLite opened with the profile's pragmas checked,
// connection finished), and the statement, close and replacement operations below
// run the owner's SQLite work on it.
//
// Ownership and threads: the attachment lives in its owner's state and every
// operation here runs on that owner thread. Only the materialization lock, the
// initialization observation and the database's shared WAL state and WAL-index are
// shared with other threads, each with its own lock.
//
// Declared here, by concern: the record and its accessors and guards
// (attachment.cpp), materialization (attachment_materialize.cpp), the WAL bootstrap
// (wal_bootstrap.cpp), the statement operations (attachment_statements.cpp), close
// and replacement (attachment_close.cpp). The connection initializer is in
// connection_initializer.h, the prefetch runtime binding in prefetch_binding.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "branch/branch_access.h"
#include "capture/capture_bracket.h"
#include "capture/capture_vfs.h"
#include "capture/sparse_binding.h"
#include "capture/wal_index_coordinator.h"
#include "owner/checkpoint_policy.h"
#include "owner/database_owner_handle.h"
#include "owner/initialization_observation.h"
#include "owner/kept_replay_report.h"
#include "owner/owner_core.h"
#include "owner/prefetch_binding.h"
#include "sqlite/row_sink.h"
#include "sqlite/sqlite_connection.h"
#include "sqlite/sqlite_cursor.h"
#include "sqlite/transaction_statements.h"
#include "values/sql_codec.h"
#include "sqlite3.h"

namespace quorvel::capture {
class SharedWalState;
}

namespace quorvel::owner {

struct CapturedAttachment;
class ConnectionOpener;

// The application's connection initializer: run on every new SQLite connection of
// the attachment before any statement of its user.
using ConnectionInitializer = std::function<base::Result<>(ConnectionOpener&)>;

// Runs the replay of the queued recipes on the attached connection. The replay
// onto the attached connection plugs in here; without one a pending replay cannot
// be resumed.
using AttachmentReplayRunner = std::function<base::Result<>(CapturedAttachment&)>;

// The session's "SQLite materialization lock": one mutex shared by every attachment
// of a session, so that their materializations never overlap.
using MaterializationLock = std::shared_ptr<base::PoisonableMutex>;
MaterializationLock make_materialization_lock();

// What a pending attachment holds; the session fills it, materialization consumes it.
struct AttachmentOpenParameters {
  std::string database_name;
  DatabaseOwnerHandle database_owner;
  MaterializationLock materialization_lock;
  std::shared_ptr<InitializationObservation> initialization_observation;
  // Where a replay resumed by this attachment leaves its report (none: dropped).
  std::shared_ptr<KeptReplayReport> kept_replay_report;
  std::shared_ptr<capture::SparseRemoteReader> sparse_reader;
  std::optional<PrefetchOptions> prefetch_options;
  std::shared_ptr<capture::SharedWalState> shared_wal_state;
  std::shared_ptr<capture::WalIndexCoordinator> wal_index;
  bool wal_profile = false;  // "wal-exclusive-v1"; false: "rollback-v1"
  bool wal_validation = false;
  bool resume_replay = false;
  bool exact_revision = false;
  bool defer_materialization = false;
  bool wal_bootstrap = false;
  // Fields the owner copies or moves into the attachment when it builds it.
  std::optional<std::uint32_t> busy_timeout;
  std::optional<ConnectionInitializer> connection_initializer;
  // The VFS beneath every capture VFS of this attachment (null: SQLite's default);
  // tests put a fault-injecting VFS here.
  sqlite3_vfs* parent_vfs = nullptr;
  // How the prefetch runtime is started for a sparse session with prefetch options.
  SparseInstallPrefetch sparse_install;
};

enum class MaterializationState : std::uint8_t { pending, materialized, suspended, closed, broken };

// The state with what it holds: the open parameters while pending, a handle on the
// materialization lock while suspended.
struct Materialization {
  MaterializationState state = MaterializationState::pending;
  std::optional<AttachmentOpenParameters> parameters;  // pending only
  MaterializationLock suspended_lock;                  // suspended only
};

// The capture kinds. The two kinds without a capture are treated alike by the
// accessors and statement operations; close tells them apart.
struct DirectBranchCapture {
  branch::BranchAccess access;  // the open branch itself, held
};
struct OwnerBranchCapture {
  DatabaseOwnerHandle owner;  // the owner that holds the branch
};
using AttachmentCapture = std::variant<DirectBranchCapture, OwnerBranchCapture,
                                       capture::RegisteredRollbackVfs, capture::RegisteredWalVfs>;

enum class AttachmentCaptureKind : std::uint8_t { direct, owner_held, rollback, wal };
AttachmentCaptureKind attachment_capture_kind(const AttachmentCapture& capture);
inline bool attachment_has_capture(const AttachmentCapture& capture) {
  return attachment_capture_kind(capture) == AttachmentCaptureKind::rollback ||
         attachment_capture_kind(capture) == AttachmentCaptureKind::wal;
}

struct CapturedAttachment {
  // The capture and its registered VFS are declared before the SQLite connection,
  // so an attachment dropped without its close still closes SQLite (which may
  // sync through the VFS) while the VFS is alive.
  AttachmentCapture capture = OwnerBranchCapture{};
  // Absent: "SQLite is not attached".
  std::optional<sqlite::SqliteConnection> sqlite;
  Materialization materialization;
  // Statement texts of connection settings, replayed on a replacement connection.
  std::vector<std::string> saved_settings;
  // Absent: the attachment has lost its SQLite configuration.
  std::optional<std::string> database_name;
  std::optional<std::uint32_t> busy_timeout;  // milliseconds
  // The owner state's checkpoint policy, reached through the owner state; null when
  // the attachment has no checkpoint policy (always so for an exact revision).
  CheckpointHost* checkpoint_host = nullptr;
  // The owner's shared state: the prefetch runtime binding receives it.
  std::shared_ptr<OwnerShared> owner;
  std::optional<ConnectionInitializer> connection_initializer;
  std::shared_ptr<InitializationObservation> initialization_observation;
  // The session's report of replays no caller was told of; null: dropped.
  std::shared_ptr<KeptReplayReport> kept_replay_report;
  // Local commits the last WAL bootstrap created.
  std::uint64_t materialization_commit_count = 0;
  // What the last sparse installation handed back.
  std::shared_ptr<capture::SparseRemoteReader> spare_sparse_reader;
  std::map<std::uint64_t, sqlite::SqliteReadCursor> read_cursors;
  AttachmentReplayRunner replay_runner;
  bool exact_revision = false;
  bool busy_timeout_applied = false;
  bool settings_current = true;
  bool prefetch_install_ambiguous = false;

  MaterializationState state() const { return materialization.state; }
  // The attachment's checkpoint policy, or null.
  CheckpointPolicy* checkpoint_policy() const {
    return checkpoint_host != nullptr ? checkpoint_host->checkpoint_policy() : nullptr;
  }
};

// The owner builds its attachment: pending around `parameters`, with the database
// name, busy timeout and exact-revision flag copied, the initializer moved in and a
// handle on the initialization observation kept.
CapturedAttachment make_pending_attachment(AttachmentOpenParameters parameters,
                                           std::shared_ptr<OwnerShared> owner);

// ---------------------------------------------------------------------------
// Accessors and guards (attachment.cpp).

bool attachment_bracket_active(AttachmentCapture& capture);
// Takes the stored VFS-callback error (leaving none) and clears the fault flag.
// Without a capture: internal_failure "analytical reader has no capture profile".
base::Result<std::optional<base::RuntimeError>> attachment_take_capture_error(AttachmentCapture& capture);
base::Result<> attachment_clear_capture_error(AttachmentCapture& capture);
base::Result<> attachment_prefetch_wake(AttachmentCapture& capture);
base::Result<> attachment_prefetch_flush(AttachmentCapture& capture);
base::Result<> attachment_drop_failed_statement(AttachmentCapture& capture,
                                                const capture::CapturedStatement& statement);
// A copy of the generated VFS name; none without a capture. internal_failure
// "generated SQLite VFS name is not UTF-8".
base::Result<std::optional<std::string>> attachment_vfs_name(AttachmentCapture& capture);
// The prefetch-installation ambiguity flag, after latching an ambiguous installation
// that the capture's sparse binding met inside a read into it.
bool attachment_prefetch_install_ambiguous(CapturedAttachment& attachment);
// storage_unavailable "ambiguous local prefetch installation requires close and reopen"
// when attachment_prefetch_install_ambiguous.
base::Result<> check_prefetch_installation_unambiguous(CapturedAttachment& attachment);
// 0 while pending; the WAL bytes of a WAL capture; otherwise internal_failure
// "checkpoint runtime requires WAL capture".
base::Result<std::uint64_t> attachment_wal_checkpoint_metric(CapturedAttachment& attachment);
// Installs the reader as the capture's sparse remote context; answers the reader
// when it was handed back (no capture) and null when it was installed.
base::Result<std::shared_ptr<capture::SparseRemoteReader>> attachment_install_sparse_remote(
    AttachmentCapture& capture, std::shared_ptr<capture::SparseRemoteReader> reader);
base::Result<std::shared_ptr<capture::SparseRemoteReader>> attachment_install_sparse_prefetch(
    AttachmentCapture& capture, std::shared_ptr<capture::SparseRemoteReader> reader, PrefetchOptions options,
    const std::shared_ptr<OwnerShared>& owner, bool replay, const SparseInstallPrefetch& install);
// Whether the local branch's rebase is in its replaying phase, asked through the
// capture's branch access, the held branch or the database owner.
base::Result<bool> attachment_rebase_replaying(AttachmentCapture& capture);

// ---------------------------------------------------------------------------
// Materialization (attachment_materialize.cpp).

// The single entry point of every operation that needs SQLite: success at once when
// materialized; materializes a pending attachment and reopens a suspended one;
// storage_unavailable "SQLite attachment requires close and reopen" when closed or
// broken.
base::Result<> materialize_attachment(CapturedAttachment& attachment);
base::Result<sqlite::SqliteConnection> attachment_open_sqlite(CapturedAttachment& attachment,
                                                              std::string_view database_name,
                                                              std::string_view vfs_name, bool wal_pragmas,
                                                              bool exact_revision);
base::Result<> attachment_finish_connection(CapturedAttachment& attachment, bool resume_replay);
// Suspends a materialized attachment whose branch is replaying a rebase (or when
// that question fails): settles the SQLite side and becomes suspended (holding
// `lock`) when SQLite is then absent, broken otherwise.
base::Result<> attachment_suspend_if_replaying(CapturedAttachment& attachment, MaterializationLock lock);
// Runs the pending replay when the branch's rebase is replaying.
base::Result<> owner_resume_pending_replay(CapturedAttachment& attachment);
// "{first}; attachment cleanup also failed: {cleanup}" with the first error's kind
// and detail.
base::RuntimeError combine_cleanup_error(base::RuntimeError first, const base::RuntimeError& cleanup);

// The WAL bootstrap (wal_bootstrap.cpp): opens the database once through a
// temporary rollback capture and applies the WAL profile's pragmas there, so what
// they write becomes ordinary local commits. The database owner keeps its branch.
base::Result<> wal_bootstrap_through_rollback_capture(DatabaseOwnerHandle database_owner,
                                                      std::string_view database_name,
                                                      sqlite3_vfs* parent_vfs = nullptr);

// ---------------------------------------------------------------------------
// Statement operations (attachment_statements.cpp).

// With `rows`, the rows of the statements go there and the returned result is empty.
base::Result<values::SqlRows> attachment_execute_captured(CapturedAttachment& attachment, std::string_view sql,
                                                          const values::SqlBindings& bindings,
                                                          sqlite::RowSink* rows = nullptr);
base::Result<values::SqlRows> attachment_managed_transaction(
    CapturedAttachment& attachment, const std::vector<sqlite::ManagedStatement>& statements,
    std::uint64_t statement_count, sqlite::TransactionMode mode, sqlite::RowSink* rows = nullptr);
base::Result<> attachment_check_local_sync_ready(CapturedAttachment& attachment);
base::Result<> attachment_apply_busy_timeout(CapturedAttachment& attachment);
base::Result<> attachment_close_read_cursors(CapturedAttachment& attachment);
base::Result<> attachment_apply_settings(CapturedAttachment& attachment, const std::vector<std::string>& settings);
base::Result<> attachment_prepare_connection(CapturedAttachment& attachment, bool resume_replay);
base::Result<> attachment_resume_pending_replay(CapturedAttachment& attachment);

// Executes one statement on the attached connection through its capture, or
// plainly without one. "SQLite is not attached" (contract_violation).
base::Result<values::SqlRows> attachment_dispatch_execute(CapturedAttachment& attachment, std::string_view sql,
                                                          const values::SqlBindings& bindings);

// ---------------------------------------------------------------------------
// Close and replacement (attachment_close.cpp).

base::Result<> attachment_settle_bracket(CapturedAttachment& attachment);
base::Result<> attachment_close_checkpoint_bracket(CapturedAttachment& attachment, capture::RegisteredWalVfs& wal);
base::Result<> attachment_close(CapturedAttachment& attachment);
base::Result<> attachment_replacement_connection(CapturedAttachment& attachment,
                                                 const std::vector<std::string>& settings);
base::Result<> attachment_take_replacement_connection(CapturedAttachment& attachment);

}  // namespace quorvel::owner

/*
 * Routes operations on an attachment to whichever capture its variant holds. Rollback and WAL
 * captures carry a VFS context, from which the bracket, the stored capture error, the prefetch
 * calls and the sparse binding are reached; direct and owner-held captures give access to a branch
 * and nothing more. The helpers in `detail` make that choice, and the `attachment_` functions turn
 * a missing context into an error, a false or a quiet success, depending on the question asked. An
 * attachment starts out pending on an owner-held capture, with its open parameters kept for later.
 */
#include "owner/attachment.h"

#include <functional>
#include <utility>

#include "base/utf8.h"
#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/attachment_internal.h"
#include "owner/owner_errors.h"
#include "sqlite/captured_execution.h"
#include "sqlite/sqlite_execution.h"

namespace quorvel::owner {

using base::ErrorKind;

namespace {

// Reported when `branch_route` yields null, which happens for an owner-held capture whose owner
// pointer is empty.
base::RuntimeError branch_released() {
  return base::make_error(ErrorKind::InternalFailure, "capture has released its local branch");
}

}  // namespace

namespace detail {

// Null means the capture is direct or owner-held. The pointer leads into the object the variant
// holds, so it must not be kept across a change of the capture.
capture::CaptureVfsContext* capture_context(AttachmentCapture& capture) {
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture)) return &rollback->context();
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture)) return &wal->context();
  return nullptr;
}

// Inherits the null of `capture_context`, so a caller has to test the pointer before asking the
// bracket anything.
capture::CaptureBracket* capture_bracket(AttachmentCapture& capture) {
  capture::CaptureVfsContext* context = capture_context(capture);
  return context != nullptr ? &context->bracket() : nullptr;
}

// A capture without a VFS has no closed state to ask for and counts as not closed.
bool capture_closed(AttachmentCapture& capture) {
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture))
    return rollback->context().capture().closed();
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture)) return wal->context().capture().closed;
  return false;
}

// The journal kind selects the captured execution path. Both captured paths get the address of a
// local access object, which is gone once this function returns.
base::Result<values::SqlRows> execute_on(sqlite::SqliteConnection& connection, AttachmentCapture& capture,
                                         std::string_view sql, const values::SqlBindings& bindings,
                                         sqlite::RowSink* rows) {
  const sqlite::StatementRecording checked = sqlite::StatementRecording::Checked;
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture)) {
    sqlite::RegisteredCaptureVfsAccess context(rollback->context());
    return sqlite::rollback_execute_captured_statement(connection, &context, sql, bindings, checked, rows);
  }
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture)) {
    sqlite::RegisteredCaptureVfsAccess context(wal->context());
    return sqlite::wal_execute_captured_statement(connection, &context, sql, bindings, checked, rows);
  }
  // Without a VFS context the statement runs directly on the connection, and neither captured path
  // sees it.
  return sqlite::sqlite_connection_execute(connection, sql, bindings, rows);
}

// Finds the branch for every kind of capture, unlike `capture_context`. The last line needs no
// test because the other three alternatives were ruled out above; a further alternative in the
// variant would make that `std::get` throw.
branch::BranchAccess* branch_route(AttachmentCapture& capture) {
  if (auto* direct = std::get_if<DirectBranchCapture>(&capture)) return &direct->access;
  if (auto* held = std::get_if<OwnerBranchCapture>(&capture)) return held->owner ? &held->owner->access : nullptr;
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture))
    return &rollback->context().capture().branch_access();
  return &std::get<capture::RegisteredWalVfs>(capture).context().capture().branch;
}

// Either sign is enough: an open SQLite transaction or an active bracket. If SQLite cannot be
// asked, that error is returned and the bracket is not consulted.
base::Result<bool> connection_dirty(sqlite::SqliteConnection& connection, AttachmentCapture& capture) {
  QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite::sqlite_connection_in_transaction(connection));
  return in_transaction || attachment_bracket_active(capture);
}

}  // namespace detail

MaterializationLock make_materialization_lock() {
  return std::make_shared<base::PoisonableMutex>("SQLite materialization");
}

// Depends on the order of the variant's alternatives: index 2 gives `rollback`, and index 3 falls
// to the default and gives `wal`. Reordering the alternatives without changing these cases would
// mislabel captures.
AttachmentCaptureKind attachment_capture_kind(const AttachmentCapture& capture) {
  switch (capture.index()) {
    case 0: return AttachmentCaptureKind::direct;
    case 1: return AttachmentCaptureKind::owner_held;
    case 2: return AttachmentCaptureKind::rollback;
    default: return AttachmentCaptureKind::wal;
  }
}

CapturedAttachment make_pending_attachment(AttachmentOpenParameters parameters, std::shared_ptr<OwnerShared> owner) {
  CapturedAttachment attachment;
  // Copied, not moved, because the parameters are stored whole below and keep their own
  // `database_owner`.
  attachment.capture = OwnerBranchCapture{parameters.database_owner};
  attachment.database_name = parameters.database_name;
  attachment.busy_timeout = parameters.busy_timeout;
  attachment.exact_revision = parameters.exact_revision;
  attachment.connection_initializer = std::move(parameters.connection_initializer);
  // A move need not leave its source empty, so the reset makes sure the stored parameters hold no
  // initializer; the attachment has the one to use.
  parameters.connection_initializer.reset();
  attachment.initialization_observation = parameters.initialization_observation;
  attachment.kept_replay_report = parameters.kept_replay_report;
  attachment.owner = std::move(owner);
  attachment.materialization.state = MaterializationState::pending;
  // Moves the whole parameter object, so it has to follow the reads of its fields above.
  attachment.materialization.parameters.emplace(std::move(parameters));
  return attachment;
}

// A capture without a bracket reads as inactive, not as an error. The analytical reader's pin
// check therefore reports a lost snapshot for it.
bool attachment_bracket_active(AttachmentCapture& capture) {
  capture::CaptureBracket* bracket = detail::capture_bracket(capture);
  return bracket != nullptr && bracket->bracket_active();
}

// Has three outcomes: a failure when there is no VFS capture, an empty optional when no error is
// stored, and otherwise the stored error as a value. Callers must look at both levels, as
// `attachment_require_capture` does.
base::Result<std::optional<base::RuntimeError>> attachment_take_capture_error(AttachmentCapture& capture) {
  capture::CaptureVfsContext* context = detail::capture_context(capture);
  if (context == nullptr) return base::fail(no_capture_profile());
  return context->take_capture_error();
}

// Run before a statement or batch, so that an error left by earlier work is not blamed on the new
// one.
base::Result<> attachment_clear_capture_error(AttachmentCapture& capture) {
  capture::CaptureVfsContext* context = detail::capture_context(capture);
  if (context == nullptr) return base::fail(no_capture_profile());
  context->clear_capture_error();
  return {};
}

// Captures without a VFS have no prefetch to wake, so this succeeds for them; the flush below
// follows the same rule.
base::Result<> attachment_prefetch_wake(AttachmentCapture& capture) {
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture))
    return capture::rollback_capture_prefetch_wake(rollback->context().capture());
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture))
    return capture::wal_capture_prefetch_wake(wal->context().capture());
  return {};
}

base::Result<> attachment_prefetch_flush(AttachmentCapture& capture) {
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture))
    return capture::rollback_capture_prefetch_flush(rollback->context().capture());
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture))
    return capture::wal_capture_prefetch_flush(wal->context().capture());
  return {};
}

// Not limited to statements that failed: the analytical reader also calls it after a successful
// run, to keep its reads and its "BEGIN" out of the recipe.
base::Result<> attachment_drop_failed_statement(AttachmentCapture& capture,
                                                const capture::CapturedStatement& statement) {
  capture::CaptureBracket* bracket = detail::capture_bracket(capture);
  if (bracket == nullptr) return base::fail(no_capture_profile());
  return bracket->drop_failed_statement(statement);
}

// An empty optional means the capture has no VFS. The name is copied out, so the result does not
// depend on the capture's lifetime.
base::Result<std::optional<std::string>> attachment_vfs_name(AttachmentCapture& capture) {
  const std::string* name = nullptr;
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture)) name = &rollback->name();
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture)) name = &wal->name();
  if (name == nullptr) return std::optional<std::string>();
  if (!base::is_utf8(std::string_view(*name)))
    return base::fail(ErrorKind::InternalFailure, "generated SQLite VFS name is not UTF-8");
  return std::optional<std::string>(*name);
}

// The answer is sticky. Once a marked binding has been seen, the attachment's own flag is set and
// answers later calls, even if a fresh binding has since replaced the marked one.
bool attachment_prefetch_install_ambiguous(CapturedAttachment& attachment) {
  if (attachment.prefetch_install_ambiguous) return true;
  // A read that installed the demand pages itself, and failed, marked its binding.
  const std::optional<capture::SparseBinding>* binding = nullptr;
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&attachment.capture))
    binding = &rollback->context().capture().sparse_binding();
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture))
    binding = &wal->context().capture().sparse;
  if (binding != nullptr && binding->has_value() && (*binding)->installation_ambiguous)
    attachment.prefetch_install_ambiguous = true;
  return attachment.prefetch_install_ambiguous;
}

base::Result<> check_prefetch_installation_unambiguous(CapturedAttachment& attachment) {
  if (attachment_prefetch_install_ambiguous(attachment))
    return base::fail(ErrorKind::StorageUnavailable, "ambiguous local prefetch installation requires close and reopen");
  return {};
}

// The pending test must come first: a pending attachment starts with an owner-held capture and
// would otherwise end in the error below instead of 0.
base::Result<std::uint64_t> attachment_wal_checkpoint_metric(CapturedAttachment& attachment) {
  if (attachment.state() == MaterializationState::pending) return std::uint64_t{0};
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture))
    return capture::wal_capture_checkpoint_metric(wal->context().capture()).wal_bytes;
  return base::fail(ErrorKind::InternalFailure, "checkpoint runtime requires WAL capture");
}

namespace {

// The sparse remote context of a rollback or WAL capture, reached alike.
struct SparseSlot {
  // Recorded when the slot is made; calling `store` does not update it.
  bool present = false;
  branch::BranchAccess* branch = nullptr;
  // Holds a reference to the capture, as `branch` points into it, so a slot must not outlive the
  // capture it came from.
  std::function<void(capture::SparseBinding)> store;
};

// Empty for direct and owner-held captures, which have no place for a sparse binding.
std::optional<SparseSlot> sparse_slot(AttachmentCapture& capture) {
  if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture)) {
    capture::RollbackCapture& target = rollback->context().capture();
    return SparseSlot{target.sparse_binding().has_value(), &target.branch_access(),
                      [&target](capture::SparseBinding binding) {
                        capture::rollback_capture_install_sparse(target, std::move(binding));
                      }};
  }
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture)) {
    capture::WalCapture& target = wal->context().capture();
    return SparseSlot{target.sparse.has_value(), &target.branch,
                      [&target](capture::SparseBinding binding) { target.sparse.emplace(std::move(binding)); }};
  }
  return std::nullopt;
}

}  // namespace

// Hands the reader back when the capture cannot hold it, and a null pointer once it is stored, so
// a non-null result means the caller still has the reader to place.
base::Result<std::shared_ptr<capture::SparseRemoteReader>> attachment_install_sparse_remote(
    AttachmentCapture& capture, std::shared_ptr<capture::SparseRemoteReader> reader) {
  std::optional<SparseSlot> slot = sparse_slot(capture);
  if (!slot) return reader;
  const bool rebind = slot->present;
  // A second shared reference, because `reader` is moved into the binding before the rebind needs
  // it.
  std::shared_ptr<capture::SparseRemoteReader> stored = reader;
  // The plain sparse state: the reader, no runtime, no pending bookkeeping.
  capture::SparseBinding binding;
  binding.reader = std::move(reader);
  slot->store(std::move(binding));
  // Replacing a reader rebinds the new one to the capture's branch (its prefetch
  // state was reset above); the new reader stays stored when that fails.
  if (rebind && stored) QV_TRY(stored->bind_branch(*slot->branch));
  return std::shared_ptr<capture::SparseRemoteReader>();
}

base::Result<std::shared_ptr<capture::SparseRemoteReader>> attachment_install_sparse_prefetch(
    AttachmentCapture& capture, std::shared_ptr<capture::SparseRemoteReader> reader, PrefetchOptions options,
    const std::shared_ptr<OwnerShared>& owner, bool replay, const SparseInstallPrefetch& install) {
  std::optional<SparseSlot> slot = sparse_slot(capture);
  if (!slot) return reader;
  // Directly from a held branch, or as a job on the database owner that holds it.
  QV_ASSIGN_OR_RETURN(SparseReadContext context, branch::branch_front_sparse_read_context(*slot->branch));
  // The store is reached only after both fallible steps succeeded, so a failure here does not
  // replace the capture's existing binding. The plain installer above differs: it stores first and
  // may fail afterwards.
  QV_ASSIGN_OR_RETURN(SparseState state, bind_prefetch_runtime(std::move(reader), std::move(context), options,
                                                               owner, replay, install));
  slot->store(std::move(state));
  return std::shared_ptr<capture::SparseRemoteReader>();
}

// Works for direct and owner-held captures too, since it needs a branch and no VFS context.
base::Result<bool> attachment_rebase_replaying(AttachmentCapture& capture) {
  branch::BranchAccess* access = detail::branch_route(capture);
  if (access == nullptr) return base::fail(branch_released());
  return branch::branch_front_rebase_replaying(*access);
}

}  // namespace quorvel::owner

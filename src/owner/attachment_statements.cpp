// The statement operations of an attachment: each wraps the SQLite connection's
// own operation, or the capture's twin of it, with the attachment's lifecycle: the
// ambiguity guard, materialization, the capture's prefetch wake and flush hooks and,
// for statements, the owner's forced and soft checkpoint policy.
//
// Once a statement has succeeded (its transaction may already be a local commit),
// housekeeping after it never turns the call into a failure: a failed soft
// checkpoint scheduling is counted by the policy and stays due, and a failed
// prefetch flush is dropped from this call. Callers would otherwise retry a write
// that is already durable.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/out_of_memory.h"
#include "capture/rollback_capture.h"
#include "capture/wal_capture.h"
#include "owner/attachment.h"
#include "owner/attachment_internal.h"
#include "owner/owner_errors.h"
#include "sqlite/managed_transactions.h"
#include "sqlite/sqlite_authorizer.h"
#include "sqlite/sqlite_execution.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;

std::uint64_t committed_transactions(AttachmentCapture& capture) {
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture))
    return wal->context().capture().counters.committed_transaction;
  return 0;
}

// Steps 1 to 8 of a statement operation around `run`, which runs the statement on
// the attached connection. `policy_sql` and `policy_bindings` are what the forced
// checkpoint policy inspects.
template <class T, class Run>
base::Result<T> statement_frame(CapturedAttachment& attachment, std::string_view policy_sql,
                                const values::SqlBindings& policy_bindings, Run run) {
  QV_TRY(check_prefetch_installation_unambiguous(attachment));
  QV_TRY(materialize_attachment(attachment));
  if (attachment_has_capture(attachment.capture)) QV_TRY(attachment_prefetch_wake(attachment.capture));

  // Unset until the checkpoint or the statement answers: the error of a missing
  // connection is made only after the flush, so that no allocation stands between
  // the wake and the flush that pairs it.
  std::optional<base::Result<T>> result;
  base::Result<> forced;
  if (attachment.checkpoint_policy() != nullptr)
    forced = owner_statement_forced_checkpoint(*attachment.checkpoint_host, policy_sql, policy_bindings);
  if (!forced) {
    result.emplace(base::fail(std::move(forced).error()));
  } else {
    const AttachmentCaptureKind kind_before = attachment_capture_kind(attachment.capture);
    const std::uint64_t committed_before = committed_transactions(attachment.capture);
    if (attachment.sqlite) result.emplace(run(*attachment.sqlite));

    if (attachment.checkpoint_policy() != nullptr) {
      const bool wal_now = attachment_capture_kind(attachment.capture) == AttachmentCaptureKind::wal;
      const bool arm = wal_now && (kind_before != AttachmentCaptureKind::wal ||
                                   committed_transactions(attachment.capture) > committed_before);
      // A failed scheduling is counted by the policy and leaves the soft checkpoint
      // due; it never replaces the statement's own result, failed or not.
      (void)owner_schedule_soft_checkpoint(*attachment.checkpoint_host, arm);
    }
  }

  // The flush pairs every successful wake. Its failure is dropped: an error result
  // stays, and a statement that succeeded is reported as such.
  if (attachment_has_capture(attachment.capture)) (void)attachment_prefetch_flush(attachment.capture);
  // The wake is paired and nothing else changed: a failed allocation of the error
  // text is the call's out of memory.
  if (!result) return base::out_of_memory_as_error([] { return base::Result<T>(base::fail(not_attached())); });
  return std::move(*result);
}

// The frame of connection preparation and replay resumption: guard, materialize,
// wake, the middle step, flush; the middle step's error wins, then the flush's.
template <class Step>
base::Result<> connection_frame(CapturedAttachment& attachment, Step step) {
  QV_TRY(check_prefetch_installation_unambiguous(attachment));
  QV_TRY(materialize_attachment(attachment));
  const bool hooks = attachment_has_capture(attachment.capture);
  if (hooks) QV_TRY(attachment_prefetch_wake(attachment.capture));
  base::Result<> result = step();
  if (attachment_has_capture(attachment.capture)) {
    base::Result<> flushed = attachment_prefetch_flush(attachment.capture);
    if (result && !flushed) result = std::move(flushed);
  }
  return result;
}

}  // namespace

base::Result<values::SqlRows> attachment_dispatch_execute(CapturedAttachment& attachment, std::string_view sql,
                                                          const values::SqlBindings& bindings) {
  if (!attachment.sqlite) return base::fail(not_attached());
  return detail::execute_on(*attachment.sqlite, attachment.capture, sql, bindings);
}

base::Result<values::SqlRows> attachment_execute_captured(CapturedAttachment& attachment, std::string_view sql,
                                                          const values::SqlBindings& bindings,
                                                          sqlite::RowSink* rows) {
  return statement_frame<values::SqlRows>(attachment, sql, bindings, [&](sqlite::SqliteConnection& connection) {
    return detail::execute_on(connection, attachment.capture, sql, bindings, rows);
  });
}

base::Result<values::SqlRows> attachment_managed_transaction(
    CapturedAttachment& attachment, const std::vector<sqlite::ManagedStatement>& statements,
    std::uint64_t statement_count, sqlite::TransactionMode mode, sqlite::RowSink* rows) {
  if (statement_count != statements.size())
    return base::fail(ErrorKind::InvalidArgument, "managed transaction statement count disagrees with its statements");
  const std::string begin = "BEGIN " + std::string(sqlite::transaction_mode_keyword(mode));
  const values::SqlBindings no_bindings = values::SqlBindings::positional();
  return statement_frame<values::SqlRows>(
      attachment, begin, no_bindings, [&](sqlite::SqliteConnection& connection) -> base::Result<values::SqlRows> {
        if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&attachment.capture)) {
          sqlite::RegisteredCaptureVfsAccess context(rollback->context());
          return sqlite::rollback_managed_transaction(connection, &context, statements, mode, rows);
        }
        if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&attachment.capture)) {
          sqlite::RegisteredCaptureVfsAccess context(wal->context());
          return sqlite::wal_managed_transaction(connection, &context, statements, mode, rows);
        }
        return sqlite::sqlite_connection_managed_transaction(connection, statements, mode, rows);
      });
}

base::Result<> attachment_check_local_sync_ready(CapturedAttachment& attachment) {
  QV_TRY(check_prefetch_installation_unambiguous(attachment));
  const MaterializationState state = attachment.state();
  if (state == MaterializationState::broken ||
      (state == MaterializationState::closed && attachment.database_name.has_value()))
    return base::fail(ErrorKind::StorageUnavailable, "SQLite attachment requires close and reopen");
  if (attachment.sqlite) {
    QV_ASSIGN_OR_RETURN(const bool in_transaction, sqlite::sqlite_connection_in_transaction(*attachment.sqlite));
    if (in_transaction)
      return base::fail(ErrorKind::ContractViolation, "local synchronization requires SQLite autocommit mode");
  }
  if (attachment_bracket_active(attachment.capture))
    return base::fail(ErrorKind::ContractViolation, "local synchronization requires a terminal transaction bracket");
  return {};
}

base::Result<> attachment_apply_busy_timeout(CapturedAttachment& attachment) {
  if (attachment.busy_timeout_applied || !attachment.busy_timeout) return {};
  if (!attachment.sqlite)
    return base::fail(ErrorKind::InternalFailure, "owned busy timeout requires attached SQLite");
  QV_TRY(sqlite::sqlite_connection_set_busy_timeout(*attachment.sqlite, *attachment.busy_timeout));
  attachment.busy_timeout_applied = true;
  return {};
}

base::Result<> attachment_close_read_cursors(CapturedAttachment& attachment) {
  std::map<std::uint64_t, sqlite::SqliteReadCursor> cursors = std::move(attachment.read_cursors);
  attachment.read_cursors.clear();
  base::Result<> first;
  for (auto& [number, cursor] : cursors) {
    base::Result<> closed = sqlite::sqlite_read_cursor_close(std::move(cursor));
    if (first && !closed) first = std::move(closed);
  }
  return first;
}

base::Result<> attachment_apply_settings(CapturedAttachment& attachment, const std::vector<std::string>& settings) {
  if (settings.empty()) return {};
  if (!attachment.sqlite) return base::fail(not_attached());
  QV_TRY(sqlite::sqlite_connection_begin_initializer(*attachment.sqlite));
  base::Result<> result;
  for (const std::string& statement : settings) {
    auto executed = attachment_dispatch_execute(attachment, statement, values::SqlBindings::positional());
    if (!executed) {
      result = base::fail(std::move(executed).error());
      break;
    }
  }
  if (attachment.sqlite) attachment.sqlite->authorizer().initializer = false;
  return result;
}

base::Result<> attachment_prepare_connection(CapturedAttachment& attachment, bool resume_replay) {
  return connection_frame(attachment, [&] { return attachment_finish_connection(attachment, resume_replay); });
}

base::Result<> attachment_resume_pending_replay(CapturedAttachment& attachment) {
  return connection_frame(attachment, [&] { return owner_resume_pending_replay(attachment); });
}

}  // namespace quorvel::owner

/*
 * Runs a list of statements as one managed transaction, and reads or triggers checkpoints, with
 * one job per call. The transaction is framed by a local commit mark and a comparison with it,
 * which must stay in the same job and in that order for the answer to concern this transaction.
 */
#include "owner/owner_session_jobs.h"

#include <utility>

#include "sqlite/row_sink.h"

namespace quorvel::owner {

base::Result<StatementExecution> owner_transact(ConnectionOwner& owner,
                                                std::vector<sqlite::ManagedStatement> statements,
                                                sqlite::TransactionMode mode) {
  return connection_owner_call(owner, [statements = std::move(statements),
                                       mode](ConnectionState& state) -> base::Result<StatementExecution> {
    // A failure here returns before a statement has run.
    QV_ASSIGN_OR_RETURN(const LocalCommitMark before, local_commit_mark(state));
    sqlite::EncodedRowsSink encoded;
    base::Result<values::SqlRows> rows =
        attachment_managed_transaction(state.attachment, statements, statements.size(), mode, &encoded);
    // Read before the outcome is examined, because success and failure both depend on it.
    base::Result<bool> after = local_commit_created_since(state, before);
    // If the count cannot be read, the original error goes back without a claim that something was
    // committed.
    if (!rows) {
      // SQLite can fail a COMMIT whose transaction is already a local commit.
      if (!after || !*after) return base::fail(std::move(rows).error());
      return base::fail(committed_call_error("transaction", std::move(rows).error()));
    }
    // Reported although the transaction committed: the outbox cannot be read.
    QV_ASSIGN_OR_RETURN(const bool created, std::move(after));
    // The rows handed back come from the sink; the transaction's own result serves only to tell
    // success from failure.
    return StatementExecution{std::move(encoded).take(), created};
  });
}

base::Result<std::optional<CheckpointStatus>> owner_checkpoint_status(ConnectionOwner& owner) {
  return connection_owner_call(owner, [](ConnectionState& state) -> base::Result<std::optional<CheckpointStatus>> {
    CheckpointPolicy* policy = state.checkpoint_policy();
    if (policy == nullptr) return std::optional<CheckpointStatus>();
    QV_ASSIGN_OR_RETURN(const std::uint64_t metric, attachment_wal_checkpoint_metric(state.attachment));
    return std::optional<CheckpointStatus>(CheckpointStatus{metric, *policy});
  });
}

base::Result<CheckpointFrames> owner_checkpoint(ConnectionOwner& owner) {
  return connection_owner_call(owner, [](ConnectionState& state) { return owner_manual_checkpoint(state); });
}

}  // namespace quorvel::owner

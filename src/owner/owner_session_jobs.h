// Session jobs on connection owners: the managed transaction (transact) and the
// checkpoint status and manual checkpoint reads. Each is a session call on the
// connection owner (connection_owner_call): it enters the owner's session call
// guard, runs one caller job and returns the job's reply unchanged.
//
// Any thread but the target owner's may call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "owner/checkpoint_policy.h"
#include "owner/connection_owner.h"
#include "owner/owner_statement_calls.h"
#include "sqlite/managed_transactions.h"
#include "sqlite/transaction_statements.h"

namespace quorvel::owner {

// Runs the statements as one managed transaction in `mode` ("BEGIN <mode>", the
// statements in order, "COMMIT"; "ROLLBACK" and the failing statement's error on the
// first failure) and tells whether it produced a local commit, read from the branch
// outbox before and after as the execute call does. A failure after the transaction
// became a local commit (SQLite failing a COMMIT whose main database part was
// durable) says so (`committed_call_error` with "transaction").
base::Result<StatementExecution> owner_transact(ConnectionOwner& owner,
                                                std::vector<sqlite::ManagedStatement> statements,
                                                sqlite::TransactionMode mode);

// The policy's figures with the WAL size metric; absent without a policy.
struct CheckpointStatus {
  std::uint64_t wal_bytes = 0;
  CheckpointPolicy policy;
  bool operator==(const CheckpointStatus&) const = default;
};
// Without a checkpoint policy: none, and the WAL metric is not read. Otherwise the
// metric ("checkpoint runtime requires WAL capture" on a non-WAL capture) and a
// copy of the policy.
base::Result<std::optional<CheckpointStatus>> owner_checkpoint_status(ConnectionOwner& owner);

// The manual checkpoint: the two frame counts SQLite reports.
base::Result<CheckpointFrames> owner_checkpoint(ConnectionOwner& owner);

}  // namespace quorvel::owner

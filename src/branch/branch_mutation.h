// The mutation protocol of the local branch: every durable change is exactly one group
// write through the local store, carrying a receipt identifier and (for the ordinary
// writes) the advanced clock. Callers check everything and build every operation
// first, write through branch_group_commit, and change memory only after the store
// reported the group applied: the clock first, then the other fields.
//
// A store commit that fails in any way leaves the outcome unknown, so it poisons the
// branch. Its own error keeps the store's kind and text and adds kAmbiguousCommitNote
// (except for an identity collision, which the store refuses before applying),
// so that the caller learns from the first failure that the write may be durable and
// must not simply be retried; every later write is refused with storage_unavailable
// "ambiguous local commit requires close and reopen" until the branch is closed and
// opened again, which rebuilds memory from what the store kept. A commit the store
// answers with false (a group of that identifier and content was applied earlier)
// while memory does not show its effect is integrity_error with a message naming
// the receipt.
//
// Called only on the database-owner thread that owns the LocalBranch.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "branch/local_branch.h"
#include "storage/local_storage.h"

namespace quorvel::branch {

// The receipt of an ordinary write and the clock to write and adopt with it.
struct OperationReceipt {
  std::string group_id;  // "branch-op-" + next_operation in decimal
  std::uint64_t next_commit = 0;
  std::uint64_t next_operation = 0;  // the old value + 1
  bool operator==(const OperationReceipt&) const = default;
};

// "branch-op-<next_operation>" and {next_commit, next_operation + 1}; internal_failure
// "branch operation clock overflowed" when next_operation is at its maximum.
base::Result<OperationReceipt> branch_next_operation_receipt(std::uint64_t next_commit,
                                                             std::uint64_t next_operation);

// The put of "branch/clock" with the given counters; a counter of 2^63 or more is
// internal_failure with the encoder's text.
base::Result<storage::LocalOperation> branch_clock_put(std::uint64_t next_commit,
                                                       std::uint64_t next_operation);

// The advanced commit counter; internal_failure "branch commit clock overflowed" at
// its maximum.
base::Result<std::uint64_t> branch_advance_commit(std::uint64_t next_commit);

// Commits one group: refuses a closed branch, then a poisoned one, checks the identifier as a
// GroupId, calls the store, poisons the branch on any store error (returned with its kind and
// SQLite codes, its message followed by kAmbiguousCommitNote unless it is an identity
// collision) and, when
// applied, keeps the capture names current. Returns the store's applied flag.
inline constexpr std::string_view kAmbiguousCommitNote =
    "; the local commit may be durable: close and reopen the session to learn its outcome";

base::Result<bool> branch_group_commit(LocalBranch& branch, std::string_view group_id,
                                       std::span<const storage::LocalOperation> operations);

// One ordinary write: `operations` then the put of "branch/clock" with
// next_operation + 1, under the receipt "branch-op-<next_operation>". Applied: the
// clock is adopted and success returned, for the caller to bring its other fields
// up. Not applied: integrity_error `not_visible_message`, memory unchanged. The
// caller has checked that the branch is open.
base::Result<> branch_commit_operation(LocalBranch& branch,
                                       std::vector<storage::LocalOperation> operations,
                                       std::string_view not_visible_message);

// True when the store holds the "vfs/" name. contract_violation "auxiliary access is
// restricted to the vfs namespace" for any other name.
base::Result<bool> branch_aux_exists(const LocalBranch& branch, std::string_view name);

// True when the name is at least 4 bytes long and begins with "vfs/".
bool is_capture_name(std::string_view name);

}  // namespace quorvel::branch

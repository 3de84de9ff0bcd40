// The mutation protocol: receipts, the clock record and the one group commit every
// branch write goes through.
#include "branch/branch_mutation.h"

#include <string>
#include <utility>

#include "branch/branch_names.h"
#include "branch/branch_records.h"

namespace quorvel::branch {

namespace {

using base::ErrorKind;

bool is_u64_max(std::uint64_t value) { return value == kMaxU64; }

}  // namespace

bool is_capture_name(std::string_view name) {
  return name.size() >= kCaptureNamespace.size() && name.starts_with(kCaptureNamespace);
}

base::Result<OperationReceipt> branch_next_operation_receipt(std::uint64_t next_commit,
                                                             std::uint64_t next_operation) {
  if (is_u64_max(next_operation)) {
    return base::fail(ErrorKind::InternalFailure, "branch operation clock overflowed");
  }
  OperationReceipt receipt;
  receipt.group_id = std::string(kOperationGroupPrefix) + std::to_string(next_operation);
  receipt.next_commit = next_commit;
  receipt.next_operation = next_operation + 1;
  return receipt;
}

base::Result<storage::LocalOperation> branch_clock_put(std::uint64_t next_commit,
                                                       std::uint64_t next_operation) {
  auto encoded = branch_clock_encode(next_commit, next_operation);
  if (!encoded) return base::fail(branch_record_error(encoded.error()));
  QV_ASSIGN_OR_RETURN(auto name, branch_fixed_name(kClockName));
  return storage::LocalOperation::put(std::move(name), std::move(*encoded));
}

base::Result<std::uint64_t> branch_advance_commit(std::uint64_t next_commit) {
  if (is_u64_max(next_commit)) {
    return base::fail(ErrorKind::InternalFailure, "branch commit clock overflowed");
  }
  return next_commit + 1;
}

base::Result<bool> branch_group_commit(LocalBranch& branch, std::string_view group_id,
                                       std::span<const storage::LocalOperation> operations) {
  // Callers refuse a closed branch first; this keeps a closed adapter from being
  // called (its refusal would poison the branch for nothing).
  QV_TRY(branch_check_open(branch));
  if (branch.poisoned) {
    return base::fail(ErrorKind::StorageUnavailable,
                      "ambiguous local commit requires close and reopen");
  }
  auto id = values::parse_group_id(std::string(group_id));
  if (!id) return base::fail(ErrorKind::InternalFailure, std::string(kGroupIdNotPortable));

  auto applied = branch.storage->commit(*id, operations);
  if (!applied) {
    // The group may or may not be durable; only a reopen settles it, and the error
    // says so, since a caller that simply retried could apply the change twice. A
    // collision is the store's refusal before it applied anything.
    branch.poisoned = true;
    base::RuntimeError error = std::move(applied).error();
    if (error.kind != ErrorKind::IdentityCollision) error.message += kAmbiguousCommitNote;
    return base::fail(std::move(error));
  }
  if (!*applied) return false;
  for (const auto& operation : operations) {
    if (!is_capture_name(operation.name.text())) continue;
    if (operation.kind == storage::LocalOperationKind::Delete) {
      branch.capture_names.erase(operation.name);
    } else {
      branch.capture_names.insert(operation.name);
    }
  }
  return true;
}

base::Result<> branch_commit_operation(LocalBranch& branch,
                                       std::vector<storage::LocalOperation> operations,
                                       std::string_view not_visible_message) {
  QV_ASSIGN_OR_RETURN(auto receipt,
                      branch_next_operation_receipt(branch.next_commit, branch.next_operation));
  QV_ASSIGN_OR_RETURN(auto clock, branch_clock_put(receipt.next_commit, receipt.next_operation));
  operations.push_back(std::move(clock));
  QV_ASSIGN_OR_RETURN(bool applied, branch_group_commit(branch, receipt.group_id, operations));
  if (!applied) return base::fail(ErrorKind::Integrity, std::string(not_visible_message));
  branch.next_commit = receipt.next_commit;
  branch.next_operation = receipt.next_operation;
  return {};
}

base::Result<bool> branch_aux_exists(const LocalBranch& branch, std::string_view name) {
  QV_TRY(branch_check_open(branch));
  if (!is_capture_name(name)) {
    return base::fail(ErrorKind::ContractViolation,
                      "auxiliary access is restricted to the vfs namespace");
  }
  auto local = values::parse_local_name(std::string(name));
  if (!local) return false;  // not a storable name, so the store cannot hold it
  return branch.capture_names.contains(*local);
}

}  // namespace quorvel::branch

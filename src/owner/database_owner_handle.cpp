#include "owner/database_owner_handle.h"

#include <utility>

namespace quorvel::owner {
namespace {

base::Result<branch::LocalBranch*> open_branch(const DatabaseOwnerHandle& owner) {
  branch::LocalBranch* held = owner ? owner->access.held_branch() : nullptr;
  if (held == nullptr)
    return base::fail(base::ErrorKind::InternalFailure, "capture has released its local branch");
  if (held->closed) return base::fail(base::ErrorKind::StorageUnavailable, "local branch is closed");
  return held;
}

}  // namespace

DatabaseOwnerHandle make_database_owner(branch::BranchAccess access) {
  auto slot = std::make_shared<DatabaseOwnerSlot>();
  slot->access = std::move(access);
  return slot;
}

branch::BranchAccess database_owner_branch_access(const DatabaseOwnerHandle& owner) {
  if (!owner) return {};
  return std::move(owner->access);
}

void database_owner_return_branch(const DatabaseOwnerHandle& owner, branch::BranchAccess access) {
  if (!owner || access.held_branch() == nullptr) return;
  owner->access = std::move(access);
}

base::Result<bool> owner_branch_base_is_empty(const DatabaseOwnerHandle& owner) {
  QV_ASSIGN_OR_RETURN(branch::LocalBranch * branch, open_branch(owner));
  return branch->base_piece_digests.empty();
}

base::Result<std::uint64_t> owner_read_page_count(const DatabaseOwnerHandle& owner) {
  QV_TRY(open_branch(owner));
  return branch::branch_front_page_count(owner->access);
}

base::Result<std::uint64_t> owner_read_outbox_length(const DatabaseOwnerHandle& owner) {
  QV_TRY(open_branch(owner));
  return branch::branch_front_outbox_length(owner->access);
}

}  // namespace quorvel::owner

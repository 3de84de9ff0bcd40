/*
 * Answers questions about a database's local branch and lends the branch to captures, whichever
 * form the slot holds. The questions go through `read_branch`, which either runs a job on the
 * owner or reads in place, and reports a missing handle, owner or branch as released. Lending a
 * held branch moves it out of the slot, so questions fail until `database_owner_return_branch`
 * puts it back.
 */
#include "owner/database_owner_handle.h"

#include <optional>
#include <utility>
#include <variant>

#include "owner/owner_errors.h"

namespace quorvel::owner {
namespace {

// Runs `read` on the branch behind the handle: on this thread for the held form, as
// a job on the database owner (waiting for it) for the owner form.
template <class T, class Read>
base::Result<T> read_branch(const DatabaseOwnerHandle& owner, Read read) {
  if (!owner) return base::fail(released());
  if (auto* owned = std::get_if<branch::BranchAccess::Owned>(&owner->access.form())) {
    if (!owned->owner) return base::fail(released());
    // Keeps two failures apart: QV_TRY passes on an error in running the job, while an error from
    // `read` itself travels inside `reply`. The job refers to locals of this frame, so it must
    // finish before this function returns.
    std::optional<base::Result<T>> reply;
    QV_TRY(owned->owner->run_branch_job([&](branch::LocalBranch& branch) { reply.emplace(read(branch)); }));
    if (!reply) return base::fail(base::ErrorKind::InternalFailure, "branch job finished without a reply");
    return std::move(*reply);
  }
  branch::LocalBranch* held = owner->access.held_branch();
  if (held == nullptr) return base::fail(released());
  return read(*held);
}

// Closing sets a flag and leaves the branch object in place, so its fields could still be read;
// the questions test this first.
base::Result<> check_open(const branch::LocalBranch& branch) {
  if (branch.closed) return base::fail(base::ErrorKind::StorageUnavailable, "local branch is closed");
  return {};
}

}  // namespace

DatabaseOwnerHandle make_database_owner(branch::BranchAccess access) {
  auto slot = std::make_shared<DatabaseOwnerSlot>();
  slot->access = std::move(access);
  return slot;
}

branch::BranchAccess database_owner_branch_access(const DatabaseOwnerHandle& owner) {
  if (!owner) return {};
  // The owner form is shared: every capture gets its own reference to the owner.
  if (auto* owned = std::get_if<branch::BranchAccess::Owned>(&owner->access.form()))
    return branch::BranchAccess::owned(owned->owner);
  // The handle is const but the slot it points to is not: every holder of the handle loses the
  // branch here.
  return std::move(owner->access);
}

void database_owner_return_branch(const DatabaseOwnerHandle& owner, branch::BranchAccess access) {
  // Without this test an empty access would overwrite a branch that is in the slot.
  if (!owner || access.held_branch() == nullptr) return;
  owner->access = std::move(access);
}

base::Result<bool> owner_branch_base_is_empty(const DatabaseOwnerHandle& owner) {
  return read_branch<bool>(owner, [](branch::LocalBranch& branch) -> base::Result<bool> {
    QV_TRY(check_open(branch));
    return branch.base_piece_digests.empty();
  });
}

base::Result<std::uint64_t> owner_read_page_count(const DatabaseOwnerHandle& owner) {
  return read_branch<std::uint64_t>(owner, [](branch::LocalBranch& branch) -> base::Result<std::uint64_t> {
    QV_TRY(check_open(branch));
    return branch.manifest.page_count();
  });
}

base::Result<std::uint64_t> owner_read_outbox_length(const DatabaseOwnerHandle& owner) {
  return read_branch<std::uint64_t>(owner, [](branch::LocalBranch& branch) -> base::Result<std::uint64_t> {
    QV_TRY(check_open(branch));
    QV_ASSIGN_OR_RETURN(auto commits, branch::branch_outbox_commits(branch));
    return static_cast<std::uint64_t>(commits.size());
  });
}

}  // namespace quorvel::owner

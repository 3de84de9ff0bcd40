// DatabaseOwnerHandle is the attachment's way to the database owner, the owner
// thread that holds a database's local branch. Until the branch access front gains
// its owner form, the database owner is the thread the attachment runs on: the
// handle shares one slot that holds the branch in the front's held form, and a
// capture made by materialization borrows the branch out of the slot for its life
// (the WAL bootstrap hands it back when its temporary capture is done). The two
// questions materialization asks the database owner read the branch in the slot.
//
// When the owner form exists, the slot becomes a handle of the database owner's
// thread, each question a job on it, and a capture gets a copy of the handle
// instead of the borrowed branch; callers of this header do not change.
//
// Threads: the thread that acts as the database owner (the attachment's owner
// thread for now); the slot takes no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "branch/branch_access.h"

namespace quorvel::owner {

struct DatabaseOwnerSlot {
  // The branch in the held form; empty while a capture borrows it.
  branch::BranchAccess access;
};
using DatabaseOwnerHandle = std::shared_ptr<DatabaseOwnerSlot>;

// A handle over `access` (the held form of an open branch).
DatabaseOwnerHandle make_database_owner(branch::BranchAccess access);

// The branch access a capture of this database is built with. While another capture
// borrows the branch the access is empty, and every branch operation through it
// answers "capture has released its local branch" (internal_failure).
branch::BranchAccess database_owner_branch_access(const DatabaseOwnerHandle& owner);
// Puts back the branch a capture borrowed (an empty access is ignored).
void database_owner_return_branch(const DatabaseOwnerHandle& owner, branch::BranchAccess access);

// True when the local branch's base holds no piece digests. "local branch is closed"
// (storage_unavailable); "capture has released its local branch" while borrowed.
base::Result<bool> owner_branch_base_is_empty(const DatabaseOwnerHandle& owner);
// The live database's page count (the base with every local commit applied).
base::Result<std::uint64_t> owner_read_page_count(const DatabaseOwnerHandle& owner);
// The number of local commits in the branch's outbox; errors as above.
base::Result<std::uint64_t> owner_read_outbox_length(const DatabaseOwnerHandle& owner);

}  // namespace quorvel::owner

// DatabaseOwnerHandle is the attachment's way to the database owner, the owner
// thread that holds a database's local branch. The handle's slot holds a branch
// access in one of two forms:
//
// - the owner form (a session's connections): a handle of the database owner's
//   thread (database_owner.h, branch_owner_form.h). Every capture made from the
//   slot gets its own reference to that owner, and every question below is one
//   caller job on the owner; the branch never leaves the owner thread.
// - the held form (tests and tools without a database owner thread): the branch
//   itself. A capture made by materialization borrows the branch out of the slot
//   for its life (the WAL bootstrap hands it back when its temporary capture is
//   done); the questions below read the branch in the slot.
//
// Threads: with the owner form any thread but the database owner's may call (the
// owner refuses recursive entry); with the held form only the thread that acts as
// the database owner. The slot takes no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "branch/branch_access.h"

namespace quorvel::owner {

struct DatabaseOwnerSlot {
  // The database owner in the owner form, or the branch in the held form (empty
  // while a capture borrows it).
  branch::BranchAccess access;
};
using DatabaseOwnerHandle = std::shared_ptr<DatabaseOwnerSlot>;

// A handle over `access`: the owner form of the database owner, or the held form
// of an open branch.
DatabaseOwnerHandle make_database_owner(branch::BranchAccess access);

// The branch access a capture of this database is built with: a new reference to
// the owner in the owner form; the borrowed branch in the held form. While another
// capture borrows a held branch the access is empty, and every branch operation
// through it answers "capture has released its local branch" (internal_failure).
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

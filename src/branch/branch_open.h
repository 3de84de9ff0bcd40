// Opening a local branch: turns the entries a local store holds under "branch/" into
// an in-memory LocalBranch. An empty store is initialised in one group write
// ("branch-init-v1"); otherwise everything a previous session left is read back and
// cross-checked (identity, base, clock, outbox against its floor, frozen prefix,
// prepared transaction, quarantine records and tombstones, every stored piece hashed
// against its name, the rebase state and its replay queue), and the open is refused
// when anything disagrees. Recovery finishes what a crash interrupted: a prepared
// transaction is rolled back, the tombstone migration and quarantine trim run, and
// resident pieces are evicted down to the local budget, each as one complete group
// write.
//
// Called on the database-owner thread of a session while the session is built; the
// returned branch belongs to that thread from then on. A poisoned branch is closed
// and opened again with this same function.
#pragma once

#include <memory>

#include "base/result.h"
#include "branch/local_branch.h"
#include "storage/local_storage.h"

namespace quorvel::branch {

// Opens (or initialises) the branch held by `storage`, which the branch then owns.
// On every error the adapter has been closed before the call returns. A failed open
// leaves storage as it found it, except for complete recovery group writes that
// succeeded before the failure.
base::Result<LocalBranch> branch_open(std::unique_ptr<storage::LocalStorageAdapter> storage,
                                      const BranchOpenOptions& options);

}  // namespace quorvel::branch

// Quarantine records and tombstones of the local branch. A transaction whose replay
// failed is kept as a quarantine record under "branch/quarantine/"; with it the branch
// keeps a tombstone under "branch/quarantine-tombstone/" that remembers the
// transaction ID, its quarantine sequence and a horizon revision, so that a discarded
// record's sequence is never handed out again and its transaction is never taken for
// a new one. Tombstones leave only through their retirement.
//
// The load and trim steps run while the branch is being opened; the discard job and
// the retirement run as owner jobs. All run on the database-owner thread that owns
// the LocalBranch; every durable change is one "branch-op-" group write.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "base/result.h"
#include "branch/local_branch.h"
#include "branch/quarantine_record.h"
#include "values/domain.h"

namespace quorvel::branch {

// Reads every "branch/quarantine/" entry, checks it against its name and fills the
// quarantine records in ascending sequence.
base::Result<> branch_load_quarantine_list(LocalBranch& branch);

// Reads the tombstones and the marker "branch/quarantine-tombstones-v1"; without the
// marker, gives every quarantine record a tombstone at the base revision and writes
// them with the marker. Fills the tombstones and the next quarantine sequence.
base::Result<> branch_load_quarantine_tombstones(LocalBranch& branch);

// Discards the lowest-sequence quarantine records beyond the quarantine limit.
base::Result<> branch_trim_quarantine(LocalBranch& branch);

// Deletes the given quarantine records (tombstones stay); answers how many.
base::Result<std::uint64_t> branch_discard_quarantine(LocalBranch& branch,
                                                      const std::vector<QuarantineRecord>& records);

// The clear-quarantines job: discards every quarantine record.
base::Result<std::uint64_t> branch_discard_quarantine_job(LocalBranch& branch);

// Deletes the tombstones whose horizon revision is not in `horizons` (an empty set
// retires all); answers how many.
base::Result<std::uint64_t> branch_retire_tombstones(LocalBranch& branch,
                                                     const std::set<values::Digest>& horizons);

}  // namespace quorvel::branch

// Which quarantined transactions the application has not been told of yet, kept as
// "branch/quarantine-unnamed.json":
//   {"format":1,"transaction_ids":["<transaction ID>",...]}
// in the order they were quarantined. A replay that quarantines a transaction adds
// it in the same group write as its quarantine record, so a process killed before
// the replay's report reached anyone still knows the transaction is to be named.
// A report that names transactions removes them; each quarantined transaction is
// thereby named once, by whichever synchronisation or resolution result comes
// first. Clearing the quarantine records leaves the list alone: the application has
// still not been told which transactions they were.
//
// A branch written before the list existed holds none (its quarantines were named,
// or lost, as before). Called only on the database-owner thread that owns the
// LocalBranch, except the codecs, which are pure.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/local_branch.h"
#include "storage/local_storage.h"
#include "values/wire_error.h"

namespace quorvel::branch {

base::Bytes unnamed_quarantines_encode(const std::vector<std::string>& transaction_ids);
values::WireResult<std::vector<std::string>> unnamed_quarantines_decode(base::ByteView bytes);

// The write that makes `transaction_ids` the list: a put, or an erase when empty.
base::Result<storage::LocalOperation> unnamed_quarantines_write(const std::vector<std::string>& transaction_ids);

// Reads the list while the branch is being opened; empty when it is missing.
base::Result<> branch_load_unnamed_quarantines(LocalBranch& branch);

// Removes `named` from the list, durably; nothing is written when none of them is
// listed. Answers whether it wrote.
base::Result<bool> branch_name_quarantines(LocalBranch& branch, const std::vector<std::string>& named);

}  // namespace quorvel::branch

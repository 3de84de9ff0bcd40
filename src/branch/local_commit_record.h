// The local commit record: the canonical JSON form of one LocalCommit, the value of
// every outbox entry ("branch/outbox/...") and of the prepared entry
// ("branch/prepared/...").
//
// Pure functions (no I/O, no shared state); any thread may call them. Every refusal
// is a WireError: canonical JSON and recipe errors as they are, record faults as
// InvalidRecord with the messages quoted below.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "values/canonical_json.h"
#include "values/domain.h"
#include "values/recipe.h"
#include "values/wire_error.h"

namespace quorvel::branch {

// The commit as record bytes, written directly (no value tree). Checks first as
// local_commit_check does; an index or counter of 2^63 or more is refused
// ("after-image index ...", then "piece count ...", "previous piece count ...",
// "commit sequence exceeds the signed 64-bit wire range").
values::WireResult<base::Bytes> local_commit_encode(const values::LocalCommit& commit);

// The commit read back, checks in a fixed order, the first failure returned.
values::WireResult<values::LocalCommit> local_commit_decode(base::ByteView bytes);

// A fresh commit built again through new_local_commit from the commit's fields; a
// ValidationError gives InvalidRecord with its message alone.
values::WireResult<values::LocalCommit> local_commit_revalidate(const values::LocalCommit& commit);

// The checks of local_commit_revalidate with the same errors, without building a
// copy of the commit (whose recipe can be large).
values::WireResult<void> local_commit_check(const values::LocalCommit& commit);

// A portable transaction ID field: not a string gives "<label> must be a string";
// not a portable token of 1 to 96 bytes gives "<label> is not a portable
// transaction ID".
values::WireResult<values::TransactionId> read_wire_transaction_id(const values::WireValue& value,
                                                                   std::string_view label);

// "rollback" or "wal"; not a string gives "commit profile must be a string", any
// other text "commit profile must be rollback or wal".
values::WireResult<values::CommitProfile> read_commit_profile(const values::WireValue& value);

// The wire text of a commit profile: "rollback" or "wal".
std::string_view commit_profile_text(values::CommitProfile profile);

}  // namespace quorvel::branch

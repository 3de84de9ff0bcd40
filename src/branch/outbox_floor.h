// Where the outbox begins, kept as "branch/outbox-floor.json":
//   {"base_revision":"<digest>","first_pending":n,"format":1}
// Every commit below `first_pending` has left the outbox (published, or taken out
// by a rebase); every commit from it up to the clock's `next_commit` is still there.
//
// Commits leave the outbox only in the groups that move the base (the publication
// acknowledgement and the beginning of a rebase), and those groups, like the
// installation or selection of a base, write this record with the new base. Local
// commits append at `next_commit` and leave the floor where it is. So while the
// base is the record's revision, an outbox listing that lacks a commit from the
// floor up is not the store's content: open refuses it before anything is written
// on top of it, and an honest listing opens again. A record naming another
// revision than the base (a base moved by a version without the record) and a
// missing record (a store written before it existed) tell nothing.
//
// Called only on the database-owner thread that owns the LocalBranch, except the
// codecs, which are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/local_branch.h"
#include "storage/local_storage.h"
#include "values/domain.h"
#include "values/recipe.h"
#include "values/wire_error.h"

namespace quorvel::branch {

struct OutboxFloor {
  values::Digest base_revision;
  std::uint64_t first_pending = 0;
  bool operator==(const OutboxFloor&) const = default;
};

// A first_pending of 2^63 or more is refused ("outbox floor exceeds the signed 64-bit
// wire range").
values::WireResult<base::Bytes> outbox_floor_encode(const OutboxFloor& floor);
values::WireResult<OutboxFloor> outbox_floor_decode(base::ByteView bytes);

// The put of the record for a group that makes `base_revision` the base and leaves
// the outbox beginning at `first_pending` (the clock's next_commit when it leaves
// the outbox empty); an encoding failure is internal_failure with its text.
base::Result<storage::LocalOperation> outbox_floor_put(const values::Digest& base_revision,
                                                       std::uint64_t first_pending);

// The record while the branch is being opened; none when it is missing. A record
// that cannot be read is refused as a damaged stored record.
base::Result<std::optional<OutboxFloor>> branch_read_outbox_floor(const LocalBranch& branch);

// The outbox a listing gave (consecutive, ending at next_commit when not empty)
// against the record: when the record names the branch's base, integrity_error when
// the listing is empty but commits from the floor up are pending, or when it begins
// above the floor. Messages:
//   "outbox listing is empty but unpublished commits run from sequence F up to the
//    durable clock's N; nothing was written"
//   "outbox listing begins at sequence S but unpublished commits run from sequence F;
//    nothing was written"
base::Result<> check_outbox_floor(const LocalBranch& branch,
                                  std::span<const values::LocalCommit> outbox,
                                  const std::optional<OutboxFloor>& floor);

}  // namespace quorvel::branch

// What the branch knows of its base revision's ancestors, kept as
// "branch/base-ancestry.json":
//   {"ancestors":["<digest>",...],"format":1,"revision":"<digest>"}
// `ancestors` are revisions older than `revision` on its own chain, oldest first
// (not necessarily consecutive), at most kMaxBaseAncestors of them, the newest kept.
//
// The branch learns them itself: a publication it acknowledges is the child of its
// base, and a rebase moves it onto a head that descends from its base, so the new
// base's ancestors are the old base and the old base's known ancestors. The record
// is written in the same group as every such base change. A record naming another
// revision than the base (the base installed or selected otherwise, or a branch
// written before the record existed) tells nothing.
//
// Why it is kept: a base that is missing from the bucket was either collected (it
// lies below the floor of the head's chain) or never was in this bucket's history
// (the bucket was restored from an older copy). Only the first is compatible with
// an ancestor of the base being retained on the head's chain, so a known ancestor
// tells the two apart where it reaches the retained revisions.
//
// Called only on the database-owner thread that owns the LocalBranch, except the
// codecs, which are pure.
#pragma once

#include <cstddef>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/local_branch.h"
#include "storage/local_storage.h"
#include "values/domain.h"
#include "values/wire_error.h"

namespace quorvel::branch {

// The most ancestors one record keeps.
inline constexpr std::size_t kMaxBaseAncestors = 64;

base::Bytes base_ancestry_encode(const BaseAncestry& ancestry);
values::WireResult<BaseAncestry> base_ancestry_decode(base::ByteView bytes);

// The record of `next`, a revision that descends from the branch's base: the base's
// known ancestors followed by the base itself (nothing for a branch without base),
// trimmed to the newest kMaxBaseAncestors.
BaseAncestry base_ancestry_after(const LocalBranch& branch, const values::Digest& next);

// The put of `ancestry` as the record.
base::Result<storage::LocalOperation> base_ancestry_put(const BaseAncestry& ancestry);

// The known ancestors of the branch's base, oldest first; empty without a record of
// that base.
std::vector<values::Digest> branch_known_base_ancestors(const LocalBranch& branch);

// Reads the record while the branch is being opened; none when it is missing. A
// record that cannot be read is refused as a damaged stored record.
base::Result<> branch_load_base_ancestry(LocalBranch& branch);

}  // namespace quorvel::branch

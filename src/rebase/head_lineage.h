// What the bucket still tells of the remote head's ancestry once retention has
// collected part of it, for the two questions a rebase or resync must answer before
// it moves a branch onto the head:
// - does the head descend from the branch's base? A branch must never follow a head
//   that was deleted or set back (a bucket restored from a backup), or its
//   acknowledged rows would vanish locally;
// - did a publication of the frozen prefix, which may have moved the head before
//   the writer learned its outcome, reach the head's ancestry?
//
// The known lineage is a run of the head's ancestors, oldest first, ending at the
// head: the retained revisions, the newest collected revision (the floor's parent,
// which every retained history names), and before it whatever older revisions the
// head's ancestry proof still lists (a proof covers the history retained when its
// revision was published, so it often reaches further back than the floor).
//
// Runs on the preparing thread with the remote reader taken exclusively.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "branch/sync_prefix.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_history.h"
#include "values/domain.h"

namespace quorvel::rebase {

struct HeadLineage {
  // Oldest first, each the parent of the next; the last is the head revision.
  std::vector<values::Digest> revisions;
  // The first listed revision is the first of the history (nothing before it).
  bool reaches_genesis = false;
  std::unordered_map<values::Digest, std::size_t> positions;
  // How many of the last listed revisions are retained (the floor and newer).
  std::size_t retained_count = 0;

  bool lists(const values::Digest& revision) const { return positions.contains(revision); }
  // Whether `revision` is the floor of the head's chain or newer on it.
  bool retains(const values::Digest& revision) const {
    const auto found = positions.find(revision);
    return found != positions.end() && found->second + retained_count >= revisions.size();
  }
};

// The lineage of `history`'s head. The head's ancestry proof is read from the
// bucket; a proof that is missing, damaged or does not line up with the retained
// revisions only leaves the lineage at the retained revisions and the floor's
// parent. Bucket failures other than a missing object pass through.
base::Result<HeadLineage> read_head_lineage(exchange::RemoteReader& remote, const exchange::RetainedHistory& history);

enum class Descent : std::uint8_t { Descended = 1, NotDescended = 2, Undecided = 3 };

// Whether the head descends from `base`:
// - descended when the lineage lists the base;
// - not descended when the lineage reaches genesis without it, or when the base's
//   own revision is still in the bucket and its ancestry meets the lineage (the
//   head was set back to, or forked from, an ancestor of the base);
// - not descended when a revision on the base's chain is missing from the bucket
//   while one of the base's `known_ancestors` (what the branch itself published
//   or pulled) is retained on the head's chain: a collected revision lies below
//   the floor, and so do all its ancestors, so the base was never in this
//   history (the bucket was restored from a copy older than the base);
// - otherwise descended: the base's revision was collected, which happens only to
//   revisions older than the floor of the head's ancestry. A bucket restored as a
//   whole to a state older than every known ancestor of the base cannot be told
//   apart from this;
// - undecided when the base's ancestry is still readable further back than a
//   walk goes.
base::Result<Descent> head_descent_from(exchange::RemoteReader& remote, const HeadLineage& lineage,
                                        const values::Digest& base,
                                        const std::vector<values::Digest>& known_ancestors);

enum class FrozenVerdict : std::uint8_t { Published = 1, Unpublished = 2, Unknowable = 3 };

// Whether a publication of the frozen prefix, which may have moved the head, is in
// the head's ancestry (the head descends from the prefix's base): published when the
// lineage lists its revision; unpublished when the lineage lists its base (a
// publication would be the base's child there) or reaches genesis for a prefix
// without base; otherwise unknowable.
FrozenVerdict frozen_publication_verdict(const HeadLineage& lineage, const branch::FrozenPublication& frozen);

// The refusals of a branch that must not follow the head, with the base revision
// and the head seen (integrity_error), and of a branch whose descent or frozen
// publication cannot be told (history_retired), naming the way out.
std::unexpected<base::RuntimeError> missing_head_error(const values::Digest& base);
std::unexpected<base::RuntimeError> not_descended_error(const values::Digest& base, const values::Digest& head);
std::unexpected<base::RuntimeError> undecided_descent_error(const values::Digest& base, const values::Digest& head);
std::unexpected<base::RuntimeError> unknowable_publication_error();

}  // namespace quorvel::rebase

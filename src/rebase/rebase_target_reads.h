// Reads of a rebase target: the head revision that a preparation found when it
// resolved the retained history, read afterwards (its snapshot by the preparation,
// its pieces by the staging).
//
// Between that resolution and these reads another writer may publish, and a
// collection may then delete the target's objects, rightly, since the target has
// left retention. That is the remote moving on, not damage and not a retired
// revision of the caller's choosing: the preparation is retried onto the new head.
// The exchange's retained reads already classify an absent object against the
// retained history read again from the cells: a revision still retained lacks an
// object it must hold (integrity_error), a revision no longer retained is refused
// with history_retired. For the target the second answer becomes sync_deferred
// "rebase target left retained history while it was read: <digest>", the retry kind
// that a head snapshot reports when the head moves under it, so automatic sync backs
// off and tries again and no application is told its data is missing or retired.
//
// Runs on the preparing thread, which holds the session runtime on loan.
#pragma once

#include <utility>

#include "base/result.h"
#include "exchange/remote_reader.h"
#include "values/domain.h"

namespace quorvel::rebase {

// The retry error of a target that left retained history while it was read.
base::RuntimeError target_left_retention_error(const values::Digest& target);

// `read`, a retained read of `target`, with its history_retired refusal (the target
// no longer retained) turned into the retry it is; everything else unchanged.
template <class T>
base::Result<T> classify_target_read(base::Result<T> read, const values::Digest& target) {
  if (read || read.error().kind != base::ErrorKind::HistoryRetired) return read;
  return std::unexpected(target_left_retention_error(target));
}

// The target's snapshot (its revision record and page list), an absent object
// classified as above. Passes the sync point "rebase_target:before-snapshot" first.
base::Result<exchange::RevisionSnapshotRef> read_rebase_target(exchange::RemoteReader& remote,
                                                                const values::Digest& target);

}  // namespace quorvel::rebase

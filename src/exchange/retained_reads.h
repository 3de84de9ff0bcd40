// The two questions every consumer of remote history starts from: what the remote's
// current revision is and what it contains (the head snapshot), and what a given
// retained revision contains. When an object turns out to be absent, these reads
// decide whether that is damage (the revision is still retained, so its objects must
// exist) or an expired revision (it left the retained history and may have been
// collected).
//
// All operations run on the caller's thread with the reader taken exclusively,
// except the batch reads, which return when their workers are done. Nothing here
// keeps state of its own: snapshots land in the reader's recent list, retained checks
// in the shared history cache.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "exchange/remote_reader.h"
#include "values/bucket_records.h"
#include "values/bucket_keys.h"
#include "values/domain.h"

namespace quorvel::exchange {

// The remote head as one consistent value; its state is always open.
struct HeadSnapshot {
  base::Bytes head_bytes;
  values::Head head;
  RevisionSnapshotRef snapshot;  // of head.revision
};

// The page view of one retained revision.
struct RetainedRevisionSnapshot {
  values::Digest revision;                   // the revision asked for
  values::PinnedPieceList piece_digests;     // shared with the revision snapshot
  std::vector<std::uint64_t> hot_pieces;     // a copy of the revision's hot pieces
};

// The head's snapshot, or nothing when the bucket has no head. Failures beyond the
// readers' own: a head in a cleaning tenure goes to meet_cleaning_head, which
// refuses it with sync_deferred "remote head is in a cleaning tenure; ..." (before
// any object is read) while it is younger than the takeover time and otherwise takes
// it over, after which the head is read again; when an object of the head revision is missing, integrity_error
// "remote head snapshot metadata is missing" if the head still holds the same bytes,
// sync_deferred "remote head changed while its snapshot was resolved" if it moved or
// vanished.
base::Result<std::optional<HeadSnapshot>> resolve_remote_head_snapshot(RemoteReader& reader);

// The retained history's entry for the revision, resolving the history from the cells
// (a cache hit reads only the cells); history_retired "revision is outside retained
// history: <digest>" when there is no head or no entry.
base::Result<RetainedRevisionRef> check_revision_retained(RemoteReader& reader,
                                                          const values::Digest& revision);

// The revision's snapshot. Only a missing object runs the retained check: a retained
// revision then fails with integrity_error "retained revision snapshot metadata is
// missing", an expired one with the check's error. A revision outside the retained
// history whose objects still exist resolves.
base::Result<RevisionSnapshotRef> resolve_retained_revision(RemoteReader& reader,
                                                            const values::Digest& revision);

// check_revision_retained first, then resolve_retained_revision: only a retained
// revision resolves.
base::Result<RevisionSnapshotRef> resolve_retained_revision_strict(RemoteReader& reader,
                                                                   const values::Digest& revision);

// resolve_retained_revision as a page view.
base::Result<RetainedRevisionSnapshot> read_retained_revision_snapshot(
    RemoteReader& reader, const values::Digest& revision);

}  // namespace quorvel::exchange

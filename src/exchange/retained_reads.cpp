// Head snapshots and retained revision reads; see retained_reads.h.
#include "exchange/retained_reads.h"

#include <string>
#include <utility>

#include "exchange/cleaning_tenure.h"
#include "exchange/history_resolution.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

// Tells an absent object, which the functions below interpret further, from other failures, which
// they pass on unchanged.
bool is_missing(const base::RuntimeError& error) {
  return error.kind == base::ErrorKind::Missing;
}

}  // namespace

// Reads the head, then resolves the snapshot of the revision it names. The two steps are not
// atomic, so when an object is absent the head is read once more to tell damage from a concurrent
// change. A bucket without a head is a success with no snapshot.
base::Result<std::optional<HeadSnapshot>> resolve_remote_head_snapshot(RemoteReader& reader) {
  base::Result<base::Bytes> head_bytes;
  std::optional<values::Head> decoded;
  // A cleaning head is refused while its tenure is young; an old one is taken over
  // and the head read again, once.
  for (int round = 0;; ++round) {
    // The bytes are overwritten in each round, so the comparison further down uses the head that
    // was finally accepted.
    head_bytes = reader.bucket().head_get();
    if (!head_bytes) {
      if (is_missing(head_bytes.error())) return std::optional<HeadSnapshot>();
      return base::fail(std::move(head_bytes).error());
    }
    QV_ASSIGN_OR_RETURN(decoded, values::wire_to_runtime(values::decode_head(*head_bytes)));
    if (decoded->state != values::HeadState::Cleaning) break;
    // If the head is cleaning in round 0, meet_cleaning_head runs and, on success, the head is
    // read again. If it is still cleaning in round 1, the call gives up with a deferral, so the
    // loop reads the head at most twice.
    if (round > 0) {
      return base::fail(base::ErrorKind::SyncDeferred,
                        cleaning_tenure_message(cleaning_tenure_settings().takeover_nanos));
    }
    QV_TRY(meet_cleaning_head(reader.bucket_handle(), *head_bytes, *decoded));
  }
  values::Head head = std::move(*decoded);
  base::Result<RevisionSnapshotRef> snapshot = resolve_revision_snapshot(reader, head.revision);
  if (snapshot) {
    return std::optional<HeadSnapshot>(
        HeadSnapshot{std::move(*head_bytes), std::move(head), std::move(*snapshot)});
  }
  // Only an absent object is ambiguous; other failures are returned without a second head read.
  if (!is_missing(snapshot.error())) return base::fail(std::move(snapshot).error());

  // An object of the head revision is absent: damage if the head still names it,
  // a race with the head's writer if the head moved meanwhile.
  base::Result<base::Bytes> again = reader.bucket().head_get();
  if (again && *again == *head_bytes) {
    return base::fail(base::ErrorKind::Integrity, "remote head snapshot metadata is missing");
  }
  // A head that changed or disappeared means the caller can try again later. Any other failure of
  // this second read says nothing about the head and is returned as itself.
  if (again || is_missing(again.error())) {
    return base::fail(base::ErrorKind::SyncDeferred,
                      "remote head changed while its snapshot was resolved");
  }
  return base::fail(std::move(again).error());
}

// An absent history and a digest not found in it give the same history_retired answer, with the
// digest in the message.
base::Result<RetainedRevisionRef> check_revision_retained(RemoteReader& reader,
                                                          const values::Digest& revision) {
  QV_ASSIGN_OR_RETURN(ResolvedHistory resolved, resolve_retained_history(reader));
  if (resolved.history) {
    for (const RetainedRevisionRef& entry : resolved.history->revisions()) {
      if (entry->digest == revision) return entry;
    }
  }
  return base::fail(base::ErrorKind::HistoryRetired,
                    "revision is outside retained history: " + revision.str());
}

// The snapshot is tried first, and the history is resolved only when an object is absent. That
// check then separates a revision outside the history, answered with history_retired, from a
// retained one with absent objects, answered with an integrity error.
base::Result<RevisionSnapshotRef> resolve_retained_revision(RemoteReader& reader,
                                                            const values::Digest& revision) {
  base::Result<RevisionSnapshotRef> snapshot = resolve_revision_snapshot(reader, revision);
  if (snapshot || !is_missing(snapshot.error())) return snapshot;
  QV_TRY(check_revision_retained(reader, revision));
  return base::fail(base::ErrorKind::Integrity, "retained revision snapshot metadata is missing");
}

// Checking membership first refuses a revision outside the history even when its objects can still
// be read; resolve_retained_revision alone would return its snapshot.
base::Result<RevisionSnapshotRef> resolve_retained_revision_strict(RemoteReader& reader,
                                                                   const values::Digest& revision) {
  QV_TRY(check_revision_retained(reader, revision));
  return resolve_retained_revision(reader, revision);
}

// This goes through the non-strict read, so success does not prove that the revision is still in
// the retained history.
base::Result<RetainedRevisionSnapshot> read_retained_revision_snapshot(
    RemoteReader& reader, const values::Digest& revision) {
  QV_ASSIGN_OR_RETURN(RevisionSnapshotRef snapshot, resolve_retained_revision(reader, revision));
  return RetainedRevisionSnapshot{revision, snapshot->piece_digests,
                                  snapshot->revision->revision.hot_pieces()};
}

}  // namespace quorvel::exchange

// Reads of a rebase target; see rebase_target_reads.h.
#include "rebase/rebase_target_reads.h"

#include <string>

#include "base/sync_point.h"
#include "exchange/retained_reads.h"

namespace quorvel::rebase {

// Puts the target's digest in the message, so a deferred preparation shows which revision was
// lost.
base::RuntimeError target_left_retention_error(const values::Digest& target) {
  return base::make_error(base::ErrorKind::SyncDeferred,
                          "rebase target left retained history while it was read: " + target.str());
}

base::Result<exchange::RevisionSnapshotRef> read_rebase_target(exchange::RemoteReader& remote,
                                                                const values::Digest& target) {
  // Sits ahead of the read, so a change to the remote made at this point falls between the choice
  // of the target and its snapshot.
  QV_SYNC_POINT("rebase_target:before-snapshot");
  return classify_target_read(exchange::resolve_retained_revision(remote, target), target);
}

}  // namespace quorvel::rebase

// The Snapshot's query, status and close.
#include "sdk/snapshot_ops.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/sync_point.h"
#include "sdk/directory_claim.h"
#include "sdk/error_mapping.h"
#include "sdk/open_database.h"
#include "sdk/session_calls.h"

namespace quorvel::sdk {

namespace {

// The resident piece bytes each Snapshot read at its close, for the status of a
// closed Snapshot. Written under the Snapshot's operation lock before it is marked
// closed and read only once it is closed, so an address that a later Snapshot
// reuses is overwritten by that Snapshot's own close before anyone reads it.
class ClosedSnapshotBytes {
 public:
  void keep(const Snapshot* snapshot, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_[snapshot] = bytes;
  }
  std::uint64_t read(const Snapshot* snapshot) const {
    std::lock_guard lock(mutex_);
    const auto found = bytes_.find(snapshot);
    return found == bytes_.end() ? 0 : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<const Snapshot*, std::uint64_t> bytes_;  // guarded by mutex_
};

ClosedSnapshotBytes& closed_snapshot_bytes() {
  static ClosedSnapshotBytes* bytes = new ClosedSnapshotBytes();  // never destroyed: used until exit
  return *bytes;
}

}  // namespace

SdkResult<SdkRows> snapshot_query(Snapshot& snapshot, std::string_view sql, SdkBindings bindings, QueryEngine engine) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock_operation(snapshot.frame()));
  const std::shared_ptr<SessionStatementTarget> target = snapshot.target();
  if (snapshot.closed() || !target) return std::unexpected(snapshot_closed_error());
  // No released transaction to settle and no pending busy timeout: a Snapshot has no
  // transactions, and its open set the timeout.
  QueryRequest request{.bindings = std::move(bindings),
                       .maximum_rows = snapshot.maximum_rows(),
                       .engine = engine,
                       .analytical_engine = snapshot.analytical_engine()};
  return query_core(*target, target->session(), sql, request);
}

SdkResult<SnapshotStatus> snapshot_status(const Snapshot& snapshot) {
  const std::shared_ptr<SessionHolder> session = snapshot.session();
  if (snapshot.closed() || !session) {
    return SnapshotStatus{.revision = snapshot.revision(),
                          .resident_piece_bytes = closed_snapshot_bytes().read(&snapshot),
                          .closed = true};
  }
  RuntimeCallResult<DatabaseRuntimeStatus> status = read_database_status(*session);
  if (!status) return std::unexpected(map_runtime_error(std::move(status).error()));
  return SnapshotStatus{.revision = snapshot.revision(),
                        .resident_piece_bytes = status->branch.resident_piece_bytes,
                        .closed = false};
}

SdkResult<void> snapshot_close(Snapshot& snapshot) {
  const base::PoisonGuard guard = lock_operation_for_close(snapshot.frame());
  std::shared_ptr<SessionHolder> session = snapshot.session();
  if (snapshot.closed() || !session) return {};
  if (SdkResult<SnapshotStatus> status = snapshot_status(snapshot); status) {
    closed_snapshot_bytes().keep(&snapshot, status->resident_piece_bytes);
  }
  // The Snapshot's files are removed before the claim on its directory is given up,
  // so that no open of the same path gets in between the session letting go of the
  // directory and the removal. A claim that another open or close keeps beyond the
  // bounded wait fails the close (the Snapshot stays open); one that cannot be taken
  // for another reason (the directory is gone) leaves the clean-up out.
  const std::optional<SnapshotDirectoryGuard>& directory = snapshot.directory();
  std::optional<DirectoryClaim> claim;
  if (directory) {
    SdkResult<std::optional<DirectoryClaim>> taken = DirectoryClaim::take(directory->path);
    if (!taken && taken.error().code == error_code::kTemporarilyUnavailable) return std::unexpected(taken.error());
    if (taken && *taken) claim = std::move(**taken);
  }
  RuntimeCallResult<void> closed = close_runtime_session(*session);
  // A session that was released is gone whatever its close reported (an owner that a
  // panic ended is joined and its panic reported): the Snapshot is closed then, its
  // files are let go as after a clean close, and the close reports the failure. A
  // session still open keeps the Snapshot open.
  if (!closed && session->session() != 0) return std::unexpected(map_runtime_error(std::move(closed).error()));
  QV_SYNC_POINT("snapshot_close:session-closed");
  session.reset();
  snapshot.finish_close();
  if (claim && claim->device() == directory->device && claim->inode() == directory->inode) {
    // Every library name: in a Snapshot's directory they are all this Snapshot's
    // (its open cleared what a dead one left). The directory itself only when the
    // open made it and nothing else is in it.
    claim->remove_library_files();
    if (directory->created) (void)claim->remove_directory_if_empty();
  }
  if (!closed) return std::unexpected(map_runtime_error(std::move(closed).error()));
  return {};
}

}  // namespace quorvel::sdk

// The operations of a Snapshot, a read-only view of one retained revision opened by
// open_snapshot (open_database.h): query (SQLite or DuckDB, under the shared query
// rules), status and close. Close gives back the runtime session, the borrow on the
// Remote and the Snapshot's files in its local directory (with the directory itself
// when the open created it and nothing else is in it).
//
// Threads: query and close take the Snapshot's operation lock, so a close waits for
// a running query and a query after close fails with snapshot_closed. Status takes
// no lock of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "sdk/decode_rows.h"
#include "sdk/query_execute.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"
#include "sdk/sdk_rows.h"

namespace quorvel::sdk {

struct SnapshotStatus {
  Revision revision{};
  std::uint64_t resident_piece_bytes = 0;  // bytes of pieces resident in local storage
  bool closed = false;
  bool operator==(const SnapshotStatus&) const = default;
};

// Runs read-only SQL at the Snapshot's revision. snapshot_closed "snapshot is
// closed" once closed; otherwise the query rules (writing SQL fails with
// write_in_query) and the runtime's failures, mapped.
SdkResult<SdkRows> snapshot_query(Snapshot& snapshot, std::string_view sql, SdkBindings bindings, QueryEngine engine);

// A closed Snapshot answers with the resident piece bytes read at its close,
// without the runtime.
SdkResult<SnapshotStatus> snapshot_status(const Snapshot& snapshot);

// Closes the runtime session (a failure leaves the Snapshot open, with its
// directory and its borrow), gives back the borrow on the Remote and, if the path
// still names the Snapshot's directory, removes the library's files there and then
// the directory when the open created it and it is left empty; other names stay. The
// directory's claim is held from before the session lets go until the files are
// gone, so no open of the same path gets in between; when another process keeps the
// claim beyond the bounded wait, the close fails with temporarily_unavailable
// (category Retry) and the Snapshot stays open. A session that closed and was
// released but reported a failure (an owner that a panic ended) still closes the
// Snapshot as above, and the close reports that failure once. Closing twice succeeds.
SdkResult<void> snapshot_close(Snapshot& snapshot);

}  // namespace quorvel::sdk

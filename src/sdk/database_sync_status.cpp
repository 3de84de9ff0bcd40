// A kept driver resume failure shown in a Database's status.
#include "sdk/database_sync_status.h"

#include "sdk/database_sync_frame.h"

namespace quorvel::sdk {

void show_driver_resume_failure(const Database& database, DatabaseStatus& status) {
  if (status.closed || !driver_resume_failure(database)) return;
  status.sync_state = auto_sync_state_name(AutoSyncState::Failed);
}

}  // namespace quorvel::sdk

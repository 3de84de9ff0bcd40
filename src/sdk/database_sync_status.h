// How a Database's status shows a kept driver resume failure (database_sync_frame.h):
// while the automatic-sync driver of an open Database could not be resumed after a
// manual synchronisation or conflict resolution, automatic synchronisation is not
// running whatever the runtime's own state says, so the status reports the state
// "failed" until a retry resumes or replaces the driver.
//
// Threads: any; reads the table of kept failures and the driver slot, each under
// its own mutex.
#pragma once

#include "sdk/database_ops.h"
#include "sdk/sdk_objects.h"

namespace quorvel::sdk {

// Sets the status's sync state to "failed" when a resume failure is kept for the
// open Database's installed driver; leaves it alone otherwise (closed Databases
// included).
void show_driver_resume_failure(const Database& database, DatabaseStatus& status);

}  // namespace quorvel::sdk

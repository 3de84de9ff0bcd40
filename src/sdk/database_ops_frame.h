// The frame of a Database operation on its session's default connection: the
// operation lock held for the whole operation, the closed check, then the
// rollback of what a released Transaction left open and the pending busy timeout.
// Shared by the Database operations and by the synchronisation operations that
// run statements' rules on the same connection.
//
// Threads: any; the returned guard holds the Database's operation lock until it
// is destroyed.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"

namespace quorvel::sdk {

// A Database operation in progress: the held operation lock and the default
// connection's statement target (which keeps the session alive).
struct DatabaseOperation {
  base::PoisonGuard guard;
  std::shared_ptr<SessionStatementTarget> target;
};

// Takes the operation lock ("quorvel operation lock is poisoned"), refuses a
// closed Database (database_closed "database is closed"), then runs
// rollback_abandoned_transaction and apply_pending_busy_timeout on the default
// connection. Any failure releases the lock before it is returned.
SdkResult<DatabaseOperation> acquire_database_target(Database& database);

}  // namespace quorvel::sdk

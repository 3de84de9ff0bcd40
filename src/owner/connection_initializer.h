// The connection initializer of an attachment: an application callback that
// prepares every new SQLite connection of the attachment (installing application
// hooks, running setting statements) before any statement of the connection's user
// runs. It works on the connection through a ConnectionOpener, whose statements are
// captured and recorded like any other statement of the connection, while the
// authorizer refuses writes to the main database.
//
// Also here: `attachment_rollback_open_transaction`, the shared step that abandons
// whatever transaction the connection or its capture still holds (used by the
// initializer check, settle, close and replay).
//
// Threads: the attachment's owner thread only. A ConnectionOpener refers to the
// attachment's connection and capture and owns nothing.
#pragma once

#include <string_view>

#include "base/result.h"
#include "owner/attachment.h"
#include "sqlite/sqlite_authorizer.h"
#include "sqlite/sqlite_hooks.h"

namespace quorvel::owner {

class ConnectionOpener {
 public:
  ConnectionOpener(sqlite::SqliteConnection& connection, AttachmentCapture& capture)
      : connection_(connection), capture_(capture) {}

  // Runs one statement: plainly without a capture, through the capture otherwise.
  base::Result<values::SqlRows> execute(std::string_view sql, const values::SqlBindings& bindings);
  base::Result<> set_authorizer(sqlite::ApplicationAuthorizer authorizer);
  base::Result<> set_commit_hook(sqlite::ApplicationCommitHook hook);
  base::Result<> set_rollback_hook(sqlite::ApplicationRollbackHook hook);

 private:
  sqlite::SqliteConnection& connection_;
  AttachmentCapture& capture_;
};

// Runs the attachment's connection initializer once on its current connection and
// checks that it left SQLite in autocommit mode with no active bracket ("connection
// initializer must leave SQLite in autocommit mode"); a dirty connection is rolled
// back first. The callback's own error wins. The callback is put back afterwards on
// every path. Without an initializer: success without touching SQLite.
base::Result<> run_connection_initializer(CapturedAttachment& attachment);

// Rolls back an open SQLite transaction, or ends an active capture bracket with the
// rollback verdict; success when neither is open.
base::Result<> attachment_rollback_open_transaction(sqlite::SqliteConnection& connection,
                                                    AttachmentCapture& capture);

// A contract_violation carrying `message` and no detail.
base::RuntimeError connection_contract_violation(std::string_view message);

}  // namespace quorvel::owner

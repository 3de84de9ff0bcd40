// Small helpers shared by the attachment's source files: reaching the registered
// VFS context of the attachment's capture and running one statement through it.
// Owner thread only.
#pragma once

#include <string_view>

#include "base/result.h"
#include "capture/capture_vfs.h"
#include "owner/attachment.h"

namespace quorvel::owner::detail {

// The registered VFS context of a rollback or WAL capture; null without a capture.
capture::CaptureVfsContext* capture_context(AttachmentCapture& capture);
// The capture as the bracket interface; null without a capture.
capture::CaptureBracket* capture_bracket(AttachmentCapture& capture);
// Whether the capture is closed (false without a capture).
bool capture_closed(AttachmentCapture& capture);

// One statement: plain execution without a capture, the profile's captured execution
// with one. With `rows`, the rows go there and the returned result is empty.
base::Result<values::SqlRows> execute_on(sqlite::SqliteConnection& connection, AttachmentCapture& capture,
                                         std::string_view sql, const values::SqlBindings& bindings,
                                         sqlite::RowSink* rows = nullptr);

// The branch access through which the attachment reaches its local branch: the
// held branch (direct), the database owner's slot (owner-held), or the capture's own
// access (rollback, WAL). Null when an owner-held capture has no owner slot.
branch::BranchAccess* branch_route(AttachmentCapture& capture);

// SQLite's transaction state and the capture's bracket: both idle.
base::Result<bool> connection_dirty(sqlite::SqliteConnection& connection, AttachmentCapture& capture);

}  // namespace quorvel::owner::detail

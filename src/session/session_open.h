// Session open in its local forms: the options (and attachment options) are
// checked, the local storage is chosen (the filesystem container under the root, or
// a host's LocalAdapterV1 taken over from the caller), a database owner is started
// and constructed, and only then is the session runtime registered under a new
// session handle.
//
// Ownership of a host adapter: before its take-over the caller owns it and a
// failed open leaves the record untouched; from the take-over on the session owns
// it, the caller's record reads {64, 1, zeros}, and the destroy callback runs
// exactly once when the local storage is released (at session close, or at once
// when the open fails later).
//
// Threads: any thread; the open blocks its caller until the database owner has
// reported its construction. No session lock exists before registration.
#pragma once

#include <cstdint>
#include <memory>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "session/session_runtime.h"

namespace quorvel::session {

// One local open. `attachment` is read only when `configured`; `local_adapter`
// only when `host_adapter`. The export has checked the pointers for null already.
struct LocalOpenRequest {
  const OpenOptionsV1* options = nullptr;
  const AttachmentOptionsV1* attachment = nullptr;
  bool configured = false;
  LocalAdapterV1* local_adapter = nullptr;
  bool host_adapter = false;
};

// The open up to and including registration; returns the new session handle.
base::Result<std::uint64_t> open_local_session(const LocalOpenRequest& request);

// register_session: moves the runtime into a new SessionEngine (automatic sync
// Unbound: no exchange) and registers it. On failure the runtime is dropped, which
// closes it.
base::Result<std::uint64_t> register_session(std::shared_ptr<SessionRuntime> runtime);

}  // namespace quorvel::session

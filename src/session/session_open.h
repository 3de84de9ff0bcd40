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
#include "branch/local_branch.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/open_records.h"
#include "runtime_abi/registered_exchange.h"
#include "session/session_runtime.h"
#include "storage/local_storage.h"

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

// register_session: moves the runtime and the exchange attachment of a sparse
// session into a new SessionEngine and registers it. Automatic sync starts Scheduled
// for a session bound to an exchange that pins no revision, Unbound otherwise. On
// failure the runtime is dropped, which closes it, and the attachment is given back.
base::Result<std::uint64_t> register_session(std::shared_ptr<SessionRuntime> runtime,
                                             std::optional<runtime_abi::ExchangeAttachment> exchange = std::nullopt);

// The branch settings of an open configuration.
branch::BranchOpenOptions branch_settings(const runtime_abi::OpenConfiguration& configuration);

// Takes a validated host adapter over: copies the caller's record and resets it to
// its header {64, 1, zeros}; from here on the session alone calls the adapter.
std::unique_ptr<storage::LocalStorageAdapter> take_over_adapter(LocalAdapterV1& record);

// Where an open keeps its local branch: the validated host adapter, taken over, when
// `host_adapter` is not null; otherwise the configuration's directory.
owner::LocalStorageSpec local_storage_spec(const runtime_abi::OpenConfiguration& configuration,
                                           LocalAdapterV1* host_adapter);

}  // namespace quorvel::session

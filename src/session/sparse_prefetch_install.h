// The sparse installation with prefetching of a sparse session's connections: what
// the owner layer's prefetch runtime binding calls (it sits below the prefetch
// layer and receives this as a function). It converts the session's checked prefetch
// options into the prefetch runtime's settings, builds a remote reader of its own
// from the session's remote-reader template, and starts the prefetch coordinator
// whose installer posts background batches to the connection owner (install hook)
// and whose demand path queues the owner's drain job (drain hook). The capture then
// reads through the coordinator's SparseRemote and reaches the coordinator through
// a CapturePrefetchRuntime.
//
// Threads: the function runs on the connection owner's thread while the attachment
// materializes; the template is shared and never changed.
#pragma once

#include <memory>

#include "base/result.h"
#include "owner/prefetch_binding.h"
#include "session/remote_reader_template.h"

namespace quorvel::session {

// The installation, over `remote_template`. Errors: the settings' checks, the
// coordinator's start and bind, "prefetch demand buffer must hold at least one page".
// On failure everything given and built is released.
base::Result<owner::SparseState> install_sparse_prefetch(const RemoteReaderTemplate& remote_template,
                                                         owner::SparseInstallRequest request);

// install_sparse_prefetch as the owner layer's injected function; holds the template.
owner::SparseInstallPrefetch sparse_install_prefetch_function(std::shared_ptr<RemoteReaderTemplate> remote_template);

}  // namespace quorvel::session

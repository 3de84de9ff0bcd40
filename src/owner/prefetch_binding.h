// The prefetch runtime binding of one attachment: when a sparse session was opened
// with prefetch options, the attachment's sparse remote reader gets a prefetch
// runtime whose workers fetch pages ahead of demand and hand them back to the
// attachment's owner for installation. `bind_prefetch_runtime` draws the runtime's
// identity from a process-wide counter, wraps the attachment's owner handle in a
// `PrefetchOwnerHost` and hands everything to the sparse installation.
//
// The reader and the runtime are the capture layer's interfaces and the read context
// is the branch's. This layer sits below the prefetch layer: it carries the
// session's checked prefetch options record as it is, and the sparse installation,
// a function the session provides, converts it into the prefetch runtime's settings.
//
// Threads: `bind_prefetch_runtime` runs on the attachment's owner thread; the
// identity counter is shared by every thread of the process and advanced only by
// compare-and-swap. The two owner interfaces are used later from the prefetch
// workers (the poster) and from the owner thread (the submitter); the holder they
// share is reference-counted across those threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "branch/branch_access.h"
#include "capture/sparse_binding.h"
#include "owner/owner_core.h"
#include "quorvel/runtime_abi.h"

namespace quorvel::owner {

// The session's prefetch options: the PrefetchOptionsV1 record the session checked
// when it opened (validate_prefetch_options accepted it).
struct PrefetchOptions {
  PrefetchOptionsV1 record{};

  // Background prefetch is on (flag bit 1).
  bool background() const { return (record.flags & 2u) != 0; }
};

// The branch read context of a sparse reader (sparse_remote_read_context).
using branch::SparseReadContext;

using capture::SparseRemoteReader;
// A capture's sparse remote context: the reader and, with prefetching, its runtime.
// Without a runtime it is the plain sparse state.
using SparseState = capture::SparseBinding;

// A shared holder of the attachment owner's handle. The prefetch runtime receives
// it twice, as the cross-thread poster and as the owner-thread submitter; the
// owner handle is released with the holder's last share.
class PrefetchOwnerHost {
 public:
  explicit PrefetchOwnerHost(std::shared_ptr<OwnerShared> owner) : owner_(std::move(owner)) {}

  // Posts a maintenance job to the owner from another thread: "recursive
  // local-owner entry is refused" on the owner thread, "local owner is closed".
  base::Result<> post_maintenance(OwnerJob job) const;
  // Submits a maintenance job from the owner thread itself: "internal maintenance
  // submission requires the local owner" elsewhere, "local owner is closed".
  base::Result<> submit_maintenance(OwnerJob job) const;

  const std::shared_ptr<OwnerShared>& owner() const { return owner_; }

 private:
  std::shared_ptr<OwnerShared> owner_;
};

// The cross-thread poster and the owner-thread submitter: two interface objects
// over one holder.
class PrefetchMaintenancePoster {
 public:
  explicit PrefetchMaintenancePoster(std::shared_ptr<PrefetchOwnerHost> host) : host_(std::move(host)) {}
  base::Result<> post(OwnerJob job) const { return host_->post_maintenance(std::move(job)); }
  const std::shared_ptr<PrefetchOwnerHost>& host() const { return host_; }

 private:
  std::shared_ptr<PrefetchOwnerHost> host_;
};

class PrefetchMaintenanceSubmitter {
 public:
  explicit PrefetchMaintenanceSubmitter(std::shared_ptr<PrefetchOwnerHost> host) : host_(std::move(host)) {}
  base::Result<> submit(OwnerJob job) const { return host_->submit_maintenance(std::move(job)); }
  const std::shared_ptr<PrefetchOwnerHost>& host() const { return host_; }

 private:
  std::shared_ptr<PrefetchOwnerHost> host_;
};

// What the sparse installation receives. On failure it releases all of it.
struct SparseInstallRequest {
  std::shared_ptr<SparseRemoteReader> reader;
  SparseReadContext read_context;
  PrefetchOptions options;
  std::uint64_t identity = 0;  // nonzero
  PrefetchMaintenancePoster poster;
  PrefetchMaintenanceSubmitter submitter;
  bool replay = false;
};

// Starts the prefetch runtime and answers the prefetch-enabled sparse state.
using SparseInstallPrefetch = std::function<base::Result<SparseState>(SparseInstallRequest)>;

// The process-wide prefetch runtime identity counter: 0 at load, never reset; an
// identity is the counter's value after its increment. Exposed for tests.
std::atomic<std::uint64_t>& prefetch_runtime_identity_counter();

// Draws the next identity by compare-and-swap; internal_failure "prefetch runtime
// identity space is exhausted" when the counter holds 2^64 - 1.
base::Result<std::uint64_t> draw_prefetch_runtime_identity();

// Without prefetch options: the plain sparse state of the reader (no identity is
// drawn). With them: a new PrefetchOwnerHost over a second handle on `owner`, a
// fresh identity and `install` with everything, whose result is the result. The
// replay flag is passed on unchanged. On exhaustion everything given is released,
// the owner handle taken here included.
base::Result<SparseState> bind_prefetch_runtime(std::shared_ptr<SparseRemoteReader> reader,
                                                SparseReadContext read_context,
                                                std::optional<PrefetchOptions> options,
                                                const std::shared_ptr<OwnerShared>& owner, bool replay,
                                                const SparseInstallPrefetch& install);

}  // namespace quorvel::owner

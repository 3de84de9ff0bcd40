/*
 * Decides whether a sparse reader stays plain or gets a prefetch runtime, and builds the request
 * that starts one. The poster and the submitter in that request share one holder of the owner
 * handle, so their later jobs come back through its two methods here. Identities come from one
 * process-wide counter, so two bindings never receive the same number.
 */
#include "owner/prefetch_binding.h"

#include <limits>
#include <utility>

namespace quorvel::owner {

base::Result<> PrefetchOwnerHost::post_maintenance(OwnerJob job) const {
  return owner_push(*owner_, Lane::kMaintenance, std::move(job));
}

base::Result<> PrefetchOwnerHost::submit_maintenance(OwnerJob job) const {
  return owner_submit_maintenance(*owner_, std::move(job));
}

std::atomic<std::uint64_t>& prefetch_runtime_identity_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

base::Result<std::uint64_t> draw_prefetch_runtime_identity() {
  auto& counter = prefetch_runtime_identity_counter();
  // This load is only a first guess. A failed exchange below writes the counter's present value
  // into current, so the limit is checked again on each pass.
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (true) {
    if (current == std::numeric_limits<std::uint64_t>::max())
      return base::fail(base::ErrorKind::InternalFailure, "prefetch runtime identity space is exhausted");
    // From 0 the first caller stores and returns 1; a thread that loses that race sees current
    // become 1 and returns 2.
    if (counter.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                      std::memory_order_relaxed))
      return current + 1;
  }
}

base::Result<SparseState> bind_prefetch_runtime(std::shared_ptr<SparseRemoteReader> reader,
                                                SparseReadContext read_context,
                                                std::optional<PrefetchOptions> options,
                                                const std::shared_ptr<OwnerShared>& owner, bool replay,
                                                const SparseInstallPrefetch& install) {
  if (!options) {
    (void)read_context;
    SparseState plain;
    plain.reader = std::move(reader);
    return plain;
  }
  // The runtime's workers reach the attachment only through its owner.
  if (!owner) return base::fail(base::ErrorKind::InternalFailure, "prefetch runtime requires a local owner");
  auto host = std::make_shared<PrefetchOwnerHost>(owner);
  // On exhaustion the reader, the context, the options and the holder (with its
  // owner handle) are released as this function returns.
  QV_ASSIGN_OR_RETURN(std::uint64_t identity, draw_prefetch_runtime_identity());
  // This check follows the draw, so a missing installer still uses up an identity.
  if (!install)
    return base::fail(base::ErrorKind::InternalFailure, "native prefetch runtime is not available");
  SparseInstallRequest request{std::move(reader), std::move(read_context), *options, identity,
                               PrefetchMaintenancePoster(host), PrefetchMaintenanceSubmitter(host), replay};
  // Leaves the request's poster and submitter with the only shares of the holder.
  host.reset();
  return install(std::move(request));
}

}  // namespace quorvel::owner

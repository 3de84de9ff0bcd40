/*
 * Builds one sparse prefetch installation from a session's reader template and an install request.
 * Settings and reader come first, then the two hooks that lead back to the connection owner, and
 * sparse_install_prefetch joins them. The resulting remote and prefetch runtime go back to the
 * caller in a SparseState.
 */
#include "session/sparse_prefetch_install.h"

#include <utility>

#include "owner/prefetch_install_jobs.h"
#include "prefetch/capture_prefetch_runtime.h"
#include "prefetch/prefetch_settings.h"
#include "prefetch/sparse_install_prefetch.h"

namespace quorvel::session {

base::Result<owner::SparseState> install_sparse_prefetch(const RemoteReaderTemplate& remote_template,
                                                         owner::SparseInstallRequest request) {
  // Options are checked before a reader is built or a coordinator started, so a bad record returns
  // with nothing to undo.
  QV_ASSIGN_OR_RETURN(prefetch::PrefetchSettings settings,
                      prefetch::prefetch_settings_from_options(&request.options.record));
  QV_ASSIGN_OR_RETURN(exchange::RemoteReader reader, remote_reader_from_template(remote_template));
  // Captures its own copy of the poster, because `request` ends with this call while the installer
  // is handed on.
  auto installer = std::make_shared<prefetch::OwnerPrefetchInstaller>(
      [poster = request.poster](branch::SharedPrefetchBatch batch, capture::PrefetchInstallCompletion completion) {
        return owner::prefetch_install_hook(poster, std::move(batch), std::move(completion));
      });
  prefetch::MaintenanceSubmitter drain = [submitter = request.submitter]() {
    return owner::prefetch_drain_hook(submitter);
  };
  QV_ASSIGN_OR_RETURN(prefetch::SparsePrefetchInstallation installation,
                      prefetch::sparse_install_prefetch(std::move(reader), std::move(settings), request.identity,
                                                        std::move(installer), std::move(drain), request.read_context,
                                                        request.replay));
  owner::SparseState state;
  state.reader = std::move(installation.remote);
  // The runtime takes over both the coordinator and its demand path; `installation` is left
  // moved-from.
  state.runtime = std::make_shared<prefetch::CapturePrefetchRuntime>(std::move(installation.coordinator),
                                                                      std::move(installation.demand_path));
  state.deferral = capture::PrefetchDeferral::idle;
  return state;
}

// The returned function shares ownership of the template and dereferences it unchecked, so the
// pointer must not be null. Each call builds a separate reader from it.
owner::SparseInstallPrefetch sparse_install_prefetch_function(std::shared_ptr<RemoteReaderTemplate> remote_template) {
  return [remote_template = std::move(remote_template)](owner::SparseInstallRequest request) {
    return install_sparse_prefetch(*remote_template, std::move(request));
  };
}

}  // namespace quorvel::session

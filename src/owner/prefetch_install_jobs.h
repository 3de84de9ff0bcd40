// Prefetch installation on a connection owner. A sparse session's prefetch runtime
// fetches pages of the pinned remote revision on worker threads; they become usable
// locally only once installed into the branch's piece cache, and that changes branch
// state, so it runs on the connection owner's thread like every other branch
// mutation. Two hooks reach the owner and queue one maintenance job each:
//
//   install hook: a worker hands over a fetched background batch and a completion;
//     the PrefetchInstallJob installs it under the runtime's current cache view and
//     calls the completion with the outcome.
//   drain hook: a demand read on the owner thread buffered a page; the
//     PrefetchDrainJob takes the buffered pages out as one verified batch,
//     installs them and reports the outcome back to the runtime.
//
// Both jobs run on the maintenance lane, so an installation never runs ahead of a
// caller's job, and nobody waits for them. A failed installation may have left part
// of a batch in the piece cache: it sets the attachment's prefetch-installation
// ambiguity flag for the rest of the owner state's life, and from then on
// statements, managed transactions, statement inspection, local-prefetch
// installation and manual checkpoints refuse with "ambiguous local prefetch
// installation requires close and reopen", installations answer that failure and
// drains discard their pages. Taking the pages out before anything was installed
// (a batch that fails verification) leaves the flag clear.
//
// Threads: the install hook runs on any thread but the owner's (a prefetch worker);
// the drain hook only on the owner thread; the jobs and the completion on the owner
// thread. The hooks queue jobs for a connection owner (its state is a
// ConnectionOwnerState).
#pragma once

#include "base/result.h"
#include "branch/branch_access.h"
#include "capture/sparse_binding.h"
#include "owner/attachment.h"
#include "owner/owner_core.h"
#include "owner/prefetch_binding.h"

namespace quorvel::owner {

// Queues a PrefetchInstallJob with the batch and the completion on the owner's
// maintenance lane and returns at once: contract_violation "recursive local-owner
// entry is refused" on the owner thread, storage_unavailable "local owner is closed"
// once the owner takes no jobs. A refused job is dropped with its completion, which
// is then never called.
base::Result<> prefetch_install_hook(const PrefetchMaintenancePoster& poster, branch::SharedPrefetchBatch batch,
                                     capture::PrefetchInstallCompletion completion);

// Queues a PrefetchDrainJob from the owner thread: contract_violation "internal
// maintenance submission requires the local owner" elsewhere, storage_unavailable
// "local owner is closed".
base::Result<> prefetch_drain_hook(const PrefetchMaintenanceSubmitter& submitter);

// The install job's body: the ambiguity failure while the flag is set; an empty
// installation (none) without a capture, a prefetch runtime or a cache view;
// otherwise the batch installed under the cache view's binding. A failure sets the
// flag. The completion is called with the outcome in every case.
void run_prefetch_install_job(CapturedAttachment& attachment, branch::SharedPrefetchBatch batch,
                              capture::PrefetchInstallCompletion completion);

// The drain job's body. Without a capture nothing happens. While the ambiguity flag
// is set the buffered pages are taken out and discarded and the statement prefetch
// state retired. Otherwise the buffered pages are taken out as one verified batch
// (a verification failure retires the state, nothing else), installed under the
// cache view's binding (a failure of the view or the installation sets the flag,
// drops what is buffered and stops background prefetch) and the outcome handed to
// the runtime, with the resume a flush put off; then the statement prefetch state
// is retired. Every failure is dropped: nobody waits for the drain.
void run_prefetch_drain_job(CapturedAttachment& attachment);

}  // namespace quorvel::owner

/*
 * Turns checkpoint replies of a connection owner into Runtime ABI snapshots and asks an owner for
 * its prefetch status. The checkpoint conversions only copy values they are given. The prefetch
 * query runs as a job on the owner, where the attachment's state decides whether the configured
 * options or the live runtime gives the answer.
 */
#include "session/session_checkpoint.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "capture/capture_vfs.h"
#include "capture/rollback_capture.h"
#include "capture/sparse_binding.h"
#include "owner/attachment.h"

namespace quorvel::session {
namespace {

// The place of the background target (in bytes) among the status values.
constexpr std::size_t kBackgroundTargetValue = 5;

// The prefetch runtime of the connection's capture; null without one.
capture::PrefetchRuntime* capture_prefetch_runtime(owner::AttachmentCapture& capture) {
  // Stays null when the capture holds neither a WAL nor a rollback VFS, which the return below
  // treats like a capture without a sparse binding.
  const std::optional<capture::SparseBinding>* sparse = nullptr;
  if (auto* wal = std::get_if<capture::RegisteredWalVfs>(&capture)) {
    sparse = &capture::wal_vfs_context(*wal).sparse;
  } else if (auto* rollback = std::get_if<capture::RegisteredRollbackVfs>(&capture)) {
    sparse = &rollback->context().capture().sparse_binding();
  }
  // The pointer is borrowed from the binding, so it is good only while the capture keeps that
  // runtime; the caller uses it within the same owner job.
  return sparse != nullptr && sparse->has_value() ? (*sparse)->runtime.get() : nullptr;
}

// The status of a connection whose attachment is not made yet: background prefetch
// counts as planned (state 1) when it is on with a target, and the target is the
// only value.
runtime_abi::PrefetchCoordinatorStatus configured_prefetch_status(const owner::PrefetchOptions& options) {
  runtime_abi::PrefetchCoordinatorStatus status;
  // With background prefetch on and a target of 4096 the state is 1 and value 5 is 4096; with it
  // off and the same target the state is 0, yet value 5 still shows 4096.
  status.state = options.background() && options.record.background_target != 0 ? 1 : 0;
  status.values[kBackgroundTargetValue] = options.record.background_target;
  return status;
}

}  // namespace

std::optional<runtime_abi::CheckpointPolicyStatus> checkpoint_status_snapshot(
    const std::optional<owner::CheckpointStatus>& status) {
  // Keeps "no policy" apart from a policy whose counters are all zero.
  if (!status) return std::nullopt;
  const owner::CheckpointPolicy& policy = status->policy;
  runtime_abi::CheckpointPolicyStatus snapshot;
  snapshot.due = policy.state.due;
  // Folds the submission state into a flag: any state other than kScheduled reads as false.
  snapshot.soft_scheduled = policy.state.submission == owner::SoftSubmission::kScheduled;
  snapshot.soft_limit = policy.thresholds.soft_limit;
  snapshot.forced_threshold = policy.thresholds.forced_threshold;
  snapshot.wal_bytes = status->wal_bytes;
  snapshot.soft_scheduled_count = policy.counters.soft_scheduled;
  snapshot.forced_attempt_count = policy.counters.forced_attempts;
  snapshot.manual_count = policy.counters.manual;
  snapshot.completed_count = policy.counters.completed;
  snapshot.failure_count = policy.counters.failures;
  snapshot.stale_command_count = policy.counters.stale_commands;
  snapshot.verified_page_count = policy.counters.verified_pages;
  snapshot.reclaimed_byte_count = policy.counters.reclaimed_bytes;
  return snapshot;
}

runtime_abi::CheckpointResult checkpoint_result_snapshot(const owner::CheckpointFrames& frames) {
  // Log frames come first: 120 frames in the log with 80 checkpointed gives {120, 80}.
  return runtime_abi::CheckpointResult{static_cast<std::uint32_t>(frames.log_frames),
                                       static_cast<std::uint32_t>(frames.checkpointed_frames)};
}

base::Result<std::optional<runtime_abi::PrefetchCoordinatorStatus>> owner_prefetch_status(
    owner::ConnectionOwner& owner) {
  using Reply = base::Result<std::optional<runtime_abi::PrefetchCoordinatorStatus>>;
  return owner::connection_owner_call(owner, [](owner::ConnectionState& state) -> Reply {
    owner::CapturedAttachment& attachment = state.attachment;
    if (attachment.state() == owner::MaterializationState::pending) {
      const auto& parameters = attachment.materialization.parameters;
      // Missing parameters and missing prefetch options both answer none, which is a success and
      // not an error.
      if (!parameters || !parameters->prefetch_options) return std::nullopt;
      return configured_prefetch_status(*parameters->prefetch_options);
    }
    capture::PrefetchRuntime* runtime = capture_prefetch_runtime(attachment.capture);
    if (runtime == nullptr) return std::nullopt;
    QV_ASSIGN_OR_RETURN(const capture::PrefetchStatus snapshot, runtime->status());
    runtime_abi::PrefetchCoordinatorStatus status;
    status.state = snapshot.state;
    // std::copy checks no bounds, so differing array sizes must stop the build here.
    static_assert(capture::kPrefetchStatusValues == runtime_abi::kPrefetchStatusValueCount);
    std::copy(snapshot.values.begin(), snapshot.values.end(), status.values.begin());
    return status;
  });
}

}  // namespace quorvel::session

// Automatic-sync statuses as synchronisation results for the application's
// observer.
#include "sdk/open_sync_event.h"

#include <utility>

#include "sdk/error_mapping.h"

namespace quorvel::sdk {

namespace {

// The runtime code the status's last error names (the decoder keeps its name).
std::optional<std::uint32_t> runtime_code_named(std::string_view name) {
  // Searches by comparing each code's name, skipping codes without one. A code above 25 is found
  // only if this bound is raised with it.
  for (std::uint32_t code = 1; code <= 25; ++code) {
    const std::optional<std::string_view> known = runtime_error_code_name(code);
    if (known && *known == name) return code;
  }
  return std::nullopt;
}

// A missing revision becomes a failed result rather than nullopt, so the observer still hears of
// the step.
SyncResult omitted_revision(std::string message) {
  return SyncFailed{sdk_error(error_code::kInvalidState, std::move(message), "Report this runtime failure.",
                              ErrorCategory::Caller)};
}

}  // namespace

std::optional<SyncResult> sync_event_result(const AutoSyncStatus& status) {
  switch (status.last_outcome) {
    case 1:
      // The revision is optional here and passed on as it is, unlike in the next two cases, which
      // dereference it.
      return SyncUnchanged{status.attempt_revision};
    case 2:
      if (!status.attempt_revision) return omitted_revision("published synchronization omitted its revision");
      return SyncPublished{*status.attempt_revision};
    case 3:
      if (!status.attempt_revision) return omitted_revision("pulled synchronization omitted its revision");
      return SyncPulled{status.pull_details.pulled, status.pull_details.quarantined, *status.attempt_revision};
    case 4:
      return SyncConflict{status.conflict_reason.value_or(std::string()), status.conflict_revision};
    case 5: {
      // The code stays empty when the status has no error or its name is unknown; the mapping then
      // has only the message to go on, which may be empty.
      std::optional<std::uint32_t> code;
      std::string message;
      if (status.last_error) {
        code = runtime_code_named(status.last_error->code_name);
        message = status.last_error->message;
      }
      return SyncFailed{map_sync_event_error(code, std::move(message))};
    }
    default:
      return std::nullopt;
  }
}

void deliver_sync_event(const SyncObserver& observer, const AutoSyncStatus& status) {
  if (!observer) return;
  // Statuses without a result end here, so the observer is not called for them.
  std::optional<SyncResult> result = sync_event_result(status);
  if (!result) return;
  // The observer's outcome is ignored; nothing it throws reaches the driver.
  try {
    observer(*result);
  } catch (...) {
  }
}

AutoSyncObserver wrap_sync_observer(SyncObserver observer) {
  // Returning an empty observer keeps the driver from being handed a callback that would do
  // nothing.
  if (!observer) return {};
  // The lambda owns the observer, so it does not depend on the lifetime of the open options.
  return [observer = std::move(observer)](const AutoSyncStatus& status) { deliver_sync_event(observer, status); };
}

}  // namespace quorvel::sdk

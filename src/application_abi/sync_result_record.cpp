/*
 * Turns the SDK's sync results and conflict resolutions into C records, and wraps a C observer
 * function so that it receives such records. Both conversions start from a blank record, register
 * lists and buffers through a local Registrations, fill the plain fields, then commit and return.
 * An early return skips the commit, so the destructor gives back the handles already made. The
 * observer wrapper reuses the sync conversion and reports its failure as a failed outcome.
 */
#include "application_abi/sync_result_record.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "application_abi/error_record.h"
#include "application_abi/records.h"
#include "application_abi/registries.h"
#include "runtime_abi/runtime_buffers.h"

namespace quorvel::application_abi {
namespace {

// What a conversion registered so far, given back when a later step fails.
class Registrations {
 public:
  Registrations() = default;
  Registrations(const Registrations&) = delete;
  Registrations& operator=(const Registrations&) = delete;
  ~Registrations() {
    if (committed_) return;
    // Failures here are dropped, since the caller is already receiving the error that stopped the
    // conversion.
    string_list_registry_remove_all(lists_);
    for (const QuorvelBuffer& buffer : buffers_) (void)release_buffer(buffer);
  }

  sdk::SdkResult<std::uint64_t> list(const std::vector<std::string>& strings) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t handle, string_list_registry_insert(strings));
    // An empty list's handle 0 is recorded too, so the removal in the destructor can be handed
    // zeros.
    lists_.push_back(handle);
    return handle;
  }

  sdk::SdkResult<QuorvelBuffer> buffer(std::string_view bytes) {
    auto registered = runtime_abi::register_runtime_text(bytes);
    if (!registered) return std::unexpected(internal_failure(registered.error().message));
    const QuorvelBuffer buffer{registered->token, registered->data, registered->length};
    buffers_.push_back(buffer);
    return buffer;
  }

  void commit() { committed_ = true; }

 private:
  std::vector<std::uint64_t> lists_;
  std::vector<QuorvelBuffer> buffers_;
  bool committed_ = false;
};

void write_result_revision(QuorvelSyncResultV1& record, const std::optional<sdk::Revision>& revision) {
  // Without a revision, has_revision and the bytes keep the values of the blank record.
  if (!revision) return;
  record.has_revision = 1;
  std::memcpy(record.revision, revision->data(), revision->size());
}

}  // namespace

sdk::SdkResult<QuorvelSyncResultV1> sync_result_record(const sdk::SyncResult& result) {
  QuorvelSyncResultV1 record = initial_sync_result();
  Registrations registrations;
  // The outcome code follows the order of the variant's alternatives: index 0 (unchanged) gives 1
  // and index 4 (failed) gives 5. Reordering sdk::SyncResult would change the codes the
  // application sees.
  record.outcome = static_cast<std::uint32_t>(result.index()) + 1;
  if (const auto* unchanged = std::get_if<sdk::SyncUnchanged>(&result)) {
    QV_ASSIGN_OR_RETURN(record.quarantined_list, registrations.list(unchanged->quarantined));
    write_result_revision(record, unchanged->revision);
  } else if (const auto* published = std::get_if<sdk::SyncPublished>(&result)) {
    QV_ASSIGN_OR_RETURN(record.quarantined_list, registrations.list(published->quarantined));
    write_result_revision(record, published->revision);
  } else if (const auto* pulled = std::get_if<sdk::SyncPulled>(&result)) {
    QV_ASSIGN_OR_RETURN(record.replayed_list, registrations.list(pulled->replayed));
    // If this second list fails, the replayed handle above is taken back by the guard.
    QV_ASSIGN_OR_RETURN(record.quarantined_list, registrations.list(pulled->quarantined));
    write_result_revision(record, pulled->revision);
  } else if (const auto* conflict = std::get_if<sdk::SyncConflict>(&result)) {
    QV_ASSIGN_OR_RETURN(record.details, registrations.buffer(conflict->details));
    write_result_revision(record, conflict->revision);
  } else {
    // This branch takes the last remaining alternative; one added to the variant without its own
    // branch would make std::get throw here.
    fill_error_record(&record.error, std::get<sdk::SyncFailed>(result).error);
  }
  // Nothing after the commit can fail, so the handles pass to the record exactly when it is
  // returned.
  registrations.commit();
  return record;
}

sdk::SdkResult<QuorvelConflictResolutionV1> conflict_resolution_record(const sdk::ConflictResolution& resolution) {
  QuorvelConflictResolutionV1 record{};
  record.struct_size = sizeof(QuorvelConflictResolutionV1);
  Registrations registrations;
  QV_ASSIGN_OR_RETURN(record.published_list, registrations.list(resolution.published));
  QV_ASSIGN_OR_RETURN(record.replayed_list, registrations.list(resolution.replayed));
  QV_ASSIGN_OR_RETURN(record.quarantined_list, registrations.list(resolution.quarantined));
  QV_ASSIGN_OR_RETURN(record.kept_list, registrations.list(resolution.kept));
  std::memcpy(record.revision, resolution.revision.data(), resolution.revision.size());
  registrations.commit();
  return record;
}

sdk::SyncObserver wrap_application_sync_observer(QuorvelSyncObserverFnV1 observer, void* user_data) {
  // A null function gives a default observer, not a lambda that would call through null.
  if (observer == nullptr) return {};
  return [observer, user_data](const sdk::SyncResult& result) {
    sdk::SdkResult<QuorvelSyncResultV1> converted = sync_result_record(result);
    if (!converted) {
      // A fresh record is used because the handles of the failed conversion are already gone.
      QuorvelSyncResultV1 failed = initial_sync_result();
      failed.outcome = QUORVEL_SYNC_FAILED_V1;
      fill_error_record(&failed.error, converted.error());
      observer(user_data, failed);
      return;
    }
    observer(user_data, *converted);
  };
}

}  // namespace quorvel::application_abi

// The synchronisation exports of a Database: one manual synchronisation with its
// Remote, and the resolution of a sync conflict. Both fill a result record that
// owns string lists (and, for a sync conflict, a details buffer) until its release
// function runs; a record is copied out only once everything in it is registered,
// so a failed call leaves the output at its initial value and nothing registered.
#include <cstdint>

#include "application_abi/export_frame.h"
#include "application_abi/records.h"
#include "application_abi/registries.h"
#include "application_abi/sync_result_record.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/conflict_resolution.h"
#include "sdk/database_sync.h"

namespace app = quorvel::application_abi;
namespace sdk = quorvel::sdk;

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_database_sync_v1(uint64_t database, QuorvelSyncResultV1* result_out,
                                                 uint32_t result_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::check_output_record(result_out, result_size, sizeof(QuorvelSyncResultV1), "sync result"));
    *result_out = app::initial_sync_result();
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
    QV_ASSIGN_OR_RETURN(const sdk::SyncResult result, sdk::synchronize_database(*entry->database));
    QV_ASSIGN_OR_RETURN(*result_out, app::sync_result_record(result));
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_database_resolve_conflict_v1(uint64_t database, QuorvelConflictResolutionV1* result_out,
                                                             uint32_t result_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(
        app::check_output_record(result_out, result_size, sizeof(QuorvelConflictResolutionV1), "conflict resolution"));
    app::clear_output_record(result_out);
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
    QV_ASSIGN_OR_RETURN(const sdk::ConflictResolution resolution, sdk::resolve_conflict(*entry->database));
    QV_ASSIGN_OR_RETURN(*result_out, app::conflict_resolution_record(resolution));
    return {};
  });
}

}  // extern "C"

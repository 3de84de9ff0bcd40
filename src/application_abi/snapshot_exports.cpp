// The exports of a Snapshot: query (SQLite or DuckDB) at its revision, status,
// close and release, and the status record's init and size.
//
// Close returns the Snapshot's borrow of its Remote once, on the first close that
// succeeds, holding the Snapshot entry while it locks the Remote entry (Snapshot,
// then Remote). Release holds the snapshot registry lock while it locks the entry.
#include <cstdint>
#include <cstring>
#include <utility>

#include "application_abi/connection_exports_outputs.h"
#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "application_abi/validators.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/snapshot_ops.h"

namespace app = quorvel::application_abi;
namespace sdk = quorvel::sdk;

namespace {

sdk::SdkResult<void> query_snapshot(std::uint64_t snapshot, const char* sql, std::uint64_t sql_len,
                                    const QuorvelBindingsV1* bindings, std::uint32_t engine, std::uint64_t* rows_out) {
  QV_TRY(app::clear_rows_output(rows_out));
  QV_ASSIGN_OR_RETURN(const sdk::QueryEngine query_engine, app::check_query_engine(engine));
  QV_ASSIGN_OR_RETURN(const std::string_view text, app::check_text_argument(sql, sql_len, "SQL"));
  QV_ASSIGN_OR_RETURN(sdk::SdkBindings values, app::check_bindings_record(bindings));
  QV_ASSIGN_OR_RETURN(auto entry, app::gate_snapshot(snapshot));
  QV_ASSIGN_OR_RETURN(sdk::SdkRows rows, sdk::snapshot_query(*entry->snapshot, text, std::move(values), query_engine));
  QV_ASSIGN_OR_RETURN(*rows_out, app::rows_registry_insert(std::move(rows)));
  return {};
}

sdk::SdkResult<void> check_snapshot_releasable(const app::SnapshotFields& fields) {
  if (fields.closed) return {};
  return std::unexpected(app::invalid_state("snapshot must be closed before release", "Close the Snapshot and retry."));
}

}  // namespace

extern "C" {

QUORVEL_EXPORT void quorvel_snapshot_status_init_v1(QuorvelSnapshotStatusV1* record) {
  if (record != nullptr) app::clear_output_record(record);
}

QUORVEL_EXPORT uint32_t quorvel_snapshot_status_size_v1(void) { return sizeof(QuorvelSnapshotStatusV1); }

QUORVEL_EXPORT uint32_t quorvel_snapshot_query_v1(uint64_t snapshot, const char* sql, uint64_t sql_len,
                                                  const QuorvelBindingsV1* bindings, uint64_t* rows_out,
                                                  QuorvelErrorV1* error) {
  return app::guard_export(
      error, [&] { return query_snapshot(snapshot, sql, sql_len, bindings, QUORVEL_QUERY_SQLITE_V1, rows_out); });
}

QUORVEL_EXPORT uint32_t quorvel_snapshot_query_with_engine_v1(uint64_t snapshot, const char* sql, uint64_t sql_len,
                                                              const QuorvelBindingsV1* bindings, uint32_t engine,
                                                              uint64_t* rows_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&] { return query_snapshot(snapshot, sql, sql_len, bindings, engine, rows_out); });
}

QUORVEL_EXPORT uint32_t quorvel_snapshot_status_v1(uint64_t snapshot, QuorvelSnapshotStatusV1* status_out,
                                                   uint32_t status_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::check_output_record(status_out, status_size, sizeof(QuorvelSnapshotStatusV1), "snapshot status"));
    app::clear_output_record(status_out);
    // A closed Snapshot is reported, not refused.
    QV_ASSIGN_OR_RETURN(auto entry, app::lock_live_snapshot(snapshot));
    QV_ASSIGN_OR_RETURN(const sdk::SnapshotStatus status, sdk::snapshot_status(*entry->snapshot));
    status_out->closed = status.closed ? 1 : 0;
    std::memcpy(status_out->revision, status.revision.data(), status.revision.size());
    status_out->resident_piece_bytes = status.resident_piece_bytes;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_snapshot_close_v1(uint64_t snapshot, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::refuse_close_in_storage_callback());
    // A poisoned entry still closes, giving its directory and Remote borrow back.
    QV_ASSIGN_OR_RETURN(auto entry, app::lock_closable_snapshot(snapshot));
    if (entry->closed) return {};
    const sdk::SdkResult<void> closed = sdk::snapshot_close(*entry->snapshot);
    // A close that reports a failure may still have closed the Snapshot (its session
    // was closed and released, e.g. after an owner's panic): then the entry is closed
    // and the Remote's borrow given back too, so that both can be released, and the
    // failure is reported.
    if (!closed && !entry->snapshot->closed()) return closed;
    entry->closed = true;
    if (!entry->remote) return closed;
    // The Snapshot stays closed whatever follows.
    auto remote = app::lock_entry_ignoring_poison(entry->remote);
    QV_TRY(app::lower_counter(remote->borrowers, app::kRemoteBorrowerUnderflowClosingSnapshot));
    return closed;
  });
}

QUORVEL_EXPORT uint32_t quorvel_snapshot_release_v1(uint64_t snapshot, QuorvelErrorV1* error) {
  return app::guard_export(
      error, [&] { return app::release_registered(app::snapshot_registry(), snapshot, check_snapshot_releasable); });
}

}  // extern "C"

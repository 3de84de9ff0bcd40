// The lifecycle and state exports of a Database: connect, the sync policy,
// quarantine records, status, close and release, and the status record's init
// and size functions.
//
// Close and connect keep the counters of the entries in step with the SDK: close
// (which runs the SDK close without the entry lock, see entries.h) returns the
// Database's borrow of its Remote (Database entry, then Remote entry),
// connect counts the new Connection on the Database entry before it registers it
// and takes the count back when the registration fails.
#include <cstdint>
#include <memory>
#include <utility>

#include "application_abi/database_status_record.h"
#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/records.h"
#include "application_abi/registries.h"
#include "application_abi/validators.h"
#include "base/sync_point.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/database_ops.h"

namespace app = quorvel::application_abi;
namespace sdk = quorvel::sdk;

namespace {

sdk::SdkResult<void> write_status(QuorvelDatabaseStatusV1* out, const sdk::DatabaseStatus& status) {
  QV_ASSIGN_OR_RETURN(*out, app::database_status_record(status));
  return {};
}

sdk::SdkResult<void> check_closable(const app::DatabaseFields& fields) {
  QV_TRY(app::require_no_active_transaction(fields.active_transaction, app::DatabaseFields::kKind));
  if (fields.explicit_connections == 0) return {};
  return std::unexpected(app::invalid_state("database still has open connections",
                                            "Close every explicit Connection before closing the Database."));
}

sdk::SdkResult<void> check_database_releasable(const app::DatabaseFields& fields) {
  if (fields.closed && fields.explicit_connections == 0 && !fields.active_transaction.active) return {};
  return std::unexpected(app::invalid_state("database must be closed and unborrowed before release",
                                            "Close dependent operations and the Database, then retry."));
}

// Clears the Database's closing flag once its close is over, also when the close
// unwinds from a panic.
class ClosingMark {
 public:
  explicit ClosingMark(std::shared_ptr<app::DatabaseEntry> entry) : entry_(std::move(entry)) {}
  ClosingMark(const ClosingMark&) = delete;
  ClosingMark& operator=(const ClosingMark&) = delete;
  ~ClosingMark() {
    if (entry_ != nullptr) app::lock_entry_ignoring_poison(entry_)->closing = false;
  }

  // The entry locked again, the flag cleared.
  app::LockedEntry<app::DatabaseFields> finish() {
    auto locked = app::lock_entry_ignoring_poison(std::move(entry_));
    locked->closing = false;
    return locked;
  }

 private:
  std::shared_ptr<app::DatabaseEntry> entry_;
};

}  // namespace

extern "C" {

QUORVEL_EXPORT void quorvel_database_status_init_v1(QuorvelDatabaseStatusV1* record) {
  if (record != nullptr) app::clear_output_record(record);
}

QUORVEL_EXPORT uint32_t quorvel_database_status_size_v1(void) { return sizeof(QuorvelDatabaseStatusV1); }

QUORVEL_EXPORT uint32_t quorvel_database_connect_v1(uint64_t database, const QuorvelConnectionOptionsV1* options,
                                                    uint64_t* connection_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::check_output_pointer(connection_out, "connection", "Pass a writable connection output and retry."));
    *connection_out = 0;
    // Referred to, not copied: the record is read only after its struct_size was checked.
    const QuorvelConnectionOptionsV1 defaults = app::initial_connection_options();
    const QuorvelConnectionOptionsV1& record = options != nullptr ? *options : defaults;
    QV_ASSIGN_OR_RETURN(const sdk::ConnectionOptions checked, app::check_connection_options_record(record));
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
    QV_ASSIGN_OR_RETURN(std::shared_ptr<sdk::Connection> connection, sdk::database_connect(*entry->database, checked));
    // On overflow the new Connection goes with this frame, closing its runtime connection.
    QV_TRY(app::raise_counter(entry->explicit_connections, app::kDatabaseConnectionOverflow));
    const std::shared_ptr<app::DatabaseEntry> owner = std::move(entry).unlock();
    sdk::SdkResult<std::uint64_t> handle = std::unexpected(sdk::SdkError{});
    try {
      handle = app::connection_registry_insert(std::move(connection), owner);
    } catch (...) {
      // Out of memory while registering: the count goes back down with the Connection.
      app::return_database_connection(owner);
      throw;
    }
    if (!handle) {
      app::return_database_connection(owner);
      return std::unexpected(std::move(handle).error());
    }
    *connection_out = *handle;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_database_set_sync_policy_v1(uint64_t database, const QuorvelSyncPolicyV1* policy,
                                                            QuorvelDatabaseStatusV1* status_out, uint32_t status_size,
                                                            QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::check_output_record(status_out, status_size, sizeof(QuorvelDatabaseStatusV1), "database status"));
    app::clear_output_record(status_out);
    if (policy == nullptr) {
      return std::unexpected(
          app::invalid_argument("sync policy is null", "Pass an initialized sync policy and retry."));
    }
    QV_ASSIGN_OR_RETURN(const sdk::SdkSyncPolicy checked, app::check_sync_policy_record(*policy));
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
    QV_ASSIGN_OR_RETURN(const sdk::DatabaseStatus status, sdk::database_set_sync_policy(*entry->database, checked));
    return write_status(status_out, status);
  });
}

QUORVEL_EXPORT uint32_t quorvel_database_clear_quarantine_records_v1(uint64_t database, uint64_t* count_out,
                                                                     QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::check_output_pointer(count_out, "quarantine count", "Pass a writable count output and retry."));
    *count_out = 0;
    QV_ASSIGN_OR_RETURN(auto entry, app::gate_database(database));
    QV_ASSIGN_OR_RETURN(*count_out, sdk::database_clear_quarantine_records(*entry->database));
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_database_status_v1(uint64_t database, QuorvelDatabaseStatusV1* status_out,
                                                   uint32_t status_size, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::check_output_record(status_out, status_size, sizeof(QuorvelDatabaseStatusV1), "database status"));
    app::clear_output_record(status_out);
    // A closed Database and one inside a Transaction are reported, not refused.
    QV_ASSIGN_OR_RETURN(auto entry, app::lock_live_database(database));
    QV_ASSIGN_OR_RETURN(const sdk::DatabaseStatus status, sdk::database_status(*entry->database));
    return write_status(status_out, status);
  });
}

QUORVEL_EXPORT uint32_t quorvel_database_close_v1(uint64_t database, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> sdk::SdkResult<void> {
    QV_TRY(app::refuse_close_in_storage_callback());
    std::shared_ptr<app::DatabaseEntry> held;
    std::shared_ptr<sdk::Database> object;
    {
      // A poisoned entry still closes: the directory must always be given back.
      QV_ASSIGN_OR_RETURN(auto entry, app::lock_closable_database(database));
      if (entry->closed) return {};
      QV_TRY(app::require_not_closing(*entry));
      QV_TRY(check_closable(*entry));
      entry->closing = true;
      object = entry->database;
      held = std::move(entry).unlock();
    }
    // The SDK close retires the automatic-sync driver and joins its thread. Its
    // observer may be calling this Database's exports, which need the entry lock,
    // so the lock is not held here; those calls see `closing` and are refused.
    ClosingMark mark(held);
    QV_SYNC_POINT("application_abi:database-close-unlocked");
    const sdk::SdkResult<void> closed = sdk::database_close(*object);
    auto entry = mark.finish();
    // A close that reports a failure may still have closed the Database (its session
    // was closed and released, e.g. after an owner's panic): then the entry is closed
    // too, so that the release can go ahead, and the failure is reported.
    if (!closed && !object->closed()) return closed;
    entry->closed = true;
    if (entry->remote) {
      // Database entry before Remote entry; the Database stays closed whatever follows.
      auto remote = app::lock_entry_ignoring_poison(entry->remote);
      QV_TRY(app::lower_counter(remote->borrowers, app::kRemoteBorrowerUnderflowClosingDatabase));
    }
    return closed;
  });
}

QUORVEL_EXPORT uint32_t quorvel_database_release_v1(uint64_t database, QuorvelErrorV1* error) {
  return app::guard_export(
      error, [&] { return app::release_registered(app::database_registry(), database, check_database_releasable); });
}

}  // extern "C"

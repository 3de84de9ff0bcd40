// The open exports: quorvel_open_v1 creates (or reopens) a local Database, alone or
// bound to a Remote, and quorvel_open_revision_v1 opens one revision of a Remote's
// history as a read-only Snapshot.
//
// Each checks its arguments, resolves the Remote, runs the SDK open and registers
// the new object. An object opened on a Remote is counted among the Remote's
// borrowers (so that the Remote cannot be closed under it) and keeps a reference
// to the Remote's entry; the count falls again when the object is closed.
//
// The Remote's entry stays locked for the whole SDK open, so opens and other calls
// on one Remote run one after another and a close of the Remote cannot come
// between the checks and the borrow. The registry insert runs after the Remote's
// entry is unlocked: the registry mutex and the entry mutex are never held
// together here. When the insert fails, the borrow is given back and the new
// object dropped (a Snapshot closed first, which cleans up its directory), so a
// failed open leaves nothing registered and the borrower count as it was.
//
// The two exports check in different orders: the Database open checks its options
// before it touches the Remote; the Snapshot open checks them once the Remote is
// locked and found usable.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "application_abi/entries.h"
#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi/registries.h"
#include "application_abi/validators.h"
#include "quorvel/application_abi_v1.h"
#include "sdk/directory_claim.h"
#include "sdk/open_database.h"
#include "sdk/snapshot_ops.h"

namespace quorvel::application_abi {
namespace {

constexpr std::string_view kNonemptyPath = "Pass a nonempty local path and retry.";

// A local path argument: a text argument named `name` that must not be empty.
sdk::SdkResult<std::string_view> check_path_argument(const std::uint8_t* data, std::uint64_t length,
                                                     std::string_view name) {
  QV_ASSIGN_OR_RETURN(const std::string_view path, check_text_argument(data, length, name));
  if (path.empty()) return std::unexpected(invalid_argument(std::string(name) + " is empty", kNonemptyPath));
  QV_TRY(refuse_nul_byte(path, name));
  return path;
}

// Raises the Remote's borrower count for the object the open just made. On
// overflow the caller drops that object and reports the failure.
sdk::SdkResult<void> borrow_remote(LockedEntry<RemoteFields>& remote) {
  return raise_counter(remote->borrowers, kRemoteBorrowerOverflow);
}

// gate_remote below is the lookup ("remote handle must be nonzero", "remote handle
// is invalid or released"), the entry lock ("remote lock is poisoned") and the
// state checks ("remote is released", then remote_closed "remote is closed").

// Opens the Database (on the locked Remote when one is named), borrows the Remote
// and registers the Database entry.
sdk::SdkResult<std::uint64_t> open_database_entry(std::string_view path, std::uint64_t remote_handle,
                                                  sdk::OpenOptions options) {
  std::shared_ptr<RemoteEntry> borrowed;
  // The borrow is given back on every way out of a failed open (an exception
  // included), after the Database declared below has gone.
  sdk::FailedOpenCleanup give_back([&] {
    if (borrowed) return_remote_borrow(borrowed);
  });
  std::shared_ptr<sdk::Database> database;
  if (remote_handle == 0) {
    QV_ASSIGN_OR_RETURN(database, sdk::open_database(path, nullptr, std::move(options)));
  } else {
    QV_ASSIGN_OR_RETURN(auto remote, gate_remote(remote_handle));
    QV_ASSIGN_OR_RETURN(database, sdk::open_database(path, remote->remote.get(), std::move(options)));
    // On failure `database` goes once the Remote's entry is unlocked.
    QV_TRY(borrow_remote(remote));
    borrowed = std::move(remote).unlock();
  }
  auto inserted = database_registry_insert(database, borrowed);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  give_back.dismiss();
  return *inserted;
}

// Locks the Remote, checks the options under that lock (a failure is reported once
// the lock is gone), opens the Snapshot, borrows the Remote and registers the
// Snapshot entry.
sdk::SdkResult<std::uint64_t> open_snapshot_entry(std::string_view path, const std::uint8_t* revision_bytes,
                                                  std::uint64_t remote_handle, const QuorvelOpenOptionsV1* options) {
  std::shared_ptr<RemoteEntry> borrowed;
  // The borrow is given back on every way out of a failed open (an exception
  // included), once the Snapshot below was closed.
  sdk::FailedOpenCleanup give_back([&] {
    if (borrowed) return_remote_borrow(borrowed);
  });
  std::shared_ptr<sdk::Snapshot> snapshot;
  // A Snapshot opened but never registered is closed before it goes, on every way
  // out (an exception included), so that its directory is cleaned up as by a close.
  sdk::FailedOpenCleanup discard([&] {
    if (snapshot) (void)sdk::snapshot_close(*snapshot);
  });
  {
    QV_ASSIGN_OR_RETURN(auto remote, gate_remote(remote_handle));
    sdk::Revision revision{};
    std::memcpy(revision.data(), revision_bytes, revision.size());
    QV_ASSIGN_OR_RETURN(sdk::OpenOptions checked, check_open_options_record(options));
    QV_ASSIGN_OR_RETURN(snapshot, sdk::open_snapshot(path, *remote->remote, revision, std::move(checked)));
    QV_TRY(borrow_remote(remote));
    borrowed = std::move(remote).unlock();
  }
  auto inserted = snapshot_registry_insert(snapshot, borrowed);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  discard.dismiss();
  give_back.dismiss();
  return *inserted;
}

}  // namespace
}  // namespace quorvel::application_abi

namespace app = quorvel::application_abi;

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_open_v1(const uint8_t* path, uint64_t path_len, uint64_t remote,
                                        const QuorvelOpenOptionsV1* options, uint64_t* database_out,
                                        QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> quorvel::sdk::SdkResult<void> {
    QV_TRY(app::check_output_pointer(database_out, "database", "Pass a writable database output and retry."));
    *database_out = 0;
    QV_ASSIGN_OR_RETURN(const std::string_view checked_path, app::check_path_argument(path, path_len, "database path"));
    QV_ASSIGN_OR_RETURN(quorvel::sdk::OpenOptions checked_options, app::check_open_options_record(options));
    QV_ASSIGN_OR_RETURN(const std::uint64_t handle,
                        app::open_database_entry(checked_path, remote, std::move(checked_options)));
    *database_out = handle;
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_open_revision_v1(const uint8_t* path, uint64_t path_len, const uint8_t* revision,
                                                 uint64_t remote, const QuorvelOpenOptionsV1* options,
                                                 uint64_t* snapshot_out, QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> quorvel::sdk::SdkResult<void> {
    if (revision == nullptr || snapshot_out == nullptr) {
      return std::unexpected(app::invalid_argument("revision or snapshot output is null",
                                                   "Pass a readable revision and writable output, then retry."));
    }
    *snapshot_out = 0;
    QV_ASSIGN_OR_RETURN(const std::string_view checked_path, app::check_path_argument(path, path_len, "snapshot path"));
    QV_ASSIGN_OR_RETURN(const std::uint64_t handle, app::open_snapshot_entry(checked_path, revision, remote, options));
    *snapshot_out = handle;
    return {};
  });
}

}  // extern "C"

// The database owner: the one thread of a session ("quorvel_runtime-database-owner")
// that alone holds the session's local storage and its local branch, and no SQLite
// connection. `open_captured_session` checks the SQLite target, makes the database
// path absolute, starts the owner and waits for its two reports (the session binding,
// then the construction result); the owner's construction opens the local storage
// (a filesystem store or a host local adapter), opens and recovers the branch and
// checks the branch's engine profile.
//
// Ownership: the returned `CapturedSession` owns the `DatabaseOwner` handle (shared);
// releasing its last reference runs the final job (the branch is closed and its
// storage closed) and joins the thread. The branch lives in `DatabaseOwnerState` and
// is touched only on the owner thread, by jobs submitted through the handle
// (owner_branch_operations.h, branch_owner_form.h). Any thread may call the
// functions here; `open_captured_session` blocks its caller until the owner has
// either failed and been joined or reported success and its binding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"
#include "branch/branch_access.h"
#include "branch/local_branch.h"
#include "capture/wal_capture.h"
#include "capture/wal_index_coordinator.h"
#include "owner/branch_owner_form.h"
#include "owner/local_owner.h"
#include "platform/env.h"
#include "storage/local_storage.h"
#include "values/domain.h"

namespace quorvel::owner {

// What SQLite will open: a database name and an optional VFS name. A captured
// session always runs on its own capture VFS, so a target that names one is refused.
struct SqliteTarget {
  std::string database_name;
  std::optional<std::string> vfs_name;
  bool operator==(const SqliteTarget&) const = default;
};

// "SQLite database name must not contain an embedded NUL byte", then "SQLite VFS
// name must not contain an embedded NUL byte" (both contract_violation).
base::Result<> check_sqlite_names(const SqliteTarget& target);

// Makes `name` absolute against `working_directory`, lexically: a relative name is
// appended to it; empty and "." components are dropped, ".." components kept, a
// trailing "/" kept, and a leading pair of slashes (exactly two) kept. Symbolic
// links are not resolved and nothing is read from the file system.
std::string absolute_database_path(std::string_view name, std::string_view working_directory);

// The local store of the branch: a filesystem store in a root directory.
struct FilesystemStorageSpec {
  std::string root;
  branch::BranchOpenOptions settings;
  std::uint64_t compaction_threshold = 0;  // bytes; must be positive
  // The file system the store runs on (the POSIX one when null); tests inject faults.
  std::shared_ptr<platform::FileSystem> file_system;
};
// The local store of the branch: a host's adapter (validated, taken over). Dropping
// it before it reaches a branch destroys the adapter exactly once.
struct HostAdapterStorageSpec {
  branch::BranchOpenOptions settings;
  std::unique_ptr<storage::LocalStorageAdapter> adapter;
};
using LocalStorageSpec = std::variant<FilesystemStorageSpec, HostAdapterStorageSpec>;

// The remote reader a bound session makes its remote-reader connections from
// (defined by the layer that binds sessions to remotes).
struct RemoteReaderTemplate;

// What the owner reports, beside its construction result, about what the session is
// bound to. An unbound session has no template and a false exact-revision flag.
struct SessionBinding {
  std::shared_ptr<RemoteReaderTemplate> remote_reader_template;
  bool exact_revision = false;
};

// What a session open binds the session to. The binding layer supplies the step
// that installs the remote base on the freshly opened branch (on the owner thread)
// and reports the binding; its error fails the open.
struct RemoteBinding {
  std::move_only_function<base::Result<SessionBinding>(branch::LocalBranch&)> install_remote_base;
};

// The database owner's state: the open local branch, which owns the local storage.
class DatabaseOwnerState {
 public:
  explicit DatabaseOwnerState(branch::LocalBranch branch) : branch_(std::move(branch)) {}
  DatabaseOwnerState(DatabaseOwnerState&&) = default;
  DatabaseOwnerState& operator=(DatabaseOwnerState&&) = default;

  branch::LocalBranch& local_branch() { return branch_; }

 private:
  branch::LocalBranch branch_;
};

using DatabaseOwner = LocalOwner<DatabaseOwnerState>;

// The database owner's final job: closes the branch (marks it closed and closes its
// storage, reporting that close) unless it is closed already.
base::Result<> database_owner_close_branch(DatabaseOwnerState& state);

// Starts a database owner over `storage` without the session checks: the owner
// opens the storage and the branch, checks the profile, installs the remote base
// when a binding is given and reports the binding. Used by open_captured_session
// and by tests that need a database owner of their own.
struct DatabaseOwnerStart {
  LocalStorageSpec storage;
  values::EngineProfile engine_profile = values::EngineProfile::WalExclusiveV1;
  std::optional<RemoteBinding> remote_binding;
};
struct SpawnedDatabaseOwner {
  std::shared_ptr<DatabaseOwner> owner;
  SessionBinding binding;
};
base::Result<SpawnedDatabaseOwner> spawn_database_owner(DatabaseOwnerStart start);

// The pieces of a captured session that the session layer assembles into its
// runtime. The database path is absolute and no VFS is named; the WAL state and
// the WAL-index coordinator exist only for "wal-exclusive-v1" and are shared by
// every connection of the session.
struct CapturedSession {
  SqliteTarget target;
  std::shared_ptr<DatabaseOwner> database_owner;
  values::EngineProfile engine_profile = values::EngineProfile::WalExclusiveV1;
  std::shared_ptr<capture::SharedWalState> wal_state;
  std::shared_ptr<capture::WalIndexCoordinator> wal_index;
  SessionBinding binding;
};

// Opens a captured session, in order: the name checks; "captured session owns its
// SQLite VFS" for a target naming a VFS; "captured session requires a filesystem
// database name" for an empty name or exactly ":memory:" (all contract_violation);
// the absolute path ("resolve local database path: <reason>", "resolve local
// database path: the working directory is not UTF-8", storage_unavailable); then the
// owner is started (its construction errors come back unchanged, the owner joined).
// On failure every input is released (a host adapter is destroyed once).
base::Result<CapturedSession> open_captured_session(LocalStorageSpec storage, SqliteTarget target,
                                                    values::EngineProfile engine_profile,
                                                    std::optional<RemoteBinding> remote_binding);

// The owner form of the branch access over the database owner: every branch
// operation through it runs as a caller job on the owner thread.
inline branch::BranchAccess database_owner_access(const std::shared_ptr<DatabaseOwner>& owner) {
  return branch_access_through_owner(owner);
}

}  // namespace quorvel::owner

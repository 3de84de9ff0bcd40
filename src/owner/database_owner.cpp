/*
 * Starts the thread that holds a session's local branch and turns a requested database name into
 * the pieces of a captured session. `open_captured_session` settles the name and path first, so a
 * bad target fails before any thread starts. `spawn_database_owner` then moves the start
 * description into a closure that builds the state on the owner thread. Results come back two
 * ways: the owner as the spawn result, the session binding through a reply slot that is read only
 * after the spawn succeeded.
 */
#include "owner/database_owner.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "branch/branch_names.h"
#include "branch/branch_open.h"
#include "branch/branch_records.h"
#include "storage/filesystem_local_storage.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;

std::optional<values::EngineProfile> stored_engine_profile(storage::LocalStorageAdapter& storage);

// The construction step, on the owner thread: storage, branch, profile check,
// remote base, binding report. Whatever was opened is dropped on failure.
base::Result<DatabaseOwnerState> construct_database_owner(DatabaseOwnerStart& start,
                                                          ReplySlot<SessionBinding>::Sender& binding_sender) {
  std::unique_ptr<storage::LocalStorageAdapter> storage;
  // Points into `start.storage`, whichever alternative that holds. Moving the host adapter out
  // below leaves the settings beside it intact, so the pointer stays good until the copy into
  // `options`.
  const branch::BranchOpenOptions* settings = nullptr;
  if (auto* filesystem = std::get_if<FilesystemStorageSpec>(&start.storage)) {
    std::shared_ptr<platform::FileSystem> fs =
        filesystem->file_system ? filesystem->file_system : platform::posix_file_system();
    QV_ASSIGN_OR_RETURN(storage, storage::FilesystemLocalStorage::open(filesystem->root,
                                                                        filesystem->compaction_threshold, fs));
    settings = &filesystem->settings;
  } else {
    // The variant has two alternatives, so what is not a filesystem spec is the host one; a third
    // alternative would make this std::get throw.
    auto& host = std::get<HostAdapterStorageSpec>(start.storage);
    if (!host.adapter) return base::fail(ErrorKind::InternalFailure, "local storage adapter is missing");
    storage = std::move(host.adapter);
    settings = &host.settings;
  }
  branch::BranchOpenOptions options = *settings;
  // The stored profile wins over the requested one for the open itself. A store created with
  // profile A and requested with B opens as A, and the comparison below then refuses it with a
  // message naming B. The lookup has to come before `storage` is moved into the branch.
  options.engine_profile = stored_engine_profile(*storage).value_or(start.engine_profile);
  QV_ASSIGN_OR_RETURN(branch::LocalBranch opened, branch::branch_open(std::move(storage), options));
  QV_ASSIGN_OR_RETURN(const values::EngineProfile profile, branch::branch_engine_profile(opened));
  // Compare with the request, not with `options`: those already carry the stored profile, so a
  // mismatch would go unnoticed.
  if (profile != start.engine_profile) {
    return base::fail(ErrorKind::ContractViolation,
                      "captured session requires the " + std::string(values::engine_profile_text(start.engine_profile)) +
                          " engine profile");
  }
  // Stays default when there is no remote binding, and is sent all the same, so the spawning side
  // receives a value either way.
  SessionBinding binding;
  if (start.remote_binding) {
    if (!start.remote_binding->install_remote_base)
      return base::fail(ErrorKind::InternalFailure, "remote binding has no remote-base installation");
    QV_ASSIGN_OR_RETURN(binding, start.remote_binding->install_remote_base(opened));
    // Destroys the installation step, and whatever it captured, here on the owner thread instead
    // of with the rest of `start`.
    start.remote_binding.reset();
  }
  // The binding goes out before the success report, so the opener finds it waiting.
  binding_sender.send(std::move(binding));
  return DatabaseOwnerState(std::move(opened));
}

// The engine profile an existing branch was created with, so that the branch opens
// with it and the owner can refuse a different requested profile by name; none for
// a new store or an identity the branch open itself will judge.
std::optional<values::EngineProfile> stored_engine_profile(storage::LocalStorageAdapter& storage) {
  base::Result<values::LocalName> name = branch::branch_fixed_name(branch::kIdentityName);
  if (!name) return std::nullopt;
  base::Result<base::Bytes> bytes = storage.read(*name);
  // A failed read counts as no stored profile, whatever its cause, and the branch open goes ahead
  // with the requested one.
  if (!bytes) return std::nullopt;
  values::WireResult<branch::BranchIdentity> identity = branch::branch_identity_decode(*bytes);
  if (!identity) return std::nullopt;
  return identity->engine_profile;
}

// Retries getcwd with a doubled buffer while the path does not fit: 4096, 8192 and so on up to
// 1048576 bytes. ERANGE at that last size, or any other error at any size, ends the search with a
// failure.
base::Result<std::string> working_directory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) break;
    if (errno != ERANGE || buffer.size() >= (std::size_t{1} << 20))
      return base::fail(ErrorKind::StorageUnavailable,
                        std::string("resolve local database path: ") + std::strerror(errno));
    buffer.resize(buffer.size() * 2);
  }
  // Copies up to the terminating NUL, so the unused rest of the buffer is left out.
  return std::string(buffer.data());
}

}  // namespace

base::Result<> check_sqlite_names(const SqliteTarget& target) {
  // A std::string can carry a NUL, but SQLite takes names as C strings and would stop at it,
  // opening a different name from the one given.
  if (target.database_name.find('\0') != std::string::npos)
    return base::fail(ErrorKind::ContractViolation, "SQLite database name must not contain an embedded NUL byte");
  if (target.vfs_name && target.vfs_name->find('\0') != std::string::npos)
    return base::fail(ErrorKind::ContractViolation, "SQLite VFS name must not contain an embedded NUL byte");
  return {};
}

// Joins, then rebuilds the path one component at a time. With "/home/u" as working directory,
// "./a//b/" joins to "/home/u/./a//b/" and comes out as "/home/u/a/b/". Resolving ".." by text
// alone could name another file when the component before it is a symbolic link.
std::string absolute_database_path(std::string_view name, std::string_view working_directory) {
  std::string joined;
  if (!name.empty() && name.front() == '/') {
    joined = std::string(name);
  } else {
    joined = std::string(working_directory);
    joined += '/';
    joined += name;
  }
  // A name with exactly two leading slashes keeps both (POSIX leaves its meaning
  // to the implementation); any other run of leading slashes is one root.
  const bool two_slashes = joined.size() >= 2 && joined[0] == '/' && joined[1] == '/' &&
                           (joined.size() == 2 || joined[2] != '/');
  // The root already ends in a slash, so `first` keeps the loop from adding another before the
  // first component. "///a" gives "/a", while "//a" stays "//a".
  std::string result = two_slashes ? "//" : "/";
  bool first = true;
  std::size_t position = 0;
  while (position <= joined.size()) {
    std::size_t end = joined.find('/', position);
    if (end == std::string::npos) end = joined.size();
    const std::string_view component(joined.data() + position, end - position);
    if (!component.empty() && component != ".") {
      if (!first) result += '/';
      result += component;
      first = false;
    }
    // Steps past the slash. After the last component `end` is the full length, so this passes it
    // and ends the loop.
    position = end + 1;
  }
  // Looks at `name`, not `joined`. The `first` test keeps a bare "/" from becoming "//".
  if (!first && name.size() > 0 && name.back() == '/') result += '/';
  return result;
}

base::Result<> database_owner_close_branch(DatabaseOwnerState& state) {
  branch::LocalBranch& branch = state.local_branch();
  if (branch.closed) return {};
  // Set before the storage is closed, so a failing close is reported once and a later call returns
  // success without trying again.
  branch.closed = true;
  if (!branch.storage) return {};
  return branch.storage->close();
}

base::Result<SpawnedDatabaseOwner> spawn_database_owner(DatabaseOwnerStart start) {
  // The construction sends the binding before its success report, and a failed
  // spawn has dropped the construction (and with it the sender) before it returns.
  ReplySlot<SessionBinding> binding_slot;
  DatabaseOwner::SpawnParams params;
  params.thread_name = kDatabaseOwnerThreadName;
  // The closure is move-only, since `start` may own a host adapter, and mutable, since
  // construction moves parts out of `start`.
  params.construct = [start = std::move(start), sender = binding_slot.sender()]() mutable {
    return construct_database_owner(start, sender);
  };
  params.final_operation = DatabaseOwner::FinalOperation(
      [](DatabaseOwnerState& state) { return database_owner_close_branch(state); });
  params.release_mode = ReleaseMode::kHoldWorkerLock;
  QV_ASSIGN_OR_RETURN(std::shared_ptr<DatabaseOwner> owner, DatabaseOwner::spawn(std::move(params)));
  std::optional<SessionBinding> binding = binding_slot.receive(nullptr);
  if (!binding) return base::fail(ErrorKind::InternalFailure, "session binding result was not reported");
  return SpawnedDatabaseOwner{std::move(owner), std::move(*binding)};
}

base::Result<CapturedSession> open_captured_session(LocalStorageSpec storage, SqliteTarget target,
                                                    values::EngineProfile engine_profile,
                                                    std::optional<RemoteBinding> remote_binding) {
  QV_TRY(check_sqlite_names(target));
  if (target.vfs_name) return base::fail(ErrorKind::ContractViolation, "captured session owns its SQLite VFS");
  // Only the exact text is refused: "./:memory:" passes and becomes a file path. Rejecting the
  // empty name also keeps the `front()` call below valid.
  if (target.database_name.empty() || target.database_name == ":memory:")
    return base::fail(ErrorKind::ContractViolation, "captured session requires a filesystem database name");
  std::string path = target.database_name;
  // An absolute name never asks for the working directory, so it opens even where that directory
  // cannot be read or is not UTF-8.
  if (path.front() != '/') {
    QV_ASSIGN_OR_RETURN(const std::string cwd, working_directory());
    if (!base::is_utf8(std::string_view(cwd)))
      return base::fail(ErrorKind::StorageUnavailable,
                        "resolve local database path: the working directory is not UTF-8");
    path = absolute_database_path(path, cwd);
  } else {
    path = absolute_database_path(path, "/");
  }

  QV_ASSIGN_OR_RETURN(SpawnedDatabaseOwner spawned,
                      spawn_database_owner({std::move(storage), engine_profile, std::move(remote_binding)}));
  CapturedSession session;
  session.target = SqliteTarget{std::move(path), std::nullopt};
  session.database_owner = std::move(spawned.owner);
  // The requested profile is also the branch's own here, because construction fails on a mismatch.
  session.engine_profile = engine_profile;
  if (engine_profile == values::EngineProfile::WalExclusiveV1) {
    session.wal_state = capture::SharedWalState::create();
    session.wal_index = capture::wal_index_coordinator_new();
  }
  session.binding = std::move(spawned.binding);
  return session;
}

}  // namespace quorvel::owner

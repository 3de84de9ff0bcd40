// The Snapshot's open and the directory it creates for itself.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "sdk/client_identity.h"
#include "sdk/directory_claim.h"
#include "sdk/error_mapping.h"
#include "sdk/open_database.h"
#include "sdk/remote_ops.h"
#include "sdk/session_calls.h"
#include "sdk/statement_target.h"

namespace quorvel::sdk {

namespace {

struct DirectoryIdentity {
  bool directory = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The path's own metadata, a symbolic link not followed; nullopt when it cannot be read.
std::optional<DirectoryIdentity> directory_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return DirectoryIdentity{S_ISDIR(st.st_mode), static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino)};
}

// The session of a Snapshot: identity, settings without automatic checkpoints, a
// sparse session pinned to the revision, and the busy timeout set now. A session
// that opened but whose timeout failed is closed and released before the error.
SdkResult<std::shared_ptr<Snapshot>> open_snapshot_session(const std::string& path,
                                                           std::optional<SnapshotDirectoryGuard> guard,
                                                           std::shared_ptr<ExchangeHolder> exchange,
                                                           const Revision& revision, const OpenOptions& options) {
  QV_ASSIGN_OR_RETURN(const std::string identity, resolve_client_identity(path, options.client_id));
  OpenSettings settings = build_session_options(options, true);
  settings.connection.checkpoint.automatic = false;
  RuntimeCallResult<std::shared_ptr<SessionHolder>> session =
      open_sparse_session(path, identity, revision, settings, *exchange);
  if (!session) return std::unexpected(map_runtime_error(std::move(session).error()));

  RuntimeCallResult<void> timeout =
      SessionStatementTarget(*session).initialize_busy_timeout(options.connection.busy_timeout_ms);
  if (!timeout) {
    SdkError error = map_runtime_error(std::move(timeout).error());
    if (RuntimeCallResult<void> closed = close_runtime_session(**session); !closed) {
      error = append_failure_note(std::move(error), "snapshot initialization close",
                                  map_runtime_error(std::move(closed).error()));
    }
    return std::unexpected(std::move(error));
  }

  std::shared_ptr<const AnalyticalEnginePath> analytical_engine;
  if (options.analytical_engine) {
    analytical_engine =
        std::make_shared<const AnalyticalEnginePath>(resolve_analytical_engine_path(*options.analytical_engine));
  }
  note_remote_engine_profile(exchange, options.engine_profile);
  return std::make_shared<Snapshot>(std::move(guard), std::move(*session), std::move(exchange), revision,
                                    options.connection.maximum_rows, std::move(analytical_engine));
}

}  // namespace

std::optional<SnapshotDirectoryGuard> create_snapshot_directory(const std::string& path,
                                                                std::vector<std::string>* created_ancestors) {
  const std::filesystem::path given(path);
  if (!given.has_parent_path() && !given.has_filename()) return std::nullopt;
  const std::filesystem::path last = given.filename();
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  std::filesystem::path parent = given.parent_path();
  if (parent.empty()) parent = ".";
  // The directories made are recorded straight into the caller's list, and nothing
  // allocates between the last mkdir and the return, so that a failed allocation
  // cannot leave a directory made here that the caller does not know of.
  std::vector<std::string> unrecorded;
  std::vector<std::string>& made = created_ancestors != nullptr ? *created_ancestors : unrecorded;
  if (!make_database_directory(parent.string(), made)) return std::nullopt;
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(parent, error);
  if (error) canonical = parent;
  std::string joined = (canonical / last).string();
  if (::mkdir(joined.c_str(), 0777) != 0) return std::nullopt;
  const std::optional<DirectoryIdentity> identity = directory_identity(joined);
  if (!identity || !identity->directory) return SnapshotDirectoryGuard{.created = false, .path = std::move(joined)};
  return SnapshotDirectoryGuard{
      .created = true, .device = identity->device, .inode = identity->inode, .path = std::move(joined)};
}

void remove_created_directory(const std::optional<SnapshotDirectoryGuard>& guard) {
  if (!guard || !guard->created) return;
  const std::optional<DirectoryIdentity> identity = directory_identity(guard->path);
  if (!identity || !identity->directory || identity->device != guard->device || identity->inode != guard->inode) {
    return;
  }
  if (auto names = platform::posix_file_system()->list_directory(guard->path); names) {
    (void)unlink_library_files(guard->path, *names, true);
  }
  (void)::rmdir(guard->path.c_str());
}

SdkResult<std::shared_ptr<Snapshot>> open_snapshot(std::string_view path, const Remote& remote,
                                                   const Revision& revision, OpenOptions options) {
  if (path.empty()) {
    return std::unexpected(sdk_error(error_code::kInvalidArgument, "database path is empty",
                                     "Pass a nonempty local path and retry.", ErrorCategory::Caller));
  }
  QV_TRY(check_open_option_bounds(options));
  QV_TRY(check_open_encryption_key(options));
  const std::string absolute = lexical_absolute_path(path).value_or(std::string(path));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<ExchangeHolder> exchange, remote.borrow_exchange());
  QV_TRY(check_client_id(options.client_id));

  // The directory, created when it can be, and its claim, under which the open and
  // the clean-up of its failure run. The clean-up runs on every way out but success,
  // an exception included: without a claim it removes the directories this open
  // made (each only while empty); under the claim, on a first open, the library files
  // the open added and then a directory it made, when nothing else is in it.
  std::vector<std::string> created;
  std::optional<SnapshotDirectoryGuard> guard;
  std::optional<DirectoryClaim> claim;
  FailedOpenCleanup cleanup([&] {
    std::vector<std::string> made = created;
    if (guard && guard->created) made.push_back(guard->path);
    if (!claim) {
      remove_created_ancestors(made);
      return;
    }
    const bool made_here = claim->found_empty() && directory_was_created(claim->path(), made);
    if (!made_here && claim->holds(kClientIdentityFileName)) return;
    claim->remove_added_library_files();
    if (made_here && claim->remove_directory_if_empty()) remove_created_ancestors(made);
  });
  while (!claim) {
    guard = create_snapshot_directory(absolute, &created);
    const std::string session_path = guard ? guard->path : absolute;
    if (!guard) QV_TRY(make_database_directory(session_path, created));
    QV_ASSIGN_OR_RETURN(std::optional<DirectoryClaim> taken, DirectoryClaim::take(session_path));
    // nullopt: an earlier holder removed the directory; create it again.
    if (taken) claim = std::move(*taken);
  }
  // Another open that used the directory between its creation and this claim makes
  // it theirs as much as this open's.
  if (guard && guard->created && (!claim->found_empty() || claim->device() != guard->device ||
                                  claim->inode() != guard->inode)) {
    guard->created = false;
  }
  // From here on the Snapshot knows its directory, created or not, so that its close
  // can clean it up: the claim's path, device and inode.
  guard = SnapshotDirectoryGuard{.created = guard && guard->created,
                                 .device = claim->device(),
                                 .inode = claim->inode(),
                                 .path = claim->path()};
  const auto fail = [&](SdkError error) -> std::unexpected<SdkError> {
    cleanup.run();
    return std::unexpected(std::move(error));
  };
  if (SdkResult<void> marked = mark_snapshot_directory(*claim); !marked) return fail(std::move(marked).error());
  SdkResult<std::shared_ptr<Snapshot>> snapshot =
      open_snapshot_session(claim->path(), guard, std::move(exchange), revision, options);
  if (!snapshot) return fail(std::move(snapshot).error());
  cleanup.dismiss();
  return snapshot;
}

}  // namespace quorvel::sdk

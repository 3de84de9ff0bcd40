// The two opens of an object that owns a runtime session: a Database on a local
// directory (alone, or bound to a Remote whose bucket it synchronises with), and a
// read-only Snapshot of one retained revision of a Remote's bucket in a local
// directory of its own. Both check the options, bind the directory to its durable
// client identity (client_identity.h), derive the runtime session settings and open
// the session through the session calls.
//
// A Snapshot's open creates its directory when it can and remembers its directory
// (path, device and inode, and whether it created it) so that its close removes the
// library's files there (directory_files.h) and, when the open created the
// directory, the directory itself once it is empty; a directory that existed before
// stays, and so does every name that is not the library's. A Snapshot and a
// Database never share a directory (directory_claim.h).
//
// Both opens run under the directory's claim (directory_claim.h) from before they
// touch the directory until their session is open or their failure is cleaned up: a
// failed first open removes the library files it added and then the directory it
// created and found empty, with the ancestors it made, when nothing else was put
// there meanwhile; never a name that is not the library's, nor anything that another
// open made or a runtime session holds. An exception on the way (a failed
// allocation) cleans up the same way.
//
// Ownership: the opened object owns its session; an object opened on a Remote
// holds a reference to the Remote's exchange holder until it closes. A failed open
// leaves no runtime session open and no reference behind.
//
// Threads: any thread. Opens of one directory, in any process, run one after the
// other under the directory's claim; an open of a directory that another Database or
// Snapshot holds open fails with temporarily_unavailable "local directory is already
// open by another database or snapshot" (the local store's owner lock).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/open_options.h"
#include "sdk/sdk_error.h"
#include "sdk/sdk_objects.h"

namespace quorvel::sdk {

// The runtime's message when another Database or Snapshot holds the directory.
inline constexpr std::string_view kDirectoryAlreadyOpen = "local directory is already open by another database or snapshot";

// Opens the Database in `path` (created when missing): a local session, or with
// `remote` a sparse session on the Remote's exchange. Failures: invalid_argument
// "database path is empty"; the option bounds; invalid_state "encryption_key:
// encryption key must not be all zero bytes"; remote_closed "remote is closed";
// invalid_argument "database directory holds a snapshot: <path>"; the identity's
// failures; the runtime's, mapped. The busy timeout is applied by
// the Database's first operation.
SdkResult<std::shared_ptr<Database>> open_database(std::string_view path, const Remote* remote, OpenOptions options);

// Opens a read-only Snapshot of `revision` of the Remote's bucket in `path`, with
// the busy timeout set at once. The Snapshot's directory guard is always present:
// created says whether this open made the directory. Refused with invalid_argument "snapshot directory
// holds a database: <path>" where a Database keeps its identity or local store.
SdkResult<std::shared_ptr<Snapshot>> open_snapshot(std::string_view path, const Remote& remote,
                                                   const Revision& revision, OpenOptions options);

// The directory guard of a Snapshot's open: creates the parent (and its missing
// ancestors) and then the directory itself under the canonical parent. A directory
// this call created gives a guard with created true, its device, inode and path
// (what was created but no longer reads as a directory gives created false); no
// parent, a parent that cannot be created, or a path that exists already give none.
// The directories made on the way to the parent are added to `created_ancestors`
// (outermost first) when it is given.
std::optional<SnapshotDirectoryGuard> create_snapshot_directory(const std::string& path,
                                                                std::vector<std::string>* created_ancestors = nullptr);

// When the guard says the open created the directory and the path still names that
// same directory (device and inode): removes the library's files there and then the
// directory if that left it empty; failures ignored.
void remove_created_directory(const std::optional<SnapshotDirectoryGuard>& guard);

}  // namespace quorvel::sdk

// The claim on a database directory: an exclusive flock(2) on the empty file
// ".quorvel-open-lock" inside the directory, held by an open of a Database or a
// Snapshot from before it reads or writes anything in the directory until its
// runtime session is open (or its failure is cleaned up), and by a Snapshot's close
// from before its session lets go of the directory until the directory is removed.
// Opens and closes of one directory, in one process or several, thus run one at a
// time, and whatever a failed open or a close removes, it removes while no other
// open can be looking at it.
//
// A claim holder may remove the lock file with the directory. A waiter that then
// gets the lock holds it on a file that no longer has the name; it sees that (the
// name no longer leads to its inode) and starts again, creating the directory and
// the lock file anew.
//
// What a failed open removes: the entries it added to the directory (the names found
// when the claim was taken are kept), or, when the open created the directory and
// found it empty under the claim, the whole directory and the ancestors it created.
// Nothing is removed while the local store's owner lock is held: a runtime session
// that holds it owns the directory.
//
// The database directory's kind: a Snapshot marks its directory with the empty file
// ".quorvel-snapshot". A Database is not opened where that file is, and a Snapshot is
// not opened where a Database's identity or local store is without it.
//
// Threads: a claim belongs to one open or close; the functions may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/sdk_error.h"

namespace quorvel::sdk {

inline constexpr std::string_view kOpenLockFileName = ".quorvel-open-lock";
inline constexpr std::string_view kSnapshotMarkerFileName = ".quorvel-snapshot";

// Creates `path` and its missing ancestors (0777 before the umask). On success and
// on failure, `created` lists the directories this call made, outermost first.
// Failure: invalid_argument "create database directory <path>: <system text>",
// "Use a writable local database path and retry.".
SdkResult<void> make_database_directory(const std::string& path, std::vector<std::string>& created);

// Removes the directories of `created` (outermost first) from the innermost out, each
// only while it is empty; stops at the first that cannot be removed.
void remove_created_ancestors(const std::vector<std::string>& created);

class DirectoryClaim {
 public:
  // Takes the claim on the existing directory `path`, waiting while another open or
  // close holds it. nullopt: the directory vanished under the caller (an earlier
  // holder removed it); the caller creates it again and retries. Failure:
  // invalid_argument "claim database directory <path>: <system text>", "Use writable
  // durable local storage and retry.".
  static SdkResult<std::optional<DirectoryClaim>> take(const std::string& path);

  DirectoryClaim(DirectoryClaim&& other) noexcept;
  DirectoryClaim& operator=(DirectoryClaim&& other) noexcept;
  DirectoryClaim(const DirectoryClaim&) = delete;
  DirectoryClaim& operator=(const DirectoryClaim&) = delete;
  ~DirectoryClaim();

  const std::string& path() const { return path_; }
  // The directory's entries when the claim was taken, the lock file left out; nullopt
  // when they could not be listed (then nothing counts as added).
  const std::optional<std::vector<std::string>>& names_before() const { return names_before_; }
  bool found_empty() const { return names_before_ && names_before_->empty(); }
  bool holds(std::string_view name) const;

  // Removes what was added since the claim was taken (the identity file last, then the
  // lock file if this claim created it), unless
  // a runtime session holds the local store. Failures are ignored.
  void remove_added_entries() const;
  // Removes the directory tree, when no runtime session holds the local store and the
  // path still names the directory the claim was taken on (device and inode).
  // Returns whether it did.
  bool remove_directory_tree() const;
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

 private:
  DirectoryClaim(int fd, std::string path, std::optional<std::vector<std::string>> names_before,
                 bool lock_created, std::uint64_t device, std::uint64_t inode);
  void release();

  int fd_ = -1;
  std::string path_;
  std::optional<std::vector<std::string>> names_before_;
  bool lock_created_ = false;  // the lock file did not exist before this claim
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// The claim of a Database's open: creates `path` and its missing ancestors (listed in
// `created`, outermost first) and takes the claim, again after the directory vanished
// under it. A failure removes the directories it made.
SdkResult<DirectoryClaim> claim_database_directory(const std::string& path, std::vector<std::string>& created);

// Under a claim: a Database may open here. Failure: invalid_argument "database
// directory holds a snapshot: <path>".
SdkResult<void> check_database_directory(const DirectoryClaim& claim);
// Under a claim: a Snapshot may open here, and the directory is marked as a
// Snapshot's. Failures: invalid_argument "snapshot directory holds a database:
// <path>"; the system's text of a failed marker creation.
SdkResult<void> mark_snapshot_directory(const DirectoryClaim& claim);

}  // namespace quorvel::sdk

// The claim on a database directory: an exclusive flock(2) on the empty file
// ".quorvel-open-lock" inside the directory, held by an open of a Database or a
// Snapshot from before it reads or writes anything in the directory until its
// runtime session is open (or its failure is cleaned up), and by a Snapshot's close
// from before its session lets go of the directory until its files are removed.
// Opens and closes of one directory, in one process or several, thus run one at a
// time, and whatever a failed open or a close removes, it removes while no other
// open can be looking at it. The claim keeps only quorvel's opens out: other
// programs may write into the directory at any time.
//
// Waiting for the claim is bounded (directory_claim_wait, 10 seconds): an open or
// close that another process's open or close keeps out for longer (one stopped or
// hung inside it) fails with temporarily_unavailable, category Retry, naming the
// directory.
//
// A claim holder may remove the lock file with the directory. A waiter that then
// gets the lock holds it on a file that no longer has the name; it sees that (the
// name no longer leads to its inode) and starts again, creating the directory and
// the lock file anew.
//
// What a clean-up removes: only the library's own names (directory_files.h), never
// another name, so that files and trees another program keeps in the directory or
// writes there during the open survive. A failed open removes the library's names it
// added (those not there when the claim was taken); when it created the directory
// itself and found it empty under the claim, it then removes the directory and the
// ancestors it created, each only while it is empty. A Snapshot's close removes every
// library name (a Snapshot's directory holds no other library files than its own),
// and its directory only when its open created it and it is empty. Nothing is
// removed while the local store's owner lock is held: a runtime session that holds
// it owns the directory.
//
// The database directory's kind: a Snapshot marks its directory with the empty file
// ".quorvel-snapshot". A Database is not opened where that file is, and a Snapshot is
// not opened where a Database's identity or local store is without it. A marked
// directory whose local store nobody holds keeps only a dead Snapshot's files (a
// Snapshot killed before its close): the next open of either kind removes them first.
//
// Threads: a claim belongs to one open or close; the functions may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/directory_files.h"
#include "sdk/sdk_error.h"

namespace quorvel::sdk {

// How long an open or a close waits for another's claim on a directory before it
// fails; 10 seconds unless set (tests shorten it). Any thread.
std::chrono::milliseconds directory_claim_wait();
void set_directory_claim_wait(std::chrono::milliseconds wait);

// Creates `path` and its missing ancestors (0777 before the umask). On success and
// on failure, `created` lists the directories this call made, outermost first.
// Failure: invalid_argument "create database directory <path>: <system text>",
// "Use a writable local database path and retry.".
SdkResult<void> make_database_directory(const std::string& path, std::vector<std::string>& created);

// Removes the directories of `created` (outermost first) from the innermost out, each
// only while it is empty; stops at the first that cannot be removed.
void remove_created_ancestors(const std::vector<std::string>& created);

// Unlinks the library's names among `names` (the entries of `directory`) in the order
// of directory_files.h, then the claim's lock file when `with_lock_file`; any other
// name stays. Returns whether anything was removed. Failures are ignored.
bool unlink_library_files(const std::string& directory, const std::vector<std::string>& names, bool with_lock_file);

// Whether `path` (trailing slashes aside) is one of the directories in `created`.
bool directory_was_created(std::string_view path, const std::vector<std::string>& created);

class DirectoryClaim {
 public:
  // Takes the claim on the existing directory `path`, waiting while another open or
  // close holds it, at most directory_claim_wait(). nullopt: the directory vanished
  // under the caller (an earlier holder removed it); the caller creates it again and
  // retries. Failures: temporarily_unavailable "claim database directory <path>: held
  // by another open or close for longer than <n> ms", "Retry once the other open or
  // close of the directory has finished.", category Retry; invalid_argument "claim
  // database directory <path>: <system text>", "Use writable durable local storage and
  // retry.".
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

  // Removes the library's names that were added since the claim was taken, in the
  // order of directory_files.h, then the lock file if this claim created it, unless a
  // runtime session holds the local store or the path no longer names the directory
  // the claim was taken on. Other names stay. Failures are ignored.
  void remove_added_library_files() const;
  // The same for every library name in the directory, the lock file included: the
  // clean-up of a Snapshot's close.
  void remove_library_files() const;
  // Removes the directory itself when it is empty and the path still names the
  // directory the claim was taken on (device and inode). Returns whether it did.
  bool remove_directory_if_empty() const;
  // A dead Snapshot's files: when the directory holds the Snapshot marker and nobody
  // holds its local store, removes every library name but the lock file (the marker
  // last) and forgets them from names_before(). Failures are ignored.
  void clear_dead_snapshot();
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

 private:
  DirectoryClaim(int fd, std::string path, std::optional<std::vector<std::string>> names_before,
                 bool lock_created, std::uint64_t device, std::uint64_t inode);
  void release();
  bool still_names_directory() const;
  void remove_names(const std::vector<std::string>& names, bool with_lock_file) const;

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

// Under a claim: a Database may open here (a dead Snapshot's files are cleared
// first). Failure: invalid_argument "database directory holds a snapshot: <path>".
SdkResult<void> check_database_directory(DirectoryClaim& claim);
// Under a claim: a Snapshot may open here, and the directory is marked as a
// Snapshot's (a dead Snapshot's files are cleared first). Failures: invalid_argument
// "snapshot directory holds a database: <path>"; the system's text of a failed
// marker creation.
SdkResult<void> mark_snapshot_directory(DirectoryClaim& claim);

// Runs a failed open's clean-up exactly once: when the open asks for it (run), or
// when the open's scope is left another way without dismiss() (an exception, such as
// a failed allocation), so that no way out of a failed open skips it. Whatever the
// clean-up throws is swallowed: it is best effort.
template <class Undo>
class FailedOpenCleanup {
 public:
  explicit FailedOpenCleanup(Undo undo) : undo_(std::move(undo)) {}
  FailedOpenCleanup(const FailedOpenCleanup&) = delete;
  FailedOpenCleanup& operator=(const FailedOpenCleanup&) = delete;
  ~FailedOpenCleanup() { run(); }

  void run() noexcept {
    if (!pending_) return;
    pending_ = false;
    try {
      undo_();
    } catch (...) {
    }
  }
  void dismiss() noexcept { pending_ = false; }

 private:
  Undo undo_;
  bool pending_ = true;
};

}  // namespace quorvel::sdk

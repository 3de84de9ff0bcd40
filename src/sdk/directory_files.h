// The names the library itself creates directly inside a database or snapshot
// directory, all in one list. A clean-up of a directory (a failed open, a Snapshot's
// close, the files a killed Snapshot left) removes these names and no other: files
// and trees that the application or another program keeps there are never touched.
//
// The list, by the layer that creates each name (the library creates nothing below
// the directory, so none of them is a directory itself):
//   SQLite, through the capture VFS, under the runtime's default database name
//   (the SDK never names another database file):
//     "quorvel_runtime-engine"             the main database file
//     "quorvel_runtime-engine-wal"         its WAL (WAL profile)
//     "quorvel_runtime-engine-journal"     its rollback journal (rollback profile)
//     "quorvel_runtime-engine-shm"         the WAL-index name SQLite asks about; the
//                                          capture VFS keeps the index in process, so
//                                          it is listed only in case SQLite leaves it
//     (ATTACH is refused, so SQLite never writes a super-journal here, and its
//     temporary files go to the system's temporary directory)
//   the filesystem local store:
//     "quorvel_runtime-local-v1.compact.tmp"  a compaction's target until its rename
//     "quorvel_runtime-local-v1.bin"          the container
//     "quorvel_runtime-local-v1.lock"         the owner lock
//   the SDK:
//     ".quorvel-client-id.tmp-<16 hex>"   an identity being written (link(2) gives it
//                                          the final name)
//     ".quorvel-client-id"                the durable client identity
//     ".quorvel-snapshot"                 the Snapshot marker
//     ".quorvel-open-lock"                the directory's claim (directory_claim.h)
//
// Threads: constants and pure functions.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sdk {

inline constexpr std::string_view kOpenLockFileName = ".quorvel-open-lock";
inline constexpr std::string_view kSnapshotMarkerFileName = ".quorvel-snapshot";

// The fixed names, in the order a clean-up removes them: the engine's files, the local
// store's (its lock last), the identity, the Snapshot marker. The identity's temporary
// files go just before the identity; the claim's lock file, also the library's, goes
// after everything else and is left to the claim (directory_claim.h), which holds it.
inline constexpr std::array<std::string_view, 9> kLibraryFileNames = {
    "quorvel_runtime-engine",
    "quorvel_runtime-engine-wal",
    "quorvel_runtime-engine-journal",
    "quorvel_runtime-engine-shm",
    "quorvel_runtime-local-v1.compact.tmp",
    "quorvel_runtime-local-v1.bin",
    "quorvel_runtime-local-v1.lock",
    ".quorvel-client-id",
    ".quorvel-snapshot",
};

// A temporary identity file: ".quorvel-client-id.tmp-" and 16 lower-case hex digits.
bool is_identity_temp_file_name(std::string_view name);

// Whether the library creates `name` in a directory: one of kLibraryFileNames, a
// temporary identity file or the claim's lock file.
bool is_library_file_name(std::string_view name);

// The library's names among `names`, the claim's lock file left out, in the order a
// clean-up removes them.
std::vector<std::string> library_files_in_removal_order(const std::vector<std::string>& names);

}  // namespace quorvel::sdk

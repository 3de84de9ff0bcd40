// The durable client identity of a database directory: the file ".quorvel-client-id"
// directly inside the directory holds the identity text and one LF. It is created
// once and never rewritten; every later open of the directory reads it, and the
// runtime's local branch records the same identity, so a directory keeps one
// identity for ever.
//
// The file only ever appears complete: the identity is written to a temporary file
// in the same directory, flushed to stable storage, and then given the final name
// with link(2), which fails when the name exists already. Of several opens racing on
// a new directory exactly one link succeeds; the others read the winner's file. The
// directory is flushed after the link so the name is durable before the identity is
// used. A process killed at any step leaves either no identity file (the next open
// starts again) or a complete one, plus perhaps a temporary file that the next open
// removes.
//
// A generated identity is "client-" and 32 lower-case hexadecimal digits: two 64-bit
// FNV-1a hashes of the directory's path, the host name and the process id, each
// mixed with 64 bits from the system's random source, so that devices that use the
// same path, host name and process id still get distinct identities.
//
// Threads: every function may run on any thread; nothing is shared but the file
// system.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "sdk/sdk_error.h"

namespace quorvel::sdk {

inline constexpr std::string_view kClientIdentityFileName = ".quorvel-client-id";
// Temporary files of an identity being written start with this name.
inline constexpr std::string_view kClientIdentityTempPrefix = ".quorvel-client-id.tmp-";

// The file-system calls of the identity: those of the platform's FileSystem (all
// forwarded to `target`), plus link(2), which the platform does not offer. A test
// derives from it to fail or interrupt any step.
class IdentityFileSystem : public platform::FileSystemWrapper {
 public:
  explicit IdentityFileSystem(std::shared_ptr<platform::FileSystem> target = platform::posix_file_system());
  // Makes `to` a second name of the file `from`; fails with EEXIST when `to` exists.
  virtual platform::IoResult<> link(const std::string& from, const std::string& to);
};

// The portable identity rule: 1 to 128 bytes, the first an ASCII letter or digit,
// every byte an ASCII letter, digit, "-", ".", ":" or "_".
bool is_portable_identity(std::string_view text);

// Text with leading and trailing Unicode white space removed. Text that is not
// valid UTF-8 is trimmed of ASCII white space only.
std::string_view trim_identity_text(std::string_view text);

// The generated identity of a database directory from the seed parts and 16 random
// bytes: "client-", then the two FNV-1a hashes of the seed (offset bases
// 0xcbf29ce484222325 and 0x84222325cbf29ce4), each XORed with 8 of the random bytes
// (little-endian), as 16 zero-padded lower-case hex digits. Seed: the path (invalid
// UTF-8 replaced by U+FFFD), NUL, the host name, NUL, the process id in decimal.
std::string generated_client_identity(std::string_view canonical_path, std::string_view host_name,
                                      std::uint64_t process_id, const std::array<std::uint8_t, 16>& random);

// 16 bytes from the system's random source (getrandom, else /dev/urandom).
SdkResult<std::array<std::uint8_t, 16>> system_random_bytes();

// The generated identity for the directory at `path` in this process: its canonical
// path (the path as given when that fails), $HOSTNAME (empty when unset or not
// UTF-8), the process id and fresh random bytes.
SdkResult<std::string> generate_client_identity(platform::FileSystem& fs, const std::string& path);

// The identity of the database directory at `path`, creating the directory (and its
// missing ancestors) and the identity file as needed. A given `client_id` must be a
// portable identity and must equal the stored identity byte for byte; without one a
// new directory gets a generated identity. Every failure is invalid_argument with
// category Caller:
//   - "client_id is not a portable quorvel identity" (nothing touched);
//   - the system's text of a failed directory creation, "Use a writable local
//     database path and retry.";
//   - the system's text of a failed write, fsync or link, "Use writable durable
//     local storage and retry." (no identity file is left behind);
//   - the system's text of a failed read of the existing file, "Repair the durable
//     database identity and retry.";
//   - "client_id disagrees with the durable database identity" when the stored
//     identity is not portable or differs from `client_id`.
//
// Failures of file-system calls name the call and the path: "<operation> <path>:
// <system text>", e.g. "create database directory /x/y: Not a directory".
SdkResult<std::string> resolve_client_identity(std::string_view path, const std::optional<std::string>& client_id);
SdkResult<std::string> resolve_client_identity(IdentityFileSystem& fs, std::string_view path,
                                               const std::optional<std::string>& client_id);

// The first check of resolve_client_identity alone, for an open that must refuse a
// bad client_id before it touches the file system: invalid_argument "client_id is
// not a portable quorvel identity".
SdkResult<void> check_client_id(const std::optional<std::string>& client_id);

}  // namespace quorvel::sdk

// Resolution of the durable client identity: read the identity file, or write it
// through a temporary file and link(2) so that it only ever appears complete.
//
// Steps of a first open (each marked with a sync point, which the crash tests use to
// kill a process there):
//   create the directory; find no identity file;
//   create ".quorvel-client-id.tmp-<16 hex>" exclusively (0666)   "client_identity:temp-created"
//   write the identity and LF                                     "client_identity:temp-written"
//   fsync and close it                                            "client_identity:temp-synced"
//   link it to ".quorvel-client-id" (EEXIST: another open won)    "client_identity:linked"
//   remove the temporary name                                     "client_identity:temp-removed"
//   remove temporary files that interrupted opens left behind
//   fsync the directory                                           "client_identity:directory-synced"
// A process killed before the link leaves no identity file; after it, a complete
// one. The directory is flushed on every open, so an identity that a killed open
// linked but never flushed is durable before anything uses it.
#include "sdk/client_identity.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/sync_point.h"

namespace quorvel::sdk {

namespace {

constexpr std::string_view kDirectoryRemediation = "Use a writable local database path and retry.";
constexpr std::string_view kWriteRemediation = "Use writable durable local storage and retry.";
constexpr std::string_view kReadRemediation = "Repair the durable database identity and retry.";

std::unexpected<SdkError> identity_failure(std::string message, std::string_view remediation) {
  return std::unexpected(
      sdk_error(error_code::kInvalidArgument, std::move(message), remediation, ErrorCategory::Caller));
}

// A failed file-system call, named by what it did and on which path:
// "<operation> <path>: <system text>". Running out of a process or system resource
// says nothing about the directory or its identity: descriptors (EMFILE, ENFILE)
// are a temporarily_unavailable failure to retry once files are closed, and memory
// (ENOMEM) is the SDK's out-of-memory failure.
std::unexpected<SdkError> io_failure(const platform::IoError& error, std::string_view operation,
                                     std::string_view path, std::string_view remediation) {
  std::string message = std::string(operation) + " " + std::string(path) + ": " + error.message;
  if (error.code == EMFILE || error.code == ENFILE) {
    return std::unexpected(sdk_error(error_code::kTemporarilyUnavailable, std::move(message),
                                     kTooManyOpenFilesRemediation, ErrorCategory::Retry));
  }
  if (error.code == ENOMEM) return std::unexpected(out_of_memory_error());
  return identity_failure(std::move(message), remediation);
}

std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The whole file at `path`; nullopt when it does not exist.
platform::IoResult<std::optional<std::string>> read_identity_file(platform::FileSystem& fs,
                                                                  const std::string& path) {
  platform::OpenOptions options;
  auto file = fs.open(path, options);
  if (!file) {
    if (file.error().code == ENOENT) return std::optional<std::string>();
    return std::unexpected(std::move(file).error());
  }
  std::string content;
  char buffer[512];
  for (;;) {
    auto got = (*file)->read_at(buffer, sizeof buffer, content.size());
    if (!got) return std::unexpected(std::move(got).error());
    if (*got == 0) break;
    content.append(buffer, *got);
  }
  if (auto closed = (*file)->close(); !closed) return std::unexpected(std::move(closed).error());
  return std::optional<std::string>(std::move(content));
}

SdkResult<std::string> temp_identity_name() {
  auto random = system_random_bytes();
  if (!random) return std::unexpected(std::move(random).error());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name(kClientIdentityTempPrefix);
  for (std::size_t i = 0; i < 8; ++i) {
    name.push_back(kDigits[(*random)[i] >> 4]);
    name.push_back(kDigits[(*random)[i] & 0xF]);
  }
  return name;
}

// Writes `content` into a new temporary file of `directory`, flushed and closed.
// Returns its path; on failure no temporary file is left.
SdkResult<std::string> write_temp_identity(IdentityFileSystem& fs, std::string_view directory,
                                           std::string_view content) {
  auto name = temp_identity_name();
  if (!name) return std::unexpected(std::move(name).error());
  const std::string temp = join(directory, *name);
  platform::OpenOptions options;
  options.write = true;
  options.create = true;
  options.exclusive = true;
  options.mode = 0666;
  auto file = fs.open(temp, options);
  if (!file) return io_failure(file.error(), "create database identity file", temp, kWriteRemediation);
  QV_SYNC_POINT("client_identity:temp-created");
  platform::IoResult<> done = (*file)->write_at(content.data(), content.size(), 0);
  if (done) QV_SYNC_POINT("client_identity:temp-written");
  if (done) done = (*file)->sync();
  if (done) done = (*file)->close();
  if (!done) {
    file->reset();
    (void)fs.remove_file(temp);
    return io_failure(done.error(), "write database identity file", temp, kWriteRemediation);
  }
  QV_SYNC_POINT("client_identity:temp-synced");
  return temp;
}

// Removes the temporary files that interrupted opens left in `directory`. Runs only
// once the identity file exists: an open still writing its temporary file then finds
// it gone at the link and reads the identity file instead. Failures are ignored.
void remove_stale_temp_files(platform::FileSystem& fs, std::string_view directory) {
  auto names = fs.list_directory(std::string(directory));
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with(kClientIdentityTempPrefix)) (void)fs.remove_file(join(directory, name));
  }
}

// Publishes `candidate` as the identity file unless another open does first; returns
// the text the identity file holds afterwards (untrimmed). `linked_here` says
// whether this call gave the file its name.
SdkResult<std::string> publish_identity(IdentityFileSystem& fs, std::string_view directory,
                                        const std::string& file, const std::string& candidate, bool& linked_here) {
  linked_here = false;
  auto temp = write_temp_identity(fs, directory, candidate + "\n");
  if (!temp) return std::unexpected(std::move(temp).error());
  auto linked = fs.link(*temp, file);
  // EEXIST: another open linked its identity first. ENOENT: that open also removed
  // this temporary file as a leftover; its identity file exists.
  const bool lost = !linked && (linked.error().code == EEXIST || linked.error().code == ENOENT);
  if (linked) QV_SYNC_POINT("client_identity:linked");
  (void)fs.remove_file(*temp);
  if (!linked && !lost) return io_failure(linked.error(), "link database identity file", file, kWriteRemediation);
  QV_SYNC_POINT("client_identity:temp-removed");
  if (linked) {
    linked_here = true;
    return candidate + "\n";
  }
  auto winner = read_identity_file(fs, file);
  if (!winner) return io_failure(winner.error(), "read database identity file", file, kReadRemediation);
  if (!*winner) return io_failure(linked.error(), "link database identity file", file, kWriteRemediation);
  return std::move(**winner);
}

}  // namespace

IdentityFileSystem::IdentityFileSystem(std::shared_ptr<platform::FileSystem> target)
    : platform::FileSystemWrapper(std::move(target)) {}

platform::IoResult<> IdentityFileSystem::link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(platform::io_error_from_errno(errno));
  return {};
}

SdkResult<void> check_client_id(const std::optional<std::string>& client_id) {
  if (client_id && !is_portable_identity(*client_id)) {
    return identity_failure("client_id is not a portable quorvel identity",
                            "Use a nonempty portable identity up to 128 bytes.");
  }
  return {};
}

SdkResult<std::string> resolve_client_identity(std::string_view path, const std::optional<std::string>& client_id) {
  IdentityFileSystem fs;
  return resolve_client_identity(fs, path, client_id);
}

SdkResult<std::string> resolve_client_identity(IdentityFileSystem& fs, std::string_view path,
                                               const std::optional<std::string>& client_id) {
  QV_TRY(check_client_id(client_id));
  const std::string directory(path);
  if (auto created = fs.create_directories(directory, 0777); !created) {
    return io_failure(created.error(), "create database directory", directory, kDirectoryRemediation);
  }
  const std::string file = join(directory, kClientIdentityFileName);
  auto existing = read_identity_file(fs, file);
  if (!existing) return io_failure(existing.error(), "read database identity file", file, kReadRemediation);

  std::string stored;
  if (*existing) {
    stored = std::move(**existing);
  } else {
    std::string candidate;
    if (client_id) {
      candidate = *client_id;
    } else {
      auto generated = generate_client_identity(fs, directory);
      if (!generated) return std::unexpected(std::move(generated).error());
      candidate = std::move(*generated);
    }
    bool linked_here = false;
    auto published = publish_identity(fs, directory, file, candidate, linked_here);
    if (!published) return std::unexpected(std::move(published).error());
    stored = std::move(*published);
  }
  remove_stale_temp_files(fs, directory);
  if (auto synced = fs.sync_directory(directory); !synced) {
    return io_failure(synced.error(), "sync database directory", directory, kWriteRemediation);
  }
  QV_SYNC_POINT("client_identity:directory-synced");

  const std::string_view identity = trim_identity_text(stored);
  if (!is_portable_identity(identity) || (client_id && identity != *client_id)) {
    return identity_failure("client_id disagrees with the durable database identity",
                            "Use the original database identity and retry.");
  }
  return std::string(identity);
}

}  // namespace quorvel::sdk

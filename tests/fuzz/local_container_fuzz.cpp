// A local container file is outside input at open: a crash may leave any tail, the
// disk may damage any byte, and values (page content) may hold any bytes. The input
// is the whole container; the store opens it on a small in-memory file system. Open
// must never crash or hang, and its reads stay a bounded multiple of the file size,
// so a planted value cannot make recovery super-linear. When open succeeds the
// recovered container is a clean log: a second open cuts nothing and sees the same
// names, every value reads back, and a commit lands and survives one more reopen.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "platform/env.h"
#include "storage/filesystem_local_storage.h"
#include "storage/local_container_format.h"
#include "values/domain.h"

namespace {

namespace platform = quorvel::platform;
namespace storage = quorvel::storage;
namespace values = quorvel::values;
using quorvel::base::Bytes;

constexpr const char* kRoot = "/fuzz";
constexpr std::uint64_t kNoCompaction = std::uint64_t{1} << 40;
// Reads allowed per input byte: recovery reads a bounded number of bytes for each
// record-like position (one every four bytes at most), plus a few whole passes.
constexpr std::uint64_t kReadsPerByte = 64;
constexpr std::uint64_t kReadsSlack = 4096;

platform::IoError io_error(int code) { return platform::io_error_from_errno(code); }

// A file of the in-memory file system: its bytes are shared with the file system, so
// they outlive the handle. Counts every byte read.
class MemoryFile final : public platform::File {
 public:
  MemoryFile(std::shared_ptr<Bytes> bytes, std::uint64_t& bytes_read)
      : bytes_(std::move(bytes)), bytes_read_(bytes_read) {}

  platform::IoResult<std::size_t> read_at(void* data, std::size_t size,
                                          std::uint64_t offset) override {
    if (offset >= bytes_->size()) return std::size_t{0};
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes_->size() - offset));
    std::copy_n(bytes_->data() + offset, n, static_cast<std::uint8_t*>(data));
    bytes_read_ += n;
    return n;
  }
  platform::IoResult<> write_at(const void* data, std::size_t size, std::uint64_t offset) override {
    if (bytes_->size() < offset + size) bytes_->resize(offset + size);
    std::copy_n(static_cast<const std::uint8_t*>(data), size, bytes_->data() + offset);
    return {};
  }
  platform::IoResult<> sync() override { return {}; }
  platform::IoResult<> truncate(std::uint64_t size) override {
    bytes_->resize(size);
    return {};
  }
  platform::IoResult<platform::FileInfo> stat() override {
    return platform::FileInfo{platform::FileType::Regular, bytes_->size()};
  }
  platform::IoResult<bool> try_lock_exclusive() override { return true; }
  platform::IoResult<> lock_exclusive() override { return {}; }
  platform::IoResult<> unlock() override { return {}; }
  platform::IoResult<> close() override { return {}; }

 private:
  std::shared_ptr<Bytes> bytes_;
  std::uint64_t& bytes_read_;
};

// Just enough of a file system for one store: flat files under known directories.
class MemoryFileSystem final : public platform::FileSystem {
 public:
  std::map<std::string, std::shared_ptr<Bytes>> files;
  std::set<std::string> directories;
  std::uint64_t bytes_read = 0;

  platform::IoResult<std::unique_ptr<platform::File>> open(
      const std::string& path, const platform::OpenOptions& options) override {
    auto found = files.find(path);
    if (found == files.end()) {
      if (!options.create) return std::unexpected(io_error(ENOENT));
      found = files.emplace(path, std::make_shared<Bytes>()).first;
    } else if (options.create && options.exclusive) {
      return std::unexpected(io_error(EEXIST));
    } else if (options.truncate) {
      found->second->clear();
    }
    return std::unique_ptr<platform::File>(new MemoryFile(found->second, bytes_read));
  }
  platform::IoResult<platform::FileInfo> stat(const std::string& path, bool) override {
    if (auto found = files.find(path); found != files.end()) {
      return platform::FileInfo{platform::FileType::Regular, found->second->size()};
    }
    if (directories.contains(path)) return platform::FileInfo{platform::FileType::Directory, 0};
    return platform::FileInfo{};
  }
  platform::IoResult<> create_directories(const std::string& path, unsigned) override {
    directories.insert(path);
    return {};
  }
  platform::IoResult<> create_directory(const std::string& path, unsigned) override {
    if (!directories.insert(path).second) return std::unexpected(io_error(EEXIST));
    return {};
  }
  platform::IoResult<> remove_file(const std::string& path) override {
    if (files.erase(path) == 0) return std::unexpected(io_error(ENOENT));
    return {};
  }
  platform::IoResult<> remove_directory(const std::string& path) override {
    if (directories.erase(path) == 0) return std::unexpected(io_error(ENOENT));
    return {};
  }
  platform::IoResult<> rename(const std::string& from, const std::string& to) override {
    auto found = files.find(from);
    if (found == files.end()) return std::unexpected(io_error(ENOENT));
    files[to] = found->second;
    files.erase(from);
    return {};
  }
  platform::IoResult<std::vector<std::string>> list_directory(const std::string& path) override {
    std::vector<std::string> names;
    for (const auto& [file, bytes] : files) {
      if (file.starts_with(path + "/")) names.push_back(file.substr(path.size() + 1));
    }
    return names;
  }
  platform::IoResult<> sync_directory(const std::string&) override { return {}; }
  platform::IoResult<std::string> absolute(const std::string& path) override { return path; }
  platform::IoResult<std::string> real_path(const std::string& path) override { return path; }
};

void require(bool condition) {
  if (!condition) std::abort();
}

std::string container_path() {
  return std::string(kRoot) + "/" + std::string(storage::container::kContainerFileName);
}

std::unique_ptr<storage::FilesystemLocalStorage> open_store(
    const std::shared_ptr<MemoryFileSystem>& fs) {
  auto store = storage::FilesystemLocalStorage::open(kRoot, kNoCompaction, fs);
  return store ? std::move(*store) : nullptr;
}

std::vector<values::LocalName> all_names(storage::FilesystemLocalStorage& store) {
  auto everything = values::parse_local_name_prefix(quorvel::base::ByteView());
  require(everything.has_value());
  auto names = store.list(*everything);
  require(names.has_value());
  return std::move(*names);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fs = std::make_shared<MemoryFileSystem>();
  fs->directories.insert(kRoot);
  fs->files[container_path()] = std::make_shared<Bytes>(data, data + size);

  auto store = open_store(fs);
  require(fs->bytes_read <= kReadsPerByte * size + kReadsSlack);
  if (!store) return 0;

  const std::vector<values::LocalName> names = all_names(*store);
  for (const values::LocalName& name : names) require(store->read(name).has_value());
  store.reset();

  // A recovered container is a clean log: nothing more to cut, nothing lost.
  const Bytes recovered = *fs->files[container_path()];
  store = open_store(fs);
  require(store != nullptr);
  require(store->counters().tail_repairs == 0);
  require(*fs->files[container_path()] == recovered);
  require(all_names(*store) == names);

  // Appending to it works and survives a reopen. The identifier may already be in the
  // input: with other content the commit is refused, with the same content it is not
  // applied again; either way there is nothing to check.
  auto id = values::parse_group_id("fuzz-probe");
  auto probe = values::parse_local_name("fuzz/probe");
  require(id.has_value() && probe.has_value());
  const std::vector<storage::LocalOperation> operations = {
      storage::LocalOperation::put(*probe, quorvel::base::to_bytes("probe value"))};
  auto committed = store->commit(*id, operations);
  store.reset();
  if (!committed || !*committed) return 0;
  store = open_store(fs);
  require(store != nullptr);
  auto read = store->read(*probe);
  require(read.has_value() && *read == quorvel::base::to_bytes("probe value"));
  return 0;
}

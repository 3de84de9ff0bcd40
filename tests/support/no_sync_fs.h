// A file system wrapper whose file and directory syncs return at once: for test
// fixtures and benchmarks that need a bucket's work without the disk's flush
// latency and need no durability. Everything else forwards to the target.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "platform/env.h"

namespace quorvel::testing {

class NoSyncFile final : public platform::FileWrapper {
 public:
  using FileWrapper::FileWrapper;
  platform::IoResult<> sync() override { return {}; }
};

class NoSyncFileSystem final : public platform::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  platform::IoResult<std::unique_ptr<platform::File>> open(
      const std::string& path, const platform::OpenOptions& options) override {
    auto file = target().open(path, options);
    if (!file) return std::unexpected(std::move(file).error());
    return std::unique_ptr<platform::File>(std::make_unique<NoSyncFile>(std::move(*file)));
  }
  platform::IoResult<> sync_directory(const std::string&) override { return {}; }
};

}  // namespace quorvel::testing

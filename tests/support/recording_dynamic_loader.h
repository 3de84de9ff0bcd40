// RecordingDynamicLoader wraps a platform::DynamicLoader (the real one by default)
// and records every library open and close, so tests can check how often a
// library was really loaded and whether it was closed again. It can also redirect
// a path to another file (a bare name to the real library), answer an open with a
// chosen failure, answer one symbol with a null address and no error, or throw
// from an open (to poison a lock held around it).
//
// Thread-safe: one mutex guards the records and the injections.
//
// The real DuckDB library for tests is named by QUORVEL_DUCKDB_LIBRARY, which CTest
// sets; test_duckdb_library_path() reads it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/dynamic_loader.h"

namespace quorvel::testing {

// The path of the real DuckDB library, or empty (with a test failure) when unset.
inline std::string test_duckdb_library_path() {
  const char* path = std::getenv("QUORVEL_DUCKDB_LIBRARY");
  if (path == nullptr || *path == '\0') {
    ADD_FAILURE() << "QUORVEL_DUCKDB_LIBRARY is not set: run the test through CTest";
    return {};
  }
  return path;
}

class RecordingDynamicLoader : public platform::DynamicLoaderWrapper {
 public:
  RecordingDynamicLoader() : DynamicLoaderWrapper(platform::posix_dynamic_loader()) {}

  platform::LoaderAnswer open_now(const std::string& path) override {
    std::string target = path;
    {
      std::lock_guard lock(mutex_);
      opens_.push_back(path);
      if (throw_on_open_) throw std::runtime_error("injected loader exception");
      if (open_answer_) return *open_answer_;
      if (auto found = redirects_.find(path); found != redirects_.end()) target = found->second;
    }
    return DynamicLoaderWrapper::open_now(target);
  }

  platform::LoaderAnswer symbol(void* library, const std::string& name) override {
    {
      std::lock_guard lock(mutex_);
      if (name == null_symbol_) return platform::LoaderAnswer{};
    }
    return DynamicLoaderWrapper::symbol(library, name);
  }

  int close(void* library) override {
    {
      std::lock_guard lock(mutex_);
      ++closes_;
    }
    return DynamicLoaderWrapper::close(library);
  }

  // Opening `from` opens `to` instead (the recorded path stays `from`).
  void redirect(const std::string& from, const std::string& to) {
    std::lock_guard lock(mutex_);
    redirects_[from] = to;
  }
  // Every open answers `answer` without loading anything.
  void fail_opens(platform::LoaderAnswer answer) {
    std::lock_guard lock(mutex_);
    open_answer_ = std::move(answer);
  }
  // Looking `name` up answers a null address and no error.
  void answer_null_for(std::string name) {
    std::lock_guard lock(mutex_);
    null_symbol_ = std::move(name);
  }
  void throw_on_open(bool on) {
    std::lock_guard lock(mutex_);
    throw_on_open_ = on;
  }

  std::vector<std::string> opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  int closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opens_;
  int closes_ = 0;
  std::map<std::string, std::string> redirects_;
  std::optional<platform::LoaderAnswer> open_answer_;
  std::string null_symbol_;
  bool throw_on_open_ = false;
};

}  // namespace quorvel::testing

// DynamicLoader is the seam between quorvel and the platform's dynamic loader
// (dlopen, dlsym, dlerror, dlclose) and the realpath that makes library paths
// canonical. Shared libraries loaded at run time (DuckDB) go through it, so a test
// can wrap the real loader (DynamicLoaderWrapper) and count, fail or redirect any
// call.
//
// The loader reports its errors as dlerror does: a text, or none. Each call clears
// the loader's error state first, so a text always belongs to that call.
// All implementations are thread-safe (dlerror's state is per thread).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/env.h"

namespace quorvel::platform {

// An address the loader handed out (a library handle or a symbol), with the
// loader's error text when it reported one. A null address without a text is
// possible: a symbol may legitimately resolve to null.
struct LoaderAnswer {
  void* address = nullptr;
  std::optional<std::string> error;
};

class DynamicLoader {
 public:
  virtual ~DynamicLoader() = default;
  // dlopen(path, RTLD_NOW): every symbol of the library is bound at load. The
  // path holds no NUL byte (the caller checks); a bare file name is searched for by
  // the loader's own rules.
  virtual LoaderAnswer open_now(const std::string& path) = 0;
  // dlsym(library, name), then dlerror.
  virtual LoaderAnswer symbol(void* library, const std::string& name) = 0;
  // dlclose(library); its result (0 on success).
  virtual int close(void* library) = 0;
  // realpath(path): the canonical absolute path, or the system's error.
  virtual IoResult<std::string> real_path(const std::string& path) = 0;
};

// Forwards every call to another DynamicLoader; test doubles override what they
// inject into.
class DynamicLoaderWrapper : public DynamicLoader {
 public:
  explicit DynamicLoaderWrapper(std::shared_ptr<DynamicLoader> target) : target_(std::move(target)) {}
  LoaderAnswer open_now(const std::string& path) override { return target_->open_now(path); }
  LoaderAnswer symbol(void* library, const std::string& name) override {
    return target_->symbol(library, name);
  }
  int close(void* library) override { return target_->close(library); }
  IoResult<std::string> real_path(const std::string& path) override { return target_->real_path(path); }

 protected:
  DynamicLoader& target() { return *target_; }

 private:
  std::shared_ptr<DynamicLoader> target_;
};

// The process's real POSIX dynamic loader (shared, never destroyed).
std::shared_ptr<DynamicLoader> posix_dynamic_loader();

}  // namespace quorvel::platform

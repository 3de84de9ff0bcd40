/*
 * Implements DynamicLoader over dlopen, dlsym and dlclose. Each lookup first clears the pending
 * dlerror text, then makes its call and collects the new text, so an old failure is not reported
 * as a new one.
 */
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

#include "platform/dynamic_loader.h"

namespace quorvel::platform {

namespace {

// The loader's pending error text, which reading clears.
std::optional<std::string> take_loader_error() {
  // The text lives in the loader's own storage and a later call may overwrite it, hence the copy.
  const char* text = ::dlerror();
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

class PosixDynamicLoader final : public DynamicLoader {
 public:
  LoaderAnswer open_now(const std::string& path) override {
    (void)::dlerror();
    // RTLD_NOW binds undefined functions here, so a missing one fails the open rather than a later
    // call.
    void* library = ::dlopen(path.c_str(), RTLD_NOW);
    if (library != nullptr) return LoaderAnswer{library, std::nullopt};
    return LoaderAnswer{nullptr, take_loader_error()};
  }

  LoaderAnswer symbol(void* library, const std::string& name) override {
    (void)::dlerror();
    void* address = ::dlsym(library, name.c_str());
    // A symbol's address may legitimately be null, so the error text decides failure.
    return LoaderAnswer{address, take_loader_error()};
  }

  int close(void* library) override { return ::dlclose(library); }

  IoResult<std::string> real_path(const std::string& path) override {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(io_error_from_errno(errno));
    std::string out = resolved;
    std::free(resolved);
    return out;
  }
};

}  // namespace

std::shared_ptr<DynamicLoader> posix_dynamic_loader() {
  // Never destroyed: used until the process is gone, static destructors included.
  static const auto* loader = new std::shared_ptr<DynamicLoader>(std::make_shared<PosixDynamicLoader>());
  return *loader;
}

}  // namespace quorvel::platform

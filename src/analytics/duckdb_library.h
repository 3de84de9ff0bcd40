// DuckDbLibrary is a DuckDB shared library loaded at run time, with the 84
// functions of its C API resolved into a DuckDbApi table. Everything quorvel does
// with DuckDB goes through that table.
//
// At most one DuckDB library is active in a process. The DuckDB API registry
// (DuckDbApiRegistry; one process-wide instance behind activate_duckdb_library and
// current_duckdb_library) hands every caller that asks for the same library the same
// shared DuckDbLibrary, refuses a library under another path while the first is in
// use, and keeps only a weak reference: the library is closed with the dynamic
// loader (dlclose) when its last user drops it, and the next activation loads again,
// under any path.
//
// Ownership: a DuckDbLibrary is shared (std::shared_ptr) by the analytical runtimes,
// queries and DuckDB callbacks that use it; the registry never keeps it alive.
// Threads: every function here may be called from any thread, DuckDB's own worker
// threads included. The registry's mutex ("DuckDB API registry") serialises
// activation, and is held while a library is loaded and resolved, so two threads
// never load at the same time; callbacks take it only to get a strong reference.
// It is never held together with another analytics mutex.
//
// Every failure is an error of kind execution_engine, with the loader's messages.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/duckdb_api.h"
#include "base/mutex.h"
#include "base/result.h"
#include "platform/dynamic_loader.h"

namespace quorvel::analytics {

class DuckDbLibrary {
 public:
  // Takes over `handle`, a library opened by `loader`, and its resolved `api`.
  DuckDbLibrary(std::shared_ptr<platform::DynamicLoader> loader, void* handle, const DuckDbApi& api);
  DuckDbLibrary(const DuckDbLibrary&) = delete;
  DuckDbLibrary& operator=(const DuckDbLibrary&) = delete;
  // Closes the library with the dynamic loader.
  ~DuckDbLibrary();

  // Every entry is non-null.
  const DuckDbApi& api() const { return api_; }

 private:
  std::shared_ptr<platform::DynamicLoader> loader_;
  void* handle_;
  DuckDbApi api_;
};

class DuckDbApiRegistry {
 public:
  explicit DuckDbApiRegistry(std::shared_ptr<platform::DynamicLoader> loader);
  DuckDbApiRegistry(const DuckDbApiRegistry&) = delete;
  DuckDbApiRegistry& operator=(const DuckDbApiRegistry&) = delete;

  // The active library if it was loaded under `path` (compared as paths, after
  // resolving it: a bare file name is used unchanged and searched for by the
  // loader, any other path is made canonical with realpath); otherwise, with no
  // library alive, loads and resolves the library at `path` and makes it the
  // active one. Fails with "another DuckDB shared library is already active:
  // {active path}" while a library under another path is alive, or with the
  // message of the failed resolution or load (the registry is then unchanged).
  base::Result<std::shared_ptr<DuckDbLibrary>> activate(std::string_view path);

  // The active library while one is alive, else null. Never fails: a poisoned
  // registry lock is read through.
  std::shared_ptr<DuckDbLibrary> current();

 private:
  struct Entry {
    std::string path;  // as loaded: canonical, or a bare file name
    std::weak_ptr<DuckDbLibrary> library;
  };

  std::shared_ptr<platform::DynamicLoader> loader_;
  base::PoisonableMutex mutex_{"DuckDB API registry"};
  // Replaced by each load, never cleared: once the library is gone the entry stays
  // with a dead weak reference. Guarded by mutex_.
  std::optional<Entry> entry_;
};

// The process-wide registry, over the platform's real dynamic loader.
DuckDbApiRegistry& duckdb_api_registry();

// duckdb_api_registry().activate(path) and .current().
base::Result<std::shared_ptr<DuckDbLibrary>> activate_duckdb_library(std::string_view path);
std::shared_ptr<DuckDbLibrary> current_duckdb_library();

// Opens the library at `path` with dlopen(RTLD_NOW); returns the loader's handle.
// "DuckDB shared-library path contains an interior NUL byte", or "failed to load
// DuckDB shared library: {loader error}".
base::Result<void*> load_duckdb_library(platform::DynamicLoader& loader, std::string_view path);

// Looks one name up in a loaded library; returns its non-null address. "DuckDB
// shared library is missing required symbol {name}: {loader error}", or "DuckDB
// shared library returned a null address for required symbol {name}".
base::Result<void*> resolve_duckdb_symbol(platform::DynamicLoader& loader, void* library, const char* name);

// Loads the library at `path` and resolves the 84 names in table order, stopping at
// the first failure, whose message is returned after the library is closed again.
base::Result<std::shared_ptr<DuckDbLibrary>> resolve_duckdb_symbols(
    const std::shared_ptr<platform::DynamicLoader>& loader, std::string_view path);

// Copies a NUL-terminated text that DuckDB returned into owned UTF-8 text; the
// caller frees DuckDB's text where DuckDB requires it. "{label} is null",
// "{label} is not UTF-8".
base::Result<std::string> read_duckdb_text(const char* text, std::string_view label);

}  // namespace quorvel::analytics

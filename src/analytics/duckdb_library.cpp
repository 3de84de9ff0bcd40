/*
 * Loads a DuckDB shared library, fills a table with its functions and lets callers share one
 * loaded copy. Activation settles the path first, then under the registry mutex either returns the
 * live library or loads one and records it. The duty to close the loader's handle moves along the
 * way: the resolving function has it until a DuckDbLibrary exists, and that object's destructor
 * has it afterwards.
 */
#include "analytics/duckdb_library.h"

#include <cstring>
#include <utility>
#include <vector>

#include "analytics/engine_errors.h"
#include "base/utf8.h"

namespace quorvel::analytics {

namespace {

using base::ErrorKind;
using base::Result;

constexpr const char* kInteriorNul = "DuckDB shared-library path contains an interior NUL byte";

// A string_view carries its length, so the search covers bytes after a NUL that a C string
// function would never reach.
bool has_interior_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// A bare file name (one component, no directory) is handed to the loader unchanged,
// which searches for it by its own rules.
bool is_bare_file_name(std::string_view path) {
  // "libduckdb.so" counts as bare, but "./libduckdb.so" has a slash and is resolved to a canonical
  // path. An empty path is not bare either.
  return !path.empty() && path.find('/') == std::string_view::npos;
}

// The components of a path as path comparison sees them: a leading root, then the
// names between slashes; repeated slashes and "." inside the path add nothing.
std::vector<std::string_view> path_components(std::string_view path) {
  // Example: "/usr//lib/./x.so" gives "/", "usr", "lib", "x.so". The parts are views into the
  // argument, which must outlive them. A ".." stays an ordinary name, so "a/../b" does not equal
  // "b".
  std::vector<std::string_view> components;
  if (path.starts_with('/')) components.emplace_back("/");
  std::size_t start = 0;
  // The bound includes the size itself: after "a/" one more pass sees an empty part and skips it.
  // A pass without a further slash sets start past the size, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    // A "." is kept only at the very start, so "./a" and "a" compare as different paths.
    const bool leading_dot = part == "." && start == 0;
    if (!part.empty() && (part != "." || leading_dot)) components.push_back(part);
    start = end + 1;
  }
  return components;
}

bool same_path(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// The path under which a library is loaded and recorded: a bare file name as it
// is, anything else canonical.
Result<std::string> resolve_library_path(platform::DynamicLoader& loader, std::string_view path) {
  // realpath would stop at the NUL and resolve another file than the one named.
  if (has_interior_nul(path)) return engine_error(kInteriorNul);
  if (is_bare_file_name(path)) return std::string(path);
  auto resolved = loader.real_path(std::string(path));
  if (!resolved) {
    std::string message = "could not resolve DuckDB shared library ";
    message.append(path);
    message += ": ";
    message += resolved.error().message;
    return engine_error(std::move(message));
  }
  return std::move(*resolved);
}

}  // namespace

DuckDbLibrary::DuckDbLibrary(std::shared_ptr<platform::DynamicLoader> loader, void* handle, const DuckDbApi& api)
    : loader_(std::move(loader)), handle_(handle), api_(api) {}

DuckDbLibrary::~DuckDbLibrary() {
  // The shared loader is a member and so still exists here. A destructor cannot return an error,
  // hence the discarded result. Function pointers copied from the table must not be called after
  // this.
  if (handle_ != nullptr) (void)loader_->close(handle_);
}

DuckDbApiRegistry::DuckDbApiRegistry(std::shared_ptr<platform::DynamicLoader> loader) : loader_(std::move(loader)) {}

Result<std::shared_ptr<DuckDbLibrary>> DuckDbApiRegistry::activate(std::string_view path) {
  // Done before locking, as it touches no registry state and may have to wait for the file system.
  QV_ASSIGN_OR_RETURN(std::string resolved, resolve_library_path(*loader_, path));
  auto guard = mutex_.lock();
  if (!guard) return engine_error("DuckDB API registry was poisoned");
  if (entry_) {
    // The strong reference taken here keeps the library loaded through the comparison and the
    // return. Null means that its last user has gone, and a new load under any path may follow.
    if (std::shared_ptr<DuckDbLibrary> active = entry_->library.lock()) {
      if (same_path(entry_->path, resolved)) return active;
      return engine_error("another DuckDB shared library is already active: " + entry_->path);
    }
  }
  QV_ASSIGN_OR_RETURN(std::shared_ptr<DuckDbLibrary> library, resolve_duckdb_symbols(loader_, resolved));
  // The path is moved only now because the load above still reads it. The entry takes a weak
  // reference, so the returned pointer is the sole owner, and dropping it closes the library.
  entry_ = Entry{std::move(resolved), library};
  return library;
}

std::shared_ptr<DuckDbLibrary> DuckDbApiRegistry::current() {
  base::PoisonGuard guard = mutex_.lock_ignoring_poison();
  if (!entry_) return nullptr;
  return entry_->library.lock();
}

DuckDbApiRegistry& duckdb_api_registry() {
  // Never deleted, so DuckDB's worker threads can still ask for the current library while the
  // process exits.
  static DuckDbApiRegistry* registry = new DuckDbApiRegistry(platform::posix_dynamic_loader());
  return *registry;
}

Result<std::shared_ptr<DuckDbLibrary>> activate_duckdb_library(std::string_view path) {
  return duckdb_api_registry().activate(path);
}

std::shared_ptr<DuckDbLibrary> current_duckdb_library() { return duckdb_api_registry().current(); }

Result<void*> load_duckdb_library(platform::DynamicLoader& loader, std::string_view path) {
  // Checked here as well, since this function can be called directly with a path that was never
  // resolved.
  if (has_interior_nul(path)) return engine_error(kInteriorNul);
  platform::LoaderAnswer opened = loader.open_now(std::string(path));
  if (opened.address != nullptr) return opened.address;
  return engine_error("failed to load DuckDB shared library: " +
                      opened.error.value_or("unknown dynamic-loader error"));
}

Result<void*> resolve_duckdb_symbol(platform::DynamicLoader& loader, void* library, const char* name) {
  platform::LoaderAnswer found = loader.symbol(library, name);
  // The error is tested apart from the address, because a symbol lookup can succeed and still
  // yield null. Both cases are refused: a null entry would crash at its first call.
  if (found.error) {
    return engine_error(std::string("DuckDB shared library is missing required symbol ") + name + ": " +
                        *found.error);
  }
  if (found.address == nullptr) {
    return engine_error(std::string("DuckDB shared library returned a null address for required symbol ") + name);
  }
  return found.address;
}

Result<std::shared_ptr<DuckDbLibrary>> resolve_duckdb_symbols(
    const std::shared_ptr<platform::DynamicLoader>& loader, std::string_view path) {
  QV_ASSIGN_OR_RETURN(void* handle, load_duckdb_library(*loader, path));
  DuckDbApi api;
#define QV_RESOLVE_DUCKDB_FUNCTION(name, result, parameters)                \
  {                                                                         \
    Result<void*> address = resolve_duckdb_symbol(*loader, handle, #name); \
    if (!address) {                                                         \
      (void)loader->close(handle);                                          \
      return std::unexpected(std::move(address).error());                   \
    }                                                                       \
    api.name = reinterpret_cast<decltype(api.name)>(*address);              \
  }
  // Expands the block above once for each listed function: the name serves as the symbol text, the
  // table field and, through decltype, the pointer type. A failure closes the handle by hand, as
  // no DuckDbLibrary owns it yet, and drops the half-filled table.
  QV_DUCKDB_FUNCTIONS(QV_RESOLVE_DUCKDB_FUNCTION)
#undef QV_RESOLVE_DUCKDB_FUNCTION
  return std::make_shared<DuckDbLibrary>(loader, handle, api);
}

Result<std::string> read_duckdb_text(const char* text, std::string_view label) {
  if (text == nullptr) return engine_error(std::string(label) + " is null");
  // The length comes from the terminating NUL, so the null test has to come first.
  std::string_view bytes(text, std::strlen(text));
  if (!base::is_utf8(bytes)) return engine_error(std::string(label) + " is not UTF-8");
  return std::string(bytes);
}

}  // namespace quorvel::analytics

// The library's names inside a database or snapshot directory.
#include "sdk/directory_files.h"

#include <algorithm>

#include "runtime_abi/open_records.h"
#include "sdk/client_identity.h"
#include "storage/local_container_format.h"

namespace quorvel::sdk {

namespace {

// The list spells the names out; these tie it to the constants of the layers that
// create the files, so that a renamed file cannot fall out of it.
static_assert(kLibraryFileNames[0] == runtime_abi::kDefaultDatabaseFileName);
static_assert(kLibraryFileNames[4] == storage::container::kCompactionFileName);
static_assert(kLibraryFileNames[5] == storage::container::kContainerFileName);
static_assert(kLibraryFileNames[6] == storage::container::kLockFileName);
static_assert(kLibraryFileNames[7] == kClientIdentityFileName);
static_assert(kLibraryFileNames[8] == kSnapshotMarkerFileName);

constexpr std::size_t kIdentityTempDigits = 16;
// Where the identity's temporary files fall in the removal order: just before the
// identity itself.
constexpr std::size_t kIdentityIndex = 7;

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The rank of `name` in the removal order; kLibraryFileNames.size() + 1 for names
// that are not the library's.
std::size_t removal_rank(std::string_view name) {
  const auto fixed = std::find(kLibraryFileNames.begin(), kLibraryFileNames.end(), name);
  if (fixed != kLibraryFileNames.end()) return 2 * static_cast<std::size_t>(fixed - kLibraryFileNames.begin()) + 1;
  if (is_identity_temp_file_name(name)) return 2 * kIdentityIndex;
  return 2 * kLibraryFileNames.size() + 1;
}

}  // namespace

bool is_identity_temp_file_name(std::string_view name) {
  if (!name.starts_with(kClientIdentityTempPrefix)) return false;
  const std::string_view digits = name.substr(kClientIdentityTempPrefix.size());
  return digits.size() == kIdentityTempDigits && std::all_of(digits.begin(), digits.end(), is_lower_hex);
}

bool is_library_file_name(std::string_view name) {
  return name == kOpenLockFileName || removal_rank(name) <= 2 * kLibraryFileNames.size();
}

std::vector<std::string> library_files_in_removal_order(const std::vector<std::string>& names) {
  std::vector<std::string> library;
  for (const std::string& name : names) {
    if (name != kOpenLockFileName && is_library_file_name(name)) library.push_back(name);
  }
  // By rank, then by name: a total order, which std::sort keeps without the
  // temporary buffer of a stable sort.
  std::sort(library.begin(), library.end(), [](const std::string& a, const std::string& b) {
    const std::size_t rank_a = removal_rank(a);
    const std::size_t rank_b = removal_rank(b);
    return rank_a != rank_b ? rank_a < rank_b : a < b;
  });
  return library;
}

}  // namespace quorvel::sdk

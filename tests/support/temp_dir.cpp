/*
 * Creates a uniquely named directory under $QV_TEST_TMPDIR, or the system's when that is unset or
 * empty, and removes the tree on destruction.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace quorvel::testing {

TempDir::TempDir() {
  const char* root = std::getenv("QV_TEST_TMPDIR");
  std::filesystem::path base = (root && *root) ? std::filesystem::path(root) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(base);
  std::string pattern = (base / "qv-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // A filesystem error here must not throw out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorvel::testing

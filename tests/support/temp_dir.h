// TempDir makes a fresh directory for one test and removes it afterwards. It lives
// under $QV_TEST_TMPDIR (set by CTest) or the system temporary directory.
#pragma once

#include <string>

namespace quorvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace quorvel::testing

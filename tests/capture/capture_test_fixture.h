// A local branch of either engine profile on a real filesystem local store in a
// temporary directory, handed out through the held form of the branch access front,
// plus the reads the capture tests make of it afterwards (outbox, pages).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "branch/branch_access.h"
#include "branch/branch_open.h"
#include "branch/local_branch.h"
#include "branch/local_commit.h"
#include "storage/filesystem_local_storage.h"
#include "support/fault_injection_fs.h"
#include "support/temp_dir.h"
#include "values/domain.h"

namespace quorvel::capture::test {

class CaptureBranchFixture {
 public:
  explicit CaptureBranchFixture(values::EngineProfile profile,
                                std::uint64_t budget = 1ull << 30)
      : profile_(profile), budget_(budget) {
    fs_->set_real_syncs(false);  // logic tests; durability is tested with real syncs elsewhere
  }

  // Opens (creating on first use) the branch and hands it out in the held form.
  branch::BranchAccess open_access() {
    auto store = storage::FilesystemLocalStorage::open(dir_.path(), 1 << 20, fs_);
    EXPECT_TRUE(store.has_value()) << base::to_string(store.error());
    if (!store.has_value()) return {};
    auto client = values::parse_client_id("client-1");
    branch::BranchOpenOptions options{std::move(*client), budget_, 0, 8, std::nullopt, profile_};
    auto opened = branch::branch_open(std::move(*store), options);
    EXPECT_TRUE(opened.has_value()) << base::to_string(opened.error());
    if (!opened.has_value()) return {};
    return branch::BranchAccess::held(std::move(*opened));
  }

  // The outbox of a held branch.
  static std::vector<values::LocalCommit> outbox(branch::BranchAccess& access) {
    auto* held = access.held_branch();
    EXPECT_NE(held, nullptr);
    if (held == nullptr) return {};
    auto commits = branch::branch_outbox_commits(*held);
    EXPECT_TRUE(commits.has_value()) << base::to_string(commits.error());
    if (!commits.has_value()) return {};
    return {commits->begin(), commits->end()};
  }

  const std::string& path() const { return dir_.path(); }
  quorvel::testing::FaultInjectionFs& fs() { return *fs_; }
  values::EngineProfile profile() const { return profile_; }

 private:
  values::EngineProfile profile_;
  std::uint64_t budget_;
  quorvel::testing::TempDir dir_;
  std::shared_ptr<quorvel::testing::FaultInjectionFs> fs_ =
      std::make_shared<quorvel::testing::FaultInjectionFs>();
};

}  // namespace quorvel::capture::test

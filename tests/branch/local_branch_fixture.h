// A fresh local branch on a real filesystem local store in a temporary directory,
// with a fault-injecting file system under the store, plus small value builders.
// Shared by the branch tests of the mutation protocol, piece store and quarantine.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/local_branch.h"
#include "branch/piece_store.h"
#include "branch/quarantine.h"
#include "storage/filesystem_local_storage.h"
#include "support/fault_injection_fs.h"
#include "support/result_matchers.h"
#include "support/temp_dir.h"
#include "values/domain.h"

namespace quorvel::branch::test {

inline values::LocalName name(std::string text) {
  auto parsed = values::parse_local_name(std::move(text));
  EXPECT_TRUE(parsed.has_value()) << "bad local name";
  return std::move(*parsed);
}
inline values::GroupId gid(std::string text) {
  auto parsed = values::parse_group_id(std::move(text));
  EXPECT_TRUE(parsed.has_value()) << "bad group id";
  return std::move(*parsed);
}
inline values::TransactionId txid(std::string text) {
  auto parsed = values::parse_transaction_id(std::move(text));
  EXPECT_TRUE(parsed.has_value()) << "bad transaction id";
  return std::move(*parsed);
}
inline values::ClientId client(std::string text) {
  auto parsed = values::parse_client_id(std::move(text));
  EXPECT_TRUE(parsed.has_value()) << "bad client id";
  return std::move(*parsed);
}
inline std::string text(const base::Bytes& bytes) { return std::string(base::as_text(bytes)); }

// A 65,536-byte page: `seed` in every byte.
inline base::Bytes page(std::uint8_t seed) { return base::Bytes(kPieceSize, seed); }
inline values::Digest page_digest(std::uint8_t seed) { return values::digest_of_bytes(page(seed)); }
inline values::Digest digest_of(std::string_view text) {
  return values::digest_of_bytes(base::as_bytes(text));
}

inline constexpr std::uint64_t kPages4 = 4 * kPieceSize;

// The identity record of the fixture's branch: client-1, rollback-v1, no key.
inline constexpr std::string_view kIdentity =
    R"({"client_id":"client-1","encryption_key_id":null,"engine_profile":"rollback-v1","format":1})";

// The branch clock's put of the next commit and operation numbers.
inline storage::LocalOperation clock_op(std::uint64_t next_commit, std::uint64_t next_operation) {
  return *branch_clock_put(next_commit, next_operation);
}
// The erasure of one local entry.
inline storage::LocalOperation erase_op(std::string entry) {
  return storage::LocalOperation::erase(name(std::move(entry)));
}

class BranchFixture : public ::testing::Test {
 protected:
  BranchOpenOptions options(std::uint64_t budget = kPages4) {
    BranchOpenOptions o{
        client("client-1"), budget, 0, 8, std::nullopt, values::EngineProfile::RollbackV1};
    return o;
  }

  std::unique_ptr<storage::FilesystemLocalStorage> open_store() {
    fs_->set_real_syncs(false);  // these tests check logic, not the disk
    auto store = storage::FilesystemLocalStorage::open(dir_.path(), 1 << 20, fs_);
    EXPECT_TRUE(store.has_value()) << base::to_string(store.error());
    return std::move(*store);
  }

  // A new branch on the fixture's empty directory.
  void create(std::uint64_t budget = kPages4) {
    auto created = branch_create_fresh(open_store(), options(budget));
    ASSERT_TRUE(created.has_value()) << base::to_string(created.error());
    branch_.emplace(std::move(*created));
  }

  // Closes the branch and reads the store back into a new branch with the loading
  // steps this layer has (capture names, base and clock, pieces, quarantine).
  void reopen(std::uint64_t budget = kPages4) {
    if (branch_) {
      branch_close(*branch_);
      branch_.reset();
    }
    LocalBranch reopened(open_store(), client("client-1"), values::EngineProfile::RollbackV1);
    reopened.local_budget = budget;
    reopened.quarantine_limit = 8;
    ASSERT_THAT(branch_load_capture_names(reopened), quorvel::testing::IsOk());
    ASSERT_THAT(branch_load_base_and_clock(reopened), quorvel::testing::IsOk());
    ASSERT_THAT(branch_load_stored_pieces(reopened), quorvel::testing::IsOk());
    ASSERT_THAT(branch_load_quarantine_list(reopened), quorvel::testing::IsOk());
    ASSERT_THAT(branch_load_quarantine_tombstones(reopened), quorvel::testing::IsOk());
    branch_recompute_required_pieces(reopened);
    branch_.emplace(std::move(reopened));
  }

  LocalBranch& branch() { return *branch_; }
  storage::LocalStorageAdapter& store() { return *branch_->storage; }

  // Writes a group straight to the store, behind the branch's back.
  void raw_commit(std::string id, std::vector<storage::LocalOperation> operations,
                  bool expect_applied = true) {
    auto applied = store().commit(gid(std::move(id)), operations);
    ASSERT_TRUE(applied.has_value()) << base::to_string(applied.error());
    EXPECT_EQ(*applied, expect_applied);
  }
  base::Result<base::Bytes> raw_read(std::string entry) {
    return store().read(name(std::move(entry)));
  }
  std::uint64_t commit_requests() { return store().counters().commit_requests; }

  // Makes the base hold pages of the given seeds (memory only, as an installed base
  // would leave it).
  void set_base(const std::vector<std::uint8_t>& seeds) {
    std::vector<values::Digest> digests;
    for (auto seed : seeds) digests.push_back(page_digest(seed));
    branch().base_piece_digests = digests;
    branch().manifest = piece_manifest_from_digests(digests);
    branch().base_revision = digest_of("base");
  }

  quorvel::testing::TempDir dir_;
  std::shared_ptr<quorvel::testing::FaultInjectionFs> fs_ =
      std::make_shared<quorvel::testing::FaultInjectionFs>();
  std::optional<LocalBranch> branch_;
};

}  // namespace quorvel::branch::test

// A branch on a real filesystem local store for the tests of the local commit and
// the prepared transaction: reopening goes through branch_open, and helpers build the
// exact group operations a commit or preparation is expected to write.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "branch/branch_names.h"
#include "branch/branch_open.h"
#include "branch/branch_records.h"
#include "branch/local_commit.h"
#include "branch/local_commit_record.h"
#include "branch/prepared_transaction.h"
#include "local_branch_fixture.h"

namespace quorvel::branch::test {

using Pages = std::map<std::uint64_t, base::Bytes>;

inline constexpr std::uint64_t kBudget16 = 16 * kPieceSize;

inline values::Recipe recipe_of(const std::string& id,
                                const std::string& sql = "INSERT INTO t VALUES(1)") {
  auto recipe = values::new_recipe(id, {values::RecipeStatement{sql, {}}});
  EXPECT_TRUE(recipe.has_value());
  return std::move(*recipe);
}

// Pages whose bytes are `seed` in every byte, by page index.
inline Pages pages_of(std::initializer_list<std::pair<std::uint64_t, std::uint8_t>> entries) {
  Pages pages;
  for (const auto& [index, seed] : entries) pages.emplace(index, page(seed));
  return pages;
}

inline storage::LocalOperation piece_put_op(std::uint8_t seed) {
  return storage::LocalOperation::put(name("branch/pieces/" + page_digest(seed).str()), page(seed));
}
inline storage::LocalOperation piece_delete_op(std::uint8_t seed) {
  return storage::LocalOperation::erase(name("branch/pieces/" + page_digest(seed).str()));
}
inline std::string record_name(std::string_view prefix, std::uint64_t sequence,
                               const std::string& id) {
  return (*sequenced_record_name(prefix, sequence, txid(id))).str();
}
inline storage::LocalOperation record_put_op(std::string_view prefix,
                                             const values::LocalCommit& commit) {
  return storage::LocalOperation::put(
      *sequenced_record_name(prefix, commit.sequence(), commit.transaction_id()),
      *local_commit_encode(commit));
}
inline values::LocalCommit expected_commit(std::uint64_t sequence, const std::string& id,
                                           values::CommitProfile profile,
                                           std::uint64_t previous_piece_count,
                                           std::uint64_t piece_count,
                                           std::vector<values::AfterImage> images,
                                           const std::string& sql = "INSERT INTO t VALUES(1)") {
  auto commit = values::new_local_commit(sequence, txid(id), profile, previous_piece_count,
                                         piece_count, recipe_of(id, sql), std::move(images));
  EXPECT_TRUE(commit.has_value());
  return std::move(*commit);
}
inline values::AfterImage image(std::uint64_t index, std::uint8_t seed) {
  return values::AfterImage{index, page_digest(seed)};
}

class CommitFixture : public BranchFixture {
 protected:
  void SetUp() override { create(kBudget16); }

  // Closes the branch and opens it again from the store through branch_open.
  void open_branch(std::uint64_t budget = kBudget16) {
    if (branch_) {
      branch_close(*branch_);
      branch_.reset();
    }
    auto opened = branch_open(open_store(), options(budget));
    ASSERT_TRUE(opened.has_value()) << base::to_string(opened.error());
    branch_.emplace(std::move(*opened));
  }
  base::Result<LocalBranch> try_open(std::uint64_t budget = kBudget16) {
    if (branch_) {
      branch_close(*branch_);
      branch_.reset();
    }
    return branch_open(open_store(), options(budget));
  }

  // Sets the durable clock behind the branch's back, then reopens. Commits the clock
  // counts while the outbox is empty were published, so a branch without a base gets
  // one naming a revision (with no pieces), as publication leaves it.
  void set_clock(std::uint64_t next_commit, std::uint64_t next_operation) {
    std::vector<storage::LocalOperation> operations{clock_op(next_commit, next_operation)};
    if (next_commit != 0 && !branch().base_revision && branch().outbox.empty()) {
      operations.push_back(storage::LocalOperation::put(
          *branch_fixed_name(kBaseName), branch_base_encode(test::digest_of("published"), {})));
    }
    raw_commit("test-clock-" + std::to_string(next_commit) + "-" + std::to_string(next_operation),
               operations);
    open_branch();
  }

  // A base of `count` pages (memory only), every page the page of seed 1.
  void set_large_base(std::uint64_t count) {
    std::vector<values::Digest> digests(count, page_digest(1));
    branch().base_piece_digests = digests;
    branch().manifest = piece_manifest_from_digests(std::move(digests));
  }

  base::Result<bool> commit(const std::string& id, const Pages& pages, std::uint64_t piece_count,
                            const std::string& sql = "INSERT INTO t VALUES(1)",
                            values::CommitProfile profile = values::CommitProfile::Wal) {
    return branch_commit_local(branch(), txid(id), profile, recipe_of(id, sql), pages, piece_count);
  }
  base::Result<bool> prepare(const std::string& id, const Pages& pages, std::uint64_t piece_count,
                             const std::string& sql = "INSERT INTO t VALUES(1)") {
    return branch_prepare_transaction(branch(), txid(id), values::CommitProfile::Rollback,
                                      recipe_of(id, sql), pages, piece_count);
  }

  // Seeds ordered by the digest of their page (the order of piece puts).
  static std::vector<std::uint8_t> by_digest(std::vector<std::uint8_t> seeds) {
    std::sort(seeds.begin(), seeds.end(),
              [](auto a, auto b) { return page_digest(a) < page_digest(b); });
    return seeds;
  }
};

}  // namespace quorvel::branch::test

// A real rebase in its replaying phase, for the replay tests: a "remote" database
// built on a branch of its own (its live pages become the rebase target), and a
// local database whose last transactions were not published. Staging the remote
// pages and beginning a resync turns those transactions into the local branch's
// replay queue; the earlier local transactions count as already contained in the
// remote history. The test thread acts as database owner and connection owner.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "attachment_test_fixture.h"
#include "branch/branch_mutation.h"
#include "branch/branch_names.h"
#include "branch/rebase_branch.h"
#include "branch/rebase_state.h"
#include "owner/attachment.h"
#include "support/result_matchers.h"
#include "values/recipe_records.h"

namespace quorvel::owner::test {

using Transaction = std::vector<std::string>;  // statements run one by one

class ReplayScenario {
 public:
  explicit ReplayScenario(values::EngineProfile profile) : remote_(profile), local_(profile) {}

  // The remote database: `statements`, each its own transaction. Its live pages are
  // the rebase target.
  void build_remote(const std::vector<std::string>& statements) {
    CapturedAttachment attachment = remote_.attachment();
    ASSERT_THAT(materialize_attachment(attachment), quorvel::testing::IsOk());
    for (const std::string& sql : statements)
      ASSERT_THAT(attachment_execute_captured(attachment, sql, no_bindings()), quorvel::testing::IsOk()) << sql;
    branch::LocalBranch* branch = AttachmentFixture::branch_of(attachment).held_branch();
    ASSERT_NE(branch, nullptr);
    remote_digests_ = branch->manifest.digests();
    for (std::uint64_t i = 0; i < remote_digests_.size(); ++i) {
      auto bytes = branch::branch_read_piece_checked(*branch, i);
      ASSERT_TRUE(bytes.has_value()) << base::to_string(bytes.error());
      remote_pieces_[remote_digests_[i]] = std::move(*bytes);
    }
    ASSERT_THAT(attachment_close(attachment), quorvel::testing::IsOk());
  }

  // The local database: the `published` statements (each its own transaction, all
  // contained in the remote history), then the `queued` transactions.
  void build_local(const std::vector<std::string>& published, const std::vector<Transaction>& queued) {
    CapturedAttachment attachment = local_.attachment();
    ASSERT_THAT(materialize_attachment(attachment), quorvel::testing::IsOk());
    for (const std::string& sql : published)
      ASSERT_THAT(attachment_execute_captured(attachment, sql, no_bindings()), quorvel::testing::IsOk()) << sql;
    const std::size_t contained = AttachmentFixture::outbox_length(attachment);
    for (const Transaction& transaction : queued) {
      for (const std::string& sql : transaction)
        ASSERT_THAT(attachment_execute_captured(attachment, sql, no_bindings()), quorvel::testing::IsOk()) << sql;
    }
    const auto outbox = capture::test::CaptureBranchFixture::outbox(AttachmentFixture::branch_of(attachment));
    ASSERT_EQ(outbox.size(), contained + queued.size()) << "each queued transaction must commit once";
    for (std::size_t i = 0; i < outbox.size(); ++i) {
      if (i < contained) {
        published_.push_back(outbox[i].transaction_id());
      } else {
        queued_.push_back(outbox[i].transaction_id().str());
      }
    }
    ASSERT_THAT(attachment_close(attachment), quorvel::testing::IsOk());
  }

  // Stages the remote pages and begins the rebase on the reopened local branch;
  // `adjust` may then change the branch before the attachment takes it.
  AttachmentOpenParameters begin(const std::function<void(branch::LocalBranch&)>& adjust = {}) {
    AttachmentOpenParameters parameters = local_.parameters();
    branch::LocalBranch* branch = parameters.database_owner->access.held_branch();
    EXPECT_NE(branch, nullptr);
    if (branch == nullptr) return parameters;
    begin_on(*branch, queued_.size());
    if (adjust) adjust(*branch);
    return parameters;
  }

  // Stages the remote pages on `branch` and begins a resync onto them: the last
  // `queued` outbox transactions are queued, the earlier ones count as contained in
  // the remote history.
  void begin_on(branch::LocalBranch& branch, std::size_t queued) {
    std::vector<branch::RemoteRecipe> remote_recipes;
    std::vector<values::TransactionId> published;
    ASSERT_GE(branch.outbox.size(), queued);
    std::size_t index = 0;
    for (const values::LocalCommit& commit : branch.outbox) {
      if (index++ >= branch.outbox.size() - queued) break;
      auto digest = branch::remote_recipe_digest(commit.recipe());
      ASSERT_TRUE(digest.has_value());
      remote_recipes.push_back({commit.transaction_id(), *digest});
      published.push_back(commit.transaction_id());
    }
    auto state = branch::new_rebase_state(branch::RebaseInputs{
        values::RebaseKind::Resync, std::nullopt, branch.base_revision, remote_revision(), 1, remote_digests_,
        std::move(remote_recipes), values::parse_transaction_id("attempt-1").value()});
    ASSERT_TRUE(state.has_value());
    auto missing = branch::branch_stage_rebase_inbox(branch, state->identifier, remote_digests_);
    ASSERT_TRUE(missing.has_value()) << base::to_string(missing.error());
    branch::PieceBytes pieces;
    for (const values::Digest& digest : *missing) pieces[digest] = remote_pieces_.at(digest);
    if (!pieces.empty()) {
      ASSERT_THAT(branch::branch_stage_rebase_pieces(branch, state->identifier, 0, pieces), quorvel::testing::IsOk());
    }
    ASSERT_THAT(branch::branch_stage_rebase(branch, *state), quorvel::testing::IsOk());
    auto begun = branch::branch_begin_rebase(branch, *state);
    ASSERT_TRUE(begun.has_value()) << base::to_string(begun.error());
    EXPECT_EQ(begun->already_remote, published);
    EXPECT_EQ(begun->queued.size(), queued);
  }

  // An attachment on the replaying branch, materialized (without resuming the replay).
  CapturedAttachment open(AttachmentOpenParameters parameters) {
    CapturedAttachment attachment = local_.attachment(std::move(parameters));
    EXPECT_THAT(materialize_attachment(attachment), quorvel::testing::IsOk());
    return attachment;
  }

  // Rewrites every queued recipe as a plain recipe (statements only), durably, as
  // a writer that recorded no outcomes left it.
  static void make_queue_plain(branch::LocalBranch& branch) {
    std::vector<storage::LocalOperation> operations;
    for (branch::ReplayEntry& entry : branch.replay_queue) {
      auto plain = values::new_recipe(entry.recipe.transaction_id(), entry.recipe.statements());
      ASSERT_TRUE(plain.has_value());
      entry.recipe = std::move(*plain);
      auto name = branch::sequenced_record_name(branch::kReplayQueuePrefix, entry.sequence,
                                                values::parse_transaction_id(entry.recipe.transaction_id()).value());
      ASSERT_TRUE(name.has_value());
      auto bytes = values::encode_recipe_list(std::span<const values::Recipe>(&entry.recipe, 1));
      ASSERT_TRUE(bytes.has_value());
      operations.push_back(storage::LocalOperation::put(std::move(*name), std::move(*bytes)));
    }
    auto written = branch::branch_group_commit(branch, "test-plain-queue", operations);
    ASSERT_TRUE(written.has_value() && *written);
  }

  static branch::LocalBranch& branch_of(CapturedAttachment& attachment) {
    return *AttachmentFixture::branch_of(attachment).held_branch();
  }
  static std::vector<std::string> queue_ids(const branch::LocalBranch& branch) {
    std::vector<std::string> ids;
    for (const branch::ReplayEntry& entry : branch.replay_queue) ids.push_back(entry.recipe.transaction_id());
    return ids;
  }
  static std::vector<std::string> outbox_ids(const branch::LocalBranch& branch) {
    std::vector<std::string> ids;
    for (const values::LocalCommit& commit : branch.outbox) ids.push_back(commit.transaction_id().str());
    return ids;
  }
  // The integers of the first column of `sql`, in order.
  static std::vector<std::int64_t> integers(CapturedAttachment& attachment, const std::string& sql) {
    std::vector<std::int64_t> values;
    auto rows = attachment_execute_captured(attachment, sql, no_bindings());
    EXPECT_TRUE(rows.has_value()) << base::to_string(rows.error());
    if (!rows) return values;
    for (const auto& row : rows->rows) values.push_back(std::get<std::int64_t>(row.at(0).value));
    return values;
  }

  values::Digest remote_revision() const { return values::digest_of_bytes(base::as_bytes("remote revision")); }
  const std::vector<values::TransactionId>& published() const { return published_; }
  const std::vector<std::string>& queued() const { return queued_; }
  AttachmentFixture& local() { return local_; }

 private:
  AttachmentFixture remote_;
  AttachmentFixture local_;
  std::vector<values::Digest> remote_digests_;
  branch::PieceBytes remote_pieces_;
  std::vector<values::TransactionId> published_;
  std::vector<std::string> queued_;
};

}  // namespace quorvel::owner::test

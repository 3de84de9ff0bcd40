/*
 * Checks how a new WAL database gets its initial configuration: the bootstrap writes it through a
 * temporary rollback capture, and the writes land in the branch outbox as local commits. The tests
 * call the bootstrap directly on the database owner or reach it through materialize_attachment.
 * Outbox length, page count and commit count show whether it ran, since the branch base stays
 * empty until something is synchronised.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "attachment_test_fixture.h"
#include "owner/attachment.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::AttachmentFixture;
using values::EngineProfile;

TEST(AttachmentBootstrapTest, PragmasBecomeLocalCommitsAndTheBranchGoesBack) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  AttachmentOpenParameters parameters = fixture.parameters();
  DatabaseOwnerHandle owner = parameters.database_owner;
  // An empty outbox at the start means that whatever is counted later comes from the bootstrap.
  ASSERT_EQ(owner_read_outbox_length(owner).value(), 0u);
  ASSERT_THAT(wal_bootstrap_through_rollback_capture(owner, parameters.database_name), IsOk());
  // The database owner holds its branch again, with the configuration committed.
  ASSERT_NE(owner->access.held_branch(), nullptr);
  EXPECT_GT(owner_read_outbox_length(owner).value(), 0u);
  EXPECT_GT(owner_read_page_count(owner).value(), 0u);
  // Pages exist and commits are queued, yet the base is still empty: the configuration is local
  // only.
  EXPECT_TRUE(owner_branch_base_is_empty(owner).value());
  // The database header now names the WAL format (file format bytes 18 and 19).
  auto header = branch::branch_read_piece_checked(*owner->access.held_branch(), 0);
  ASSERT_THAT(header, IsOk());
  // In SQLite's header a 2 at these offsets means WAL and a 1 means rollback journal, so a 1 would
  // show that the mode switch never reached the captured pages.
  EXPECT_EQ((*header)[18], 2);
  EXPECT_EQ((*header)[19], 2);
  // Nothing of the temporary rollback connection is left on disk.
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    EXPECT_FALSE(std::filesystem::exists(parameters.database_name + suffix)) << suffix;
}

TEST(AttachmentBootstrapTest, MaterializingAgainDoesNotBootstrapAnUnsyncedDatabase) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  {
    CapturedAttachment first = fixture.attachment();
    ASSERT_THAT(materialize_attachment(first), IsOk());
    EXPECT_GT(first.materialization_commit_count, 0u);
    ASSERT_THAT(attachment_close(first), IsOk());
  }
  // The base is still empty (nothing was synchronised), but the database exists.
  CapturedAttachment second = fixture.attachment();
  ASSERT_THAT(materialize_attachment(second), IsOk());
  // An empty base alone must not trigger the bootstrap. A count of 0 shows that the existing local
  // database was recognised and not configured a second time.
  EXPECT_EQ(second.materialization_commit_count, 0u);
  ASSERT_THAT(attachment_close(second), IsOk());
}

TEST(AttachmentBootstrapTest, EmbeddedNulInTheNameIsRefusedAndTheBranchStays) {
  AttachmentFixture fixture(EngineProfile::WalExclusiveV1);
  AttachmentOpenParameters parameters = fixture.parameters();
  DatabaseOwnerHandle owner = parameters.database_owner;
  // The explicit length of 7 covers "main", the NUL and "db". Without it the string would end at
  // the NUL and become the valid name "main".
  EXPECT_THAT(wal_bootstrap_through_rollback_capture(owner, std::string("main\0db", 7)),
              FailsWith(ErrorKind::ContractViolation, "SQLite database name contains an embedded NUL byte"));
  // The refusal leaves the owner as it was, with its branch held and nothing committed.
  ASSERT_NE(owner->access.held_branch(), nullptr);
  EXPECT_EQ(owner_read_outbox_length(owner).value(), 0u);
}

TEST(AttachmentBootstrapTest, RollbackAttachmentNeverBootstraps) {
  AttachmentFixture fixture(EngineProfile::RollbackV1);
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(materialize_attachment(attachment), IsOk());
  EXPECT_EQ(attachment.materialization_commit_count, 0u);
  EXPECT_EQ(AttachmentFixture::outbox_length(attachment), 0u);
  // No materialization commits means nothing to announce, so the observation stays idle too.
  EXPECT_FALSE(fixture.observation()->pending());
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

}  // namespace
}  // namespace quorvel::owner

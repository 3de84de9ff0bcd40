/*
 * Runs SQL through a captured attachment under both engine profiles and checks that a committed
 * write transaction adds exactly one entry to the branch outbox. Single statements go through
 * attachment_execute_captured, where a transaction can span several calls; a batch goes through
 * attachment_managed_transaction. The outbox length is compared with a baseline taken after
 * materialization, because the WAL bootstrap adds commits of its own. The rows must also be
 * visible to a second attachment after the first has closed.
 */
#include <gtest/gtest.h>

#include "attachment_test_fixture.h"
#include "owner/attachment.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::AttachmentFixture;
using test::no_bindings;
using values::EngineProfile;

class AttachmentEndToEndTest : public ::testing::TestWithParam<EngineProfile> {};

// Returns -1 when the query fails or does not give one row. count(*) never yields that value, so
// the caller's comparison fails without indexing an empty result.
std::int64_t count_rows(CapturedAttachment& attachment) {
  auto rows = attachment_execute_captured(attachment, "SELECT count(*) FROM t", no_bindings());
  EXPECT_THAT(rows, IsOk());
  if (!rows || rows->rows.size() != 1) return -1;
  return std::get<std::int64_t>(rows->rows[0][0].value);
}

TEST_P(AttachmentEndToEndTest, StatementsBecomeLocalCommitsAndSurviveReopen) {
  AttachmentFixture fixture(GetParam());
  const bool wal = GetParam() == EngineProfile::WalExclusiveV1;
  {
    CapturedAttachment attachment = fixture.attachment();
    ASSERT_THAT(materialize_attachment(attachment), IsOk());
    EXPECT_EQ(attachment.state(), MaterializationState::materialized);
    ASSERT_TRUE(attachment.sqlite.has_value());
    // The WAL bootstrap's configuration commits arrive as ordinary local commits.
    const std::size_t bootstrap = AttachmentFixture::outbox_length(attachment);
    // The outbox was empty before, so its length now equals the number of commits made by
    // materialization.
    EXPECT_EQ(attachment.materialization_commit_count, bootstrap);
    EXPECT_EQ(fixture.observation()->pending(), bootstrap > 0);
    if (wal) EXPECT_GT(bootstrap, 0u);
    else EXPECT_EQ(bootstrap, 0u);

    ASSERT_THAT(attachment_execute_captured(attachment, "CREATE TABLE t(x INTEGER)", no_bindings()), IsOk());
    const std::size_t created = AttachmentFixture::outbox_length(attachment);
    // From here the counts are relative. For rollback, bootstrap is 0, so the table brings the
    // length to 1, the single insert to 2 and the two-row transaction to 3.
    EXPECT_EQ(created, bootstrap + 1);

    ASSERT_THAT(attachment_execute_captured(attachment, "INSERT INTO t VALUES (1)", no_bindings()), IsOk());
    EXPECT_EQ(AttachmentFixture::outbox_length(attachment), created + 1);

    // The length must not move while the transaction is open; both inserts wait for the COMMIT.
    for (const char* sql : {"BEGIN", "INSERT INTO t VALUES (2)", "INSERT INTO t VALUES (3)"}) {
      ASSERT_THAT(attachment_execute_captured(attachment, sql, no_bindings()), IsOk()) << sql;
      EXPECT_EQ(AttachmentFixture::outbox_length(attachment), created + 1) << sql;
    }
    // The open BEGIN has turned autocommit off, and synchronizing now would cut through an
    // unfinished transaction.
    EXPECT_THAT(attachment_check_local_sync_ready(attachment),
                FailsWith(ErrorKind::ContractViolation, "local synchronization requires SQLite autocommit mode"));
    ASSERT_THAT(attachment_execute_captured(attachment, "COMMIT", no_bindings()), IsOk());
    // Two inserts, one COMMIT, one new entry: the unit is the transaction and not the statement.
    EXPECT_EQ(AttachmentFixture::outbox_length(attachment), created + 2);

    for (const char* sql : {"BEGIN", "INSERT INTO t VALUES (4)", "ROLLBACK"})
      ASSERT_THAT(attachment_execute_captured(attachment, sql, no_bindings()), IsOk()) << sql;
    // A rolled back transaction leaves no trace in the outbox, and afterwards the connection is
    // back in autocommit and ready to synchronize.
    EXPECT_EQ(AttachmentFixture::outbox_length(attachment), created + 2);
    EXPECT_THAT(attachment_check_local_sync_ready(attachment), IsOk());
    // Rows 1, 2 and 3 were committed; row 4 was rolled back.
    EXPECT_EQ(count_rows(attachment), 3);

    ASSERT_THAT(attachment_close(attachment), IsOk());
    if (wal) {
      EXPECT_TRUE(std::get<capture::RegisteredWalVfs>(attachment.capture).unregistered());
    } else {
      EXPECT_TRUE(std::get<capture::RegisteredRollbackVfs>(attachment.capture).unregistered());
    }
  }
  // A new branch open on the same directory and a new attachment see the rows.
  CapturedAttachment reopened = fixture.attachment();
  ASSERT_THAT(materialize_attachment(reopened), IsOk());
  // The database already exists locally, so even the WAL profile has nothing to bootstrap this
  // time.
  EXPECT_EQ(reopened.materialization_commit_count, 0u);
  EXPECT_EQ(count_rows(reopened), 3);
  ASSERT_THAT(attachment_close(reopened), IsOk());
}

TEST_P(AttachmentEndToEndTest, ManagedTransactionIsOneLocalCommit) {
  AttachmentFixture fixture(GetParam());
  CapturedAttachment attachment = fixture.attachment();
  ASSERT_THAT(attachment_execute_captured(attachment, "CREATE TABLE t(x INTEGER)", no_bindings()), IsOk());
  // Taken after the CREATE TABLE, so bootstrap commits and the table itself are already included.
  const std::size_t before = AttachmentFixture::outbox_length(attachment);
  std::vector<sqlite::ManagedStatement> statements = {
      {"INSERT INTO t VALUES (1)", no_bindings()},
      {"INSERT INTO t VALUES (2)", no_bindings()},
      {"SELECT count(*) FROM t", no_bindings()},
  };
  auto rows = attachment_managed_transaction(attachment, statements, statements.size(),
                                             sqlite::TransactionMode::Immediate);
  ASSERT_THAT(rows, IsOk());
  // The inserts return no rows, so the one row comes from the final SELECT, which sees both
  // inserts inside the same transaction.
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(rows->rows[0][0].value), 2);
  // Three statements in one managed transaction add a single entry.
  EXPECT_EQ(AttachmentFixture::outbox_length(attachment), before + 1);
  ASSERT_THAT(attachment_close(attachment), IsOk());
}

INSTANTIATE_TEST_SUITE_P(Profiles, AttachmentEndToEndTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_name);

}  // namespace
}  // namespace quorvel::owner

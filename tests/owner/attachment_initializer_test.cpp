/*
 * Runs connection initializers and the rollback of open transactions against a live SQLite
 * attachment, once per engine profile. The fixture materializes the attachment first; a test that
 * needs a callback stores it afterwards and calls run_connection_initializer by hand. The checks
 * then look at what the run leaves behind: the transaction state, the capture bracket, the
 * authorizer's initializer flag, the outbox length and the stored callback. One test outside the
 * parameterized suite rolls back on a plain connection with a direct capture.
 */
#include <gtest/gtest.h>

#include "attachment_test_fixture.h"
#include "owner/attachment.h"
#include "owner/connection_initializer.h"
#include "sqlite/sqlite_execution.h"
#include "support/result_matchers.h"

namespace quorvel::owner {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using test::AttachmentFixture;
using test::no_bindings;
using values::EngineProfile;

const char* kLeaveAutocommit = "connection initializer must leave SQLite in autocommit mode";

class AttachmentInitializerTest : public ::testing::TestWithParam<EngineProfile> {
 protected:
  AttachmentInitializerTest() : fixture_(GetParam()) {
    attachment_ = fixture_.attachment();
    // ASSERT_THAT returns from the enclosing function and so does not compile in a constructor; a
    // failure here is recorded, but the test body still runs.
    EXPECT_THAT(materialize_attachment(attachment_), IsOk());
  }
  // The result is dropped because a test may already have settled the bracket and detached SQLite.
  ~AttachmentInitializerTest() override { (void)attachment_close(attachment_); }

  // Dereferences the optional connection, so call it only while SQLite is attached.
  bool in_transaction() { return sqlite::sqlite_connection_in_transaction(*attachment_.sqlite).value(); }

  // Declared before attachment_, so the fixture is built first and destroyed after the attachment
  // made from it.
  AttachmentFixture fixture_;
  CapturedAttachment attachment_;
};

TEST_P(AttachmentInitializerTest, WithoutInitializerNothingHappens) {
  EXPECT_THAT(run_connection_initializer(attachment_), IsOk());
  EXPECT_FALSE(attachment_.sqlite->authorizer().initializer);
}

// The callback reports success but leaves its BEGIN open, so the error comes from the check after
// it. The second run takes the count from 1 to 2, which shows that the stored callback is still
// callable after a failure.
TEST_P(AttachmentInitializerTest, InitializerLeavingATransactionIsRolledBackAndKept) {
  int runs = 0;
  attachment_.connection_initializer = [&](ConnectionOpener& opener) -> base::Result<> {
    ++runs;
    QV_TRY(opener.execute("BEGIN", no_bindings()));
    return {};
  };
  EXPECT_THAT(run_connection_initializer(attachment_), FailsWith(ErrorKind::ContractViolation, kLeaveAutocommit));
  EXPECT_FALSE(in_transaction());
  EXPECT_FALSE(attachment_bracket_active(attachment_.capture));
  EXPECT_FALSE(attachment_.sqlite->authorizer().initializer);
  ASSERT_TRUE(attachment_.connection_initializer.has_value());
  (void)run_connection_initializer(attachment_);
  EXPECT_EQ(runs, 2);
}

// Two faults at once: an open transaction and an error from the callback. The callback's own error
// is the one reported, and the transaction is rolled back all the same.
TEST_P(AttachmentInitializerTest, CallbackErrorWinsOverTheAutocommitMessage) {
  attachment_.connection_initializer = [](ConnectionOpener& opener) -> base::Result<> {
    QV_TRY(opener.execute("BEGIN", no_bindings()));
    return base::fail(ErrorKind::InvalidArgument, "setup failed");
  };
  EXPECT_THAT(run_connection_initializer(attachment_), FailsWith(ErrorKind::InvalidArgument, "setup failed"));
  EXPECT_FALSE(in_transaction());
}

TEST_P(AttachmentInitializerTest, InitializerCannotWriteTheMainDatabase) {
  std::optional<base::Result<values::SqlRows>> seen;
  attachment_.connection_initializer = [&](ConnectionOpener& opener) -> base::Result<> {
    // The callback keeps the refused result and returns success, so the run itself passes and the
    // refusal shows only in seen.
    seen.emplace(opener.execute("CREATE TABLE t(x)", no_bindings()));
    return {};
  };
  const std::size_t before = AttachmentFixture::outbox_length(attachment_);
  EXPECT_THAT(run_connection_initializer(attachment_), IsOk());
  ASSERT_TRUE(seen.has_value());
  EXPECT_FALSE(seen->has_value());
  EXPECT_NE(seen->error().message.find("connection initializer cannot mutate the main database"), std::string::npos)
      << seen->error().message;
  EXPECT_EQ(AttachmentFixture::outbox_length(attachment_), before);
}

TEST_P(AttachmentInitializerTest, InitializerWithoutSqliteKeepsTheCallback) {
  // Settling the bracket takes SQLite away, so the run fails before the callback could be used.
  ASSERT_THAT(attachment_settle_bracket(attachment_), IsOk());
  attachment_.connection_initializer = [](ConnectionOpener&) -> base::Result<> { return {}; };
  EXPECT_THAT(run_connection_initializer(attachment_), FailsWith(ErrorKind::ContractViolation, "SQLite is not attached"));
  EXPECT_TRUE(attachment_.connection_initializer.has_value());
}

TEST_P(AttachmentInitializerTest, RollbackOpenTransactionOutsideATransactionDoesNothing) {
  EXPECT_THAT(attachment_rollback_open_transaction(*attachment_.sqlite, attachment_.capture), IsOk());
  ASSERT_THAT(attachment_execute_captured(attachment_, "CREATE TABLE t(x)", no_bindings()), IsOk());
  ASSERT_THAT(attachment_execute_captured(attachment_, "BEGIN", no_bindings()), IsOk());
  ASSERT_THAT(attachment_execute_captured(attachment_, "INSERT INTO t VALUES (1)", no_bindings()), IsOk());
  // Read after the autocommitted CREATE TABLE, so anything that statement queued is in the
  // baseline; the rolled back INSERT must add nothing to it.
  const std::size_t before = AttachmentFixture::outbox_length(attachment_);
  EXPECT_THAT(attachment_rollback_open_transaction(*attachment_.sqlite, attachment_.capture), IsOk());
  EXPECT_FALSE(in_transaction());
  EXPECT_FALSE(attachment_bracket_active(attachment_.capture));
  EXPECT_EQ(AttachmentFixture::outbox_length(attachment_), before);
}

INSTANTIATE_TEST_SUITE_P(Profiles, AttachmentInitializerTest,
                         ::testing::Values(EngineProfile::RollbackV1, EngineProfile::WalExclusiveV1),
                         test::profile_name);

// With a DirectBranchCapture there is no registered VFS behind the connection, and the open BEGIN
// must still be ended.
TEST(AttachmentInitializerPlainTest, RollbackOnAPlainConnectionExecutesRollback) {
  quorvel::testing::TempDir dir;
  auto opened = sqlite::sqlite_connection_open(dir.path() + "/plain.db", std::nullopt, false);
  ASSERT_THAT(opened, IsOk());
  AttachmentCapture capture = DirectBranchCapture{};
  ASSERT_THAT(sqlite::sqlite_connection_execute(*opened, "BEGIN", no_bindings()), IsOk());
  EXPECT_THAT(attachment_rollback_open_transaction(*opened, capture), IsOk());
  EXPECT_FALSE(sqlite::sqlite_connection_in_transaction(*opened).value());
}

}  // namespace
}  // namespace quorvel::owner

// Statement inspection and transaction state on a session's default connection
// through the C exports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "session_statement_support.h"
#include "session_test_fixture.h"

namespace quorvel::session::test {
namespace {

using SessionInspectionTest = SessionTest;

// The outputs start at 9, which no test here expects as a result, so an output that the export
// left untouched can't pass for a cleared one.
struct Info {
  CallOutcome outcome;
  std::uint32_t readonly = 9;
  std::uint32_t parameters = 9;
};

// The text goes in as pointer and length, so an empty view reaches the export as length 0.
Info statement_info(std::uint64_t session, std::string_view sql) {
  Info info;
  info.outcome = call_export([&](ErrorV1* error) {
    return quorvel_runtime_session_statement_info_v1(session, text_bytes(sql), sql.size(), &info.readonly,
                                                     &info.parameters, error);
  });
  return info;
}

TEST_P(SessionInspectionTest, InfoReportsReadOnlyAndParameterCount) {
  execute_ok(session_, "CREATE TABLE t(x)");
  // SQLite counts parameters by the highest index, not by how many appear: ?1 and ?3 give 3,
  // because ?2 counts although the text never uses it.
  const Info select = statement_info(session_, "SELECT ?1, ?3");
  EXPECT_THAT(select.outcome, Succeeds());
  EXPECT_EQ(select.readonly, 1u);
  EXPECT_EQ(select.parameters, 3u);
  // The INSERT is compiled but not run. Compiling it needs the table to exist, hence the CREATE
  // TABLE above, and the count of 0 below shows that no row was written.
  const Info insert = statement_info(session_, "INSERT INTO t VALUES (1)");
  EXPECT_THAT(insert.outcome, Succeeds());
  EXPECT_EQ(insert.readonly, 0u);
  EXPECT_EQ(insert.parameters, 0u);
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t"), 0) << "inspection runs nothing";

  std::uint32_t readonly = 9;
  const std::string_view sql = "DELETE FROM t";
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_statement_readonly_v1(session_, text_bytes(sql), sql.size(), &readonly,
                                                                     error);
              }),
              Succeeds());
  EXPECT_EQ(readonly, 0u);
}

TEST_P(SessionInspectionTest, MetadataReturnsTheColumnNamesWithoutRows) {
  execute_ok(session_, "CREATE TABLE t(x)");
  struct Case {
    std::string_view sql;
    std::vector<std::string> columns;
  };
  // The two cases cover a statement with result columns and one without. For the INSERT the export
  // still succeeds and returns an empty list of names.
  for (const Case& c : {Case{"SELECT 1 AS a, 2 AS b", {"a", "b"}}, Case{"INSERT INTO t VALUES (1)", {}}}) {
    std::uint32_t readonly = 9;
    std::uint32_t parameters = 9;
    RuntimeBuffer columns{};
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_statement_metadata_v1(session_, text_bytes(c.sql), c.sql.size(),
                                                                       &readonly, &parameters, &columns, error);
                }),
                Succeeds());
    // The names come back in the same encoding as query results, so take_rows can decode them: the
    // columns are filled in and the row list is empty.
    const values::SqlRows rows = take_rows(columns);
    EXPECT_EQ(rows.columns, c.columns) << c.sql;
    EXPECT_TRUE(rows.rows.empty());
  }
}

TEST_P(SessionInspectionTest, PragmaProbeReportsTheFirstStatementsPragma) {
  struct Case {
    std::string_view sql;
    std::uint32_t is_pragma;
    std::string name;
    std::uint32_t has_value;
  };
  const Case cases[] = {
      {"PRAGMA user_version", 1, "user_version", 0},
      {"PRAGMA main.user_version = 5", 1, "user_version", 1},
      {"SELECT 1", 0, "", 0},
      {"PRAGMA user_version; SELECT 1", 1, "user_version", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::uint32_t is_pragma = 9;
    std::uint32_t has_value = 9;
    RuntimeBuffer name{};
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_statement_pragma_v1(session_, text_bytes(c.sql), c.sql.size(),
                                                                     &is_pragma, &name, &has_value, error);
                }),
                Succeeds());
    EXPECT_EQ(is_pragma, c.is_pragma);
    EXPECT_EQ(has_value, c.has_value);
    // The name is taken by its length, since nothing here relies on a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.length), c.name);
    // Each round gets a buffer of its own from the export and has to release it before `name` goes
    // out of scope.
    release_buffer(name);
  }
  // Had the probe run its second case, user_version would now be 5 instead of the 0 of a new
  // database.
  EXPECT_EQ(query_integer(session_, "PRAGMA user_version"), 0) << "the probe runs nothing";
}

TEST_P(SessionInspectionTest, EmptyTextIsRefusedByTheInspection) {
  const Info info = statement_info(session_, std::string_view());
  EXPECT_THAT(info.outcome, FailsWithCode(kContractViolationCode, "execute requires exactly one SQL statement"));
  // Both fields start at 9, so untouched outputs would add up to 18. A sum of 0 means that both
  // were cleared.
  EXPECT_EQ(info.readonly + info.parameters, 0u);
  std::uint32_t is_pragma = 9;
  std::uint32_t has_value = 9;
  RuntimeBuffer name{};
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                // The null pointer comes with length 0 and gets the same answer as empty text, not
                // an error about a null argument.
                return quorvel_runtime_session_statement_pragma_v1(session_, nullptr, 0, &is_pragma, &name,
                                                                   &has_value, error);
              }),
              FailsWithCode(kContractViolationCode, "execute requires exactly one SQL statement"));
  EXPECT_EQ(is_pragma + has_value, 0u);
}

TEST_P(SessionInspectionTest, NullOutputsAreRefusedAndTheOthersCleared) {
  const std::string_view sql = "SELECT 1";
  std::uint32_t readonly = 9;
  RuntimeBuffer columns{};
  // Only the middle output is null. The call is refused, yet the valid readonly output before it
  // is still set from 9 to 0, so a caller never reads a stale value after a failure.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_statement_metadata_v1(session_, text_bytes(sql), sql.size(), &readonly,
                                                                     nullptr, &columns, error);
              }),
              FailsWithCode(kContractViolationCode, "statement-info output is null"));
  EXPECT_EQ(readonly, 0u);
  std::uint32_t has_value = 9;
  // Here the first output is null and the last one must still be cleared, so the clearing doesn't
  // stop at the null one.
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_statement_pragma_v1(session_, text_bytes(sql), sql.size(), nullptr,
                                                                   &columns, &has_value, error);
              }),
              FailsWithCode(kContractViolationCode, "statement-pragma output is null"));
  EXPECT_EQ(has_value, 0u);
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_statement_readonly_v1(session_, text_bytes(sql), sql.size(), nullptr,
                                                                     error);
              }),
              FailsWithCode(kContractViolationCode, "statement-readonly output is null"));
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_transaction_state_v1(session_, nullptr, error);
              }),
              FailsWithCode(kContractViolationCode, "transaction-state output is null"));
  // The byte 0xC0 can't occur in valid UTF-8, so this single byte is refused as text before any
  // SQL is looked at.
  const std::uint8_t bad[] = {0xc0};
  readonly = 9;
  std::uint32_t parameters = 9;
  EXPECT_THAT(call_export([&](ErrorV1* error) {
                return quorvel_runtime_session_statement_info_v1(session_, bad, sizeof bad, &readonly, &parameters,
                                                                 error);
              }),
              FailsWithCode(kContractViolationCode, "sql is not UTF-8"));
  EXPECT_EQ(readonly + parameters, 0u);
}

TEST_P(SessionInspectionTest, TransactionStateFollowsBeginAndCommit) {
  std::uint32_t state = 9;
  // Each call writes into the same `state`, so every check must follow its own call directly.
  auto transaction_state = [&] {
    return call_export(
        [&](ErrorV1* error) { return quorvel_runtime_session_transaction_state_v1(session_, &state, error); });
  };
  EXPECT_THAT(transaction_state(), Succeeds());
  EXPECT_EQ(state, 0u);
  // A plain BEGIN takes no database lock in SQLite, but it does leave autocommit mode. The state
  // therefore turns to 1 before any table has been touched, and COMMIT brings it back to 0.
  execute_ok(session_, "BEGIN");
  EXPECT_THAT(transaction_state(), Succeeds());
  EXPECT_EQ(state, 1u);
  execute_ok(session_, "COMMIT");
  EXPECT_THAT(transaction_state(), Succeeds());
  EXPECT_EQ(state, 0u);
}

TEST_P(SessionInspectionTest, ClosedAndHeldSessionsAreRefusedWithZeroOutputs) {
  // The matcher is a generic parameter because the busy refusal and the contract refusal are
  // checked with different matchers. Both refusals must leave the outputs at 0.
  auto run_all = [&](std::uint64_t handle, auto matcher) {
    const Info info = statement_info(handle, "SELECT 1");
    EXPECT_THAT(info.outcome, matcher);
    EXPECT_EQ(info.readonly + info.parameters, 0u);
    std::uint32_t state = 9;
    EXPECT_THAT(call_export([&](ErrorV1* error) {
                  return quorvel_runtime_session_transaction_state_v1(handle, &state, error);
                }),
                matcher);
    EXPECT_EQ(state, 0u);
  };
  {
    // The inner block ends the held operation before the second half of the test starts.
    HeldLocalOperation held(session_);
    run_all(session_, FailsBusyWith("session handle has an active local operation"));
  }
  // The closed case uses a second session in its own directory, so the fixture's session_ stays
  // open.
  quorvel::testing::TempDir other_dir;
  const std::uint64_t other = open_session(other_dir.path(), GetParam());
  ASSERT_THAT(close_session(other), Succeeds());
  // The session is closed but not yet released, so its handle is still known and the refusal names
  // the closed state.
  run_all(other, FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_THAT(release_session(other), Succeeds());
}

// Runs every test of the suite once for each engine profile, which GetParam() returns.
INSTANTIATE_TEST_SUITE_P(Profiles, SessionInspectionTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test

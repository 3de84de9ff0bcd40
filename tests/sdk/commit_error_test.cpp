// The failure of a transaction's COMMIT: one that says the statement was committed
// says that the transaction was, with a remediation not to run it again; every
// other failure maps as any runtime failure does.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime_abi/error_record.h"
#include "sdk/connection_ops.h"
#include "sdk/error_mapping.h"
#include "sdk/statement_target.h"

namespace quorvel::sdk {
namespace {

using C = ErrorCategory;

constexpr std::uint32_t kInternalCode = 1;
constexpr std::uint32_t kSqliteCode = 20;
constexpr std::uint32_t kSqliteIoErr = 10;
constexpr std::uint32_t kSqliteBusyPrimary = 5;

// One row of the table: `failure` goes into `commit_statement_result`, and `expected` is the
// complete error that must come out. `label` only identifies the row in a failed assertion.
struct CommitErrorCase {
  const char* label;
  RuntimeCallError failure;
  SdkError expected;
};

TEST(CommitStatementError, AFailureAfterTheCommitNamesTheTransactionAndSaysNotToRunItAgain) {
  // Held as a `std::string` so that `+` can join it to the string literals in the second case, on
  // both the input and the expected side.
  const std::string runtime_oom = runtime_abi::kOutOfMemoryMessage;
  // In each case the subject of the message changes and the rest survives: "statement was
  // committed but SQLite reported an error: disk I/O error" becomes "transaction was committed but
  // SQLite reported an error: disk I/O error". The runtime code still decides the kind of error,
  // so code 1 gives `internal_failure` with `Internal`, and code 20 gives `sqlite_error` with
  // `Caller`.
  const std::vector<CommitErrorCase> cases = {
      {"the SDK lost the result",
       RuntimeCallError{.message = std::string(kResultLostAfterStatement), .code = kInternalCode},
       SdkError{std::string(kResultLostAfterCommit), "internal_failure", kTransactionCommittedRemediation,
                C::Internal}},
      {"the runtime could not return the rows",
       RuntimeCallError{.message = "statement was committed but its rows could not be returned: " + runtime_oom,
                        .code = kInternalCode},
       SdkError{"transaction was committed but its rows could not be returned: " + runtime_oom, "internal_failure",
                kTransactionCommittedRemediation, C::Internal}},
      {"SQLite reported an error after the commit",
       RuntimeCallError{.message = "statement was committed but SQLite reported an error: disk I/O error",
                        .code = kSqliteCode,
                        .sqlite_primary = kSqliteIoErr,
                        .sqlite_extended = kSqliteIoErr},
       SdkError{"transaction was committed but SQLite reported an error: disk I/O error", "sqlite_error",
                kTransactionCommittedRemediation, C::Caller}},
  };
  for (const CommitErrorCase& c : cases) {
    const SdkResult<void> committed = commit_statement_result(std::unexpected(c.failure));
    ASSERT_FALSE(committed.has_value()) << c.label;
    // Compares the whole error, so a change to the code, remediation or category fails here even
    // when the message is right.
    EXPECT_EQ(committed.error(), c.expected) << c.label << ": " << to_string(committed.error());
    EXPECT_TRUE(says_transaction_committed(committed.error())) << c.label;
  }
}

TEST(CommitStatementError, OtherFailuresMapUnchanged) {
  // These messages must not be taken for a finished commit. The last one is a near miss: it
  // contains "statement was committed but" after a leading "a ", so recognising the phrase
  // anywhere in the text, instead of at its start, would wrongly tell the caller that the
  // transaction is durable.
  const std::vector<RuntimeCallError> failures = {
      RuntimeCallError{.message = "database is locked", .code = kSqliteCode, .sqlite_primary = kSqliteBusyPrimary},
      RuntimeCallError{.message = runtime_abi::kOutOfMemoryMessage, .code = kInternalCode},
      // Not a COMMIT's outcome: a COMMIT leaves no transaction open.
      RuntimeCallError{.message = "statement was executed in the open transaction but its rows could not be "
                                  "returned: out of memory",
                       .code = kInternalCode},
      RuntimeCallError{.message = "a statement was committed but elsewhere", .code = kInternalCode},
  };
  for (const RuntimeCallError& failure : failures) {
    const SdkResult<void> committed = commit_statement_result(std::unexpected(failure));
    ASSERT_FALSE(committed.has_value()) << failure.message;
    // The expectation is computed with `map_runtime_error` instead of being spelled out, so this
    // test holds the two functions together and need not change when the general mapping does.
    EXPECT_EQ(committed.error(), map_runtime_error(failure)) << failure.message;
    EXPECT_FALSE(says_transaction_committed(committed.error())) << failure.message;
  }
  // A successful COMMIT carries decoded rows, here empty, and becomes a success without a value.
  EXPECT_TRUE(commit_statement_result(DecodedRows{}).has_value());
}

}  // namespace
}  // namespace quorvel::sdk

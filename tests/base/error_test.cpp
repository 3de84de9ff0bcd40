/*
 * Pins the error vocabulary of base and the checked counter arithmetic that reports through it.
 * Names and codes are compared with literals, so renaming a kind or renumbering a code fails here.
 * The arithmetic tests look at the returned result: a value on success, or a kind and message that
 * FailsWith compares. The tests share no state and can run in any order.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/checked.h"
#include "support/result_matchers.h"

namespace quorvel::base {
namespace {

using testing::FailsWith;

// Codes are not unique: ContractViolation and ReplayMismatch both report 18, so a code cannot be
// mapped back to one kind, while the names tell them apart.
TEST(ErrorKindTest, NamesAndCodesFollowTheTable) {
  struct Case {
    ErrorKind kind;
    std::string_view name;
    std::uint32_t code;
  };
  const Case cases[] = {
      {ErrorKind::InternalFailure, "internal_failure", 1},
      {ErrorKind::Integrity, "integrity_error", 5},
      {ErrorKind::ContractViolation, "contract_violation", 18},
      {ErrorKind::ReplayMismatch, "replay_mismatch", 18},
      {ErrorKind::Sqlite, "sqlite_error", 20},
      {ErrorKind::ExecutionEngine, "execution_engine_error", 21},
      {ErrorKind::StorageUnsupported, "storage_unsupported", 23},
      {ErrorKind::InvalidArgument, "invalid_argument", 25},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_kind_name(c.kind), c.name);
    EXPECT_EQ(error_kind_code(c.kind), c.code) << c.name;
  }
}

TEST(ErrorKindTest, NoKindReportsCodeZeroOr22) {
  // Walks the enumerators by value up to InvalidArgument, so a kind with a larger value would need
  // a new upper bound here.
  for (int k = 0; k <= static_cast<int>(ErrorKind::InvalidArgument); ++k) {
    auto code = error_kind_code(static_cast<ErrorKind>(k));
    EXPECT_GE(code, 1u);
    EXPECT_LE(code, 25u);
    EXPECT_NE(code, 22u);
  }
}

TEST(RuntimeErrorTest, SqliteCodesComeOnlyFromTheSqliteDetail) {
  auto with_detail = sqlite_error("database is locked", 5, 517);
  EXPECT_EQ(with_detail.sqlite_primary(), 5);
  EXPECT_EQ(with_detail.sqlite_extended(), 517);
  auto without = make_error(ErrorKind::Sqlite, "x");
  EXPECT_EQ(without.sqlite_primary(), 0);
  EXPECT_EQ(without.sqlite_extended(), 0);
}

TEST(RuntimeErrorTest, ContractViolationWithContext) {
  auto error = contract_violation_with_context("open options", "client_id is empty");
  EXPECT_EQ(error.kind, ErrorKind::ContractViolation);
  EXPECT_EQ(error.message, "open options: client_id is empty");
}

TEST(CheckedTest, OverflowNamesTheCounter) {
  EXPECT_EQ(*checked_add<std::uint64_t>(1, 2, "x"), 3u);
  EXPECT_THAT(checked_add<std::uint64_t>(UINT64_MAX, 1, "committed transaction counter"),
              FailsWith(ErrorKind::InternalFailure, "committed transaction counter overflowed"));
  EXPECT_THAT(checked_sub<std::uint64_t>(0, 1, "piece count"),
              FailsWith(ErrorKind::InternalFailure, "piece count overflowed"));
  // Starts one below the maximum: the first increment reaches UINT32_MAX and succeeds, the second
  // would wrap to 0 and is refused.
  std::uint32_t value = UINT32_MAX - 1;
  EXPECT_TRUE(checked_increment<std::uint32_t>(value, 1, "frames"));
  EXPECT_THAT(checked_increment<std::uint32_t>(value, 1, "frames"),
              FailsWith(ErrorKind::InternalFailure, "frames overflowed"));
  EXPECT_EQ(value, UINT32_MAX) << "a failed increment leaves the value unchanged";
}

}  // namespace
}  // namespace quorvel::base

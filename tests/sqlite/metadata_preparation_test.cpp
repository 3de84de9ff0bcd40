/*
 * Checks that preparing a statement just to learn about it leaves no trace in the captured
 * transaction, unless the preparation failed or changed something. Each call records the statement
 * in the fake capture, prepares it, and then either drops the record or completes it as
 * non-replayable with a reason. Outside a transaction the call opens and ends its own bracket;
 * inside one it works within the bracket already open. Tests read the fake's log, statements and
 * outcomes, along with the reason kept on the connection. The fixture's tests run for both capture
 * profiles, and a last plain test covers the SQL quoting used in the reasons.
 */
#include "sqlite/metadata_preparation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_test_double.h"
#include "sqlite/sqlite_authorizer.h"
#include "statement_test_support.h"

namespace quorvel::sqlite {
namespace {

using base::ErrorKind;
using quorvel::testing::FailsWith;
using quorvel::testing::IsOk;
using testing_support::FakeVfsAccess;
using testing_support::positional;
using testing_support::StatementTest;
using values::SqlValue;
using values::StatementPredicate;
using Log = std::vector<std::string>;

struct MetadataProfileCase {
  const char* name;
  CaptureProfile profile;
  // Message expected with InternalFailure when the capture cannot be reached.
  const char* missing_context;
};

const MetadataProfileCase kMetadataProfiles[] = {
    {"wal", CaptureProfile::Wal, "registered WAL VFS retains its context"},
    {"rollback", CaptureProfile::Rollback, "registered rollback VFS retains its context"},
};

class MetadataPreparationTest : public StatementTest, public ::testing::WithParamInterface<MetadataProfileCase> {
 protected:
  void SetUp() override {
    StatementTest::SetUp();
    must("CREATE TABLE items(id INTEGER PRIMARY KEY, v TEXT)");
  }

  // The connection goes first: its callbacks point at the capture double.
  void TearDown() override { connection_.reset(); }

  // Picks between the two families of functions, which differ by name and not by a profile
  // argument.
  bool wal() const { return GetParam().profile == CaptureProfile::Wal; }

  base::Result<bool> readonly(std::string_view sql, const values::SqlBindings& bindings = {}) {
    return wal() ? metadata_preparation_readonly_wal(conn(), &access_, sql, bindings)
                 : metadata_preparation_readonly_rollback(conn(), &access_, sql, bindings);
  }
  // Answers with the parameter count and the read-only flag but leaves the column names empty;
  // metadata() fills them in.
  base::Result<StatementInspection> info(std::string_view sql) {
    return wal() ? metadata_preparation_info_wal(conn(), &access_, sql)
                 : metadata_preparation_info_rollback(conn(), &access_, sql);
  }
  base::Result<StatementInspection> metadata(std::string_view sql) {
    return wal() ? metadata_preparation_metadata_wal(conn(), &access_, sql)
                 : metadata_preparation_metadata_rollback(conn(), &access_, sql);
  }
  // Same answer as readonly(), reached through the in-bracket entry points.
  base::Result<bool> inspect(std::string_view sql, const values::SqlBindings& bindings = {}) {
    return wal() ? wal_inspect_statement_in_bracket(conn(), &access_, sql, bindings)
                 : rollback_inspect_statement_in_bracket(conn(), &access_, sql, bindings);
  }

  // Opens a transaction bracket around an open SQLite transaction holding one
  // statement, as captured execution leaves it after BEGIN.
  void open_transaction() {
    // This BEGIN goes straight to SQLite, so the bracket and the recorded statement below have to
    // be built by hand to match it.
    must("BEGIN");
    ASSERT_THAT(access_.fake.begin_transaction_bracket(), IsOk());
    ASSERT_THAT(access_.fake.record_checked_statement({"BEGIN", {}}, std::nullopt), IsOk());
    // Describes a BEGIN that was stepped. SQLite counts a plain BEGIN as read-only, and the
    // connection is inside a transaction afterwards.
    values::ExecutionObservation observation;
    observation.phase = values::ExecutionPhase::Step;
    observation.step_entered = true;
    observation.readonly = true;
    observation.in_transaction = true;
    ASSERT_THAT(access_.fake.complete_checked_statement(StatementPredicate{StatementPredicate::Observed{observation}}),
                IsOk());
    // Clears only the call log. The recorded BEGIN and its outcome stay, which is why later tests
    // expect two statements after one more is added.
    access_.fake.clear_log();
  }

  // The reason of the last recorded outcome, when it is NonReplayable.
  std::optional<std::string> last_reason() {
    // An empty list and a last statement with no outcome yet both give nullopt, as does an outcome
    // of another kind below.
    if (access_.fake.outcomes().empty() || !access_.fake.outcomes().back()) return std::nullopt;
    const auto* refused = std::get_if<StatementPredicate::NonReplayable>(&access_.fake.outcomes().back()->value);
    if (refused == nullptr) return std::nullopt;
    return refused->reason;
  }

  FakeVfsAccess access_;
};

TEST_P(MetadataPreparationTest, IdleInspectionLeavesNothingBehind) {
  const auto before = sqlite_connection_setting_changes(conn());
  EXPECT_THAT(readonly("SELECT 1"), ::testing::Optional(true));
  // The statement is dropped and not completed, so the bracket ends as an empty commit.
  EXPECT_EQ(access_.fake.log(), (Log{"begin", "record_checked SELECT 1", "drop SELECT 1", "end commit"}));
  EXPECT_FALSE(access_.fake.bracket_active());
  EXPECT_TRUE(access_.fake.statements().empty());
  EXPECT_FALSE(conn().statement().context_change_reason.has_value());
  EXPECT_EQ(sqlite_connection_setting_changes(conn()), before);
}

TEST_P(MetadataPreparationTest, EveryMemberAnswersAndRecordsItsBindings) {
  // The caller's bindings are recorded and taken back byte for byte.
  EXPECT_THAT(readonly("INSERT INTO items(v) VALUES (?)", positional({SqlValue::text("x")})),
              ::testing::Optional(false));
  EXPECT_THAT(inspect("DELETE FROM items WHERE id = ?", positional({SqlValue::integer(1)})),
              ::testing::Optional(false));
  auto described = info("SELECT v FROM items WHERE id = ? AND v = ?");
  ASSERT_THAT(described, IsOk());
  EXPECT_EQ(described->parameter_count, 2u);
  EXPECT_TRUE(described->readonly);
  // The SELECT has one column, yet info() reports none.
  EXPECT_TRUE(described->columns.columns.empty());
  auto full = metadata("SELECT id, v AS value FROM items");
  ASSERT_THAT(full, IsOk());
  // The alias replaces the column's own name.
  EXPECT_EQ(full->columns.columns, (std::vector<std::string>{"id", "value"}));
  EXPECT_FALSE(access_.fake.bracket_active());
  // Four calls with four entries each: begin, record_checked, drop and end.
  EXPECT_EQ(access_.fake.log().size(), 16u);
}

TEST_P(MetadataPreparationTest, MissingCaptureIsAnInternalFailure) {
  // The access pointer stays valid here; it is the capture behind it that is reported as missing.
  access_.lost_capture = true;
  EXPECT_THAT(readonly("SELECT 1"), FailsWith(ErrorKind::InternalFailure, GetParam().missing_context));
  EXPECT_THAT(metadata("SELECT 1"), FailsWith(ErrorKind::InternalFailure, GetParam().missing_context));
}

TEST_P(MetadataPreparationTest, SyntaxErrorOnIdleCaptureEndsBracketWithRollback) {
  auto answer = readonly("SELEC 1");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Sqlite);
  // A failed preparation is completed with a reason, not dropped, and the bracket this call opened
  // ends in rollback. The reason holds the quoted SQL followed by the returned error's message.
  EXPECT_EQ(access_.fake.log(),
            (Log{"begin", "record_checked SELEC 1",
                 "complete non_replayable: metadata preparation for \"SELEC 1\" failed: " + answer.error().message,
                 "end rollback"}));
  EXPECT_FALSE(access_.fake.bracket_active());
  // A syntax error belongs to its statement alone and does not mark the connection.
  EXPECT_FALSE(conn().statement().context_change_reason.has_value());
}

TEST_P(MetadataPreparationTest, SyntaxErrorInsideTransactionStaysInRecipe) {
  open_transaction();
  auto answer = metadata("SELEC \"x\\y\" FROM items");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ErrorKind::Sqlite);
  // The bracket belongs to the surrounding transaction, so the failed call must leave it open.
  EXPECT_TRUE(access_.fake.bracket_active());
  ASSERT_EQ(access_.fake.statements().size(), 2u);
  // The SQL holds the identifier "x\y" in double quotes. Inside the reason each quote gains a
  // backslash and the single backslash is doubled.
  EXPECT_EQ(last_reason(),
            "metadata preparation for \"SELEC \\\"x\\\\y\\\" FROM items\" failed: " + answer.error().message);
}

TEST_P(MetadataPreparationTest, SettingChangeInsideTransactionIsNonReplayable) {
  open_transaction();
  EXPECT_THAT(inspect("PRAGMA recursive_triggers=ON"), IsOk());
  EXPECT_TRUE(access_.fake.bracket_active());
  ASSERT_EQ(access_.fake.statements().size(), 2u);
  EXPECT_EQ(last_reason(), "metadata preparation for \"PRAGMA recursive_triggers=ON\" changed a connection setting");
}

TEST_P(MetadataPreparationTest, ReadInsideTransactionLeavesRecipeUnchanged) {
  open_transaction();
  // Copies taken before the call, to compare the whole recipe afterwards and not just its length.
  const auto statements = access_.fake.statements();
  const auto outcomes = access_.fake.outcomes();
  EXPECT_THAT(readonly("SELECT count(*) FROM items"), ::testing::Optional(true));
  EXPECT_EQ(access_.fake.statements(), statements);
  EXPECT_EQ(access_.fake.outcomes(), outcomes);
  EXPECT_TRUE(access_.fake.bracket_active());
  // Neither begin nor end appears, because the open bracket is reused.
  EXPECT_EQ(access_.fake.log(),
            (Log{"record_checked SELECT count(*) FROM items", "drop SELECT count(*) FROM items"}));
}

// A file-layer failure during preparation: stored through the application
// authorizer, which SQLite calls while it prepares.
class StoredErrorDuringPreparation : public MetadataPreparationTest {
 protected:
  // The faulted flag is passed on to the stored error and decides how far the damage reaches: a
  // faulted error marks the connection, an unfaulted one only the current bracket.
  void store_during_prepare(bool faulted) {
    ASSERT_THAT(sqlite_connection_set_application_authorizer(conn(),
                                                            [this, faulted](const AuthorizerRequest&) -> std::uint8_t {
                                                              access_.store(base::make_error(
                                                                                ErrorKind::StorageUnavailable,
                                                                                "piece read failed"),
                                                                            faulted);
                                                              // Zero is SQLITE_OK, so SQLite carries on and the
                                                              // preparation itself succeeds. The call can fail
                                                              // only by looking at the stored error afterwards.
                                                              return 0;
                                                            }),
                IsOk());
  }
};

TEST_P(StoredErrorDuringPreparation, FaultedErrorMarksConnectionAndWinsOverAnswer) {
  store_during_prepare(true);
  EXPECT_THAT(readonly("SELECT v FROM items"), FailsWith(ErrorKind::StorageUnavailable, "piece read failed"));
  const std::string reason = "metadata preparation for \"SELECT v FROM items\" failed: piece read failed";
  EXPECT_EQ(conn().statement().context_change_reason, reason);
  // Unlike the syntax error case, the bracket is marked rollback-only before it ends.
  EXPECT_EQ(access_.fake.log(), (Log{"begin", "record_checked SELECT v FROM items",
                                     "complete non_replayable: " + reason, "mark_rollback_only", "end rollback"}));
  // The call consumed the stored error, so it cannot leak into the next statement.
  EXPECT_FALSE(access_.fault);
  EXPECT_FALSE(access_.stored_error.has_value());
  // Later checked statements carry the reason; a later failure keeps the first.
  ASSERT_THAT(sqlite_connection_set_application_authorizer(conn(), {}), IsOk());
  open_transaction();
  EXPECT_THAT(readonly("SELECT 1"), ::testing::Optional(true));
  // SELECT 1 prepared without trouble, so this reason can only come from the connection's saved
  // state.
  EXPECT_EQ(access_.fake.context(), reason);
  store_during_prepare(true);
  EXPECT_FALSE(readonly("SELECT id FROM items"));
  EXPECT_EQ(conn().statement().context_change_reason, reason);
}

TEST_P(StoredErrorDuringPreparation, UnfaultedErrorInsideTransactionMakesItRollbackOnly) {
  open_transaction();
  store_during_prepare(false);
  EXPECT_THAT(readonly("SELECT v FROM items"), FailsWith(ErrorKind::StorageUnavailable, "piece read failed"));
  EXPECT_FALSE(conn().statement().context_change_reason.has_value());
  // The call cannot end a bracket it did not open, so it marks it and leaves the ending to the
  // owner of the transaction.
  EXPECT_TRUE(access_.fake.rollback_only());
  EXPECT_TRUE(access_.fake.bracket_active());
}

INSTANTIATE_TEST_SUITE_P(Profiles, MetadataPreparationTest, ::testing::ValuesIn(kMetadataProfiles),
                         [](const auto& info) { return std::string(info.param.name); });
// GoogleTest instantiates parameters per suite, so the derived fixture needs its own line even
// though it inherits the parameter type.
INSTANTIATE_TEST_SUITE_P(Profiles, StoredErrorDuringPreparation, ::testing::ValuesIn(kMetadataProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuoteSqlLiteral, EscapesLikeADebugString) {
  const struct {
    // A std::string and not a C string, because one case has a zero byte in the middle and would
    // otherwise be cut to "a".
    std::string sql;
    std::string quoted;
  } cases[] = {
      {"SELECT 1", "\"SELECT 1\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"a\tb\rc\nd", "\"a\\tb\\rc\\nd\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9 \xe2\x80\x8b", "\"caf\xc3\xa9 \\u{200b}\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_sql_literal(c.sql), c.quoted) << c.sql;
}

}  // namespace
}  // namespace quorvel::sqlite

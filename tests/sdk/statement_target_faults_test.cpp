// The statement operations against a scripted runtime that answers as a faulty
// one could: flags out of range, buffers it should not send, names that are not
// UTF-8. Every answer's buffer is a real registered runtime buffer, so the tests
// see whether the SDK gave it back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/statement_target.h"
#include "statement_test_support.h"
#include "values/sql_codec.h"

namespace quorvel::sdk {
namespace {

using test::registered_buffer;
using test::token_still_registered;

// A session handle the runtime never hands out, so the holder's close at the end
// of a test touches no real session.
constexpr std::uint64_t kScriptedSession = 1ull << 62;

// What the scripted exports answer, and what they saw.
struct Script {
  // Zero lets the call succeed; anything else makes it fail with that code.
  std::uint32_t status = 0;
  std::uint32_t first_flag = 0;   // state / read-only / is_pragma
  std::uint32_t second_flag = 0;  // has_value / parameter count / has_last_insert
  std::uint64_t changes = 0;
  std::int64_t rowid = 0;
  // While this is empty, the caller's output buffer is left untouched.
  std::optional<base::Bytes> buffer;  // registered and handed out when set
  // The latest buffer given to the SDK. Its token is how the tests ask whether the buffer was
  // released; token 0 means that none was handed out.
  RuntimeBuffer handed_out{};
  // Counts the calls that reached an export, so 0 shows that the SDK refused the input by itself.
  int calls = 0;
  std::uint64_t seen_handle = 0;
  std::string seen_sql;
  // Written only by the two execute exports and replaced on each of their calls.
  base::Bytes seen_bindings;
};

// A single static script, because the exports are lambdas without captures and have no other way
// to reach what a test set. It outlives each test, which is why SetUp resets it.
Script& script() {
  static Script current;
  return current;
}

// The common end of the exports: notes what was passed in, hands out the buffer if there is one
// and returns the status. Each call registers a new buffer from the same bytes, but `handed_out`
// remembers only the last one, so TearDown checks just that one after several calls.
std::uint32_t answer(std::uint64_t handle, std::string_view sql, RuntimeBuffer* buffer) {
  Script& s = script();
  ++s.calls;
  s.seen_handle = handle;
  s.seen_sql = std::string(sql);
  // Does not look at the status, so a failing call can carry a buffer too.
  if (buffer != nullptr && s.buffer) {
    s.handed_out = registered_buffer(*s.buffer);
    *buffer = s.handed_out;
  }
  return s.status;
}

// Each export copies the scripted values into its outputs without checking them, which lets a test
// send flags the SDK must refuse. None of them fills in the ErrorV1, so a failed call has nothing
// but its status to report. The table is static because it is returned by reference and has to
// outlive the targets built on it.
const StatementExports& scripted_exports() {
  static constexpr StatementExports kExports{
      .initialize_busy_timeout = [](std::uint64_t handle, std::uint64_t, ErrorV1*) { return answer(handle, "", nullptr); },
      .transaction_state =
          [](std::uint64_t handle, std::uint32_t* state, ErrorV1*) {
            *state = script().first_flag;
            return answer(handle, "", nullptr);
          },
      .execute =
          [](std::uint64_t handle, std::string_view sql, base::ByteView bindings, RuntimeBuffer* rows, ErrorV1*) {
            // Copies the bytes, since the view belongs to the caller and the test looks at them
            // after the call has returned.
            script().seen_bindings.assign(bindings.begin(), bindings.end());
            return answer(handle, sql, rows);
          },
      .execute_mutation =
          [](std::uint64_t handle, std::string_view sql, base::ByteView bindings, RuntimeBuffer* rows,
             std::uint64_t* changes, std::uint32_t* has_last_insert, std::int64_t* rowid, ErrorV1*) {
            script().seen_bindings.assign(bindings.begin(), bindings.end());
            *changes = script().changes;
            *has_last_insert = script().second_flag;
            *rowid = script().rowid;
            return answer(handle, sql, rows);
          },
      .statement_readonly =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* read_only, ErrorV1*) {
            *read_only = script().first_flag;
            return answer(handle, sql, nullptr);
          },
      .statement_info =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* read_only, std::uint32_t* count, ErrorV1*) {
            *read_only = script().first_flag;
            *count = script().second_flag;
            return answer(handle, sql, nullptr);
          },
      .statement_pragma =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* is_pragma, RuntimeBuffer* name,
             std::uint32_t* has_value, ErrorV1*) {
            *is_pragma = script().first_flag;
            *has_value = script().second_flag;
            return answer(handle, sql, name);
          },
      .statement_metadata =
          [](std::uint64_t handle, std::string_view sql, std::uint32_t* read_only, std::uint32_t* count,
             RuntimeBuffer* columns, ErrorV1*) {
            *read_only = script().first_flag;
            *count = script().second_flag;
            return answer(handle, sql, columns);
          },
  };
  return kExports;
}

// Runs the statement code of RuntimeStatementTarget unchanged and replaces only the exports below
// it, so the checks of flags, buffers and bindings under test are the SDK's own.
class ScriptedExportsTarget final : public RuntimeStatementTarget {
 public:
  explicit ScriptedExportsTarget(std::shared_ptr<SessionHolder> session)
      : RuntimeStatementTarget(std::move(session), scripted_exports()) {}

 private:
  // Takes the handle straight from the holder, so the exports see kScriptedSession, as the
  // read-only flag test confirms.
  RuntimeCallResult<std::uint64_t> call_handle() const override { return session()->session(); }
};

// Builds a valid answer with the SDK's own row codec. A helper that returns a value cannot use
// ASSERT, so a failed encoding is recorded by EXPECT and the test goes on with empty bytes.
base::Bytes encoded_rows(std::vector<std::string> columns, std::vector<std::vector<SdkValue>> rows = {}) {
  auto bytes = values::encode_sql_rows(values::SqlRows{std::move(columns), std::move(rows)});
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(base::Bytes{});
}

// Code 18 with zeros behind it is what the SDK reports for errors it finds itself. A failure of
// the runtime carries the runtime's status instead, such as 7 in the failed call test.
RuntimeCallError sdk_made(std::string message) { return RuntimeCallError{std::move(message), 18, 0, 0}; }

class StatementTargetFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { script() = Script{}; }
  // Runs even when an ASSERT has ended the test early, so the check for leaks also covers tests
  // that stopped halfway.
  void TearDown() override {
    // Every buffer an answer carried was given back.
    if (script().handed_out.token != 0) {
      EXPECT_FALSE(token_still_registered(script().handed_out.token)) << "answer buffer leaked";
    }
  }

  // Declared before `target_`, because members are initialised in order and the target is built
  // from the holder.
  std::shared_ptr<SessionHolder> holder_ = std::make_shared<SessionHolder>(kScriptedSession, SessionHolder::Settings{});
  ScriptedExportsTarget target_{holder_};
};

TEST_F(StatementTargetFaultsTest, TransactionStateFlag) {
  script().first_flag = 1;
  EXPECT_EQ(target_.transaction_state(), true);
  // 2 is the smallest value outside 0 and 1, so a check that took any nonzero flag as true would
  // fail here.
  script().first_flag = 2;
  EXPECT_EQ(target_.transaction_state(), std::unexpected(sdk_made("invalid transaction-state flag")));
}

TEST_F(StatementTargetFaultsTest, ReadOnlyFlag) {
  script().first_flag = 2;
  const auto expected = std::unexpected(sdk_made("quorvel Runtime returned an invalid statement-readonly flag"));
  EXPECT_EQ(target_.statement_readonly("SELECT 1"), expected);
  // Compares only the errors, since the two methods return different value types and the results
  // cannot be compared whole.
  EXPECT_EQ(target_.statement_info("SELECT 1").error(), expected.error());
  script().first_flag = 1;
  // The second flag is the parameter count here, so 7 is a plain number and no invalid flag.
  script().second_flag = 7;
  const auto info = target_.statement_info("SELECT 1");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->read_only);
  EXPECT_EQ(info->parameter_count, 7u);
  EXPECT_EQ(script().seen_handle, kScriptedSession);
}

TEST_F(StatementTargetFaultsTest, PragmaAnswers) {
  struct Case {
    std::string label;
    std::uint32_t is_pragma;
    std::optional<base::Bytes> name;
    std::uint32_t has_value;
    RuntimeCallResult<std::optional<StatementPragma>> expected;
  };
  const std::vector<Case> cases = {
      {"no pragma", 0, std::nullopt, 0, std::optional<StatementPragma>()},
      {"no pragma with a stray name, which is given back", 0, base::to_bytes("user_version"), 1,
       std::optional<StatementPragma>()},
      {"pragma with value", 1, base::to_bytes("user_version"), 1, StatementPragma{"user_version", true}},
      {"pragma without value", 1, base::to_bytes("table_info"), 0, StatementPragma{"table_info", false}},
      {"flag 2", 2, base::to_bytes("user_version"), 0,
       std::unexpected(sdk_made("quorvel Runtime returned an invalid pragma flag"))},
      {"name not UTF-8", 1, base::Bytes{0xC3, 0x28}, 0,
       std::unexpected(sdk_made("quorvel Runtime returned a non-UTF-8 pragma name"))},
      {"value flag 2", 1, base::to_bytes("user_version"), 2,
       std::unexpected(sdk_made("quorvel Runtime returned an invalid pragma value flag"))},
  };
  for (const auto& c : cases) {
    // Starts each row from an empty script, so that a row without a name has token 0 and does not
    // check the buffer of the row before.
    script() = Script{};
    script().first_flag = c.is_pragma;
    script().second_flag = c.has_value;
    script().buffer = c.name;
    EXPECT_EQ(target_.statement_pragma("PRAGMA x"), c.expected) << c.label;
    // TearDown sees only the script of the last row, so the release has to be checked here for
    // each one.
    if (script().handed_out.token != 0) {
      EXPECT_FALSE(token_still_registered(script().handed_out.token)) << c.label;
    }
  }
}

TEST_F(StatementTargetFaultsTest, MetadataFlagIsCheckedAfterTheColumnsWereTaken) {
  script().first_flag = 3;
  script().second_flag = 1;
  // The columns are well formed, so flag 3 is the only reason for the call to fail.
  script().buffer = encoded_rows({"a"});
  EXPECT_EQ(target_.statement_metadata("SELECT a FROM t WHERE a = ?").error(),
            sdk_made("quorvel Runtime returned an invalid statement-readonly flag"));
  // With token 0 TearDown would skip its check, and the test would pass without having shown a
  // release.
  EXPECT_NE(script().handed_out.token, 0u);  // released: checked in TearDown
}

TEST_F(StatementTargetFaultsTest, MetadataColumnsAreDecoded) {
  script().first_flag = 1;
  script().second_flag = 2;
  script().buffer = encoded_rows({"a", "b"});
  const auto metadata = target_.statement_metadata("SELECT a, b FROM t WHERE a = ? AND b = ?");
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message;
  EXPECT_EQ(metadata->parameter_count, 2u);
  EXPECT_TRUE(metadata->read_only);
  EXPECT_EQ(metadata->columns.columns(), (std::vector<std::string>{"a", "b"}));

  // Both flags keep their valid values from above, so the wrong fourth byte of the magic is what
  // fails. The first answer's buffer is no longer tracked once the next call replaces it.
  script().buffer = base::to_bytes("TRRX");
  EXPECT_EQ(target_.statement_metadata("SELECT 1").error(), sdk_made("encoded SQLite rows have invalid magic"));
}

TEST_F(StatementTargetFaultsTest, ExecuteSendsTheEncodedBindings) {
  // The buffer also serves the mutation further down, because each call registers its own copy of
  // these bytes.
  script().buffer = encoded_rows({"x"}, {{SdkValue::integer(1)}});
  const auto rows = target_.execute("SELECT 1", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(script().seen_sql, "SELECT 1");
  EXPECT_EQ(script().seen_bindings, (base::Bytes{'T', 'R', 'B', '1', 'S', 0, 0, 0, 0}));
  EXPECT_EQ(rows->to_value_rows(), (std::vector<std::vector<SdkValue>>{{SdkValue::integer(1)}}));

  SdkBindings named = SdkBindings::named({{"b", SdkValue::null()}, {"a", SdkValue::null()}, {"c", SdkValue::null()}});
  ASSERT_TRUE(target_.execute_mutation("UPDATE t SET a = 1", named).has_value());
  // Passed in as b, a, c and sent as a, b, c. Each entry takes four bytes of length, one of name
  // and one for the null tag, so the whole is 9 + 3 * 6 = 27 bytes.
  EXPECT_EQ(script().seen_bindings, (base::Bytes{'T', 'R', 'B', '1', 'M', 0, 0, 0, 3, 0, 0, 0, 1, 'a', 'N', 0, 0,
                                                 0, 1, 'b', 'N', 0, 0, 0, 1, 'c', 'N'}));
}

TEST_F(StatementTargetFaultsTest, BindingsAreRefusedBeforeTheRuntimeIsCalled) {
  const auto bad = SdkBindings::positional({SdkValue::text("\xFF")});
  EXPECT_EQ(target_.execute("SELECT ?", bad).error(), sdk_made("SQLite text is not UTF-8"));
  EXPECT_EQ(target_.execute_mutation("INSERT INTO t VALUES (?)", bad).error(), sdk_made("SQLite text is not UTF-8"));
  // Both calls together left the count at 0, so the bindings are encoded before an export is
  // reached.
  EXPECT_EQ(script().calls, 0);
}

TEST_F(StatementTargetFaultsTest, MutationOutputs) {
  script().changes = 5;
  script().second_flag = 9;  // any nonzero value means a rowid exists
  script().rowid = -3;
  script().buffer = encoded_rows({});
  const auto result = target_.execute_mutation("INSERT INTO t VALUES (1)", {});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->changes, 5u);
  EXPECT_TRUE(result->has_last_insert_rowid);
  EXPECT_EQ(result->last_insert_rowid, -3);
  EXPECT_EQ(result->rows.row_count(), 0u);
}

TEST_F(StatementTargetFaultsTest, RefusedRowsAreGivenBack) {
  // The magic is right and the zeros describe an empty result, but there are more bytes than such
  // a result needs. TearDown then checks that the buffer was released although its content was
  // refused.
  script().buffer = base::Bytes{'T', 'R', 'R', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(target_.execute("SELECT 1", {}).error(), sdk_made("encoded SQLite rows have trailing bytes"));
}

TEST_F(StatementTargetFaultsTest, FailedCallLeavesTheOutputsUnread) {
  script().status = 7;
  script().buffer = encoded_rows({"x"});
  const auto result = target_.execute("SELECT 1", {});
  ASSERT_FALSE(result.has_value());
  // The script left the ErrorV1 empty, so the message is made from the status alone.
  EXPECT_EQ(result.error(), (RuntimeCallError{"quorvel Runtime operation failed with code 7", 7, 0, 0}));
  // A failing runtime hands out no buffer; this scripted one did, and the SDK
  // does not read outputs of a failed call.
  EXPECT_TRUE(token_still_registered(script().handed_out.token));
  // Forgets the token, because TearDown would otherwise report this buffer, which is meant to stay
  // registered, as leaked.
  script().handed_out = RuntimeBuffer{};
}

// A statement that ran reports its own result even when the driver cannot be
// woken: the change is committed, and the next change wakes the driver again.
TEST_F(StatementTargetFaultsTest, FailedDriverWakeDoesNotFailTheStatement) {
  {
    // The driver handle is changed under the slot's mutex, and the inner scope gives the lock back
    // before the statements run.
    auto lock = holder_->driver_slot().mutex.lock();
    ASSERT_TRUE(lock.has_value());
    holder_->driver_slot().driver = 1ull << 61;  // no such driver
    // As every installed driver's slot has it: the statements wake the slot.
    holder_->driver_slot().driver_started.store(true);
  }
  script().buffer = encoded_rows({"x"}, {{SdkValue::integer(4)}});
  const auto rows = target_.execute("SELECT 4", {});
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  EXPECT_EQ(rows->to_value_rows(), (std::vector<std::vector<SdkValue>>{{SdkValue::integer(4)}}));
  script().buffer = encoded_rows({});
  const auto mutation = target_.execute_mutation("DELETE FROM t", {});
  EXPECT_TRUE(mutation.has_value());
  EXPECT_TRUE(target_.initialize_busy_timeout(5).has_value());
  // Without this check the successes above would prove nothing, since the wake might simply have
  // worked.
  EXPECT_EQ(wake_auto_sync_driver(*holder_).has_value(), false);  // the wake itself does fail
  {
    // Takes the made-up handle out again before the fixture destroys the holder.
    auto lock = holder_->driver_slot().mutex.lock();
    holder_->driver_slot().driver = 0;
  }
}

// A session that never started a driver has none to wake: its statements leave the
// slot alone, so even a slot holding a handle that is no driver records no failed
// wake; once a driver was started, the same statements wake the slot again.
TEST_F(StatementTargetFaultsTest, StatementsSkipTheWakeUntilADriverWasStarted) {
  AutoSyncDriverSlot& slot = holder_->driver_slot();
  // The first half depends on a new holder starting with this flag unset.
  ASSERT_FALSE(slot.driver_started.load());
  {
    auto lock = slot.mutex.lock();
    ASSERT_TRUE(lock.has_value());
    slot.driver = 1ull << 61;  // no such driver
  }
  script().buffer = encoded_rows({"x"}, {{SdkValue::integer(4)}});
  ASSERT_TRUE(target_.execute("SELECT 4", {}).has_value());
  script().buffer = encoded_rows({});
  ASSERT_TRUE(target_.execute_mutation("DELETE FROM t", {}).has_value());
  ASSERT_TRUE(target_.initialize_busy_timeout(5).has_value());
  // The slot holds a handle that cannot be woken, so an attempt would have left a failure here.
  // Its absence shows that none of the three calls tried.
  EXPECT_FALSE(slot.last_wake_failure().has_value());

  // Only this flag changes and the bad handle stays, so the failure recorded next can come from
  // nothing else.
  slot.driver_started.store(true);
  script().buffer = encoded_rows({});
  ASSERT_TRUE(target_.execute_mutation("DELETE FROM t", {}).has_value());
  // Guards the dereference in the next check as well as proving that the wake was tried.
  ASSERT_TRUE(slot.last_wake_failure().has_value());
  EXPECT_EQ(slot.last_wake_failure()->message, "automatic-sync driver handle is invalid or released");
  {
    auto lock = slot.mutex.lock();
    slot.driver = 0;
  }
}

}  // namespace
}  // namespace quorvel::sdk

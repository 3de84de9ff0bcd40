// The runtime connection exports: the order of their checks (outputs, arguments,
// handle), close and release, the statement, inspection and checkpoint calls, and
// how connection handles hold up the release of their session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connection_test_support.h"
#include "quorvel/runtime_abi.h"
#include "session_statement_support.h"
#include "session_test_fixture.h"
#include "storage/host_errors.h"
#include "values/sql_codec.h"

namespace quorvel::session::test {
namespace {

using ConnectionCall = std::function<CallOutcome(std::uint64_t)>;

// The name does two jobs: it labels a failed expectation, and EveryExportWorksOnAnOpenConnection
// compares it with "checkpoint" to pick the entry that fails outside WAL mode. Renaming that entry
// means changing the comparison as well.
struct NamedCall {
  const char* name;
  ConnectionCall call;
};

// Every export except close and release, with valid outputs and arguments, so
// that only the handle decides the outcome.
std::vector<NamedCall> every_call() {
  // Static because the callables below name the string without capturing it and are run after this
  // function has returned. An automatic string would be gone by then.
  static const std::string kSql = "SELECT 1";
  // Turns an export body into a ConnectionCall. The body is captured by value because the returned
  // callable outlives this parameter; the caller later supplies just the handle, and call_export
  // supplies the error record.
  auto run = [](auto body) {
    return [body](std::uint64_t handle) { return call_export([&](ErrorV1* error) { return body(handle, error); }); };
  };
  return {
      {"busy_timeout", run([](std::uint64_t h, ErrorV1* e) {
         return quorvel_runtime_connection_initialize_busy_timeout_v1(h, 1000, e);
       })},
      {"transaction_state", run([](std::uint64_t h, ErrorV1* e) {
         uint32_t state = 7;
         return quorvel_runtime_connection_transaction_state_v1(h, &state, e);
       })},
      {"last_insert", run([](std::uint64_t h, ErrorV1* e) {
         uint32_t has = 0;
         int64_t rowid = 0;
         return quorvel_runtime_connection_last_insert_v1(h, &has, &rowid, e);
       })},
      {"execute", run([](std::uint64_t h, ErrorV1* e) {
         RuntimeBuffer rows{};
         // The code is kept in a local so that the buffer can be released before returning, on
         // success and on refusal alike. The buffer starts zeroed, so a refused call leaves
         // nothing but zeros to hand to release_buffer.
         const uint32_t code =
             quorvel_runtime_connection_execute_v1(h, kSql.data(), kSql.size(), nullptr, 0, &rows, e);
         release_buffer(rows);
         return code;
       })},
      {"execute_mutation", run([](std::uint64_t h, ErrorV1* e) {
         RuntimeBuffer rows{};
         uint64_t changes = 0;
         uint32_t has = 0;
         int64_t rowid = 0;
         const uint32_t code = quorvel_runtime_connection_execute_mutation_v1(
             h, kSql.data(), kSql.size(), nullptr, 0, &rows, &changes, &has, &rowid, e);
         release_buffer(rows);
         return code;
       })},
      {"transact", run([](std::uint64_t h, ErrorV1* e) {
         RuntimeBuffer rows{};
         // An empty batch with mode 1 is a valid request, so a null call pointer with count 0 gets
         // past the argument checks and the handle is what decides.
         const uint32_t code = quorvel_runtime_connection_transact_v1(h, nullptr, 0, 1, &rows, e);
         release_buffer(rows);
         return code;
       })},
      {"statement_info", run([](std::uint64_t h, ErrorV1* e) {
         uint32_t readonly = 0, count = 0;
         return quorvel_runtime_connection_statement_info_v1(h, kSql.data(), kSql.size(), &readonly, &count, e);
       })},
      {"statement_metadata", run([](std::uint64_t h, ErrorV1* e) {
         uint32_t readonly = 0, count = 0;
         RuntimeBuffer columns{};
         const uint32_t code = quorvel_runtime_connection_statement_metadata_v1(h, kSql.data(), kSql.size(),
                                                                                &readonly, &count, &columns, e);
         release_buffer(columns);
         return code;
       })},
      {"statement_pragma", run([](std::uint64_t h, ErrorV1* e) {
         uint32_t is_pragma = 0, has_argument = 0;
         RuntimeBuffer name{};
         const uint32_t code = quorvel_runtime_connection_statement_pragma_v1(
             h, kSql.data(), kSql.size(), &is_pragma, &name, &has_argument, e);
         release_buffer(name);
         return code;
       })},
      {"statement_readonly", run([](std::uint64_t h, ErrorV1* e) {
         uint32_t readonly = 0;
         return quorvel_runtime_connection_statement_readonly_v1(h, kSql.data(), kSql.size(), &readonly, e);
       })},
      {"checkpoint", run([](std::uint64_t h, ErrorV1* e) {
         CheckpointResultV1 out{};
         // The size argument has to equal the record's size exactly;
         // RecordOutputsAreCheckedAndResetBeforeTheHandle shows that one byte less is refused.
         return quorvel_runtime_connection_checkpoint_v1(h, &out, sizeof out, e);
       })},
      {"checkpoint_status", run([](std::uint64_t h, ErrorV1* e) {
         CheckpointStatusV1 out{};
         return quorvel_runtime_connection_checkpoint_status_v1(h, &out, sizeof out, e);
       })},
      {"prefetch_status", run([](std::uint64_t h, ErrorV1* e) {
         PrefetchStatusV1 out{};
         return quorvel_runtime_connection_prefetch_status_v1(h, &out, sizeof out, e);
       })},
  };
}

// Gives each test one open connection on the session of the base fixture, in the profile of the
// test parameter. A test that releases the connection itself must set connection_ to 0, or
// TearDown will close and release a handle that no longer exists and fail the test.
class ConnectionExportsTest : public SessionTest {
 protected:
  void SetUp() override {
    // The base goes first because connect needs the session handle.
    SessionTest::SetUp();
    connection_ = connect(session_, GetParam());
  }
  void TearDown() override {
    if (connection_ != 0) {
      // The order matters twice: release is refused for a connection that has not been closed, and
      // a session cannot be released while a connection handle on it remains, so both steps come
      // before the base TearDown.
      EXPECT_THAT(close_connection(connection_), Succeeds());
      EXPECT_THAT(release_connection(connection_), Succeeds());
    }
    SessionTest::TearDown();
  }

  // Zero means that no connection is owned. The exports refuse handle zero, so it cannot be
  // mistaken for a usable handle.
  std::uint64_t connection_ = 0;
};

// Zero and a nonzero number that is no live handle get different messages. The second message is
// also the one a released handle gets, so a caller cannot tell a stale handle from one that never
// existed.
TEST_P(ConnectionExportsTest, HandleZeroAndUnknownHandlesAreRefusedByEveryExport) {
  for (const NamedCall& entry : every_call()) {
    EXPECT_THAT(entry.call(0), FailsWithCode(kContractViolationCode, "connection handle must be nonzero"))
        << entry.name;
    EXPECT_THAT(entry.call(0x5eed5eed5eedULL),
                FailsWithCode(kContractViolationCode, "connection handle is invalid or released"))
        << entry.name;
  }
  // Close and release are not in every_call, so their handle checks are covered separately here.
  EXPECT_THAT(close_connection(0), FailsWithCode(kContractViolationCode, "connection handle must be nonzero"));
  EXPECT_THAT(release_connection(0), FailsWithCode(kContractViolationCode, "connection handle must be nonzero"));
  EXPECT_THAT(close_connection(0x5eed5eed5eedULL),
              FailsWithCode(kContractViolationCode, "connection handle is invalid or released"));
  EXPECT_THAT(release_connection(0x5eed5eed5eedULL),
              FailsWithCode(kContractViolationCode, "connection handle is invalid or released"));
}

// The entries run one after another on the same connection, so none may leave a transaction open:
// transact would then be refused for lack of autocommit mode. The busy_timeout entry also fixes
// this connection's timeout at 1000 ms for good.
TEST_P(ConnectionExportsTest, EveryExportWorksOnAnOpenConnection) {
  for (const NamedCall& entry : every_call()) {
    const CallOutcome outcome = entry.call(connection_);
    // The name is wrapped in a string_view so that the text is compared; a plain == on two char
    // pointers would compare addresses.
    if (std::string_view(entry.name) == "checkpoint" && !wal()) {
      EXPECT_THAT(outcome, FailsWithCode(kContractViolationCode, "checkpoint is available only in WAL mode"));
    } else {
      EXPECT_THAT(outcome, Succeeds()) << entry.name;
    }
  }
}

// Output checks come before the argument checks and both before the handle.
TEST_P(ConnectionExportsTest, OutputsAndArgumentsAreCheckedBeforeTheHandle) {
  const std::string sql = "SELECT 1";
  uint32_t state = 9;
  // Handle 0 is used throughout this test. Whenever another message comes back, that check must
  // have run before the handle was looked at; the nonzero message shows that everything before the
  // handle passed.
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_transaction_state_v1(0, nullptr, e); }),
              FailsWithCode(kContractViolationCode, "transaction-state output is null"));
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_transaction_state_v1(0, &state, e); }),
              FailsWithCode(kContractViolationCode, "connection handle must be nonzero"));
  // The output went from 9 to 0 although the call failed, so outputs are cleared before the handle
  // is checked and a caller never reads its old value after such a refusal.
  EXPECT_EQ(state, 0u);

  // last insert with one null pointer touches neither output.
  uint32_t has = 5;
  int64_t rowid = 6;
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_last_insert_v1(0, &has, nullptr, e); }),
              FailsWithCode(kContractViolationCode, "last-insert output is null"));
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_last_insert_v1(0, nullptr, &rowid, e); }),
              FailsWithCode(kContractViolationCode, "last-insert output is null"));
  EXPECT_EQ(has, 5u);
  EXPECT_EQ(rowid, 6);

  // Nonzero filler makes a reset visible. After the null SQL call below the buffer reads as zero,
  // which shows that a valid output is cleared even when an argument check then fails.
  RuntimeBuffer rows{7, nullptr, 7};
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_execute_v1(0, sql.data(), sql.size(), nullptr, 0, nullptr, e);
              }),
              FailsWithCode(kContractViolationCode, "row output is null"));
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_execute_v1(0, nullptr, 3, nullptr, 0, &rows, e);
              }),
              FailsWithCode(kContractViolationCode, "sql data is null for a nonempty slice"));
  EXPECT_TRUE(is_zero(rows));
  // Neither 0xff nor 0xfe can occur in UTF-8, so these two bytes fail the encoding check whatever
  // the SQL parser would make of them.
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_execute_v1(0, "\xff\xfe", 2, nullptr, 0, &rows, e);
              }),
              FailsWithCode(kContractViolationCode, "sql is not UTF-8"));
  // A null pointer is refused here because the length is 5. With length 0, as in the calls above,
  // null is the normal way to pass no bindings.
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_execute_v1(0, sql.data(), sql.size(), nullptr, 5, &rows, e);
              }),
              FailsWithCode(kContractViolationCode, "bindings data is null for a nonempty slice"));

  // execute mutation: one null output leaves the other three untouched.
  uint64_t changes = 11;
  has = 12;
  rowid = 13;
  // Refilled because the calls above have zeroed it; otherwise an untouched buffer and a cleared
  // one would look the same.
  rows = RuntimeBuffer{14, nullptr, 14};
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_execute_mutation_v1(0, sql.data(), sql.size(), nullptr, 0, &rows,
                                                                      &changes, nullptr, &rowid, e);
              }),
              FailsWithCode(kContractViolationCode, "mutation output is null"));
  EXPECT_EQ(rows.token, 14u);
  EXPECT_EQ(changes, 11u);
  EXPECT_EQ(rowid, 13);
  // The same call with all four outputs present gets as far as the handle check, and by then all
  // four have been cleared. Clearing is therefore all or nothing for this export: one null pointer
  // prevents it entirely.
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_execute_mutation_v1(0, sql.data(), sql.size(), nullptr, 0, &rows,
                                                                      &changes, &has, &rowid, e);
              }),
              FailsWithCode(kContractViolationCode, "connection handle must be nonzero"));
  EXPECT_TRUE(is_zero(rows));
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(has, 0u);
  EXPECT_EQ(rowid, 0);

  // 0 and 4 are the nearest values outside the accepted modes; TransactRunsTheBatchOrRollsItBack
  // runs with 1, 2 and 3.
  for (const uint32_t mode : {0u, 4u}) {
    EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_transact_v1(0, nullptr, 0, mode, &rows, e); }),
                FailsWithCode(kContractViolationCode, "transaction mode is invalid"));
  }
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_transact_v1(0, nullptr, 0, 1, nullptr, e); }),
              FailsWithCode(kContractViolationCode, "row output is null"));

  // statement metadata with a null columns output clears both scalars first.
  uint32_t readonly = 3, count = 4;
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_statement_metadata_v1(0, sql.data(), sql.size(), &readonly, &count,
                                                                        nullptr, e);
              }),
              FailsWithCode(kContractViolationCode, "statement-info output is null"));
  EXPECT_EQ(readonly, 0u);
  EXPECT_EQ(count, 0u);
  readonly = 3;
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_statement_info_v1(0, sql.data(), sql.size(), &readonly, nullptr, e);
              }),
              FailsWithCode(kContractViolationCode, "statement-info output is null"));
  EXPECT_EQ(readonly, 0u);
  uint32_t is_pragma = 8;
  RuntimeBuffer name{9, nullptr, 9};
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_statement_pragma_v1(0, sql.data(), sql.size(), &is_pragma, &name,
                                                                      nullptr, e);
              }),
              FailsWithCode(kContractViolationCode, "statement-pragma output is null"));
  EXPECT_EQ(is_pragma, 0u);
  EXPECT_TRUE(is_zero(name));
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_statement_readonly_v1(0, sql.data(), sql.size(), nullptr, e);
              }),
              FailsWithCode(kContractViolationCode, "statement-readonly output is null"));

  // One day is 24 * 60 * 60 * 1000 = 86,400,000 ms. That value itself is accepted, so the second
  // call gets as far as the handle check, while one millisecond more is refused on the argument
  // alone.
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_initialize_busy_timeout_v1(0, 86'400'001, e); }),
              FailsWithCode(kContractViolationCode, "owned busy timeout exceeds one day"));
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_initialize_busy_timeout_v1(0, 86'400'000, e); }),
              FailsWithCode(kContractViolationCode, "connection handle must be nonzero"));
}

// Every session and connection export that takes a SQL length or a statement-call
// count checks it against its limit before copying or reserving anything: the SQL
// below is eight bytes whatever the length says, and the batch holds three records
// whatever the count says (its third record is broken, so decoding stops there).
// The call fails with the limit's error and the session goes on working.
TEST_P(ConnectionExportsTest, OversizeLengthsAndCountsFailWithTheirLimit) {
  const std::string sql = "SELECT 1";
  const auto* sql_bytes = reinterpret_cast<const std::uint8_t*>(sql.data());
  constexpr std::uint64_t kOverSql = std::uint64_t{1} << 31;  // one byte over the SQL limit
  const std::string too_large = "SQL statement is too large";
  StatementCallV1 calls[3];
  // Each record is initialised before its fields are set, since a record with the wrong structure
  // size is refused before its SQL matters.
  for (StatementCallV1& call : calls) {
    quorvel_runtime_statement_call_init_v1(&call);
    call.sql = sql_bytes;
    call.sql_len = sql.size();
  }
  // This is what keeps the huge counts below within the array. Decoding accepts records 0 and 1
  // and stops at record 2, the index the expected message names. With a valid size here it would
  // go on to a fourth record past the end of the array.
  calls[2].struct_size = 0;
  // Copied from a well-formed record so that the length is its one fault.
  StatementCallV1 long_call = calls[0];
  long_call.sql_len = UINT64_MAX;

  const std::uint64_t session = session_;
  const std::uint64_t connection = connection_;
  // These outputs are shared by all the cases. flag and count stand in for whichever 32-bit
  // outputs an export has, as their values are not checked; rows is checked after each case, so a
  // call that failed but left a buffer behind would show up under its name.
  RuntimeBuffer rows{};
  std::uint64_t changes = 0;
  std::uint32_t flag = 0, count = 0;
  std::int64_t rowid = 0;
  // The message is kept per case because the two count cases do not end with the SQL limit's
  // error: they fail on the broken third record instead.
  struct Case {
    const char* name;
    std::function<std::uint32_t(ErrorV1*)> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"session execute", [&](ErrorV1* e) {
         return quorvel_runtime_session_execute_v1(session, sql_bytes, kOverSql, nullptr, 0, &rows, e);
       }, too_large},
      {"session execute mutation", [&](ErrorV1* e) {
         return quorvel_runtime_session_execute_mutation_v1(session, sql_bytes, UINT64_MAX, nullptr, 0, &rows,
                                                            &changes, &flag, &rowid, e);
       }, too_large},
      {"session statement info", [&](ErrorV1* e) {
         return quorvel_runtime_session_statement_info_v1(session, sql_bytes, kOverSql, &flag, &count, e);
       }, too_large},
      {"session statement readonly", [&](ErrorV1* e) {
         return quorvel_runtime_session_statement_readonly_v1(session, sql_bytes, kOverSql, &flag, e);
       }, too_large},
      {"session transact count", [&](ErrorV1* e) {
         return quorvel_runtime_session_transact_v1(session, calls, UINT32_MAX, 1, &rows, e);
       }, "statement call 2 has the wrong structure size"},
      {"session transact SQL", [&](ErrorV1* e) {
         // With a count of 1 the address of a single record serves as the array.
         return quorvel_runtime_session_transact_v1(session, &long_call, 1, 1, &rows, e);
       }, too_large},
      {"connection execute", [&](ErrorV1* e) {
         return quorvel_runtime_connection_execute_v1(connection, sql.data(), kOverSql, nullptr, 0, &rows, e);
       }, too_large},
      {"connection execute mutation", [&](ErrorV1* e) {
         return quorvel_runtime_connection_execute_mutation_v1(connection, sql.data(), UINT64_MAX, nullptr, 0, &rows,
                                                               &changes, &flag, &rowid, e);
       }, too_large},
      {"connection statement metadata", [&](ErrorV1* e) {
         RuntimeBuffer columns{};
         return quorvel_runtime_connection_statement_metadata_v1(connection, sql.data(), kOverSql, &flag, &count,
                                                                 &columns, e);
       }, too_large},
      {"connection statement pragma", [&](ErrorV1* e) {
         RuntimeBuffer name{};
         return quorvel_runtime_connection_statement_pragma_v1(connection, sql.data(), kOverSql, &flag, &name,
                                                               &count, e);
       }, too_large},
      {"connection transact count", [&](ErrorV1* e) {
         return quorvel_runtime_connection_transact_v1(connection, calls, UINT32_MAX, 1, &rows, e);
       }, "statement call 2 has the wrong structure size"},
      {"connection transact SQL", [&](ErrorV1* e) {
         return quorvel_runtime_connection_transact_v1(connection, &long_call, 1, 1, &rows, e);
       }, too_large},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(call_export(c.call), FailsWithCode(kContractViolationCode, c.message)) << c.name;
    EXPECT_TRUE(is_zero(rows)) << c.name;
  }
  // Both handles are tried again, because the refused calls must not have left the session or the
  // connection busy, closed or inside a transaction.
  EXPECT_EQ(query_integer(session_, "SELECT 2"), 2);
  EXPECT_EQ(connection_query_integer(connection_, "SELECT 3"), 3);
}

TEST_P(ConnectionExportsTest, RecordOutputsAreCheckedAndResetBeforeTheHandle) {
  CheckpointStatusV1 status;
  // The record is 112 bytes, so these are the sizes just below and just above it. A size that is
  // too large is refused just like one that is too small.
  for (const uint32_t size : {111u, 113u}) {
    // Filled with a pattern so that an untouched record can be recognised: a 32-bit field made of
    // four 0xab bytes reads 0xabababab. After a size error nothing may be written, because the
    // caller's record may have another layout.
    std::memset(&status, 0xab, sizeof status);
    EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_checkpoint_status_v1(0, &status, size, e); }),
                FailsWithCode(kContractViolationCode, "checkpoint status output has the wrong structure size"));
    EXPECT_EQ(status.struct_size, 0xababababu);
  }
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_checkpoint_status_v1(0, nullptr, 112, e); }),
              FailsWithCode(kContractViolationCode, "checkpoint status output is null"));
  // With the right size the record is reset before the handle is refused: the header holds size
  // 112 and version 1, and present is 0 in place of the 0xab pattern left by the loop.
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_checkpoint_status_v1(0, &status, 112, e); }),
              FailsWithCode(kContractViolationCode, "connection handle must be nonzero"));
  EXPECT_EQ(status.struct_size, 112u);
  EXPECT_EQ(status.abi_version, 1u);
  EXPECT_EQ(status.present, 0u);

  CheckpointResultV1 result;
  std::memset(&result, 0xab, sizeof result);
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_checkpoint_v1(0, nullptr, 16, e); }),
              FailsWithCode(kContractViolationCode, "checkpoint result output is null"));
  // 15 is one byte short of the 16-byte result record, and again the pattern must survive the
  // refusal.
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_checkpoint_v1(0, &result, 15, e); }),
              FailsWithCode(kContractViolationCode, "checkpoint result output has the wrong structure size"));
  EXPECT_EQ(result.struct_size, 0xababababu);

  PrefetchStatusV1 prefetch;
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_prefetch_status_v1(0, nullptr, 192, e); }),
              FailsWithCode(kContractViolationCode, "prefetch status output is null"));
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_prefetch_status_v1(0, &prefetch, 191, e); }),
              FailsWithCode(kContractViolationCode, "prefetch status output has the wrong structure size"));
}

TEST_P(ConnectionExportsTest, CloseTwiceThenEveryCallIsRefusedUntilRelease) {
  // Releasing an open connection is refused and has no side effect; the query that follows shows
  // that the connection still runs statements.
  EXPECT_THAT(release_connection(connection_),
              FailsWithCode(kContractViolationCode, "connection handle must be closed before release"));
  EXPECT_EQ(connection_query_integer(connection_, "SELECT 42"), 42);  // still working

  EXPECT_THAT(close_connection(connection_), Succeeds());
  // Closing a closed connection succeeds as long as its handle has not been released. After the
  // release, the same call further down fails as invalid.
  EXPECT_THAT(close_connection(connection_), Succeeds());
  // Between close and release the handle is still known, so the calls report it as closed. The
  // second loop, after the release, gets the message for an unknown handle instead. The two loops
  // together pin down both states for all the entries.
  for (const NamedCall& entry : every_call()) {
    EXPECT_THAT(entry.call(connection_), FailsWithCode(kContractViolationCode, "connection handle is closed"))
        << entry.name;
  }
  EXPECT_THAT(release_connection(connection_), Succeeds());
  EXPECT_THAT(release_connection(connection_),
              FailsWithCode(kContractViolationCode, "connection handle is invalid or released"));
  EXPECT_THAT(close_connection(connection_),
              FailsWithCode(kContractViolationCode, "connection handle is invalid or released"));
  for (const NamedCall& entry : every_call()) {
    EXPECT_THAT(entry.call(connection_),
                FailsWithCode(kContractViolationCode, "connection handle is invalid or released"))
        << entry.name;
  }
  // The handle is gone, so TearDown must skip it; its close and release would both fail.
  connection_ = 0;
}

TEST_P(ConnectionExportsTest, CloseInsideAStorageCallbackIsRefusedEvenForHandleZero) {
  {
    // While this object lives, the thread counts as being inside a storage callback. The inner
    // braces end that before the query below and before TearDown, whose own close would otherwise
    // be refused in the same way.
    storage::StorageCallbackScope callback;
    // Handle zero gets the recursion message and not the nonzero one, which shows that the
    // callback check comes before any look at the handle.
    EXPECT_THAT(close_connection(0),
                FailsWithCode(kContractViolationCode, "recursive close from a storage callback is refused"));
    EXPECT_THAT(close_connection(connection_),
                FailsWithCode(kContractViolationCode, "recursive close from a storage callback is refused"));
  }
  EXPECT_EQ(connection_query_integer(connection_, "SELECT 1"), 1);
}

TEST_P(ConnectionExportsTest, SessionReleaseWaitsForTheConnectionHandles) {
  connection_execute_ok(connection_, "CREATE TABLE t(x)");
  EXPECT_THAT(close_session(session_), Succeeds());
  // The session's close closed the owner; the connection's own close settles the
  // record without an admission.
  EXPECT_THAT(release_session(session_),
              FailsWithCode(kContractViolationCode, "connection handles must be released before session handle"));
  // The connection handle has not been closed itself, so the refusal names the session and not the
  // connection.
  RuntimeBuffer rows{};
  EXPECT_THAT(connection_execute(connection_, "SELECT 1", rows),
              FailsWithCode(kContractViolationCode, "session handle is closed"));
  EXPECT_THAT(close_connection(connection_), Succeeds());
  // Closing the connection is not enough: it is the release of its handle that frees the session.
  // The same session release is tried after each step, and it succeeds only once the connection
  // handle is gone.
  EXPECT_THAT(release_session(session_),
              FailsWithCode(kContractViolationCode, "connection handles must be released before session handle"));
  EXPECT_THAT(release_connection(connection_), Succeeds());
  EXPECT_THAT(release_session(session_), Succeeds());
  // Both handles were released above, so they are cleared to keep the fixture from cleaning them
  // up a second time.
  connection_ = 0;
  session_ = 0;
}

TEST_P(ConnectionExportsTest, ExecuteReturnsRowsAndRecordsTheLocalChange) {
  const values::SqlRows one = connection_execute_ok(connection_, "SELECT 7 AS seven");
  ASSERT_EQ(one.columns.size(), 1u);
  EXPECT_EQ(one.columns[0], "seven");
  ASSERT_EQ(one.rows.size(), 1u);

  // Baselines are taken so that the test does not depend on what the session had counted before.
  // Of the two statements below, CREATE TABLE counts as one change and one pending transaction,
  // while the UPDATE on an empty table adds to neither, so each counter rises by 1, not 2.
  const std::uint64_t changes_before = local_changes(session_);
  const std::uint64_t pending_before = pending_transactions(session_);
  connection_execute_ok(connection_, "CREATE TABLE t(x INTEGER)");
  const values::SqlRows update = connection_execute_ok(connection_, "UPDATE t SET x = 1");
  EXPECT_TRUE(update.columns.empty());
  EXPECT_TRUE(update.rows.empty());
  EXPECT_EQ(local_changes(session_), changes_before + 1);  // the UPDATE changed nothing
  EXPECT_EQ(pending_transactions(session_), pending_before + 1);
  // The session's default connection sees the connection's commit.
  EXPECT_EQ(query_integer(session_, "SELECT count(*) FROM t"), 0);
}

TEST_P(ConnectionExportsTest, ExecuteMutationReportsOnlyThisStatementsChanges) {
  auto mutate = [&](std::string_view sql, uint64_t& changes, uint32_t& has, int64_t& rowid) {
    RuntimeBuffer rows{};
    const CallOutcome outcome = call_export([&](ErrorV1* e) {
      return quorvel_runtime_connection_execute_mutation_v1(connection_, sql.data(), sql.size(), nullptr, 0, &rows,
                                                            &changes, &has, &rowid, e);
    });
    EXPECT_THAT(outcome, Succeeds()) << sql;
    // The rows are decoded only after success; a refused call leaves no encoded result to read.
    if (outcome.returned == 0) take_rows(rows);
  };
  // The 9s make a written zero visible. A connection that has inserted nothing succeeds with has =
  // 0 and rowid = 0, so the flag tells a caller that the rowid means nothing; it is not an error.
  uint32_t has_before = 9;
  int64_t rowid_before = 9;
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_last_insert_v1(connection_, &has_before, &rowid_before, e);
              }),
              Succeeds());
  EXPECT_EQ(has_before, 0u);
  EXPECT_EQ(rowid_before, 0);
  uint64_t changes = 9;
  uint32_t has = 9;
  int64_t rowid = 9;
  mutate("CREATE TABLE t(x INTEGER)", changes, has, rowid);
  mutate("INSERT INTO t VALUES (1), (2)", changes, has, rowid);
  EXPECT_EQ(changes, 2u);
  // SQLite's own change counter keeps its value across statements that are not INSERT, UPDATE or
  // DELETE, so reading it plainly after this CREATE would give the 2 of the insert before. The
  // export must report 0, and no rowid either.
  mutate("CREATE TABLE u(y)", changes, has, rowid);
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(has, 0u);
  // The table already holds rowids 1 and 2, and SQLite gives the next row the largest rowid plus
  // one, hence 3.
  mutate("INSERT INTO t VALUES (3)", changes, has, rowid);
  EXPECT_EQ(changes, 1u);
  EXPECT_EQ(has, 1u);
  EXPECT_EQ(rowid, 3);
  // The owner's last insert follows its latest statement.
  connection_execute_ok(connection_, "INSERT INTO t(rowid, x) VALUES (41, 4)");
  uint32_t has_rowid = 0;
  int64_t last = 0;
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_last_insert_v1(connection_, &has_rowid, &last, e);
              }),
              Succeeds());
  EXPECT_EQ(has_rowid, 1u);
  EXPECT_EQ(last, 41);
  // The x values are 1 to 4, so no row matches. The connection's last insert rowid is still 41 at
  // this point, but this statement inserted nothing, so the export reports has = 0 and rowid = 0.
  mutate("UPDATE t SET x = 0 WHERE x = 100", changes, has, rowid);
  EXPECT_EQ(changes, 0u);
  EXPECT_EQ(has, 0u);
  EXPECT_EQ(rowid, 0);
}

TEST_P(ConnectionExportsTest, TransactionStateFollowsBeginAndCommitAndBlocksTransact) {
  connection_execute_ok(connection_, "CREATE TABLE t(x)");
  auto state = [&] {
    // Starts at 7 so that a result of 0 or 1 must have been written by the call.
    uint32_t in_transaction = 7;
    EXPECT_THAT(call_export([&](ErrorV1* e) {
                  return quorvel_runtime_connection_transaction_state_v1(connection_, &in_transaction, e);
                }),
                Succeeds());
    return in_transaction;
  };
  EXPECT_EQ(state(), 0u);
  // A plain BEGIN takes no lock on the database yet, but it already ends autocommit mode, and that
  // is what the state reports.
  connection_execute_ok(connection_, "BEGIN");
  EXPECT_EQ(state(), 1u);
  RuntimeBuffer rows{};
  // Transact runs its batch in a transaction of its own, and SQLite does not nest BEGIN, so it is
  // refused here even with an empty batch.
  EXPECT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_transact_v1(connection_, nullptr, 0, 1, &rows, e); }),
              FailsWithCode(kContractViolationCode, "managed transact requires SQLite autocommit mode"));
  EXPECT_TRUE(is_zero(rows));
  // Limited to WAL because a rollback connection has no checkpoint to refuse for this reason. The
  // result record still gets its size of 16 although the call fails.
  if (wal()) {
    CheckpointResultV1 result{};
    EXPECT_THAT(call_export([&](ErrorV1* e) {
                  return quorvel_runtime_connection_checkpoint_v1(connection_, &result, sizeof result, e);
                }),
                FailsWithCode(kContractViolationCode, "checkpoint requires no open transaction"));
    EXPECT_EQ(result.struct_size, 16u);
  }
  connection_execute_ok(connection_, "COMMIT");
  EXPECT_EQ(state(), 0u);
}

// The record points into the given string and does not copy it. The string must stay alive and
// unchanged until the batch has run, so pass a named string, never a temporary.
StatementCallV1 statement_call(const std::string& sql) {
  StatementCallV1 call;
  quorvel_runtime_statement_call_init_v1(&call);
  call.sql = reinterpret_cast<const uint8_t*>(sql.data());
  call.sql_len = sql.size();
  return call;
}

TEST_P(ConnectionExportsTest, TransactRunsTheBatchOrRollsItBack) {
  connection_execute_ok(connection_, "CREATE TABLE t(x INTEGER)");
  const std::string insert = "INSERT INTO t VALUES (1)";
  const std::string select = "SELECT count(*) AS n FROM t";
  const std::string broken = "INSERT INTO missing VALUES (1)";
  // The INSERT yields no columns, and the batch hands back a single row set: that of the SELECT,
  // with the one column n.
  std::vector<StatementCallV1> calls{statement_call(insert), statement_call(select)};
  RuntimeBuffer rows{};
  ASSERT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_transact_v1(connection_, calls.data(), calls.size(), 2, &rows, e);
              }),
              Succeeds());
  const values::SqlRows result = take_rows(rows);
  ASSERT_EQ(result.columns.size(), 1u);
  EXPECT_EQ(result.columns[0], "n");
  ASSERT_EQ(result.rows.size(), 1u);

  // The first statement is valid and the second names a table that does not exist, so the failure
  // comes after a row was inserted. The count of 1 further down is the row from the first batch;
  // without the rollback it would be 2.
  calls = {statement_call(insert), statement_call(broken)};
  const CallOutcome failed = call_export([&](ErrorV1* e) {
    return quorvel_runtime_connection_transact_v1(connection_, calls.data(), calls.size(), 1, &rows, e);
  });
  EXPECT_NE(failed.returned, 0u);
  EXPECT_THAT(failed.message, ::testing::HasSubstr("no such table: missing"));
  EXPECT_TRUE(is_zero(rows));
  EXPECT_EQ(connection_query_integer(connection_, "SELECT count(*) FROM t"), 1);

  // An empty batch succeeds and still produces a buffer that decodes, to no columns and no rows.
  ASSERT_THAT(call_export([&](ErrorV1* e) { return quorvel_runtime_connection_transact_v1(connection_, nullptr, 0, 3, &rows, e); }),
              Succeeds());
  const values::SqlRows empty = take_rows(rows);
  EXPECT_TRUE(empty.columns.empty());
  EXPECT_TRUE(empty.rows.empty());
}

TEST_P(ConnectionExportsTest, InspectionsDescribeTheStatementWithoutRunningIt) {
  connection_execute_ok(connection_, "CREATE TABLE t(a, b)");
  const std::string select = "SELECT a, b FROM t WHERE a = ? AND b = ?";
  uint32_t readonly = 9, count = 9;
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_statement_info_v1(connection_, select.data(), select.size(),
                                                                    &readonly, &count, e);
              }),
              Succeeds());
  EXPECT_EQ(readonly, 1u);
  EXPECT_EQ(count, 2u);

  // An INSERT is used because running it would leave a trace: the count of 0 below shows that it
  // was only inspected.
  const std::string insert = "INSERT INTO t VALUES (1, 2)";
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_statement_readonly_v1(connection_, insert.data(), insert.size(),
                                                                        &readonly, e);
              }),
              Succeeds());
  EXPECT_EQ(readonly, 0u);
  EXPECT_EQ(connection_query_integer(connection_, "SELECT count(*) FROM t"), 0);

  RuntimeBuffer columns{};
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_statement_metadata_v1(connection_, select.data(), select.size(),
                                                                        &readonly, &count, &columns, e);
              }),
              Succeeds());
  // The columns output uses the same encoding as a result set, so take_rows can decode it: the
  // names are filled in and there are no rows.
  const values::SqlRows described = take_rows(columns);
  EXPECT_EQ(described.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(described.rows.empty());

  struct PragmaCase {
    std::string sql;
    uint32_t is_pragma;
    std::string name;
    uint32_t has_argument;
  };
  // The first two cases differ only in the assignment, which is what sets has_argument. The SELECT
  // must clear the name and both flags, which start at 9.
  for (const PragmaCase& c : std::vector<PragmaCase>{{"PRAGMA user_version = 5", 1, "user_version", 1},
                                                     {"PRAGMA user_version", 1, "user_version", 0},
                                                     {"SELECT 1", 0, "", 0}}) {
    uint32_t is_pragma = 9, has_argument = 9;
    RuntimeBuffer name{};
    EXPECT_THAT(call_export([&](ErrorV1* e) {
                  return quorvel_runtime_connection_statement_pragma_v1(connection_, c.sql.data(), c.sql.size(),
                                                                        &is_pragma, &name, &has_argument, e);
                }),
                Succeeds());
    EXPECT_EQ(is_pragma, c.is_pragma) << c.sql;
    EXPECT_EQ(has_argument, c.has_argument) << c.sql;
    // The name is raw bytes with a length, not an encoded row set, so the string is built from
    // both and does not rely on a terminating zero. It has to be copied out before the buffer is
    // released on the next line.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data), name.length), c.name) << c.sql;
    release_buffer(name);
  }
}

// The first value sticks for the life of the connection. Setting the same value again succeeds, so
// a repeated initialisation does no harm, while any change, here from a day to 5000 ms, is
// refused.
TEST_P(ConnectionExportsTest, BusyTimeoutIsFixedOnce) {
  auto set = [&](uint64_t ms) {
    return call_export([&](ErrorV1* e) { return quorvel_runtime_connection_initialize_busy_timeout_v1(connection_, ms, e); });
  };
  EXPECT_THAT(set(86'400'000), Succeeds());
  EXPECT_THAT(set(86'400'000), Succeeds());
  EXPECT_THAT(set(5000), FailsWithCode(kContractViolationCode, "connection already has a different owned busy timeout"));
}

TEST_P(ConnectionExportsTest, CheckpointAndStatusRecords) {
  CheckpointStatusV1 status{};
  ASSERT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_checkpoint_status_v1(connection_, &status, sizeof status, e);
              }),
              Succeeds());
  EXPECT_EQ(status.struct_size, 112u);
  // The call succeeds in both profiles; present tells whether the record describes anything. A
  // rollback connection gets a well-formed record with present = 0 and not an error, and the
  // prefetch record below behaves the same way in both profiles.
  EXPECT_EQ(status.present, wal() ? 1u : 0u);

  PrefetchStatusV1 prefetch{};
  EXPECT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_prefetch_status_v1(connection_, &prefetch, sizeof prefetch, e);
              }),
              Succeeds());
  EXPECT_EQ(prefetch.struct_size, 192u);
  EXPECT_EQ(prefetch.present, 0u);

  // A committed change, so that in WAL mode the log has content for the checkpoint to work on.
  connection_execute_ok(connection_, "CREATE TABLE t(x)");
  CheckpointResultV1 result{};
  const CallOutcome checkpoint = call_export(
      [&](ErrorV1* e) { return quorvel_runtime_connection_checkpoint_v1(connection_, &result, sizeof result, e); });
  // The rollback profile ends here: the refusal still leaves a result record with its size filled
  // in, and the counters below have no meaning without a WAL.
  if (!wal()) {
    EXPECT_THAT(checkpoint, FailsWithCode(kContractViolationCode, "checkpoint is available only in WAL mode"));
    EXPECT_EQ(result.struct_size, 16u);
    return;
  }
  ASSERT_THAT(checkpoint, Succeeds());
  EXPECT_EQ(result.struct_size, 16u);
  EXPECT_EQ(result.abi_version, 1u);
  ASSERT_THAT(call_export([&](ErrorV1* e) {
                return quorvel_runtime_connection_checkpoint_status_v1(connection_, &status, sizeof status, e);
              }),
              Succeeds());
  EXPECT_EQ(status.present, 1u);
  // The single explicit call above counts as one manual checkpoint and one completed one.
  EXPECT_EQ(status.manual_count, 1u);
  EXPECT_EQ(status.completed_count, 1u);
}

TEST_P(ConnectionExportsTest, ALocalOperationRefusesCallsButBusyTimeoutWaitsIt) {
  // Written by the waiter thread and read only after join, which orders the two accesses; no
  // further locking is needed.
  CallOutcome waited;
  {
    // An optional lets the test give the operation back in the middle of the scope, while the
    // waiter thread is still running.
    std::optional<HeldLocalOperation> held;
    held.emplace(session_);
    RuntimeBuffer rows{};
    // An ordinary statement does not wait for the operation: it fails at once as busy. That is why
    // it can run on this thread, which is also the one holding the operation.
    EXPECT_THAT(connection_execute(connection_, "SELECT 1", rows),
                FailsBusyWith("session handle has an active local operation"));
    EXPECT_TRUE(is_zero(rows));
    // The busy timeout waits for the operation instead; it finishes once the
    // operation is given back, whichever runs first.
    std::thread waiter([&] {
      waited = call_export(
          [&](ErrorV1* e) { return quorvel_runtime_connection_initialize_busy_timeout_v1(connection_, 2500, e); });
    });
    // The operation has to be given back before the join. The other way round, join would wait for
    // the waiter and the waiter for the operation, and neither would finish.
    held.reset();
    waiter.join();
  }
  EXPECT_THAT(waited, Succeeds());
  EXPECT_EQ(connection_query_integer(connection_, "SELECT 1"), 1);
}

// Runs each test once per journal profile. Expectations that differ between the two branch on
// wal().
INSTANTIATE_TEST_SUITE_P(Profiles, ConnectionExportsTest, ::testing::Values(kRollbackProfile, kWalProfile),
                         profile_test_name);

}  // namespace
}  // namespace quorvel::session::test

/*
 * Drives export_shell, which runs a callable, turns its result or its exception into a status code
 * and fills an ErrorV1 record, along with the C exports that reset a record and release its
 * message. Most cases start from a record full of garbage, so a field the shell fails to write
 * shows up as a wrong value. Failure messages sit in a shared registry of runtime buffers, and a
 * case that receives one releases it again. The registry and the identifier counter outlive a
 * single test, so the cases that measure or change them compare with a saved count or put the old
 * value back.
 */
#include "runtime_abi/error_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "runtime_abi/error_record_support.h"
#include "runtime_abi/registries.h"
#include "runtime_abi/runtime_buffers.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;
using quorvel::testing::buffer_text;
using quorvel::testing::is_reset_record;
using quorvel::testing::take_error_message;

// Each byte becomes 0xAB, so a 32-bit field reads 0xABABABAB and none can look reset by accident.
// The message pointer is garbage as well: the record must go through a reset before its message is
// read or released.
ErrorV1 garbage_record() {
  ErrorV1 record;
  std::memset(&record, 0xAB, sizeof record);
  return record;
}

// Callers compare a count taken before with one taken after instead of expecting zero, so buffers
// that something else still holds do not disturb the result.
std::size_t registered_buffers() { return buffer_registry().size().value(); }

TEST(ErrorRecordTest, SizeAndVersionExports) {
  // The same two numbers, 48 and 1, are what a reset record carries in struct_size and
  // abi_version.
  EXPECT_EQ(quorvel_runtime_error_size_v1(), 48u);
  EXPECT_EQ(quorvel_runtime_abi_version_v1(), 1u);
}

TEST(ErrorRecordTest, InitOverwritesGarbageAndIgnoresNull) {
  ErrorV1 record = garbage_record();
  quorvel_runtime_error_init_v1(&record);
  EXPECT_TRUE(is_reset_record(record));
  // There is nothing to assert for null: the call passes by returning, since a write through the
  // pointer would crash the test.
  quorvel_runtime_error_init_v1(nullptr);
}

TEST(ErrorRecordTest, SuccessLeavesGarbageRecordReset) {
  ErrorV1 record = garbage_record();
  // A success also clears the record, so a caller who reuses one never finds the code of an
  // earlier failure next to a return value of 0.
  EXPECT_EQ(export_shell(&record, []() -> base::Result<> { return {}; }), 0u);
  EXPECT_TRUE(is_reset_record(record));
}

TEST(ErrorRecordTest, RecordIsResetBeforeTheWorkRuns) {
  ErrorV1 record = garbage_record();
  bool reset_seen = false;
  EXPECT_EQ(export_shell(&record,
                         [&]() -> base::Result<> {
                           // The lambda looks at the caller's own record while the shell is still
                           // running. If the reset came only after the work, it would see the 0xAB
                           // bytes here and the flag would stay false.
                           reset_seen = is_reset_record(record);
                           return {};
                         }),
            0u);
  EXPECT_TRUE(reset_seen);
}

// The numbers are written out instead of being asked from error_kind_code, so a changed entry in
// the library's table fails here rather than moving both sides of the comparison.
struct KindCase {
  ErrorKind kind;
  std::uint32_t code;
};

// The code table as the C caller sees it; replay_mismatch shares 18 with
// contract_violation and 22 belongs to no kind.
constexpr KindCase kKindCases[] = {
    {ErrorKind::InternalFailure, 1},          {ErrorKind::Missing, 2},
    {ErrorKind::StorageFull, 3},              {ErrorKind::StorageUnavailable, 4},
    {ErrorKind::Integrity, 5},                {ErrorKind::Conflict, 6},
    {ErrorKind::Unavailable, 7},              {ErrorKind::FormatVersionUnsupported, 8},
    {ErrorKind::KeyRequired, 9},              {ErrorKind::WrongKeyOrCorrupt, 10},
    {ErrorKind::RemoteReadRequired, 11},      {ErrorKind::ReadOnlyRevision, 12},
    {ErrorKind::HistoryRetired, 13},          {ErrorKind::SyncDeferred, 14},
    {ErrorKind::WriteCapacityExceeded, 15},   {ErrorKind::BudgetRefused, 16},
    {ErrorKind::IdentityRefused, 17},         {ErrorKind::ContractViolation, 18},
    {ErrorKind::IdentityCollision, 19},       {ErrorKind::Sqlite, 20},
    {ErrorKind::ReplayMismatch, 18},          {ErrorKind::ExecutionEngine, 21},
    {ErrorKind::StorageUnsupported, 23},      {ErrorKind::BucketNotFound, 24},
    {ErrorKind::InvalidArgument, 25},
};

TEST(ErrorRecordTest, EveryKindReportsItsTableCodeAndMessage) {
  for (const KindCase& c : kKindCases) {
    // The trace names the kind in a failure report; the code alone could not, because two kinds
    // share 18.
    SCOPED_TRACE(std::string(base::error_kind_name(c.kind)));
    ErrorV1 record = garbage_record();
    const std::uint32_t returned = export_shell(&record, [&]() -> base::Result<> {
      return base::fail(c.kind, "local owner is closed");
    });
    EXPECT_EQ(returned, c.code);
    EXPECT_EQ(record.struct_size, 48u);
    EXPECT_EQ(record.abi_version, 1u);
    EXPECT_EQ(record.code, c.code);
    // The SQLite fields stay zero for each kind in the table, ErrorKind::Sqlite included, because
    // these failures are built from a kind and a text without a SQLite detail.
    EXPECT_EQ(record.sqlite_primary_code, 0u);
    EXPECT_EQ(record.sqlite_extended_code, 0u);
    EXPECT_EQ(record.reserved, 0u);
    EXPECT_NE(record.message.token, 0u);
    // The length counts the 21 bytes of the text and no terminator, so a C caller must not treat
    // the data as a NUL-terminated string.
    EXPECT_EQ(record.message.length, std::strlen("local owner is closed"));
    EXPECT_EQ(take_error_message(record), "local owner is closed");
  }
}

// A message quoting outside text (SQL, an engine's message, a path) leaves with its
// control characters escaped; UTF-8, quotes and backslashes stay as they are.
TEST(ErrorRecordTest, ControlCharactersInTheMessageAreEscaped) {
  struct Case {
    std::string message;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"near \"\x1b[31m\": syntax error", "near \"\\u{1b}[31m\": syntax error"},
      {"line\r\nnext\tcol\a\x7f", "line\\r\\nnext\\tcol\\u{7}\\u{7f}"},
      {std::string("nul\0byte", 8), "nul\\0byte"},
      {"caf\u00e9 \u65e5\u672c \\x1b stays", "caf\u00e9 \u65e5\u672c \\x1b stays"},
  };
  for (const Case& c : cases) {
    ErrorV1 record = garbage_record();
    EXPECT_EQ(export_shell(&record, [&]() -> base::Result<> { return base::fail(base::ErrorKind::Sqlite, c.message); }),
              base::error_kind_code(base::ErrorKind::Sqlite));
    EXPECT_EQ(take_error_message(record), c.recorded);
  }
}

TEST(ErrorRecordTest, SqliteCodesComeOnlyFromASqliteDetail) {
  ErrorV1 record = garbage_record();
  EXPECT_EQ(export_shell(&record,
                         []() -> base::Result<> {
                           // An extended SQLite code holds its primary code in the low byte: 517
                           // is 2 * 256 + 5. The two travel in separate fields, and code itself
                           // stays at the kind's 20.
                           return base::fail(base::sqlite_error("database is locked", 5, 517));
                         }),
            20u);
  EXPECT_EQ(record.code, 20u);
  EXPECT_EQ(record.sqlite_primary_code, 5u);
  EXPECT_EQ(record.sqlite_extended_code, 517u);
  EXPECT_EQ(take_error_message(record), "database is locked");

  // Filling the record again keeps the 5 and 517 of the first half from lingering. The first
  // message has already been released, so overwriting its token loses nothing.
  record = garbage_record();
  EXPECT_EQ(export_shell(&record,
                         []() -> base::Result<> {
                           return base::fail(ErrorKind::Sqlite, "database is locked");
                         }),
            20u);
  EXPECT_EQ(record.code, 20u);
  EXPECT_EQ(record.sqlite_primary_code, 0u);
  EXPECT_EQ(record.sqlite_extended_code, 0u);
  take_error_message(record);
}

TEST(ErrorRecordTest, EmptyMessageNeedsNoRelease) {
  const std::size_t before = registered_buffers();
  ErrorV1 record = garbage_record();
  EXPECT_EQ(export_shell(&record,
                         []() -> base::Result<> { return base::fail(ErrorKind::Conflict, ""); }),
            6u);
  EXPECT_EQ(record.code, 6u);
  EXPECT_EQ(record.message.token, 0u);
  EXPECT_EQ(record.message.data, nullptr);
  EXPECT_EQ(record.message.length, 0u);
  EXPECT_EQ(registered_buffers(), before);
  ErrorV1 release_error;
  // Token 0 is accepted and reported as success, so a C caller can release the message after each
  // call without first testing whether there is one.
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(record.message.token, &release_error), 0u);
  EXPECT_TRUE(is_reset_record(release_error));
}

TEST(ErrorRecordTest, ExceptionBecomesInternalFailureWithoutItsPayload) {
  ErrorV1 record = garbage_record();
  EXPECT_EQ(export_shell(&record,
                         []() -> base::Result<> { throw std::runtime_error("secret detail"); }),
            1u);
  EXPECT_EQ(record.code, 1u);
  EXPECT_EQ(take_error_message(record), "panic crossed the quorvel Runtime ABI boundary");

  // Not every exception derives from std::exception.
  record = garbage_record();
  EXPECT_EQ(export_shell(&record, []() -> base::Result<> { throw 42; }), 1u);
  EXPECT_EQ(take_error_message(record), "panic crossed the quorvel Runtime ABI boundary");
}

TEST(ErrorRecordTest, NullRecordStillReturnsTheCodeAndRegistersNothing) {
  const std::size_t before = registered_buffers();
  bool ran = false;
  EXPECT_EQ(export_shell(nullptr,
                         [&]() -> base::Result<> {
                           // The flag shows that a null record only drops the report: the work
                           // still runs, and its code still comes back as the return value.
                           ran = true;
                           return base::fail(ErrorKind::ReplayMismatch, "replay diverged");
                         }),
            18u);
  EXPECT_TRUE(ran);
  EXPECT_EQ(export_shell(nullptr, []() -> base::Result<> { throw std::bad_alloc(); }), 1u);
  EXPECT_EQ(registered_buffers(), before);
}

TEST(ErrorRecordTest, MessageRegistrationFailureKeepsTheCode) {
  // With the counter at its maximum no new buffer identifier can be given out, so registering the
  // message fails. The old value is saved here and put back right after the call, since later
  // tests need identifiers.
  const std::uint64_t next = identifier_counter_for_testing();
  set_identifier_counter_for_testing(std::numeric_limits<std::uint64_t>::max());
  ErrorV1 record = garbage_record();
  const std::uint32_t returned = export_shell(&record, []() -> base::Result<> {
    return base::fail(base::sqlite_error("disk I/O error", 10, 266));
  });
  set_identifier_counter_for_testing(next);
  // Losing the message must not hide the error: code, primary and extended values survive (266 is
  // 1 * 256 + 10) and only the message is left empty.
  EXPECT_EQ(returned, 20u);
  EXPECT_EQ(record.code, 20u);
  EXPECT_EQ(record.sqlite_primary_code, 10u);
  EXPECT_EQ(record.sqlite_extended_code, 266u);
  EXPECT_EQ(record.message.token, 0u);
  EXPECT_EQ(record.message.data, nullptr);
  EXPECT_EQ(record.message.length, 0u);
}

TEST(ErrorRecordDeathTest, PoisonedBufferRegistryGivesAnEmptyMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The poisoned lock would spoil the registry for the rest of the process, so this runs in a
  // child process. The child reports its verdict through the exit status, 0 for a correct record.
  EXPECT_EXIT(
      {
        try {
          // The guard is destroyed while the exception unwinds, which is what marks the mutex as
          // poisoned; leaving the block normally would only unlock it.
          auto guard = buffer_registry().mutex_for_testing().lock();
          throw std::runtime_error("fails while holding the buffer registry lock");
        } catch (const std::runtime_error&) {
        }
        ErrorV1 record = garbage_record();
        const std::uint32_t code = export_shell(&record, []() -> base::Result<> {
          return base::fail(ErrorKind::Missing, "object is missing");
        });
        const bool ok = code == 2 && record.code == 2 && record.message.token == 0 &&
                        record.message.data == nullptr && record.message.length == 0;
        std::fprintf(stderr, "code %u record %u token %llu\n", code, record.code,
                     static_cast<unsigned long long>(record.message.token));
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ErrorRecordTest, ResetDoesNotReleaseThePreviousMessage) {
  ErrorV1 record;
  export_shell(&record, []() -> base::Result<> { return base::fail(ErrorKind::Missing, "gone"); });
  // The copy keeps the token, which the reset wipes from the record. Without it nothing would name
  // the buffer any more and it could not be released.
  const RuntimeBuffer message = record.message;
  quorvel_runtime_error_init_v1(&record);
  EXPECT_TRUE(is_reset_record(record));
  EXPECT_EQ(buffer_text(message), "gone");  // still readable: the caller releases it
  ErrorV1 release_error;
  EXPECT_EQ(quorvel_runtime_buffer_release_v1(message.token, &release_error), 0u);
}

}  // namespace
}  // namespace quorvel::runtime_abi

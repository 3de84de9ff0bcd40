// The export shell and the error record: reset before anything else, the three
// buffers of a failure filled and given back, the category plus one, the panic
// guard and the poisoning it leaves, the error and buffer release exports, and the
// argument and output checks of the first steps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "application_abi/entries.h"
#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "application_abi_test_support.h"
#include "storage/host_errors.h"

namespace quorvel::application_abi {
namespace {

using test::ErrorTexts;
using test::FailsWithError;
using test::invalid_argument_texts;

// Gives the failing lambdas below SdkResult<void> as their deduced return type. Lambdas that
// return {} or only throw have nothing to deduce it from and must spell it out.
sdk::SdkResult<void> fail_with(sdk::SdkError error) { return std::unexpected(std::move(error)); }

TEST(ExportFrame, FailureFillsThreeBuffersThatTheReleaseGivesBack) {
  // Buffer counts are compared with a starting value, so buffers registered by other code in the
  // process do not disturb the result.
  const std::size_t before = test::registered_buffers();
  QuorvelErrorV1 error;
  quorvel_error_init_v1(&error);
  const std::uint32_t result = guard_export(&error, [] {
    return fail_with(invalid_argument("database path is empty", "Pass a nonempty local path and retry."));
  });
  EXPECT_EQ(result, 1u);
  // Code, message and remediation are all nonempty here, and each registers one buffer of its own.
  EXPECT_EQ(test::registered_buffers(), before + 3);
  EXPECT_NE(error.code.token, error.message.token);
  // Besides returning the texts, take_error releases the buffers and resets the record, which the
  // two checks after it confirm.
  EXPECT_EQ(test::take_error(error),
            invalid_argument_texts("database path is empty", "Pass a nonempty local path and retry."));
  EXPECT_TRUE(test::is_reset(error));
  EXPECT_EQ(test::registered_buffers(), before);
}

TEST(ExportFrame, RecordIsResetAtTheStartOfEveryCallWithoutReleasingWhatItHeld) {
  // Needs no init call: the guard resets the record before the lambda runs, so what it held before
  // does not matter.
  QuorvelErrorV1 error;
  ASSERT_EQ(guard_export(&error, [] { return fail_with(internal_failure("first")); }), 1u);
  // This plain copy keeps the three tokens reachable. The next guarded call overwrites them in
  // error without releasing them, and without the copy nothing could give those buffers back.
  const QuorvelErrorV1 earlier = error;
  const std::size_t held = test::registered_buffers();

  // The call succeeds, so only the reset at the start can have cleared the first failure from the
  // record.
  EXPECT_EQ(guard_export(&error, []() -> sdk::SdkResult<void> { return {}; }), 0u);
  EXPECT_TRUE(test::is_reset(error));
  EXPECT_EQ(test::registered_buffers(), held);  // the caller still owns the earlier buffers

  // take_error changes the record it is given, so it works on a copy of the const one; the tokens
  // are still valid because the reset released nothing.
  QuorvelErrorV1 copy = earlier;
  EXPECT_EQ(test::take_error(copy), test::internal_failure_texts("first"));
}

TEST(ExportFrame, CategoryIsTheSdkCategoryPlusOne) {
  struct Case {
    std::string_view code;
    std::uint32_t category;
  };
  // Two codes share category 1, so a caller needs the code text to tell them apart. As an example
  // of the offset, kDataMissing has SDK category 2 and arrives as 3.
  const std::vector<Case> cases{
      {sdk::error_code::kInvalidArgument, 1}, {sdk::error_code::kInvalidState, 1},
      {sdk::error_code::kDatabaseBusy, 2},    {sdk::error_code::kDataMissing, 3},
      {sdk::error_code::kInternalFailure, 4},
  };
  for (const Case& c : cases) {
    QuorvelErrorV1 error;
    guard_export(&error, [&] { return fail_with(sdk::sdk_error(c.code, "failed")); });
    const ErrorTexts texts = test::take_error(error);
    EXPECT_EQ(texts.category, c.category) << c.code;
    EXPECT_EQ(texts.code, c.code);
  }
}

TEST(ExportFrame, NullErrorPointerStillRunsTheCallAndWritesNothing) {
  const std::size_t before = test::registered_buffers();
  int runs = 0;
  // With no record to fill, the return value is the only sign of the outcome: 0 for success, 1 for
  // a returned failure and also for a throw.
  EXPECT_EQ(guard_export(nullptr, [&]() -> sdk::SdkResult<void> {
              ++runs;
              return {};
            }),
            0u);
  EXPECT_EQ(guard_export(nullptr, [&] {
              ++runs;
              return fail_with(internal_failure("lost"));
            }),
            1u);
  EXPECT_EQ(guard_export(nullptr, [&]() -> sdk::SdkResult<void> {
              ++runs;
              throw std::runtime_error("boom");
            }),
            1u);
  // Each lambda counts itself before it returns or throws, so 3 shows that none of the calls was
  // skipped for lack of a record.
  EXPECT_EQ(runs, 3);
  // The two failures must not register their texts, since no caller would receive a token to
  // release them with.
  EXPECT_EQ(test::registered_buffers(), before);
}

TEST(ExportFrame, EmptyTextGivesAnEmptyBufferWithoutToken) {
  const std::size_t before = test::registered_buffers();
  QuorvelErrorV1 error;
  guard_export(&error, [] { return fail_with(internal_failure("")); });
  EXPECT_EQ(error.message.token, 0u);
  EXPECT_EQ(error.message.data, nullptr);
  EXPECT_EQ(error.message.length, 0u);
  // Only the code and the remediation were registered; the empty message adds nothing to the
  // count.
  EXPECT_EQ(test::registered_buffers(), before + 2);
  EXPECT_EQ(test::take_error(error), test::internal_failure_texts(""));
}

TEST(ExportFrame, PanicIsReportedAndItsPayloadDropped) {
  const ErrorTexts panic = test::internal_failure_texts("panic crossed the quorvel Application ABI boundary");
  QuorvelErrorV1 error;
  // The expected texts are fixed, so the comparison also shows that the exception's own message
  // does not reach the caller.
  EXPECT_EQ(guard_export(&error, []() -> sdk::SdkResult<void> { throw std::runtime_error("secret detail"); }), 1u);
  EXPECT_EQ(test::take_error(error), panic);
  // An int does not derive from std::exception, so the guard has to catch every type, not just the
  // standard ones.
  EXPECT_EQ(guard_export(&error, []() -> sdk::SdkResult<void> { throw 42; }), 1u);
  EXPECT_EQ(test::take_error(error), panic);
}

TEST(ExportFrame, PanicPoisonsTheEntryLocksItHeld) {
  auto remote = std::make_shared<RemoteEntry>(RemoteFields{});
  QuorvelErrorV1 error;
  EXPECT_EQ(guard_export(&error, [&]() -> sdk::SdkResult<void> {
              // The lock is held by locked, a local of the lambda. The throw destroys it during
              // unwinding, before the guard turns the exception into a result, and that is when
              // the entry becomes poisoned.
              QV_ASSIGN_OR_RETURN(auto locked, lock_entry(remote));
              locked->borrowers = 7;
              throw std::runtime_error("half changed");
            }),
            1u);
  test::take_error(error);
  // Called outside a guard, so the poisoning must come back as an error value; an exception here
  // would fail the test.
  EXPECT_THAT(lock_entry(remote), FailsWithError(test::internal_failure_texts("remote lock is poisoned")));
  // The second argument replaces the default name of the object in the message; the poisoned entry
  // is the same.
  EXPECT_THAT(lock_entry(remote, "source remote"),
              FailsWithError(test::internal_failure_texts("source remote lock is poisoned")));
  // A later export on the poisoned object reports the poisoning, not a panic.
  EXPECT_EQ(guard_export(&error, [&]() -> sdk::SdkResult<void> {
              QV_ASSIGN_OR_RETURN(auto locked, lock_entry(remote));
              return {};
            }),
            1u);
  EXPECT_EQ(test::take_error(error), test::internal_failure_texts("remote lock is poisoned"));
}

TEST(ErrorRelease, RefusesRecordsOfAnotherLayoutAndLeavesThemAlone) {
  EXPECT_EQ(quorvel_error_release_v1(nullptr), 0u);
  QuorvelErrorV1 fresh;
  quorvel_error_init_v1(&fresh);
  EXPECT_EQ(quorvel_error_release_v1(&fresh), 0u);
  EXPECT_TRUE(test::is_reset(fresh));

  // Each pair has one wrong field: 95 is one byte short with the right version, and 96 is the
  // right size with version 2. Either mismatch alone must be enough to refuse the record.
  for (const auto& [size, version] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{95, 1}, {96, 2}}) {
    QuorvelErrorV1 other{};
    other.struct_size = size;
    other.abi_version = version;
    // Nonzero fields make an unwanted reset visible to the byte comparison below.
    other.category = 4;
    other.message.length = 9;
    const QuorvelErrorV1 copy = other;
    EXPECT_EQ(quorvel_error_release_v1(&other), 1u);
    EXPECT_EQ(std::memcmp(&other, &copy, sizeof copy), 0);
  }
}

TEST(ErrorRelease, MalformedOrUnknownBuffersCountAsFailuresButTheRestIsReleased) {
  QuorvelErrorV1 error;
  guard_export(&error, [] { return fail_with(internal_failure("kept")); });
  // Counted while all three buffers of the failure are registered, so the later drop of 2 leaves
  // exactly the code's buffer.
  const std::size_t before = test::registered_buffers();
  static const std::uint8_t byte = 1;
  QuorvelErrorV1 malformed = error;
  // A zero token with a non-null pointer is malformed. Overwriting code here removes its token
  // from this copy only; error still has it.
  malformed.code = QuorvelBuffer{0, &byte, 0};
  EXPECT_EQ(quorvel_error_release_v1(&malformed), 1u);
  EXPECT_TRUE(test::is_reset(malformed));
  // The message and remediation went back; the code's token was never released.
  EXPECT_EQ(test::registered_buffers(), before - 2);
  // The code's buffer is the last one registered, and it is given back on its own through a copy,
  // so error keeps three tokens that are now all unknown.
  QuorvelBuffer code = error.code;
  EXPECT_EQ(quorvel_buffer_release_v1(&code), 0u);
  // A second release of the same record finds unknown tokens.
  EXPECT_EQ(quorvel_error_release_v1(&error), 1u);
  EXPECT_TRUE(test::is_reset(error));
}

TEST(BufferRelease, ClearsTheRecordInEveryCaseAndReportsMalformedOnes) {
  static const std::uint8_t byte = 1;
  auto registered = runtime_abi::register_runtime_text("text");
  ASSERT_TRUE(registered.has_value());
  struct Case {
    QuorvelBuffer buffer;
    std::uint32_t result;
  };
  // Order matters: the last two entries carry the same token, so the first of them releases it
  // with 0 and the second finds it unknown and gets 1.
  const std::vector<Case> cases{
      {QuorvelBuffer{0, nullptr, 0}, 0},
      {QuorvelBuffer{0, &byte, 0}, 1},
      {QuorvelBuffer{0, nullptr, 5}, 1},
      {QuorvelBuffer{registered->token, registered->data, registered->length}, 0},
      {QuorvelBuffer{registered->token, registered->data, registered->length}, 1},  // released already
  };
  for (const Case& c : cases) {
    // The release clears the record it is given, so a copy is passed and the case keeps its values
    // for the failure message.
    QuorvelBuffer buffer = c.buffer;
    EXPECT_EQ(quorvel_buffer_release_v1(&buffer), c.result) << c.buffer.token << "/" << c.buffer.length;
    EXPECT_EQ(buffer.token, 0u);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.length, 0u);
  }
  EXPECT_EQ(quorvel_buffer_release_v1(nullptr), 0u);
}

TEST(TextArgument, EmptyNullAndUtf8Rules) {
  EXPECT_EQ(check_text_argument(nullptr, 0, "SQL").value(), "");
  // Length 0 decides alone: the pointer may be null or not, and the text behind it is not taken.
  EXPECT_EQ(check_text_argument("ignored", 0, "SQL").value(), "");
  // Lengths are in bytes, not characters: the accented letter takes two, so five characters make
  // 6.
  EXPECT_EQ(check_text_argument("h\xC3\xA9llo", 6, "SQL").value(), "h\xC3\xA9llo");
  EXPECT_THAT(check_text_argument(nullptr, 3, "SQL"),
              FailsWithError(invalid_argument_texts("SQL data is null for a nonempty slice",
                                                    "Pass readable bytes and retry.")));
  // The byte 0xFF cannot occur anywhere in UTF-8.
  EXPECT_THAT(check_text_argument("a\xFF", 2, "database path"),
              FailsWithError(invalid_argument_texts("database path is not valid UTF-8", "Pass valid UTF-8 and retry.")));
  // Bytes that need not be text: only the null-data rule.
  EXPECT_EQ(check_bytes_argument("a\xFF", 2, "blob SQL value").value(), "a\xFF");
  EXPECT_THAT(check_bytes_argument(nullptr, 1, "blob SQL value"),
              FailsWithError(invalid_argument_texts("blob SQL value data is null for a nonempty slice",
                                                    "Pass readable bytes and retry.")));
}

TEST(OutputChecks, NullAndWrongSizeWithTheirRemediations) {
  QuorvelExecuteResultV1 out;
  EXPECT_TRUE(check_output_record(&out, 24, sizeof out, "execute result").has_value());
  EXPECT_THAT(check_output_record(nullptr, 24, sizeof out, "execute result"),
              FailsWithError(invalid_argument_texts("execute result output is null",
                                                    "Pass a writable output structure and retry.")));
  // The second argument must equal the third: 23 against 24 is refused although the pointer is
  // good.
  EXPECT_THAT(check_output_record(&out, 23, sizeof out, "execute result"),
              FailsWithError(invalid_argument_texts("execute result output has the wrong structure size",
                                                    "Use the matching Application ABI header and retry.")));
  EXPECT_THAT(check_output_pointer(nullptr, "rows", "Pass a writable rows output and retry."),
              FailsWithError(invalid_argument_texts("rows output is null", "Pass a writable rows output and retry.")));

  // Fills every field with nonzero bytes first, so a field that the clearing missed would show up
  // below.
  std::memset(&out, 0xAB, sizeof out);
  clear_output_record(&out);
  // Clearing does not mean all zero: struct_size is set to the record's size, 24.
  EXPECT_EQ(out.struct_size, 24u);
  EXPECT_EQ(out.has_last_insert_rowid, 0u);
  EXPECT_EQ(out.changes, 0u);
  EXPECT_EQ(out.last_insert_rowid, 0);
}

TEST(OutputChecks, SliceOfAnEmptyTextIsNull) {
  const QuorvelSlice empty = make_slice("");
  EXPECT_EQ(empty.data, nullptr);
  EXPECT_EQ(empty.length, 0u);
  const std::string name = "column";
  const QuorvelSlice slice = make_slice(name);
  // The slice points into name itself rather than a copy, so it is valid only while that string
  // lives unchanged.
  EXPECT_EQ(static_cast<const void*>(slice.data), static_cast<const void*>(name.data()));
  EXPECT_EQ(slice.length, 6u);
}

TEST(OutputChecks, CloseIsRefusedInsideAStorageCallback) {
  EXPECT_TRUE(refuse_close_in_storage_callback().has_value());
  EXPECT_EQ(quorvel_internal_storage_callback_active_v1(), 0u);
  // Marks a storage callback as active from here until the test body ends, so the checks of the
  // inactive state have to come before it.
  storage::StorageCallbackScope scope;
  EXPECT_EQ(quorvel_internal_storage_callback_active_v1(), 1u);
  EXPECT_THAT(refuse_close_in_storage_callback(),
              FailsWithError(test::invalid_state_texts("recursive close from a storage callback is refused",
                                                       "Close the owner after the storage callback returns.")));
}

TEST(ExportFrame, VersionIsOne) { EXPECT_EQ(quorvel_application_abi_version_v1(), 1u); }

}  // namespace
}  // namespace quorvel::application_abi

// The Application ABI's error record QuorvelErrorV1 and the fixed errors of its
// frame.
//
// Every operation export resets the caller's record first and, on failure, fills
// it from the SdkError that ended the call: the category plus one and the code,
// message and remediation texts, each copied into a runtime buffer of its own
// (the buffer registry of the Runtime ABI, shared by both C layers). The caller
// owns those three buffers from then on and gives them back with
// quorvel_error_release_v1.
//
// The constructors below make the frame's own failures with their exact codes,
// remediations and categories. Pure functions apart from the buffer registry; any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvel/application_abi_v1.h"
#include "sdk/sdk_error.h"

namespace quorvel::application_abi {

inline constexpr std::uint32_t kErrorRecordSize = 96;
inline constexpr std::uint32_t kAbiVersion = 1;

inline constexpr std::string_view kPanicMessage = "panic crossed the quorvel Application ABI boundary";
inline constexpr std::string_view kOutOfMemoryMessage = sdk::kOutOfMemoryMessage;

// Remediations the frame and several export families share.
namespace remediation {
inline constexpr std::string_view kReportFailure = "Preserve the error details and report this failure.";
inline constexpr std::string_view kLiveHandle = "Pass a live handle and retry.";
inline constexpr std::string_view kLiveRowsHandle = "Pass a live rows handle and retry.";
inline constexpr std::string_view kWritableRecord = "Pass a writable output structure and retry.";
inline constexpr std::string_view kMatchingHeader = "Use the matching Application ABI header and retry.";
inline constexpr std::string_view kReadableBytes = "Pass readable bytes and retry.";
inline constexpr std::string_view kValidUtf8 = "Pass valid UTF-8 and retry.";
inline constexpr std::string_view kInitializeStructure =
    "Initialize the structure with the matching Application ABI function.";
inline constexpr std::string_view kFinishTransaction = "Finish or release the transaction before this operation.";
inline constexpr std::string_view kCloseAfterCallback = "Close the owner after the storage callback returns.";
inline constexpr std::string_view kFreeMemory = sdk::kFreeMemoryRemediation;
}  // namespace remediation

// invalid_argument in category Caller with the given remediation (a static text).
sdk::SdkError invalid_argument(std::string message, std::string_view remediation);
// invalid_state in category Caller with the given remediation (a static text).
sdk::SdkError invalid_state(std::string message, std::string_view remediation);
// internal_failure in category Internal, "Preserve the error details and report
// this failure.".
sdk::SdkError internal_failure(std::string message);
// internal_failure "panic crossed the quorvel Application ABI boundary".
sdk::SdkError panic_error();
// internal_failure "out of memory in the quorvel Application ABI", "Free memory or
// make the request smaller, then retry.": an allocation failed inside the call.
sdk::SdkError out_of_memory_error();

// The longest message a record carries in full. A longer one (a message that
// quotes a caller's input) keeps its first kMessageHeadBytes bytes, cut at a
// UTF-8 boundary, followed by "... (message of N bytes cut)".
inline constexpr std::size_t kMessageLimitBytes = 4096;
inline constexpr std::size_t kMessageHeadBytes = 1024;
std::string cut_message(std::string_view message);
// The message as a record carries it: C0 control characters and DEL escaped (a
// message may quote SQL text, an engine's message or a path, and printed raw it
// could rewrite a terminal or a log line), valid UTF-8 kept as it is, then cut.
std::string record_message(std::string_view message);

// Writes {96, 1, zeros}; null is ignored. Buffers the record named before are not
// released.
void reset_error_record(QuorvelErrorV1* record) noexcept;

// Fills *record from `error`; null does nothing and registers nothing. An empty
// text gives the empty buffer. A buffer whose registration fails stays empty (the
// registry's error is dropped) while the other two are still filled, so the record
// never reports an error of its own making.
void fill_error_record(QuorvelErrorV1* record, const sdk::SdkError& error) noexcept;

// The empty buffer {0, NULL, 0}.
inline constexpr QuorvelBuffer kEmptyBuffer{0, nullptr, 0};

// Gives back one buffer that the library handed out: a nonzero token through
// quorvel_runtime_buffer_release_v1. True when it was released or was empty;
// false when the release failed or the buffer was malformed (token 0 with data or
// length set). Does not clear the buffer.
bool release_buffer(const QuorvelBuffer& buffer) noexcept;

// Releases the code, message and remediation buffers in that order, whatever the
// record's header says; true when all three were released or empty.
bool release_error_buffers(const QuorvelErrorV1& record) noexcept;

}  // namespace quorvel::application_abi

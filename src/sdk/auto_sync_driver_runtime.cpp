// What the automatic-sync driver reads from the runtime: the default runtime calls,
// the checks of an AutoSyncStatusV1, the translation of a failed call's ErrorV1 and
// the release of a status's buffers. The runtime is trusted for nothing: a malformed
// buffer, a failed release or a value outside its range is an error of its own.
#include <expected>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/utf8.h"
#include "sdk/auto_sync_driver_state.h"

namespace quorvel::sdk {
namespace {

constexpr std::uint32_t kErrorRecordSize = 48;

ErrorV1 fresh_error() {
  ErrorV1 error{};
  error.struct_size = kErrorRecordSize;
  error.abi_version = 1;
  return error;
}

// The kind whose Runtime ABI code is `code`, for codes 2 to 25 (18 reads as
// contract_violation, the first kind with that code); every other code, 1 included,
// is internal_failure.
base::ErrorKind kind_of_runtime_code(std::uint32_t code) {
  if (code < 2 || code > 25) return base::ErrorKind::InternalFailure;
#define QV_KIND_OF_CODE(constant, text, kind_code) \
  if (code == (kind_code)) return base::ErrorKind::constant;
  QV_ERROR_KINDS(QV_KIND_OF_CODE)
#undef QV_KIND_OF_CODE
  return base::ErrorKind::InternalFailure;
}

std::string release_failed_message(std::uint32_t code) {
  return "Runtime Interface buffer release failed with code " + std::to_string(code);
}

// The message text of a failed call, or the problem that makes it unusable. The
// bytes are copied before the buffer is given back.
std::expected<std::string, std::string> take_error_message(AutoSyncRuntime& runtime, const RuntimeBuffer& buffer) {
  if (buffer.length != 0 && (buffer.data == nullptr || buffer.token == 0)) {
    return std::unexpected("Runtime Interface returned a malformed owned buffer");
  }
  if (buffer.length == 0 && (buffer.data != nullptr || buffer.token != 0)) {
    return std::unexpected("Runtime Interface returned a malformed empty buffer");
  }
  std::string text;
  if (buffer.length != 0) text.assign(reinterpret_cast<const char*>(buffer.data), buffer.length);
  if (buffer.token != 0) {
    ErrorV1 release_error = fresh_error();
    const std::uint32_t released = runtime.release_buffer(buffer.token, &release_error);
    if (released != 0) {
      // The release's own message buffer is given back quietly; its failure is
      // already the problem reported.
      if (release_error.message.token != 0) {
        ErrorV1 ignored = fresh_error();
        (void)runtime.release_buffer(release_error.message.token, &ignored);
      }
      return std::unexpected(release_failed_message(released));
    }
  }
  if (!base::is_utf8(text)) return std::unexpected("Runtime Interface returned a non-UTF-8 error message");
  return text;
}

}  // namespace

std::uint32_t AutoSyncRuntime::auto_sync_status(std::uint64_t session, AutoSyncStatusV1* out,
                                                std::uint32_t out_size, ErrorV1* error) {
  return quorvel_runtime_session_auto_sync_status_v1(session, out, out_size, error);
}

std::uint32_t AutoSyncRuntime::drive_auto_sync(std::uint64_t session, std::uint64_t elapsed_ms,
                                               AutoSyncStatusV1* out, std::uint32_t out_size, ErrorV1* error) {
  return quorvel_runtime_session_drive_auto_sync_v1(session, elapsed_ms, out, out_size, error);
}

std::uint32_t AutoSyncRuntime::release_buffer(std::uint64_t token, ErrorV1* error) {
  return quorvel_runtime_buffer_release_v1(token, error);
}

std::chrono::steady_clock::time_point AutoSyncRuntime::now() { return std::chrono::steady_clock::now(); }

platform::IoResult<std::thread> AutoSyncRuntime::start_thread(const std::string& name, platform::ThreadBody body) {
  return platform::start_named_thread(name, std::move(body));
}

std::shared_ptr<AutoSyncRuntime> exported_auto_sync_runtime() {
  // Never destroyed: automatic-sync threads may still run while the process exits.
  static const auto* runtime = new std::shared_ptr<AutoSyncRuntime>(std::make_shared<AutoSyncRuntime>());
  return *runtime;
}

AutoSyncStatusV1 fresh_auto_sync_status() {
  AutoSyncStatusV1 status{};
  status.struct_size = kAutoSyncStatusSize;
  status.abi_version = 1;
  return status;
}

base::Result<ConvertedAutoSyncStatus> convert_auto_sync_status(const AutoSyncStatusV1& status) {
  if (status.next_step_scheduled > 1) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "Runtime Interface returned an invalid automatic-sync delay flag");
  }
  if (status.state < 1 || status.state > kAutoSyncStateClosed) {
    return base::fail(base::ErrorKind::InternalFailure, "Runtime Interface returned an invalid automatic-sync state");
  }
  return ConvertedAutoSyncStatus{status.next_step_scheduled == 1, status.next_delay_ms, status.steps_started,
                                 status.mode, status.state};
}

base::RuntimeError runtime_call_error(AutoSyncRuntime& runtime, std::uint32_t code, const ErrorV1& error,
                                      std::string_view operation) {
  const base::ErrorKind kind = kind_of_runtime_code(code);
  std::string message(operation);
  auto text = take_error_message(runtime, error.message);
  if (!text) {
    message += " failed and its error message was invalid: ";
    message += text.error();
  } else if (!text->empty()) {
    message = std::move(*text);
  } else {
    message += " failed with code " + std::to_string(code);
  }
  if (kind == base::ErrorKind::Sqlite) {
    return base::sqlite_error(std::move(message), static_cast<std::int32_t>(error.sqlite_primary_code),
                              static_cast<std::int32_t>(error.sqlite_extended_code));
  }
  return base::make_error(kind, std::move(message));
}

base::Result<> release_auto_sync_status_buffers(AutoSyncRuntime& runtime, const AutoSyncStatusV1& status) {
  std::uint32_t first_failure = 0;
  for (const RuntimeBuffer* buffer : {&status.last_error_message, &status.conflict_reason, &status.pull_details}) {
    if (buffer->token == 0) continue;
    ErrorV1 error = fresh_error();
    const std::uint32_t code = runtime.release_buffer(buffer->token, &error);
    if (code != 0 && error.message.token != 0) {
      ErrorV1 ignored = fresh_error();
      (void)runtime.release_buffer(error.message.token, &ignored);
    }
    if (code != 0 && first_failure == 0) first_failure = code;
  }
  if (first_failure != 0) return base::fail(base::ErrorKind::InternalFailure, release_failed_message(first_failure));
  return {};
}

base::Result<ConvertedAutoSyncStatus> read_session_auto_sync_status(AutoSyncRuntime& runtime,
                                                                   std::uint64_t session) {
  AutoSyncStatusV1 status = fresh_auto_sync_status();
  ErrorV1 error = fresh_error();
  const std::uint32_t code = runtime.auto_sync_status(session, &status, kAutoSyncStatusSize, &error);
  if (code != 0) {
    base::RuntimeError failure = runtime_call_error(runtime, code, error, "automatic-sync status");
    (void)release_auto_sync_status_buffers(runtime, status);
    return base::fail(std::move(failure));
  }
  auto converted = convert_auto_sync_status(status);
  auto released = release_auto_sync_status_buffers(runtime, status);
  if (!converted) return converted;
  if (!released) return base::fail(std::move(released).error());
  return converted;
}

}  // namespace quorvel::sdk

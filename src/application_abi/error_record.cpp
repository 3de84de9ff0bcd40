#include "application_abi/error_record.h"

#include "base/debug_text.h"
#include "runtime_abi/runtime_buffers.h"

namespace quorvel::application_abi {
namespace {

// One text as a registered runtime buffer; empty on an empty text and on any
// failure of the registration (its error is dropped: the record being filled
// already reports a failure of its own).
QuorvelBuffer register_text(std::string_view text) noexcept {
  if (text.empty()) return kEmptyBuffer;
  try {
    auto registered = runtime_abi::register_runtime_text(text);
    if (!registered) return kEmptyBuffer;
    return QuorvelBuffer{registered->token, registered->data, registered->length};
  } catch (...) {
    return kEmptyBuffer;
  }
}

}  // namespace

sdk::SdkError invalid_argument(std::string message, std::string_view remediation) {
  return sdk::sdk_error(sdk::error_code::kInvalidArgument, std::move(message), remediation,
                        sdk::ErrorCategory::Caller);
}

sdk::SdkError invalid_state(std::string message, std::string_view remediation) {
  return sdk::sdk_error(sdk::error_code::kInvalidState, std::move(message), remediation, sdk::ErrorCategory::Caller);
}

sdk::SdkError internal_failure(std::string message) {
  return sdk::sdk_error(sdk::error_code::kInternalFailure, std::move(message), remediation::kReportFailure,
                        sdk::ErrorCategory::Internal);
}

sdk::SdkError panic_error() { return internal_failure(std::string(kPanicMessage)); }

sdk::SdkError out_of_memory_error() { return sdk::out_of_memory_error(); }

std::string cut_message(std::string_view message) {
  if (message.size() <= kMessageLimitBytes) return std::string(message);
  std::size_t head = kMessageHeadBytes;
  // Back off continuation bytes so the head stays valid UTF-8.
  while (head > 0 && (static_cast<unsigned char>(message[head]) & 0xC0) == 0x80) --head;
  return std::string(message.substr(0, head)) + "... (message of " + std::to_string(message.size()) + " bytes cut)";
}

std::string record_message(std::string_view message) {
  if (!base::has_control_characters(message)) return cut_message(message);
  return cut_message(base::escape_control_characters(message));
}

void reset_error_record(QuorvelErrorV1* record) noexcept {
  if (record == nullptr) return;
  QuorvelErrorV1 reset{};
  reset.struct_size = kErrorRecordSize;
  reset.abi_version = kAbiVersion;
  *record = reset;
}

void fill_error_record(QuorvelErrorV1* record, const sdk::SdkError& error) noexcept {
  if (record == nullptr) return;
  QuorvelErrorV1 filled{};
  filled.struct_size = kErrorRecordSize;
  filled.abi_version = kAbiVersion;
  // The SDK's one conversion: the category plus one, so that 0 means no error.
  filled.category = sdk::application_error_category(error.category);
  filled.code = register_text(error.code);
  if (error.message.size() <= kMessageLimitBytes && !base::has_control_characters(error.message)) {
    filled.message = register_text(error.message);
  } else {
    try {
      filled.message = register_text(record_message(error.message));
    } catch (...) {
      filled.message = kEmptyBuffer;
    }
  }
  filled.remediation = register_text(error.remediation);
  *record = filled;
}

bool release_buffer(const QuorvelBuffer& buffer) noexcept {
  if (buffer.token != 0) return quorvel_runtime_buffer_release_v1(buffer.token, nullptr) == 0;
  return buffer.data == nullptr && buffer.length == 0;
}

bool release_error_buffers(const QuorvelErrorV1& record) noexcept {
  // Each buffer is released even when an earlier one failed.
  const bool code = release_buffer(record.code);
  const bool message = release_buffer(record.message);
  const bool remediation = release_buffer(record.remediation);
  return code && message && remediation;
}

}  // namespace quorvel::application_abi

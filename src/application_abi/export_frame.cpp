/*
 * Each check returns its failure as an invalid_argument or invalid_state value rather than
 * throwing, so an export can leave at the first one that fails. The text check is built on the
 * byte check, and both return views into the caller's memory without copying, so a result is
 * usable only while that memory stays valid.
 */
#include "application_abi/export_frame.h"

#include "base/utf8.h"
#include "storage/host_errors.h"

namespace quorvel::application_abi {

sdk::SdkResult<std::string_view> check_bytes_argument(const void* data, std::uint64_t length, std::string_view name) {
  if (length == 0) return std::string_view();
  if (data == nullptr) {
    return std::unexpected(
        invalid_argument(std::string(name) + " data is null for a nonempty slice", remediation::kReadableBytes));
  }
  return std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length));
}

sdk::SdkResult<std::string_view> check_text_argument(const void* data, std::uint64_t length, std::string_view name) {
  // A null pointer with a nonzero length is turned away here, so the UTF-8 test only reads from a
  // non-null pointer or sees the empty view.
  QV_ASSIGN_OR_RETURN(const std::string_view text, check_bytes_argument(data, length, name));
  if (!base::is_utf8(text)) {
    return std::unexpected(invalid_argument(std::string(name) + " is not valid UTF-8", remediation::kValidUtf8));
  }
  return text;
}

sdk::SdkResult<void> refuse_nul_byte(std::string_view text, std::string_view name) {
  // The search covers the view's whole length rather than stopping at a terminator: for the four
  // bytes a, b, NUL, c it finds position 2 and the text is refused. An empty text passes.
  if (text.find('\0') == std::string_view::npos) return {};
  return std::unexpected(invalid_argument(std::string(name) + " contains a NUL byte", "Remove the NUL byte and retry."));
}

sdk::SdkResult<void> check_output_record(const void* out, std::uint32_t out_size, std::size_t expected_size,
                                         std::string_view label) {
  if (out == nullptr) {
    return std::unexpected(invalid_argument(std::string(label) + " output is null", remediation::kWritableRecord));
  }
  // Only an exact match passes. A smaller caller record would be overrun by later writes of the
  // full structure, so this has to come before the record is cleared.
  if (out_size != expected_size) {
    return std::unexpected(
        invalid_argument(std::string(label) + " output has the wrong structure size", remediation::kMatchingHeader));
  }
  return {};
}

sdk::SdkResult<void> check_output_pointer(const void* out, std::string_view label, std::string_view remediation) {
  if (out != nullptr) return {};
  return std::unexpected(invalid_argument(std::string(label) + " output is null", remediation));
}

sdk::SdkResult<void> refuse_close_in_storage_callback() {
  if (!storage::storage_callback_active()) return {};
  return std::unexpected(
      invalid_state("recursive close from a storage callback is refused", remediation::kCloseAfterCallback));
}

}  // namespace quorvel::application_abi

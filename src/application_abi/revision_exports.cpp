// The exports that turn a revision between its two forms: 32 raw bytes, as every
// other export passes it, and 64 hexadecimal characters, two per byte with the high
// nibble first. Formatting writes lower case into a runtime buffer that the caller
// gives back with quorvel_buffer_release_v1; parsing accepts either case and writes
// the bytes only once all 64 characters were read.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "application_abi/error_record.h"
#include "application_abi/export_frame.h"
#include "quorvel/application_abi_v1.h"
#include "runtime_abi/runtime_buffers.h"

namespace quorvel::application_abi {
namespace {

constexpr std::size_t kRevisionBytes = 32;
constexpr std::size_t kRevisionText = 2 * kRevisionBytes;
// Indexed by a nibble, 0 to 15; the order of the characters is what makes the output right.
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Compares plain character ranges, so the result does not depend on the locale. Both 'c' and 'C'
// give 12, while 'g' gives nullopt.
std::optional<std::uint8_t> nibble(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// The exact length test comes first and keeps the loop's indexing in bounds: the last pass, i =
// 31, reads characters 62 and 63. Results gather in a local array, so a bad character late in the
// text never yields a partial revision.
sdk::SdkResult<std::array<std::uint8_t, kRevisionBytes>> parse_revision(std::string_view text) {
  if (text.size() != kRevisionText) {
    return std::unexpected(invalid_argument("revision must contain exactly 64 hexadecimal characters",
                                            "Pass a complete revision and retry."));
  }
  std::array<std::uint8_t, kRevisionBytes> bytes{};
  for (std::size_t i = 0; i < kRevisionBytes; ++i) {
    const std::optional<std::uint8_t> high = nibble(text[2 * i]);
    const std::optional<std::uint8_t> low = nibble(text[2 * i + 1]);
    if (!high || !low) {
      return std::unexpected(
          invalid_argument("revision contains a non-hexadecimal character", "Pass a hexadecimal revision and retry."));
    }
    // For the pair "a7", high is 10 and low is 7, giving 160 + 7 = 167. The shift is done in int,
    // hence the cast back.
    bytes[i] = static_cast<std::uint8_t>((*high << 4) | *low);
  }
  return bytes;
}

}  // namespace
}  // namespace quorvel::application_abi

namespace app = quorvel::application_abi;
using quorvel::sdk::SdkResult;

extern "C" {

QUORVEL_EXPORT uint32_t quorvel_revision_format_v1(const uint8_t* revision, QuorvelBuffer* text_out,
                                                   QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> SdkResult<void> {
    if (revision == nullptr || text_out == nullptr) {
      return std::unexpected(app::invalid_argument("revision or text output is null",
                                                   "Pass a readable revision and writable output, then retry."));
    }
    *text_out = app::kEmptyBuffer;
    // Holds no terminating zero, so its length must travel with it, as sizeof text does below.
    char text[app::kRevisionText];
    for (std::size_t i = 0; i < app::kRevisionBytes; ++i) {
      // A byte 0x3f becomes '3' then 'f', the order parse_revision reads back.
      text[2 * i] = app::kHexDigits[revision[i] >> 4];
      text[2 * i + 1] = app::kHexDigits[revision[i] & 0x0f];
    }
    auto registered = quorvel::runtime_abi::register_runtime_text(std::string_view(text, sizeof text));
    // The output still holds the empty buffer at this point, so a failed registration leaves the
    // caller nothing to release.
    if (!registered) return std::unexpected(app::internal_failure(registered.error().message));
    *text_out = QuorvelBuffer{registered->token, registered->data, registered->length};
    return {};
  });
}

QUORVEL_EXPORT uint32_t quorvel_revision_parse_v1(const uint8_t* text, uint64_t text_len, uint8_t* revision_out,
                                                  QuorvelErrorV1* error) {
  return app::guard_export(error, [&]() -> SdkResult<void> {
    QV_TRY(app::check_output_pointer(revision_out, "revision", "Pass a writable revision output and retry."));
    // The caller must provide 32 writable bytes, since the length is not passed. Zeroing happens
    // before the text is read, so the two buffers must not overlap; any later failure leaves all
    // zeros.
    std::memset(revision_out, 0, app::kRevisionBytes);
    QV_ASSIGN_OR_RETURN(const std::string_view checked, app::check_bytes_argument(text, text_len, "revision"));
    QV_ASSIGN_OR_RETURN(const auto bytes, app::parse_revision(checked));
    std::memcpy(revision_out, bytes.data(), bytes.size());
    return {};
  });
}

}  // extern "C"

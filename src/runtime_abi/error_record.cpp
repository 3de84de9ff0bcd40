#include "runtime_abi/error_record.h"

#include <string_view>

#include "base/debug_text.h"
#include "runtime_abi/runtime_buffers.h"

namespace quorvel::runtime_abi {
namespace {

// Fills the record in one go; the message registration may fail (lock poisoned,
// token space exhausted, collision, out of memory), and then the record carries
// the empty message and still the code of the error being reported.
void fill_record(ErrorV1* record, base::ErrorKind kind, std::string_view message,
                 std::int32_t sqlite_primary, std::int32_t sqlite_extended) noexcept {
  if (record == nullptr) return;
  RuntimeBuffer buffer{};
  try {
    // A message may quote SQL text, an engine's message or a path: its control
    // characters are escaped so that printing it cannot rewrite a terminal or a log.
    auto registered = base::has_control_characters(message)
                          ? register_runtime_text(base::escape_control_characters(message))
                          : register_runtime_text(message);
    if (registered) buffer = *registered;
  } catch (...) {
    buffer = RuntimeBuffer{};
  }
  ErrorV1 filled{};
  filled.struct_size = kErrorRecordSize;
  filled.abi_version = kAbiVersion;
  filled.code = runtime_error_code(kind);
  filled.sqlite_primary_code = static_cast<std::uint32_t>(sqlite_primary);
  filled.sqlite_extended_code = static_cast<std::uint32_t>(sqlite_extended);
  filled.reserved = 0;
  filled.message = buffer;
  *record = filled;
}

}  // namespace

std::uint32_t runtime_error_code(base::ErrorKind kind) { return base::error_kind_code(kind); }

void reset_error_record(ErrorV1* record) noexcept {
  if (record == nullptr) return;
  ErrorV1 reset{};
  reset.struct_size = kErrorRecordSize;
  reset.abi_version = kAbiVersion;
  *record = reset;
}

void write_runtime_error(ErrorV1* record, const base::RuntimeError& error) noexcept {
  fill_record(record, error.kind, error.message, error.sqlite_primary(), error.sqlite_extended());
}

std::uint32_t report_runtime_error(ErrorV1* record, const base::RuntimeError& error) noexcept {
  write_runtime_error(record, error);
  return runtime_error_code(error.kind);
}

std::uint32_t report_panic(ErrorV1* record) noexcept {
  fill_record(record, base::ErrorKind::InternalFailure, kPanicMessage, 0, 0);
  return runtime_error_code(base::ErrorKind::InternalFailure);
}

std::uint32_t report_out_of_memory(ErrorV1* record) noexcept {
  fill_record(record, base::ErrorKind::InternalFailure, kOutOfMemoryMessage, 0, 0);
  return runtime_error_code(base::ErrorKind::InternalFailure);
}

}  // namespace quorvel::runtime_abi

// Test helpers for the ErrorV1 record and runtime buffers: read a buffer's bytes
// and give the message back, so a test leaves no buffer registered.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "quorvel/runtime_abi.h"

namespace quorvel::testing {

// The bytes a runtime buffer names, as text ("" for the empty buffer).
inline std::string buffer_text(const RuntimeBuffer& buffer) {
  if (buffer.length == 0) return std::string();
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.length);
}

// The record's message; releases its buffer and clears it in the record.
inline std::string take_error_message(ErrorV1& error) {
  std::string text = buffer_text(error.message);
  if (error.message.token != 0) {
    ErrorV1 release_error;
    EXPECT_EQ(quorvel_runtime_buffer_release_v1(error.message.token, &release_error), 0u);
    error.message = RuntimeBuffer{};
  }
  return text;
}

// True when the record is in its reset state {48, 1, zeros}.
inline bool is_reset_record(const ErrorV1& error) {
  return error.struct_size == 48 && error.abi_version == 1 && error.code == 0 &&
         error.sqlite_primary_code == 0 && error.sqlite_extended_code == 0 &&
         error.reserved == 0 && error.message.token == 0 && error.message.data == nullptr &&
         error.message.length == 0;
}

}  // namespace quorvel::testing

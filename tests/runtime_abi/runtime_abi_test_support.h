// Test helpers shared by the runtime ABI tests: a placeholder for the session
// runtime slot, the byte view of a C string and a statement-call record.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/bytes.h"
#include "runtime_abi/session_engine.h"
#include "runtime_abi/statement_call_records.h"

namespace quorvel::runtime_abi::test {

// The guards and leases only test whether the runtime slot is filled; they never
// touch the runtime. The session layer defines the type, so these tests fill the
// slot with a non-owning placeholder.
inline std::shared_ptr<session::SessionRuntime> placeholder_runtime() {
  static int anchor = 0;
  return {reinterpret_cast<session::SessionRuntime*>(&anchor), [](session::SessionRuntime*) {}};
}

// A C string's characters as the byte pointer the records take.
inline const std::uint8_t* bytes_of(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

// A statement-call record of `sql` and, when given, the encoded `bindings` (both
// borrowed: they must outlive the record).
inline StatementCallV1 call_of(const char* sql, const base::Bytes* bindings = nullptr) {
  StatementCallV1 record;
  init_statement_call(&record);
  record.sql = bytes_of(sql);
  record.sql_len = std::strlen(sql);
  if (bindings != nullptr) {
    record.bindings = bindings->data();
    record.bindings_len = bindings->size();
  }
  return record;
}

}  // namespace quorvel::runtime_abi::test

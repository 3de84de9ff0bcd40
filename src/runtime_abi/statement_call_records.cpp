// StatementCallV1, 40 bytes, little-endian, natural alignment:
//   0  u32      struct_size    40
//   4  u32      abi_version    1
//   8  pointer  sql            SQL text of one statement, UTF-8, not NUL-terminated
//  16  u64      sql_len
//  24  pointer  bindings       encoded bindings ("TRB1"), or null
//  32  u64      bindings_len   0: no bindings (the pointer is then not read)
#include "runtime_abi/statement_call_records.h"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/utf8.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;

constexpr std::uint32_t kStatementCallAbiVersion = 1;

std::string statement_call_name(std::uint64_t index, std::string_view what) {
  std::string name = "statement call ";
  name += std::to_string(index);
  name += ' ';
  name += what;
  return name;
}

base::Result<StatementCall> decode_one(const StatementCallV1& record, std::uint64_t index) {
  if (record.struct_size != kStatementCallSize) {
    return base::fail(ErrorKind::ContractViolation,
                      statement_call_name(index, "has the wrong structure size"));
  }
  if (record.abi_version != kStatementCallAbiVersion) {
    return base::fail(ErrorKind::ContractViolation,
                      statement_call_name(index, "has an unsupported ABI version"));
  }
  // The text rules of copy_text_argument, with the record's name built only when a
  // rule is broken: a batch can hold many thousands of records.
  StatementCall call;
  if (record.sql_len != 0) {
    if (record.sql == nullptr) {
      return base::fail(ErrorKind::ContractViolation,
                        statement_call_name(index, "SQL") + " data is null for a nonempty slice");
    }
    const base::ByteView sql(record.sql, static_cast<std::size_t>(record.sql_len));
    if (!base::is_utf8(sql)) {
      return base::fail(ErrorKind::ContractViolation,
                        statement_call_name(index, "SQL") + " is not UTF-8");
    }
    call.sql.assign(base::as_text(sql));
  }
  if (record.bindings_len != 0) {
    if (record.bindings == nullptr) {
      return base::fail(ErrorKind::ContractViolation,
                        statement_call_name(index, "bindings") +
                            " data is null for a nonempty slice");
    }
    QV_ASSIGN_OR_RETURN(call.bindings,
                        values::decode_sql_bindings(base::ByteView(
                            record.bindings, static_cast<std::size_t>(record.bindings_len))));
  }
  return call;
}

}  // namespace

void init_statement_call(StatementCallV1* record) {
  if (record == nullptr) return;
  std::memset(record, 0, sizeof(*record));
  record->struct_size = kStatementCallSize;
  record->abi_version = kStatementCallAbiVersion;
}

base::Result<std::string> copy_text_argument(const std::uint8_t* data, std::uint64_t length,
                                             std::string_view name) {
  if (length == 0) return std::string();
  if (data == nullptr) {
    return base::fail(ErrorKind::ContractViolation,
                      std::string(name) + " data is null for a nonempty slice");
  }
  const base::ByteView bytes(data, static_cast<std::size_t>(length));
  if (!base::is_utf8(bytes)) {
    return base::fail(ErrorKind::ContractViolation, std::string(name) + " is not UTF-8");
  }
  return std::string(base::as_text(bytes));
}

base::Result<std::vector<StatementCall>> decode_statement_calls(const StatementCallV1* calls,
                                                                std::uint64_t count) {
  if (count == 0) return std::vector<StatementCall>();
  if (calls == nullptr) {
    return base::fail(ErrorKind::ContractViolation,
                      "statement-call data is null for a nonempty sequence");
  }
  if (count > kMaxStatementCallCount) {
    return base::fail(ErrorKind::ContractViolation,
                      "statement-call sequence exceeds the platform range");
  }
  std::vector<StatementCall> batch;
  try {
    batch.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return base::fail(ErrorKind::ContractViolation, "statement-call sequence is too large");
  } catch (const std::length_error&) {
    return base::fail(ErrorKind::ContractViolation, "statement-call sequence is too large");
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    QV_ASSIGN_OR_RETURN(StatementCall call, decode_one(calls[i], i));
    batch.push_back(std::move(call));
  }
  return batch;
}

values::ValidationResult<values::ClientId> check_client_id_token(std::string text) {
  return values::parse_client_id(std::move(text));
}

values::ValidationResult<values::ClientId> check_client_id_token(const std::uint8_t* data,
                                                                 std::uint64_t length) {
  if (data == nullptr && length != 0) {
    return values::validation_fail("client_id", "client_id is not a portable non-empty token");
  }
  if (length > values::kMaxClientIdBytes) {
    // Too long to be a token; refused without copying an arbitrary amount.
    return values::validation_fail("client_id", "client_id is not a portable non-empty token");
  }
  std::string copy = length == 0 ? std::string()
                                 : std::string(reinterpret_cast<const char*>(data),
                                               static_cast<std::size_t>(length));
  return check_client_id_token(std::move(copy));
}

values::ValidationResult<values::Digest> parse_digest_argument(const std::uint8_t* data,
                                                               std::uint64_t length) {
  if ((data == nullptr && length != 0) || length != values::Digest::kTextSize) {
    return values::validation_fail("digest", "digest must be a lowercase SHA-256 digest");
  }
  return values::parse_digest(
      std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)));
}

}  // namespace quorvel::runtime_abi

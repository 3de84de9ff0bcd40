// StatementCallV1, 40 bytes, little-endian, natural alignment:
//   0  u32      struct_size    40
//   4  u32      abi_version    1
//   8  pointer  sql            SQL text of one statement, UTF-8, not NUL-terminated
//  16  u64      sql_len
//  24  pointer  bindings       encoded bindings ("TRB1"), or null
//  32  u64      bindings_len   0: no bindings (the pointer is then not read)
#include "runtime_abi/statement_call_records.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/utf8.h"
#include "platform/env.h"
#include "runtime_abi/error_record.h"
#include "runtime_abi/record_support.h"
#include "sqlite/sqlite_statement.h"

namespace quorvel::runtime_abi {
namespace {

using base::ErrorKind;

constexpr std::uint32_t kStatementCallAbiVersion = 1;

// Room reserved for a batch before any record is read: enough for ordinary batches,
// small enough that a count of billions over a short array reserves nothing large.
constexpr std::uint64_t kInitialBatchRoom = 64;

// The null rule of a text argument (length 0 never reads the pointer).
base::Result<> check_text_pointer(const std::uint8_t* data, std::uint64_t length, std::string_view name) {
  if (length != 0 && data == nullptr) return contract(std::string(name) + " data is null for a nonempty slice");
  return {};
}

// The UTF-8 rule, in place; the caller checked the pointer and the length.
base::Result<base::ByteView> utf8_text(const std::uint8_t* data, std::uint64_t length, std::string_view name) {
  if (length == 0) return base::ByteView();
  const base::ByteView bytes(data, static_cast<std::size_t>(length));
  if (!base::is_utf8(bytes)) return contract(std::string(name) + " is not UTF-8");
  return bytes;
}

std::string statement_call_name(std::uint64_t index, std::string_view what) {
  std::string name = "statement call ";
  name += std::to_string(index);
  name += ' ';
  name += what;
  return name;
}

// Checks one record and decodes it in place: the SQL text into `sql` and the
// bindings, when the record has any, into `bindings` (left as they are otherwise).
template <class Bindings>
base::Result<> decode_one(const StatementCallV1& record, std::uint64_t index, std::string& sql,
                          Bindings& bindings) {
  if (record.struct_size != kStatementCallSize) {
    return base::fail(ErrorKind::ContractViolation,
                      statement_call_name(index, "has the wrong structure size"));
  }
  if (record.abi_version != kStatementCallAbiVersion) {
    return base::fail(ErrorKind::ContractViolation,
                      statement_call_name(index, "has an unsupported ABI version"));
  }
  // The rules of sql_text_argument, with the record's name built only when a rule
  // is broken: a batch can hold many thousands of records.
  if (record.sql_len != 0) {
    if (record.sql == nullptr) {
      return base::fail(ErrorKind::ContractViolation,
                        statement_call_name(index, "SQL") + " data is null for a nonempty slice");
    }
    if (record.sql_len > sqlite::kMaxSqlBytes) return contract(std::string(sqlite::kSqlTooLarge));
    const base::ByteView text(record.sql, static_cast<std::size_t>(record.sql_len));
    if (!base::is_utf8(text)) {
      return base::fail(ErrorKind::ContractViolation,
                        statement_call_name(index, "SQL") + " is not UTF-8");
    }
    sql.assign(base::as_text(text));
  }
  if (record.bindings_len != 0) {
    if (record.bindings == nullptr) {
      return base::fail(ErrorKind::ContractViolation,
                        statement_call_name(index, "bindings") +
                            " data is null for a nonempty slice");
    }
    QV_ASSIGN_OR_RETURN(bindings,
                        values::decode_sql_bindings(base::ByteView(
                            record.bindings, static_cast<std::size_t>(record.bindings_len))));
  }
  return {};
}

std::unexpected<base::RuntimeError> sequence_too_large() {
  return base::fail(ErrorKind::ContractViolation, "statement-call sequence is too large");
}

// Runs `grow` (a reservation or an append of the batch), telling whether the list
// could take it.
template <class Grow>
bool make_room(Grow&& grow) {
  try {
    grow();
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// The batch rules of decode_statement_calls, decoding each record straight into
// its element (`Item` has `sql` and `bindings`): no record is built twice.
template <class Item>
base::Result<std::vector<Item>> decode_batch(const StatementCallV1* calls, std::uint64_t count) {
  if (count == 0) return std::vector<Item>();
  if (calls == nullptr) {
    return base::fail(ErrorKind::ContractViolation,
                      "statement-call data is null for a nonempty sequence");
  }
  if (count > kMaxStatementCallCount) {
    return base::fail(ErrorKind::ContractViolation,
                      "statement-call sequence exceeds the platform range");
  }
  // The count says how many records the caller claims, not how many there are:
  // room grows with the records decoded instead of being reserved for the count.
  // A count no vector can hold is refused before anything is read. Only the list
  // itself is "too large": a failed allocation while copying a record's SQL or
  // decoding its bindings is this call running out of memory.
  std::vector<Item> batch;
  if (count > batch.max_size()) return sequence_too_large();
  if (!make_room([&] { batch.reserve(static_cast<std::size_t>(std::min(count, kInitialBatchRoom))); })) {
    return sequence_too_large();
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!make_room([&] { batch.emplace_back(); })) return sequence_too_large();
    Item& item = batch.back();
    try {
      QV_TRY(decode_one(calls[i], i, item.sql, item.bindings));
    } catch (const std::bad_alloc&) {
      return base::fail(ErrorKind::InternalFailure, kOutOfMemoryMessage);
    }
  }
  return batch;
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
  QV_TRY(check_text_pointer(data, length, name));
  QV_ASSIGN_OR_RETURN(const base::ByteView bytes, utf8_text(data, length, name));
  return std::string(base::as_text(bytes));
}

base::Result<std::string> sql_text_argument(const std::uint8_t* data, std::uint64_t length,
                                            std::string_view name) {
  QV_TRY(check_text_pointer(data, length, name));
  if (length > sqlite::kMaxSqlBytes) return contract(std::string(sqlite::kSqlTooLarge));
  QV_ASSIGN_OR_RETURN(const base::ByteView bytes, utf8_text(data, length, name));
  return std::string(base::as_text(bytes));
}

base::Result<std::string> path_text_argument(const std::uint8_t* data, std::uint64_t length,
                                             std::string_view name) {
  QV_TRY(check_text_pointer(data, length, name));
  if (length > platform::kMaxPathBytes) return contract(std::string(name) + " is too long");
  QV_ASSIGN_OR_RETURN(const base::ByteView bytes, utf8_text(data, length, name));
  const std::string_view text = base::as_text(bytes);
  // The operating system would read the path only up to a NUL byte.
  if (text.find('\0') != std::string_view::npos) return contract(std::string(name) + " contains a NUL byte");
  return std::string(text);
}

base::Result<values::ClientId> client_id_argument(const std::uint8_t* data, std::uint64_t length,
                                                  std::string_view name, std::string_view fallback) {
  QV_TRY(check_text_pointer(data, length, name));
  // Longer than any token: the token rule refuses it without reading the bytes.
  if (length <= values::kMaxClientIdBytes) QV_TRY(utf8_text(data, length, name));
  values::ValidationResult<values::ClientId> client_id =
      length == 0 ? check_client_id_token(std::string(fallback)) : check_client_id_token(data, length);
  if (!client_id) {
    return base::fail(base::contract_violation_with_context(client_id.error().field, client_id.error().message));
  }
  return std::move(*client_id);
}

base::Result<std::vector<StatementCall>> decode_statement_calls(const StatementCallV1* calls,
                                                                std::uint64_t count) {
  return decode_batch<StatementCall>(calls, count);
}

base::Result<std::vector<sqlite::ManagedStatement>> decode_managed_statements(const StatementCallV1* calls,
                                                                              std::uint64_t count) {
  return decode_batch<sqlite::ManagedStatement>(calls, count);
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

// The statement-call records of a transaction batch and the small argument checks
// that the Runtime ABI records share: text arguments (pointer and byte length),
// client IDs and digests given as text.
//
// Lengths and counts are the caller's word: each is checked against its limit
// before a byte is read, copied or reserved for it, so an absurd length fails with
// the limit's error instead of a copy or an allocation of that size.
//
// decode_statement_calls reads the caller's StatementCallV1 array in place and
// returns owned copies (SQL text and decoded bindings) in the caller's order, or the
// first rule broken as a runtime error; nothing of a failed batch survives.
// decode_managed_statements does the same straight into a managed transaction's
// statements.
//
// Pure functions: no shared state, no locks; any thread may call them. The caller's
// memory is only read, and only during the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "quorvel/runtime_abi.h"
#include "sqlite/transaction_statements.h"
#include "values/domain.h"
#include "values/sql_codec.h"

namespace quorvel::runtime_abi {

inline constexpr std::uint32_t kStatementCallSize = 40;
// The largest count whose byte size (count * 40) fits a signed 64-bit value.
inline constexpr std::uint64_t kMaxStatementCallCount = 230'584'300'921'369'395ULL;

// Writes {40, 1} and zeroes the rest (no SQL, no bindings). Null is ignored.
void init_statement_call(StatementCallV1* record);

// A text argument: length 0 is the empty text whatever the pointer; a null pointer
// with a nonzero length fails with "<name> data is null for a nonempty slice", bytes
// that are not UTF-8 with "<name> is not UTF-8" (both contract_violation).
// Otherwise the bytes are copied.
base::Result<std::string> copy_text_argument(const std::uint8_t* data, std::uint64_t length,
                                             std::string_view name);

// SQL text: the text rules, with a length above sqlite::kMaxSqlBytes refused as
// "SQL statement is too large" (contract_violation) after the null rule and before
// any byte is read.
base::Result<std::string> sql_text_argument(const std::uint8_t* data, std::uint64_t length,
                                            std::string_view name);

// A file-system path: the text rules, with a length above platform::kMaxPathBytes
// refused as "<name> is too long" (contract_violation) after the null rule and
// before any byte is read: the platform cannot open such a path. A NUL byte inside
// it is refused as "<name> contains a NUL byte" (contract_violation).
base::Result<std::string> path_text_argument(const std::uint8_t* data, std::uint64_t length,
                                             std::string_view name);

// A client ID: the text rules under `name`, then the portable-token rule
// (check_client_id_token) as contract_violation "client_id: client_id is not a
// portable non-empty token". An empty text is `fallback` when one is given. A
// length beyond the longest token fails the token rule before any byte is read.
base::Result<values::ClientId> client_id_argument(const std::uint8_t* data, std::uint64_t length,
                                                  std::string_view name, std::string_view fallback = {});

// One decoded statement: the SQL text and its bindings (none when the record's
// bindings length was 0).
struct StatementCall {
  std::string sql;
  std::optional<values::SqlBindings> bindings;
  bool operator==(const StatementCall&) const = default;
};

// Count 0 gives the empty batch without reading the pointer. Otherwise, in order:
// "statement-call data is null for a nonempty sequence", "statement-call sequence
// exceeds the platform range", then per record i: "statement call <i> has the
// wrong structure size", "statement call <i> has an unsupported ABI version", the
// SQL text rules under "statement call <i> SQL" (sql_text_argument), the null rule
// under "statement call <i> bindings", and the bindings decoder's own error
// unchanged. Empty SQL is accepted. Room for the batch grows with the records
// decoded, never ahead of them by the count; a count no vector can hold, or a list
// that cannot be reserved or grown, is "statement-call sequence is too large". A
// failed allocation while copying a record's SQL or decoding its bindings is the
// Runtime ABI's out-of-memory error (internal_failure, kOutOfMemoryMessage).
base::Result<std::vector<StatementCall>> decode_statement_calls(const StatementCallV1* calls,
                                                                std::uint64_t count);

// decode_statement_calls with the same rules and errors, each record decoded
// straight into the statement a managed transaction runs (no bindings: the empty
// positional bindings), so a large batch is neither built twice nor moved over.
base::Result<std::vector<sqlite::ManagedStatement>> decode_managed_statements(const StatementCallV1* calls,
                                                                              std::uint64_t count);

// The portable-token rule for client IDs (1 to 128 bytes, first [0-9A-Za-z], then
// also "-", ".", ":", "_"), else {"client_id", "client_id is not a portable
// non-empty token"}. The first form takes a text already copied; the second copies
// the caller's bytes first (a null pointer with a nonzero length is not a token).
values::ValidationResult<values::ClientId> check_client_id_token(std::string text);
values::ValidationResult<values::ClientId> check_client_id_token(const std::uint8_t* data,
                                                                 std::uint64_t length);

// A digest given as text: exactly 64 bytes of [0-9a-f], else {"digest", "digest
// must be a lowercase SHA-256 digest"}. Copies the caller's bytes first (a null
// pointer with a nonzero length is not a digest).
values::ValidationResult<values::Digest> parse_digest_argument(const std::uint8_t* data,
                                                               std::uint64_t length);

}  // namespace quorvel::runtime_abi

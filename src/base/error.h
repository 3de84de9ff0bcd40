// RuntimeError is the one value every runtime operation fails with: an error kind,
// a short lower-case message and an optional detail. Nothing throws between layers;
// operations return Result<T> (result.h) carrying this error instead.
//
// The error kinds and their Runtime ABI codes are a fixed table: the code is looked
// up, never computed, and "replay_mismatch" shares code 18 with "contract_violation".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::base {

// X(constant, text name, Runtime ABI code), in declaration order.
#define QV_ERROR_KINDS(X)                                        \
  X(InternalFailure, "internal_failure", 1)                      \
  X(Missing, "missing", 2)                                       \
  X(StorageFull, "storage_full", 3)                              \
  X(StorageUnavailable, "storage_unavailable", 4)                \
  X(Integrity, "integrity_error", 5)                             \
  X(Conflict, "conflict", 6)                                     \
  X(Unavailable, "unavailable", 7)                               \
  X(FormatVersionUnsupported, "format_version_unsupported", 8)   \
  X(KeyRequired, "key_required", 9)                              \
  X(WrongKeyOrCorrupt, "wrong_key_or_corrupt", 10)               \
  X(RemoteReadRequired, "remote_read_required", 11)              \
  X(ReadOnlyRevision, "read_only_revision", 12)                  \
  X(HistoryRetired, "history_retired", 13)                       \
  X(SyncDeferred, "sync_deferred", 14)                           \
  X(WriteCapacityExceeded, "write_capacity_exceeded", 15)        \
  X(BudgetRefused, "budget_refused", 16)                         \
  X(IdentityRefused, "identity_refused", 17)                     \
  X(ContractViolation, "contract_violation", 18)                 \
  X(IdentityCollision, "identity_collision", 19)                 \
  X(Sqlite, "sqlite_error", 20)                                  \
  X(ReplayMismatch, "replay_mismatch", 18)                       \
  X(ExecutionEngine, "execution_engine_error", 21)               \
  X(StorageUnsupported, "storage_unsupported", 23)               \
  X(BucketNotFound, "bucket_not_found", 24)                      \
  X(InvalidArgument, "invalid_argument", 25)

enum class ErrorKind : std::uint8_t {
#define QV_ERROR_KIND_ENUM(constant, text, code) constant,
  QV_ERROR_KINDS(QV_ERROR_KIND_ENUM)
#undef QV_ERROR_KIND_ENUM
};

// The snake_case name that messages and the application layer use.
std::string_view error_kind_name(ErrorKind kind);
// The Runtime ABI code of a kind (1 to 25; never 0).
std::uint32_t error_kind_code(ErrorKind kind);

// Detail variants. Only `SqliteDetail` reaches the C boundary.
struct NoDetail {
  bool operator==(const NoDetail&) const = default;
};
struct RemoteReadDetail {
  std::uint32_t index = 0;
  std::string digest;
  bool operator==(const RemoteReadDetail&) const = default;
};
struct IdentityMismatchDetail {
  std::string field, expected, actual;
  bool operator==(const IdentityMismatchDetail&) const = default;
};
struct IdentifierDetail {
  std::string identifier;
  bool operator==(const IdentifierDetail&) const = default;
};
struct SqliteDetail {
  std::int32_t primary_code = 0;
  std::int32_t extended_code = 0;
  bool operator==(const SqliteDetail&) const = default;
};
using ErrorDetail =
    std::variant<NoDetail, RemoteReadDetail, IdentityMismatchDetail, IdentifierDetail, SqliteDetail>;

struct RuntimeError {
  ErrorKind kind = ErrorKind::InternalFailure;
  std::string message;
  ErrorDetail detail;

  // SQLite primary and extended codes when the detail is SqliteDetail, else 0.
  std::int32_t sqlite_primary() const;
  std::int32_t sqlite_extended() const;

  bool operator==(const RuntimeError&) const = default;
};

RuntimeError make_error(ErrorKind kind, std::string message, ErrorDetail detail = NoDetail{});
RuntimeError sqlite_error(std::string message, std::int32_t primary, std::int32_t extended);
// contract_violation "<context>: <detail>", used to name the argument that failed a check.
RuntimeError contract_violation_with_context(std::string_view context, std::string_view detail);

// The runtime's failed allocation as an error value, for a layer that catches its
// std::bad_alloc where nothing it owns was changed yet: internal_failure with
// kOutOfMemoryMessage, the same text the Runtime ABI reports for a std::bad_alloc
// caught at its boundary, so the host sees one out-of-memory failure either way.
inline constexpr std::string_view kOutOfMemoryMessage = "out of memory in the quorvel Runtime ABI";
RuntimeError out_of_memory_error();

// "kind: message", for test output and diagnostics only.
std::string to_string(const RuntimeError& error);

}  // namespace quorvel::base

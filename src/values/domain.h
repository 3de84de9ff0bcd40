// The small validated values every layer passes around: content digests, the
// transaction, client and group identifiers, local storage names, bucket keys and
// their listing prefixes, and the engine profile, rebase and execution enumerations.
//
// The parse_* validators are the only way to make these values; each reports the
// first rule broken as a ValidationError with fixed texts. Everything here is pure
// (no I/O, no global state); values are immutable once built and any thread may
// create, copy or read them. A Digest shares one immutable allocation between its
// copies (reference counted, safe to copy across threads).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/result.h"
#include "values/wire_error.h"

namespace quorvel::values {

// The error of every domain validator. Both texts are static (string literals):
// `field` names the offending field as wire records spell it, `message` is a fixed
// sentence.
struct ValidationError {
  std::string_view field;
  std::string_view message;
  bool operator==(const ValidationError&) const = default;
};

template <class T>
using ValidationResult = std::expected<T, ValidationError>;

inline std::unexpected<ValidationError> validation_fail(std::string_view field,
                                                        std::string_view message) {
  return std::unexpected<ValidationError>(ValidationError{field, message});
}

// A validation error as a runtime error of the caller's kind, message carried over.
base::RuntimeError validation_error_to_runtime(const ValidationError& error,
                                               base::ErrorKind kind);
// A validation error as the wire error InvalidRecord carrying its message.
WireError validation_error_to_wire(const ValidationError& error);

template <class T>
base::Result<T> validation_to_runtime(ValidationResult<T>&& result, base::ErrorKind kind) {
  if (!result) return base::fail(validation_error_to_runtime(result.error(), kind));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
template <class T>
WireResult<T> validation_to_wire(ValidationResult<T>&& result) {
  if (!result) return wire_fail(validation_error_to_wire(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// ---------------------------------------------------------------------------
// Digest

using DigestRaw = std::array<std::uint8_t, 32>;

// A SHA-256 content address: exactly 64 characters of [0-9a-f]. Copies share one
// immutable allocation. Equality compares the texts; ordering is by bytes (for
// lowercase hexadecimal this is also the order of the raw digests).
class Digest {
 public:
  static constexpr std::size_t kTextSize = 64;

  std::string_view text() const { return {text_->data(), kTextSize}; }
  std::string str() const { return std::string(text()); }

  bool operator==(const Digest& other) const {
    return text_ == other.text_ || *text_ == *other.text_;
  }
  std::strong_ordering operator<=>(const Digest& other) const {
    return text() <=> other.text();
  }

 private:
  using Text = std::array<char, kTextSize>;
  explicit Digest(std::shared_ptr<const Text> text) : text_(std::move(text)) {}
  friend Digest digest_from_raw(const DigestRaw& raw);
  friend ValidationResult<Digest> parse_digest_str(std::string_view text);

  std::shared_ptr<const Text> text_;
};

// SHA-256 over the bytes, as 64 lowercase hexadecimal characters.
Digest digest_of_bytes(base::ByteView bytes);
// The digest whose text is the lowercase hexadecimal form of the 32 bytes.
Digest digest_from_raw(const DigestRaw& raw);
// The 32 bytes back. Always succeeds for a Digest (the type guarantees its text).
DigestRaw digest_to_raw(const Digest& digest);

// Exactly 64 bytes of [0-9a-f], else {"digest", "digest must be a lowercase SHA-256
// digest"}. Uppercase hexadecimal is refused.
ValidationResult<Digest> parse_digest(std::string text);
ValidationResult<Digest> parse_digest_str(std::string_view text);
ValidationResult<Digest> parse_digest_bytes(base::ByteView bytes);

// ---------------------------------------------------------------------------
// Validated texts

namespace detail {
struct ValidatedTextFactory;
}

// An owned text that passed the validator of its Tag. Only the validators of this
// file construct one.
template <class Tag>
class ValidatedText {
 public:
  std::string_view text() const { return text_; }
  const std::string& str() const { return text_; }
  std::size_t size() const { return text_.size(); }
  std::string release() && { return std::move(text_); }

  bool operator==(const ValidatedText&) const = default;
  std::strong_ordering operator<=>(const ValidatedText&) const = default;

 private:
  explicit ValidatedText(std::string text) : text_(std::move(text)) {}
  friend struct detail::ValidatedTextFactory;

  std::string text_;
};

using TransactionId = ValidatedText<struct TransactionIdTag>;  // portable token, 1..96
using ClientId = ValidatedText<struct ClientIdTag>;            // portable token, 1..128
using GroupId = ValidatedText<struct GroupIdTag>;              // portable token, 1..128
using LocalName = ValidatedText<struct LocalNameTag>;          // portable path, 1..1024
using BucketKey = ValidatedText<struct BucketKeyTag>;  // portable path, 1..160, [0-9A-Za-z] first
// Listing prefixes: empty, or a valid name optionally followed by one "/" (kept).
using LocalNamePrefix = ValidatedText<struct LocalNamePrefixTag>;
using BucketKeyPrefix = ValidatedText<struct BucketKeyPrefixTag>;

inline constexpr std::size_t kMaxTransactionIdBytes = 96;
inline constexpr std::size_t kMaxClientIdBytes = 128;
inline constexpr std::size_t kMaxGroupIdBytes = 128;
inline constexpr std::size_t kMaxLocalNameBytes = 1024;
inline constexpr std::size_t kMaxBucketKeyBytes = 160;

// The portable-token rule: 1..max bytes, first [0-9A-Za-z], the rest [0-9A-Za-z] or
// one of "-", ".", ":", "_". Returns `error` (the caller's) on failure.
ValidationResult<void> check_portable_token(std::string_view bytes, std::size_t max,
                                            ValidationError error);
ValidationResult<void> check_portable_token(base::ByteView bytes, std::size_t max,
                                            ValidationError error);

// The portable-path rule (1..max ASCII bytes, "/"-separated non-empty segments of
// [0-9A-Za-z-._], none "." or ".."). A length fault gives {field, length_message},
// every other fault {field, path_message}. The texts must be static.
ValidationResult<void> check_portable_relative_name(std::string_view bytes, std::size_t max,
                                                    std::string_view field,
                                                    std::string_view length_message,
                                                    std::string_view path_message);
ValidationResult<void> check_portable_relative_name(base::ByteView bytes, std::size_t max,
                                                    std::string_view field,
                                                    std::string_view length_message,
                                                    std::string_view path_message);

ValidationResult<TransactionId> parse_transaction_id(std::string text);
ValidationResult<TransactionId> parse_transaction_id_bytes(base::ByteView bytes);
ValidationResult<ClientId> parse_client_id(std::string text);
ValidationResult<ClientId> parse_client_id_bytes(base::ByteView bytes);
ValidationResult<GroupId> parse_group_id(std::string text);
ValidationResult<GroupId> parse_group_id_bytes(base::ByteView bytes);
ValidationResult<LocalName> parse_local_name(std::string text);
ValidationResult<LocalName> parse_local_name_bytes(base::ByteView bytes);
ValidationResult<BucketKey> parse_bucket_key(std::string text);
ValidationResult<LocalNamePrefix> parse_local_name_prefix(base::ByteView bytes);
ValidationResult<LocalNamePrefix> parse_local_name_prefix(std::string_view text);
ValidationResult<BucketKeyPrefix> parse_bucket_key_prefix(base::ByteView bytes);
ValidationResult<BucketKeyPrefix> parse_bucket_key_prefix(std::string_view text);

// ---------------------------------------------------------------------------
// Enumerations

enum class EngineProfile : std::uint8_t { RollbackV1 = 0, WalExclusiveV1 = 1 };
// "rollback-v1" or "wal-exclusive-v1".
std::string_view engine_profile_text(EngineProfile profile);
// Exact, case-sensitive; else {"engine_profile", "engine_profile must be rollback-v1
// or wal-exclusive-v1"}.
ValidationResult<EngineProfile> parse_engine_profile(std::string_view text);

enum class RebaseKind : std::uint8_t { Conflict = 0, Resync = 1 };
std::string_view rebase_kind_text(RebaseKind kind);  // "conflict" or "resync"
// Else InvalidRecord "rebase kind is invalid".
WireResult<RebaseKind> parse_rebase_kind(std::string_view text);

enum class RebasePhase : std::uint8_t { Staged = 0, Replaying = 1 };
std::string_view rebase_phase_text(RebasePhase phase);  // "staged" or "replaying"
// Else InvalidRecord "rebase phase is invalid".
WireResult<RebasePhase> parse_rebase_phase(std::string_view text);

// How far the execution of one statement got.
enum class ExecutionPhase : std::uint8_t { Prepare = 0, Bind = 1, Step = 2 };
std::string_view execution_phase_text(ExecutionPhase phase);  // "prepare", "bind", "step"
// Exact match of one of the three texts; nothing otherwise.
std::optional<ExecutionPhase> execution_phase_from_text(std::string_view text);

// What was seen when a statement ran.
struct ExecutionObservation {
  ExecutionPhase phase = ExecutionPhase::Prepare;
  std::int32_t primary = 0;   // SQLite primary result code of the outcome (0 = OK)
  std::int32_t extended = 0;  // SQLite extended result code of the same outcome
  bool step_entered = false;  // stepping of the statement began
  std::optional<bool> readonly;  // sqlite3_stmt_readonly; unknown without a statement
  bool in_transaction = false;   // the connection was not in autocommit mode
  bool operator==(const ExecutionObservation&) const = default;
};

}  // namespace quorvel::values

template <>
struct std::hash<quorvel::values::Digest> {
  std::size_t operator()(const quorvel::values::Digest& digest) const noexcept {
    return std::hash<std::string_view>{}(digest.text());
  }
};

template <class Tag>
struct std::hash<quorvel::values::ValidatedText<Tag>> {
  std::size_t operator()(const quorvel::values::ValidatedText<Tag>& value) const noexcept {
    return std::hash<std::string_view>{}(value.text());
  }
};

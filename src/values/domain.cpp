/*
 * Turns text or bytes into validated value types, and enumerations to and from their fixed
 * spellings. The text parsers first run a check that only reads the input, and build the value
 * through ValidatedTextFactory once it passes; a failed check returns its error and builds
 * nothing. Overloads taking bytes view them as text and apply the same rules. Digests take their
 * own route, filling a shared buffer of lowercase hexadecimal that the raw and text conversions
 * both work on. Most parsers report a ValidationError, while the rebase ones report a WireError.
 */
#include "values/domain.h"

#include <cstdlib>

#include "values/crypto.h"

namespace quorvel::values {

namespace detail {
// The one place that constructs validated texts; used only after a validator passed.
struct ValidatedTextFactory {
  template <class T>
  static T make(std::string text) {
    // Nothing is checked here, so the caller must have run the check that belongs to this same T:
    // a text that passed as a client id may still be refused as a local name.
    return T(std::move(text));
  }
};
}  // namespace detail

namespace {

using detail::ValidatedTextFactory;

constexpr std::string_view kDigestField = "digest";
constexpr std::string_view kDigestMessage = "digest must be a lowercase SHA-256 digest";

// One error covers an empty, an overlong and a badly spelled token, so the caller can't tell from
// it which rule failed.
constexpr ValidationError kTransactionIdError{
    "transaction_id", "transaction_id is not a portable non-empty token"};
constexpr ValidationError kClientIdError{"client_id",
                                         "client_id is not a portable non-empty token"};
constexpr ValidationError kGroupIdError{"group_id", "local group_id is not a portable token"};

constexpr std::string_view kLocalNameField = "local_name";
// The 1024 is spelled out in the text, while the check compares against kMaxLocalNameBytes; a
// change to the limit has to change both.
constexpr std::string_view kLocalNameLengthMessage =
    "local name must contain between 1 and 1024 ASCII bytes";
constexpr std::string_view kLocalNamePathMessage = "local name must be a relative portable path";

constexpr std::string_view kBucketKeyField = "bucket_key";
constexpr std::string_view kBucketKeyMessage = "bucket key is not a portable relative name";

// Indexed by a value from 0 to 15. The letters must stay lowercase, because the digest parser
// refuses uppercase.
constexpr char kHexDigits[] = "0123456789abcdef";

// Explicit ASCII ranges keep the answer independent of the locale, and bytes of 0x80 and above
// fail all three.
bool is_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_lower_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Valid only for characters that is_lower_hex accepts: '7' gives 7 and 'c' gives 99 - 97 + 10 =
// 12, but 'A' would give -22.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

std::string_view view_of(base::ByteView bytes) { return base::as_text(bytes); }

ValidationResult<void> check_local_name(std::string_view text) {
  return check_portable_relative_name(text, kMaxLocalNameBytes, kLocalNameField,
                                      kLocalNameLengthMessage, kLocalNamePathMessage);
}

ValidationResult<void> check_bucket_key(std::string_view text) {
  // Stricter than a local name, but for the first byte only: "_a/b" is refused here while "a/_b"
  // passes. The emptiness test protects front(); an empty key is then refused by the call below.
  if (!text.empty() && !is_alnum(static_cast<unsigned char>(text.front()))) {
    return validation_fail(kBucketKeyField, kBucketKeyMessage);
  }
  return check_portable_relative_name(text, kMaxBucketKeyBytes, kBucketKeyField,
                                      kBucketKeyMessage, kBucketKeyMessage);
}

// A prefix is empty, or a valid name optionally followed by one "/" that is kept.
template <class Check>
ValidationResult<void> check_prefix(std::string_view text, Check check) {
  if (text.empty()) return {};
  std::string_view name = text;
  // Just one slash is dropped. "a/b/" is checked as "a/b", "a//" is checked as "a/" and refused,
  // and "/" becomes empty and is refused. The length limit applies to the name without its slash,
  // so an accepted prefix can be one byte longer than the limit.
  if (name.back() == '/') name.remove_suffix(1);
  return check(name);
}

}  // namespace

// Carries over only the message; the field name in the error is dropped.
base::RuntimeError validation_error_to_runtime(const ValidationError& error,
                                               base::ErrorKind kind) {
  return base::make_error(kind, std::string(error.message));
}

WireError validation_error_to_wire(const ValidationError& error) {
  return WireError::invalid_record(std::string(error.message));
}

// ---------------------------------------------------------------------------
// Digest

Digest digest_of_bytes(base::ByteView bytes) { return digest_from_raw(sha256(bytes)); }

Digest digest_from_raw(const DigestRaw& raw) {
  auto text = std::make_shared<Digest::Text>();
  // Byte i fills characters 2i and 2i + 1, high half first: 0xa7 becomes 'a' then '7'. The buffer
  // is complete before the Digest takes it.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    (*text)[2 * i] = kHexDigits[raw[i] >> 4];
    (*text)[2 * i + 1] = kHexDigits[raw[i] & 0x0f];
  }
  return Digest(std::move(text));
}

DigestRaw digest_to_raw(const Digest& digest) {
  const std::string_view text = digest.text();
  DigestRaw raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char high = text[2 * i];
    const char low = text[2 * i + 1];
    // The constructors admit only lowercase hexadecimal; anything else means memory
    // was corrupted, which no caller can handle.
    if (!is_lower_hex(static_cast<unsigned char>(high)) ||
        !is_lower_hex(static_cast<unsigned char>(low))) {
      std::abort();
    }
    // Reverses digest_from_raw: 'a' and '7' give (10 << 4) | 7 = 0xa7. The test above must come
    // first, since hex_value does not check its argument.
    raw[i] = static_cast<std::uint8_t>((hex_value(high) << 4) | hex_value(low));
  }
  return raw;
}

ValidationResult<Digest> parse_digest_str(std::string_view text) {
  // The exact length is settled before anything is allocated, and it keeps the indexing in the
  // loop below in range.
  if (text.size() != Digest::kTextSize) return validation_fail(kDigestField, kDigestMessage);
  auto stored = std::make_shared<Digest::Text>();
  for (std::size_t i = 0; i < Digest::kTextSize; ++i) {
    // Uppercase is refused rather than folded, so one digest has a single accepted spelling. On
    // failure the partly filled buffer is released with its pointer.
    if (!is_lower_hex(static_cast<unsigned char>(text[i]))) {
      return validation_fail(kDigestField, kDigestMessage);
    }
    (*stored)[i] = text[i];
  }
  return Digest(std::move(stored));
}

ValidationResult<Digest> parse_digest(std::string text) { return parse_digest_str(text); }

ValidationResult<Digest> parse_digest_bytes(base::ByteView bytes) {
  return parse_digest_str(view_of(bytes));
}

// ---------------------------------------------------------------------------
// Tokens and paths

ValidationResult<void> check_portable_token(std::string_view bytes, std::size_t max,
                                            ValidationError error) {
  // Must precede front(), which needs a non-empty text.
  if (bytes.empty() || bytes.size() > max) return std::unexpected(error);
  if (!is_alnum(static_cast<unsigned char>(bytes.front()))) return std::unexpected(error);
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // A colon is allowed in tokens but not in path names, and "/" the other way round: "run-1:a"
    // passes here, "run/1" does not.
    if (!is_alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') {
      return std::unexpected(error);
    }
  }
  return {};
}

ValidationResult<void> check_portable_token(base::ByteView bytes, std::size_t max,
                                            ValidationError error) {
  return check_portable_token(view_of(bytes), max, error);
}

ValidationResult<void> check_portable_relative_name(std::string_view bytes, std::size_t max,
                                                    std::string_view field,
                                                    std::string_view length_message,
                                                    std::string_view path_message) {
  // Only these two cases use the length message; the spelling failures below use the path message.
  // front() and back() on the next line rely on the text being non-empty.
  if (bytes.empty() || bytes.size() > max) return validation_fail(field, length_message);
  if (bytes.front() == '/' || bytes.back() == '/') return validation_fail(field, path_message);
  // One pass: every byte is ASCII, no "\", and each "/"-separated segment is a
  // non-empty run of [0-9A-Za-z-._] other than "." and "..".
  std::size_t segment_start = 0;
  // Runs one step past the last byte so that the final segment is checked like the others: "a/.."
  // tests "a" at i = 1 and ".." at i = 4. The end test has to stay first, as bytes[i] is out of
  // range there.
  for (std::size_t i = 0; i <= bytes.size(); ++i) {
    if (i == bytes.size() || bytes[i] == '/') {
      const std::string_view segment = bytes.substr(segment_start, i - segment_start);
      // Only the exact segments "." and ".." are refused; ".a" and "..." pass. An empty segment
      // means a doubled slash, as in "a//b".
      if (segment.empty() || segment == "." || segment == "..") {
        return validation_fail(field, path_message);
      }
      segment_start = i + 1;
      continue;
    }
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (!is_alnum(c) && c != '-' && c != '.' && c != '_') {
      return validation_fail(field, path_message);
    }
  }
  return {};
}

ValidationResult<void> check_portable_relative_name(base::ByteView bytes, std::size_t max,
                                                    std::string_view field,
                                                    std::string_view length_message,
                                                    std::string_view path_message) {
  return check_portable_relative_name(view_of(bytes), max, field, length_message,
                                      path_message);
}

ValidationResult<TransactionId> parse_transaction_id(std::string text) {
  // The check reads the text in place, so it must finish before the move below empties it.
  if (auto ok = check_portable_token(text, kMaxTransactionIdBytes, kTransactionIdError); !ok) {
    return std::unexpected(ok.error());
  }
  return ValidatedTextFactory::make<TransactionId>(std::move(text));
}

ValidationResult<TransactionId> parse_transaction_id_bytes(base::ByteView bytes) {
  if (auto ok = check_portable_token(bytes, kMaxTransactionIdBytes, kTransactionIdError); !ok) {
    return std::unexpected(ok.error());
  }
  // The view does not own its bytes, so they are copied, and only after the check, which spares
  // refused input the copy.
  return ValidatedTextFactory::make<TransactionId>(std::string(view_of(bytes)));
}

ValidationResult<ClientId> parse_client_id(std::string text) {
  if (auto ok = check_portable_token(text, kMaxClientIdBytes, kClientIdError); !ok) {
    return std::unexpected(ok.error());
  }
  return ValidatedTextFactory::make<ClientId>(std::move(text));
}

ValidationResult<ClientId> parse_client_id_bytes(base::ByteView bytes) {
  if (auto ok = check_portable_token(bytes, kMaxClientIdBytes, kClientIdError); !ok) {
    return std::unexpected(ok.error());
  }
  return ValidatedTextFactory::make<ClientId>(std::string(view_of(bytes)));
}

ValidationResult<GroupId> parse_group_id(std::string text) {
  if (auto ok = check_portable_token(text, kMaxGroupIdBytes, kGroupIdError); !ok) {
    return std::unexpected(ok.error());
  }
  return ValidatedTextFactory::make<GroupId>(std::move(text));
}

ValidationResult<GroupId> parse_group_id_bytes(base::ByteView bytes) {
  if (auto ok = check_portable_token(bytes, kMaxGroupIdBytes, kGroupIdError); !ok) {
    return std::unexpected(ok.error());
  }
  return ValidatedTextFactory::make<GroupId>(std::string(view_of(bytes)));
}

ValidationResult<LocalName> parse_local_name(std::string text) {
  if (auto ok = check_local_name(text); !ok) return std::unexpected(ok.error());
  return ValidatedTextFactory::make<LocalName>(std::move(text));
}

ValidationResult<LocalName> parse_local_name_bytes(base::ByteView bytes) {
  if (auto ok = check_local_name(view_of(bytes)); !ok) return std::unexpected(ok.error());
  return ValidatedTextFactory::make<LocalName>(std::string(view_of(bytes)));
}

ValidationResult<BucketKey> parse_bucket_key(std::string text) {
  if (auto ok = check_bucket_key(text); !ok) return std::unexpected(ok.error());
  return ValidatedTextFactory::make<BucketKey>(std::move(text));
}

ValidationResult<LocalNamePrefix> parse_local_name_prefix(std::string_view text) {
  if (auto ok = check_prefix(text, check_local_name); !ok) return std::unexpected(ok.error());
  // Stores the text as given, including a final slash that the check left out, so "a" and "a/"
  // give prefixes with different text.
  return ValidatedTextFactory::make<LocalNamePrefix>(std::string(text));
}

ValidationResult<LocalNamePrefix> parse_local_name_prefix(base::ByteView bytes) {
  return parse_local_name_prefix(view_of(bytes));
}

ValidationResult<BucketKeyPrefix> parse_bucket_key_prefix(std::string_view text) {
  // The bucket key rule on the first byte holds for prefixes too: "_a/" is refused here but
  // accepted as a local name prefix.
  if (auto ok = check_prefix(text, check_bucket_key); !ok) return std::unexpected(ok.error());
  return ValidatedTextFactory::make<BucketKeyPrefix>(std::string(text));
}

ValidationResult<BucketKeyPrefix> parse_bucket_key_prefix(base::ByteView bytes) {
  return parse_bucket_key_prefix(view_of(bytes));
}

// ---------------------------------------------------------------------------
// Enumerations

std::string_view engine_profile_text(EngineProfile profile) {
  // Every value other than RollbackV1 gets the second text, so a new enumerator needs its own
  // branch here and in the parser below.
  return profile == EngineProfile::RollbackV1 ? "rollback-v1" : "wal-exclusive-v1";
}

ValidationResult<EngineProfile> parse_engine_profile(std::string_view text) {
  // Spellings match exactly, including case, and must stay equal to those engine_profile_text
  // writes for a value to survive the round trip.
  if (text == "rollback-v1") return EngineProfile::RollbackV1;
  if (text == "wal-exclusive-v1") return EngineProfile::WalExclusiveV1;
  return validation_fail("engine_profile", "engine_profile must be rollback-v1 or wal-exclusive-v1");
}

std::string_view rebase_kind_text(RebaseKind kind) {
  // As with the engine profile, whatever is not Conflict is written as "resync".
  return kind == RebaseKind::Conflict ? "conflict" : "resync";
}

WireResult<RebaseKind> parse_rebase_kind(std::string_view text) {
  if (text == "conflict") return RebaseKind::Conflict;
  if (text == "resync") return RebaseKind::Resync;
  return wire_fail(WireError::invalid_record("rebase kind is invalid"));
}

std::string_view rebase_phase_text(RebasePhase phase) {
  return phase == RebasePhase::Staged ? "staged" : "replaying";
}

WireResult<RebasePhase> parse_rebase_phase(std::string_view text) {
  if (text == "staged") return RebasePhase::Staged;
  if (text == "replaying") return RebasePhase::Replaying;
  return wire_fail(WireError::invalid_record("rebase phase is invalid"));
}

std::string_view execution_phase_text(ExecutionPhase phase) {
  // With no default label, a compiler can warn when a new enumerator is left out.
  switch (phase) {
    case ExecutionPhase::Prepare:
      return "prepare";
    case ExecutionPhase::Bind:
      return "bind";
    case ExecutionPhase::Step:
      return "step";
  }
  // Reached only by a value outside the listed enumerators, which is written as "step".
  return "step";
}

std::optional<ExecutionPhase> execution_phase_from_text(std::string_view text) {
  if (text == "prepare") return ExecutionPhase::Prepare;
  if (text == "bind") return ExecutionPhase::Bind;
  if (text == "step") return ExecutionPhase::Step;
  // Unknown text carries no error of its own; the caller decides what it means.
  return std::nullopt;
}

}  // namespace quorvel::values

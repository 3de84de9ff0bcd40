// Entry names and group identifiers of the local branch.
//
// Sequenced record name:  <prefix><SEQ>-<TXHEX>.json
//   SEQ    exactly 20 ASCII digits, the u64 sequence with leading zeros
//   TXHEX  the transaction ID's bytes, two lowercase hexadecimal digits each
// Piece name:             branch/pieces/<64 lowercase hexadecimal digits>
// Tombstone name:         branch/quarantine-tombstone/<TXHEX>.json
#include "branch/branch_names.h"

#include <string>
#include <utility>

#include "branch/branch_record_support.h"
#include "values/field_readers.h"

namespace quorvel::branch {
namespace {

using values::WireError;
using values::WireResult;

std::string with_name(std::string_view head, std::string_view name) {
  std::string message(head);
  message += name;
  return message;
}

// The largest u64, 18446744073709551615, has exactly 20 digits, so the subtraction cannot wrap. 42
// becomes eighteen zeros followed by "42"; the padding makes byte order of names match numeric
// order.
std::string sequence_text(std::uint64_t sequence) {
  std::string digits = std::to_string(sequence);
  return std::string(kSequenceDigits - digits.size(), '0') + digits;
}

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Only meaningful for a character that is_lower_hex_digit accepted. Digits sort before letters in
// ASCII, so one comparison tells them apart: '7' gives 7 and 'b' gives 1 + 10 = 11.
std::uint8_t hex_value(char c) {
  return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10);
}

// Every name builder below ends here. The parser's own error is dropped for one fixed internal
// failure, because a refusal means the branch composed a bad name, not that a caller passed bad
// input.
base::Result<values::LocalName> owned_name(std::string text) {
  auto name = values::parse_local_name(std::move(text));
  if (!name) return base::fail(base::ErrorKind::InternalFailure, std::string(kOwnedNameAssertion));
  return std::move(*name);
}

base::Result<values::GroupId> group_id(std::string text) {
  auto id = values::parse_group_id(std::move(text));
  if (!id) return base::fail(base::ErrorKind::InternalFailure, std::string(kGroupIdNotPortable));
  return std::move(*id);
}

// The text decoded from TXHEX, checked as a transaction ID; `encoding_message` is
// the caller's message for a text that is not one.
WireResult<values::TransactionId> transaction_from_hex(std::string_view hex,
                                                       std::string encoding_message) {
  // Malformed or non-ASCII hex returns here with the hex parser's message; encoding_message is
  // used only when the hex decodes but the resulting text is refused as an ID.
  QV_ASSIGN_OR_RETURN(std::string text, parse_transaction_hex(hex));
  auto id = values::parse_transaction_id(std::move(text));
  if (!id) return refuse(std::move(encoding_message));
  return std::move(*id);
}

// SHA-256 hex of the parts joined by single zero bytes.
std::string digest_of_parts(std::initializer_list<std::string_view> parts) {
  // The separator keeps different part lists from joining to the same bytes. Without it, sequence
  // 1 with ID "23" and sequence 12 with ID "3" would both end in "123" and share a digest.
  std::string joined;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) joined.push_back('\0');
    joined += part;
    first = false;
  }
  return values::digest_of_bytes(base::as_bytes(joined)).str();
}

}  // namespace

std::string lower_hex(base::ByteView bytes) { return base::hex_lower(bytes); }
std::string lower_hex(std::string_view bytes) { return base::hex_lower(base::as_bytes(bytes)); }

base::Result<values::LocalName> branch_fixed_name(std::string_view name) {
  return owned_name(std::string(name));
}

base::Result<values::LocalName> branch_owned_name_from_digest(const values::Digest& digest) {
  std::string text(kPiecePrefix);
  text += digest.text();
  return owned_name(std::move(text));
}

// Sequence 42 and the ID bytes "ab" under kOutboxPrefix give
// "branch/outbox/00000000000000000042-6162.json". parse_sequenced_record_name reads this layout
// back, so the two must change together.
base::Result<values::LocalName> sequenced_record_name(std::string_view prefix,
                                                      std::uint64_t sequence,
                                                      const values::TransactionId& transaction_id) {
  std::string text(prefix);
  text += sequence_text(sequence);
  text += '-';
  text += lower_hex(transaction_id.text());
  text += kRecordSuffix;
  return owned_name(std::move(text));
}

// The name carries no sequence, so one transaction ID maps to one tombstone name wherever its
// record stood.
base::Result<values::LocalName> branch_owned_name_from_hex(
    const values::TransactionId& transaction_id) {
  std::string text(kQuarantineTombstonePrefix);
  text += lower_hex(transaction_id.text());
  text += kRecordSuffix;
  return owned_name(std::move(text));
}

base::Result<values::GroupId> branch_init_group_id() { return group_id(std::string(kInitGroupId)); }

// Builds the same text as branch_next_operation_receipt puts in its receipt; keep the two in step.
// Unlike a record name the number is not padded: 7 gives "branch-op-7".
base::Result<values::GroupId> branch_operation_group_id(std::uint64_t next_operation) {
  return group_id(std::string(kOperationGroupPrefix) + std::to_string(next_operation));
}

base::Result<values::GroupId> publish_group_id(const values::Digest& revision) {
  return group_id(std::string(kPublishGroupPrefix) + revision.str());
}

// Including the operation number gives the same rebase a different receipt once the operation
// clock has moved on.
base::Result<values::GroupId> rebase_begin_group_id(const values::Digest& rebase_identifier,
                                                    std::uint64_t next_operation) {
  return group_id(std::string(kRebaseBeginGroupPrefix) + rebase_identifier.str() + ":" +
                  std::to_string(next_operation));
}

base::Result<values::GroupId> rebase_stage_group_id(const values::Digest& rebase_identifier,
                                                    std::uint64_t next_operation) {
  return group_id(std::string(kRebaseStageGroupPrefix) + rebase_identifier.str() + ":" +
                  std::string(kOperationGroupPrefix) + std::to_string(next_operation));
}

base::Result<values::GroupId> rebase_piece_group_id(const values::Digest& batch_marker_digest) {
  return group_id(std::string(kRebasePieceGroupPrefix) + batch_marker_digest.str());
}

// The operation clock is not an input, so the same rebase, head sequence and transaction give the
// same identifier each time.
base::Result<values::GroupId> replay_done_group_id(const values::Digest& rebase_identifier,
                                                   std::uint64_t head_sequence,
                                                   const values::TransactionId& transaction_id) {
  // digest_of_parts takes views, so the decimal text is held here until the call has finished.
  const std::string sequence = std::to_string(head_sequence);
  return group_id(std::string(kReplayDoneGroupPrefix) +
                  digest_of_parts({rebase_identifier.text(), sequence, transaction_id.text()}));
}

base::Result<values::GroupId> replay_quarantine_group_id(const values::Digest& rebase_identifier,
                                                         std::uint64_t head_sequence) {
  const std::string sequence = std::to_string(head_sequence);
  return group_id(std::string(kReplayQuarantineGroupPrefix) +
                  digest_of_parts({rebase_identifier.text(), sequence}));
}

// Uppercase digits are refused, so an ID has a single accepted spelling: "6b" decodes to "k",
// while "6B" is an error.
WireResult<std::string> parse_transaction_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return refuse("outbox transaction hex is invalid");
  // The whole text is checked before any byte is decoded. hex_value therefore sees only valid
  // digits, and "ffzz" is reported as invalid hex rather than as not ASCII.
  for (char c : text) {
    if (!is_lower_hex_digit(c)) return refuse("outbox transaction hex is invalid");
  }
  std::string decoded;
  decoded.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    // For "6b" this is (6 << 4) | 11 = 107, the letter 'k'. The even length checked above keeps i
    // + 1 inside the text.
    const auto byte = static_cast<std::uint8_t>((hex_value(text[i]) << 4) | hex_value(text[i + 1]));
    if (byte > 0x7F) return refuse("outbox transaction hex is not ASCII");
    decoded.push_back(static_cast<char>(byte));
  }
  return decoded;
}

WireResult<SequencedRecordName> parse_sequenced_record_name(std::string_view name,
                                                            std::string_view prefix,
                                                            std::string_view kind) {
  const auto message = [&](std::string_view what) {
    std::string text = "invalid ";
    text += kind;
    text += what;
    text += name;
    return text;
  };
  // The length check ensures prefix and suffix do not overlap and keeps the unsigned subtraction
  // below from wrapping. A name of just prefix plus suffix passes here and is refused for its
  // missing dash.
  if (!name.starts_with(prefix) || name.size() < prefix.size() + kRecordSuffix.size() ||
      !name.ends_with(kRecordSuffix)) {
    return refuse(message(" record name: "));
  }
  const std::string_view middle =
      name.substr(prefix.size(), name.size() - prefix.size() - kRecordSuffix.size());
  // The first dash ends the sequence. A later one falls into the hex part, where it is refused as
  // a non-hex digit.
  const std::size_t dash = middle.find('-');
  if (dash == std::string_view::npos) return refuse(message(" record name: "));
  const std::string_view digits = middle.substr(0, dash);
  if (digits.size() != kSequenceDigits) return refuse(message(" record name: "));
  std::uint64_t sequence = 0;
  // Twenty digits can still exceed a u64: 18446744073709551615 fits, while a final 6 overflows in
  // the addition. The loop runs on after an overflow so that a later non-digit is still reported
  // as a bad record name, not a bad sequence; the wrapped value is never returned.
  bool fits = true;
  for (char c : digits) {
    if (c < '0' || c > '9') return refuse(message(" record name: "));
    if (__builtin_mul_overflow(sequence, std::uint64_t{10}, &sequence) ||
        __builtin_add_overflow(sequence, static_cast<std::uint64_t>(c - '0'), &sequence)) {
      fits = false;
    }
  }
  if (!fits) return refuse(message(" sequence: "));
  QV_ASSIGN_OR_RETURN(
      values::TransactionId transaction_id,
      transaction_from_hex(middle.substr(dash + 1), message(" transaction encoding: ")));
  return SequencedRecordName{sequence, std::move(transaction_id)};
}

WireResult<values::Digest> parse_piece_name(std::string_view name) {
  if (name.size() >= kPiecePrefix.size() && name.starts_with(kPiecePrefix)) {
    // A refused digest falls through to the message below, so a wrong prefix and a bad digest read
    // the same to the caller.
    auto digest = values::parse_digest_str(name.substr(kPiecePrefix.size()));
    if (digest) return std::move(*digest);
  }
  return refuse(with_name("invalid local piece name: ", name));
}

WireResult<values::TransactionId> parse_quarantine_tombstone_name(std::string_view name) {
  // Prefix and suffix take 28 + 5 = 33 bytes, so the subtraction below cannot wrap. At exactly 33
  // the middle is empty, which parse_transaction_hex refuses.
  if (name.size() <= 27 || !name.starts_with(kQuarantineTombstonePrefix) ||
      name.size() < kQuarantineTombstonePrefix.size() + kRecordSuffix.size() ||
      !name.ends_with(kRecordSuffix)) {
    return refuse(with_name("invalid quarantine tombstone name: ", name));
  }
  const std::string_view middle =
      name.substr(kQuarantineTombstonePrefix.size(),
                  name.size() - kQuarantineTombstonePrefix.size() - kRecordSuffix.size());
  return transaction_from_hex(
      middle, with_name("invalid quarantine tombstone transaction encoding: ", name));
}

}  // namespace quorvel::branch

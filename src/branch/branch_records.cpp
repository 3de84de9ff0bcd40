// Byte layouts (canonical JSON: keys in ascending byte order, no whitespace; <d> is
// a digest, 64 lowercase hexadecimal characters; n is an integer 0 <= n < 2^63):
//
//   branch/identity   {"client_id":"<token>","encryption_key_id":"<d>"|null,
//                      "engine_profile":"rollback-v1"|"wal-exclusive-v1","format":1}
//   branch/base       {"format":1,"piece_digests":["<d>",...],"revision":"<d>"|null}
//                     a null revision only with an empty "piece_digests"
//   branch/clock      {"format":1,"next_commit":n,"next_operation":n}
//   tombstone         {"format":1,"horizon_revision":"<d>","sequence":n,
//                      "transaction_id":"<token>"}
//
// A reader checks, in order: canonical JSON, object, exact key set, "format" the
// integer 1, then the fields in the record's field order; the first fault wins.
#include "branch/branch_records.h"

#include <array>
#include <string>
#include <utility>

#include "branch/branch_record_support.h"
#include "values/canonical_json.h"
#include "values/field_readers.h"

namespace quorvel::branch {
namespace {

using values::WireError;
using values::WireResult;
using values::WireValue;

// Converts the four small state records to and from canonical JSON. Each encoder builds an object
// with exactly the keys of its array; each decoder passes through read_frame for the parse, key
// set and format, then reads its fields one by one and returns at the first fault. The key set is
// exact, so a field can be added or removed only by changing array, encoder and decoder together.
// The clock and tombstone encoders can fail, because their unsigned counters must fit a signed
// 64-bit integer.
constexpr std::array<std::string_view, 4> kIdentityKeys = {"client_id", "encryption_key_id",
                                                           "engine_profile", "format"};
constexpr std::array<std::string_view, 3> kBaseKeys = {"format", "piece_digests", "revision"};
constexpr std::array<std::string_view, 3> kClockKeys = {"format", "next_commit", "next_operation"};
constexpr std::array<std::string_view, 4> kTombstoneKeys = {"format", "horizon_revision",
                                                            "sequence", "transaction_id"};

// Parses the bytes and checks the common frame: an object with exactly `keys` and
// "format" the integer 1. Returns the object's fields, which live in `holder`.
WireResult<const WireValue::Object*> read_frame(base::ByteView bytes,
                                                std::span<const std::string_view> keys,
                                                std::string_view label, WireValue& holder) {
  // The parsed tree is placed in the caller's holder because the returned pointer refers into it;
  // a local here would leave that pointer dangling.
  QV_ASSIGN_OR_RETURN(holder, values::canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      values::expect_wire_object(holder, keys, label));
  // The lookup is dereferenced without a test because the exact key check above has already proved
  // that "format" is present.
  const std::int64_t* format = object->find("format")->second.as_integer();
  // A value that is not an integer gives a null pointer, so the string "1" is refused with the
  // same message as the number 2.
  if (format == nullptr || *format != 1) {
    std::string message(label);
    message += " format is unsupported";
    return refuse(std::move(message));
  }
  return object;
}

}  // namespace

// Returns plain bytes rather than a result: there is no counter to narrow, and the typed arguments
// are written as they are.
base::Bytes branch_identity_encode(const values::ClientId& client_id,
                                   const std::optional<values::Digest>& encryption_key_id,
                                   values::EngineProfile engine_profile) {
  WireValue::Object object;
  object.emplace("client_id", client_id.text());
  // An absent key is written as null, not left out, since the decoder requires all four keys.
  object.emplace("encryption_key_id", values::optional_digest_to_wire(encryption_key_id));
  object.emplace("engine_profile", values::engine_profile_text(engine_profile));
  object.emplace("format", 1);
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

WireResult<BranchIdentity> branch_identity_decode(base::ByteView bytes) {
  // Must outlive every use of object, which points into it. The other decoders follow the same
  // pattern.
  WireValue holder;
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      read_frame(bytes, kIdentityKeys, "branch identity", holder));
  QV_ASSIGN_OR_RETURN(std::string client_text,
                      values::read_wire_string(field(*object, "client_id"), "client_id"));
  // Two stages: the reader above checks that the value is a string, and this parse checks that the
  // text is a valid client ID.
  auto client_id = values::parse_client_id(std::move(client_text));
  if (!client_id) return refuse("branch client identity is invalid");
  // The profile is read before the key identity although its key sorts after it, so a record with
  // both wrong reports the profile.
  QV_ASSIGN_OR_RETURN(std::string profile_text,
                      values::read_wire_string(field(*object, "engine_profile"), "engine profile"));
  auto profile = values::parse_engine_profile(profile_text);
  if (!profile) return refuse("branch engine profile is invalid");
  QV_ASSIGN_OR_RETURN(std::optional<values::Digest> key_id,
                      values::read_wire_optional_digest(field(*object, "encryption_key_id"),
                                                        "encryption key identity"));
  return BranchIdentity{std::move(*client_id), std::move(key_id), *profile};
}

// Keeps order and repeats: pieces A, B, A are written as three elements. The caller must not pass
// pieces without a revision; the pair is written as given, and branch_base_decode refuses it.
base::Bytes branch_base_encode(const std::optional<values::Digest>& revision,
                               std::span<const values::Digest> piece_digests) {
  WireValue::Array digests;
  digests.reserve(piece_digests.size());
  for (const values::Digest& digest : piece_digests)
    digests.push_back(values::digest_to_wire(digest));
  WireValue::Object object;
  object.emplace("format", 1);
  object.emplace("piece_digests", std::move(digests));
  object.emplace("revision", values::optional_digest_to_wire(revision));
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

WireResult<BranchBase> branch_base_decode(base::ByteView bytes) {
  WireValue holder;
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      read_frame(bytes, kBaseKeys, "branch base", holder));
  QV_ASSIGN_OR_RETURN(
      std::optional<values::Digest> revision,
      values::read_wire_optional_digest(field(*object, "revision"), "base revision"));
  QV_ASSIGN_OR_RETURN(
      const WireValue::Array* elements,
      values::expect_wire_array(field(*object, "piece_digests"), "base piece_digests"));
  std::vector<values::Digest> piece_digests;
  piece_digests.reserve(elements->size());  // already parsed: bounded by the input
  // One bad element fails the whole record, so a partial piece list is not returned.
  for (const WireValue& element : *elements) {
    QV_ASSIGN_OR_RETURN(values::Digest digest,
                        values::read_wire_digest(element, "base piece digest"));
    piece_digests.push_back(std::move(digest));
  }
  // Tested after all digests are read, so a malformed digest is reported before this rule. A
  // revision with an empty list is accepted, as is neither revision nor pieces; only pieces
  // without a revision are refused.
  if (!revision && !piece_digests.empty()) {
    return refuse("an unpublished fresh branch cannot have base pieces");
  }
  return BranchBase{std::move(revision), std::move(piece_digests)};
}

// Both counters are narrowed before anything is built, the commit first. 9223372036854775807 (2^63
// - 1) still fits; one more is refused, and no bytes are produced.
WireResult<base::Bytes> branch_clock_encode(std::uint64_t next_commit,
                                            std::uint64_t next_operation) {
  QV_ASSIGN_OR_RETURN(std::int64_t commit, values::check_wire_i64(next_commit, "next commit"));
  QV_ASSIGN_OR_RETURN(std::int64_t operation,
                      values::check_wire_i64(next_operation, "next operation"));
  WireValue::Object object;
  object.emplace("format", 1);
  object.emplace("next_commit", commit);
  object.emplace("next_operation", operation);
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

// Reads the counters independently and checks no relation between them, so next_operation may be
// lower or higher than next_commit.
WireResult<BranchClock> branch_clock_decode(base::ByteView bytes) {
  WireValue holder;
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      read_frame(bytes, kClockKeys, "branch clock", holder));
  QV_ASSIGN_OR_RETURN(std::uint64_t next_commit,
                      values::read_wire_u64(field(*object, "next_commit"), "next commit"));
  QV_ASSIGN_OR_RETURN(std::uint64_t next_operation,
                      values::read_wire_u64(field(*object, "next_operation"), "next operation"));
  return BranchClock{next_commit, next_operation};
}

// The sequence is the one field that can be out of range, so it is checked before the object is
// built.
WireResult<base::Bytes> quarantine_tombstone_encode(const QuarantineTombstone& tombstone) {
  QV_ASSIGN_OR_RETURN(std::int64_t sequence,
                      values::check_wire_i64(tombstone.sequence, "quarantine sequence"));
  WireValue::Object object;
  object.emplace("format", 1);
  object.emplace("horizon_revision", values::digest_to_wire(tombstone.horizon_revision));
  object.emplace("sequence", sequence);
  object.emplace("transaction_id", tombstone.transaction_id.text());
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

WireResult<QuarantineTombstone> quarantine_tombstone_decode(base::ByteView bytes) {
  WireValue holder;
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      read_frame(bytes, kTombstoneKeys, "quarantine tombstone", holder));
  // Reads sequence, transaction ID and horizon in the order of the struct's members, not of the
  // JSON keys; with several faults, this order decides which is reported.
  QV_ASSIGN_OR_RETURN(std::uint64_t sequence,
                      values::read_wire_u64(field(*object, "sequence"), "quarantine sequence"));
  QV_ASSIGN_OR_RETURN(
      std::string transaction_text,
      values::read_wire_string(field(*object, "transaction_id"), "quarantine transaction ID"));
  auto transaction_id = values::parse_transaction_id(std::move(transaction_text));
  // The parser's own error is replaced by an invalid-record refusal, so callers see the same kind
  // of error as for other field faults.
  if (!transaction_id) return refuse("quarantine transaction ID is invalid");
  QV_ASSIGN_OR_RETURN(
      values::Digest horizon,
      values::read_wire_digest(field(*object, "horizon_revision"), "quarantine horizon revision"));
  return QuarantineTombstone{sequence, std::move(*transaction_id), std::move(horizon)};
}

}  // namespace quorvel::branch

// Byte layouts (canonical JSON: keys in ascending byte order, no whitespace; <d>
// stands for 64 lowercase hexadecimal characters):
//
//   head      {"ancestry_proof":"<d>","epoch":<n>,"revision":"<d>","state":"open"}
//             the "ancestry_proof" entry only when a proof is present (never null);
//             state "open" or "cleaning"; 0 <= n < 2^63
//   floor     <d>                      the bare 64 bytes: no quotes, no line end
//   chunk     {"format":2,"piece_digests":["<d>",...]}      1 to 256 digests
//   manifest  {"chunk_digests":["<d>",...],"format":2}      0 or more digests
#include "values/bucket_records.h"

#include <array>
#include <string>
#include <utility>

#include "values/canonical_json.h"
#include "values/field_readers.h"
#include "base/utf8.h"

namespace quorvel::values {
namespace {

// Turns bucket records into bytes and back. Head, chunk and manifest pass through a WireValue
// object on their way to or from canonical JSON, while a floor is handled as plain digest text.
// The JSON decoders parse first, then check the key set, then read the fields one at a time and
// return at the first failure. Content digests are taken over the encoders' output, so any change
// to a chunk or manifest encoder changes the addresses too.
constexpr std::array<std::string_view, 3> kHeadKeys = {"epoch", "revision", "state"};
constexpr std::array<std::string_view, 4> kHeadKeysWithProof = {"ancestry_proof", "epoch",
                                                                "revision", "state"};

// Keeps the order and any duplicates, so the same digests in another order encode to different
// bytes. An empty vector becomes an empty array.
WireValue digest_array(const std::vector<Digest>& digests) {
  WireValue::Array array;
  array.reserve(digests.size());
  for (const Digest& digest : digests) array.push_back(digest_to_wire(digest));
  return WireValue(std::move(array));
}

// Reads every element of `value` as a digest, in order; the first bad one ends it.
WireResult<std::vector<Digest>> read_digest_array(const WireValue& value,
                                                  std::string_view array_label,
                                                  std::string_view element_label) {
  QV_ASSIGN_OR_RETURN(const WireValue::Array* array, expect_wire_array(value, array_label));
  std::vector<Digest> digests;
  digests.reserve(array->size());
  for (const WireValue& element : *array) {
    QV_ASSIGN_OR_RETURN(Digest digest, read_wire_digest(element, element_label));
    digests.push_back(std::move(digest));
  }
  return digests;
}

}  // namespace

// The decoder matches these exact words, so a change here needs the same change in decode_head.
std::string_view head_state_text(HeadState state) {
  return state == HeadState::Cleaning ? "cleaning" : "open";
}

WireResult<base::Bytes> encode_head(const Head& head) {
  // The epoch is unsigned in memory but signed on the wire, so it is checked before anything is
  // built: 2^63 - 1 passes and 2^63 fails. This is the only error the function itself returns.
  QV_ASSIGN_OR_RETURN(std::int64_t epoch, check_wire_i64(head.epoch, "head epoch"));
  WireValue::Object object;
  // Writing null for a missing proof would give bytes that decode_head refuses.
  if (head.ancestry_proof) object.emplace("ancestry_proof", digest_to_wire(*head.ancestry_proof));
  object.emplace("epoch", WireValue(epoch));
  object.emplace("revision", digest_to_wire(head.revision));
  object.emplace("state", WireValue(head_state_text(head.state)));
  return canonical_json_to_vec(WireValue(std::move(object)));
}

WireResult<Head> decode_head(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue value, canonical_json_parse(bytes));
  // The object is looked at before its keys are checked, because the presence of the proof decides
  // which key list applies.
  const WireValue::Object* raw = value.as_object();
  if (raw == nullptr) return wire_fail(invalid_record_error("head must be an object"));
  const bool has_proof = raw->contains("ancestry_proof");
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      has_proof ? expect_wire_object(value, kHeadKeysWithProof, "head")
                                : expect_wire_object(value, kHeadKeys, "head"));

  // The reading order decides which error a caller sees when several fields are bad: state, then
  // revision, epoch and proof.
  QV_ASSIGN_OR_RETURN(const WireValue* state_value, take_wire_field(*object, "state"));
  QV_ASSIGN_OR_RETURN(std::string state_text,
                      read_wire_nonempty_string(*state_value, "head state"));
  HeadState state;
  // The match is exact, so "Open" is refused. Every path that goes on from here has set the state.
  if (state_text == "cleaning") {
    state = HeadState::Cleaning;
  } else if (state_text == "open") {
    state = HeadState::Open;
  } else {
    return wire_fail(invalid_record_error("head state is invalid"));
  }

  QV_ASSIGN_OR_RETURN(const WireValue* revision_value, take_wire_field(*object, "revision"));
  QV_ASSIGN_OR_RETURN(Digest revision, read_wire_digest(*revision_value, "head revision"));
  QV_ASSIGN_OR_RETURN(const WireValue* epoch_value, take_wire_field(*object, "epoch"));
  // An epoch of 2^63 never gets this far: the parser has already refused it as outside the signed
  // 64-bit range.
  QV_ASSIGN_OR_RETURN(std::uint64_t epoch, read_wire_u64(*epoch_value, "head epoch"));

  std::optional<Digest> ancestry_proof;
  if (has_proof) {
    QV_ASSIGN_OR_RETURN(const WireValue* proof_value, take_wire_field(*object, "ancestry_proof"));
    // The key is present, so it must hold a digest: null is refused here.
    QV_ASSIGN_OR_RETURN(Digest proof, read_wire_digest(*proof_value, "head ancestry proof"));
    ancestry_proof = std::move(proof);
  }
  // The values are matched to the fields of Head by position, so this list must follow their
  // declared order.
  return Head{std::move(revision), epoch, std::move(ancestry_proof), state};
}

base::Bytes encode_floor(const Digest& floor) { return base::to_bytes(floor.text()); }

WireResult<Digest> decode_floor(base::ByteView bytes) {
  if (!base::is_utf8(bytes)) return wire_fail(invalid_record_error("floor is not ASCII"));
  auto digest = parse_digest_bytes(bytes);
  if (!digest) return wire_fail(invalid_record_error("floor is not a lowercase SHA-256 digest"));
  return std::move(*digest);
}

// decode_chunk also ends here, so built and decoded chunks obey the same limit: 256 digests pass,
// 0 or 257 fail.
WireResult<Chunk> new_chunk(std::vector<Digest> piece_digests) {
  if (piece_digests.empty() || piece_digests.size() > kMaxChunkPieces) {
    return wire_fail(invalid_record_error("chunk piece count is invalid"));
  }
  return Chunk(std::move(piece_digests));
}

base::Bytes encode_chunk(const Chunk& chunk) {
  WireValue::Object object;
  object.emplace("format", WireValue(kBucketObjectFormat));
  object.emplace("piece_digests", digest_array(chunk.piece_digests()));
  return canonical_json_to_vec(WireValue(std::move(object)));
}

WireResult<Chunk> decode_chunk(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue value, canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      expect_wire_object(value, {"format", "piece_digests"}, "chunk"));
  QV_ASSIGN_OR_RETURN(const WireValue* format, take_wire_field(*object, "format"));
  // The format is checked before the list is read, so a record with another format number is
  // refused without its digests being looked at.
  QV_TRY(read_wire_format_version(*format, kBucketObjectFormat));
  QV_ASSIGN_OR_RETURN(const WireValue* list, take_wire_field(*object, "piece_digests"));
  QV_ASSIGN_OR_RETURN(std::vector<Digest> digests,
                      read_digest_array(*list, "piece_digests", "piece digest"));
  // The count is checked last: a list of 257 digests with a malformed one reports the bad digest,
  // not the count. An empty list reads without error and is refused here.
  return new_chunk(std::move(digests));
}

base::Bytes encode_manifest(const Manifest& manifest) {
  WireValue::Object object;
  object.emplace("chunk_digests", digest_array(manifest.chunk_digests));
  object.emplace("format", WireValue(kBucketObjectFormat));
  return canonical_json_to_vec(WireValue(std::move(object)));
}

// Follows the same steps as decode_chunk but sets no limit on the count, so an empty list gives a
// valid, empty manifest.
WireResult<Manifest> decode_manifest(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue value, canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      expect_wire_object(value, {"chunk_digests", "format"}, "manifest"));
  QV_ASSIGN_OR_RETURN(const WireValue* format, take_wire_field(*object, "format"));
  QV_TRY(read_wire_format_version(*format, kBucketObjectFormat));
  QV_ASSIGN_OR_RETURN(const WireValue* list, take_wire_field(*object, "chunk_digests"));
  QV_ASSIGN_OR_RETURN(std::vector<Digest> digests,
                      read_digest_array(*list, "chunk_digests", "chunk digest"));
  return Manifest{std::move(digests)};
}

// The format number is part of the hashed bytes, so raising it changes the address of every chunk.
// As the parser accepts only canonical text, encoding a decoded chunk again gives the same bytes
// and the same digest.
Digest chunk_content_digest(const Chunk& chunk) { return digest_of_bytes(encode_chunk(chunk)); }

// Encodes the whole manifest on each call and keeps no result. The order of the chunk digests
// counts: swapping two different ones gives another address.
Digest manifest_content_digest(const Manifest& manifest) {
  return digest_of_bytes(encode_manifest(manifest));
}

}  // namespace quorvel::values

// Byte layout of "branch/rebase/state.json" (canonical JSON: keys in byte order, no
// whitespace; <d> a digest of 64 lowercase hexadecimal characters, n an integer
// 0 <= n < 2^63, <id> a portable transaction ID of 1 to 96 bytes):
//
//   {"attempt_nonce":"<id>","format":3,"identifier":"<d>",
//    "kind":"conflict"|"resync","manifest_root":"<d>",
//    "phase":"staged"|"replaying","previous_base":"<d>"|null,"remote_epoch":n,
//    "remote_piece_digests":["<d>",...],                       one per page
//    "remote_recipes":[{"recipe_digest":"<d>","transaction_id":"<id>"},...],
//    "remote_revision":"<d>","sync_identifier":"<d>"|null}
//
// The rebase identity is the same object without "format", "identifier" and
// "phase"; the identifier is the SHA-256 (lowercase hex) of its canonical text.
// "manifest_root" is always recomputed from the piece digests: the pieces cut into
// chunk records of 256, the chunk digests digested as a canonical array.
#include "branch/rebase_state.h"

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "branch/branch_record_support.h"
#include "values/crypto.h"
#include "values/field_readers.h"
#include "values/recipe_records.h"
#include "values/revision.h"

namespace quorvel::branch {
namespace {

using values::Digest;
using values::WireError;
using values::WireResult;
using values::WireValue;

// The key set parse_rebase_state demands of the file. Nine of these keys are written by
// encode_rebase_identity; "format", "identifier" and "phase" are added by encode_rebase_state. A
// key added to or dropped from either writer has to change here too, or the parser would disagree
// with the files the encoder produces.
constexpr std::array<std::string_view, 12> kStateKeys = {
    "attempt_nonce", "format",         "identifier",           "kind",
    "manifest_root", "phase",          "previous_base",        "remote_epoch",
    "remote_piece_digests", "remote_recipes", "remote_revision", "sync_identifier"};

// An enum variable can hold a number that matches no enumerator, for instance after a cast, so the
// value is tested before it is turned into text.
bool valid_kind(values::RebaseKind kind) {
  return kind == values::RebaseKind::Conflict || kind == values::RebaseKind::Resync;
}

// The identity leaves the phase out, so a bad phase never shows up as an identifier mismatch.
// check_rebase_begin_state and encode_rebase_state therefore each run this test themselves.
bool valid_phase(values::RebasePhase phase) {
  return phase == values::RebasePhase::Staged || phase == values::RebasePhase::Replaying;
}

}  // namespace

// Views the one recipe as a span of length 1, so the hashed text includes the list brackets. The
// result has to stay equal to what remote_recipe_digest_of_text gives for the same recipe, because
// digests from either are compared with each other.
WireResult<Digest> remote_recipe_digest(const values::Recipe& recipe) {
  QV_ASSIGN_OR_RETURN(base::Bytes list,
                      values::encode_recipe_list(std::span<const values::Recipe>(&recipe, 1)));
  return values::digest_of_bytes(list);
}

// Hashes "[", the text and "]" as three updates, which equals hashing the joined list without
// building it: for {"a":1} the hashed bytes are [{"a":1}]. The text is not checked here, so a
// caller passing other than canonical text, say with an extra space, gets a digest that matches
// nothing.
Digest remote_recipe_digest_of_text(base::ByteView recipe_text) {
  values::Sha256Builder digest;
  constexpr std::uint8_t kOpen = '[';
  constexpr std::uint8_t kClose = ']';
  digest.update(base::ByteView(&kOpen, 1));
  digest.update(recipe_text);
  digest.update(base::ByteView(&kClose, 1));
  return values::digest_from_raw(digest.finish());
}

// Two levels of hashing: 600 digests give chunks of 256, 256 and 88, and the root is the digest of
// the list of those three chunk digests. Order and repeats count, so swapping two different pages
// changes the root.
Digest rebase_manifest_root(std::span<const Digest> remote_piece_digests) {
  return values::digest_of_digest_list(
      values::chunk_digest_list(remote_piece_digests).chunk_digests);
}

// Creating, verifying, encoding and parsing a state all reach this one function, so they hash the
// same object. The identifier is stored durably: a changed key or value text here would make
// states already on disk fail verify_rebase_identifier.
WireResult<WireValue> encode_rebase_identity(
    values::RebaseKind kind, const std::optional<Digest>& sync_identifier,
    const std::optional<Digest>& previous_base, const Digest& remote_revision,
    std::uint64_t remote_epoch, std::span<const Digest> remote_piece_digests,
    std::span<const RemoteRecipe> remote_recipes, const values::TransactionId& attempt_nonce) {
  // A kind outside the enumeration cannot be written as either text.
  if (!valid_kind(kind)) return refuse("rebase kind is invalid");
  // With the kind known to be one of two, this test and the next make the sync identifier present
  // exactly for a conflict: a conflict without one and a resync with one are both refused.
  if (kind == values::RebaseKind::Conflict && !sync_identifier) {
    return refuse("conflict rebase requires a sync identifier");
  }
  if (kind == values::RebaseKind::Resync && sync_identifier) {
    return refuse("resync state cannot name a sync job");
  }

  WireValue::Array recipes;
  recipes.reserve(remote_recipes.size());
  // Holds views rather than copies of the ID texts, so it relies on the caller's recipes staying
  // unchanged while the loop runs.
  std::set<std::string_view> seen;
  for (const RemoteRecipe& recipe : remote_recipes) {
    // insert reports false in its second member when the ID was already there. A repeated ID is
    // refused even if both entries carry the same recipe digest.
    if (!seen.insert(recipe.transaction_id.text()).second) {
      return refuse("remote transaction IDs must be unique");
    }
    WireValue::Object entry;
    entry.emplace("recipe_digest", values::digest_to_wire(recipe.recipe_digest));
    entry.emplace("transaction_id", recipe.transaction_id.text());
    recipes.emplace_back(std::move(entry));
  }

  // Computed from the list instead of taken as a parameter, so an identity cannot carry a root
  // that disagrees with its own pieces.
  const Digest manifest_root = rebase_manifest_root(remote_piece_digests);
  // Wire integers are signed 64-bit: 2^63-1 passes and 2^63 is refused. Kind and recipe faults
  // were tested earlier, so they are reported first when several apply.
  QV_ASSIGN_OR_RETURN(std::int64_t epoch, values::check_wire_i64(remote_epoch, "remote epoch"));

  // One entry per page and no removal of duplicates: pages with digests A, B, A are written as
  // three entries, since the position in the array is the page.
  WireValue::Array pieces;
  pieces.reserve(remote_piece_digests.size());
  for (const Digest& digest : remote_piece_digests) pieces.push_back(values::digest_to_wire(digest));

  WireValue::Object identity;
  identity.emplace("attempt_nonce", attempt_nonce.text());
  identity.emplace("kind", values::rebase_kind_text(kind));
  identity.emplace("manifest_root", values::digest_to_wire(manifest_root));
  identity.emplace("previous_base", values::optional_digest_to_wire(previous_base));
  identity.emplace("remote_epoch", epoch);
  identity.emplace("remote_piece_digests", std::move(pieces));
  identity.emplace("remote_recipes", std::move(recipes));
  identity.emplace("remote_revision", values::digest_to_wire(remote_revision));
  identity.emplace("sync_identifier", values::optional_digest_to_wire(sync_identifier));
  return WireValue(std::move(identity));
}

// Ignores both the phase and the stored identifier, so success here says nothing about whether the
// identifier matches; callers compare it themselves.
WireResult<WireValue> rebase_state_identity(const RebaseState& state) {
  return encode_rebase_identity(state.kind, state.sync_identifier, state.previous_base,
                                state.remote_revision, state.remote_epoch,
                                state.remote_piece_digests, state.remote_recipes,
                                state.attempt_nonce);
}

WireResult<RebaseState> new_rebase_state(RebaseInputs inputs) {
  // The identity has to be built before the return statement below moves the fields out of the
  // inputs; afterwards the lists and digests could be empty.
  QV_ASSIGN_OR_RETURN(
      WireValue identity,
      encode_rebase_identity(inputs.kind, inputs.sync_identifier, inputs.previous_base,
                             inputs.remote_revision, inputs.remote_epoch,
                             inputs.remote_piece_digests, inputs.remote_recipes,
                             inputs.attempt_nonce));
  return RebaseState{.identifier = identifier_of(identity),
                     .kind = inputs.kind,
                     .phase = values::RebasePhase::Staged,
                     .sync_identifier = std::move(inputs.sync_identifier),
                     .previous_base = std::move(inputs.previous_base),
                     .remote_revision = std::move(inputs.remote_revision),
                     .remote_epoch = inputs.remote_epoch,
                     .attempt_nonce = std::move(inputs.attempt_nonce),
                     .remote_piece_digests = std::move(inputs.remote_piece_digests),
                     .remote_recipes = std::move(inputs.remote_recipes)};
}

WireResult<void> verify_rebase_identifier(const RebaseState& state) {
  QV_ASSIGN_OR_RETURN(WireValue identity, rebase_state_identity(state));
  // Catches a change to the identifier itself as well as to any input it covers. A changed phase
  // passes, because it is not hashed.
  if (identifier_of(identity) != state.identifier) {
    return refuse("rebase identifier disagrees with its immutable inputs");
  }
  return {};
}

// The phase argument replaces the state's own phase, which is not examined, so no transition rule
// is enforced here.
WireResult<RebaseState> check_rebase_begin_state(const RebaseState& state,
                                                 values::RebasePhase phase) {
  if (!valid_phase(phase)) return refuse("rebase phase is invalid");
  RebaseState copy = state;
  // Going from staged to replaying keeps the identifier valid, so the copy needs no new one.
  copy.phase = phase;
  QV_TRY(verify_rebase_identifier(copy));
  return copy;
}

WireResult<base::Bytes> encode_rebase_state(const RebaseState& state) {
  QV_ASSIGN_OR_RETURN(WireValue identity, rebase_state_identity(state));
  // Has to run before the three keys below are added to the same object, since they would change
  // the hashed text.
  if (identifier_of(identity) != state.identifier) {
    return refuse("rebase identifier disagrees with its immutable inputs");
  }
  if (!valid_phase(state.phase)) return refuse("rebase phase is invalid");
  // The identity object is extended in place into the file's object. The pointer is not tested
  // because encode_rebase_identity returns an object whenever it succeeds.
  WireValue::Object& object = *identity.as_object();
  object.emplace("format", kRebaseStateFormat);
  object.emplace("identifier", values::digest_to_wire(state.identifier));
  object.emplace("phase", values::rebase_phase_text(state.phase));
  return values::canonical_json_to_vec(identity);
}

WireResult<RemoteRecipe> parse_remote_recipe_entry(const WireValue& value) {
  QV_ASSIGN_OR_RETURN(
      const WireValue::Object* object,
      values::expect_wire_object(value, {"recipe_digest", "transaction_id"},
                                 "remote recipe digest"));
  QV_ASSIGN_OR_RETURN(std::string id_text,
                      values::read_wire_string(field(*object, "transaction_id"),
                                               "remote transaction ID"));
  auto transaction_id = values::parse_transaction_id(std::move(id_text));
  if (!transaction_id) return refuse("remote transaction ID is invalid");
  QV_ASSIGN_OR_RETURN(Digest recipe_digest,
                      values::read_wire_digest(field(*object, "recipe_digest"),
                                               "remote recipe digest"));
  return RemoteRecipe{std::move(*transaction_id), std::move(recipe_digest)};
}

WireResult<RebaseState> parse_rebase_state(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue root, values::canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      values::expect_wire_object(root, kStateKeys, "rebase state"));
  // The pointer is null when the value is not an integer, so "3" as a string is refused like a
  // wrong number. Testing the format before the other fields makes an unsupported format the
  // reported error, provided the key set matched.
  const std::int64_t* format = field(*object, "format").as_integer();
  if (format == nullptr || *format != kRebaseStateFormat) {
    return refuse("rebase state format is unsupported");
  }

  // Element counts are bounded by the parsed input, so reserving is safe.
  QV_ASSIGN_OR_RETURN(const WireValue::Array* piece_elements,
                      values::expect_wire_array(field(*object, "remote_piece_digests"),
                                                "remote piece digests"));
  // File order is kept here and for the recipes below, because the identifier covers both arrays
  // in order.
  std::vector<Digest> remote_piece_digests;
  remote_piece_digests.reserve(piece_elements->size());
  for (const WireValue& element : *piece_elements) {
    QV_ASSIGN_OR_RETURN(Digest digest, values::read_wire_digest(element, "remote piece digest"));
    remote_piece_digests.push_back(std::move(digest));
  }

  QV_ASSIGN_OR_RETURN(
      const WireValue::Array* recipe_elements,
      values::expect_wire_array(field(*object, "remote_recipes"), "remote recipes"));
  std::vector<RemoteRecipe> remote_recipes;
  remote_recipes.reserve(recipe_elements->size());
  for (const WireValue& element : *recipe_elements) {
    QV_ASSIGN_OR_RETURN(RemoteRecipe recipe, parse_remote_recipe_entry(element));
    remote_recipes.push_back(std::move(recipe));
  }

  QV_ASSIGN_OR_RETURN(Digest identifier,
                      values::read_wire_digest(field(*object, "identifier"), "rebase identifier"));
  QV_ASSIGN_OR_RETURN(std::string kind_text,
                      values::read_wire_string(field(*object, "kind"), "rebase kind"));
  QV_ASSIGN_OR_RETURN(values::RebaseKind kind, values::parse_rebase_kind(kind_text));
  QV_ASSIGN_OR_RETURN(
      std::optional<Digest> sync_identifier,
      values::read_wire_optional_digest(field(*object, "sync_identifier"), "sync identifier"));
  QV_ASSIGN_OR_RETURN(
      std::optional<Digest> previous_base,
      values::read_wire_optional_digest(field(*object, "previous_base"), "previous base"));
  QV_ASSIGN_OR_RETURN(
      Digest remote_revision,
      values::read_wire_digest(field(*object, "remote_revision"), "remote revision"));
  QV_ASSIGN_OR_RETURN(std::uint64_t remote_epoch,
                      values::read_wire_u64(field(*object, "remote_epoch"), "remote epoch"));
  QV_ASSIGN_OR_RETURN(std::string nonce_text,
                      values::read_wire_string(field(*object, "attempt_nonce"), "attempt nonce"));
  // The nonce has the same form as a transaction ID and goes through the same parser.
  auto attempt_nonce = values::parse_transaction_id(std::move(nonce_text));
  if (!attempt_nonce) return refuse("attempt nonce is invalid");
  QV_ASSIGN_OR_RETURN(std::string phase_text,
                      values::read_wire_string(field(*object, "phase"), "rebase phase"));
  QV_ASSIGN_OR_RETURN(values::RebasePhase phase, values::parse_rebase_phase(phase_text));

  // Takes the identifier as read from the file, not a recomputed one; otherwise the verification
  // that follows would have nothing to compare.
  RebaseState state{.identifier = std::move(identifier),
                    .kind = kind,
                    .phase = phase,
                    .sync_identifier = std::move(sync_identifier),
                    .previous_base = std::move(previous_base),
                    .remote_revision = std::move(remote_revision),
                    .remote_epoch = remote_epoch,
                    .attempt_nonce = std::move(*attempt_nonce),
                    .remote_piece_digests = std::move(remote_piece_digests),
                    .remote_recipes = std::move(remote_recipes)};
  // Also applies the rules between fields that the readers above do not test: a file with kind
  // "resync" and a sync identifier reads field by field and is refused here, as are repeated
  // transaction IDs.
  QV_TRY(verify_rebase_identifier(state));

  // The identity above used the recomputed root, so a stored root altered on its
  // own is caught only here.
  QV_ASSIGN_OR_RETURN(Digest manifest_root,
                      values::read_wire_digest(field(*object, "manifest_root"), "manifest root"));
  if (manifest_root != rebase_manifest_root(state.remote_piece_digests)) {
    return refuse("rebase manifest root disagrees with its pieces");
  }
  return state;
}

}  // namespace quorvel::branch

// RebaseState: the durable description of one rebase attempt, as the branch holds
// it (at most one, in memory and under "branch/rebase/state.json"). The branch
// compares two states field by field and reads only these fields.
//
// The record protects itself: its identifier is the SHA-256 of the canonical text
// of its rebase identity (every immutable input plus the manifest root of the
// remote piece digests), so a change to any input is detected, and the stored
// manifest root is a second, derived check over the piece list. Only the phase may
// change during the life of a state.
//
// Plain value owned by whoever holds it; digests share immutable text, so copies
// are cheap. The codec below is pure (no I/O, no shared state) and any thread may
// call it. Refusals are WireError values: canonical JSON errors as they are, record
// faults as InvalidRecord with fixed messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "values/canonical_json.h"
#include "values/domain.h"
#include "values/recipe.h"
#include "values/wire_error.h"

namespace quorvel::branch {

// The "format" number of "branch/rebase/state.json".
inline constexpr std::int64_t kRebaseStateFormat = 3;

// One transaction of the remote history the rebase covers: its ID and the SHA-256
// of encode_recipe_list over a list holding its one recipe.
struct RemoteRecipe {
  values::TransactionId transaction_id;
  values::Digest recipe_digest;
  bool operator==(const RemoteRecipe&) const = default;
};

struct RebaseState {
  // SHA-256 of the canonical text of the rebase identity (every field below but the
  // phase, plus the manifest root of the remote piece digests).
  values::Digest identifier;
  values::RebaseKind kind = values::RebaseKind::Conflict;
  values::RebasePhase phase = values::RebasePhase::Staged;  // not part of the identity
  // The frozen prefix whose publication lost; present exactly for kind conflict.
  std::optional<values::Digest> sync_identifier;
  // The local base the rebase starts from; none for a branch that never had one.
  std::optional<values::Digest> previous_base;
  values::Digest remote_revision;
  std::uint64_t remote_epoch = 0;       // at most 2^63-1 on the wire
  values::TransactionId attempt_nonce;  // fresh for every preparation
  // The target's piece digests by page (a repeated page keeps every occurrence).
  std::vector<values::Digest> remote_piece_digests;
  // History order: oldest revision first, within one its stored order.
  std::vector<RemoteRecipe> remote_recipes;

  bool operator==(const RebaseState&) const = default;
};

// The digest a remote recipe is compared by: SHA-256 of the canonical text that
// encode_recipe_list writes for a list holding only this recipe. Its errors are
// those of the recipe encoder.
values::WireResult<values::Digest> remote_recipe_digest(const values::Recipe& recipe);

// remote_recipe_digest of the recipe read from `recipe_text`, given the canonical
// text of a recipe object that decode_recipe accepts (a RecipeTexts element,
// revision_recipe_texts.h): that text is the recipe's encoding, so the list of that
// one recipe is the text in brackets, hashed without building the recipe.
values::Digest remote_recipe_digest_of_text(base::ByteView recipe_text);

// The manifest root of a piece list: the list cut into chunks of 256 (the last
// shorter), each chunk digested as its encoded chunk record, and the chunk digests
// digested as a canonical JSON array. The empty list gives SHA-256 of "[]".
values::Digest rebase_manifest_root(std::span<const values::Digest> remote_piece_digests);

// The immutable inputs of a rebase, as new_rebase_state takes them over.
struct RebaseInputs {
  values::RebaseKind kind = values::RebaseKind::Conflict;
  std::optional<values::Digest> sync_identifier;
  std::optional<values::Digest> previous_base;
  values::Digest remote_revision;
  std::uint64_t remote_epoch = 0;
  std::vector<values::Digest> remote_piece_digests;
  std::vector<RemoteRecipe> remote_recipes;
  values::TransactionId attempt_nonce;
};

// The identity object: {"attempt_nonce","kind","manifest_root","previous_base",
// "remote_epoch","remote_piece_digests","remote_recipes","remote_revision",
// "sync_identifier"}. Checks in order: a conflict needs a sync identifier ("conflict
// rebase requires a sync identifier") and a resync may not carry one ("resync state
// cannot name a sync job"); remote transaction IDs are distinct ("remote
// transaction IDs must be unique"); the epoch is below 2^63 ("remote epoch exceeds
// the signed 64-bit wire range").
values::WireResult<values::WireValue> encode_rebase_identity(
    values::RebaseKind kind, const std::optional<values::Digest>& sync_identifier,
    const std::optional<values::Digest>& previous_base, const values::Digest& remote_revision,
    std::uint64_t remote_epoch, std::span<const values::Digest> remote_piece_digests,
    std::span<const RemoteRecipe> remote_recipes, const values::TransactionId& attempt_nonce);

// The identity object of a state's own immutable fields.
values::WireResult<values::WireValue> rebase_state_identity(const RebaseState& state);

// A state in phase staged whose identifier is computed from the inputs; the errors
// of encode_rebase_identity unchanged.
values::WireResult<RebaseState> new_rebase_state(RebaseInputs inputs);

// Recomputes the identifier from the state's immutable inputs and requires it to
// equal the stored one ("rebase identifier disagrees with its immutable inputs");
// errors of encode_rebase_identity pass through.
values::WireResult<void> verify_rebase_identifier(const RebaseState& state);

// A copy of the state carrying `phase`, verified again; an unknown phase value is
// "rebase phase is invalid".
values::WireResult<RebaseState> check_rebase_begin_state(const RebaseState& state,
                                                         values::RebasePhase phase);

// The bytes of "branch/rebase/state.json" after verify_rebase_identifier; an
// unknown phase value is "rebase phase is invalid".
values::WireResult<base::Bytes> encode_rebase_state(const RebaseState& state);

// Reads the file, checking (in order) canonical JSON, the twelve keys, the format,
// every field, the identifier and the stored manifest root. Nothing partial.
values::WireResult<RebaseState> parse_rebase_state(base::ByteView bytes);

// One element of "remote_recipes": exactly {"recipe_digest","transaction_id"}.
values::WireResult<RemoteRecipe> parse_remote_recipe_entry(const values::WireValue& value);

}  // namespace quorvel::branch

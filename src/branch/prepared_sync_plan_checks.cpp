// Binding a prepared sync plan to its publication and reading its pieces.
#include "branch/prepared_sync_plan_checks.h"

#include <algorithm>
#include <utility>

namespace quorvel::branch {
namespace {

// Null arguments and every differing component share this one text, so a caller cannot tell from
// the error which of them failed.
constexpr std::string_view kIdentityMismatch =
    "prepared sync plan disagrees with its publication identity";

// Each recorded component against the one presented, in the fixed order.
bool identity_matches(const PreparedSyncPlan& plan, const values::Digest& identifier,
                      const FrozenPrefix& prefix, const values::ClientId& client_id,
                      values::EngineProfile engine_profile,
                      std::optional<values::EncryptionKeyView> key) {
  // The vectors compare by length and order as well as content: commits A, B against A alone fail,
  // and so do piece digests x, y against y, x, since the position is the page index. The chain
  // stops at the first difference, and the key is checked last through its recorded ID.
  return plan.frozen_prefix_identifier == identifier &&
         plan.base_revision() == prefix.base_revision && plan.commits() == prefix.commits &&
         plan.piece_digests() == prefix.piece_digests && plan.client_id == client_id &&
         plan.engine_profile == engine_profile &&
         matches_encryption_key_id(plan.encryption_key_id, key);
}

}  // namespace

base::Result<BoundPublication> bind_prepared_sync_publication(
    const values::Digest& identifier, std::shared_ptr<const FrozenPrefix> prefix,
    const values::ClientId& client_id, values::EngineProfile engine_profile,
    std::optional<values::EncryptionKeyView> key, SharedPieceReader piece_reader,
    SharedPreparedSyncPlan plan) {
  // The null tests must stay first, because the call after them dereferences both pointers and
  // runs only when neither is null.
  if (plan == nullptr || prefix == nullptr ||
      !identity_matches(*plan, identifier, *prefix, client_id, engine_profile, key)) {
    return base::fail(base::ErrorKind::ContractViolation, std::string(kIdentityMismatch));
  }
  // Tested after the identity, so a mismatched plan with a null reader reports the mismatch.
  if (piece_reader == nullptr) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "publication requires a frozen prefix and a piece reader");
  }
  // The caller's key is only a view, while the binding may outlive it and be shared, so the bytes
  // are copied into an array the binding owns. Without a key this stays empty, which keeps an
  // unencrypted publication distinct from one with a key.
  std::optional<std::array<std::uint8_t, values::kEncryptionKeySize>> owned_key;
  if (key) {
    owned_key.emplace();
    std::copy(key->begin(), key->end(), owned_key->begin());
  }
  return BoundPublication{.identifier = identifier,
                          .prefix = std::move(prefix),
                          .client_id = client_id,
                          .piece_reader = std::move(piece_reader),
                          .plan = std::move(plan),
                          .engine_profile = engine_profile,
                          .encryption_key = owned_key};
}

base::Result<std::optional<base::Bytes>> read_prepared_sync_piece(
    const BoundPublication& publication, const values::Digest& digest) {
  // Membership is settled before the reader is called, so a digest outside the plan is refused
  // even if the reader could supply its bytes.
  if (publication.plan == nullptr || !publication.plan->pieces.contains(digest)) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "piece is outside the immutable sync snapshot");
  }
  if (publication.piece_reader == nullptr) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "publication requires a frozen prefix and a piece reader");
  }
  QV_ASSIGN_OR_RETURN(std::optional<base::Bytes> bytes,
                      publication.piece_reader->read_piece(digest));
  // Absence is passed on as an empty success, and this return must precede the hash below, which
  // dereferences the optional.
  if (!bytes) return std::optional<base::Bytes>();
  // The digest is recomputed on every read, so the reader's answer is never taken on its word: one
  // changed byte gives another digest and an Integrity error, unlike the ContractViolation for a
  // wrong request.
  if (values::digest_of_bytes(*bytes) != digest) {
    return base::fail(base::ErrorKind::Integrity,
                      "prepared piece bytes disagree with their digest");
  }
  return bytes;
}

}  // namespace quorvel::branch

// Byte layout of "branch/sync/frozen.json" (canonical JSON, keys in byte order, no
// whitespace; <d> a digest, n an integer 1 <= n < 2^63):
//
//   {"base_revision":"<d>"|null,"commit_count":n,"format":1,"identifier":"<d>",
//    "manifest_root":"<d>","transaction_ids":["<id>",...]}     n IDs, outbox order
//
// The identity object is the same object without "identifier"; the identifier is
// the SHA-256 (lowercase hex) of its canonical text. "manifest_root" is the digest
// of the canonical array of the chunk digests of the image after the commits,
// cut into chunks of 256 piece digests.
#include "branch/frozen_prefix.h"

#include <array>
#include <string>
#include <utility>

#include "branch/branch_record_support.h"
#include "branch/local_commit_record.h"
#include "values/field_readers.h"
#include "values/revision.h"

namespace quorvel::branch {
namespace {

using values::WireError;
using values::WireResult;
using values::WireValue;

// Gives a run of commits, their base and resulting image a reproducible identifier, and keeps a
// compact marker of them. frozen_prefix_identity is the one source of the hashed object, used when
// a prefix is made and whenever it is checked. Encoding first recomputes the identifier, so a
// prefix that no longer matches its own identifier is not written. Decoding yields only the
// marker's claims; frozen_prefix_check_marker turns them back into a full prefix by rebuilding it
// from selected commits and comparing.
constexpr std::array<std::string_view, 6> kFrozenKeys = {
    "base_revision", "commit_count", "format", "identifier", "manifest_root", "transaction_ids"};

}  // namespace

// Builds the object behind the identifier. Transaction IDs keep the order of the commits, so the
// same commits in another order give a different object. Piece changes enter through the manifest
// root, not as piece lists.
WireResult<WireValue> frozen_prefix_identity(const std::vector<values::LocalCommit>& commits,
                                             const std::optional<values::Digest>& base_revision,
                                             const std::vector<values::Digest>& chunk_digests) {
  // Keeps writer and reader in agreement, since frozen_prefix_decode refuses a count of zero.
  if (commits.empty()) return refuse("a frozen prefix must contain at least one commit");
  WireValue::Array transaction_ids;
  transaction_ids.reserve(commits.size());
  for (const values::LocalCommit& commit : commits) {
    // Each commit is checked before its ID is used; the first bad one ends the build, and no
    // identity is returned.
    QV_TRY(local_commit_check(commit));
    transaction_ids.emplace_back(commit.transaction_id().text());
  }
  // A vector never holds 2^63 elements, so the count is always in range.
  QV_ASSIGN_OR_RETURN(std::int64_t commit_count,
                      values::check_wire_i64(commits.size(), "frozen commit count"));
  WireValue::Object object;
  object.emplace("base_revision", values::optional_digest_to_wire(base_revision));
  object.emplace("commit_count", commit_count);
  object.emplace("format", 1);
  object.emplace("manifest_root",
                 values::digest_to_wire(values::digest_of_digest_list(chunk_digests)));
  object.emplace("transaction_ids", std::move(transaction_ids));
  return WireValue(std::move(object));
}

WireResult<FrozenPrefix> new_frozen_prefix(SyncPrefixSelection selection) {
  // Chunks hold up to 256 digests: 600 pieces give chunks of 256, 256 and 88, so the manifest root
  // is the digest of a list of three chunk digests.
  values::ChunkedPieces chunked = values::chunk_digest_list(selection.piece_digests);
  QV_ASSIGN_OR_RETURN(
      WireValue identity,
      frozen_prefix_identity(selection.commits, selection.base_revision, chunked.chunk_digests));
  // The identifier is computed before the moves below, which empty the selection and the chunk
  // lists the identity was built from.
  values::Digest identifier = identifier_of(identity);
  return FrozenPrefix{std::move(selection.commits),       std::move(selection.piece_digests),
                      std::move(selection.base_revision), std::move(chunked.chunk_digests),
                      std::move(chunked.chunks),          std::move(identifier)};
}

// Recomputes the identity from the prefix's own commits, base and chunk digests, and on agreement
// returns the marker form of the prefix. It takes chunk_digests as given and does not cut
// piece_digests again.
WireResult<FrozenPrefixRecord> frozen_prefix_check_identifier(const FrozenPrefix& prefix) {
  QV_ASSIGN_OR_RETURN(
      WireValue identity,
      frozen_prefix_identity(prefix.commits, prefix.base_revision, prefix.chunk_digests));
  if (identifier_of(identity) != prefix.identifier) {
    return refuse("frozen prefix identifier disagrees with its snapshot");
  }
  std::vector<values::TransactionId> transaction_ids;
  transaction_ids.reserve(prefix.commits.size());
  for (const values::LocalCommit& commit : prefix.commits) {
    transaction_ids.push_back(commit.transaction_id());
  }
  // Count and manifest root are derived afresh from the members, so the record follows the
  // snapshot and not a separately kept value.
  return FrozenPrefixRecord{std::move(transaction_ids), prefix.identifier,
                            values::digest_of_digest_list(prefix.chunk_digests),
                            prefix.base_revision, prefix.commits.size()};
}

WireResult<base::Bytes> frozen_prefix_encode(const FrozenPrefix& prefix) {
  // Goes through the check instead of copying fields, so every value written below comes from a
  // record whose identifier has just been confirmed.
  QV_ASSIGN_OR_RETURN(FrozenPrefixRecord record, frozen_prefix_check_identifier(prefix));
  QV_ASSIGN_OR_RETURN(std::int64_t commit_count,
                      values::check_wire_i64(record.commit_count, "frozen commit count"));
  WireValue::Array transaction_ids;
  transaction_ids.reserve(record.transaction_ids.size());
  for (const values::TransactionId& id : record.transaction_ids) {
    transaction_ids.emplace_back(id.text());
  }
  WireValue::Object object;
  object.emplace("base_revision", values::optional_digest_to_wire(record.base_revision));
  object.emplace("commit_count", commit_count);
  object.emplace("format", 1);
  object.emplace("identifier", values::digest_to_wire(record.identifier));
  object.emplace("manifest_root", values::digest_to_wire(record.manifest_root));
  object.emplace("transaction_ids", std::move(transaction_ids));
  return values::canonical_json_to_vec(WireValue(std::move(object)));
}

WireResult<FrozenPrefixRecord> frozen_prefix_decode(base::ByteView bytes) {
  QV_ASSIGN_OR_RETURN(WireValue root, values::canonical_json_parse(bytes));
  QV_ASSIGN_OR_RETURN(const WireValue::Object* object,
                      values::expect_wire_object(root, kFrozenKeys, "frozen prefix"));
  const std::int64_t* format = field(*object, "format").as_integer();
  if (format == nullptr || *format != 1) return refuse("frozen prefix format is unsupported");
  // The count is read first but judged only once the IDs are known, so a malformed ID is reported
  // before a wrong count.
  QV_ASSIGN_OR_RETURN(std::uint64_t commit_count,
                      values::read_wire_u64(field(*object, "commit_count"), "frozen commit count"));
  QV_ASSIGN_OR_RETURN(
      const WireValue::Array* elements,
      values::expect_wire_array(field(*object, "transaction_ids"), "frozen transaction_ids"));
  std::vector<values::TransactionId> transaction_ids;
  transaction_ids.reserve(elements->size());  // already parsed: bounded by the input
  for (const WireValue& element : *elements) {
    QV_ASSIGN_OR_RETURN(values::TransactionId id,
                        read_wire_transaction_id(element, "frozen transaction ID"));
    transaction_ids.push_back(std::move(id));
  }
  // The count repeats what the list length already says, and both must agree: a count of 3 with
  // two IDs is refused, and so is 0 with an empty list.
  if (commit_count == 0 || commit_count != transaction_ids.size()) {
    return refuse("frozen prefix commit count is invalid");
  }
  // The identifier is only read here. Whether it fits the other fields is settled in
  // frozen_prefix_check_marker, once the commits are at hand.
  QV_ASSIGN_OR_RETURN(
      values::Digest identifier,
      values::read_wire_digest(field(*object, "identifier"), "frozen prefix identifier"));
  QV_ASSIGN_OR_RETURN(
      std::optional<values::Digest> base_revision,
      values::read_wire_optional_digest(field(*object, "base_revision"), "frozen base revision"));
  QV_ASSIGN_OR_RETURN(
      values::Digest manifest_root,
      values::read_wire_digest(field(*object, "manifest_root"), "frozen manifest root"));
  return FrozenPrefixRecord{std::move(transaction_ids), std::move(identifier),
                            std::move(manifest_root), std::move(base_revision), commit_count};
}

// Takes the selection by value and rebuilds a complete prefix from it, so the result's commits and
// pieces come from the selection, and the marker serves only for comparison.
WireResult<FrozenPrefix> frozen_prefix_check_marker(const FrozenPrefixRecord& stored,
                                                    SyncPrefixSelection selection) {
  QV_ASSIGN_OR_RETURN(FrozenPrefix rebuilt, new_frozen_prefix(std::move(selection)));
  QV_ASSIGN_OR_RETURN(FrozenPrefixRecord view, frozen_prefix_check_identifier(rebuilt));
  // The identifier is a hash over the other four values, yet they are compared too: the marker
  // stores them separately, so one could differ while the stored identifier still matches. A
  // marker with the right identifier but another manifest root is refused here.
  if (view.identifier != stored.identifier || view.base_revision != stored.base_revision ||
      view.commit_count != stored.commit_count || view.transaction_ids != stored.transaction_ids ||
      view.manifest_root != stored.manifest_root) {
    return refuse("frozen prefix marker disagrees with the outbox");
  }
  return rebuilt;
}

}  // namespace quorvel::branch

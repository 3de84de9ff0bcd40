// The retained revisions of a collection; see collection_internal.h.
//
// Two routes lead from the head to the floor. The proof route reads the head's
// ancestry proof, takes its interval from the floor (or genesis) to the head and
// reads those revisions in one batch. The walk route follows parent links from the
// head one revision at a time; it serves heads without a proof and heads whose proof
// is missing or damaged. Both check the chain they found (starts at the floor or at
// genesis, unbroken parent links, no cycle, no transaction ID twice) before the
// collector trusts it with deletions.
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "exchange/collection_internal.h"
#include "exchange/history_errors.h"
#include "exchange/object_authentication.h"
#include "values/ancestry_proof.h"
#include "values/bucket_keys.h"
#include "values/wire_error.h"

namespace quorvel::exchange::collection_detail {
namespace {

constexpr std::string_view kFloorNotAncestor = "remote floor is not an ancestor of head";

// Adds the revision's transaction IDs to the set; a repeat fails.
base::Result<> add_revision_transaction_ids(const values::Revision& revision,
                                            std::unordered_set<std::string>& seen) {
  for (const std::string& id : revision.transaction_ids()) {
    if (!seen.insert(id).second) return integrity(kRepeatedTransaction);
  }
  return {};
}

// The head's ancestry proof, read and decoded; nullopt when it is missing or damaged
// (kinds missing and integrity_error), which sends the collector down the walk route.
base::Result<std::optional<values::AncestryProof>> read_head_proof(
    storage::BucketStorageAdapter& bucket, const values::Digest& proof_digest) {
  auto decoded = [&]() -> base::Result<values::AncestryProof> {
    QV_ASSIGN_OR_RETURN(base::Bytes bytes,
                        bucket.get(values::bucket_object_key(
                            values::BucketObjectKind::AncestryProof, proof_digest)));
    QV_TRY(check_object_content(proof_digest, bytes));
    return values::wire_to_runtime(values::decode_ancestry_proof(bytes));
  }();
  if (decoded) return std::optional<values::AncestryProof>(std::move(*decoded));
  const base::ErrorKind kind = decoded.error().kind;
  if (kind == base::ErrorKind::Missing || kind == base::ErrorKind::Integrity) {
    return std::optional<values::AncestryProof>();
  }
  return std::unexpected(std::move(decoded).error());
}

// The proof route; head first on success.
base::Result<std::vector<NamedRevision>> revisions_from_proof(
    RemoteReader& reader, const values::AncestryProof& proof, const values::Head& head,
    const std::optional<values::Digest>& floor) {
  std::optional<std::vector<values::Digest>> interval =
      values::ancestry_interval_from_floor(proof, head.revision, floor);
  if (!interval) return integrity("ancestry proof does not cover retained history");

  std::vector<std::string> names;
  names.reserve(interval->size());
  for (const values::Digest& digest : *interval) {
    names.push_back(values::bucket_object_key(values::BucketObjectKind::Revision, digest).str());
  }
  std::vector<NamedRevision> chain;  // oldest first
  if (!names.empty()) {
    QV_ASSIGN_OR_RETURN(std::vector<base::Bytes> fetched,
                        reader.batch_reader().read_batch(reader.bucket(), names));
    if (fetched.size() != names.size()) {
      return base::fail(base::ErrorKind::InternalFailure,
                        "revision batch omitted a prepared result");
    }
    chain.reserve(fetched.size());
    for (std::size_t i = 0; i < fetched.size(); ++i) {
      QV_ASSIGN_OR_RETURN(NamedRevision revision, decode_named_revision((*interval)[i], fetched[i]));
      chain.push_back(std::move(revision));
    }
  }

  if (chain.empty()) return integrity("retained revision ancestry is empty");
  if (floor) {
    if (chain.front().digest != *floor) return integrity(kFloorNotAncestor);
  } else if (chain.front().revision.parent()) {
    return integrity("unfloored revision ancestry omits genesis");
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (chain[i].revision.parent() != chain[i - 1].digest) {
      return integrity("retained revision ancestry has a broken parent edge");
    }
  }
  std::unordered_set<std::string> seen;
  for (const NamedRevision& revision : chain) QV_TRY(add_revision_transaction_ids(revision.revision, seen));
  return std::vector<NamedRevision>(std::make_move_iterator(chain.rbegin()),
                                    std::make_move_iterator(chain.rend()));
}

// The walk route; head first.
base::Result<std::vector<NamedRevision>> revisions_by_walk(
    storage::BucketStorageAdapter& bucket, const values::Head& head,
    const std::optional<values::Digest>& floor) {
  std::unordered_set<values::Digest> visited;
  std::unordered_set<std::string> seen;
  std::vector<NamedRevision> list;
  values::Digest current = head.revision;
  for (;;) {
    if (!visited.insert(current).second) {
      return integrity("retained revision ancestry contains a cycle");
    }
    auto bytes = bucket.get(values::bucket_object_key(values::BucketObjectKind::Revision, current));
    if (!bytes) {
      if (bytes.error().kind == base::ErrorKind::Missing) {
        return integrity("retained revision object is missing");
      }
      return std::unexpected(std::move(bytes).error());
    }
    QV_ASSIGN_OR_RETURN(NamedRevision revision, decode_named_revision(current, *bytes));
    QV_TRY(add_revision_transaction_ids(revision.revision, seen));
    std::optional<values::Digest> parent = revision.revision.parent();
    list.push_back(std::move(revision));
    if (floor && current == *floor) break;
    if (!parent) break;
    current = std::move(*parent);
  }
  if (floor && list.back().digest != *floor) return integrity(kFloorNotAncestor);
  return list;
}

}  // namespace

base::Result<NamedRevision> decode_named_revision(const values::Digest& digest,
                                                  base::ByteView bytes) {
  QV_TRY(check_object_content(digest, bytes));
  QV_ASSIGN_OR_RETURN(values::Revision revision,
                      values::wire_to_runtime(values::decode_revision(bytes)));
  return NamedRevision{digest, std::move(revision)};
}

base::Result<std::vector<NamedRevision>> collect_retained_revisions(
    RemoteReader& reader, const values::Head& head, const std::optional<values::Digest>& floor) {
  if (head.ancestry_proof) {
    QV_ASSIGN_OR_RETURN(std::optional<values::AncestryProof> proof,
                        read_head_proof(reader.bucket(), *head.ancestry_proof));
    if (proof) return revisions_from_proof(reader, *proof, head, floor);
  }
  return revisions_by_walk(reader.bucket(), head, floor);
}

}  // namespace quorvel::exchange::collection_detail

// The head's known lineage and the decisions made from it; see head_lineage.h.
#include "rebase/head_lineage.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "exchange/object_authentication.h"
#include "values/ancestry_proof.h"
#include "values/bucket_keys.h"
#include "values/wire_error.h"

namespace quorvel::rebase {
namespace {

// How many of the base's ancestors the descent check reads at most. Collection
// deletes what lies below the floor, so a readable run longer than this is rare.
constexpr int kMaxBaseAncestry = 64;

// What a branch whose remote history cannot be decided can still do.
constexpr std::string_view kWayOut =
    "; the local rows stay readable: copy the ones still needed into a database opened on a new local "
    "directory, which starts from the current head";

// The head's ancestry proof, or none when it has none or it cannot be read as one.
base::Result<std::optional<values::AncestryProof>> read_head_proof(exchange::RemoteReader& remote,
                                                                   const values::Head& head) {
  // An empty optional inside a successful result means "no usable proof", which the caller
  // tolerates; an error is kept for bucket failures, so a passing outage is not mistaken for a
  // shorter history.
  if (!head.ancestry_proof) return std::optional<values::AncestryProof>();
  auto bytes = remote.bucket().get(values::bucket_object_key(values::BucketObjectKind::AncestryProof,
                                                             *head.ancestry_proof));
  if (!bytes) {
    if (bytes.error().kind == base::ErrorKind::Missing) return std::optional<values::AncestryProof>();
    return base::fail(std::move(bytes).error());
  }
  // The bytes are checked against the digest the head names before they are decoded, so damaged
  // content counts as no proof.
  if (!exchange::check_object_content(*head.ancestry_proof, *bytes)) return std::optional<values::AncestryProof>();
  auto proof = values::decode_ancestry_proof(*bytes);
  // The list must end at the head's own revision; a proof that ends elsewhere says nothing about
  // this head's ancestry.
  if (!proof || proof->revisions().empty() || proof->revisions().back() != head.revision) {
    return std::optional<values::AncestryProof>();
  }
  return std::optional<values::AncestryProof>(std::move(*proof));
}

void index(HeadLineage& lineage) {
  lineage.positions.clear();
  // emplace keeps the first position of a repeated digest, so a repeat leaves fewer positions than
  // revisions. read_head_lineage relies on that difference to detect it.
  for (std::size_t i = 0; i < lineage.revisions.size(); ++i) lineage.positions.emplace(lineage.revisions[i], i);
}

}  // namespace

base::Result<HeadLineage> read_head_lineage(exchange::RemoteReader& remote, const exchange::RetainedHistory& history) {
  HeadLineage lineage;
  // The history is walked backwards because the lineage is kept oldest first.
  for (auto it = history.revisions().rbegin(); it != history.revisions().rend(); ++it) {
    lineage.revisions.push_back((*it)->digest);
  }
  // Counted before anything older is put in front, since retains() measures from the end. With 3
  // retained revisions in a lineage of 6, positions 3 to 5 pass its test.
  lineage.retained_count = lineage.revisions.size();
  const std::optional<values::Digest> collected = exchange::collected_floor_parent(history);
  if (!collected) {
    // With no collected parent the floor is the first revision there ever was; an empty history
    // proves nothing and stays false.
    lineage.reaches_genesis = !history.revisions().empty();
    index(lineage);
    return lineage;
  }
  lineage.revisions.insert(lineage.revisions.begin(), *collected);

  // The proof's older entries, when its list runs through the floor's parent and
  // then exactly through the retained revisions.
  QV_ASSIGN_OR_RETURN(std::optional<values::AncestryProof> proof,
                      read_head_proof(remote, *history.observation().head));
  if (proof) {
    const std::vector<values::Digest>& listed = proof->revisions();
    const auto found = std::find(listed.begin(), listed.end(), *collected);
    // The whole tail must match, or the older entries might belong to another chain. If the proof
    // lists A, B, C, D and the lineage so far is B, C, D, only A is taken over.
    if (found != listed.end() &&
        std::equal(found, listed.end(), lineage.revisions.begin(), lineage.revisions.end())) {
      std::vector<values::Digest> older(listed.begin(), found);
      // The predecessor is the parent of the oldest listed revision, so it goes first: with
      // predecessor Z the example becomes Z, A, B, C, D. Without one, the list starts at the first
      // revision of the history.
      if (proof->predecessor()) older.insert(older.begin(), *proof->predecessor());
      lineage.reaches_genesis = !proof->predecessor().has_value();
      lineage.revisions.insert(lineage.revisions.begin(), std::make_move_iterator(older.begin()),
                               std::make_move_iterator(older.end()));
    }
  }
  index(lineage);
  if (lineage.positions.size() != lineage.revisions.size()) {
    return base::fail(base::ErrorKind::Integrity, "remote head ancestry repeats a revision");
  }
  return lineage;
}

base::Result<Descent> head_descent_from(exchange::RemoteReader& remote, const HeadLineage& lineage,
                                        const values::Digest& base,
                                        const std::vector<values::Digest>& known_ancestors) {
  if (lineage.lists(base)) return Descent::Descended;
  // The full ancestry is known here, so absence from it is proof and the bucket need not be read.
  if (lineage.reaches_genesis) return Descent::NotDescended;
  values::Digest current = base;
  for (int read = 0; read < kMaxBaseAncestry; ++read) {
    auto revision = exchange::read_revision(remote, current);
    if (!revision) {
      // Only a missing object says something about collection; any other failure leaves the
      // question open and goes to the caller.
      if (revision.error().kind != base::ErrorKind::Missing) return base::fail(std::move(revision).error());
      // Collected, as only revisions below the floor of the head's ancestry are,
      // unless an older revision of the base's chain is retained on the head's.
      const bool absent = std::any_of(known_ancestors.begin(), known_ancestors.end(),
                                      [&](const values::Digest& ancestor) { return lineage.retains(ancestor); });
      return absent ? Descent::NotDescended : Descent::Descended;
    }
    const std::optional<values::Digest>& parent = (*revision)->revision.parent();
    if (!parent) return Descent::Descended;
    // An ancestor of the head older than the lineage could not have a parent inside it, so the
    // base lies on a side branch or ahead of the head. With lineage A, B and base C whose parent
    // is B, the head was set back.
    if (lineage.lists(*parent)) return Descent::NotDescended;
    current = *parent;
  }
  return Descent::Undecided;
}

FrozenVerdict frozen_publication_verdict(const HeadLineage& lineage, const branch::FrozenPublication& frozen) {
  // This test comes first because a published prefix usually has its base listed too. With lineage
  // A, B and a prefix based on A, revision B is published, while any other revision is
  // unpublished.
  if (lineage.lists(frozen.revision)) return FrozenVerdict::Published;
  // A prefix without a base would be the first revision of the history, so only a lineage reaching
  // back that far can show that it is absent.
  if (frozen.base_revision ? lineage.lists(*frozen.base_revision) : lineage.reaches_genesis) {
    return FrozenVerdict::Unpublished;
  }
  return FrozenVerdict::Unknowable;
}

std::unexpected<base::RuntimeError> missing_head_error(const values::Digest& base) {
  return base::fail(base::ErrorKind::Integrity,
              "remote bucket has no head but the local branch is based on revision " + base.str() +
                  "; the local rows stay: restore the bucket's head cell");
}

// Integrity marks a bucket that contradicts the local base, where restoring the bucket helps. The
// undecided cases below use HistoryRetired, because the history needed to decide is out of reach,
// and point to a new local directory instead.
std::unexpected<base::RuntimeError> not_descended_error(const values::Digest& base, const values::Digest& head) {
  return base::fail(base::ErrorKind::Integrity, "remote head " + head.str() +
                                              " is not descended from the local base revision " + base.str() +
                                              "; the local rows stay: restore the bucket's newer head");
}

std::unexpected<base::RuntimeError> undecided_descent_error(const values::Digest& base, const values::Digest& head) {
  return base::fail(base::ErrorKind::HistoryRetired, "cannot tell whether remote head " + head.str() +
                                                   " descends from the local base revision " + base.str() +
                                                   std::string(kWayOut));
}

std::unexpected<base::RuntimeError> unknowable_publication_error() {
  return base::fail(base::ErrorKind::HistoryRetired,
              "frozen publication left retained history before it was acknowledged" + std::string(kWayOut));
}

}  // namespace quorvel::rebase

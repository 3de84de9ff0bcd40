// Retained history values and the rebase ancestry walk; see retained_history.h.
#include "exchange/retained_history.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvel::exchange {

std::optional<values::EncryptionKeyView> key_view(const std::optional<EncryptionKey>& key) {
  if (!key) return std::nullopt;
  return values::EncryptionKeyView(*key);
}

RetainedRevisionRef make_retained_revision(values::Digest digest, values::Revision revision) {
  return std::make_shared<const RetainedRevision>(
      RetainedRevision{std::move(digest), std::move(revision)});
}

// Revisions are newest first, so the last one is the oldest held. An empty list also answers none,
// so that answer alone does not prove the history reaches a revision without parent.
std::optional<values::Digest> collected_floor_parent(const RetainedHistory& history) {
  if (history.revisions().empty()) return std::nullopt;
  return history.revisions().back()->revision.parent();
}

// The caller must pass revisions that are newest first and a matching ID set: only the
// observation's head is tested here.
base::Result<RetainedHistoryRef> retained_history_value(CellObservation observation,
                                                        std::vector<RetainedRevisionRef> revisions,
                                                        TransactionIdSet transaction_ids) {
  if (!observation.head_bytes) {
    return base::fail(base::ErrorKind::InternalFailure, "retained history has no encoded head");
  }
  if (!observation.head) {
    return base::fail(base::ErrorKind::InternalFailure, "retained history has no decoded head");
  }
  // The constructor is private and open only to this friend, so the object comes from a plain new;
  // std::make_shared could not reach it.
  return RetainedHistoryRef(new RetainedHistory(std::move(observation), std::move(revisions),
                                                std::move(transaction_ids)));
}

base::Result<std::vector<RetainedRevisionRef>> locate_rebase_base_and_target(
    const RetainedHistory& history, const std::optional<values::Digest>& local_base,
    const values::Digest& remote_target) {
  constexpr std::string_view kOutside = "rebase base or target is outside retained history";
  constexpr std::string_view kNotDescended = "remote target is not descended from local base";

  // The map points into the history's own vector, which stays unchanged during the call, so no
  // reference counts are touched while indexing.
  std::unordered_map<values::Digest, const RetainedRevisionRef*> by_digest;
  for (const RetainedRevisionRef& revision : history.revisions()) {
    by_digest.emplace(revision->digest, &revision);
  }
  // Testing the target before the walk makes a target that was never retained answer
  // history_retired; the same failed lookup inside the loop would answer an integrity error.
  if (!by_digest.contains(remote_target)) {
    return base::fail(base::ErrorKind::HistoryRetired, std::string(kOutside));
  }
  // Without a base the walk must end at a revision without parent. If a floor cut the chain, the
  // oldest entry still names a collected parent, so the request is refused as retired. With no
  // floor the same gap is left to the walk, which fails there as an integrity error.
  if (!local_base) {
    if (!history.revisions().empty() && history.observation().floor &&
        history.revisions().back()->revision.parent()) {
      return base::fail(base::ErrorKind::HistoryRetired, "rebase base precedes the retained floor");
    }
  } else if (!by_digest.contains(*local_base)) {
    return base::fail(base::ErrorKind::HistoryRetired, std::string(kOutside));
  }

  std::unordered_set<values::Digest> visited;
  std::unordered_set<std::string> transaction_ids;
  std::vector<RetainedRevisionRef> chain;
  values::Digest current = remote_target;
  for (;;) {
    // The base is tested before anything is recorded, so it stays out of the chain. With C, B, A
    // retained, base A and target C, the walk collects C and B, stops at A, and the reversal
    // returns B, C. With target A it stops at once and returns an empty list.
    if (local_base && current == *local_base) break;
    if (!visited.insert(current).second) {
      return base::fail(base::ErrorKind::Integrity, "remote revision ancestry contains a cycle");
    }
    auto found = by_digest.find(current);
    if (found == by_digest.end()) {
      return base::fail(base::ErrorKind::Integrity, std::string(kNotDescended));
    }
    const RetainedRevisionRef& revision = *found->second;
    // IDs are compared only across the revisions walked; the base and its ancestors take no part.
    for (const std::string& id : revision->revision.transaction_ids()) {
      if (!transaction_ids.insert(id).second) {
        return base::fail(base::ErrorKind::Integrity,
                          "remote revision ancestry repeats a transaction ID");
      }
    }
    chain.push_back(revision);
    const std::optional<values::Digest>& parent = revision->revision.parent();
    if (!parent) {
      if (local_base) return base::fail(base::ErrorKind::Integrity, std::string(kNotDescended));
      break;
    }
    current = *parent;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace quorvel::exchange

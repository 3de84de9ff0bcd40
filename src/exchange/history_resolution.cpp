// Retained history resolution; see history_resolution.h.
//
// One call runs at most four resolutions (attempts 0 to 3). Each resolution starts
// from an observation: a cache hit ends the call at once; otherwise the chain is
// resolved (from the head's ancestry proof when it names one, falling back to the
// parent walk when the proof path fails with a kind that damage or a foreign object
// produces) and the cells are read again. Unchanged cells accept the result (or the
// walk's damage error); changed cells start the next resolution on the new cells.
#include "exchange/history_resolution.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "exchange/history_errors.h"
#include "exchange/object_authentication.h"
#include "transfer/transfer_pool.h"
#include "values/ancestry_proof.h"
#include "values/bucket_keys.h"
#include "values/parallel_runs.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

constexpr int kLastResolutionAttempt = 3;
constexpr std::string_view kCycle = "retained revision ancestry contains a cycle";

// The kinds after which a failed proof-based resolution gives way to the parent walk:
// those that a damaged, missing or foreign object produces.
bool falls_back_to_parent_walk(base::ErrorKind kind) {
  switch (kind) {
    case base::ErrorKind::Missing:
    case base::ErrorKind::Integrity:
    case base::ErrorKind::FormatVersionUnsupported:
    case base::ErrorKind::KeyRequired:
    case base::ErrorKind::WrongKeyOrCorrupt:
    case base::ErrorKind::ContractViolation:
      return true;
    default:
      return false;
  }
}

// Adds the revision's transaction IDs to the set; a repeat fails.
base::Result<> add_transaction_ids(const RetainedRevision& revision, TransactionIdSet& ids) {
  for (const std::string& id : revision.revision.transaction_ids()) {
    if (!ids.insert(id).second) return integrity(kRepeatedTransaction);
  }
  return {};
}

// The chain named by the head's ancestry proof: the proof's interval from the floor
// (or genesis) to the head, revisions the cache does not hold read in one batch.
base::Result<RetainedHistoryRef> resolve_from_proof(RemoteReader& reader,
                                                    const CellObservation& observation) {
  const values::Head& head = *observation.head;
  const values::Digest& proof_digest = *head.ancestry_proof;
  QV_ASSIGN_OR_RETURN(base::Bytes proof_bytes,
                      reader.bucket().get(values::bucket_object_key(
                          values::BucketObjectKind::AncestryProof, proof_digest)));
  QV_TRY(check_object_content(proof_digest, proof_bytes));
  QV_ASSIGN_OR_RETURN(values::AncestryProof proof,
                      values::wire_to_runtime(values::decode_ancestry_proof(proof_bytes)));
  std::optional<std::vector<values::Digest>> interval =
      values::ancestry_interval_from_floor(proof, head.revision, observation.floor);
  if (!interval || interval->empty()) {
    return integrity("ancestry proof does not cover the retained interval");
  }

  std::vector<std::optional<RetainedRevisionRef>> slots(interval->size());
  std::vector<std::size_t> fetched_positions;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < interval->size(); ++i) {
    QV_ASSIGN_OR_RETURN(RetainedRevisionRef cached,
                        reader.history_cache().cached_retained_revision((*interval)[i]));
    if (cached) {
      slots[i] = std::move(cached);
    } else {
      fetched_positions.push_back(i);
      names.push_back(
          values::bucket_object_key(values::BucketObjectKind::Revision, (*interval)[i]).str());
    }
  }
  if (!names.empty()) {
    QV_ASSIGN_OR_RETURN(std::vector<base::Bytes> fetched,
                        reader.batch_reader().read_batch(reader.bucket(), names));
    if (fetched.size() != names.size()) {
      return base::fail(base::ErrorKind::InternalFailure,
                        "immutable batch reader omitted a prepared revision header");
    }
    // A reader that builds recipes on demand authenticates the revisions side by
    // side (each holds only its record then); the first failure in batch order is
    // the result either way.
    std::vector<std::optional<base::Result<RetainedRevisionRef>>> authenticated(fetched.size());
    auto authenticate = [&](std::size_t j) {
      authenticated[j].emplace(authenticate_revision((*interval)[fetched_positions[j]], std::move(fetched[j]),
                                                     reader.recipe_reading(), reader.engine_profile(),
                                                     reader.key()));
    };
    if (reader.recipe_reading() == RecipeReading::OnDemand && fetched.size() > 1) {
      values::run_parallel(fetched.size(), std::min(fetched.size(), values::record_worker_count()), authenticate);
    } else {
      for (std::size_t j = 0; j < fetched.size(); ++j) {
        authenticate(j);
        if (!*authenticated[j]) break;
      }
    }
    for (std::size_t j = 0; j < fetched.size(); ++j) {
      QV_ASSIGN_OR_RETURN(slots[fetched_positions[j]], std::move(*authenticated[j]));
    }
  }
  QV_ASSIGN_OR_RETURN(std::vector<RetainedRevisionRef> chain,
                      transfer::complete_header_batch(std::move(slots)));

  // Oldest first from here on.
  if (chain.back()->digest != head.revision) return integrity("ancestry proof does not end at head");
  if (observation.floor) {
    if (chain.front()->digest != *observation.floor) {
      return integrity("ancestry proof omits the retention floor");
    }
  } else if (chain.front()->revision.parent()) {
    return integrity("ancestry proof omits genesis");
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (chain[i]->revision.parent() != chain[i - 1]->digest) {
      return integrity("ancestry proof revision path is disconnected");
    }
  }
  TransactionIdSet transaction_ids;
  for (const RetainedRevisionRef& revision : chain) {
    QV_TRY(add_transaction_ids(*revision, transaction_ids));
  }
  return retained_history_value(observation, std::vector<RetainedRevisionRef>(chain.rbegin(), chain.rend()),
                                std::move(transaction_ids));
}

// The chain found by following parent links from the head, one revision read at a
// time, until the floor or a revision without parent. It stops early at a revision
// of the previously cached history whose remaining entries already lead to the floor
// (or to genesis), and takes those entries over.
base::Result<RetainedHistoryRef> resolve_by_parent_walk(RemoteReader& reader,
                                                        const CellObservation& observation) {
  QV_ASSIGN_OR_RETURN(RetainedHistoryRef previous, reader.history_cache().current_history());
  const values::Head& head = *observation.head;
  const std::optional<values::Digest>& floor = observation.floor;

  // Positions in the previous list (newest first) and where it may be reused from.
  std::unordered_map<values::Digest, std::size_t> previous_position;
  std::optional<std::size_t> reuse_end;  // last reusable position, inclusive
  if (previous) {
    const auto& entries = previous->revisions();
    for (std::size_t i = 0; i < entries.size(); ++i) previous_position.emplace(entries[i]->digest, i);
    if (floor) {
      if (auto found = previous_position.find(*floor); found != previous_position.end()) {
        reuse_end = found->second;
      }
    } else if (!entries.empty() && !entries.back()->revision.parent()) {
      reuse_end = entries.size() - 1;
    }
  }

  std::unordered_set<values::Digest> visited;
  TransactionIdSet transaction_ids;
  std::vector<RetainedRevisionRef> list;
  values::Digest current = head.revision;
  for (;;) {
    if (reuse_end) {
      auto found = previous_position.find(current);
      if (found != previous_position.end() && found->second <= *reuse_end) {
        const auto& entries = previous->revisions();
        for (std::size_t i = found->second; i <= *reuse_end; ++i) {
          if (!visited.insert(entries[i]->digest).second) return integrity(kCycle);
          QV_TRY(add_transaction_ids(*entries[i], transaction_ids));
          list.push_back(entries[i]);
        }
        break;
      }
    }
    if (!visited.insert(current).second) return integrity(kCycle);
    QV_ASSIGN_OR_RETURN(RetainedRevisionRef revision, read_revision(reader, current));
    QV_TRY(add_transaction_ids(*revision, transaction_ids));
    list.push_back(revision);
    if (floor && current == *floor) break;
    const std::optional<values::Digest>& parent = revision->revision.parent();
    if (!parent) break;
    current = *parent;
  }
  if (floor && list.back()->digest != *floor) {
    return integrity("remote floor is not an ancestor of head");
  }
  return retained_history_value(observation, std::move(list), std::move(transaction_ids));
}

VerifiedInterval interval_of(const RetainedHistory& history) {
  VerifiedInterval interval;
  for (const RetainedRevisionRef& revision : history.revisions()) interval.insert(revision->digest);
  return interval;
}

// How the head changed between two readings whose head bytes differ. A publication
// moves the revision at the same epoch; a collector's tenure moves the epoch or only
// the state; so the text names what did change.
std::string head_change(const std::optional<values::Head>& before, const std::optional<values::Head>& after) {
  if (!after) return "; the head last moved from epoch " + std::to_string(before->epoch) + " to no head";
  const std::string at = " (revision " + after->revision.str() + ")";
  if (!before) return "; the head last moved to epoch " + std::to_string(after->epoch) + at;
  if (before->epoch != after->epoch) {
    return "; the head last moved from epoch " + std::to_string(before->epoch) + " to epoch " +
           std::to_string(after->epoch) + at;
  }
  const std::string epoch = " at epoch " + std::to_string(after->epoch);
  if (before->revision != after->revision) {
    return "; the head last moved from revision " + before->revision.str() + " to revision " +
           after->revision.str() + epoch;
  }
  if (before->state != after->state) {
    return "; the head last changed from " + std::string(values::head_state_text(before->state)) + " to " +
           std::string(values::head_state_text(after->state)) + epoch + at;
  }
  return "; the head last changed its ancestry proof" + epoch + at;
}

// What moved between the last two readings of the cells, for the error of cells
// that never settled: writers publishing move the head, a collector the floor.
std::string cells_kept_moving(const CellObservation& before, const CellObservation& after) {
  const bool head_moved = before.head_bytes != after.head_bytes;
  const bool floor_moved = before.floor_bytes != after.floor_bytes;
  std::string message = "remote ";
  message += head_moved && floor_moved ? "head and floor" : (floor_moved ? "floor" : "head");
  message += " kept moving while the retained history was read";
  if (head_moved) message += head_change(before.head, after.head);
  if (floor_moved) message += after.floor ? "; the floor last moved to " + std::string(after.floor->text()) : "; the floor went";
  return message;
}

}  // namespace

base::Result<ResolvedHistory> resolve_retained_history(RemoteReader& reader,
                                                       std::optional<CellObservation> observation) {
  RetainedHistoryCache& cache = reader.history_cache();
  CellObservation current;
  if (observation) {
    current = std::move(*observation);
  } else {
    QV_ASSIGN_OR_RETURN(current, read_cell_observation(reader.bucket()));
  }

  bool changed_during_resolution = false;
  for (int attempt = 0;; ++attempt) {
    QV_ASSIGN_OR_RETURN(CachedHistoryLookup lookup, cache.cached_history_for_observation(current));
    if (lookup.hit) return ResolvedHistory{std::move(current), std::move(lookup.history)};
    if (!current.head) {
      QV_TRY(cache.install_verified_history(current, nullptr, {}));
      return ResolvedHistory{std::move(current), nullptr};
    }

    std::optional<base::Result<RetainedHistoryRef>> resolved;
    if (current.head->ancestry_proof) {
      base::Result<RetainedHistoryRef> from_proof = resolve_from_proof(reader, current);
      if (from_proof) {
        resolved = std::move(from_proof);
      } else if (!falls_back_to_parent_walk(from_proof.error().kind)) {
        return base::fail(std::move(from_proof).error());
      }
    }
    if (!resolved) resolved = resolve_by_parent_walk(reader, current);

    if (!*resolved) {
      base::RuntimeError error = std::move(*resolved).error();
      if (error.kind != base::ErrorKind::Missing && error.kind != base::ErrorKind::Integrity) {
        return base::fail(std::move(error));
      }
      QV_ASSIGN_OR_RETURN(CellObservation now, read_cell_observation(reader.bucket()));
      if (observations_equal(now, current)) {
        if (error.kind == base::ErrorKind::Missing) {
          return integrity("retained revision ancestry is missing a revision object");
        }
        return base::fail(std::move(error));
      }
      current = std::move(now);
      changed_during_resolution = true;
      if (attempt == kLastResolutionAttempt) {
        return base::fail(base::ErrorKind::SyncDeferred,
                          "remote retention changed during history resolution");
      }
      continue;
    }

    RetainedHistoryRef history = std::move(**resolved);
    QV_ASSIGN_OR_RETURN(CellObservation now, read_cell_observation(reader.bucket()));
    if (observations_equal(now, current)) {
      QV_TRY(cache.install_verified_history(current, history, interval_of(*history)));
      return ResolvedHistory{std::move(current), std::move(history)};
    }
    if (attempt == kLastResolutionAttempt) {
      if (changed_during_resolution) {
        return base::fail(base::ErrorKind::SyncDeferred,
                          "remote retention changed during history resolution");
      }
      return base::fail(base::ErrorKind::Unavailable, cells_kept_moving(current, now));
    }
    current = std::move(now);
  }
}

base::Result<std::optional<RetainedExtension>> install_published_revision(
    RetainedHistoryCache& cache, const CellObservation& current,
    const CellObservation& replacement, values::Revision published, values::Digest digest) {
  return cache.prepare_retained_extension(
      current, replacement, make_retained_revision(std::move(digest), std::move(published)));
}

}  // namespace quorvel::exchange

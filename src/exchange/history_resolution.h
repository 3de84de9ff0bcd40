// Resolution of the retained history: the chain of revisions the bucket promises to
// keep, from the head revision back, parent by parent, to the floor revision, or to
// the revision without parent when the bucket has no floor.
//
// A resolution reads the cells as one observation; takes the history from the shared
// cache when the cells are byte-identical to the ones it was verified against;
// otherwise resolves the chain, preferably from the head's ancestry proof with one
// batch read of the revisions the cache does not know, else by walking parent links;
// checks the chain (ends at the head, starts at the floor or genesis, parent links
// only, no cycle, no transaction ID twice); reads the cells again and accepts the
// result only when they did not move, running at most four resolutions per call; and
// installs what it verified in the cache for the next caller.
//
// Runs on the caller's thread with the reader taken exclusively; the cache lock is
// held only for single lookups and the install, never across a bucket read.
#pragma once

#include <optional>

#include "base/result.h"
#include "exchange/cell_observation.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_history.h"
#include "exchange/retained_history_cache.h"
#include "values/domain.h"
#include "values/revision.h"

namespace quorvel::exchange {

// The observation a resolution was verified against and its history (null exactly
// when the observation has no head).
struct ResolvedHistory {
  CellObservation observation;
  RetainedHistoryRef history;
};

// Resolves the retained history against `observation` when the caller read one, else
// against the cells read here. Failures beyond the readers' own: integrity_error
// "retained revision ancestry contains a cycle", "retained history repeats a
// transaction ID", "remote floor is not an ancestor of head", "retained revision
// ancestry is missing a revision object" (each only while the cells stay unchanged);
// internal_failure "immutable batch reader omitted a prepared revision header";
// sync_deferred "remote retention changed during history resolution"; unavailable
// "remote head kept moving while the retained history was read; the head last
// moved from epoch A to epoch B (revision R)", or "from revision R1 to revision R2
// at epoch E" when a publication moved it, or "changed from open to cleaning at
// epoch E (revision R)" (and the floor, as they moved) when the cells changed at
// every reading. A damaged or missing proof only makes
// the resolution fall back to the parent walk.
base::Result<ResolvedHistory> resolve_retained_history(
    RemoteReader& reader, std::optional<CellObservation> observation = std::nullopt);

// Wraps a revision a publication is about to make the head into a retained revision
// and prepares the cache's extension by it (prepare_retained_extension); the
// publication installs the result with install_retained_extension after its head swap.
base::Result<std::optional<RetainedExtension>> install_published_revision(
    RetainedHistoryCache& cache, const CellObservation& current,
    const CellObservation& replacement, values::Revision published, values::Digest digest);

}  // namespace quorvel::exchange

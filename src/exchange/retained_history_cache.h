// RetainedHistoryCache remembers, for one remote identity (bucket adapter object,
// engine profile, optional key), the last verified retained history and the cell
// observation it was verified against, the revisions authenticated with it and the
// recipe lists decoded from them, so that repeated exchanges, rebases and retained
// checks on unchanged cells read nothing from the bucket.
//
// States: empty (no observation) and verified (an observation, with a history
// exactly when the observation has a head). Resolution and the installation of a
// publication's extension make it verified; invalidation and the clearing steps of
// prepare_retained_extension make it empty. Decoded recipes survive everything but
// invalidation and the interval filter of install_verified_history.
//
// Ownership and threads: shared (std::shared_ptr) between the exchange's
// publication context and every remote reader of that identity, and called from any
// thread. One mutex guards every mutable member; each operation holds it only for
// its own in-memory work, never across a bucket read (resolutions read outside the
// lock and install afterwards). A thread that throws while holding the lock poisons
// it; every later operation then fails with unavailable "retained-history cache lock
// is poisoned". An operation that fails leaves the cache as it was unless it says
// otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "exchange/cell_observation.h"
#include "exchange/retained_history.h"
#include "storage/bucket_storage.h"
#include "values/domain.h"
#include "values/recipe.h"

namespace quorvel::exchange {

using DecodedRecipes = std::shared_ptr<const std::vector<values::Recipe>>;

// The set of revision digests a resolution verified.
using VerifiedInterval = std::set<values::Digest>;

// Prepared by a publication before its head swap and installed once after it.
struct RetainedExtension {
  RetainedHistoryRef history;     // the extended history, published revision first
  CellObservation before;         // the cells the publication started from
  CellObservation replacement;    // the cells after its head swap
  RetainedRevisionRef published;  // the published revision
};

// The result of the cache's hit test.
struct CachedHistoryLookup {
  bool hit = false;
  RetainedHistoryRef history;  // null on a miss, and on a hit of an observation without head
};

class RetainedHistoryCache {
 public:
  // An empty cache for the identity. `bucket` is compared by the identity of the
  // adapter object it points to, never by content.
  RetainedHistoryCache(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                       values::EngineProfile engine_profile, std::optional<EncryptionKey> key);
  RetainedHistoryCache(const RetainedHistoryCache&) = delete;
  RetainedHistoryCache& operator=(const RetainedHistoryCache&) = delete;

  values::EngineProfile engine_profile() const { return engine_profile_; }
  const std::optional<EncryptionKey>& key() const { return key_; }

  // True for the very same adapter object, an equal engine profile and keys both
  // absent or both present and byte-equal.
  bool cache_identity_matches(const std::shared_ptr<storage::BucketStorageAdapter>& bucket,
                              values::EngineProfile engine_profile,
                              const std::optional<EncryptionKey>& key) const;

  // A hit when the cache holds an observation whose head and floor bytes equal the
  // given one's; the cache is not changed.
  base::Result<CachedHistoryLookup> cached_history_for_observation(
      const CellObservation& observation);

  // Stores a verified (observation, history) pair: the authenticated revisions become
  // the history's, decoded recipes outside `interval` are dropped. Fails with
  // internal_failure "verified history disagrees with its cell observation" (history
  // present without a decoded head, or absent with one) and "verified history cache
  // interval is inconsistent" (the history's digests differ from `interval`), before
  // taking the lock.
  base::Result<> install_verified_history(const CellObservation& observation,
                                          RetainedHistoryRef history,
                                          const VerifiedInterval& interval);

  // The authenticated revision of that digest, or null.
  base::Result<RetainedRevisionRef> cached_retained_revision(const values::Digest& digest);

  // The history currently cached (null when none): the start of a parent walk.
  base::Result<RetainedHistoryRef> current_history();

  // The revision's recipes checked against its transaction IDs (sealed ones opened
  // with the cache's key), decoded once per revision and then shared. A decoding
  // failure is returned converted like any wire error, and nothing is stored.
  base::Result<DecodedRecipes> decoded_recipes_for(const RetainedRevision& revision);
  // The same for a shared revision: plain recipes are then shared with the revision
  // itself instead of copied (the result keeps the revision alive).
  base::Result<DecodedRecipes> decoded_recipes_for(const RetainedRevisionRef& revision);

  // Forgets everything but the identity.
  base::Result<> invalidate_retained_history_cache();

  // Prepares the extension of the cached history by a publication that swaps the
  // cells from `before` to `replacement` with `published` as the new head revision.
  // When the cache does not describe `before` (or its chain does not lead to the
  // published revision's parent) it forgets its history and authenticated revisions
  // and answers no extension. Integrity failures: "publication changed the retention
  // floor", "genesis publication has an invalid parent", "child publication has no
  // retained parent", "publication replacement has no head", "publication
  // replacement does not name the prepared revision", "authenticated revision cache
  // disagrees with itself", "published revision repeats a transaction ID".
  base::Result<std::optional<RetainedExtension>> prepare_retained_extension(
      const CellObservation& before, const CellObservation& replacement,
      RetainedRevisionRef published);

  // Installs a prepared extension after the head swap succeeded; nothing when the
  // cache has moved on from the extension's `before` cells meanwhile. No extension:
  // nothing happens.
  base::Result<> install_retained_extension(const std::optional<RetainedExtension>& extension);

  // The number of recipe lists decoded and stored so far (never decreases).
  base::Result<std::uint64_t> decode_count();
  // The number of authenticated revisions held.
  base::Result<std::size_t> authenticated_revision_count();
  // The verified observation, absent when the cache is empty.
  base::Result<std::optional<CellObservation>> verified_observation();

  // The cache's lock, for tests that poison it.
  base::PoisonableMutex& mutex_for_testing() { return mutex_; }

 private:
  base::Result<base::PoisonGuard> lock();
  // Callers hold the lock.
  void forget_history();
  void replace_authenticated(const RetainedHistoryRef& history);

  const std::shared_ptr<storage::BucketStorageAdapter> bucket_;
  const values::EngineProfile engine_profile_;
  const std::optional<EncryptionKey> key_;

  base::PoisonableMutex mutex_{"retained-history cache"};
  // Guarded by mutex_.
  std::optional<CellObservation> observation_;
  RetainedHistoryRef history_;
  std::unordered_map<values::Digest, RetainedRevisionRef> authenticated_;
  std::unordered_map<values::Digest, DecodedRecipes> decoded_recipes_;
  std::uint64_t decode_count_ = 0;
};

using RetainedHistoryCacheRef = std::shared_ptr<RetainedHistoryCache>;

}  // namespace quorvel::exchange

// The shared retained-history cache; see retained_history_cache.h.
#include "exchange/retained_history_cache.h"

#include <limits>
#include <string>
#include <utility>

#include "base/out_of_memory.h"
#include "exchange/history_errors.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

// Equal floor cells: both absent, or both present with the same bytes.
bool same_floor(const CellObservation& a, const CellObservation& b) {
  return a.floor_bytes == b.floor_bytes;
}

}  // namespace

RetainedHistoryCache::RetainedHistoryCache(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                           values::EngineProfile engine_profile,
                                           std::optional<EncryptionKey> key)
    : bucket_(std::move(bucket)), engine_profile_(engine_profile), key_(std::move(key)) {}

// The mutex is held as long as the returned guard lives, so callers bind it to a local for the
// rest of their work. The private helpers do not lock, which lets an operation call them under its
// own guard.
base::Result<base::PoisonGuard> RetainedHistoryCache::lock() {
  auto guard = mutex_.lock();
  if (!guard) {
    return base::fail(base::ErrorKind::Unavailable, "retained-history cache lock is poisoned");
  }
  return std::move(*guard);
}

// Authenticated revisions are left to the caller, who must clear them too:
// cached_retained_revision answers from that map without looking at the observation.
void RetainedHistoryCache::forget_history() {
  observation_.reset();
  history_.reset();
}

// Rebuilding from empty drops revisions that are no longer in the chain. A null history leaves the
// map empty. The entries share their records with the history rather than copying them.
void RetainedHistoryCache::replace_authenticated(const RetainedHistoryRef& history) {
  authenticated_.clear();
  if (!history) return;
  for (const RetainedRevisionRef& revision : history->revisions()) {
    authenticated_.insert_or_assign(revision->digest, revision);
  }
}

// No lock is needed, since the three members compared are const and set by the constructor.
bool RetainedHistoryCache::cache_identity_matches(
    const std::shared_ptr<storage::BucketStorageAdapter>& bucket,
    values::EngineProfile engine_profile, const std::optional<EncryptionKey>& key) const {
  return bucket_.get() == bucket.get() && engine_profile_ == engine_profile && key_ == key;
}

base::Result<CachedHistoryLookup> RetainedHistoryCache::cached_history_for_observation(
    const CellObservation& observation) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  if (!observation_ || !observations_equal(*observation_, observation)) {
    return CachedHistoryLookup{};
  }
  // A hit may carry a null history, meaning the cells were verified to have no head; callers must
  // test the flag and not the pointer.
  return CachedHistoryLookup{true, history_};
}

base::Result<> RetainedHistoryCache::install_verified_history(const CellObservation& observation,
                                                              RetainedHistoryRef history,
                                                              const VerifiedInterval& interval) {
  if (static_cast<bool>(history) != observation.head.has_value()) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "verified history disagrees with its cell observation");
  }
  // Both sides are sets, so the comparison ignores order and asks for exactly the same digests: a
  // history of C, B matches {B, C} but not {A, B, C}.
  VerifiedInterval history_digests;
  if (history) {
    for (const RetainedRevisionRef& revision : history->revisions()) {
      history_digests.insert(revision->digest);
    }
  }
  if (history_digests != interval) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "verified history cache interval is inconsistent");
  }

  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  // This must come before the history is moved into its member below; afterwards the parameter
  // would be null and the map would end up empty.
  replace_authenticated(history);
  // Recipes of revisions that stay in the interval are kept and need no second decoding. With
  // recipes held for A and B and an interval of {B, C}, only A's are dropped.
  std::erase_if(decoded_recipes_,
                [&](const auto& entry) { return !interval.contains(entry.first); });
  observation_ = observation;
  history_ = std::move(history);
  return {};
}

base::Result<RetainedRevisionRef> RetainedHistoryCache::cached_retained_revision(
    const values::Digest& digest) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  auto found = authenticated_.find(digest);
  // Not finding the digest is a success with a null pointer, so callers must test the pointer as
  // well as the result.
  if (found == authenticated_.end()) return RetainedRevisionRef();
  return found->second;
}

base::Result<RetainedHistoryRef> RetainedHistoryCache::current_history() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  return history_;
}

// The lock is held through the decoding, so two threads asking for the same revision decode it
// once and the second finds the stored list. A failure returns before anything is stored, and a
// later call tries again.
base::Result<DecodedRecipes> RetainedHistoryCache::decoded_recipes_for(
    const RetainedRevision& revision) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  if (auto found = decoded_recipes_.find(revision.digest); found != decoded_recipes_.end()) {
    return found->second;
  }
  // Opening sealed recipes needs OpenSSL's cipher context: without memory for it,
  // out of memory, with nothing kept.
  QV_ASSIGN_OR_RETURN(std::vector<values::Recipe> recipes,
                      base::out_of_memory_as_error([&]() -> base::Result<std::vector<values::Recipe>> {
                        return values::wire_to_runtime(values::check_revision_recipes(revision.revision, key_view(key_)));
                      }));
  auto shared = std::make_shared<const std::vector<values::Recipe>>(std::move(recipes));
  decoded_recipes_.emplace(revision.digest, shared);
  // The counter stops at its maximum instead of wrapping to zero, which keeps it from ever
  // decreasing.
  if (decode_count_ < std::numeric_limits<std::uint64_t>::max()) ++decode_count_;
  return DecodedRecipes(std::move(shared));
}

base::Result<DecodedRecipes> RetainedHistoryCache::decoded_recipes_for(const RetainedRevisionRef& revision) {
  if (revision == nullptr) {
    return base::fail(base::ErrorKind::ContractViolation, "decoded recipes need a retained revision");
  }
  // Revisions without plain recipes go to the other overload. This has to happen before the lock
  // is taken here, because that overload takes it itself.
  if (revision->revision.plain_recipes() == nullptr) return decoded_recipes_for(*revision);
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  if (auto found = decoded_recipes_.find(revision->digest); found != decoded_recipes_.end()) {
    return found->second;
  }
  // Plain recipes were checked against the transaction IDs when the revision was
  // read; only the key must agree.
  QV_TRY(values::wire_to_runtime(values::check_revision_key_identity(revision->revision, key_view(key_))));
  // This shared_ptr points at the recipe list inside the revision but shares ownership of the
  // whole revision, so nothing is copied and the list lives as long as any holder, including the
  // map entry.
  DecodedRecipes shared(revision, revision->revision.plain_recipes());
  decoded_recipes_.emplace(revision->digest, shared);
  if (decode_count_ < std::numeric_limits<std::uint64_t>::max()) ++decode_count_;
  return shared;
}

// Unlike the clearing step in prepare_retained_extension, this drops the decoded recipes as well.
// The decode count is kept.
base::Result<> RetainedHistoryCache::invalidate_retained_history_cache() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  authenticated_.clear();
  decoded_recipes_.clear();
  forget_history();
  return {};
}

// Apart from the clearing step the cache is only read here; the result takes effect in
// install_retained_extension. The published revision must not be null, as it is dereferenced
// without a test.
base::Result<std::optional<RetainedExtension>> RetainedHistoryCache::prepare_retained_extension(
    const CellObservation& before, const CellObservation& replacement,
    RetainedRevisionRef published) {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  // The cache describes other cells than the publication started from, or a chain
  // that does not lead to the published parent: its history may not be extended, so
  // it is dropped and the next exchange resolves afresh. Decoded recipes stay.
  auto clear = [this]() -> std::optional<RetainedExtension> {
    authenticated_.clear();
    forget_history();
    return std::nullopt;
  };

  // Staleness is tested before the integrity checks, so a cache that describes other cells gives
  // no extension rather than an error.
  if (!observation_ || !observations_equal(*observation_, before)) return clear();
  if (!same_floor(replacement, before)) return integrity("publication changed the retention floor");

  const std::optional<values::Digest>& parent = published->revision.parent();
  std::vector<RetainedRevisionRef> inherited;
  const TransactionIdSet* inherited_ids = nullptr;
  // Without a head before the swap this is the first revision: it may have no parent, no history
  // may be cached, and the inherited list and IDs stay empty.
  if (!before.head) {
    if (history_ || parent) return integrity("genesis publication has an invalid parent");
  } else {
    if (!history_) return clear();
    if (!parent) return integrity("child publication has no retained parent");
    // A cached history has a decoded head, since retained_history_value refuses to build one
    // without it.
    const values::Head& cached_head = *history_->observation().head;
    // The parent must be the head of both the cached chain and the starting cells; otherwise
    // putting the new revision in front would leave a gap in the parent links.
    if (*parent != cached_head.revision || *parent != before.head->revision) return clear();
    inherited = history_->revisions();
    inherited_ids = &history_->transaction_ids();
  }

  if (!replacement.head) return integrity("publication replacement has no head");
  if (replacement.head->state != values::HeadState::Open ||
      replacement.head->revision != published->digest) {
    return integrity("publication replacement does not name the prepared revision");
  }
  if (auto found = authenticated_.find(published->digest);
      found != authenticated_.end() && !(*found->second == *published)) {
    return integrity("authenticated revision cache disagrees with itself");
  }

  // The inherited set is copied, so the cached history stays as it is. An insertion fails both for
  // an ID already in the chain and for one repeated within the published revision.
  TransactionIdSet transaction_ids = inherited_ids ? *inherited_ids : TransactionIdSet();
  for (const std::string& id : published->revision.transaction_ids()) {
    if (!transaction_ids.insert(id).second) {
      return integrity("published revision repeats a transaction ID");
    }
  }

  std::vector<RetainedRevisionRef> revisions;
  revisions.reserve(inherited.size() + 1);
  // The published revision goes first to keep the newest-first order: inherited B, A and published
  // C give C, B, A.
  revisions.push_back(published);
  revisions.insert(revisions.end(), inherited.begin(), inherited.end());
  QV_ASSIGN_OR_RETURN(
      RetainedHistoryRef extended,
      retained_history_value(replacement, std::move(revisions), std::move(transaction_ids)));
  return std::optional<RetainedExtension>(
      RetainedExtension{std::move(extended), before, replacement, std::move(published)});
}

base::Result<> RetainedHistoryCache::install_retained_extension(
    const std::optional<RetainedExtension>& extension) {
  if (!extension) return {};
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  // The lock was released between preparing and installing, so another thread may have replaced or
  // cleared the cache. That counts as success: the extension is simply not used.
  if (!observation_ || !observations_equal(*observation_, extension->before)) return {};
  const RetainedRevision& published = *extension->published;
  // Two different records under one digest make the cache unreliable. Decoded recipes go too,
  // because they are keyed by digest alone and may belong to the other record. The caller still
  // gets success.
  if (auto found = authenticated_.find(published.digest);
      found != authenticated_.end() && !(*found->second == published)) {
    authenticated_.clear();
    decoded_recipes_.clear();
    forget_history();
    return {};
  }
  // Decoded recipes are left in place, since the extension keeps the inherited revisions and only
  // adds one.
  replace_authenticated(extension->history);
  observation_ = extension->replacement;
  history_ = extension->history;
  return {};
}

base::Result<std::uint64_t> RetainedHistoryCache::decode_count() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  return decode_count_;
}

base::Result<std::size_t> RetainedHistoryCache::authenticated_revision_count() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  return authenticated_.size();
}

base::Result<std::optional<CellObservation>> RetainedHistoryCache::verified_observation() {
  QV_ASSIGN_OR_RETURN(base::PoisonGuard guard, lock());
  return observation_;
}

}  // namespace quorvel::exchange

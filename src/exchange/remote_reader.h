// RemoteReader is the reader every consumer of remote history goes through: it reads
// immutable objects from one bucket, authenticates each against its name, refuses
// revisions of another engine profile or encryption key, and turns a revision into a
// RevisionSnapshot (the authenticated revision and the ordered digests of its pages).
//
// A reader holds shared handles to the bucket adapter (whose object identity also
// identifies the remote), an ImmutableBatchReader that fans batches of object reads
// out to transfer threads, and the RetainedHistoryCache of its remote identity,
// which readers built with with_cache share. Its own state is the list of the two
// most recently used revision snapshots.
//
// Threads: one caller at a time uses a reader (its operations take it by non-const
// reference); the shared handles are safe across threads. Operations run on the
// caller's thread except read_batch, which returns when all of its workers are done.
// Nothing here writes to the bucket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "exchange/object_authentication.h"
#include "exchange/retained_history.h"
#include "exchange/retained_history_cache.h"
#include "storage/bucket_storage.h"
#include "transfer/immutable_read_service.h"
#include "transfer/transfer_pool.h"
#include "values/bucket_keys.h"
#include "values/domain.h"

namespace quorvel::exchange {

// The largest read concurrency of a reader's batch reader.
inline constexpr std::uint64_t kMaxRemoteReadConcurrency = transfer::kMaxReadConcurrency;

// A revision and its page list: entry i of piece_digests names page i.
struct RevisionSnapshot {
  RetainedRevisionRef revision;
  values::PinnedPieceList piece_digests;
};
using RevisionSnapshotRef = std::shared_ptr<const RevisionSnapshot>;

class RemoteReader {
 public:
  // A reader with the fixed-concurrency transfer pool at `read_concurrency` and a new,
  // empty cache of this identity. contract_violation "immutable read concurrency must
  // be between 1 and 256" outside 1 to 256.
  static base::Result<RemoteReader> create(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                           values::EngineProfile engine_profile,
                                           std::optional<EncryptionKey> key,
                                           std::uint64_t read_concurrency);
  // A reader with the caller's batch reader and a new, empty cache of this identity.
  static RemoteReader with_batch_reader(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                        values::EngineProfile engine_profile,
                                        std::optional<EncryptionKey> key,
                                        std::shared_ptr<transfer::ImmutableBatchReader> batch_reader);
  // A reader that shares an existing cache, which must belong to this very bucket
  // object, engine profile and key; else contract_violation "retained-history cache
  // belongs to another remote identity".
  static base::Result<RemoteReader> with_cache(
      std::shared_ptr<storage::BucketStorageAdapter> bucket, values::EngineProfile engine_profile,
      std::optional<EncryptionKey> key, std::shared_ptr<transfer::ImmutableBatchReader> batch_reader,
      RetainedHistoryCacheRef history_cache);

  RemoteReader(RemoteReader&&) noexcept = default;
  RemoteReader& operator=(RemoteReader&&) noexcept = default;
  RemoteReader(const RemoteReader&) = delete;
  RemoteReader& operator=(const RemoteReader&) = delete;

  storage::BucketStorageAdapter& bucket() const { return *bucket_; }
  const std::shared_ptr<storage::BucketStorageAdapter>& bucket_handle() const { return bucket_; }
  transfer::ImmutableBatchReader& batch_reader() const { return *batch_reader_; }
  const std::shared_ptr<transfer::ImmutableBatchReader>& batch_reader_handle() const {
    return batch_reader_;
  }
  RetainedHistoryCache& history_cache() const { return *history_cache_; }
  const RetainedHistoryCacheRef& history_cache_handle() const { return history_cache_; }
  values::EngineProfile engine_profile() const { return engine_profile_; }
  const std::optional<EncryptionKey>& key() const { return key_; }
  // How the revisions this reader fetches read their plain recipes: built at once
  // (the default: synchronisation uses them), or on first use (a read-only reader,
  // which then holds a large record once and builds nothing it does not ask for).
  RecipeReading recipe_reading() const { return recipe_reading_; }
  // The most recently used revision snapshots, most recent last. A snapshot is the
  // verified content of a content-addressed revision, so another reader of the same
  // remote identity may start from them (remember_snapshot) instead of reading the
  // manifest and chunks again.
  using RecentSnapshots = std::vector<std::pair<values::Digest, RevisionSnapshotRef>>;
  const RecentSnapshots& recent_snapshots() const { return recent_snapshots_; }
  void remember_snapshot(const values::Digest& digest, RevisionSnapshotRef snapshot);
  void set_recipe_reading(RecipeReading reading) { recipe_reading_ = reading; }

 private:
  RemoteReader(std::shared_ptr<storage::BucketStorageAdapter> bucket,
               values::EngineProfile engine_profile, std::optional<EncryptionKey> key,
               std::shared_ptr<transfer::ImmutableBatchReader> batch_reader,
               RetainedHistoryCacheRef history_cache)
      : bucket_(std::move(bucket)),
        batch_reader_(std::move(batch_reader)),
        history_cache_(std::move(history_cache)),
        engine_profile_(engine_profile),
        key_(std::move(key)) {}
  friend base::Result<RevisionSnapshotRef> resolve_revision_snapshot(RemoteReader& reader,
                                                                     const values::Digest& digest);

  // Most recently used last; at most kRecentSnapshots entries.
  static constexpr std::size_t kRecentSnapshots = 2;
  std::vector<std::pair<values::Digest, RevisionSnapshotRef>> recent_snapshots_;
  std::shared_ptr<storage::BucketStorageAdapter> bucket_;
  std::shared_ptr<transfer::ImmutableBatchReader> batch_reader_;
  RetainedHistoryCacheRef history_cache_;
  values::EngineProfile engine_profile_;
  std::optional<EncryptionKey> key_;
  RecipeReading recipe_reading_ = RecipeReading::Build;
};

// `n` itself when it lies in 1 to 256; else contract_violation "immutable read
// concurrency must be between 1 and 256".
base::Result<std::uint64_t> check_read_concurrency(std::uint64_t n);

// The authenticated revision: from the cache's authenticated revisions without any
// bucket access when it is there, else "revisions/<digest>" fetched and authenticated
// (see authenticate_revision). Bucket errors, missing included, pass unchanged. A
// revision read here is not added to the cache: only verified history puts it there.
base::Result<RetainedRevisionRef> read_revision(RemoteReader& reader, const values::Digest& digest);

// The revision's snapshot: from the two most recently used when there, else the
// revision (read_revision), its manifest (one get) and its distinct chunks (one batch),
// each checked against its name, then the revision verified against manifest and
// chunks. Failures: the bucket's errors unchanged; internal_failure "immutable batch
// reader omitted a prepared result" when the batch answers a different count;
// converted wire errors. A failure leaves the recent list as it was.
base::Result<RevisionSnapshotRef> resolve_revision_snapshot(RemoteReader& reader,
                                                            const values::Digest& digest);

}  // namespace quorvel::exchange

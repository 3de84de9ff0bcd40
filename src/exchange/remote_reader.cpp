// The remote reader's construction, revision reads and revision snapshots; see
// remote_reader.h.
#include "exchange/remote_reader.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>

#include "exchange/object_authentication.h"
#include "values/bucket_records.h"
#include "values/revision.h"
#include "values/wire_error.h"

namespace quorvel::exchange {

// The transfer:: qualifier is needed: an unqualified call here would resolve to this same function
// and recurse.
base::Result<std::uint64_t> check_read_concurrency(std::uint64_t n) {
  return transfer::check_read_concurrency(n);
}

base::Result<RemoteReader> RemoteReader::create(
    std::shared_ptr<storage::BucketStorageAdapter> bucket, values::EngineProfile engine_profile,
    std::optional<EncryptionKey> key, std::uint64_t read_concurrency) {
  // A refused concurrency returns before any pool or cache is built.
  QV_TRY(check_read_concurrency(read_concurrency));
  return with_batch_reader(std::move(bucket), engine_profile, std::move(key),
                           std::make_shared<transfer::TransferPool>(read_concurrency));
}

RemoteReader RemoteReader::with_batch_reader(
    std::shared_ptr<storage::BucketStorageAdapter> bucket, values::EngineProfile engine_profile,
    std::optional<EncryptionKey> key, std::shared_ptr<transfer::ImmutableBatchReader> batch_reader) {
  // The cache takes copies of the bucket handle and key, so it must be built before the next
  // statement moves them into the reader. Both then share one bucket object, and with_cache later
  // compares that identity.
  auto cache = std::make_shared<RetainedHistoryCache>(bucket, engine_profile, key);
  return RemoteReader(std::move(bucket), engine_profile, std::move(key), std::move(batch_reader),
                      std::move(cache));
}

base::Result<RemoteReader> RemoteReader::with_cache(
    std::shared_ptr<storage::BucketStorageAdapter> bucket, values::EngineProfile engine_profile,
    std::optional<EncryptionKey> key, std::shared_ptr<transfer::ImmutableBatchReader> batch_reader,
    RetainedHistoryCacheRef history_cache) {
  // The comparison needs the handles intact, so it comes before the moves below. It matters
  // because read_revision answers from the cache without asking the bucket, so a foreign cache
  // could supply another remote's revisions.
  if (!history_cache->cache_identity_matches(bucket, engine_profile, key)) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "retained-history cache belongs to another remote identity");
  }
  return RemoteReader(std::move(bucket), engine_profile, std::move(key), std::move(batch_reader),
                      std::move(history_cache));
}

void RemoteReader::remember_snapshot(const values::Digest& digest, RevisionSnapshotRef snapshot) {
  // Removing a known entry before appending keeps each digest in the list once and makes it the
  // most recent. With A, B held, remembering A gives B, A; remembering C then gives B, A, C, and
  // the trim drops B.
  auto known = std::find_if(recent_snapshots_.begin(), recent_snapshots_.end(),
                            [&](const auto& entry) { return entry.first == digest; });
  if (known != recent_snapshots_.end()) recent_snapshots_.erase(known);
  recent_snapshots_.emplace_back(digest, std::move(snapshot));
  while (recent_snapshots_.size() > kRecentSnapshots) recent_snapshots_.erase(recent_snapshots_.begin());
}

base::Result<RetainedRevisionRef> read_revision(RemoteReader& reader,
                                                const values::Digest& digest) {
  QV_ASSIGN_OR_RETURN(RetainedRevisionRef cached,
                      reader.history_cache().cached_retained_revision(digest));
  // A null reference means a cache miss rather than an error, and only then is the bucket read.
  if (cached) return cached;
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, reader.bucket().get(values::bucket_object_key(
                                             values::BucketObjectKind::Revision, digest)));
  return authenticate_revision(digest, std::move(bytes), reader.recipe_reading(), reader.engine_profile(),
                               reader.key());
}

base::Result<RevisionSnapshotRef> resolve_revision_snapshot(RemoteReader& reader,
                                                            const values::Digest& digest) {
  auto& recent = reader.recent_snapshots_;
  if (auto hit = std::find_if(recent.begin(), recent.end(),
                              [&](const auto& entry) { return entry.first == digest; });
      hit != recent.end()) {
    // Moves the hit to the back and keeps the order of the rest: a hit on A in A, B gives B, A. A
    // hit already at the back stays where it is.
    std::rotate(hit, hit + 1, recent.end());
    return recent.back().second;
  }

  QV_ASSIGN_OR_RETURN(RetainedRevisionRef revision, read_revision(reader, digest));
  const values::Digest& manifest_digest = revision->revision.manifest_digest();
  QV_ASSIGN_OR_RETURN(base::Bytes manifest_bytes,
                      reader.bucket().get(values::bucket_object_key(
                          values::BucketObjectKind::Manifest, manifest_digest)));
  // The bytes are checked before decoding, so the decoder runs only on content that matches the
  // name.
  QV_TRY(check_object_content(manifest_digest, manifest_bytes));
  QV_ASSIGN_OR_RETURN(values::Manifest manifest,
                      values::wire_to_runtime(values::decode_manifest(manifest_bytes)));

  // Each distinct chunk is read once, in the order of its first occurrence.
  std::vector<values::Digest> chunk_digests;
  std::vector<std::string> chunk_names;
  std::unordered_set<values::Digest> seen;
  for (const values::Digest& chunk : manifest.chunk_digests) {
    // Both vectors grow together, so index i means the same chunk in each. A manifest listing X,
    // Y, X requests X, Y.
    if (!seen.insert(chunk).second) continue;
    chunk_digests.push_back(chunk);
    chunk_names.push_back(values::bucket_object_key(values::BucketObjectKind::Chunk, chunk).str());
  }
  QV_ASSIGN_OR_RETURN(std::vector<base::Bytes> chunk_bytes,
                      reader.batch_reader().read_batch(reader.bucket(), chunk_names));
  // The loop below indexes chunk_digests by result position, so a longer answer would run past its
  // end and a shorter one would leave chunks out of the map.
  if (chunk_bytes.size() != chunk_names.size()) {
    return base::fail(base::ErrorKind::InternalFailure,
                      "immutable batch reader omitted a prepared result");
  }
  values::ChunkMap chunks;
  for (std::size_t i = 0; i < chunk_bytes.size(); ++i) {
    // Results are matched to digests by position alone, so this check also catches a batch
    // returned in another order.
    QV_TRY(check_object_content(chunk_digests[i], chunk_bytes[i]));
    QV_ASSIGN_OR_RETURN(values::Chunk chunk,
                        values::wire_to_runtime(values::decode_chunk(chunk_bytes[i])));
    chunks.emplace(chunk_digests[i], std::move(chunk));
  }
  // The map holds each chunk once, while the manifest still carries the full chunk list with its
  // repeats.
  QV_ASSIGN_OR_RETURN(std::vector<values::Digest> pages,
                      values::wire_to_runtime(
                          values::verify_revision_objects(revision->revision, manifest, chunks)));

  // The revision handle can be moved only now, since the verification above still reads through
  // it.
  auto snapshot = std::make_shared<const RevisionSnapshot>(RevisionSnapshot{
      std::move(revision), std::make_shared<const std::vector<values::Digest>>(std::move(pages))});
  // No search for an existing entry is needed, because the lookup at the top missed this digest.
  // The list is first changed here, after the last step that can return an error.
  recent.emplace_back(digest, snapshot);
  while (recent.size() > RemoteReader::kRecentSnapshots) recent.erase(recent.begin());
  return RevisionSnapshotRef(std::move(snapshot));
}

}  // namespace quorvel::exchange

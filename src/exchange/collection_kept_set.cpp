// The kept set, the listing and the deletion of a collection; see
// collection_internal.h.
//
// The kept set is built from the records alone: the kept revisions name their
// manifests, the manifests their chunks and the chunks their pieces, so manifests and
// chunks are read (one batch each) and checked against the revisions, while piece
// objects are never fetched. The objects to delete are the listed keys outside the
// kept set, in ascending byte order.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exchange/collection.h"
#include "exchange/collection_internal.h"
#include "exchange/object_authentication.h"
#include "values/bucket_keys.h"
#include "values/wire_error.h"

namespace quorvel::exchange::collection_detail {
namespace {

values::BucketKey object_key(values::BucketObjectKind kind, const values::Digest& digest) {
  return values::bucket_object_key(kind, digest);
}

// One batch of the objects named by `digests` (distinct), each checked against its
// name. A short or long answer fails with internal_failure `omitted`; a missing
// object with integrity_error `missing`; other batch errors pass unchanged.
base::Result<std::vector<base::Bytes>> read_named_batch(RemoteReader& reader,
                                                        values::BucketObjectKind kind,
                                                        const std::vector<values::Digest>& digests,
                                                        std::string_view omitted,
                                                        std::string_view missing) {
  if (digests.empty()) return std::vector<base::Bytes>{};
  std::vector<std::string> names;
  names.reserve(digests.size());
  for (const values::Digest& digest : digests) names.push_back(object_key(kind, digest).str());
  auto fetched = reader.batch_reader().read_batch(reader.bucket(), names);
  if (!fetched) {
    if (fetched.error().kind == base::ErrorKind::Missing) {
      return base::fail(base::ErrorKind::Integrity, std::string(missing));
    }
    return std::unexpected(std::move(fetched).error());
  }
  if (fetched->size() != names.size()) {
    return base::fail(base::ErrorKind::InternalFailure, std::string(omitted));
  }
  for (std::size_t i = 0; i < digests.size(); ++i) {
    QV_TRY(check_object_content(digests[i], (*fetched)[i]));
  }
  return std::move(*fetched);
}

}  // namespace

base::Result<bool> head_still_matches(storage::BucketStorageAdapter& bucket,
                                      const base::Bytes& expected) {
  auto head = bucket.head_get();
  if (!head) {
    if (head.error().kind == base::ErrorKind::Missing) return false;
    return std::unexpected(std::move(head).error());
  }
  return *head == expected;
}

base::Result<KeySet> build_kept_set(RemoteReader& reader, const std::vector<NamedRevision>& kept,
                                    const std::optional<values::Digest>& head_proof) {
  KeySet keys;
  for (const NamedRevision& revision : kept) {
    keys.insert(object_key(values::BucketObjectKind::Revision, revision.digest));
  }

  // Manifests, each distinct one once.
  std::vector<values::Digest> manifest_digests;
  for (const NamedRevision& revision : kept) {
    const values::Digest& digest = revision.revision.manifest_digest();
    if (keys.insert(object_key(values::BucketObjectKind::Manifest, digest)).second) {
      manifest_digests.push_back(digest);
    }
  }
  QV_ASSIGN_OR_RETURN(std::vector<base::Bytes> manifest_bytes,
                      read_named_batch(reader, values::BucketObjectKind::Manifest,
                                       manifest_digests, "manifest batch omitted a prepared result",
                                       "retained manifest object is missing"));
  std::map<values::Digest, values::Manifest> manifests;
  for (std::size_t i = 0; i < manifest_digests.size(); ++i) {
    QV_ASSIGN_OR_RETURN(values::Manifest manifest,
                        values::wire_to_runtime(values::decode_manifest(manifest_bytes[i])));
    manifests.emplace(manifest_digests[i], std::move(manifest));
  }

  // Chunks of every resolved manifest, each distinct one once.
  std::vector<values::Digest> chunk_digests;
  for (const auto& [digest, manifest] : manifests) {
    for (const values::Digest& chunk : manifest.chunk_digests) {
      if (keys.insert(object_key(values::BucketObjectKind::Chunk, chunk)).second) {
        chunk_digests.push_back(chunk);
      }
    }
  }
  QV_ASSIGN_OR_RETURN(std::vector<base::Bytes> chunk_bytes,
                      read_named_batch(reader, values::BucketObjectKind::Chunk, chunk_digests,
                                       "chunk batch omitted a prepared result",
                                       "retained chunk object is missing"));
  values::ChunkMap chunks;
  for (std::size_t i = 0; i < chunk_digests.size(); ++i) {
    QV_ASSIGN_OR_RETURN(values::Chunk chunk,
                        values::wire_to_runtime(values::decode_chunk(chunk_bytes[i])));
    chunks.emplace(chunk_digests[i], std::move(chunk));
  }

  // Every kept revision verified against its own manifest and chunks; its pieces.
  for (const NamedRevision& revision : kept) {
    auto manifest = manifests.find(revision.revision.manifest_digest());
    if (manifest == manifests.end()) {
      return base::fail(base::ErrorKind::InternalFailure, "resolved manifest disappeared");
    }
    values::ChunkMap own_chunks;
    for (const values::Digest& digest : manifest->second.chunk_digests) {
      auto chunk = chunks.find(digest);
      if (chunk == chunks.end()) {
        return base::fail(base::ErrorKind::InternalFailure, "resolved chunk disappeared");
      }
      own_chunks.emplace(chunk->first, chunk->second);
    }
    QV_ASSIGN_OR_RETURN(std::vector<values::Digest> pieces,
                        values::wire_to_runtime(values::verify_revision_objects(
                            revision.revision, manifest->second, own_chunks)));
    for (const values::Digest& piece : pieces) {
      keys.insert(object_key(values::BucketObjectKind::Piece, piece));
    }
  }

  if (head_proof) keys.insert(object_key(values::BucketObjectKind::AncestryProof, *head_proof));
  return keys;
}

base::Result<KeySet> list_bucket_objects(storage::BucketStorageAdapter& bucket) {
  KeySet listed;
  for (values::BucketObjectKind kind : values::kBucketObjectKinds) {
    QV_ASSIGN_OR_RETURN(values::BucketKeyPrefix prefix,
                        values::validation_to_runtime(
                            values::parse_bucket_key_prefix(values::bucket_object_prefix(kind)),
                            base::ErrorKind::InternalFailure));
    QV_ASSIGN_OR_RETURN(std::vector<values::BucketKey> keys, bucket.list(prefix));
    for (values::BucketKey& key : keys) listed.insert(std::move(key));
  }
  return listed;
}

base::Result<TenureCheck> confirm_tenure(storage::BucketStorageAdapter& bucket,
                                         const base::Bytes& cleaning_bytes,
                                         const values::Head& head) {
  for (int read = 0; read < kTenureReads; ++read) {
    auto held = head_still_matches(bucket, cleaning_bytes);
    if (held && *held) return TenureCheck{.held = true};
  }
  auto reopened = reopen_head(bucket, cleaning_bytes, head);
  if (!reopened) {
    return base::fail(base::ErrorKind::Unavailable,
                      "collection could not confirm its cleaning tenure: " +
                          reopened.error().message);
  }
  TenureCheck check;
  if (reopened->swapped) check.ended_epoch = reopened->new_epoch;
  return check;
}

base::Result<DeletionProgress> delete_unreachable(storage::BucketStorageAdapter& bucket,
                                                  const std::vector<values::BucketKey>& keys,
                                                  const base::Bytes& cleaning_bytes,
                                                  const values::Head& head, const TenureBound& bound) {
  DeletionProgress progress;
  for (std::size_t start = 0; start < keys.size(); start += kDeleteBatchSize) {
    if (bound.exceeded()) {
      progress.bound_reached = true;
      return progress;
    }
    QV_ASSIGN_OR_RETURN(TenureCheck tenure, confirm_tenure(bucket, cleaning_bytes, head));
    if (!tenure.held) {
      progress.head_moved = true;
      progress.ended_epoch = tenure.ended_epoch;
      return progress;
    }
    const std::size_t end = std::min(keys.size(), start + kDeleteBatchSize);
    for (std::size_t i = start; i < end; ++i) {
      // Past the bound another client may take the head over at any moment, and a
      // delete after that could remove an object a new revision needs.
      if (bound.exceeded()) {
        progress.bound_reached = true;
        return progress;
      }
      QV_TRY(bucket.delete_object(keys[i]));
      ++progress.deleted;
    }
  }
  return progress;
}

}  // namespace quorvel::exchange::collection_detail

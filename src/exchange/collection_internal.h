// The steps of one bucket collection, shared by the files that implement
// collection.h: the retained revisions (collection_history.cpp), the kept set, the
// listing and the deletion (collection_kept_set.cpp), and the run under a won
// cleaning tenure (collection.cpp).
//
// Stateless functions over the reader's bucket; they run on the caller's thread,
// except the batch reads, which fan out to the reader's transfer threads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "exchange/remote_reader.h"
#include "storage/bucket_storage.h"
#include "values/bucket_records.h"
#include "values/domain.h"
#include "values/revision.h"

namespace quorvel::exchange::collection_detail {

// Deletions run in batches of this many keys, with one head check before each.
inline constexpr std::size_t kDeleteBatchSize = 32;

// A revision record with the digest it was read under.
struct NamedRevision {
  values::Digest digest;
  values::Revision revision;
};

// Bucket keys ordered by bytes.
using KeySet = std::set<values::BucketKey>;

// True when the head cell holds exactly `expected`; an absent head gives false;
// other bucket errors are returned.
base::Result<bool> head_still_matches(storage::BucketStorageAdapter& bucket,
                                      const base::Bytes& expected);

// The content check, then decode_revision (wire errors converted).
base::Result<NamedRevision> decode_named_revision(const values::Digest& digest,
                                                  base::ByteView bytes);

// The retained revisions, head first, down to the floor (or to the revision without
// parent when there is no floor): from the head's ancestry proof when it names one
// that can be read and decoded, else by walking parent links from the head.
base::Result<std::vector<NamedRevision>> collect_retained_revisions(
    RemoteReader& reader, const values::Head& head, const std::optional<values::Digest>& floor);

// Every key the kept revisions reach: their revision, manifest, chunk and piece keys,
// and the head's ancestry proof when it names one. Manifests and chunks are read in
// one batch each and every kept revision is verified against them.
base::Result<KeySet> build_kept_set(RemoteReader& reader, const std::vector<NamedRevision>& kept,
                                    const std::optional<values::Digest>& head_proof);

// Every key under "chunks/", "manifests/", "pieces/", "proofs/" and "revisions/".
base::Result<KeySet> list_bucket_objects(storage::BucketStorageAdapter& bucket);

// What the deletion phase did: how many objects it removed, and whether it stopped
// because the head no longer held the cleaning bytes.
struct DeletionProgress {
  std::uint64_t deleted = 0;
  bool head_moved = false;
};

// Deletes the keys in order, in batches of kDeleteBatchSize, checking before each
// batch that the head still holds `cleaning_bytes`. A delete error is returned.
base::Result<DeletionProgress> delete_unreachable(storage::BucketStorageAdapter& bucket,
                                                  const std::vector<values::BucketKey>& keys,
                                                  const base::Bytes& cleaning_bytes);

}  // namespace quorvel::exchange::collection_detail

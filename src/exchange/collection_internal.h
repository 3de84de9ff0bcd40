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
#include "exchange/cleaning_tenure.h"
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
// other bucket errors are returned. One read: see confirm_tenure for the check a
// collector relies on.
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

// How many head reads a collector takes before a head that does not show its
// cleaning bytes is taken for an answer: a host owes atomic swaps, not fresh reads,
// so one read of an older head, of no head or of garbled bytes proves nothing.
inline constexpr int kTenureReads = 3;

// What a collector learnt about its own cleaning tenure.
struct TenureCheck {
  bool held = false;  // a read showed the cleaning bytes: the run goes on
  // Not held, and the collector's own swap from its cleaning bytes reopened the head
  // at this epoch: the tenure was still its own and is now ended. Not held without
  // an epoch: that swap found other bytes, so somebody else has moved the head.
  std::optional<std::uint64_t> ended_epoch;
};

// Reads the head up to kTenureReads times (read errors count as reads that did not
// show the cleaning bytes). When none shows `cleaning_bytes`, ends the tenure by a
// swap from them (reopen_head over `head`), which succeeds exactly when the head is
// still the collector's. A swap that fails fails the check with unavailable
// "collection could not confirm its cleaning tenure: " and the swap's message.
base::Result<TenureCheck> confirm_tenure(storage::BucketStorageAdapter& bucket,
                                         const base::Bytes& cleaning_bytes,
                                         const values::Head& head);

// What the deletion phase did: how many objects it removed, whether it stopped
// because the tenure was not confirmed (with the epoch of its own reopen, if any),
// and whether it stopped because the collector reached its tenure's bound (the head
// is still its own then, for the caller to hand back).
struct DeletionProgress {
  std::uint64_t deleted = 0;
  bool head_moved = false;
  std::optional<std::uint64_t> ended_epoch;
  bool bound_reached = false;
};

// Deletes the keys in order, in batches of kDeleteBatchSize, confirming the tenure
// (confirm_tenure) before each batch, and checking the tenure's bound before each
// batch and again before each delete. A delete error is returned.
base::Result<DeletionProgress> delete_unreachable(storage::BucketStorageAdapter& bucket,
                                                  const std::vector<values::BucketKey>& keys,
                                                  const base::Bytes& cleaning_bytes,
                                                  const values::Head& head, const TenureBound& bound);

}  // namespace quorvel::exchange::collection_detail

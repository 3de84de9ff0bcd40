// The target history of a key rotation: the genesis built in memory from the source
// snapshot, and the upload of its records; see key_rotation.h.
//
// The genesis is a pure function of the source revision (its pages, hot pieces and
// sequence), the client ID, the engine profile and the new key: a rerun of the same
// rotation produces byte-identical chunks, manifest, revision and proof, so putting
// them again into a target that already holds them succeeds.
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "exchange/key_rotation.h"
#include "exchange/key_rotation_internal.h"
#include "values/ancestry_proof.h"
#include "values/bucket_keys.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using values::BucketObjectKind;

}  // namespace

// Builds from the bottom up, since each record holds the digest of the one before: pages into
// chunks, chunks into the manifest, the manifest into the revision, the revision into the proof.
// Anything that varies between runs, such as a clock reading, would change these digests and make
// a rerun disagree with what the target already holds.
base::Result<RotationGenesis> build_rotation_genesis(const KeyRotationContext& context,
                                                     const RevisionSnapshot& source) {
  const values::Revision& source_revision = source.revision->revision;
  // Shares the snapshot's list rather than copying its digests. A null list becomes an empty one
  // so that it can be dereferenced below; verify_rotation_target also reads null as no pages.
  values::PinnedPieceList pages = source.piece_digests;
  if (!pages) pages = std::make_shared<const std::vector<values::Digest>>();

  // With at most 256 digests to a chunk, 600 pages need at least three chunks.
  values::ChunkedPieces chunked = values::chunk_digest_list(*pages);
  values::Manifest manifest{chunked.chunk_digests};
  base::Bytes manifest_bytes = values::encode_manifest(manifest);
  values::Digest manifest_digest = values::digest_of_bytes(manifest_bytes);

  const values::EncryptionKeyView new_key(context.new_key);
  // There is no parent, yet the sequence is the source's own: a genesis made from sequence 41 also
  // carries 41.
  QV_ASSIGN_OR_RETURN(
      values::Revision revision,
      values::wire_to_runtime(values::build_revision(
          std::nullopt, manifest, context.client_id, context.engine_profile, source_revision.seq(),
          {}, source_revision.hot_pieces(), new_key)));
  QV_ASSIGN_OR_RETURN(base::Bytes revision_bytes,
                      values::wire_to_runtime(values::encode_revision(revision)));
  values::Digest revision_digest = values::digest_of_bytes(revision_bytes);

  // Must follow the revision's encoding, because the proof lists the digest of those exact bytes.
  QV_ASSIGN_OR_RETURN(values::AncestryProof proof,
                      values::wire_to_runtime(values::new_ancestry_proof(
                          std::nullopt, std::vector<values::Digest>{revision_digest})));
  base::Bytes proof_bytes = values::encode_ancestry_proof(proof);
  values::Digest proof_digest = values::digest_of_bytes(proof_bytes);

  // The locals are moved only here, after their last use. The manifest took its own copy of the
  // chunk digests, so both fields end up filled. The source key ID comes from the source revision
  // itself, not from the request.
  return RotationGenesis{.source_revision = source.revision->digest,
                         .source_key_id = source_revision.encryption_key_id(),
                         .piece_digests = std::move(pages),
                         .chunk_digests = std::move(chunked.chunk_digests),
                         .chunks = std::move(chunked.chunks),
                         .manifest = std::move(manifest),
                         .manifest_digest = std::move(manifest_digest),
                         .manifest_bytes = std::move(manifest_bytes),
                         .revision = std::move(revision),
                         .revision_digest = std::move(revision_digest),
                         .revision_bytes = std::move(revision_bytes),
                         .proof_digest = std::move(proof_digest),
                         .proof_bytes = std::move(proof_bytes),
                         .target_key_id = values::encryption_key_identity(new_key)};
}

// Every digest is checked while the list is being filled, and the only upload is the last
// statement, so a mismatch returns with none of these records put.
base::Result<> upload_rotation_records(KeyRotationContext& context,
                                       const RotationGenesis& genesis) {
  // The loop indexes both vectors with one counter, so unequal lengths would read past the end of
  // the shorter.
  if (genesis.chunks.size() != genesis.chunk_digests.size()) {
    return base::fail(ErrorKind::InternalFailure, "rotation chunks and their digests disagree");
  }
  std::vector<transfer::UploadObject> objects;
  std::set<values::Digest> queued;
  for (std::size_t i = 0; i < genesis.chunks.size(); ++i) {
    const values::Digest& digest = genesis.chunk_digests[i];
    // Chunk digests A, A, B queue only A and B; the repeat is skipped before it is encoded.
    if (!queued.insert(digest).second) continue;
    base::Bytes bytes = values::encode_chunk(genesis.chunks[i]);
    // Chunks are kept decoded, so this also shows that encoding them again gives the bytes the
    // manifest names.
    if (values::digest_of_bytes(bytes) != digest) {
      return base::fail(ErrorKind::Integrity, "rotation chunk digest is inconsistent");
    }
    objects.push_back({values::bucket_object_key(BucketObjectKind::Chunk, digest), std::move(bytes)});
  }
  if (values::digest_of_bytes(genesis.manifest_bytes) != genesis.manifest_digest) {
    return base::fail(ErrorKind::Integrity, "rotation manifest digest is inconsistent");
  }
  if (values::digest_of_bytes(genesis.revision_bytes) != genesis.revision_digest) {
    return base::fail(ErrorKind::Integrity, "rotation revision digest is inconsistent");
  }
  if (values::digest_of_bytes(genesis.proof_bytes) != genesis.proof_digest) {
    return base::fail(ErrorKind::Integrity, "rotation ancestry proof digest is inconsistent");
  }
  // These encodings are copied, as the genesis is const and stays whole for the caller.
  objects.push_back({values::bucket_object_key(BucketObjectKind::Manifest, genesis.manifest_digest),
                     genesis.manifest_bytes});
  objects.push_back({values::bucket_object_key(BucketObjectKind::Revision, genesis.revision_digest),
                     genesis.revision_bytes});
  objects.push_back({values::bucket_object_key(BucketObjectKind::AncestryProof, genesis.proof_digest),
                     genesis.proof_bytes});
  // The queue gives its objects away by move, so it serves a single run and must outlive the
  // upload call.
  rotation_detail::QueuedObjects queue(std::move(objects));
  return rotation_detail::upload_to_target(context, queue);
}

}  // namespace quorvel::exchange

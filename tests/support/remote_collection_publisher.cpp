// The stress publisher and the bucket audit; see remote_collection_publisher.h.
#include "support/remote_collection_publisher.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "exchange/cell_observation.h"
#include "exchange/history_resolution.h"
#include "exchange/object_authentication.h"
#include "platform/env.h"
#include "storage/filesystem_bucket_storage.h"
#include "support/no_sync_fs.h"
#include "support/remote_object_put.h"
#include "values/ancestry_proof.h"
#include "values/bucket_keys.h"
#include "values/bucket_records.h"
#include "values/piece_codec.h"
#include "values/recipe.h"
#include "values/revision.h"
#include "values/wire_error.h"

namespace quorvel::testing {
namespace {

// Returns the bare unexpected value, which converts to a base::Result of whatever type the calling
// function returns.
std::unexpected<base::RuntimeError> audit_fault(std::string message) {
  return base::fail(base::ErrorKind::Integrity, "audit: " + std::move(message));
}

// Writes a readable header over the start of a zero-filled page. Tag, counter and page number all
// go into it, so two pages that differ in one of them get different bytes and so different
// digests. The header must fit in values::kPieceSize, which bounds the length of the tag.
base::Bytes stress_page(const std::string& tag, std::uint64_t counter, std::size_t page) {
  base::Bytes bytes(values::kPieceSize, 0);
  const std::string header = "quorvel stress page tag=" + tag + " n=" + std::to_string(counter) +
                             " p=" + std::to_string(page) + ";";
  std::copy(header.begin(), header.end(), bytes.begin());
  return bytes;
}

}  // namespace

base::Result<std::shared_ptr<storage::BucketStorageAdapter>> open_stress_bucket(
    const std::string& root) {
  std::shared_ptr<platform::FileSystem> fs =
      std::make_shared<NoSyncFileSystem>(platform::posix_file_system());
  QV_ASSIGN_OR_RETURN(auto store, storage::filesystem_bucket_open(root, fs));
  return std::shared_ptr<storage::BucketStorageAdapter>(std::move(store));
}

base::Result<exchange::RemoteReader> stress_reader(
    std::shared_ptr<storage::BucketStorageAdapter> bucket, const FixtureKey& key) {
  return exchange::RemoteReader::create(std::move(bucket), kStressProfile, key, 2);
}

StressPublisher::StressPublisher(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                 FixtureKey key, std::string tag, std::size_t pages)
    : bucket_(std::move(bucket)), key_(key), tag_(std::move(tag)), pages_(pages) {}

base::Result<bool> StressPublisher::publish_once() {
  // Counted before any check, so an attempt that stands off uses up its number and a later one
  // does not repeat its page contents or transaction ID.
  const std::uint64_t counter = ++counter_;
  storage::BucketStorageAdapter& bucket = *bucket_;
  QV_ASSIGN_OR_RETURN(exchange::CellObservation cells, exchange::read_cell_observation(bucket));
  // Standing off here, before the first upload, adds no objects to the bucket during a collector's
  // tenure.
  if (cells.head && cells.head->state == values::HeadState::Cleaning) return false;

  // The retained history and the base's pages. A failure on cells that moved
  // meanwhile is a collector's doing: stand off, as publication would.
  std::vector<values::Digest> retained;  // oldest first
  std::optional<values::Digest> predecessor;
  // The digest of empty bytes is only a placeholder. Without a head every page is fresh and the
  // upload loop overwrites every slot; with a head the whole list is replaced by the base's
  // pieces.
  std::vector<values::Digest> pieces(pages_, values::digest_of_bytes({}));
  std::vector<bool> fresh(pages_, true);
  std::uint64_t seq = 1;
  if (cells.head) {
    QV_ASSIGN_OR_RETURN(exchange::RemoteReader reader, stress_reader(bucket_, key_));
    // The lambda keeps the macros' early returns local: a failure lands in `base`, where it can be
    // weighed against the current cells, instead of leaving publish_once at once.
    auto base = [&]() -> base::Result<> {
      QV_ASSIGN_OR_RETURN(exchange::ResolvedHistory resolved,
                          exchange::resolve_retained_history(reader, cells));
      // The history must belong to the very cells read above, because the final swap expects those
      // head bytes. A history resolved from newer cells would give a proof that does not match the
      // head being replaced.
      if (!resolved.history || !exchange::observations_equal(resolved.observation, cells)) {
        return base::fail(base::ErrorKind::SyncDeferred, "cells moved");
      }
      for (const auto& revision : resolved.history->revisions()) retained.push_back(revision->digest);
      std::reverse(retained.begin(), retained.end());
      // The resolver lists revisions newest first, so back() is the oldest retained one and its
      // parent lies just before the retained interval. The proof below starts from that parent.
      predecessor = resolved.history->revisions().back()->revision.parent();
      QV_ASSIGN_OR_RETURN(exchange::RevisionSnapshotRef snapshot,
                          exchange::resolve_revision_snapshot(reader, cells.head->revision));
      // All publishers of one bucket must therefore be built with the same page count.
      if (snapshot->piece_digests->size() != pages_) {
        return base::fail(base::ErrorKind::Integrity, "audit: base has another page count");
      }
      pieces = *snapshot->piece_digests;
      seq = snapshot->revision->revision.seq() + 1;
      return {};
    }();
    // Cells that changed since the first read explain the failure, so the attempt ends as false.
    // On unchanged cells a SyncDeferred still means standing off, while other kinds are returned
    // as real errors.
    if (!base) {
      QV_ASSIGN_OR_RETURN(exchange::CellObservation now, exchange::read_cell_observation(bucket));
      if (!exchange::observations_equal(now, cells)) return false;
      if (base.error().kind == base::ErrorKind::SyncDeferred) return false;
      return std::unexpected(std::move(base).error());
    }
    std::fill(fresh.begin(), fresh.end(), false);
    // Each later revision rewrites one page, chosen by its sequence number: with 4 pages and a
    // base at seq 5, seq is 6 and page 2 is fresh. The modulo needs pages_ to be above zero.
    fresh[seq % pages_] = true;
  }

  // New pieces, then every chunk, the manifest, the proof and the revision.
  std::vector<std::uint64_t> hot;
  for (std::size_t page = 0; page < pages_; ++page) {
    if (!fresh[page]) continue;
    base::Bytes plaintext = stress_page(tag_, counter, page);
    // The key is the digest of the plaintext, not of the sealed envelope stored under it. The
    // manifest's chunks list these plaintext digests, and the audit opens each envelope against
    // the same value.
    values::Digest digest = values::digest_of_bytes(plaintext);
    QV_ASSIGN_OR_RETURN(base::Bytes envelope,
                        values::wire_to_runtime(values::seal_piece(key_, plaintext)));
    QV_TRY(put_object(bucket, values::BucketObjectKind::Piece, digest, envelope));
    pieces[page] = std::move(digest);
    // Records the index of each rewritten page for the revision; pages kept from the base are left
    // out.
    hot.push_back(page);
  }
  values::ChunkedPieces chunked = values::chunk_digest_list(pieces);
  // Chunks are uploaded without asking whether the base already stored them, unlike pieces, where
  // only the fresh ones are sent.
  for (std::size_t i = 0; i < chunked.chunks.size(); ++i) {
    QV_TRY(put_object(bucket, values::BucketObjectKind::Chunk, chunked.chunk_digests[i],
               values::encode_chunk(chunked.chunks[i])));
  }
  values::Manifest manifest{.chunk_digests = chunked.chunk_digests};
  QV_TRY(put_object(bucket, values::BucketObjectKind::Manifest, values::manifest_content_digest(manifest),
             values::encode_manifest(manifest)));

  std::vector<values::RecipeStatement> statements;
  statements.push_back({"INSERT INTO t VALUES(" + std::to_string(counter) + ")", {}});
  // The recipe's input is built right here, so a validation failure is reported as InternalFailure
  // and not as bad data from the bucket.
  QV_ASSIGN_OR_RETURN(values::Recipe recipe,
                      values::validation_to_runtime(
                          values::new_recipe("tx-" + tag_ + "-" + std::to_string(counter),
                                             std::move(statements)),
                          base::ErrorKind::InternalFailure));
  std::vector<values::Recipe> recipes;
  recipes.push_back(std::move(recipe));
  std::optional<values::Digest> parent;
  if (cells.head) parent = cells.head->revision;
  QV_ASSIGN_OR_RETURN(values::Revision revision,
                      values::wire_to_runtime(values::build_revision(
                          parent, manifest, "stress-client", kStressProfile, seq,
                          std::move(recipes), std::move(hot), values::EncryptionKeyView(key_))));
  QV_ASSIGN_OR_RETURN(base::Bytes revision_bytes,
                      values::wire_to_runtime(values::encode_revision(revision)));
  const values::Digest digest = values::digest_of_bytes(revision_bytes);

  // The list runs oldest first, so the new revision goes last. If C and D are retained and C's
  // parent is B, the proof is built from predecessor B and the list C, D, E, where E is the new
  // revision.
  retained.push_back(digest);
  QV_ASSIGN_OR_RETURN(values::AncestryProof proof, values::wire_to_runtime(values::new_ancestry_proof(
                                                       predecessor, retained)));
  const base::Bytes proof_bytes = values::encode_ancestry_proof(proof);
  const values::Digest proof_digest = values::digest_of_bytes(proof_bytes);
  // Every object goes up before the head swap, so a reader that follows the new head finds what it
  // names. If the swap is lost, the uploaded objects simply stay in the bucket without this head
  // pointing at them.
  QV_TRY(put_object(bucket, values::BucketObjectKind::AncestryProof, proof_digest, proof_bytes));
  QV_TRY(put_object(bucket, values::BucketObjectKind::Revision, digest, revision_bytes));

  values::Head head{.revision = digest,
                    .epoch = cells.head ? cells.head->epoch : 0,
                    .ancestry_proof = proof_digest,
                    .state = values::HeadState::Open};
  QV_ASSIGN_OR_RETURN(base::Bytes head_bytes, values::wire_to_runtime(values::encode_head(head)));
  // The comparison uses the raw bytes read at the start, not a fresh encoding of the parsed head.
  // An empty optional means that no head is expected, as for the first revision. If another writer
  // moved the head meanwhile, the swap answers false.
  std::optional<base::ByteView> expected;
  if (cells.head_bytes) expected = base::ByteView(*cells.head_bytes);
  return bucket.head_swap(expected, head_bytes);
}

base::Result<BucketAudit> audit_bucket(std::shared_ptr<storage::BucketStorageAdapter> bucket,
                                       const FixtureKey& key) {
  QV_ASSIGN_OR_RETURN(exchange::RemoteReader reader, stress_reader(bucket, key));
  QV_ASSIGN_OR_RETURN(exchange::ResolvedHistory resolved, exchange::resolve_retained_history(reader));
  if (!resolved.history) return audit_fault("the bucket has no head");
  const values::Head& head = *resolved.observation.head;
  if (head.state != values::HeadState::Open) return audit_fault("the head is in a cleaning tenure");
  if (!head.ancestry_proof) return audit_fault("the head names no ancestry proof");

  // The head's proof exists, is intact and covers the retained interval.
  QV_ASSIGN_OR_RETURN(base::Bytes proof_bytes,
                      bucket->get(values::bucket_object_key(values::BucketObjectKind::AncestryProof,
                                                            *head.ancestry_proof)));
  // The bytes are checked against the digest named by the head before they are decoded, so the
  // proof examined is the one the head refers to.
  QV_TRY(exchange::check_object_content(*head.ancestry_proof, proof_bytes));
  QV_ASSIGN_OR_RETURN(values::AncestryProof proof,
                      values::wire_to_runtime(values::decode_ancestry_proof(proof_bytes)));
  auto interval =
      values::ancestry_interval_from_floor(proof, head.revision, resolved.observation.floor);
  // The sizes must match exactly: with three retained revisions, a proof whose interval from the
  // floor holds two or four entries is rejected.
  if (!interval || interval->size() != resolved.history->revisions().size()) {
    return audit_fault("the head's proof does not cover the retained history");
  }

  BucketAudit audit{.retained_revisions = resolved.history->revisions().size(),
                    .head_epoch = head.epoch};
  std::set<values::Digest> opened;
  for (const auto& revision : resolved.history->revisions()) {
    QV_ASSIGN_OR_RETURN(exchange::RevisionSnapshotRef snapshot,
                        exchange::resolve_revision_snapshot(reader, revision->digest));
    QV_TRY(values::wire_to_runtime(
        values::check_revision_recipes(revision->revision, values::EncryptionKeyView(key))));
    for (const values::Digest& piece : *snapshot->piece_digests) {
      // Revisions share most of their pieces, so each distinct one is fetched and opened once.
      // Three revisions of 4 pages that each replace one page of their parent give at most 6
      // pieces, not 12.
      if (!opened.insert(piece).second) continue;
      QV_ASSIGN_OR_RETURN(base::Bytes envelope,
                          bucket->get(values::bucket_object_key(values::BucketObjectKind::Piece, piece)));
      QV_TRY(values::wire_to_runtime(
          values::open_piece(piece.text(), envelope, values::EncryptionKeyView(key))));
    }
  }
  audit.pieces = opened.size();
  return audit;
}

}  // namespace quorvel::testing

// Building the publication plan of a frozen prefix: the revision and manifest
// records with their canonical bytes and digests, the chunk objects (verified
// against the names the manifest gives them), and the piece lists of a normal and a
// complete upload. Chunk i of the final image holds pages 256 i to 256 i + 255.
#include "branch/publication_plan.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/out_of_memory.h"
#include "values/wire_error.h"

namespace quorvel::branch {
namespace {

using values::Digest;

// The chunk indexes the commits touched: every chunk holding an after-image inside
// the final image, and after a shrink to a size that is not a multiple of 256 the
// chunk holding the new last page.
std::set<std::uint64_t> touched_chunk_indexes(std::span<const values::LocalCommit> commits,
                                              std::uint64_t final_count,
                                              std::uint64_t chunk_count) {
  std::set<std::uint64_t> touched;
  for (const values::LocalCommit& commit : commits) {
    for (const values::AfterImage& image : commit.after_images()) {
      if (image.index < final_count) touched.insert(image.index / values::kMaxChunkPieces);
    }
    if (commit.piece_count() < commit.previous_piece_count() &&
        commit.piece_count() % values::kMaxChunkPieces != 0) {
      touched.insert((commit.piece_count() - 1) / values::kMaxChunkPieces);
    }
  }
  std::erase_if(touched, [&](std::uint64_t index) { return index >= chunk_count; });
  return touched;
}

// True when the chunk contents are exactly the snapshot pieces cut into runs of 256.
bool chunks_spell_snapshot(std::span<const values::Chunk> chunks,
                           std::span<const Digest> snapshot_pieces) {
  std::size_t position = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::vector<Digest>& run = chunks[i].piece_digests();
    const bool last = i + 1 == chunks.size();
    if (!last && run.size() != values::kMaxChunkPieces) return false;
    if (run.size() > snapshot_pieces.size() - position) return false;
    if (!std::equal(run.begin(), run.end(), snapshot_pieces.begin() + position)) return false;
    position += run.size();
  }
  return position == snapshot_pieces.size();
}

}  // namespace

base::Result<PublicationPlan> build_publication_plan(
    std::span<const values::LocalCommit> commits, std::span<const Digest> snapshot_pieces,
    const std::optional<Digest>& base, std::span<const Digest> chunk_digests,
    std::span<const values::Chunk> chunk_contents, const values::ClientId& client_id,
    values::EngineProfile engine_profile, std::optional<values::EncryptionKeyView> key) {
  if (commits.empty()) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "publication requires a non-empty frozen prefix");
  }
  const std::uint64_t final_count = snapshot_pieces.size();

  std::set<std::uint64_t> hot;
  for (const values::LocalCommit& commit : commits) {
    for (const values::AfterImage& image : commit.after_images()) {
      if (image.index < final_count) hot.insert(image.index);
    }
  }
  std::vector<std::uint64_t> hot_pieces(hot.begin(), hot.end());

  std::vector<values::Recipe> recipes;
  recipes.reserve(commits.size());
  for (const values::LocalCommit& commit : commits) recipes.push_back(commit.recipe());
  const values::Manifest manifest{std::vector<Digest>(chunk_digests.begin(), chunk_digests.end())};
  // Sealing the recipes needs OpenSSL's cipher context; without memory for it (or
  // for the record) nothing was changed yet: out of memory.
  QV_ASSIGN_OR_RETURN(
      values::Revision revision, base::out_of_memory_as_error([&]() -> base::Result<values::Revision> {
        return values::wire_to_runtime(values::build_revision(base, manifest, client_id.str(), engine_profile,
                                                              commits.back().sequence(), std::move(recipes),
                                                              hot_pieces, key));
      }));
  base::Bytes manifest_bytes = values::encode_manifest(manifest);
  // The record is hashed while its recipes are still written.
  QV_ASSIGN_OR_RETURN(values::EncodedRevision encoded,
                      values::wire_to_runtime(values::encode_revision_with_digest(revision)));

  const std::set<Digest> all(snapshot_pieces.begin(), snapshot_pieces.end());
  std::set<Digest> fresh;
  for (const values::LocalCommit& commit : commits) {
    for (const values::AfterImage& image : commit.after_images()) {
      if (all.contains(image.digest)) fresh.insert(image.digest);
    }
  }

  // Every chunk is checked, repeats included: a repeated name whose contents
  // differ would publish a manifest that names pages the branch does not have.
  if (chunk_contents.size() != chunk_digests.size() ||
      !chunks_spell_snapshot(chunk_contents, snapshot_pieces)) {
    return base::fail(base::ErrorKind::Integrity,
                      "publication chunks disagree with the snapshot pieces");
  }
  std::vector<ChunkObject> chunk_objects;
  std::set<Digest> seen_chunks;
  for (std::size_t i = 0; i < chunk_digests.size(); ++i) {
    base::Bytes bytes = values::encode_chunk(chunk_contents[i]);
    if (values::digest_of_bytes(bytes) != chunk_digests[i]) {
      return base::fail(base::ErrorKind::Integrity, "chunk digest disagrees with its manifest name");
    }
    if (seen_chunks.insert(chunk_digests[i]).second) {
      chunk_objects.push_back(ChunkObject{chunk_digests[i], std::move(bytes)});
    }
  }
  std::set<Digest> touched_digests;
  for (std::uint64_t index : touched_chunk_indexes(commits, final_count, chunk_digests.size())) {
    touched_digests.insert(chunk_digests[index]);
  }
  std::vector<ChunkObject> touched;
  for (const ChunkObject& object : chunk_objects) {
    if (touched_digests.contains(object.digest)) touched.push_back(object);
  }

  values::Digest manifest_digest = values::digest_of_bytes(manifest_bytes);
  return PublicationPlan{
      .revision = std::move(revision),
      .revision_bytes = std::move(encoded.bytes),
      .revision_digest = std::move(encoded.digest),
      .manifest_bytes = std::move(manifest_bytes),
      .manifest_digest = std::move(manifest_digest),
      .commits = std::vector<values::LocalCommit>(commits.begin(), commits.end()),
      .snapshot_pieces = std::vector<Digest>(snapshot_pieces.begin(), snapshot_pieces.end()),
      .base = base,
      .hot_pieces = std::move(hot_pieces),
      .new_pieces = std::vector<Digest>(fresh.begin(), fresh.end()),
      .all_pieces = std::vector<Digest>(all.begin(), all.end()),
      .all_chunk_objects = std::move(chunk_objects),
      .touched_chunks = std::move(touched),
  };
}

base::Result<SharedPreparedSyncPlan> build_publication_pieces(
    std::shared_ptr<const FrozenPrefix> prefix, const values::ClientId& client_id,
    values::EngineProfile engine_profile, std::optional<values::EncryptionKeyView> key,
    SharedPieceReader piece_reader) {
  if (prefix == nullptr || piece_reader == nullptr) {
    return base::fail(base::ErrorKind::ContractViolation,
                      "publication requires a frozen prefix and a piece reader");
  }
  QV_ASSIGN_OR_RETURN(
      PublicationPlan publication,
      build_publication_plan(prefix->commits, prefix->piece_digests, prefix->base_revision,
                             prefix->chunk_digests, prefix->chunks, client_id, engine_profile,
                             key));
  std::map<Digest, PlanPiece> pieces;
  const std::set<Digest> fresh(publication.new_pieces.begin(), publication.new_pieces.end());
  for (std::size_t page = 0; page < publication.snapshot_pieces.size(); ++page) {
    const Digest& digest = publication.snapshot_pieces[page];
    pieces.try_emplace(digest, PlanPiece{page, fresh.contains(digest)});
  }
  std::optional<Digest> encryption_key_id = publication.revision.encryption_key_id();
  return std::make_shared<const PreparedSyncPlan>(PreparedSyncPlan{
      .frozen_prefix_identifier = prefix->identifier,
      .client_id = client_id,
      .engine_profile = engine_profile,
      .encryption_key_id = std::move(encryption_key_id),
      .pieces = std::move(pieces),
      .piece_reader = std::move(piece_reader),
      .publication = std::move(publication),
  });
}

bool matches_encryption_key_id(const std::optional<Digest>& recorded,
                               std::optional<values::EncryptionKeyView> key) {
  if (!key) return !recorded.has_value();
  return recorded.has_value() && *recorded == values::encryption_key_identity(*key);
}

bool matches_encryption_key_id(const values::Revision& revision,
                               std::optional<values::EncryptionKeyView> key) {
  return matches_encryption_key_id(revision.encryption_key_id(), key);
}

}  // namespace quorvel::branch

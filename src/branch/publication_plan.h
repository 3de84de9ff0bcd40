// The publication plan of a frozen prefix: every immutable object a publication of
// the prefix will upload (the revision, its manifest, the chunk objects, the lists
// of pieces to send), built before any remote work and bound to the prefix's
// publication identity.
//
// - PublicationPlan: the revision (record, canonical bytes, digest), the manifest
//   (bytes, digest), the chunk objects, the new and all piece digests, the hot
//   pages, and copies of the frozen commits, image and base for identity checks.
// - PreparedSyncPlan: a PublicationPlan together with the identity its publication
//   must have (frozen prefix identifier, client ID, engine profile, encryption key
//   identity), the ordered map of the pieces it may publish, and the piece reader
//   of the sync preparation that built it.
//
// These live in the branch layer because the branch builds the plan from its own
// frozen prefix on the database-owner thread; the remote exchange takes the plan
// from there and publishes it (prepared_sync_plan_checks.h holds the checks the
// publication path makes on it).
//
// A plan is immutable once built and shared by reference count: the owner thread
// builds it, the exchange's threads read it. The builders are pure (no I/O) and read
// no piece bytes: a plan holds digests and small records only.
// PublicationPieceReader implementations must allow concurrent calls.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "branch/frozen_prefix.h"
#include "values/bucket_records.h"
#include "values/domain.h"
#include "values/piece_codec.h"
#include "values/recipe.h"
#include "values/revision.h"

namespace quorvel::branch {

// The source of a publication's local piece bytes by digest. The exchange's upload
// workers call it concurrently, so implementations must be thread-safe.
class PublicationPieceReader {
 public:
  virtual ~PublicationPieceReader() = default;
  // The bytes of the piece, nothing when the reader does not hold it, or an error.
  virtual base::Result<std::optional<base::Bytes>> read_piece(
      const values::Digest& digest) const = 0;
};

using SharedPieceReader = std::shared_ptr<const PublicationPieceReader>;

// One chunk object to upload: its content digest and its encoded record.
struct ChunkObject {
  values::Digest digest;
  base::Bytes bytes;
  bool operator==(const ChunkObject&) const = default;
};

struct PublicationPlan {
  values::Revision revision;
  base::Bytes revision_bytes;     // canonical JSON of `revision`
  values::Digest revision_digest;  // SHA-256 of revision_bytes
  base::Bytes manifest_bytes;      // canonical JSON of the manifest
  values::Digest manifest_digest;  // SHA-256 of manifest_bytes (the revision's)

  // Copies of the frozen members, for the identity checks.
  std::vector<values::LocalCommit> commits;     // oldest first, at least one
  std::vector<values::Digest> snapshot_pieces;  // the final image, by page
  std::optional<values::Digest> base;           // none for the first publication

  // Distinct page indexes, ascending, of the frozen after-images inside the final
  // image.
  std::vector<std::uint64_t> hot_pieces;
  // Distinct after-image digests, in digest order, that the final image still uses.
  std::vector<values::Digest> new_pieces;
  // Distinct digests of the final image, in digest order.
  std::vector<values::Digest> all_pieces;
  // One per distinct chunk digest, in chunk order of first occurrence.
  std::vector<ChunkObject> all_chunk_objects;
  // The members of all_chunk_objects that a frozen commit touched, same order.
  std::vector<ChunkObject> touched_chunks;
};

// Builds the plan. Fails with contract_violation "publication requires a non-empty
// frozen prefix" for no commits; with integrity_error "publication chunks disagree
// with the snapshot pieces" when the chunk contents are not the snapshot pieces cut
// into runs of 256 (or their count is not the chunk digests' count); with
// integrity_error "chunk digest disagrees with its manifest name" when an encoded
// chunk does not hash to its listed digest; wire errors of the revision and
// manifest records by the standard conversion.
base::Result<PublicationPlan> build_publication_plan(
    std::span<const values::LocalCommit> commits, std::span<const values::Digest> snapshot_pieces,
    const std::optional<values::Digest>& base, std::span<const values::Digest> chunk_digests,
    std::span<const values::Chunk> chunk_contents, const values::ClientId& client_id,
    values::EngineProfile engine_profile, std::optional<values::EncryptionKeyView> key);

// What the plan knows of one piece it may publish.
struct PlanPiece {
  std::uint64_t first_page = 0;  // the lowest page index that holds it
  bool is_new = false;           // one of the plan's new pieces
  bool operator==(const PlanPiece&) const = default;
};

struct PreparedSyncPlan {
  // The identity its publication must have.
  values::Digest frozen_prefix_identifier;  // the FrozenPrefix's identifier
  values::ClientId client_id;
  values::EngineProfile engine_profile = values::EngineProfile::RollbackV1;
  std::optional<values::Digest> encryption_key_id;  // encryption_key_identity of the key
  // Every distinct piece of the final image, the only pieces it may publish.
  std::map<values::Digest, PlanPiece> pieces;
  // The reader of the sync preparation, kept to read the prefix's pieces.
  SharedPieceReader piece_reader;
  // The objects to upload; publication.revision_digest names the revision the
  // prefix becomes (and the sync job).
  PublicationPlan publication;

  const std::optional<values::Digest>& base_revision() const { return publication.base; }
  const std::vector<values::LocalCommit>& commits() const { return publication.commits; }
  const std::vector<values::Digest>& piece_digests() const {
    return publication.snapshot_pieces;
  }
  const values::Digest& revision_digest() const { return publication.revision_digest; }
};

using SharedPreparedSyncPlan = std::shared_ptr<const PreparedSyncPlan>;

// The prepared sync plan of a frozen prefix for the branch's client ID, engine
// profile and optional key; it reads the prefix only. A null prefix or reader is
// contract_violation "publication requires a frozen prefix and a piece reader";
// the errors of build_publication_plan pass through.
base::Result<SharedPreparedSyncPlan> build_publication_pieces(
    std::shared_ptr<const FrozenPrefix> prefix, const values::ClientId& client_id,
    values::EngineProfile engine_profile, std::optional<values::EncryptionKeyView> key,
    SharedPieceReader piece_reader);

// True when no key is given and no identity is recorded, or a key is given and the
// recorded identity equals encryption_key_identity(key) byte for byte.
bool matches_encryption_key_id(const std::optional<values::Digest>& recorded,
                               std::optional<values::EncryptionKeyView> key);
// The same test against a revision's encryption_key_id.
bool matches_encryption_key_id(const values::Revision& revision,
                               std::optional<values::EncryptionKeyView> key);

}  // namespace quorvel::branch

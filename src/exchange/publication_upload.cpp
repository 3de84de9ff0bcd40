// The upload stream of a publication attempt; see publication_upload.h.
#include "exchange/publication_upload.h"

#include <algorithm>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/out_of_memory.h"
#include "exchange/piece_reads.h"
#include "values/bucket_keys.h"
#include "values/piece_codec.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;
using values::BucketObjectKind;

const std::vector<values::Digest>& pieces_of(const branch::PreparedSync& prepared,
                                             UploadMode mode) {
  const branch::PublicationPlan& plan = prepared.plan().publication;
  return mode == UploadMode::Complete ? plan.all_pieces : plan.new_pieces;
}

const std::vector<branch::ChunkObject>& chunks_of(const branch::PreparedSync& prepared,
                                                  UploadMode mode) {
  const branch::PublicationPlan& plan = prepared.plan().publication;
  return mode == UploadMode::Complete ? plan.all_chunk_objects : plan.touched_chunks;
}

// A record object after checking that its bytes still hash to the name it goes under.
base::Result<transfer::UploadObject> record_object(BucketObjectKind kind,
                                                   const values::Digest& digest,
                                                   const base::Bytes& bytes,
                                                   std::string_view mismatch) {
  if (values::digest_of_bytes(bytes) != digest) {
    return base::fail(ErrorKind::Integrity, std::string(mismatch));
  }
  return transfer::UploadObject{values::bucket_object_key(kind, digest), bytes};
}

// From this size on a revision is checked against its name while the pieces encode.
constexpr std::size_t kRevisionCheckAheadBytes = std::size_t{1} << 20;

}  // namespace

PublicationUploadStream::PublicationUploadStream(const branch::PreparedSync& prepared,
                                                 EncodedProof proof, UploadMode mode,
                                                 RemoteReader& base_reader,
                                                 PieceEncoding encoding)
    : prepared_(prepared),
      proof_(std::move(proof)),
      mode_(mode),
      base_reader_(base_reader),
      pieces_(pieces_of(prepared, mode)),
      chunks_(chunks_of(prepared, mode)) {
  if (mode_ == UploadMode::Complete) {
    const std::vector<values::Digest>& fresh = prepared_.plan().publication.new_pieces;
    const std::set<values::Digest> new_pieces(fresh.begin(), fresh.end());
    const std::vector<values::Digest>& image = prepared_.snapshot_pieces();
    for (std::uint64_t page = 0; page < image.size(); ++page) {
      if (!new_pieces.contains(image[page])) base_pages_.try_emplace(image[page], page);
    }
  }
  window_ = std::make_unique<PieceEncodingWindow>(
      pieces_.size(), std::move(encoding),
      [this](std::size_t position) { return encode_piece(position); });
  const branch::PublicationPlan& plan = prepared_.plan().publication;
  if (plan.revision_bytes.size() >= kRevisionCheckAheadBytes) {
    // A thread that cannot start (no thread, or no memory for one) or whose hash
    // throws (no memory for the digest) leaves no verdict: the revision is then
    // checked when its turn comes.
    try {
      revision_check_ = std::thread([this, &plan] {
        try {
          revision_matches_ = values::digest_of_bytes(plan.revision_bytes) == plan.revision_digest;
        } catch (...) {
          revision_matches_.reset();
        }
      });
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }
}

PublicationUploadStream::~PublicationUploadStream() {
  if (revision_check_.joinable()) revision_check_.join();
}

base::Result<base::Bytes> PublicationUploadStream::piece_plaintext(
    const values::Digest& digest) const {
  // The reader's bytes are checked against the digest before they are returned.
  QV_ASSIGN_OR_RETURN(std::optional<base::Bytes> local,
                      branch::read_prepared_sync_piece(prepared_, digest));
  if (local) return std::move(*local);

  auto missing = [&] {
    return base::fail(ErrorKind::Integrity, "immutable local piece is missing: " + digest.str());
  };
  if (mode_ == UploadMode::Normal || !prepared_.base()) return missing();
  const auto& fresh = prepared_.plan().publication.new_pieces;
  if (std::binary_search(fresh.begin(), fresh.end(), digest)) return missing();
  auto page = base_pages_.find(digest);
  if (page == base_pages_.end()) {
    return base::fail(ErrorKind::ContractViolation,
                      "complete upload piece is outside the prepared base");
  }
  // The base revision's page at that index, opened against the digest.
  std::lock_guard lock(base_reader_mutex_);
  return read_retained_piece(base_reader_, *prepared_.base(), page->second, digest);
}

base::Result<transfer::UploadObject> PublicationUploadStream::encode_piece(
    std::size_t position) const {
  // Without memory for the page, its frame or the cipher, the piece is not sent
  // and the publication fails with out of memory, as for a failed upload.
  return base::out_of_memory_as_error([&]() -> base::Result<transfer::UploadObject> {
    const values::Digest& digest = pieces_[position];
    QV_ASSIGN_OR_RETURN(base::Bytes page, piece_plaintext(digest));
    const std::optional<branch::EncryptionKey>& key = prepared_.encryption_key();
    // Both readers checked the bytes against the digest; sealing derives its nonce
    // from that digest without hashing the page again.
    QV_ASSIGN_OR_RETURN(base::Bytes envelope,
                        values::wire_to_runtime(key ? values::seal_named_piece(*key, page, digest.text())
                                                    : values::encode_plain_piece(page)));
    return transfer::UploadObject{values::bucket_object_key(BucketObjectKind::Piece, digest),
                                  std::move(envelope)};
  });
}

base::Result<std::optional<transfer::UploadObject>> PublicationUploadStream::next() {
  using Next = std::optional<transfer::UploadObject>;
  const branch::PublicationPlan& plan = prepared_.plan().publication;
  switch (stage_) {
    case Stage::Pieces: {
      QV_ASSIGN_OR_RETURN(Next piece, window_->next());
      if (piece) return piece;
      stage_ = Stage::Chunks;
      return next();
    }
    case Stage::Chunks:
      if (chunk_cursor_ < chunks_.size()) {
        const branch::ChunkObject& chunk = chunks_[chunk_cursor_++];
        return Next(transfer::UploadObject{
            values::bucket_object_key(BucketObjectKind::Chunk, chunk.digest), chunk.bytes});
      }
      stage_ = Stage::Proof;
      return next();
    case Stage::Proof: {
      stage_ = Stage::Manifest;
      QV_ASSIGN_OR_RETURN(transfer::UploadObject object,
                          record_object(BucketObjectKind::AncestryProof, proof_.digest,
                                        proof_.bytes, "ancestry proof name disagrees with its bytes"));
      return Next(std::move(object));
    }
    case Stage::Manifest: {
      stage_ = Stage::Revision;
      QV_ASSIGN_OR_RETURN(
          transfer::UploadObject object,
          record_object(BucketObjectKind::Manifest, plan.manifest_digest, plan.manifest_bytes,
                        "revision manifest name disagrees with its bytes"));
      return Next(std::move(object));
    }
    case Stage::Revision: {
      stage_ = Stage::Done;
      if (revision_check_.joinable()) revision_check_.join();
      const bool matches = revision_matches_ ? *revision_matches_
                                             : values::digest_of_bytes(plan.revision_bytes) == plan.revision_digest;
      if (!matches) return base::fail(ErrorKind::Integrity, "revision name disagrees with its bytes");
      // The record goes out from the plan's own bytes, which the prepared sync keeps.
      std::shared_ptr<const base::Bytes> bytes(prepared_.shared_plan(), &plan.revision_bytes);
      return Next(transfer::UploadObject{values::bucket_object_key(BucketObjectKind::Revision, plan.revision_digest),
                                         transfer::UploadBytes(std::move(bytes))});
    }
    case Stage::Done:
      break;
  }
  return Next();
}

}  // namespace quorvel::exchange

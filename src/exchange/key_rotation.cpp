// Key rotation: preparation and the run from source snapshot to target head; see
// key_rotation.h. The genesis records live in key_rotation_genesis.cpp, the target
// checks in key_rotation_target.cpp.
//
// Order of a run, and why:
//   1. the source snapshot (the head's, or the expected revision's);
//   2. the genesis, built in memory only;
//   3. the target cells: its own genesis already published is only verified;
//      anything else but an empty target is refused before any put;
//   4.-5. the distinct pieces in ascending digest order, 16 at a time: read, opened,
//      checked, sealed under the new key, stored before the next batch is read;
//   6. chunks, manifest, revision and proof in one upload, after every piece, so a
//      record never names an object the target lacks;
//   7. without an expected revision, the source head checked once more, then the
//      target head swapped from "no head", then the source head checked again.
#include "exchange/key_rotation.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/out_of_memory.h"
#include "exchange/cell_observation.h"
#include "exchange/key_rotation_internal.h"
#include "exchange/piece_reads.h"
#include "exchange/publication.h"
#include "exchange/publication_encoding_window.h"
#include "exchange/retained_reads.h"
#include "values/bucket_keys.h"
#include "values/piece_codec.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;

// The snapshot of the revision to rotate.
base::Result<RevisionSnapshotRef> source_snapshot(
    KeyRotationContext& context, const std::optional<values::Digest>& expected_revision) {
  RemoteReader& reader = context.source_reader;
  if (!expected_revision) {
    QV_ASSIGN_OR_RETURN(std::optional<HeadSnapshot> head, resolve_remote_head_snapshot(reader));
    if (!head) {
      return base::fail(ErrorKind::ContractViolation, "key rotation requires a published source");
    }
    return std::move(head->snapshot);
  }
  QV_ASSIGN_OR_RETURN(CellObservation cells, read_cell_observation(*context.source_bucket));
  if (cells.head && cells.head->state == values::HeadState::Cleaning) {
    return base::fail(ErrorKind::SyncDeferred, "source head is in a cleaning tenure");
  }
  if (cells.head && cells.head->revision == *expected_revision) {
    base::Result<RevisionSnapshotRef> snapshot =
        resolve_revision_snapshot(reader, *expected_revision);
    if (snapshot || snapshot.error().kind != ErrorKind::Missing) return snapshot;
  }
  QV_TRY(check_revision_retained(reader, *expected_revision));
  return resolve_retained_revision(reader, *expected_revision);
}

// The distinct pages of the snapshot in ascending digest order, each with the lowest
// page index that holds it.
std::vector<values::PieceRequest> distinct_pieces(const RotationGenesis& genesis) {
  std::map<values::Digest, std::uint64_t> first_page;
  const std::vector<values::Digest>& pages = *genesis.piece_digests;
  for (std::uint64_t index = 0; index < pages.size(); ++index) {
    first_page.try_emplace(pages[index], index);
  }
  std::vector<values::PieceRequest> pieces;
  pieces.reserve(first_page.size());
  for (const auto& [digest, index] : first_page) pieces.push_back({index, digest});
  return pieces;
}

// The sealed envelopes of one batch as the write executor draws them: each source
// envelope opened with the source key (which checks it against its digest), the
// page's digest checked once more, and the page sealed under the new key, on
// encoder threads, handed out in batch order. Opening and sealing are the CPU work
// of a rotation; done here they overlap with each other and with the batch's puts.
class SealedBatch final : public transfer::UploadSource {
 public:
  SealedBatch(const std::vector<PreparedPieceRequest>& requests,
              const std::vector<base::Bytes>& envelopes, const KeyRotationContext& context)
      : window_(requests.size(), PieceEncoding{default_piece_encoders()},
                [&requests, &envelopes, &context](std::size_t i) {
                  return reseal(requests[i], envelopes[i], context);
                }) {}

  base::Result<std::optional<transfer::UploadObject>> next() override { return window_.next(); }

 private:
  static base::Result<transfer::UploadObject> reseal(const PreparedPieceRequest& request,
                                                     const base::Bytes& envelope,
                                                     const KeyRotationContext& context) {
    // Without memory for the page or the cipher the piece is not sent: out of memory.
    return base::out_of_memory_as_error([&]() -> base::Result<transfer::UploadObject> {
      QV_ASSIGN_OR_RETURN(base::Bytes plaintext,
                          open_stored_piece(request.digest, envelope, context.source_reader.key()));
      if (values::digest_of_bytes(plaintext) != request.digest) {
        return base::fail(ErrorKind::Integrity, "rotation changed a plaintext piece digest");
      }
      QV_ASSIGN_OR_RETURN(base::Bytes sealed,
                          values::wire_to_runtime(values::seal_named_piece(
                              values::EncryptionKeyView(context.new_key), plaintext,
                              request.digest.text())));
      return transfer::UploadObject{request.key, std::move(sealed)};
    });
  }

  PieceEncodingWindow window_;
};

// The stored envelopes of one batch, read with the source reader's batch reader. A
// missing piece is classified as for any retained read: damage while the revision
// is retained, its retained check's error once it is not.
base::Result<std::vector<base::Bytes>> read_envelopes(
    KeyRotationContext& context, const std::vector<PreparedPieceRequest>& requests) {
  std::vector<std::string> names;
  names.reserve(requests.size());
  for (const PreparedPieceRequest& request : requests) names.push_back(request.key.str());
  RemoteReader& reader = context.source_reader;
  base::Result<std::vector<base::Bytes>> envelopes =
      reader.batch_reader().read_batch(reader.bucket(), names);
  if (!envelopes) {
    if (envelopes.error().kind != ErrorKind::Missing) return envelopes;
    return base::fail(classify_missing_piece(reader, requests.front(), envelopes.error()));
  }
  if (envelopes->size() != requests.size()) {
    return base::fail(ErrorKind::InternalFailure,
                      "immutable batch reader omitted a prepared result");
  }
  return envelopes;
}

// Steps 4 and 5: every distinct piece read from the source, resealed, stored.
base::Result<> copy_pieces(KeyRotationContext& context, const RotationGenesis& genesis) {
  QV_ASSIGN_OR_RETURN(RetainedRevisionSnapshot view,
                      read_retained_revision_snapshot(context.source_reader,
                                                      genesis.source_revision));
  const std::vector<values::PieceRequest> pieces = distinct_pieces(genesis);
  for (std::size_t start = 0; start < pieces.size(); start += kRotationPieceBatch) {
    const std::size_t count = std::min(kRotationPieceBatch, pieces.size() - start);
    QV_ASSIGN_OR_RETURN(std::vector<PreparedPieceRequest> requests,
                        prepare_piece_requests(view, std::span(pieces).subspan(start, count)));
    QV_ASSIGN_OR_RETURN(std::vector<base::Bytes> envelopes, read_envelopes(context, requests));
    SealedBatch sealed(requests, envelopes, context);
    QV_TRY(rotation_detail::upload_to_target(context, sealed));
  }
  return {};
}

// Whether the source head still names the rotated revision. A new epoch or state
// over the same revision (a collection) does not count as a move.
base::Result<bool> source_head_names(KeyRotationContext& context, const values::Digest& revision) {
  QV_ASSIGN_OR_RETURN(CellObservation cells, read_cell_observation(*context.source_bucket));
  return cells.head && cells.head->revision == revision;
}

KeyRotationReport report_of(const RotationGenesis& genesis, bool published) {
  return KeyRotationReport{.source_revision = genesis.source_revision,
                           .target_revision = genesis.revision_digest,
                           .source_key_id = genesis.source_key_id,
                           .target_key_id = genesis.target_key_id,
                           .piece_count = genesis.piece_digests->size(),
                           .published = published};
}

bool holds_genesis(const RotationTargetCells& cells, const RotationGenesis& genesis) {
  return cells.head && cells.head->state == values::HeadState::Open &&
         cells.head->revision == genesis.revision_digest;
}

}  // namespace

base::Result<KeyRotationContext> prepare_key_rotation(
    std::shared_ptr<storage::BucketStorageAdapter> source_bucket,
    std::shared_ptr<storage::BucketStorageAdapter> target_bucket,
    const KeyRotationRequest& request) {
  QV_ASSIGN_OR_RETURN(std::uint64_t read_concurrency,
                      check_read_concurrency(request.read_concurrency));
  QV_ASSIGN_OR_RETURN(std::shared_ptr<transfer::PlatformWriteExecutor> executor,
                      transfer::PlatformWriteExecutor::create(request.write_concurrency));
  if (request.source_key && *request.source_key == request.new_key) {
    return base::fail(ErrorKind::ContractViolation,
                      "new encryption key must differ from the source key");
  }
  RemoteReader source_reader = RemoteReader::with_batch_reader(
      source_bucket, request.engine_profile, request.source_key,
      std::make_shared<transfer::TransferPool>(read_concurrency));
  return KeyRotationContext{
      .source_reader = std::move(source_reader),
      .source_bucket = std::move(source_bucket),
      .target_bucket = std::move(target_bucket),
      .target_batch_reader = std::make_shared<transfer::TransferPool>(read_concurrency),
      .write_executor = std::move(executor),
      .client_id = request.client_id,
      .new_key = request.new_key,
      .engine_profile = request.engine_profile};
}

base::Result<KeyRotationReport> run_key_rotation(
    KeyRotationContext& context, const std::optional<values::Digest>& expected_revision) {
  QV_ASSIGN_OR_RETURN(RevisionSnapshotRef source, source_snapshot(context, expected_revision));
  QV_ASSIGN_OR_RETURN(RotationGenesis genesis, build_rotation_genesis(context, *source));

  QV_ASSIGN_OR_RETURN(RotationTargetCells cells, read_target_cells(*context.target_bucket));
  if (holds_genesis(cells, genesis)) {
    QV_TRY(verify_rotation_target(context, cells, genesis));
    return report_of(genesis, false);
  }
  if (cells.head) {
    return base::fail(ErrorKind::ContractViolation,
                      "key-rotation target contains another published database");
  }
  if (cells.floor) {
    return base::fail(ErrorKind::ContractViolation,
                      "key-rotation target has a floor without a head");
  }

  QV_TRY(copy_pieces(context, genesis));
  QV_TRY(upload_rotation_records(context, genesis));

  const values::Head head{.revision = genesis.revision_digest,
                          .epoch = 0,
                          .ancestry_proof = genesis.proof_digest,
                          .state = values::HeadState::Open};
  QV_ASSIGN_OR_RETURN(base::Bytes head_bytes, values::wire_to_runtime(values::encode_head(head)));
  // The rotated revision was the source head when the copy began; a target must not
  // be published from a head the source has already left behind.
  if (!expected_revision) {
    QV_ASSIGN_OR_RETURN(bool unmoved, source_head_names(context, genesis.source_revision));
    if (!unmoved) {
      return base::fail(ErrorKind::SyncDeferred, "key-rotation source head moved during the copy");
    }
  }
  QV_ASSIGN_OR_RETURN(bool swapped, context.target_bucket->head_swap(std::nullopt, head_bytes));
  if (swapped) {
    if (!expected_revision) {
      QV_ASSIGN_OR_RETURN(bool unmoved, source_head_names(context, genesis.source_revision));
      if (!unmoved) {
        return base::fail(ErrorKind::ContractViolation,
                          "key-rotation source head moved after the target was published");
      }
    }
    return report_of(genesis, true);
  }
  QV_ASSIGN_OR_RETURN(RotationTargetCells claimed, read_target_cells(*context.target_bucket));
  if (holds_genesis(claimed, genesis)) {
    QV_TRY(verify_rotation_target(context, claimed, genesis));
    return report_of(genesis, false);
  }
  return base::fail(ErrorKind::ContractViolation,
                    "key-rotation target head was claimed concurrently");
}

}  // namespace quorvel::exchange

// The target side of key rotation: reading its cells, verifying a target that
// already shows a head, and putting objects into it; see key_rotation.h.
#include <string>
#include <utility>

#include "exchange/cell_observation.h"
#include "exchange/history_resolution.h"
#include "exchange/key_rotation.h"
#include "exchange/key_rotation_internal.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;

base::Result<> unverified(std::string_view message) {
  return base::fail(ErrorKind::Integrity, std::string(message));
}

// The target adapter as the write executor sees it during a rotation. The bucket
// contract makes an equal put succeed and a different one conflict; a conflict
// here can only mean the target holds objects some other rotation (another source
// revision, client ID or key) put under the same names, so it is reported as such
// with the key, and the rotation stops before its head swap.
class RotationTargetBucket final : public storage::BucketStorageAdapter {
 public:
  explicit RotationTargetBucket(storage::BucketStorageAdapter& target) : target_(target) {}

  base::Result<base::Bytes> get(const values::BucketKey& key) override { return target_.get(key); }
  base::Result<> put(const values::BucketKey& key, base::ByteView bytes) override {
    base::Result<> put = target_.put(key, bytes);
    if (!put && put.error().kind == ErrorKind::Conflict) {
      return base::fail(ErrorKind::ContractViolation,
                        "key-rotation target holds objects of another rotation: " + key.str());
    }
    return put;
  }
  base::Result<bool> exists(const values::BucketKey& key) override { return target_.exists(key); }
  base::Result<std::vector<values::BucketKey>> list(
      const values::BucketKeyPrefix& prefix) override {
    return target_.list(prefix);
  }
  // Rotation never deletes in the target; the executor never asks to.
  base::Result<> delete_object(const values::BucketKey&) override {
    return base::fail(ErrorKind::InternalFailure, "key rotation never deletes target objects");
  }
  base::Result<base::Bytes> head_get() override { return target_.head_get(); }
  base::Result<bool> head_swap(std::optional<base::ByteView> expected,
                               base::ByteView new_bytes) override {
    return target_.head_swap(expected, new_bytes);
  }
  base::Result<base::Bytes> floor_get() override { return target_.floor_get(); }
  base::Result<bool> floor_swap(std::optional<base::ByteView> expected,
                                base::ByteView new_bytes) override {
    return target_.floor_swap(expected, new_bytes);
  }
  base::Result<std::optional<storage::BucketCellPair>> cell_pair() override {
    return target_.cell_pair();
  }
  // The rotation does not own the target adapter; closing it is the exchange's.
  base::Result<> close() override { return {}; }
  storage::BucketCounterSnapshot counters() override { return target_.counters(); }

 private:
  storage::BucketStorageAdapter& target_;
};

}  // namespace

namespace rotation_detail {

base::Result<> upload_to_target(KeyRotationContext& context, transfer::UploadSource& objects) {
  RotationTargetBucket target(*context.target_bucket);
  return context.write_executor->upload(objects, target);
}

}  // namespace rotation_detail

base::Result<RotationTargetCells> read_target_cells(storage::BucketStorageAdapter& target) {
  QV_ASSIGN_OR_RETURN(storage::BucketCellPair cells, read_cells(target));
  RotationTargetCells decoded;
  if (cells.floor) {
    QV_ASSIGN_OR_RETURN(decoded.floor, values::wire_to_runtime(values::decode_floor(*cells.floor)));
  }
  if (cells.head) {
    QV_ASSIGN_OR_RETURN(decoded.head, values::wire_to_runtime(values::decode_head(*cells.head)));
  }
  return decoded;
}

base::Result<> verify_rotation_target(KeyRotationContext& context,
                                      const RotationTargetCells& cells,
                                      const RotationGenesis& genesis) {
  const values::Digest& target_revision = genesis.revision_digest;
  if (cells.floor && *cells.floor != target_revision) {
    return unverified("key-rotation target floor disagrees with its genesis");
  }
  if (!cells.head) return unverified("key-rotation target lost its head");
  if (!cells.head->ancestry_proof || *cells.head->ancestry_proof != genesis.proof_digest) {
    return unverified("key-rotation target ancestry proof disagrees with its genesis");
  }

  RemoteReader reader = RemoteReader::with_batch_reader(
      context.target_bucket, context.engine_profile, context.new_key, context.target_batch_reader);
  QV_ASSIGN_OR_RETURN(ResolvedHistory resolved, resolve_retained_history(reader));
  const CellObservation& observation = resolved.observation;
  if (!observation.head || observation.head->state != values::HeadState::Open ||
      observation.head->revision != target_revision ||
      observation.head->ancestry_proof != std::optional<values::Digest>(genesis.proof_digest) ||
      (observation.floor && *observation.floor != target_revision)) {
    return unverified("key-rotation target head could not be verified");
  }
  if (!resolved.history) {
    return unverified("key-rotation target retained history could not be verified");
  }
  const std::vector<RetainedRevisionRef>& revisions = resolved.history->revisions();
  if (revisions.size() != 1 || revisions.front()->digest != target_revision) {
    return unverified("key-rotation target retained history is not a genesis");
  }

  QV_ASSIGN_OR_RETURN(RevisionSnapshotRef snapshot,
                      resolve_revision_snapshot(reader, target_revision));
  const std::vector<values::Digest>* source_pages = genesis.piece_digests.get();
  const std::vector<values::Digest>* target_pages = snapshot->piece_digests.get();
  const bool same_pages = (source_pages ? *source_pages : std::vector<values::Digest>()) ==
                          (target_pages ? *target_pages : std::vector<values::Digest>());
  if (snapshot->revision->revision.parent() || !same_pages) {
    return unverified("key-rotation target snapshot disagrees with its source");
  }
  return {};
}

}  // namespace quorvel::exchange

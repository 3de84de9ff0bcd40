// Key rotation moves a database to a new encryption key by copying one published
// revision of a source bucket into a fresh, empty target bucket namespace: every
// distinct piece is read, opened with the source key (or read plain), checked
// against its digest, sealed under the new key and put into the target; then the
// chunks, manifest, one genesis revision and its ancestry proof are rebuilt for the
// target and put after the pieces; the target head is published last, by
// compare-and-swap from "no head". The target's history is exactly that one
// genesis: no parent, no recipes, no transaction IDs, the source revision's pages
// and hot pieces.
//
// A rotation is deterministic: the same source revision, client ID, engine profile
// and new key rebuild byte-identical objects. A rerun after a failure (or a crash)
// therefore puts the same bytes again, which the bucket contract accepts, and a
// rerun that finds its own genesis published only verifies it. A target put that
// conflicts with a stored object means the target holds another rotation's
// objects; the rotation stops without publishing. A rotation never deletes
// anything in the target and never writes to the source.
//
// Without an expected revision the rotation copies the current source head and
// re-reads the source cells just before the target head swap: a source head that no
// longer names the rotated revision defers the rotation (nothing is published; a
// rerun rotates the new head), and a move noticed right after the swap is reported
// as a contract violation. A new head epoch over the same revision (a collection)
// is not a move. With an expected revision the source head is not watched.
//
// Threads: every operation runs on the calling thread, which holds the context
// exclusively. Source piece reads fan out on the source batch reader's threads;
// pages are sealed on encoder threads ("quorvel_runtime-piece-encode-<n>") while
// the write executor's workers put the envelopes already sealed. All of them are
// joined before each batch ends. Pieces move in batches of 16 (read, sealed, stored
// before the next batch is read), so at most 16 opened pages and their sealed
// envelopes are held at a time, and no more than 16 pieces are ever in flight
// whatever the read and write concurrency.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_history.h"
#include "storage/bucket_storage.h"
#include "transfer/transfer_pool.h"
#include "transfer/upload_policy.h"
#include "values/bucket_records.h"
#include "values/domain.h"
#include "values/revision.h"

namespace quorvel::exchange {

// The most distinct pieces one rotation batch reads, seals and stores before the next.
inline constexpr std::size_t kRotationPieceBatch = 16;

struct KeyRotationRequest {
  std::string client_id;                  // written into the genesis revision
  EncryptionKey new_key{};                // seals the target
  std::optional<EncryptionKey> source_key;  // opens the source; absent: unsealed source
  values::EngineProfile engine_profile = values::EngineProfile::WalExclusiveV1;
  std::uint64_t read_concurrency = 16;    // 1 to 256
  std::uint64_t write_concurrency = 16;   // 1 to 128
  std::optional<values::Digest> expected_revision;  // absent: the current source head
};

// Everything one rotation works with; lives for one call and owns shared handles.
struct KeyRotationContext {
  RemoteReader source_reader;  // source bucket, profile, source key, fresh cache
  std::shared_ptr<storage::BucketStorageAdapter> source_bucket;
  std::shared_ptr<storage::BucketStorageAdapter> target_bucket;
  std::shared_ptr<transfer::ImmutableBatchReader> target_batch_reader;
  std::shared_ptr<transfer::ImmutableWriteExecutor> write_executor;
  std::string client_id;
  EncryptionKey new_key{};
  values::EngineProfile engine_profile = values::EngineProfile::WalExclusiveV1;
};

struct KeyRotationReport {
  values::Digest source_revision;
  values::Digest target_revision;
  std::optional<values::Digest> source_key_id;  // absent for an unsealed source
  values::Digest target_key_id;
  std::uint64_t piece_count = 0;  // pages of the rotated snapshot, repeats included
  bool published = false;         // false: the target already held this genesis
};

// The target's cells as read_target_cells decodes them; a floor without a head is
// kept, not refused.
struct RotationTargetCells {
  std::optional<values::Digest> floor;
  std::optional<values::Head> head;
};

// The target's history, built in memory from the source snapshot before anything is
// written. Every encoding is kept with its digest.
struct RotationGenesis {
  values::Digest source_revision;
  std::optional<values::Digest> source_key_id;
  values::PinnedPieceList piece_digests;  // the source snapshot's pages, in order
  std::vector<values::Digest> chunk_digests;  // in manifest order, repeats kept
  std::vector<values::Chunk> chunks;          // entry i is named chunk_digests[i]
  values::Manifest manifest;
  values::Digest manifest_digest;
  base::Bytes manifest_bytes;
  values::Revision revision;
  values::Digest revision_digest;  // the target revision
  base::Bytes revision_bytes;
  values::Digest proof_digest;
  base::Bytes proof_bytes;
  values::Digest target_key_id;
};

// Checks the request and builds the context, in this order: read concurrency in 1 to
// 256 (contract_violation "immutable read concurrency must be between 1 and 256"),
// write concurrency in 1 to 128 ("immutable write concurrency must be between 1 and
// 128"), a new key different from a given source key ("new encryption key must
// differ from the source key"). Nothing is read or written. On failure the bucket
// handles are dropped.
base::Result<KeyRotationContext> prepare_key_rotation(
    std::shared_ptr<storage::BucketStorageAdapter> source_bucket,
    std::shared_ptr<storage::BucketStorageAdapter> target_bucket,
    const KeyRotationRequest& request);

// Runs the rotation of the expected revision (absent: the current source head).
// Failures of its own: contract_violation "key rotation requires a published
// source"; sync_deferred "source head is in a cleaning tenure"; contract_violation
// "key-rotation target contains another published database", "key-rotation target
// has a floor without a head", "key-rotation target holds objects of another
// rotation: <key>", "key-rotation target head was claimed concurrently";
// sync_deferred "key-rotation source head moved during the copy" (nothing
// published); contract_violation "key-rotation source head moved after the target
// was published"; integrity_error "rotation changed a plaintext piece digest"; the
// errors of build_rotation_genesis, verify_rotation_target and
// upload_rotation_records; the source and target reads, unchanged.
base::Result<KeyRotationReport> run_key_rotation(
    KeyRotationContext& context, const std::optional<values::Digest>& expected_revision);

// The target's head and floor cells, decoded (wire errors converted). A floor
// without a head is returned.
base::Result<RotationTargetCells> read_target_cells(storage::BucketStorageAdapter& target);

// The genesis of a source snapshot under the context's client ID, engine profile and
// new key: chunks of at most 256 digests, the manifest, the revision (no parent, no
// recipes, the source revision's hot pieces and sequence) and its ancestry proof
// (no predecessor, the genesis alone). Wire failures converted.
base::Result<RotationGenesis> build_rotation_genesis(const KeyRotationContext& context,
                                                     const RevisionSnapshot& source);

// Checks a target whose head names the genesis; every failure is integrity_error:
// "key-rotation target floor disagrees with its genesis", "key-rotation target lost
// its head", "key-rotation target ancestry proof disagrees with its genesis", "key-
// rotation target head could not be verified", "key-rotation target retained
// history could not be verified", "key-rotation target retained history is not a
// genesis", "key-rotation target snapshot disagrees with its source"; the target
// history resolution and snapshot errors pass unchanged.
base::Result<> verify_rotation_target(KeyRotationContext& context,
                                      const RotationTargetCells& cells,
                                      const RotationGenesis& genesis);

// Puts the genesis records into the target with one upload run: each distinct chunk,
// then the manifest, the revision and the proof. Every encoding is checked against
// its digest before anything is put (integrity_error "rotation chunk digest is
// inconsistent", "rotation manifest digest is inconsistent", "rotation revision
// digest is inconsistent", "rotation ancestry proof digest is inconsistent"). A put
// conflict becomes contract_violation "key-rotation target holds objects of another
// rotation: <key>"; other executor and bucket errors pass unchanged.
base::Result<> upload_rotation_records(KeyRotationContext& context,
                                       const RotationGenesis& genesis);

}  // namespace quorvel::exchange

// Publication turns one prepared sync (a frozen prefix of local commits with its
// publication plan) into the bucket's new head revision. One call checks that the
// prepared sync belongs to the context's remote identity, reads the head and floor
// cells, decides against the head it saw whether the prefix can still be published
// (the head is its base, or there is no head and no base), is published already
// (the head names its revision) or lost to another writer; resolves and checks the
// retained history, extends it by the new revision with a new ancestry proof and
// head; uploads every object the new head needs (new pieces, touched chunks, the
// proof, the manifest, the revision, in that order) through the caller's write
// executor; and moves the head by compare-and-swap from exactly the bytes it read.
// A lost swap, or a retained history that rests on newer cells, starts another
// attempt: four attempts in all.
//
// The prepared sync's attempt journal, when it has one, is told of the call before
// it first reads the head (nothing of the bucket is read when the branch refuses);
// right before each head swap it records durably in the writer's branch that this
// prefix may move the head (the swap is not sent when that fails); and at the end
// it is told whether every swap of the call was answered "not applied" and the head
// was never seen at the prefix's revision (branch/publication_attempts.h). Uploads
// alone never put the prefix in doubt.
//
// Losing is an outcome (NotPublished), never an error; errors are refusals and
// damage. A failed call never leaves a moved head: the swap is the last step that
// can change the bucket. Objects uploaded by an attempt that did not swap stay in
// the bucket until garbage collection.
//
// Threads: publish_frozen_prefix runs on the caller's thread, which holds the
// context exclusively (the exchange holds its lifecycle lock around it). The upload
// encodes pieces on encoder threads of its own and writes them on the executor's
// workers; all are joined before the call returns. The retained-history cache is
// locked only inside its own operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/result.h"
#include "branch/prepared_sync.h"
#include "branch/publication_outcome.h"
#include "exchange/remote_reader.h"
#include "exchange/retained_history.h"
#include "exchange/retained_history_cache.h"
#include "platform/threads.h"
#include "storage/bucket_storage.h"
#include "transfer/upload_policy.h"
#include "values/domain.h"

namespace quorvel::exchange {

// The identity every object of one remote is read and written under.
struct RemoteIdentity {
  values::EngineProfile engine_profile = values::EngineProfile::RollbackV1;
  std::optional<EncryptionKey> key;
  bool operator==(const RemoteIdentity&) const = default;
};

RemoteIdentity prepared_sync_identity(const branch::PreparedSync& prepared);

// The most encoder threads one upload uses.
inline constexpr std::size_t kMaxPieceEncoders = 16;

// min(hardware threads, kMaxPieceEncoders), at least 1.
std::size_t default_piece_encoders();

// What publication reads of the exchange that owns it.
struct PublicationContext {
  // The remote's bucket, identity and shared retained-history cache, through which
  // the history is resolved and base pieces are read.
  RemoteReader reader;
  RemoteIdentity identity;
  // With a retention policy, a head that already names the prefix's revision is
  // only trusted after a retained-history resolution on unchanged cells.
  bool retention_configured = false;
  // Threads that read and encode pieces ahead of the write executor (1: on the
  // caller's thread).
  std::size_t piece_encoders = default_piece_encoders();
  platform::ThreadSpawner spawner = platform::start_named_thread;
};

// A context over the bucket with a reader of that read concurrency (contract_violation
// "immutable read concurrency must be between 1 and 256" outside 1 to 256) sharing
// `cache` when one is given (contract_violation "retained-history cache belongs to
// another remote identity" when it is another remote's), else a new cache.
base::Result<PublicationContext> make_publication_context(
    std::shared_ptr<storage::BucketStorageAdapter> bucket, RemoteIdentity identity,
    std::uint64_t read_concurrency, bool retention_configured,
    RetainedHistoryCacheRef cache = nullptr);

// The reasons of NotPublished outcomes.
inline constexpr std::string_view kHeadIsNotBase = "remote head is not the prepared base";
inline constexpr std::string_view kRetryLimitExhausted = "publication retry limit was exhausted";
inline constexpr std::string_view kResolutionInterrupted =
    "a conflict resolution was interrupted; resolve_conflict() completes it";

// NotPublished with kResolutionInterrupted, the interrupted resolution's remote
// revision and epoch and the prepared sync's identifier and base, when the prepared
// sync carries one; else nothing.
std::optional<branch::NotPublished> interrupted_resolution_outcome(
    const branch::PreparedSync& prepared);

// Publishes the prepared sync. Failures: contract_violation "exchange context
// belongs to another remote identity"; sync_deferred "remote head is in a cleaning
// tenure; ..." while a cleaning head is younger than the takeover time (an older one
// is taken over, meet_cleaning_head, and the next attempt follows); identity_collision "identity collision: <transaction ID>" (the smallest
// frozen transaction ID already in the retained history, detail Identifier);
// integrity_error "publication proof does not extend retained head", "genesis proof
// has a non-genesis revision"; the upload stream's failures (publication_upload.h);
// internal_failure "publication replacement lost its head bytes"; and the errors of
// the cell reads, the history resolution, the extension, the executor and the swap,
// unchanged.
base::Result<branch::PublicationOutcome> publish_frozen_prefix(
    PublicationContext& context, const branch::PreparedSync& prepared,
    transfer::ImmutableWriteExecutor& executor);

}  // namespace quorvel::exchange

// Publication of a prepared sync as the bucket's new head; see publication.h.
//
// One call keeps a current cell observation across its attempts. An attempt swaps
// only from the head bytes that observation holds; whatever it learns of newer
// cells (a lost swap, a history resolved on moved cells) becomes the current
// observation of the next attempt.
#include "exchange/publication.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "exchange/cell_observation.h"
#include "exchange/cleaning_tenure.h"
#include "exchange/history_resolution.h"
#include "exchange/publication_upload.h"
#include "transfer/transfer_pool.h"
#include "values/ancestry_proof.h"
#include "values/bucket_records.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

using base::ErrorKind;

// The first attempt and three retries.
constexpr int kLastPublicationAttempt = 3;

branch::NotPublished not_published(const branch::PreparedSync& prepared, std::string_view reason,
                                   const std::optional<values::Head>& head) {
  branch::NotPublished outcome{.remote_epoch = std::nullopt,
                               .reason = std::string(reason),
                               .identifier = prepared.identifier(),
                               .base = prepared.base(),
                               .remote_revision = std::nullopt};
  if (head) {
    outcome.remote_epoch = head->epoch;
    outcome.remote_revision = head->revision;
  }
  return outcome;
}

branch::Published published(const branch::PreparedSync& prepared, std::uint64_t epoch) {
  return branch::Published{.transaction_ids = prepared.transaction_ids(),
                           .identifier = prepared.identifier(),
                           .revision = prepared.identifier(),
                           .base = prepared.base(),
                           .epoch = epoch,
                           .plan = prepared.shared_plan()};
}

// identity_collision for the smallest frozen transaction ID the retained history
// already holds.
base::Result<> check_transaction_ids(const branch::PreparedSync& prepared,
                                     const RetainedHistoryRef& history) {
  if (!history) return {};
  std::set<std::string> duplicates;
  for (const values::LocalCommit& commit : prepared.commits()) {
    if (history->transaction_ids().contains(commit.transaction_id().str())) {
      duplicates.insert(commit.transaction_id().str());
    }
  }
  if (duplicates.empty()) return {};
  const std::string& first = *duplicates.begin();
  return base::fail(ErrorKind::IdentityCollision, "identity collision: " + first,
                    base::IdentifierDetail{first});
}

// The ancestry proof of the new head: the retained revisions oldest first, then the
// new revision, after the retained stretch's predecessor.
base::Result<EncodedProof> build_proof(const branch::PreparedSync& prepared,
                                       const RetainedHistoryRef& history) {
  const std::optional<values::Digest>& parent = prepared.plan().publication.revision.parent();
  std::optional<values::Digest> predecessor;
  std::vector<values::Digest> revisions;
  if (history) {
    const std::vector<RetainedRevisionRef>& retained = history->revisions();
    if (retained.empty() || !parent || *parent != retained.front()->digest) {
      return base::fail(ErrorKind::Integrity, "publication proof does not extend retained head");
    }
    predecessor = retained.back()->revision.parent();
    revisions.reserve(retained.size() + 1);
    for (auto it = retained.rbegin(); it != retained.rend(); ++it) revisions.push_back((*it)->digest);
  } else if (parent) {
    return base::fail(ErrorKind::Integrity, "genesis proof has a non-genesis revision");
  }
  revisions.push_back(prepared.identifier());
  QV_ASSIGN_OR_RETURN(values::AncestryProof proof,
                      values::wire_to_runtime(
                          values::new_ancestry_proof(std::move(predecessor), std::move(revisions))));
  base::Bytes bytes = values::encode_ancestry_proof(proof);
  values::Digest digest = values::digest_of_bytes(bytes);
  return EncodedProof{std::move(digest), std::move(bytes)};
}

std::optional<base::ByteView> view_of(const std::optional<base::Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return base::ByteView(*bytes);
}

// The state of one publish call across its attempts.
struct Publication {
  PublicationContext& context;
  const branch::PreparedSync& prepared;
  transfer::ImmutableWriteExecutor& executor;
  CellObservation current;       // the cells the next attempt works on
  bool complete_upload = false;  // set by a lost swap onto the same revision; kept
  std::optional<values::Head> reported_head;  // what a retry-limit outcome names
  // This call as the prepared sync's journal began it; none without a journal.
  std::optional<branch::PublicationCall> call;
  // A swap of this call applied or went unanswered, or some attempt saw the head at
  // the prefix's own revision: the head may have moved to the prefix.
  bool may_have_moved = false;

  // One attempt: an outcome, or nothing when another attempt should follow (with
  // `current` replaced by the newer cells it learned of).
  base::Result<std::optional<branch::PublicationOutcome>> attempt() {
    using Outcome = std::optional<branch::PublicationOutcome>;
    RemoteReader& reader = context.reader;
    const values::Digest& identifier = prepared.identifier();
    // The swap expects exactly these head bytes (none: no head cell).
    const CellObservation attempted = current;
    reported_head = attempted.head;

    if (attempted.head) {
      const values::Head& head = *attempted.head;
      if (head.state == values::HeadState::Cleaning) {
        // Refused while the tenure is young; once it is old the head is taken over
        // and the next attempt works on the cells read after that. The revision is
        // the same under a new epoch, and its collection may have deleted objects:
        // later attempts send the whole image, as after a lost swap onto it.
        QV_TRY(meet_cleaning_head(reader.bucket_handle(), *attempted.head_bytes, head));
        QV_ASSIGN_OR_RETURN(current, read_cell_observation(reader.bucket()));
        reported_head = current.head;
        complete_upload = true;
        return Outcome();
      }
      if (head.revision == identifier) {
        may_have_moved = true;
        // Published already, by this prefix in an earlier call or process.
        if (!context.retention_configured) return Outcome(published(prepared, head.epoch));
        QV_ASSIGN_OR_RETURN(ResolvedHistory resolved, resolve_retained_history(reader, attempted));
        if (observations_equal(resolved.observation, attempted)) {
          return Outcome(published(prepared, head.epoch));
        }
        current = std::move(resolved.observation);
        return Outcome();
      }
      if (!prepared.base() || head.revision != *prepared.base()) {
        return Outcome(not_published(prepared, kHeadIsNotBase, attempted.head));
      }
    } else if (prepared.base()) {
      return Outcome(not_published(prepared, kHeadIsNotBase, std::nullopt));
    }

    QV_ASSIGN_OR_RETURN(ResolvedHistory resolved, resolve_retained_history(reader, attempted));
    if (!observations_equal(resolved.observation, attempted)) {
      current = std::move(resolved.observation);
      return Outcome();
    }
    QV_TRY(check_transaction_ids(prepared, resolved.history));
    QV_ASSIGN_OR_RETURN(EncodedProof proof, build_proof(prepared, resolved.history));

    const values::Head new_head{.revision = identifier,
                                .epoch = attempted.head ? attempted.head->epoch : 0,
                                .ancestry_proof = proof.digest,
                                .state = values::HeadState::Open};
    QV_ASSIGN_OR_RETURN(CellObservation replacement,
                        observation_after_head_swap(attempted, new_head));
    QV_ASSIGN_OR_RETURN(
        std::optional<RetainedExtension> extension,
        install_published_revision(reader.history_cache(), attempted, replacement,
                                   prepared.plan().publication.revision, identifier));

    storage::BucketStorageAdapter& bucket = reader.bucket();
    {
      PublicationUploadStream stream(prepared, std::move(proof),
                                     complete_upload ? UploadMode::Complete : UploadMode::Normal,
                                     reader, PieceEncoding{context.piece_encoders, context.spawner});
      QV_TRY(executor.upload(stream, bucket));
    }
    if (!replacement.head_bytes) {
      return base::fail(ErrorKind::InternalFailure, "publication replacement lost its head bytes");
    }
    if (call) {
      // Only the swap can publish: the branch holds it in doubt, durably, before it
      // is sent, and not a moment earlier.
      QV_TRY(prepared.attempt_journal->before_head_swap(*call));
      ++call->swaps_marked;
    }
    base::Result<bool> answer = bucket.head_swap(view_of(attempted.head_bytes), *replacement.head_bytes);
    if (!answer || *answer) may_have_moved = true;
    QV_ASSIGN_OR_RETURN(bool swapped, std::move(answer));
    if (swapped) {
      // The cache only learns of the swap early; failing to do so changes nothing.
      (void)reader.history_cache().install_retained_extension(extension);
      return Outcome(published(prepared, new_head.epoch));
    }

    QV_ASSIGN_OR_RETURN(current, read_cell_observation(bucket));
    reported_head = current.head;
    // The same revision under a new epoch or state: its objects may have been
    // collected meanwhile, so every later attempt sends the whole image.
    if (attempted.head && current.head && attempted.head->revision == current.head->revision &&
        (attempted.head->epoch != current.head->epoch ||
         attempted.head->state != current.head->state)) {
      complete_upload = true;
    }
    return Outcome();
  }
};

}  // namespace

RemoteIdentity prepared_sync_identity(const branch::PreparedSync& prepared) {
  return RemoteIdentity{prepared.engine_profile(), prepared.encryption_key()};
}

std::size_t default_piece_encoders() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxPieceEncoders);
}

base::Result<PublicationContext> make_publication_context(
    std::shared_ptr<storage::BucketStorageAdapter> bucket, RemoteIdentity identity,
    std::uint64_t read_concurrency, bool retention_configured, RetainedHistoryCacheRef cache) {
  QV_ASSIGN_OR_RETURN(std::uint64_t concurrency, check_read_concurrency(read_concurrency));
  std::optional<RemoteReader> reader;
  if (cache) {
    QV_ASSIGN_OR_RETURN(reader, RemoteReader::with_cache(
                                    std::move(bucket), identity.engine_profile, identity.key,
                                    std::make_shared<transfer::TransferPool>(concurrency),
                                    std::move(cache)));
  } else {
    QV_ASSIGN_OR_RETURN(reader, RemoteReader::create(std::move(bucket), identity.engine_profile,
                                                     identity.key, concurrency));
  }
  return PublicationContext{.reader = std::move(*reader),
                            .identity = std::move(identity),
                            .retention_configured = retention_configured};
}

std::optional<branch::NotPublished> interrupted_resolution_outcome(
    const branch::PreparedSync& prepared) {
  if (!prepared.interrupted_resolution) return std::nullopt;
  const branch::InterruptedResolution& resolution = *prepared.interrupted_resolution;
  return branch::NotPublished{.remote_epoch = resolution.remote_epoch,
                              .reason = std::string(kResolutionInterrupted),
                              .identifier = prepared.identifier(),
                              .base = prepared.base(),
                              .remote_revision = resolution.remote_revision};
}

base::Result<branch::PublicationOutcome> publish_frozen_prefix(
    PublicationContext& context, const branch::PreparedSync& prepared,
    transfer::ImmutableWriteExecutor& executor) {
  if (prepared_sync_identity(prepared) != context.identity) {
    return base::fail(ErrorKind::ContractViolation,
                      "exchange context belongs to another remote identity");
  }
  if (auto interrupted = interrupted_resolution_outcome(prepared)) return *interrupted;

  Publication publication{context, prepared, executor};
  if (prepared.attempt_journal) {
    // Before the call first looks at the head, so that its end can tell whether
    // another call of the prefix ran beside it since.
    QV_ASSIGN_OR_RETURN(publication.call, prepared.attempt_journal->begin_call(prepared.binding.identifier));
  }
  const auto attempts = [&]() -> base::Result<branch::PublicationOutcome> {
    QV_ASSIGN_OR_RETURN(publication.current, read_cell_observation(context.reader.bucket()));
    for (int attempt = 0;; ++attempt) {
      QV_ASSIGN_OR_RETURN(std::optional<branch::PublicationOutcome> outcome, publication.attempt());
      if (outcome) return std::move(*outcome);
      if (attempt == kLastPublicationAttempt) {
        return not_published(prepared, kRetryLimitExhausted, publication.reported_head);
      }
    }
  };
  base::Result<branch::PublicationOutcome> result = attempts();
  if (publication.call) {
    // Whatever the call answers, only its swaps' answers tell whether it moved the
    // head: an error after a swap answered "not applied" moved nothing either.
    prepared.attempt_journal->end_call(*publication.call, !publication.may_have_moved);
  }
  return result;
}

}  // namespace quorvel::exchange

// The retention decision, the cleaning tenure and the run of one collection; see
// collection.h. The retained revisions come from collection_history.cpp, the kept
// set, listing and deletion from collection_kept_set.cpp.
//
// A run, once the tenure is won:
//   A  the retained revisions, head first
//   B  the new floor: revision min(n, keep_last) - 1 (nothing to do without a floor
//      and with fewer than keep_last revisions)
//   C  the kept set: every key the kept revisions reach, and the head's proof
//   D  the head still holds the cleaning bytes (confirm_tenure: re-read, and when no
//      read shows them, end the tenure by a swap from them); the floor moves forward
//   E  every object key is listed; the unreachable ones are the listed minus the kept
//   F  deletion in batches, the tenure confirmed before each batch
//   G  the head reopened with its epoch raised by one
// Before C, before D, before E and before every batch and every delete of F the
// collector checks how long it has held the tenure (TenureBound); past its bound it
// hands the head back at once and reports deferred with what it did, since another
// client may take the head over from then on.
// Any stop before G that is not an error leaves a deferred report, and never the
// collector's own tenure on the head; an error makes collect_bucket try once more to
// reopen the head, and say in the error when that failed too.
#include "exchange/collection.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "exchange/cell_observation.h"
#include "exchange/cleaning_tenure.h"
#include "exchange/collection_internal.h"
#include "values/wire_error.h"

namespace quorvel::exchange {
namespace {

using collection_detail::DeletionProgress;
using collection_detail::KeySet;
using collection_detail::NamedRevision;

// The cells as collect_bucket read them: the last observation and whether it equalled
// the one read before it.
struct StableRead {
  CellObservation observation;
  bool stable = false;
};

constexpr int kMaxCellReads = 5;

base::Result<StableRead> read_stable_cells(storage::BucketStorageAdapter& bucket) {
  QV_ASSIGN_OR_RETURN(CellObservation previous, read_cell_observation(bucket));
  for (int read = 2; read <= kMaxCellReads; ++read) {
    QV_ASSIGN_OR_RETURN(CellObservation current, read_cell_observation(bucket));
    if (observations_equal(previous, current)) return StableRead{std::move(current), true};
    previous = std::move(current);
  }
  return StableRead{std::move(previous), false};
}

CollectionReport deferred_report(const std::optional<values::Digest>& floor,
                                 std::uint64_t head_epoch) {
  return CollectionReport{.floor_before = floor,
                          .floor_after = floor,
                          .head_epoch = head_epoch,
                          .retained_objects = 0,
                          .deleted_objects = 0,
                          .deferred = true};
}

// The epoch the head holds after a reopen attempt: the new one when it swapped, else
// the one the collector last knew (somebody else owns the head now).
std::uint64_t epoch_after(const ReopenResult& reopened, std::uint64_t known) {
  return reopened.swapped ? reopened.new_epoch : known;
}

base::Result<CollectionReport> run_collection(RemoteReader& reader, const values::Head& head,
                                              const std::optional<values::Digest>& floor,
                                              const std::optional<base::Bytes>& floor_bytes,
                                              std::uint64_t keep_last,
                                              const base::Bytes& cleaning_bytes,
                                              const TenureBound& bound) {
  storage::BucketStorageAdapter& bucket = reader.bucket();
  // Past the bound: the head handed back as after a failure, the report deferred
  // with what this collection did.
  const auto stop_at_bound = [&](CollectionReport report) -> base::Result<CollectionReport> {
    QV_ASSIGN_OR_RETURN(ReopenResult reopened, reopen_head(bucket, cleaning_bytes, head));
    report.head_epoch = epoch_after(reopened, head.epoch);
    report.deferred = true;
    return report;
  };

  // A and B.
  QV_ASSIGN_OR_RETURN(std::vector<NamedRevision> retained,
                      collection_detail::collect_retained_revisions(reader, head, floor));
  const std::uint64_t count = retained.size();
  if (!floor && count < keep_last) {
    QV_ASSIGN_OR_RETURN(ReopenResult reopened, reopen_head(bucket, cleaning_bytes, head));
    return CollectionReport{.floor_before = std::nullopt,
                            .floor_after = std::nullopt,
                            .head_epoch = epoch_after(reopened, head.epoch),
                            .retained_objects = 0,
                            .deleted_objects = 0,
                            .deferred = !reopened.swapped};
  }
  const std::size_t floor_position = static_cast<std::size_t>(std::min(count, keep_last) - 1);
  const values::Digest new_floor = retained[floor_position].digest;
  retained.erase(retained.begin() + static_cast<std::ptrdiff_t>(floor_position) + 1,
                 retained.end());

  // C.
  if (bound.exceeded()) return stop_at_bound(deferred_report(floor, head.epoch));
  QV_ASSIGN_OR_RETURN(KeySet kept,
                      collection_detail::build_kept_set(reader, retained, head.ancestry_proof));
  CollectionReport report{.floor_before = floor,
                          .floor_after = floor,
                          .head_epoch = head.epoch,
                          .retained_objects = kept.size(),
                          .deleted_objects = 0,
                          .deferred = true};

  // D.
  if (bound.exceeded()) return stop_at_bound(report);
  QV_ASSIGN_OR_RETURN(collection_detail::TenureCheck tenure,
                      collection_detail::confirm_tenure(bucket, cleaning_bytes, head));
  if (!tenure.held) {
    report.head_epoch = tenure.ended_epoch.value_or(head.epoch);
    return report;
  }
  if (!floor || *floor != new_floor) {
    std::optional<base::ByteView> expected;
    if (floor_bytes) expected = base::ByteView(*floor_bytes);
    QV_ASSIGN_OR_RETURN(bool moved, bucket.floor_swap(expected, values::encode_floor(new_floor)));
    if (!moved) {
      // Somebody else wrote the floor: collect nothing, but hand the head back
      // rather than leave the bucket in a tenure that nobody is going to end.
      QV_ASSIGN_OR_RETURN(ReopenResult reopened, reopen_head(bucket, cleaning_bytes, head));
      report.head_epoch = epoch_after(reopened, head.epoch);
      return report;
    }
  }
  report.floor_after = new_floor;

  // E.
  if (bound.exceeded()) return stop_at_bound(report);
  QV_ASSIGN_OR_RETURN(KeySet listed, collection_detail::list_bucket_objects(bucket));
  std::vector<values::BucketKey> unreachable;
  std::set_difference(listed.begin(), listed.end(), kept.begin(), kept.end(),
                      std::back_inserter(unreachable));

  // F.
  QV_ASSIGN_OR_RETURN(DeletionProgress progress, collection_detail::delete_unreachable(
                                                     bucket, unreachable, cleaning_bytes, head, bound));
  report.deleted_objects = progress.deleted;
  if (progress.bound_reached) return stop_at_bound(report);
  if (progress.head_moved) {
    report.head_epoch = progress.ended_epoch.value_or(head.epoch);
    return report;
  }

  // G.
  QV_ASSIGN_OR_RETURN(ReopenResult reopened, reopen_head(bucket, cleaning_bytes, head));
  report.head_epoch = epoch_after(reopened, head.epoch);
  report.deferred = !reopened.swapped;
  return report;
}

// Claims the cleaning tenure of the open head in `cells` and runs the collection
// under it (steps 7 and 8 of collect_bucket).
base::Result<CollectionReport> claim_and_run(RemoteReader& reader, const CellObservation& cells,
                                             std::uint64_t keep_last) {
  storage::BucketStorageAdapter& bucket = reader.bucket();
  const values::Head& head = *cells.head;
  // A head at the last epoch could be claimed but never reopened, which would leave
  // the bucket in a tenure nobody can end: refuse before anything is written.
  if (head.epoch >= kMaxHeadEpoch) {
    return base::fail(base::ErrorKind::Integrity, "head epoch is exhausted");
  }
  values::Head cleaning = head;
  cleaning.state = values::HeadState::Cleaning;
  QV_ASSIGN_OR_RETURN(base::Bytes cleaning_bytes,
                      values::wire_to_runtime(values::encode_head(cleaning)));
  // The count starts before the claim is sent, so it never falls short of the time
  // the head has held these cleaning bytes.
  const TenureBound bound = TenureBound::start();
  QV_ASSIGN_OR_RETURN(bool claimed, bucket.head_swap(base::ByteView(*cells.head_bytes),
                                                     cleaning_bytes));
  if (!claimed) return deferred_report(cells.floor, head.epoch);

  auto report = run_collection(reader, head, cells.floor, cells.floor_bytes, keep_last,
                               cleaning_bytes, bound);
  if (!report) {
    // Hand the head back; when even that fails the head may still be in this
    // collection's tenure, and the error says so rather than leave the caller
    // believing the bucket is free.
    auto reopened = reopen_head(bucket, cleaning_bytes, head);
    if (!reopened) report.error().message += kTenureMayRemainNote;
  }
  return report;
}

}  // namespace

base::Result<RetentionDecision> decide(const RetentionPolicy& policy,
                                       std::uint64_t retained_revision_count) {
  if (retained_revision_count < policy.collect_at) return RetentionDecision{NoCollection{}};
  if (policy.keep_last == 0) {
    return base::fail(base::ErrorKind::ContractViolation, "collection keep_last must be positive");
  }
  return RetentionDecision{CollectKeepLast{policy.keep_last}};
}

base::Result<ReopenResult> reopen_head(storage::BucketStorageAdapter& bucket,
                                       const base::Bytes& expected, const values::Head& head) {
  if (head.epoch >= kMaxHeadEpoch) {
    return base::fail(base::ErrorKind::Integrity, "head epoch is exhausted");
  }
  values::Head reopened = head;
  reopened.epoch = head.epoch + 1;
  reopened.state = values::HeadState::Open;
  QV_ASSIGN_OR_RETURN(base::Bytes bytes, values::wire_to_runtime(values::encode_head(reopened)));
  QV_ASSIGN_OR_RETURN(bool swapped, bucket.head_swap(base::ByteView(expected), bytes));
  return ReopenResult{.swapped = swapped, .new_epoch = reopened.epoch};
}

base::Result<CollectionReport> collect_bucket(RemoteReader& reader, std::uint64_t keep_last,
                                              bool recover_abandoned, std::string* tenure_refusal) {
  if (keep_last == 0) {
    return base::fail(base::ErrorKind::ContractViolation, "keep_last must be positive");
  }
  storage::BucketStorageAdapter& bucket = reader.bucket();
  // A cleaning head held for the takeover time is taken over once, and the cells
  // read again: the collection then goes on from the reopened head.
  bool took_over = false;
  for (;;) {
    QV_ASSIGN_OR_RETURN(StableRead read, read_stable_cells(bucket));
    const CellObservation& cells = read.observation;
    if (!cells.head) return CollectionReport{};
    const values::Head& head = *cells.head;
    if (!read.stable) return deferred_report(cells.floor, head.epoch);

    if (head.state == values::HeadState::Cleaning) {
      if (recover_abandoned) {
        QV_ASSIGN_OR_RETURN(ReopenResult reopened, reopen_head(bucket, *cells.head_bytes, head));
        return deferred_report(cells.floor, epoch_after(reopened, head.epoch));
      }
      if (took_over) {
        // Another collector claimed the head right after the takeover.
        if (tenure_refusal != nullptr) {
          *tenure_refusal = cleaning_tenure_message(cleaning_tenure_settings().takeover_nanos);
        }
        return deferred_report(cells.floor, head.epoch);
      }
      base::Result<> met = meet_cleaning_head(reader.bucket_handle(), *cells.head_bytes, head);
      if (!met) {
        if (met.error().kind != base::ErrorKind::SyncDeferred) return base::fail(std::move(met).error());
        if (tenure_refusal != nullptr) *tenure_refusal = std::move(met.error().message);
        return deferred_report(cells.floor, head.epoch);
      }
      took_over = true;
      continue;
    }
    if (recover_abandoned) return deferred_report(cells.floor, head.epoch);
    return claim_and_run(reader, cells, keep_last);
  }
}

}  // namespace quorvel::exchange

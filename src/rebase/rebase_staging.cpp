/*
 * Brings a branch to the point where it holds the pieces of a rebase target, then commits the
 * staged state. The target's digests are reduced to a sorted set and put to the branch in slices;
 * what it reports missing becomes batches, which are read from one snapshot of the target and
 * stored under their slice ordinals. The commit comes last, after every batch has been stored. The
 * state's identifier ties the questions, the stored pieces and the cleanup together, and any error
 * on the way passes through a single place that abandons the inbox.
 */
#include "rebase/rebase_staging.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/sync_point.h"
#include "exchange/piece_reads.h"
#include "exchange/retained_reads.h"
#include "rebase/rebase_target_reads.h"
#include "session/remote_reader_template.h"

namespace quorvel::rebase {
namespace {

// The digests of one slice the branch still has to receive.
struct FetchBatch {
  // Position of the slice in the whole target set, not of the batch in the list. Slices with
  // nothing missing produce no batch, so the ordinals to fetch can have gaps, such as 0 and 2.
  std::uint64_t ordinal = 0;
  std::vector<values::Digest> digests;
};

// Asks the branch about every slice of the target piece set and answers the
// batches to fetch. An empty target still opens the inbox with one empty question.
base::Result<std::vector<FetchBatch>> record_inbox_slices(session::SyncRebaseHost& host,
                                                          const values::Digest& identifier,
                                                          const TargetPieceSet& target) {
  std::vector<FetchBatch> batches;
  // The loop below would not run at all for an empty target, and the commit would then follow
  // without any inbox question for this identifier.
  if (target.digests.empty()) {
    QV_TRY(host.stage_rebase_inbox(identifier, {}));
    return batches;
  }
  std::uint64_t ordinal = 0;
  // The ordinal advances with every slice, whether or not something is missing from it. With 70
  // digests the slices are 0 to 31, 32 to 63 and 64 to 69, with ordinals 0, 1 and 2.
  for (std::size_t start = 0; start < target.digests.size(); start += kRebaseSliceSize, ++ordinal) {
    const std::size_t end = std::min(target.digests.size(), start + kRebaseSliceSize);
    const std::vector<values::Digest> slice(target.digests.begin() + static_cast<std::ptrdiff_t>(start),
                                            target.digests.begin() + static_cast<std::ptrdiff_t>(end));
    QV_ASSIGN_OR_RETURN(std::vector<values::Digest> missing, host.stage_rebase_inbox(identifier, slice));
    if (!missing.empty()) batches.push_back(FetchBatch{ordinal, std::move(missing)});
  }
  return batches;
}

// Reads one batch from the pinned target and hands it to the branch.
base::Result<> fetch_one_batch(exchange::RemoteReader& remote, const exchange::RetainedRevisionSnapshot& snapshot,
                               const TargetPieceSet& target, const FetchBatch& batch,
                               transfer::ImmutableReadExecutor& executor, session::SyncRebaseHost& host,
                               const values::Digest& identifier) {
  std::vector<values::PieceRequest> pairs;
  pairs.reserve(batch.digests.size());
  for (const values::Digest& digest : batch.digests) {
    const auto found = target.page_index.find(digest);
    // The digests come from the branch's answer, so one outside the target set is possible and has
    // no page to read.
    if (found == target.page_index.end()) {
      return base::fail(base::ErrorKind::InternalFailure, "claimed rebase piece has no snapshot index");
    }
    pairs.push_back(values::PieceRequest{found->second, digest});
  }
  QV_ASSIGN_OR_RETURN(std::vector<exchange::PreparedPieceRequest> requests,
                      exchange::prepare_piece_requests(snapshot, pairs));
  // The target can leave retention between the snapshot and this read, so the piece read is
  // classified just as the snapshot read is.
  QV_ASSIGN_OR_RETURN(std::vector<base::Bytes> pages,
                      classify_target_read(exchange::read_pinned_revision_pieces(remote, requests, executor),
                                           snapshot.revision));
  branch::PieceBytes pieces;
  // Pages are matched to digests by position, which relies on the reader answering in the order of
  // the requests.
  for (std::size_t i = 0; i < pages.size(); ++i) pieces.emplace(requests[i].digest, std::move(pages[i]));
  QV_TRY(host.store_rebase_pieces(identifier, batch.ordinal, std::move(pieces)));
  return {};
}

// Every batch in ordinal order on the reader's read service; the first failure
// ends the job.
base::Result<> fetch_rebase_piece_batches(const RebaseRemoteReader& reader, exchange::RemoteReader& remote,
                                          const exchange::RetainedRevisionSnapshot& snapshot,
                                          const TargetPieceSet& target, const std::vector<FetchBatch>& batches,
                                          session::SyncRebaseHost& host, const values::Digest& identifier) {
  std::uint64_t bound = 0;
  // The bound is the largest batch, not the sum, because batches run one after another: sizes 32
  // and 6 give 32.
  for (const FetchBatch& batch : batches) bound = std::max<std::uint64_t>(bound, batch.digests.size());
  return reader.read_service->run(*reader.bucket, bound,
                                  [&](transfer::ImmutableReadExecutor& executor) -> base::Result<> {
                                    for (const FetchBatch& batch : batches) {
                                      QV_TRY(fetch_one_batch(remote, snapshot, target, batch, executor, host,
                                                             identifier));
                                    }
                                    return {};
                                  });
}

// Steps 2 to 6 of the staging: everything that the cleanup covers.
base::Result<> stage_target(const RebaseRemoteReader& reader, session::SyncRebaseHost& host,
                            const branch::RebaseState& state, const session::RemoteReaderTemplate& remote_template,
                            const TargetPieceSet& target) {
  QV_ASSIGN_OR_RETURN(exchange::RemoteReader remote, session::remote_reader_from_template(remote_template));
  // Read before the branch is asked anything, so a target that is already gone fails before the
  // first inbox question. All batches then use this one snapshot.
  QV_ASSIGN_OR_RETURN(exchange::RetainedRevisionSnapshot snapshot,
                      classify_target_read(exchange::read_retained_revision_snapshot(remote, state.remote_revision),
                                           state.remote_revision));
  QV_ASSIGN_OR_RETURN(std::vector<FetchBatch> batches, record_inbox_slices(host, state.identifier, target));
  // When the branch already holds every piece, nothing is fetched, but the state must still be
  // committed.
  if (!batches.empty()) {
    QV_SYNC_POINT("rebase_staging:before-pieces");
    QV_TRY(fetch_rebase_piece_batches(reader, remote, snapshot, target, batches, host, state.identifier));
  }
  QV_TRY(host.commit_rebase_stage(state));
  return {};
}

}  // namespace

TargetPieceSet rebase_target_piece_set(std::span<const values::Digest> remote_piece_digests) {
  TargetPieceSet target;
  for (std::size_t index = 0; index < remote_piece_digests.size(); ++index) {
    // For the digests b, a, b the index becomes a at 1 and b at 0, and the digest list a, b.
    target.page_index.emplace(remote_piece_digests[index], index);  // the first occurrence stays
  }
  target.digests.reserve(target.page_index.size());
  for (const auto& [digest, index] : target.page_index) target.digests.push_back(digest);
  return target;
}

base::Result<PreparedRebase> stage_remote_rebase(const RebaseRemoteReader& reader, session::SyncRebaseHost& host,
                                                 branch::RebaseState state, RemoteReaderTemplateRef remote_template) {
  // The set holds its own copies of the digests, so it does not depend on the state, which is
  // moved into the result on success.
  const TargetPieceSet target = rebase_target_piece_set(state.remote_piece_digests);
  base::Result<> staged = stage_target(reader, host, state, *remote_template, target);
  if (staged) return PreparedRebase{std::move(state), std::move(remote_template), false};

  base::RuntimeError error = std::move(staged).error();
  // The state has not been moved on this path, so its identifier is still valid. The returned flag
  // is not examined; what matters is whether the cleanup itself failed.
  base::Result<bool> cleanup = host.abandon_rebase_inbox(state.identifier);
  if (cleanup) return base::fail(std::move(error));
  return base::fail(error.kind, error.message + "; rebase-stage cleanup also failed: " + cleanup.error().message);
}

}  // namespace quorvel::rebase

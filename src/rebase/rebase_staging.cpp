#include "rebase/rebase_staging.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "exchange/piece_reads.h"
#include "exchange/retained_reads.h"
#include "session/remote_reader_template.h"

namespace quorvel::rebase {
namespace {

// The digests of one slice the branch still has to receive.
struct FetchBatch {
  std::uint64_t ordinal = 0;
  std::vector<values::Digest> digests;
};

// Asks the branch about every slice of the target piece set and answers the
// batches to fetch. An empty target still opens the inbox with one empty question.
base::Result<std::vector<FetchBatch>> record_inbox_slices(session::SyncRebaseHost& host,
                                                          const values::Digest& identifier,
                                                          const TargetPieceSet& target) {
  std::vector<FetchBatch> batches;
  if (target.digests.empty()) {
    QV_TRY(host.stage_rebase_inbox(identifier, {}));
    return batches;
  }
  std::uint64_t ordinal = 0;
  for (std::size_t start = 0; start < target.digests.size(); start += kRebaseSliceSize, ++ordinal) {
    const std::size_t end = std::min(target.digests.size(), start + kRebaseSliceSize);
    const std::vector<values::Digest> slice(target.digests.begin() + static_cast<std::ptrdiff_t>(start),
                                            target.digests.begin() + static_cast<std::ptrdiff_t>(end));
    QV_ASSIGN_OR_RETURN(std::vector<values::Digest> missing, host.stage_rebase_inbox(identifier, slice));
    if (!missing.empty()) batches.push_back(FetchBatch{ordinal, std::move(missing)});
  }
  return batches;
}

// Reads one batch from the pinned target (every page opened and checked against its
// digest) as the branch takes it.
base::Result<branch::PieceBytes> fetch_one_batch(exchange::RemoteReader& remote,
                                                 const exchange::RetainedRevisionSnapshot& snapshot,
                                                 const TargetPieceSet& target, const FetchBatch& batch,
                                                 transfer::ImmutableReadExecutor& executor) {
  std::vector<values::PieceRequest> pairs;
  pairs.reserve(batch.digests.size());
  for (const values::Digest& digest : batch.digests) {
    const auto found = target.page_index.find(digest);
    if (found == target.page_index.end()) {
      return base::fail(base::ErrorKind::InternalFailure, "claimed rebase piece has no snapshot index");
    }
    pairs.push_back(values::PieceRequest{found->second, digest});
  }
  QV_ASSIGN_OR_RETURN(std::vector<exchange::PreparedPieceRequest> requests,
                      exchange::prepare_piece_requests(snapshot, pairs));
  QV_ASSIGN_OR_RETURN(std::vector<base::Bytes> pages,
                      exchange::read_pinned_revision_pieces(remote, requests, executor));
  branch::PieceBytes pieces;
  for (std::size_t i = 0; i < pages.size(); ++i) pieces.emplace(requests[i].digest, std::move(pages[i]));
  return pieces;
}

// The branch stores fetched batches on a thread of its own, in ordinal order, while
// the preparing thread fetches the next ones: fetching (network, decompression,
// digests) and storing (a durable local write per batch) overlap instead of taking
// turns. At most kBatchesAhead fetched batches wait, which bounds the memory held.
class BatchStorer {
 public:
  static constexpr std::size_t kBatchesAhead = 4;

  BatchStorer(session::SyncRebaseHost& host, const values::Digest& identifier)
      : host_(host), identifier_(identifier) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: every batch is stored by the caller as it arrives.
    }
  }
  BatchStorer(const BatchStorer&) = delete;
  BatchStorer& operator=(const BatchStorer&) = delete;
  ~BatchStorer() { (void)finish(); }

  // Queues a batch (stores it at once without a thread); false once a store failed.
  bool store(std::uint64_t ordinal, branch::PieceBytes pieces) {
    if (!thread_.joinable()) {
      if (failure_) return false;
      base::Result<bool> stored = host_.store_rebase_pieces(identifier_, ordinal, std::move(pieces));
      if (!stored) failure_ = std::move(stored).error();
      return !failure_;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kBatchesAhead || failure_; });
    if (failure_) return false;
    queue_.emplace_back(ordinal, std::move(pieces));
    changed_.notify_all();
    return true;
  }

  // Waits until every queued batch is stored; the first store failure, if any.
  base::Result<> finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
      }
      thread_.join();
    }
    if (failure_) return base::fail(*failure_);
    return {};
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      auto [ordinal, pieces] = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();
      lock.unlock();
      base::Result<bool> stored = host_.store_rebase_pieces(identifier_, ordinal, std::move(pieces));
      lock.lock();
      if (!stored) {
        failure_ = std::move(stored).error();
        queue_.clear();
        changed_.notify_all();
        return;
      }
    }
  }

  session::SyncRebaseHost& host_;
  const values::Digest& identifier_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::uint64_t, branch::PieceBytes>> queue_;
  bool closed_ = false;
  std::optional<base::RuntimeError> failure_;
  std::thread thread_;
};

// Every batch in ordinal order on the reader's read service, stored as the next one
// is fetched; the first failure ends the job (a store failure, which concerns an
// earlier batch, before a fetch failure).
base::Result<> fetch_rebase_piece_batches(const RebaseRemoteReader& reader, exchange::RemoteReader& remote,
                                          const exchange::RetainedRevisionSnapshot& snapshot,
                                          const TargetPieceSet& target, const std::vector<FetchBatch>& batches,
                                          session::SyncRebaseHost& host, const values::Digest& identifier) {
  std::uint64_t bound = 0;
  for (const FetchBatch& batch : batches) bound = std::max<std::uint64_t>(bound, batch.digests.size());
  BatchStorer storer(host, identifier);
  base::Result<> fetched = reader.read_service->run(
      *reader.bucket, bound, [&](transfer::ImmutableReadExecutor& executor) -> base::Result<> {
        for (const FetchBatch& batch : batches) {
          QV_ASSIGN_OR_RETURN(branch::PieceBytes pieces, fetch_one_batch(remote, snapshot, target, batch, executor));
          if (!storer.store(batch.ordinal, std::move(pieces))) break;
        }
        return {};
      });
  QV_TRY(storer.finish());
  return fetched;
}

// Steps 2 to 6 of the staging: everything that the cleanup covers.
base::Result<> stage_target(const RebaseRemoteReader& reader, session::SyncRebaseHost& host,
                            const branch::RebaseState& state, const session::RemoteReaderTemplate& remote_template,
                            const TargetPieceSet& target) {
  QV_ASSIGN_OR_RETURN(exchange::RemoteReader remote, session::remote_reader_from_template(remote_template));
  QV_ASSIGN_OR_RETURN(exchange::RetainedRevisionSnapshot snapshot,
                      exchange::read_retained_revision_snapshot(remote, state.remote_revision));
  QV_ASSIGN_OR_RETURN(std::vector<FetchBatch> batches, record_inbox_slices(host, state.identifier, target));
  if (!batches.empty()) {
    QV_TRY(fetch_rebase_piece_batches(reader, remote, snapshot, target, batches, host, state.identifier));
  }
  QV_TRY(host.commit_rebase_stage(state));
  return {};
}

}  // namespace

TargetPieceSet rebase_target_piece_set(std::span<const values::Digest> remote_piece_digests) {
  TargetPieceSet target;
  for (std::size_t index = 0; index < remote_piece_digests.size(); ++index) {
    target.page_index.emplace(remote_piece_digests[index], index);  // the first occurrence stays
  }
  target.digests.reserve(target.page_index.size());
  for (const auto& [digest, index] : target.page_index) target.digests.push_back(digest);
  return target;
}

base::Result<PreparedRebase> stage_remote_rebase(const RebaseRemoteReader& reader, session::SyncRebaseHost& host,
                                                 branch::RebaseState state, RemoteReaderTemplateRef remote_template) {
  const TargetPieceSet target = rebase_target_piece_set(state.remote_piece_digests);
  base::Result<> staged = stage_target(reader, host, state, *remote_template, target);
  if (staged) return PreparedRebase{std::move(state), std::move(remote_template), false};

  base::RuntimeError error = std::move(staged).error();
  base::Result<bool> cleanup = host.abandon_rebase_inbox(state.identifier);
  if (cleanup) return base::fail(std::move(error));
  return base::fail(error.kind, error.message + "; rebase-stage cleanup also failed: " + cleanup.error().message);
}

}  // namespace quorvel::rebase

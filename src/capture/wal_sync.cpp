// WAL sync and commit recognition: the xSync of the WAL that makes a write
// transaction durable. The scan finds the frames this bracket wrote, requires that
// they form exactly one committed transaction, and the sync hands its pages and
// recipe to the local branch as one local commit. The frame layout is described in
// wal_format.cpp.
#include <cstring>
#include <limits>

#include "base/checked.h"
#include "capture/bracket_verdict.h"
#include "capture/wal_capture.h"
#include "capture/wal_traffic_internal.h"

namespace quorvel::capture {

using base::ErrorKind;
using namespace wal_detail;

namespace {

using branch::kMaxU64;

// The frames of one sync: the written ranges decide which frames are new.
class FrameScan {
 public:
  FrameScan(const WalCapture& capture, const WalBuffer& wal)
      : ranges_(capture.written_ranges), wal_(wal) {}

  bool newly_written(std::uint64_t offset) const {
    for (const WalByteRange& range : ranges_) {
      if (range.start < offset + kWalFrameSize && range.end > offset) return true;
    }
    return false;
  }
  bool written_beyond(std::uint64_t offset) const {
    for (const WalByteRange& range : ranges_) {
      if (range.end > offset) return true;
    }
    return false;
  }
  // The frame's bytes, or none when no complete frame starts at frame `index`.
  base::Result<std::optional<base::ByteView>> frame(std::uint64_t index,
                                                    std::uint64_t& offset) const {
    QV_ASSIGN_OR_RETURN(offset, wal_frame_offset(index));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, kWalFrameSize, &end)) {
      return contract("WAL frame end overflowed");
    }
    if (end > wal_.size()) return std::optional<base::ByteView>();
    return wal_.frame(index);
  }

 private:
  const std::vector<WalByteRange>& ranges_;
  const WalBuffer& wal_;
};

bool same_bytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<> advance_frame(std::uint64_t& n) {
  if (n == kMaxU64) return contract("WAL frame count overflowed");
  n += 1;
  return {};
}

}  // namespace

base::Result<std::optional<WalCommitCandidate>> wal_capture_parse_wal(const WalCapture& capture,
                                                                      const WalSharedData& data) {
  using Candidate = std::optional<WalCommitCandidate>;
  const WalBuffer& wal = data.wal;
  QV_ASSIGN_OR_RETURN(WalHeader header, wal_parse_header(wal.header(), capture.validation));
  WalHeaderBytes header_bytes{};
  std::memcpy(header_bytes.data(), wal.header().data(), kWalHeaderSize);
  FrameScan scan(capture, wal);

  // Starting point: resume after the recognised commits of this WAL generation.
  std::uint64_t n = 0;
  WalChecksum running = header.stored_checksum;
  std::optional<base::ByteView> reference;
  if (data.committed && data.committed->header == header_bytes) {
    QV_ASSIGN_OR_RETURN(std::uint64_t end, committed_end(*data.committed));
    if (end <= wal.size()) {
      n = data.committed->frame_count;
      running = data.committed->checksum;
      if (n > 0) reference = wal.frame(n - 1);
      if (data.bookmark >= end && data.bookmark <= wal.size() &&
          (data.bookmark - kWalHeaderSize) % kWalFrameSize == 0) {
        n = (data.bookmark - kWalHeaderSize) / kWalFrameSize;
      }
    }
  }

  // Candidate scan. A transaction may write the same page in many frames; the scan
  // keeps a view of each page's latest frame (stable under the caller's read lock)
  // and copies each page once, after the scan.
  std::map<std::uint64_t, base::ByteView> pages;
  std::optional<bool> previous_new;  // of the frame before, within this candidate
  base::ByteView commit_frame;
  std::uint32_t commit_size = 0;
  for (;;) {
    std::uint64_t offset = 0;
    QV_ASSIGN_OR_RETURN(std::optional<base::ByteView> bytes, scan.frame(n, offset));
    if (!bytes) {
      if (scan.written_beyond(offset)) return contract("WAL sync ends with a newly written partial frame");
      return Candidate();
    }
    if (reference && pages.empty() && same_bytes(*bytes, *reference)) {
      QV_TRY(advance_frame(n));  // padding after a commit already in the WAL
      continue;
    }
    const bool is_new = scan.newly_written(offset);
    auto frame = wal_capture_parse_frame(*bytes, header, running, capture.validation);
    if (!frame) {
      if (is_new) return base::fail(std::move(frame).error());
      return Candidate();
    }
    if (previous_new) {
      if (is_new && !*previous_new) {
        return contract("new WAL transaction follows an uncommitted stale frame");
      }
      if (!is_new && *previous_new) return contract("new WAL transaction contains an unwritten frame");
    }
    running = frame->checksum;
    pages.insert_or_assign(std::uint64_t{frame->page_number} - 1, frame->page);
    QV_TRY(advance_frame(n));
    previous_new = is_new;
    if (frame->commit_size == 0) continue;
    if (!is_new) {
      // A transaction that was already in the WAL: the next candidate starts after it.
      pages.clear();
      reference = *bytes;
      previous_new.reset();
      continue;
    }
    commit_frame = *bytes;
    commit_size = frame->commit_size;
    break;
  }

  // Tail scan: padding copies of the commit frame, and nothing newly written after.
  std::uint64_t padding = 0;
  for (;;) {
    std::uint64_t offset = 0;
    QV_ASSIGN_OR_RETURN(std::optional<base::ByteView> bytes, scan.frame(n, offset));
    if (!bytes) {
      if (scan.written_beyond(offset)) return contract("WAL sync ends with bytes after its commit frame");
      break;
    }
    if (same_bytes(*bytes, commit_frame)) {
      if (padding == kMaxU64) {
        return base::fail(ErrorKind::InternalFailure, "WAL padding count overflowed");
      }
      padding += 1;
      QV_TRY(advance_frame(n));
      continue;
    }
    auto frame = wal_capture_parse_frame(*bytes, header, running, capture.validation);
    if (!frame) break;
    if (frame->commit_size != 0) {
      return contract("one WAL sync contains more than one candidate transaction");
    }
    running = frame->checksum;
    QV_TRY(advance_frame(n));
  }

  WalCommitCandidate candidate;
  candidate.header = header_bytes;
  candidate.committed_frame_count = n - padding;
  candidate.checksum = running;
  pages.erase(pages.lower_bound(commit_size), pages.end());
  for (const auto& [index, page] : pages) {
    candidate.pages.emplace_hint(candidate.pages.end(), index, base::Bytes(page.begin(), page.end()));
  }
  candidate.commit_size = commit_size;
  QV_ASSIGN_OR_RETURN(candidate.end_offset, wal_frame_offset(n));
  candidate.padding_count = padding;
  return Candidate(std::move(candidate));
}

base::Result<> wal_capture_wal_sync(WalCapture& capture) {
  QV_TRY(refuse_exact_revision(capture));
  if (capture.closed) return closed_error();
  if (!capture.active) return outside_error();
  QV_TRY(base::checked_increment<std::uint64_t>(capture.counters.wal_sync, 1, "WAL sync counter"));
  if (capture.kind == WalBracketKind::checkpoint || capture.durable_commit || !capture.wal_mutated) {
    return {};
  }
  const bool refused = capture.rollback_only || (capture.rollback_signal && capture.rollback_signal->load());
  if (!capture.transaction_id) {
    return base::fail(ErrorKind::InternalFailure, "mutated WAL bracket has no transaction ID");
  }
  std::string transaction_id = *capture.transaction_id;
  if (capture.statements.empty()) return contract("write transaction has no recorded statement");
  // This sync usually ends in a local commit on the database owner: let the owner
  // wake while the frames are scanned and hashed here.
  if (!refused) branch::branch_front_expect_job(capture.branch);

  std::optional<WalCommitCandidate> candidate;
  {
    std::shared_lock lock(capture.shared->data_mutex);
    QV_ASSIGN_OR_RETURN(candidate, wal_capture_parse_wal(capture, capture.shared->data));
  }
  if (!candidate) {
    for (const WalByteRange& range : capture.written_ranges) {
      if (range.end > kWalHeaderSize) return contract("WAL sync has no newly committed transaction");
    }
    return {};  // only the WAL header was written
  }
  // SQLite is making a transaction durable that must not commit. Success would let
  // SQLite count it as committed while no local commit records it, and the end of
  // the bracket would then undo the WAL under SQLite: fail, so SQLite rolls back.
  if (refused) return contract(kRollbackOnlyCommitMessage);
  if (capture.replay_prefix) return contract("replay prefix cannot publish");

  // The recipe takes the recorded statements without copying them; the list keeps
  // placeholders, so its length still counts the statements. A refusal before the
  // branch takes the transaction hands the statements back.
  QV_ASSIGN_OR_RETURN(values::Recipe recipe,
                      recipe_take_physical_commit(capture.recorder, transaction_id,
                                                  capture.statements));
  auto give_back = [&](base::RuntimeError error) -> base::Result<> {
    (void)values::recipe_exchange_statements(recipe, capture.statements);
    return base::fail(std::move(error));
  };
  if (capture.counters.committed_transaction == kMaxU64) {
    return give_back(base::make_error(ErrorKind::InternalFailure,
                                      "committed transaction counter overflowed"));
  }
  if (auto advanced = counter_can_advance(capture.counters.padding_frame, candidate->padding_count,
                                          "padding frame counter");
      !advanced) {
    return give_back(std::move(advanced).error());
  }
  auto id = values::parse_transaction_id(transaction_id);
  if (!id) return give_back(values::validation_error_to_runtime(id.error(), ErrorKind::ContractViolation));

  // Each page is hashed once: the digests name the page versions here and go with
  // the transaction, so the local commit does not hash the same bytes again.
  // The page versions and the commit size go into sets of their own now: once the
  // branch holds the commit, they join the capture's sets by moving nodes, so
  // nothing after the commit allocates and a failed allocation cannot leave a
  // stored commit that the capture does not know about.
  decltype(WalSharedData::committed_page_versions) versions;
  decltype(WalSharedData::committed_sizes) sizes{candidate->commit_size};
  std::vector<values::Digest> digests;
  digests.reserve(candidate->pages.size());
  for (const auto& [index, page] : candidate->pages) {
    digests.push_back(values::digest_of_bytes(page));
    versions.emplace_hint(versions.end(), index, digests.back());
  }

  branch::CapturedTransaction transaction{std::move(*id), std::move(recipe),
                                          std::move(candidate->pages), candidate->commit_size,
                                          std::move(digests)};
  QV_ASSIGN_OR_RETURN(bool stored,
                      branch::branch_front_commit_local(capture.branch, std::move(transaction)));
  if (stored) capture.counters.committed_transaction += 1;
  capture.counters.padding_frame += candidate->padding_count;

  {
    std::unique_lock lock(capture.shared->data_mutex);
    WalSharedData& data = capture.shared->data;
    if (!data.committed || data.committed->header != candidate->header) {
      // A new WAL generation: the page versions of the old one are gone.
      data.committed_page_versions.clear();
      data.committed_sizes.clear();
    }
    data.committed_page_versions.merge(versions);
    data.committed_sizes.merge(sizes);
    data.committed = WalCommittedPrefix{candidate->header, candidate->committed_frame_count,
                                        candidate->checksum};
    data.bookmark = candidate->end_offset;
    if (candidate->padding_count != 0) {
      data.padding_count = candidate->padding_count;
    } else {
      data.padding_count.reset();
    }
  }
  capture.durable_commit = true;
  return {};
}

}  // namespace quorvel::capture

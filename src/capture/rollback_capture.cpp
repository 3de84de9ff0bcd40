// The rollback capture's life cycle, its main-file and journal traffic, and its
// prefetch forwards. The commit protocol is in rollback_commit.cpp, the bracket in
// rollback_bracket.cpp.
#include "capture/rollback_capture.h"
#include "capture/transaction_ids.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "base/checked.h"
#include "capture/rollback_capture_internal.h"
#include "capture/rollback_journal.h"
#include "sqlite3.h"
#include "values/domain.h"

namespace quorvel::capture {

using base::ErrorKind;

namespace {

// The largest main-file page count the capture serves: its byte size stays well
// inside 64 bits.
constexpr std::uint64_t kMaxRollbackMainPages = (std::uint64_t{1} << 48) - 1;

base::Result<std::uint64_t> checked_file_size(std::uint64_t page_count) {
  // With 65,536-byte pages the largest accepted count gives (2^48 - 1) * 2^16 = 2^64 - 65,536, so
  // the multiplication below cannot wrap.
  if (page_count > kMaxRollbackMainPages) {
    return base::fail(rollback_contract_error("main-file size overflowed"));
  }
  return page_count * kRollbackPageSize;
}

// The main file's page count as reads and sizes see it: the branch's until the
// bracket's first main-file change assigns a transaction ID, the capture's after.
base::Result<std::uint64_t> visible_page_count(RollbackCapture& capture) {
  if (!capture.transaction_id()) return branch::branch_front_page_count(capture.branch_access());
  return capture.page_count();
}

// The current page `index` of the branch.
base::Result<base::Bytes> read_branch_page(branch::BranchAccess& access, std::uint64_t index) {
  QV_ASSIGN_OR_RETURN(branch::SharedDigests digests, branch::branch_front_manifest_digests(access));
  // An absent digest list and an index past its end both give Missing. rollback_main_read does not
  // return that error directly but hands it to the sparse resolver.
  if (!digests || index >= digests->size()) {
    return base::fail(ErrorKind::Missing, "piece index " + std::to_string(index));
  }
  return branch::branch_front_read_piece(access, index, (*digests)[index]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps.

base::RuntimeError rollback_contract_error(std::string_view message) {
  return base::make_error(ErrorKind::ContractViolation, std::string(message));
}

base::Result<> rollback_checked_increment(std::uint64_t& counter, std::string_view name) {
  return base::checked_increment<std::uint64_t>(counter, 1, name);
}

// Write-side operations call this before check_open, so an exact-revision session gets the
// read-only error even after it was closed. Reads and size queries do not call it.
base::Result<> RollbackInternals::check_writable(const RollbackCapture& capture) {
  if (capture.exact_revision_) {
    return base::fail(ErrorKind::ReadOnlyRevision,
                      "exact-revision session cannot write the main database");
  }
  return {};
}

base::Result<> RollbackInternals::check_open(const RollbackCapture& capture) {
  if (capture.closed_) return base::fail(ErrorKind::StorageUnavailable, "rollback capture is closed");
  return {};
}

// Main-file reads and size queries skip this check and so also work between transactions;
// main-file changes and all journal traffic need an open bracket.
base::Result<> RollbackInternals::check_bracket(const RollbackCapture& capture) {
  if (!capture.bracket_active_) {
    return base::fail(rollback_contract_error("SQLite file traffic occurred outside a transaction"));
  }
  return {};
}

bool RollbackInternals::commit_refused(const RollbackCapture& capture) {
  // The two signals count in opposite ways. A rollback signal refuses once it is raised, while a
  // commit signal refuses until it is raised. A signal that was not installed refuses nothing, so
  // a bracket without either depends on rollback_only_ alone.
  return capture.rollback_only_ || (capture.rollback_signal_ && capture.rollback_signal_->load()) ||
         (capture.commit_signal_ && !capture.commit_signal_->load());
}

bool RollbackInternals::invalidation_applies(const RollbackCapture& capture) {
  // Tells a journal invalidation that commits from one that only edits the buffer. It is false
  // after a promotion, so a second invalidation does not promote again, and false without a
  // transaction ID, when the main file has not changed. During a rollback the refusal makes a
  // journal delete simply empty the buffer.
  return !capture.promoted_ && capture.transaction_id_.has_value() && !commit_refused(capture);
}

// ---------------------------------------------------------------------------
// Life cycle.

RollbackCapture::RollbackCapture(branch::BranchAccess access, std::uint64_t page_count)
    : branch_(std::move(access)),
      transaction_id_source_(generate_transaction_id),
      page_count_(page_count) {}

RollbackCapture::~RollbackCapture() {
  if (!closed_) (void)rollback_capture_close(*this);
}

base::Result<std::unique_ptr<RollbackCapture>> rollback_capture_attach(
    branch::BranchAccess access) {
  // `access` is a by-value parameter: returning early drops it.
  QV_ASSIGN_OR_RETURN(std::uint64_t page_count, branch::branch_front_page_count(access));
  auto name = values::parse_local_name(std::string(kRollbackJournalName));
  // The name is a constant of this code, so a parse failure is reported as an internal failure and
  // not as a caller's error.
  if (!name) {
    return base::fail(ErrorKind::InternalFailure,
                      "legacy journal name is invalid: " + std::string(name.error().message));
  }
  QV_TRY(branch::branch_front_remove_auxiliary_if_present(access, name->str()));
  // The constructor is private, so std::make_unique could not reach it; this function can, as a
  // friend.
  return std::unique_ptr<RollbackCapture>(new RollbackCapture(std::move(access), page_count));
}

base::Result<> rollback_capture_close(RollbackCapture& capture) {
  if (capture.closed_) return {};
  base::Result<> aborted;
  // A promoted commit is already durable and must not be aborted. The abort also has to come
  // before the reset clears prepared_ and before the branch is closed.
  if (capture.bracket_active_ && capture.prepared_ && !capture.promoted_) {
    aborted = rollback_abort_prepared(capture);
  }
  RollbackInternals::reset_bracket(capture);
  capture.armed_transaction_id_.reset();
  // An access that holds no branch directly, or whose branch is already closed, is left as it is.
  if (branch::LocalBranch* held = capture.branch_.held_branch(); held != nullptr && !held->closed) {
    branch::branch_close(*held);
  }
  // Set even when the abort failed, so the error is returned once: a later close, or the
  // destructor, finds the capture closed and does nothing.
  capture.closed_ = true;
  return aborted;
}

void rollback_capture_set_exact_revision(RollbackCapture& capture, bool exact_revision) {
  capture.exact_revision_ = exact_revision;
}

void rollback_capture_install_sparse(RollbackCapture& capture, SparseBinding binding) {
  capture.sparse_ = std::move(binding);
}

void rollback_capture_set_transaction_id_source(RollbackCapture& capture,
                                                RollbackTransactionIdSource source) {
  capture.transaction_id_source_ = std::move(source);
}

// ---------------------------------------------------------------------------
// Main file.

base::Result<base::Bytes> rollback_main_read(RollbackCapture& capture, std::uint64_t offset,
                                             std::uint64_t length) {
  QV_TRY(RollbackInternals::check_open(capture));
  QV_ASSIGN_OR_RETURN(std::uint64_t page_count, visible_page_count(capture));
  QV_ASSIGN_OR_RETURN(std::uint64_t file_size, checked_file_size(page_count));

  auto page_at = [&](std::uint64_t index) -> base::Result<base::Bytes> {
    base::Result<base::Bytes> page;
    // The open transaction must see its own writes, so a dirty page hides the branch's page of the
    // same index.
    auto dirty = capture.dirty_pages_.find(index);
    if (capture.bracket_active_ && dirty != capture.dirty_pages_.end()) {
      page = dirty->second;
    } else {
      // The local read runs first, as an argument, and its result goes to the resolver whether it
      // succeeded or failed. Without a sparse binding the resolver gets a null pointer.
      page = sparse_resolve_remote_read_required(
          capture.branch_, capture.sparse_ ? &*capture.sparse_ : nullptr, index,
          read_branch_page(capture.branch_, index));
    }
    // The copy loop below takes bytes from anywhere inside the page, so a page of another size
    // would make memcpy read out of bounds.
    if (page && page->size() != kRollbackPageSize) {
      return base::fail(rollback_contract_error("main xWrite must replace exactly one complete page"));
    }
    return page;
  };

  base::Bytes out;
  // One whole aligned page inside the file is returned directly, without the zero fill and the
  // piecewise copy. Offset 131,072 with length 65,536 is page 2.
  if (length == kRollbackPageSize && offset % kRollbackPageSize == 0 && offset < file_size) {
    QV_ASSIGN_OR_RETURN(out, page_at(offset / kRollbackPageSize));
  } else {
    // The result has the requested length even past the end of the file, where the bytes stay
    // zero.
    out.assign(length, 0);
    std::uint64_t position = offset;
    std::uint64_t done = 0;
    while (done < length && position < file_size) {
      const std::uint64_t in_page = position % kRollbackPageSize;
      // A piece ends at the page boundary, the request's end or the file's end, whichever comes
      // first. Reading 1,000 bytes at offset 65,000 takes 536 bytes from page 0 and 464 from page
      // 1; in a one-page file the loop stops after the 536 and the other 464 stay zero.
      const std::uint64_t piece =
          std::min({kRollbackPageSize - in_page, length - done, file_size - position});
      QV_ASSIGN_OR_RETURN(base::Bytes page, page_at(position / kRollbackPageSize));
      std::memcpy(out.data() + done, page.data() + in_page, piece);
      done += piece;
      if (__builtin_add_overflow(position, piece, &position)) {
        return base::fail(rollback_contract_error("main read offset overflowed"));
      }
    }
  }
  QV_TRY(rollback_checked_increment(capture.counters_.main_read, "main read counter"));
  return out;
}

base::Result<> rollback_main_write(RollbackCapture& capture, std::uint64_t offset,
                                   base::ByteView bytes) {
  QV_TRY(RollbackInternals::check_writable(capture));
  QV_TRY(RollbackInternals::check_open(capture));
  QV_TRY(RollbackInternals::check_bracket(capture));
  // Once promoted, the commit has left this bracket's hands, so a later page change could no
  // longer be part of it.
  if (capture.promoted_) {
    return base::fail(rollback_contract_error("main write follows the durable commit signal"));
  }
  if (offset % kRollbackPageSize != 0) {
    return base::fail(rollback_contract_error("main xWrite offset is not page aligned"));
  }
  if (bytes.size() != kRollbackPageSize) {
    return base::fail(rollback_contract_error("main xWrite must replace exactly one complete page"));
  }
  const std::uint64_t index = offset / kRollbackPageSize;
  // A page the capture could not serve back is refused before anything changes
  // (a gap of that size would also be filled with zero pages).
  if (index >= kMaxRollbackMainPages) return base::fail(rollback_contract_error("main-file size overflowed"));
  // Assigned only after the argument checks, so a refused write leaves the bracket without a
  // pending write. From here on visible_page_count answers from page_count_ and no longer from the
  // branch.
  QV_TRY(rollback_assign_transaction_id(capture));
  // Each change moves the generation on; the main-file sync records the one it saw, which lets
  // later changes be told from synced ones.
  QV_TRY(rollback_checked_increment(capture.main_dirty_generation_, "main dirty generation"));
  QV_TRY(rollback_checked_increment(capture.counters_.main_write, "main write counter"));
  // A write past the end fills the hole with zero pages. With 3 pages, writing index 5 adds zero
  // pages 3 and 4, stores page 5 and raises the count to 6.
  for (std::uint64_t gap = capture.page_count_; gap < index; ++gap) {
    capture.dirty_pages_[gap] = base::Bytes(kRollbackPageSize, 0);
  }
  // The view's bytes belong to the caller, so the page is copied to outlive this call.
  capture.dirty_pages_[index] = base::Bytes(bytes.begin(), bytes.end());
  capture.page_count_ = std::max(capture.page_count_, index + 1);
  return {};
}

base::Result<> rollback_main_truncate(RollbackCapture& capture, std::uint64_t size) {
  QV_TRY(RollbackInternals::check_writable(capture));
  QV_TRY(RollbackInternals::check_open(capture));
  QV_TRY(RollbackInternals::check_bracket(capture));
  if (size % kRollbackPageSize != 0) {
    return base::fail(rollback_contract_error("main xTruncate size is not page aligned"));
  }
  const std::uint64_t new_count = size / kRollbackPageSize;
  QV_ASSIGN_OR_RETURN(std::uint64_t current, visible_page_count(capture));
  // Truncating to the current size returns before the promotion check, so it is accepted even
  // after the durable commit, and it assigns no transaction ID.
  if (new_count == current) return {};
  if (capture.promoted_) {
    return base::fail(rollback_contract_error("main size change follows the durable commit signal"));
  }
  if (new_count > kMaxRollbackMainPages) {
    return base::fail(rollback_contract_error("main-file size overflowed"));
  }
  QV_TRY(rollback_assign_transaction_id(capture));
  QV_TRY(rollback_checked_increment(capture.main_dirty_generation_, "main dirty generation"));
  QV_TRY(rollback_checked_increment(capture.counters_.main_truncate, "main truncate counter"));
  const std::uint64_t old_count = capture.page_count_;
  capture.page_count_ = new_count;
  // Keeps dirty_pages_ free of indexes at or past the new end: going from 8 pages to 5 erases
  // whatever was held for 5, 6 and 7.
  capture.dirty_pages_.erase(capture.dirty_pages_.lower_bound(new_count),
                             capture.dirty_pages_.end());
  // Regrown pages need explicit zeros, because the branch may still hold old content at those
  // indexes. After a cut from 8 pages to 5, growing to 7 stores zero pages 5 and 6, which hide the
  // branch's.
  for (std::uint64_t grown = old_count; grown < new_count; ++grown) {
    capture.dirty_pages_[grown] = base::Bytes(kRollbackPageSize, 0);
  }
  // A shrink prepares the branch commit at once, with the new count and page set already in place;
  // growth returns without preparing. An error from the preparation therefore reaches the caller
  // after the size has changed.
  if (new_count < old_count) return RollbackInternals::prepare_commit(capture);
  return {};
}

base::Result<std::uint64_t> rollback_main_size(RollbackCapture& capture) {
  QV_TRY(RollbackInternals::check_open(capture));
  QV_ASSIGN_OR_RETURN(std::uint64_t page_count, visible_page_count(capture));
  return checked_file_size(page_count);
}

// ---------------------------------------------------------------------------
// Journal.

base::Result<base::Bytes> rollback_journal_read(RollbackCapture& capture, std::uint64_t offset,
                                                std::uint64_t length) {
  QV_TRY(RollbackInternals::check_open(capture));
  QV_TRY(RollbackInternals::check_bracket(capture));
  base::Bytes out(length, 0);
  const std::uint64_t held = capture.journal_.size();
  // Without this test the subtraction below would wrap for an offset past the end. If 100 bytes
  // are held, reading 50 at offset 80 copies 20 and leaves 30 zeros.
  if (offset < held) {
    const std::uint64_t count = std::min(length, held - offset);
    std::memcpy(out.data(), capture.journal_.data() + offset, count);
  }
  return out;
}

base::Result<> rollback_journal_write(RollbackCapture& capture, std::uint64_t offset,
                                      base::ByteView bytes) {
  QV_TRY(RollbackInternals::check_writable(capture));
  QV_TRY(RollbackInternals::check_open(capture));
  QV_TRY(RollbackInternals::check_bracket(capture));
  std::uint64_t end = 0;
  // The end is computed with an overflow check before it is used as a size; a wrapped value would
  // skip the resize and let the copy run outside the buffer.
  if (__builtin_add_overflow(offset, std::uint64_t{bytes.size()}, &end) ||
      end > capture.journal_.max_size()) {
    return base::fail(rollback_contract_error("journal write is too large"));
  }
  QV_TRY(rollback_checked_increment(capture.counters_.journal_write, "journal write counter"));
  // The buffer only grows here, with zeros in any hole: 4 bytes written at offset 20 into a
  // 10-byte journal make it 24 bytes long, with 10 to 19 zero.
  if (capture.journal_.size() < end) capture.journal_.resize(end, 0);
  std::copy(bytes.begin(), bytes.end(), capture.journal_.begin() + static_cast<std::ptrdiff_t>(offset));
  // Tested after the copy because it looks at the buffer's content as it now stands. After a
  // promotion the zeroed header just frees the buffer; before one it promotes if the commit may go
  // ahead; otherwise the zeros stay as ordinary journal bytes.
  if (journal_header_zeroed(offset, capture.journal_)) {
    if (capture.promoted_) {
      base::Bytes().swap(capture.journal_);
    } else if (RollbackInternals::invalidation_applies(capture)) {
      return rollback_journal_invalidated(capture);
    }
  }
  return {};
}

base::Result<> rollback_journal_truncate(RollbackCapture& capture, std::uint64_t size) {
  QV_TRY(RollbackInternals::check_writable(capture));
  QV_TRY(RollbackInternals::check_open(capture));
  QV_TRY(RollbackInternals::check_bracket(capture));
  // The commit is tried before the buffer is touched. When it does not apply, as in a rollback,
  // truncation to zero is a plain resize.
  if (size == 0 && RollbackInternals::invalidation_applies(capture)) {
    return rollback_journal_invalidated(capture);
  }
  if (size > capture.journal_.max_size()) {
    return base::fail(rollback_contract_error("journal write is too large"));
  }
  capture.journal_.resize(size, 0);
  return {};
}

base::Result<> rollback_journal_sync(RollbackCapture& capture) {
  QV_TRY(RollbackInternals::check_writable(capture));
  QV_TRY(RollbackInternals::check_open(capture));
  QV_TRY(RollbackInternals::check_bracket(capture));
  // The journal lives only in memory, so there is nothing to flush and the sync is merely counted.
  return rollback_checked_increment(capture.counters_.journal_sync, "journal sync counter");
}

base::Result<std::uint64_t> rollback_journal_size(RollbackCapture& capture) {
  QV_TRY(RollbackInternals::check_open(capture));
  QV_TRY(RollbackInternals::check_bracket(capture));
  return std::uint64_t{capture.journal_.size()};
}

base::Result<> rollback_journal_delete(RollbackCapture& capture) {
  QV_TRY(RollbackInternals::check_writable(capture));
  QV_TRY(RollbackInternals::check_open(capture));
  QV_TRY(RollbackInternals::check_bracket(capture));
  // Deletion is the third form of invalidation, beside the zeroed header and the truncation to
  // zero. If it does not commit, it only releases the buffer, and deleting an empty journal
  // succeeds too.
  if (RollbackInternals::invalidation_applies(capture)) return rollback_journal_invalidated(capture);
  base::Bytes().swap(capture.journal_);
  return {};
}

// ---------------------------------------------------------------------------
// Prefetch forwards, as the WAL capture's, over this capture's sparse binding.

base::Result<> rollback_capture_prefetch_wake(RollbackCapture& capture) {
  return sparse_prefetch_wake(capture.sparse_binding());
}

base::Result<> rollback_capture_prefetch_flush(RollbackCapture& capture) {
  // Only this forward and rollback_capture_notify_sparse_reader also pass the branch access; the
  // others work on the binding alone.
  return sparse_prefetch_flush(capture.sparse_binding(), capture.branch_access());
}

base::Result<std::optional<branch::PrefetchBinding>> rollback_capture_prefetch_poll(RollbackCapture& capture) {
  return sparse_prefetch_poll(capture.sparse_binding());
}

base::Result<> rollback_capture_prefetch_take(RollbackCapture& capture) {
  return sparse_prefetch_take(capture.sparse_binding());
}

base::Result<> rollback_capture_prefetch_submit(RollbackCapture& capture,
                                                std::optional<branch::PrefetchInstallOutcome> outcome) {
  return sparse_prefetch_submit(capture.sparse_binding(), std::move(outcome));
}

base::Result<> rollback_capture_detach_prefetch(RollbackCapture& capture) {
  return sparse_prefetch_detach(capture.sparse_binding());
}

base::Result<> rollback_capture_submit_statement_prefetch(RollbackCapture& capture, PrefetchStatement statement) {
  return sparse_prefetch_begin_statement(capture.sparse_binding(), std::move(statement));
}

base::Result<> rollback_capture_notify_sparse_reader(RollbackCapture& capture, bool statement_wrote) {
  // The caller decides whether the statement wrote; the flag is passed on without a look at this
  // capture's own transaction state.
  return sparse_prefetch_notify_reader(capture.sparse_binding(), capture.branch_access(), statement_wrote);
}

}  // namespace quorvel::capture

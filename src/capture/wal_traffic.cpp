// WAL capture file traffic: SQLite's reads, writes, truncates, size queries and
// deletes of the main file and the WAL, and the undo restore that puts the WAL back
// when a bracket ends without a durable commit.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>

#include "base/checked.h"
#include "capture/wal_capture.h"
#include "capture/wal_traffic_internal.h"

namespace quorvel::capture {

using base::ErrorKind;

namespace wal_detail {

// Returning std::unexpected rather than a Result lets the same helper end functions whose success
// types differ, such as a plain check, a byte read or a size query.
std::unexpected<base::RuntimeError> closed_error() {
  return base::fail(ErrorKind::StorageUnavailable, "WAL capture is closed");
}
std::unexpected<base::RuntimeError> outside_error() {
  return base::fail(ErrorKind::ContractViolation,
                    "SQLite file traffic occurred outside a transaction");
}
std::unexpected<base::RuntimeError> contract(std::string message) {
  return base::fail(ErrorKind::ContractViolation, std::move(message));
}

// Called first by the operations that change the main file or the WAL, so an exact-revision
// session gets this error even when the capture is also closed or has no bracket. Reads do not
// call it.
base::Result<> refuse_exact_revision(const WalCapture& capture) {
  if (capture.exact_revision) {
    return base::fail(ErrorKind::ReadOnlyRevision,
                      "exact-revision session cannot write the main database");
  }
  return {};
}

// Tests the sum without storing it. Callers run it before the work and add to the counter after
// it, so a failed operation is not counted; a value of 2^64 - 1 with a delta of 1 fails here
// instead of wrapping to 0.
base::Result<> counter_can_advance(std::uint64_t value, std::uint64_t delta,
                                   std::string_view label) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(value, delta, &out)) return base::fail(base::overflow_error(label));
  return {};
}

// Offset just past the last committed frame, which is also where the next frame would start. No
// frames gives 32, the header alone; two frames give 32 + 2 × 65,560 = 131,152.
base::Result<std::uint64_t> committed_end(const WalCommittedPrefix& prefix) {
  return wal_frame_offset(prefix.frame_count);
}

}  // namespace wal_detail

namespace {

using namespace wal_detail;

// Page counts must stay below this, so that the page count times the page size fits in 64 bits. A
// 65,560-byte frame is a 24-byte header and a 65,536-byte page, and 2^48 pages of 2^16 bytes would
// be exactly 2^64.
constexpr std::uint64_t kWalMainPageLimit = 1ull << 48;

std::unexpected<base::RuntimeError> no_manifest() {
  return base::fail(ErrorKind::InternalFailure, "attached WAL state has no main manifest");
}

// Only the pointer is copied under the lock. Main-file writes and truncates here put a new
// manifest in place instead of editing the current one, so the caller can go on reading its copy
// unlocked and sees one consistent file. The result may be null, which callers must check.
SharedMainManifest current_manifest(const SharedWalState& state) {
  std::shared_lock lock(state.data_mutex);
  return state.data.manifest;
}

// The bytes of main-file page `index`: from the database's hot pages when another
// read kept them, else from the branch (on the database owner's thread), kept for
// the next read. Null for a page the manifest does not name (it reads as zeros).
base::Result<SharedPage> lookup_page(WalCapture& capture, const MainManifest& manifest,
                                     std::uint64_t index) {
  std::optional<values::Digest> digest = manifest.page_digest(index);
  if (!digest) return SharedPage{};
  // Hot pages are keyed by content digest, not by page index, so a page kept for one index also
  // serves another index with the same bytes.
  if (SharedPage kept = capture.shared->hot_pages.find(*digest)) return kept;
  auto read = branch::branch_front_read_piece(capture.branch, index, *digest);
  QV_ASSIGN_OR_RETURN(base::Bytes page,
                      sparse_resolve_remote_read_required(
                          capture.branch, capture.sparse ? &*capture.sparse : nullptr, index,
                          std::move(read)));
  if (page.size() != kWalPageSize) {
    return contract("main xWrite must replace exactly one complete page");
  }
  // The page is shared as const because the cache and the readers hold the same buffer. It gets
  // here only after the length check, which the readers' copies of up to a full page rely on.
  auto shared = std::make_shared<const base::Bytes>(std::move(page));
  capture.shared->hot_pages.insert(*digest, shared);
  return shared;
}

// Saves the pre-bracket bytes of [from, to) that no span holds yet. Bytes beyond
// the snapshot's length need no saving: the restore cuts the WAL back to it; nor do
// bytes from the detached tail's offset on, which the tail holds.
void record_undo_spans(WalUndoSnapshot& undo, const WalBuffer& wal, std::uint64_t from,
                       std::uint64_t to) {
  std::uint64_t limit = std::min({undo.wal_length, to, wal.size()});
  if (undo.tail) limit = std::min(limit, undo.tail->offset());
  std::uint64_t pos = from;
  // Walks the range and copies only the gaps between saved spans, so the first saved bytes win and
  // spans never overlap. With [100, 200) already saved, a write to [50, 300) saves [50, 100),
  // skips to 200, then saves [200, 300).
  while (pos < limit) {
    auto next = undo.spans.upper_bound(pos);
    if (next != undo.spans.begin()) {
      auto prev = std::prev(next);
      const std::uint64_t prev_end = prev->first + prev->second.size();
      // The position lies inside an earlier span, whose bytes predate this change; saving again
      // would record bytes the bracket itself wrote.
      if (prev_end > pos) {
        pos = prev_end;
        continue;
      }
    }
    const std::uint64_t gap_end = next == undo.spans.end() ? limit : std::min(limit, next->first);
    undo.spans.emplace(pos, wal.read(pos, gap_end - pos));
    pos = gap_end;
  }
}

// Because spans are disjoint and sorted by start, two neighbours decide it: the first span
// starting at or after `from`, and the one just before it, which may reach past `from`. Ranges are
// half-open, so a span ending exactly at `from` does not overlap.
bool span_overlaps(const WalUndoSnapshot& undo, std::uint64_t from, std::uint64_t to) {
  auto next = undo.spans.lower_bound(from);
  if (next != undo.spans.end() && next->first < to) return true;
  if (next == undo.spans.begin()) return false;
  auto prev = std::prev(next);
  return prev->first + prev->second.size() > from;
}

// Cuts the WAL to `size` (below its length), first saving the pre-bracket bytes it
// removes. When nothing of the removed range is saved yet, the whole segments past
// the cut move into the undo record as its tail; only the part of the segment that
// holds the cut is copied into a span. Otherwise the removed bytes are copied.
void save_and_cut(WalUndoSnapshot& undo, WalBuffer& wal, std::uint64_t size) {
  const std::uint64_t limit = std::min(undo.wal_length, wal.size());
  const std::uint64_t boundary = WalBuffer::segment_start_at_or_after(size);
  // A saved span inside the range means the WAL there may already hold bytes from this bracket, so
  // the segments are not moved out as they stand. There is one tail per snapshot; later cuts copy
  // what is still unsaved below its offset.
  if (!undo.tail && boundary < limit && !span_overlaps(undo, size, limit)) {
    // This copy must precede the split and the resize, while the bytes are still in the WAL. For a
    // cut to 250 in a 600-byte WAL whose next segment starts at 300, [250, 300) becomes a span and
    // [300, 600) the tail.
    record_undo_spans(undo, wal, size, boundary);
    undo.tail = wal.split_off(boundary, limit - boundary);
    wal.resize(size);
    return;
  }
  record_undo_spans(undo, wal, size, wal.size());
  wal.resize(size);
}

// Must run before the first change to the WAL or its commit bookkeeping in a bracket. Later calls
// keep the existing snapshot, so the restore goes back to the start of the bracket and not to its
// latest change. Spans and tail start empty and are filled as bytes are about to be lost.
void ensure_undo_snapshot(WalCapture& capture, const WalSharedData& data) {
  if (capture.undo) return;
  capture.undo = WalUndoSnapshot{data.committed, data.padding_count, data.wal.size(),
                                 data.bookmark, {}, std::nullopt};
}

// Drops or trims the commit bookkeeping when the WAL changes at `at` (truncate,
// delete). The invalidation counter is checked before anything changes.
base::Result<> invalidate_bookmark(WalCapture& capture, WalSharedData& data, std::uint64_t at) {
  if (data.committed) {
    QV_ASSIGN_OR_RETURN(std::uint64_t end, committed_end(*data.committed));
    // Three cases when a commit is known. A cut below the committed end drops the commit and
    // restarts the bookmark at 0; a cut between that end and the bookmark pulls the bookmark back
    // to the committed end; a cut at or past the bookmark leaves everything as it is.
    if (at < end) {
      QV_TRY(base::checked_increment<std::uint64_t>(capture.counters.bookmark_invalidation, 1,
                                                    "bookmark invalidation counter"));
      data.committed.reset();
      data.bookmark = 0;
      data.padding_count.reset();
    } else if (at < data.bookmark) {
      data.bookmark = end;
      data.padding_count.reset();
    }
    return {};
  }
  const std::uint64_t old = data.bookmark;
  // With no commit recorded, the bookmark just may not lie past the change. The padding count is
  // dropped even when the change falls exactly on the old bookmark.
  data.bookmark = std::min(data.bookmark, at);
  if (at <= old) data.padding_count.reset();
  return {};
}

// Keeps the list sorted and disjoint by rebuilding it after each insertion. A write starting
// inside the WAL header first discards the earlier ranges, so the list then covers only that write
// and those after it.
void add_written_range(WalCapture& capture, std::uint64_t start, std::uint64_t end) {
  auto& ranges = capture.written_ranges;
  if (start < kWalHeaderSize) ranges.clear();
  ranges.push_back(WalByteRange{start, end});
  std::sort(ranges.begin(), ranges.end(),
            [](const WalByteRange& a, const WalByteRange& b) { return a.start < b.start; });
  std::vector<WalByteRange> merged;
  for (const WalByteRange& range : ranges) {
    // The comparison includes equality, so ranges that merely touch are joined: [32, 100) and
    // [100, 200) become [32, 200). Taking the larger end keeps a range that fully contains the
    // next one from shrinking.
    if (!merged.empty() && range.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  ranges = std::move(merged);
}

// The checks that open truncate and delete: any bracket will do.
base::Result<> require_any_bracket(const WalCapture& capture) {
  QV_TRY(refuse_exact_revision(capture));
  if (capture.closed) return closed_error();
  if (!capture.active) return outside_error();
  return {};
}

}  // namespace

// The closed check comes before the bracket check, so a closed capture reports that it is closed
// whatever bracket state it still carries. WAL writes require this bracket; WAL truncate and
// delete accept a checkpoint bracket too.
base::Result<> wal_capture_require_transaction_bracket(const WalCapture& capture) {
  if (capture.closed) return closed_error();
  if (!capture.active) return outside_error();
  if (capture.kind == WalBracketKind::checkpoint) {
    return contract("checkpoint bracket cannot append WAL frames");
  }
  return {};
}

// Main-file writes, truncates and syncs all pass through here, which keeps an ordinary transaction
// from changing the main file directly; its pages have to go through the WAL first.
base::Result<> wal_capture_require_checkpoint_bracket(const WalCapture& capture) {
  if (capture.closed) return closed_error();
  if (!capture.active) return outside_error();
  if (capture.kind == WalBracketKind::transaction) {
    return contract("main-file checkpoint traffic requires a checkpoint bracket");
  }
  return {};
}

// ---------------------------------------------------------------------------
// Main file.

base::Result<> wal_capture_main_read_into(WalCapture& capture, std::uint64_t offset,
                                         std::span<std::uint8_t> out) {
  if (capture.closed) return closed_error();
  SharedMainManifest manifest = current_manifest(*capture.shared);
  if (!manifest) return no_manifest();
  if (manifest->page_count >= kWalMainPageLimit) return contract("main-file size overflowed");
  QV_TRY(counter_can_advance(capture.counters.main_read, 1, "main read counter"));
  const std::uint64_t file_size = manifest->page_count * kWalPageSize;
  const std::uint64_t length = out.size();

  // A whole aligned page is copied straight into the caller's buffer without clearing it first.
  // Every other shape of read, including an empty one or one starting past the end, takes the loop
  // below.
  if (length == kWalPageSize && offset % kWalPageSize == 0 && offset < file_size) {
    QV_ASSIGN_OR_RETURN(const SharedPage page, lookup_page(capture, *manifest, offset / kWalPageSize));
    if (page) {
      std::memcpy(out.data(), page->data(), length);
    } else {
      std::memset(out.data(), 0, length);
    }
  } else {
    // Cleared up front so that bytes past the end of the file, and pages the manifest does not
    // name, come back as zeros without further work in the loop.
    if (length != 0) std::memset(out.data(), 0, length);
    std::optional<std::uint64_t> cached_index;
    SharedPage cached;
    for (std::uint64_t p = 0; p < length;) {
      std::uint64_t at = 0;
      if (__builtin_add_overflow(offset, p, &at)) return contract("main read offset overflowed");
      if (at >= file_size) break;
      const std::uint64_t index = at / kWalPageSize;
      const std::uint64_t in_page = at % kWalPageSize;
      // A chunk stops at the page's end, the request's end or the file's end, whichever is
      // nearest. Reading 1,000 bytes at offset 65,000 of a two-page file takes 536 bytes from page
      // 0 and then 464 from page 1.
      const std::uint64_t chunk =
          std::min({kWalPageSize - in_page, length - p, file_size - at});
      if (cached_index != index) {
        QV_ASSIGN_OR_RETURN(cached, lookup_page(capture, *manifest, index));
        cached_index = index;
      }
      if (cached) std::memcpy(out.data() + p, cached->data() + in_page, chunk);
      p += chunk;
    }
  }
  capture.counters.main_read += 1;
  return {};
}

// The result has exactly `length` bytes even when the read runs past the end of the file; the
// caller compares with the main size to tell real bytes from zero fill.
base::Result<base::Bytes> wal_capture_main_read(WalCapture& capture, std::uint64_t offset,
                                                std::uint64_t length) {
  base::Bytes out(length);
  QV_TRY(wal_capture_main_read_into(capture, offset, out));
  return out;
}

base::Result<std::uint64_t> wal_capture_main_size(WalCapture& capture) {
  if (capture.closed) return closed_error();
  SharedMainManifest manifest = current_manifest(*capture.shared);
  if (!manifest) return no_manifest();
  if (manifest->page_count >= kWalMainPageLimit) return contract("main-file size overflowed");
  return manifest->page_count * kWalPageSize;
}

// Records a checkpointed page by its digest; the bytes themselves are not put into the manifest.
// The page must match a version already committed through the WAL, so a checkpoint can move
// committed content but cannot introduce new content.
base::Result<> wal_capture_main_write(WalCapture& capture, std::uint64_t offset,
                                      base::ByteView bytes) {
  QV_TRY(refuse_exact_revision(capture));
  QV_TRY(wal_capture_require_checkpoint_bracket(capture));
  if (offset % kWalPageSize != 0) return contract("main xWrite offset is not page aligned");
  if (bytes.size() != kWalPageSize) {
    return contract("main xWrite must replace exactly one complete page");
  }
  QV_TRY(counter_can_advance(capture.counters.checkpoint_write, 1, "checkpoint write counter"));
  const std::uint64_t index = offset / kWalPageSize;
  values::Digest digest = values::digest_of_bytes(bytes);
  SharedWalState& state = *capture.shared;
  {
    std::shared_lock lock(state.data_mutex);
    if (!state.data.committed || state.data.bookmark == 0) {
      return contract("checkpoint main write has no committed WAL frame");
    }
    // The key pairs the page index with the digest, so committed bytes written to the wrong page
    // are refused too.
    if (!state.data.committed_page_versions.contains({index, digest})) {
      return contract("checkpoint bytes are not a committed WAL page version");
    }
  }
  // The branch is asked between the two locked sections, so other users of the shared state are
  // not held up by that call.
  QV_ASSIGN_OR_RETURN(branch::SharedDigests branch_pages,
                      branch::branch_front_manifest_digests(capture.branch));
  const bool branch_differs =
      !branch_pages || index >= branch_pages->size() || (*branch_pages)[index] != digest;
  {
    std::unique_lock lock(state.data_mutex);
    if (!state.data.manifest) return no_manifest();
    // The current manifest is copied, changed and swapped in, because readers may be using the old
    // one without a lock.
    auto manifest = std::make_shared<MainManifest>(*state.data.manifest);
    // Overrides hold only differences from the base. If the base has digest A at page 3 and an
    // override B, writing A again removes the override instead of storing a redundant one.
    if (manifest->base && index < manifest->base->size() && (*manifest->base)[index] == digest) {
      manifest->overrides.erase(index);
    } else {
      manifest->overrides.insert_or_assign(index, digest);
    }
    // A write can extend the file but not shorten it: writing page index 9 of a five-page file
    // makes it ten pages long.
    manifest->page_count = std::max(manifest->page_count, index + 1);
    state.data.manifest = std::move(manifest);
  }
  if (branch_differs) QV_TRY(wal_capture_pin_main_pieces(capture));
  capture.counters.checkpoint_write += 1;
  return {};
}

base::Result<> wal_capture_main_truncate(WalCapture& capture, std::uint64_t size) {
  QV_TRY(refuse_exact_revision(capture));
  QV_TRY(wal_capture_require_checkpoint_bracket(capture));
  if (size % kWalPageSize != 0) return contract("main xTruncate size is not page aligned");
  const std::uint64_t pages = size / kWalPageSize;
  SharedWalState& state = *capture.shared;
  std::unique_lock lock(state.data_mutex);
  // Only sizes recorded as committed are accepted, so a checkpoint may set the file to a length
  // some commit gave it and to no other.
  if (!state.data.committed_sizes.contains(pages)) {
    return contract("checkpoint cannot change the committed main-file size");
  }
  if (!state.data.manifest) return no_manifest();
  auto manifest = std::make_shared<MainManifest>(*state.data.manifest);
  manifest->page_count = pages;
  // Overrides are ordered by page index, so everything from the first removed page on goes in one
  // erase; left behind, they would name pages outside the file.
  manifest->overrides.erase(manifest->overrides.lower_bound(pages), manifest->overrides.end());
  state.data.manifest = std::move(manifest);
  return {};
}

// Nothing is flushed at this point. The call only checks the bracket and counts the sync.
base::Result<> wal_capture_main_sync(WalCapture& capture) {
  QV_TRY(wal_capture_require_checkpoint_bracket(capture));
  return base::checked_increment<std::uint64_t>(capture.counters.checkpoint_sync, 1,
                                                "checkpoint sync counter");
}

// ---------------------------------------------------------------------------
// WAL.

base::Result<base::Bytes> wal_capture_wal_read(WalCapture& capture, std::uint64_t offset,
                                               std::uint64_t length) {
  if (capture.closed) return closed_error();
  QV_TRY(counter_can_advance(capture.counters.wal_read, 1, "WAL read counter"));
  base::Bytes out(length, 0);
  {
    // A shared lock lets several readers copy at once while keeping WAL writes, cuts and restores
    // out until the copy is done.
    std::shared_lock lock(capture.shared->data_mutex);
    capture.shared->data.wal.read_into(offset, out);
  }
  capture.counters.wal_read += 1;
  return out;
}

base::Result<std::uint64_t> wal_capture_wal_size(WalCapture& capture) {
  if (capture.closed) return closed_error();
  return capture.shared->wal_length();
}

base::Result<> wal_capture_wal_write(WalCapture& capture, std::uint64_t offset,
                                     base::ByteView bytes) {
  QV_TRY(refuse_exact_revision(capture));
  QV_TRY(wal_capture_require_transaction_bracket(capture));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, static_cast<std::uint64_t>(bytes.size()), &end)) {
    return contract("WAL write is too large");
  }
  // Counted before the empty-write return, so a zero-length write raises the counter yet takes no
  // ownership, draws no transaction ID and leaves the WAL alone.
  QV_TRY(base::checked_increment<std::uint64_t>(capture.counters.wal_write, 1,
                                                "WAL write counter"));
  if (bytes.empty()) return {};
  wal_capture_take_ownership(capture);
  // Done before the data lock is taken, since drawing the ID may call into SQLite.
  QV_TRY(wal_capture_ensure_transaction_id(capture));

  SharedWalState& state = *capture.shared;
  {
    std::unique_lock lock(state.data_mutex);
    WalSharedData& data = state.data;
    // From here the order matters: snapshot, then save the bytes about to be overwritten, then
    // write. Saving after the write would record the new bytes as the old ones.
    ensure_undo_snapshot(capture, data);
    if (data.committed) {
      QV_ASSIGN_OR_RETURN(std::uint64_t committed, committed_end(*data.committed));
      if (offset < committed) {
        // The write cuts into committed frames: the next sync rescans from frame 0.
        QV_TRY(base::checked_increment<std::uint64_t>(capture.counters.bookmark_invalidation, 1,
                                                      "bookmark invalidation counter"));
        record_undo_spans(*capture.undo, data.wal, offset, end);
        data.committed.reset();
        data.bookmark = 0;
        data.padding_count.reset();
      } else {
        record_undo_spans(*capture.undo, data.wal, offset, end);
        // The write leaves the commit intact but changes frames the bookmark had passed. With two
        // committed frames and the bookmark after a third, at 196,712, a write at 131,152 moves
        // the bookmark back to 131,152.
        if (end > committed && offset < data.bookmark) {
          data.bookmark = committed;
          data.padding_count.reset();
        }
      }
    } else {
      record_undo_spans(*capture.undo, data.wal, offset, end);
    }
    data.wal.write(offset, bytes);
  }
  // Marked first: the written ranges allocate, and the WAL has changed already.
  capture.wal_mutated = true;
  add_written_range(capture, offset, end);
  return {};
}

base::Result<> wal_capture_wal_truncate(WalCapture& capture, std::uint64_t size) {
  QV_TRY(require_any_bracket(capture));
  QV_TRY(base::checked_increment<std::uint64_t>(capture.counters.wal_truncate, 1,
                                                "WAL truncate counter"));
  wal_capture_take_ownership(capture);
  SharedWalState& state = *capture.shared;
  std::unique_lock lock(state.data_mutex);
  // A truncate to the current length changes nothing, so it returns before an ID is drawn, a
  // snapshot is taken or the WAL is marked as mutated. It has still been counted.
  if (size == state.data.wal.size()) return {};
  if (capture.kind == WalBracketKind::transaction) {
    // Drawing a transaction ID may call into SQLite; not under the write lock.
    lock.unlock();
    QV_TRY(wal_capture_ensure_transaction_id(capture));
    lock.lock();
  }
  WalSharedData& data = state.data;
  ensure_undo_snapshot(capture, data);
  // The bookkeeping first: it is the step that can fail, and the cut cannot be undone
  // here once the removed segments have moved into the undo record.
  QV_TRY(invalidate_bookmark(capture, data, size));
  // Growing needs no saved bytes, because the restore cuts the WAL back to the snapshot's length.
  if (size < data.wal.size()) {
    save_and_cut(*capture.undo, data.wal, size);
  } else {
    data.wal.resize(size);
  }
  lock.unlock();
  capture.wal_mutated = true;
  return {};
}

base::Result<> wal_capture_wal_delete(WalCapture& capture) {
  QV_TRY(require_any_bracket(capture));
  QV_TRY(base::checked_increment<std::uint64_t>(capture.counters.wal_delete, 1,
                                                "WAL delete counter"));
  wal_capture_take_ownership(capture);
  SharedWalState& state = *capture.shared;
  std::unique_lock lock(state.data_mutex);
  // Deleting an empty WAL succeeds without touching the undo record. Otherwise a delete is a
  // truncate to zero: offset 0 lies below any committed end, so the commit and bookmark are
  // cleared as well.
  if (state.data.wal.empty()) return {};
  if (capture.kind == WalBracketKind::transaction) {
    lock.unlock();
    QV_TRY(wal_capture_ensure_transaction_id(capture));
    lock.lock();
  }
  WalSharedData& data = state.data;
  ensure_undo_snapshot(capture, data);
  QV_TRY(invalidate_bookmark(capture, data, 0));
  save_and_cut(*capture.undo, data.wal, 0);
  lock.unlock();
  capture.wal_mutated = true;
  return {};
}

base::Result<> wal_capture_restore_undo(WalCapture& capture) {
  if (!capture.undo) return {};
  // Checked while the undo record is still in the capture, so this failure leaves both the record
  // and the WAL as they were.
  if (capture.counters.rollback_restore == std::numeric_limits<std::uint64_t>::max()) {
    return base::fail(ErrorKind::InternalFailure, "rollback restore counter overflowed");
  }
  // Moved out and cleared, so the record is used once and a later call finds nothing to restore.
  WalUndoSnapshot undo = std::move(*capture.undo);
  capture.undo.reset();
  SharedWalState& state = *capture.shared;
  std::unique_lock lock(state.data_mutex);
  WalSharedData& data = state.data;
  if (undo.tail) {
    // The detached segments go back where they came from; spans fill the rest.
    data.wal.resize(undo.tail->offset());
    if (!data.wal.append(std::move(*undo.tail))) {
      return base::fail(ErrorKind::InternalFailure, "WAL undo tail does not fit the original file");
    }
  }
  // Fixes the original length before the spans are written: it removes anything the bracket
  // appended and makes room for spans beyond a shorter WAL. The end check in the loop depends on
  // it.
  data.wal.resize(undo.wal_length);
  for (const auto& [offset, bytes] : undo.spans) {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, static_cast<std::uint64_t>(bytes.size()), &end)) {
      return base::fail(ErrorKind::InternalFailure, "WAL undo span overflowed");
    }
    if (end > data.wal.size()) {
      return base::fail(ErrorKind::InternalFailure, "WAL undo span exceeds the original file");
    }
    data.wal.write(offset, bytes);
  }
  // The bookkeeping returns under the same lock as the bytes, so other threads cannot see restored
  // bytes paired with the bracket's commit state.
  data.committed = undo.committed;
  data.padding_count = undo.padding_count;
  data.bookmark = undo.bookmark;
  capture.counters.rollback_restore += 1;
  return {};
}

}  // namespace quorvel::capture
